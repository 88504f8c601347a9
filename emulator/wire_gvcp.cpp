/*
 * Turns GVCP request datagrams into plain values and builds the acknowledgements sent back.
 * Parsing goes through ParseGvcpCommand, which checks size and key; the register and memory
 * parsers then keep to the payload that really arrived. The control acknowledgements start as a
 * zeroed buffer with a header, into which their builders write the values, and the SetAck
 * functions can patch the finished bytes afterwards. BuildFfReply stands apart: it lays out a
 * block in reading order, swaps its halves and wraps it in a prefix and an optional extension.
 */
#include "emulator/wire_gvcp.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zqemu {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would not fit
// a signed int.
uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Put16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// A text field: as many characters as fit, zero-filled behind.
void PutText(uint8_t* p, size_t field, const std::string& text) {
    // Only the text itself is written: the zeros behind it come from the caller's zero-initialised
    // buffer. A text as long as the field or longer fills it completely and leaves no terminating
    // zero.
    std::memcpy(p, text.data(), std::min(field, text.size()));
}

// Little-endian, as the camera's processor stores them.
void PutHost32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Copies the bit pattern rather than converting the value, then stores it low byte first: 1.0f is
// 0x3F800000 and becomes 00 00 80 3F.
void PutFloat(uint8_t* p, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    PutHost32(p, bits);
}

}  // namespace

// The size is tested before the key byte is read. The length field is returned as announced,
// without comparing it with size; CarriedPayload does that.
std::optional<GvcpCommand> ParseGvcpCommand(const uint8_t* data, size_t size) {
    if (size < 8 || data[0] != kGvcpKey) {
        return std::nullopt;
    }
    GvcpCommand command;
    command.flags = data[1];
    command.command = Get16(data + 2);
    command.length = Get16(data + 4);
    command.req_id = Get16(data + 6);
    return command;
}

std::array<uint8_t, 8> BuildGvcpAckHeader(uint16_t status, uint16_t ack_command, uint16_t payload_length,
                                          uint16_t ack_id) {
    std::array<uint8_t, 8> header{};
    Put16(&header[0], status);
    Put16(&header[2], ack_command);
    Put16(&header[4], payload_length);
    Put16(&header[6], ack_id);
    return header;
}

std::array<uint8_t, kDiscoveryAckSize> BuildDiscoveryAck(const Identity& identity, uint16_t ack_id) {
    std::array<uint8_t, kDiscoveryAckSize> ack{};
    auto header = BuildGvcpAckHeader(0, kDiscoveryAck, kDiscoveryAckSize - 8, ack_id);
    std::copy(header.begin(), header.end(), ack.begin());
    Put16(&ack[8], 2);  // protocol version 2.0
    Put16(&ack[10], 0);
    Put32(&ack[12], 0x80000000u);  // device mode: big-endian registers
    // Offsets that are not written here, such as 16-17 and 40-43, keep the zeros of the
    // initialisation.
    std::copy(identity.mac.begin(), identity.mac.end(), ack.begin() + 18);
    Put32(&ack[24], 0x00000007u);  // IP configurations offered: manual, DHCP, link-local
    Put32(&ack[28], 0x00000005u);  // in use: manual
    Put32(&ack[32], identity.device_type_code);
    Put32(&ack[36], identity.rgb_encoding);
    Put32(&ack[44], identity.ip);
    Put32(&ack[60], identity.netmask);
    Put32(&ack[76], identity.gateway);
    // The six text fields adjoin one another and end exactly at byte 256, so widening one would
    // run into the next or past the array.
    PutText(&ack[80], 32, identity.manufacturer);
    PutText(&ack[112], 32, identity.model_name);
    PutText(&ack[144], 32, identity.firmware_version);
    PutText(&ack[176], 48, identity.camera_id);
    PutText(&ack[224], 16, identity.serial_number);
    PutText(&ack[240], 16, identity.user_name);
    return ack;
}

// Works in place; a remainder of fewer than four bytes at the end is left as it is.
void HalfSwap(uint8_t* block, size_t size) {
    for (size_t i = 0; i + 4 <= size; i += 4) {
        std::swap(block[i], block[i + 2]);
        std::swap(block[i + 1], block[i + 3]);
    }
}

