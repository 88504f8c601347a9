// The two-sensor camera's legacy block transfer on UDP 8889 (host port 8889
// to camera port 8889): firmware and parameter files as a start request,
// 960-byte blocks behind a 16-bit block index, a remainder block and an end
// request, each answered by one reply.  Multi-byte fields are big-endian.
// Pure functions: build each request, read each reply; no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace FQAPI {

constexpr int kLegacyTransferPort = 8889;
constexpr size_t kLegacyBlockData = 960;                                   // data bytes of a middle block
constexpr size_t kLegacyBlockHeader = 2;                                   // the u16 block index
constexpr size_t kLegacyBlockMax = kLegacyBlockHeader + kLegacyBlockData;  // 962
constexpr size_t kLegacyStartSize = 14;
constexpr size_t kLegacyEndSize = 4;
constexpr size_t kLegacyReplyMax = 1472;
constexpr size_t kLegacyReplyMin = 6;             // the code is at bytes 4 and 5
constexpr size_t kLegacyMaxMiddleBlocks = 65535;  // the block index is 16 bits wide
constexpr uint8_t kLegacyModeFirmware = 2;
constexpr uint8_t kLegacyModeParam = 6;
constexpr uint8_t kLegacyEndFirmware = 4;
constexpr uint8_t kLegacyEndParam = 8;
constexpr uint16_t kLegacyFirmwareBlockId = 0x0030;

constexpr unsigned kLegacySocketTimeoutMs = 1000;
constexpr unsigned kLegacyStartTimeoutMs = 100000;
constexpr unsigned kLegacyBlockTimeoutMs = 1000;
constexpr unsigned kLegacyEndTimeoutMs = 150000;

enum class LegacyKind { kFirmware, kParam };

// The longest file of a kind that can go: a parameter file goes as it is, in
// at most kLegacyMaxMiddleBlocks whole blocks and a remainder; a firmware's
// hex text takes at most 15 characters per byte of those (records of one
// byte each).
constexpr size_t LegacyLargestFile(LegacyKind kind) {
    return kind == LegacyKind::kParam ? (kLegacyMaxMiddleBlocks + 1) * kLegacyBlockData - 1
                                      : 15 * (kLegacyMaxMiddleBlocks + 1) * kLegacyBlockData;
}

// The 16-bit ones'-complement sum of the bytes: carries above 16 bits are
// folded back in.
uint16_t LegacyChecksum(const uint8_t* data, size_t size);

// True when the text after the path's last '.', dot included, is exactly
// ".bin", ".zip", ".bit" or ".hex".
bool LegacyExtensionAccepted(const std::string& path);

// A firmware file is text: its hexadecimal digits, in order, paired into
// bytes (first digit the high nibble; an odd last digit makes a byte with a
// low nibble of 0).  Everything else in the file is skipped.
struct LegacyHexData {
    std::vector<uint8_t> bytes;
    size_t digits = 0;
};
LegacyHexData LegacyHexToBytes(const uint8_t* text, size_t size);

// The data of one transfer and what its start request announces.
struct LegacyPayload {
    LegacyKind kind = LegacyKind::kFirmware;
    std::vector<uint8_t> data;
    size_t digits = 0;  // firmware: hexadecimal digits read
    uint16_t block_id = kLegacyFirmwareBlockId;
    uint16_t checksum = 0;
};

enum class LegacyFileError {
    kNone,
    kNotParamFile,  // a parameter file shorter than 2 bytes or whose first byte is not 1
    kTooLarge,      // more than kLegacyMaxMiddleBlocks whole blocks
};

// From the file's bytes: firmware (hex text) or a parameter file (the bytes
// as they are; the first must be 1 and the block id is the second, as a
// signed byte widened to 16 bits).  nullopt with `error` set when the file
// cannot go.
std::optional<LegacyPayload> PrepareLegacyPayload(LegacyKind kind, const std::vector<uint8_t>& file,
                                                  LegacyFileError* error);

// The number of 960-byte middle blocks; the remainder block follows them.
inline size_t LegacyMiddleBlocks(size_t length) { return length / kLegacyBlockData; }

// Start request, 14 bytes: EF EF FE, the mode (2 firmware, 6 parameter
// file), the u32 data length, the u16 block id and the u32 checksum.
std::array<uint8_t, kLegacyStartSize> BuildLegacyStart(const LegacyPayload& payload);

// Middle block `index` (962 bytes: the index, then data bytes index x 960
// on), or with index = LegacyMiddleBlocks(length) the remainder block (2 + r
// bytes, r = length mod 960, sent also when r is 0).  No allocation.
struct LegacyBlock {
    std::array<uint8_t, kLegacyBlockMax> bytes{};
    size_t size = 0;
};
// `index` must not exceed LegacyMiddleBlocks(length).
LegacyBlock BuildLegacyBlock(const uint8_t* data, size_t length, size_t index);

// End request, 4 bytes: EF EF FE, then 4 (firmware) or 8 (parameter file).
std::array<uint8_t, kLegacyEndSize> BuildLegacyEnd(LegacyKind kind);

// A reply: nothing (the wait passed), too short to hold the code (a failed
// step), a refusal (bytes 4 and 5, little-endian, not 0) or accepted.
enum class LegacyReplyStatus { kAccepted, kNoReply, kTooShort, kRefused };
struct LegacyReply {
    LegacyReplyStatus status = LegacyReplyStatus::kNoReply;
    uint16_t code = 0;
};
LegacyReply ParseLegacyReply(const uint8_t* data, size_t size);

}  // namespace FQAPI
