/*
 * Turns a firmware or parameter file into the requests of a block transfer and classifies the
 * camera's replies. PrepareLegacyPayload checks and converts the file once; BuildLegacyStart then
 * announces its length, block id and checksum. BuildLegacyBlock cuts the same data by index, from
 * 0 up to and including LegacyMiddleBlocks, before BuildLegacyEnd closes the transfer. No state is
 * kept between calls, so the caller holds the payload and the order of the steps.
 */
#include "api/gige/legacy_transfer_packets.h"

#include <cstring>

#include "api/common/byte_order.h"

namespace FQAPI {

namespace {

constexpr uint8_t kMagic[3] = {0xEF, 0xEF, 0xFE};

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// Folding after each byte keeps the sum within 16 bits for input of any length. For 258 bytes of
// 0xFF the last addition gives 0x100FE, which folds to 0x00FF.
uint16_t LegacyChecksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += data[i];
        while (sum > 0xFFFF) {
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
    }
    return static_cast<uint16_t>(sum);
}

bool LegacyExtensionAccepted(const std::string& path) {
    // The search covers the whole path, so a dot in a folder name counts when the file name has
    // none: "a.bin/file" yields ".bin/file" and is refused. Case matters too.
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string extension = path.substr(dot);
    return extension == ".bin" || extension == ".zip" || extension == ".bit" || extension == ".hex";
}

LegacyHexData LegacyHexToBytes(const uint8_t* text, size_t size) {
    LegacyHexData result;
    result.bytes.reserve(size / 2 + 1);
    int high = -1;
    for (size_t i = 0; i < size; ++i) {
        int value = HexValue(text[i]);
        // A skipped character leaves a waiting high nibble in place, so "1 2" still becomes 0x12,
        // even across line ends.
        if (value < 0) {
            continue;
        }
        ++result.digits;
        if (high < 0) {
            high = value;
        } else {
            result.bytes.push_back(static_cast<uint8_t>((high << 4) | value));
            high = -1;
        }
    }
    // "ABC" ends here with C waiting and gives AB C0, with digits at 3.
    if (high >= 0) {
        result.bytes.push_back(static_cast<uint8_t>(high << 4));
    }
    return result;
}

std::optional<LegacyPayload> PrepareLegacyPayload(LegacyKind kind, const std::vector<uint8_t>& file,
                                                  LegacyFileError* error) {
    auto refuse = [error](LegacyFileError why) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    LegacyPayload payload;
    payload.kind = kind;
    if (kind == LegacyKind::kFirmware) {
        LegacyHexData hex = LegacyHexToBytes(file.data(), file.size());
        payload.data = std::move(hex.bytes);
        payload.digits = hex.digits;
        payload.block_id = kLegacyFirmwareBlockId;
    } else {
        // The size test comes first because bytes 0 and 1 are both read.
        if (file.size() < 2 || file[0] != 1) {
            return refuse(LegacyFileError::kNotParamFile);
        }
        payload.data = file;
        // The sign is carried into the high byte: 0x05 becomes 0x0005, 0xFE becomes 0xFFFE.
        payload.block_id = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(file[1])));
    }
    // The 16-bit index counts the middle blocks; the u32 length field the bytes.
    if (LegacyMiddleBlocks(payload.data.size()) > kLegacyMaxMiddleBlocks) {
        return refuse(LegacyFileError::kTooLarge);
    }
    // The sum covers the converted bytes that are sent, not the firmware's hex text.
    payload.checksum = LegacyChecksum(payload.data.data(), payload.data.size());
    if (error != nullptr) {
        *error = LegacyFileError::kNone;
    }
    return payload;
}

std::array<uint8_t, kLegacyStartSize> BuildLegacyStart(const LegacyPayload& payload) {
    std::array<uint8_t, kLegacyStartSize> bytes{};
    std::memcpy(bytes.data(), kMagic, sizeof(kMagic));
    bytes[3] = payload.kind == LegacyKind::kFirmware ? kLegacyModeFirmware : kLegacyModeParam;
    WriteBe32(bytes.data() + 4, static_cast<uint32_t>(payload.data.size()));
    WriteBe16(bytes.data() + 8, payload.block_id);
    // The 16-bit sum fills a 32-bit field, so bytes 10 and 11 are zero.
    WriteBe32(bytes.data() + 10, payload.checksum);
    return bytes;
}

LegacyBlock BuildLegacyBlock(const uint8_t* data, size_t length, size_t index) {
    LegacyBlock block;
    size_t offset = index * kLegacyBlockData;
    // With length 2000, indexes 0 and 1 carry 960 bytes and index 2 the last 80. A larger index
    // would make this subtraction wrap around.
    size_t count = index < LegacyMiddleBlocks(length) ? kLegacyBlockData : length - offset;
    WriteBe16(block.bytes.data(), static_cast<uint16_t>(index));
    if (count > 0) {
        std::memcpy(block.bytes.data() + kLegacyBlockHeader, data + offset, count);
    }
    block.size = kLegacyBlockHeader + count;
    return block;
}

std::array<uint8_t, kLegacyEndSize> BuildLegacyEnd(LegacyKind kind) {
    return {kMagic[0], kMagic[1], kMagic[2], kind == LegacyKind::kFirmware ? kLegacyEndFirmware : kLegacyEndParam};
}

LegacyReply ParseLegacyReply(const uint8_t* data, size_t size) {
    LegacyReply reply;
    if (data == nullptr || size == 0) {
        reply.status = LegacyReplyStatus::kNoReply;
        return reply;
    }
    if (size < kLegacyReplyMin) {
        reply.status = LegacyReplyStatus::kTooShort;
        return reply;
    }
    // The code is read little-endian, unlike the big-endian fields of the requests.
    reply.code = ReadLe16(data + 4);
    reply.status = reply.code == 0 ? LegacyReplyStatus::kAccepted : LegacyReplyStatus::kRefused;
    return reply;
}

}  // namespace FQAPI