std::vector<uint8_t> BuildFfReply(const Identity& identity) {
    // The block as the host reads it once it has undone the swap; offsets
    // 256 and beyond lie past the swapped part and travel as they are.
    uint8_t block[kFfBlockSize + 8] = {};
    std::copy(identity.mac.begin(), identity.mac.end(), block);
    Put32(block + 6, identity.ip);
    Put32(block + 10, identity.ff_second_address);
    Put16(block + 14, identity.ff_port);
    PutText(block + 16, 16, identity.camera_id);
    PutText(block + 32, 16, identity.serial_number);
    // The floats and the words at 144 are little-endian, unlike the addresses above. There is room
    // for 9 floats from 48, 9 from 84 and 6 from 120 before the next field starts, and for 27
    // words from 144 before the id at 254.
    for (size_t i = 0; i < identity.tof_intrinsics.size(); ++i) {
        PutFloat(block + 48 + 4 * i, identity.tof_intrinsics[i]);
    }
    for (size_t i = 0; i < identity.rgb_intrinsics.size(); ++i) {
        PutFloat(block + 84 + 4 * i, identity.rgb_intrinsics[i]);
    }
    for (size_t i = 0; i < identity.extrinsics.size(); ++i) {
        PutFloat(block + 120 + 4 * i, identity.extrinsics[i]);
    }
    for (size_t i = 0; i < identity.reply_values.size(); ++i) {
        PutHost32(block + 144 + 4 * i, identity.reply_values[i]);
    }
    std::copy(identity.ff_id.begin(), identity.ff_id.end(), block + 254);
    // The swap must follow the last field write, because fields straddle the 4-byte groups. The
    // first two id bytes, written at 254 and 255, move to 252 and 253, while the id bytes from 256
    // on stay in place.
    HalfSwap(block, kFfBlockSize);

    // The copy below covers everything behind the first 8 bytes, so only the prefix keeps the 0xFF
    // fill. Without an extension the datagram ends here, at 8 + 256 + 6 = 270 bytes.
    std::vector<uint8_t> datagram(kFfPrefixSize + kFfBlockSize + 6, 0xFF);
    std::memcpy(datagram.data() + kFfPrefixSize, block, kFfBlockSize + 6);
    if (identity.kpzu) {
        const KpzuExtension& ext = *identity.kpzu;
        // Growing the datagram fills the gap from byte 270 to 519 with zeros. The sum is the 6
        // bytes of tag and counts, two bytes per value of the first list, the second list, then 16
        // and 8 bytes for the closing fields.
        datagram.resize(kFfKpzuOffset + 6 + 2 * ext.values_a.size() + ext.bytes_b.size() + 16 + 8, 0);
        // Taken only after the resize, which may move the buffer.
        uint8_t* p = datagram.data() + kFfKpzuOffset;
        std::memcpy(p, "kpzu", 4);
        p[4] = static_cast<uint8_t>(ext.count_a);
        p[5] = static_cast<uint8_t>(ext.count_b);
        p += 6;
        for (uint16_t value : ext.values_a) {
            Put16(p, value);
            p += 2;
        }
        std::memcpy(p, ext.bytes_b.data(), ext.bytes_b.size());
        p += ext.bytes_b.size();
        std::memcpy(p, ext.field16.data(), ext.field16.size());
        std::memcpy(p + 16, ext.field8.data(), ext.field8.size());
    }
    return datagram;
}

std::optional<ForceIpCommand> ParseForceIp(const uint8_t* data, size_t size) {
    auto header = ParseGvcpCommand(data, size);
    // The size test covers the furthest read below, the gateway at bytes 60-63.
    if (!header || header->command != kForceIpCmd || size < kForceIpCmdSize) {
        return std::nullopt;
    }
    ForceIpCommand command;
    command.req_id = header->req_id;
    std::copy(data + 10, data + 16, command.mac.begin());
    command.ip = Get32(data + 28);
    command.netmask = Get32(data + 44);
    command.gateway = Get32(data + 60);
    return command;
}

std::array<uint8_t, 8> BuildForceIpAck(uint16_t ack_id) { return BuildGvcpAckHeader(0, kForceIpAck, 0, ack_id); }

namespace {

// The payload bytes the datagram carries of those its header announces.
size_t CarriedPayload(const uint8_t* data, size_t size) {
    auto header = ParseGvcpCommand(data, size);
    if (!header) {
        return 0;
    }
    // The subtraction cannot wrap, since a parsed header means at least 8 bytes. A header
    // announcing 12 bytes in a 16-byte datagram yields 8.
    return std::min<size_t>(header->length, size - 8);
}

// The announced length is derived from the same number as the buffer size, so the two agree as
// long as payload fits in 16 bits.
std::vector<uint8_t> AckWithPayload(uint16_t status, uint16_t ack_command, uint16_t ack_id, size_t payload) {
    std::vector<uint8_t> ack(8 + payload, 0);
    auto header = BuildGvcpAckHeader(status, ack_command, static_cast<uint16_t>(payload), ack_id);
    std::copy(header.begin(), header.end(), ack.begin());
    return ack;
}

}  // namespace

