/*
 * Builds GVCP request datagrams in the caller's GvcpRequest and takes replies apart; it sends and
 * receives nothing itself. The builders share StartRequest, which writes the header and records
 * the command and request id that CheckGvcpAck later needs to match a reply. CheckGvcpAck has to
 * run before ReadRegAckValues or ReadMemAckData, since they rely on the GvcpAck it fills.
 */
#include "api/gige/gvcp_packets.h"

#include <cstring>

#include "api/common/byte_order.h"
#include "api/manager/gvcp_header.h"

namespace FQAPI {

namespace {

// The header with a new request id, and the request's bookkeeping.
uint8_t* StartRequest(uint16_t command, uint16_t payload_length, size_t size, GvcpRequest& out) {
    const GvcpHeader header = MakeGvcpHeader(command, payload_length, kGvcpFlagAckRequired);
    std::memcpy(out.bytes, header.bytes, sizeof header.bytes);
    out.size = size;
    out.command = command;
    out.req_id = header.RequestId();
    return out.bytes + kGvcpHeaderBytes;
}

}  // namespace

void BuildReadRegRequest(uint32_t address, GvcpRequest& out) {
    uint8_t* payload = StartRequest(kGvcpReadRegCmd, 4, kGvcpReadRegBytes, out);
    WriteBe32(payload, address);
}

void BuildWriteRegRequest(uint32_t address, uint32_t value, GvcpRequest& out) {
    uint8_t* payload = StartRequest(kGvcpWriteRegCmd, 8, kGvcpWriteRegBytes, out);
    WriteBe32(payload, address);
    WriteBe32(payload + 4, value);
}

bool BuildWriteRegListRequest(const std::map<uint32_t, uint32_t>& registers, GvcpRequest& out) {
    // Refused before StartRequest, so `out` stays as it was and no request id is used up.
    if (registers.size() > kGvcpRegListMaxPairs) {
        return false;
    }
    // The header counts only the pairs in use, while the size covers the whole datagram: 3 pairs
    // give a payload length of 24 in 544 bytes.
    uint8_t* payload =
        StartRequest(kGvcpWriteRegCmd, static_cast<uint16_t>(8 * registers.size()), kGvcpRegListBytes, out);
    // The unused pairs travel as zeros: the datagram is always 544 bytes.
    std::memset(payload, 0, kGvcpRegListBytes - kGvcpHeaderBytes);
    for (const auto& pair : registers) {
        WriteBe32(payload, pair.first);
        WriteBe32(payload + 4, pair.second);
        payload += 8;
    }
    return true;
}

void BuildReadMemRequest(uint32_t address, uint16_t count, GvcpRequest& out) {
    uint8_t* payload = StartRequest(kGvcpReadMemCmd, 8, kGvcpReadMemBytes, out);
    WriteBe32(payload, address);
    WriteBe16(payload + 4, 0);
    WriteBe16(payload + 6, count);
}

bool BuildWriteMemRequest(uint32_t address, const void* data, size_t length, GvcpRequest& out) {
    if (data == nullptr || length == 0 || length > kGvcpWriteMemMaxData) {
        return false;
    }
    // The payload is the 4 address bytes plus the data, and the datagram adds the 8 header bytes:
    // 16 data bytes give 20 and 28.
    uint8_t* payload = StartRequest(kGvcpWriteMemCmd, static_cast<uint16_t>(length + 4), length + 12, out);
    WriteBe32(payload, address);
    std::memcpy(payload + 4, data, length);
    return true;
}

// Command and id are compared before the status, so an error status in a reply to another request
// is not taken for this one's. The fields of `ack` are filled even when a later check fails.
GvcpAckCheck CheckGvcpAck(const uint8_t* reply, size_t size, uint16_t request_command, uint16_t req_id, GvcpAck& ack) {
    if (reply == nullptr || size < kGvcpHeaderBytes) {
        return GvcpAckCheck::kShort;
    }
    ack.status = ReadBe16(reply);
    ack.command = ReadBe16(reply + 2);
    ack.length = ReadBe16(reply + 4);
    ack.ack_id = ReadBe16(reply + 6);
    if (ack.command != static_cast<uint16_t>(request_command + 1)) {
        return GvcpAckCheck::kWrongCommand;
    }
    if (ack.ack_id != req_id) {
        return GvcpAckCheck::kWrongId;
    }
    if (ack.status != kGvcpStatusSuccess && ack.status != kGvcpStatusSuccessToo) {
        return GvcpAckCheck::kBadStatus;
    }
    return GvcpAckCheck::kPassed;
}

GvcpDataCheck ReadRegAckValues(const uint8_t* reply, size_t size, const GvcpAck& ack, size_t& values, uint32_t& last) {
    values = 0;
    if (ack.length % 4 != 0) {
        return GvcpDataCheck::kBadLength;
    }
    // The size is tested first because the unsigned subtraction would wrap for a reply shorter
    // than the header.
    if (size < kGvcpHeaderBytes || ack.length > size - kGvcpHeaderBytes) {
        return GvcpDataCheck::kTruncated;
    }
    values = ack.length / 4;
    // An empty payload passes with `values` at 0 and leaves `last` untouched. A length of 12 means
    // 3 values, the last at offset 16.
    if (values > 0) {
        last = ReadBe32(reply + kGvcpHeaderBytes + 4 * (values - 1));
    }
    return GvcpDataCheck::kPassed;
}

GvcpDataCheck ReadMemAckData(const uint8_t* reply, size_t size, const GvcpAck& ack, uint32_t address, uint16_t count,
                             uint16_t& received, const uint8_t*& data) {
    data = nullptr;
    if (ack.length < 4) {
        // payload length - 4 would wrap: the camera sent no address field.
        received = 0;
        return GvcpDataCheck::kBadLength;
    }
    received = static_cast<uint16_t>(ack.length - 4);
    if (size < kGvcpReadMemAckHead || received > size - kGvcpReadMemAckHead) {
        return GvcpDataCheck::kTruncated;
    }
    if (ReadBe32(reply + kGvcpHeaderBytes) != address) {
        return GvcpDataCheck::kWrongAddress;
    }
    // Only an excess is refused: fewer bytes than asked for still pass, so the caller has to
    // compare `received` with `count`. `data` points into `reply` and lives no longer than that
    // buffer.
    if (received > count) {
        return GvcpDataCheck::kTooLong;
    }
    data = reply + kGvcpReadMemAckHead;
    return GvcpDataCheck::kPassed;
}

GvcpDataCheck WriteMemAckIndex(const uint8_t* reply, size_t size, uint16_t length, uint16_t& index) {
    if (reply == nullptr || size < 12) {
        return GvcpDataCheck::kShortAck;
    }
    index = ReadBe16(reply + 10);
    // An index equal to `length` passes, and `index` is set even when it is refused.
    return index <= length ? GvcpDataCheck::kPassed : GvcpDataCheck::kBadIndex;
}

// Matches these exact addresses, not ranges: 0x10008D28 gives true, 0x10008D2C false.
bool IsOneDatagramAddress(uint32_t address) {
    switch (address) {
        case 0x10008128:  // FILTER_MEM_ADDR
        case 0x10008D28:  // CAPABILITY_ADDR
        case 0x1002B1B8:
        case 0x1000A528:  // ALGOR_VER_ADDR
        case 0x10009928:  // ALGOR_PARAM_ADDR
        case 0x1000B178:  // SDK_DATA_ADDR
        case 0x1005C000:  // USER_DATA_ADDR
        case 0x1002B178:  // DEV_OS_IMG_VER_ADDR
        case 0x1002BDF0:  // reloc_map_name_addr
            return true;
        default:
            return false;
    }
}

}  // namespace FQAPI
