// The camera's side of the two-sensor camera's legacy block transfer on UDP
// 8889: the host sends a start request, the data in 960-byte blocks behind a
// big-endian 16-bit index, a remainder block and an end request, one at a
// time, and the camera answers each.  Pure: the byte layouts, the camera's
// checksum and the receiving state machine; no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zqemu {

constexpr uint16_t kLegacyPort = 8889;
constexpr size_t kLegacyBlockData = 960;
constexpr size_t kLegacyStartSize = 14;  // EF EF FE, mode, u32 length, u16 block id, u32 checksum
constexpr size_t kLegacyEndSize = 4;     // EF EF FE, end code
constexpr size_t kLegacyReplySize = 8;   // EF EF FE, step, u16 code (little-endian), u16 block index
constexpr uint8_t kLegacyModeFirmware = 2;
constexpr uint8_t kLegacyModeParam = 6;
constexpr uint8_t kLegacyEndFirmware = 4;
constexpr uint8_t kLegacyEndParam = 8;
constexpr uint32_t kLegacyMaxLength = 64u << 20;  // what the camera takes at most

// The camera's own answer codes (bytes 4 and 5 of its reply).
constexpr uint16_t kLegacyErrOrder = 1;     // a block, remainder or end out of turn, or of the wrong size
constexpr uint16_t kLegacyErrChecksum = 2;  // the data do not sum to the announced checksum
constexpr uint16_t kLegacyErrMode = 3;      // an unknown mode, or an end that does not match it
constexpr uint16_t kLegacyErrTooLarge = 4;  // more than kLegacyMaxLength bytes announced

// Where in a transfer a datagram belongs.
enum class LegacyStage { kStart, kBlock, kRemainder, kEnd, kUnknown };
const char* LegacyStageName(LegacyStage stage);

struct LegacyStart {
    uint8_t mode = 0;
    uint32_t length = 0;
    uint16_t block_id = 0;
    uint32_t checksum = 0;
};
std::optional<LegacyStart> ParseLegacyStart(const uint8_t* data, size_t size);
// The end code of an end request.
std::optional<uint8_t> ParseLegacyEnd(const uint8_t* data, size_t size);

// The 16-bit sum of the bytes with the carries folded back in.
uint16_t LegacySum(const uint8_t* data, size_t size);

std::array<uint8_t, kLegacyReplySize> BuildLegacyReply(LegacyStage stage, uint16_t code, uint16_t index);

// A transfer the camera took whole.
struct LegacyReceived {
    uint8_t mode = 0;
    uint16_t block_id = 0;
    std::vector<uint8_t> data;
};

// What the camera makes of one datagram.
struct LegacyOutcome {
    LegacyStage stage = LegacyStage::kUnknown;
    uint32_t index = 0;                      // blocks and the remainder
    uint16_t code = 0;                       // 0 accepted, else a kLegacyErr* code
    std::optional<LegacyReceived> received;  // set by an accepted end
};

// One camera's receiving side: idle, then after a start the blocks in
// order, the remainder, and the end, which checks the checksum.  Any refusal
// drops the transfer; a start always begins a new one.
class LegacyReceiver {
public:
    // Where `data` would belong, without changing anything.
    LegacyStage Classify(const uint8_t* data, size_t size, uint32_t* index) const;
    LegacyOutcome Handle(const uint8_t* data, size_t size);

private:
    enum class Phase { kIdle, kData, kAwaitEnd };
    void Reset();

    Phase phase_ = Phase::kIdle;
    LegacyStart start_;
    uint32_t next_index_ = 0;
    std::vector<uint8_t> data_;
};

// How a camera misbehaves in the legacy transfer, per stage.
enum class LegacyFaultKind {
    kRefuse,   // answer with code `value` (1 when 0) and drop the transfer
    kSilence,  // no answer; the datagram is ignored
    kShort,    // answer with only the first `value` bytes (5 when 0 or 6 and more) of the reply
};
struct LegacyFault {
    LegacyStage stage = LegacyStage::kStart;
    uint32_t index = 0;  // kBlock only: the block it strikes
    LegacyFaultKind kind = LegacyFaultKind::kRefuse;
    uint16_t value = 0;
};
struct LegacyKnobs {
    bool enabled = false;  // serve UDP 8889 (the two-sensor camera)
    std::vector<LegacyFault> faults;
};

}  // namespace zqemu