std::vector<uint32_t> ParseReadReg(const uint8_t* data, size_t size) {
    std::vector<uint32_t> addresses;
    const size_t payload = CarriedPayload(data, size);
    // Only whole addresses count: a payload of 10 bytes gives two, and the last 2 bytes are
    // ignored. An invalid header gives an empty list.
    for (size_t at = 0; at + 4 <= payload; at += 4) {
        addresses.push_back(Get32(data + 8 + at));
    }
    return addresses;
}

std::vector<std::pair<uint32_t, uint32_t>> ParseWriteReg(const uint8_t* data, size_t size) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    const size_t payload = CarriedPayload(data, size);
    // The announced length keeps padding out: a 544-byte datagram whose header says 16 gives
    // min(16, 536) = 16 bytes, hence two pairs.
    for (size_t at = 0; at + 8 <= payload; at += 8) {
        pairs.emplace_back(Get32(data + 8 + at), Get32(data + 12 + at));
    }
    return pairs;
}

std::optional<ReadMemRequest> ParseReadMem(const uint8_t* data, size_t size) {
    if (CarriedPayload(data, size) < 8) {
        return std::nullopt;
    }
    ReadMemRequest request;
    request.address = Get32(data + 8);
    // The count is the last two of the 8 payload bytes; the reserved word at 12 is skipped.
    request.count = Get16(data + 14);
    return request;
}

std::optional<WriteMemRequest> ParseWriteMem(const uint8_t* data, size_t size) {
    const size_t payload = CarriedPayload(data, size);
    if (payload < 4) {
        return std::nullopt;
    }
    WriteMemRequest request;
    request.address = Get32(data + 8);
    // The end is counted from the start of the payload, so a payload of 12 gives the 8 bytes at
    // 12-19, and one of exactly 4 gives an empty list.
    request.bytes.assign(data + 12, data + 8 + payload);
    return request;
}

std::vector<uint8_t> BuildReadRegAck(uint16_t status, uint16_t ack_id, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> ack = AckWithPayload(status, kReadRegAck, ack_id, 4 * values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        Put32(&ack[8 + 4 * i], values[i]);
    }
    return ack;
}

std::vector<uint8_t> BuildWriteRegAck(uint16_t status, uint16_t ack_id, uint16_t index) {
    std::vector<uint8_t> ack = AckWithPayload(status, kWriteRegAck, ack_id, 4);
    // Bytes 8-9 are the reserved word and stay zero.
    Put16(&ack[10], index);
    return ack;
}

std::vector<uint8_t> BuildReadMemAck(uint16_t status, uint16_t ack_id, uint32_t address,
                                     const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> ack = AckWithPayload(status, kReadMemAck, ack_id, 4 + bytes.size());
    Put32(&ack[8], address);
    std::copy(bytes.begin(), bytes.end(), ack.begin() + 12);
    return ack;
}

std::vector<uint8_t> BuildWriteMemAck(uint16_t status, uint16_t ack_id, uint16_t index) {
    std::vector<uint8_t> ack = AckWithPayload(status, kWriteMemAck, ack_id, 4);
    Put16(&ack[10], index);
    return ack;
}

// The bound covers both bytes of the word: in a bare 8-byte header offset 6 is written and offset
// 7 is ignored.
void SetAckWord(std::vector<uint8_t>& ack, size_t offset, uint16_t value) {
    if (offset + 2 <= ack.size()) {
        Put16(&ack[offset], value);
    }
}

void SetAckLong(std::vector<uint8_t>& ack, size_t offset, uint32_t value) {
    if (offset + 4 <= ack.size()) {
        Put32(&ack[offset], value);
    }
}

void SetAckStatus(std::vector<uint8_t>& ack, uint16_t status) { SetAckWord(ack, 0, status); }
void SetAckCommand(std::vector<uint8_t>& ack, uint16_t command) { SetAckWord(ack, 2, command); }
// Changes only the announced length. The vector keeps its size, so the header can then disagree
// with the bytes behind it.
void SetAckLength(std::vector<uint8_t>& ack, uint16_t payload_length) { SetAckWord(ack, 4, payload_length); }
void SetAckId(std::vector<uint8_t>& ack, uint16_t ack_id) { SetAckWord(ack, 6, ack_id); }

}  // namespace zqemu
