/*
 * Plays the receiving end of a block transfer, one datagram at a time. Classify decides what a
 * datagram is from the phase and the next index due, and Handle acts on that: a start fixes mode,
 * length and checksum, blocks and the remainder append data, and an end compares the sum and hands
 * the data over. A refusal clears all state, so the host has to begin again with a start.
 */
#include "emulator/wire_legacy.h"

namespace zqemu {

namespace {

bool HasMagic(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 0xEF && data[1] == 0xEF && data[2] == 0xFE;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
    // Each byte is widened before the shift, since a first byte of 0x80 or more would not fit a
    // signed int when moved up by 24.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint8_t EndCodeFor(uint8_t mode) { return mode == kLegacyModeFirmware ? kLegacyEndFirmware : kLegacyEndParam; }

}  // namespace

const char* LegacyStageName(LegacyStage stage) {
    switch (stage) {
        case LegacyStage::kStart:
            return "start";
        case LegacyStage::kBlock:
            return "block";
        case LegacyStage::kRemainder:
            return "remainder";
        case LegacyStage::kEnd:
            return "end";
        case LegacyStage::kUnknown:
            break;
    }
    return "unknown";
}

std::optional<LegacyStart> ParseLegacyStart(const uint8_t* data, size_t size) {
    if (size != kLegacyStartSize || !HasMagic(data, size)) {
        return std::nullopt;
    }
    LegacyStart start;
    start.mode = data[3];
    start.length = Be32(data + 4);
    start.block_id = Be16(data + 8);
    start.checksum = Be32(data + 10);
    return start;
}

std::optional<uint8_t> ParseLegacyEnd(const uint8_t* data, size_t size) {
    if (size != kLegacyEndSize || !HasMagic(data, size)) {
        return std::nullopt;
    }
    return data[3];
}

uint16_t LegacySum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += data[i];
        // Folding at every step keeps the sum within 16 bits: 0xFFFF plus 2 is 0x10001, which
        // folds to 2.
        if (sum > 0xFFFF) {
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
    }
    return static_cast<uint16_t>(sum);
}

std::array<uint8_t, kLegacyReplySize> BuildLegacyReply(LegacyStage stage, uint16_t code, uint16_t index) {
    uint8_t step = 0;
    switch (stage) {
        case LegacyStage::kStart:
            step = 1;
            break;
        case LegacyStage::kBlock:
            step = 2;
            break;
        case LegacyStage::kRemainder:
            step = 3;
            break;
        case LegacyStage::kEnd:
            step = 4;
            break;
        case LegacyStage::kUnknown:
            break;
    }
    // The two 16-bit fields differ in byte order: code 2 with index 0x0102 ends the reply in 02 00
    // 01 02.
    return {0xEF,
            0xEF,
            0xFE,
            step,
            static_cast<uint8_t>(code),
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(index)};
}

LegacyStage LegacyReceiver::Classify(const uint8_t* data, size_t size, uint32_t* index) const {
    if (phase_ == Phase::kData && size >= 2) {
        // Number of full blocks, and so also the remainder's index. A length of 2000 gives blocks
        // 0 and 1 of 962 bytes each, then remainder 2 of 82 bytes. A length of 1920 still needs
        // remainder 2, which is then just its 2 index bytes.
        uint32_t middle = start_.length / kLegacyBlockData;
        // Index 0xEFEF has the same first two bytes as the magic, so a 14-byte remainder there
        // whose data begin with 0xFE would otherwise parse as a start.
        uint32_t at = Be16(data);
        // The block the camera waits for wins over a look-alike start or end.
        if (at == next_index_ && at < middle && size == 2 + kLegacyBlockData) {
            *index = at;
            return LegacyStage::kBlock;
        }
        if (at == next_index_ && at == middle && size == 2 + start_.length % kLegacyBlockData) {
            *index = at;
            return LegacyStage::kRemainder;
        }
    }
    if (ParseLegacyStart(data, size)) {
        return LegacyStage::kStart;
    }
    if (ParseLegacyEnd(data, size)) {
        return LegacyStage::kEnd;
    }
    if (size >= 2) {
        // A block out of turn: named by its index for the faults and the log.
        *index = Be16(data);
        uint32_t middle = start_.length / kLegacyBlockData;
        return phase_ == Phase::kData && *index == middle ? LegacyStage::kRemainder : LegacyStage::kBlock;
    }
    return LegacyStage::kUnknown;
}

void LegacyReceiver::Reset() {
    phase_ = Phase::kIdle;
    start_ = LegacyStart{};
    next_index_ = 0;
    data_.clear();
    // clear() alone keeps the capacity, which may be as large as the longest accepted transfer.
    data_.shrink_to_fit();
}

LegacyOutcome LegacyReceiver::Handle(const uint8_t* data, size_t size) {
    LegacyOutcome outcome;
    outcome.stage = Classify(data, size, &outcome.index);
    // Drops the transfer but keeps the stage and index already in the outcome, so the refusal
    // still tells which datagram it answers.
    auto refuse = [&](uint16_t code) {
        Reset();
        outcome.code = code;
        return outcome;
    };
    switch (outcome.stage) {
        case LegacyStage::kStart: {
            // Safe to dereference: Classify returns kStart only after the same parse succeeded.
            // The same holds for the end below.
            LegacyStart start = *ParseLegacyStart(data, size);
            // Comes before the checks, so even a start that is then refused ends a transfer in
            // progress.
            Reset();
            if (start.mode != kLegacyModeFirmware && start.mode != kLegacyModeParam) {
                return refuse(kLegacyErrMode);
            }
            if (start.length > kLegacyMaxLength) {
                return refuse(kLegacyErrTooLarge);
            }
            start_ = start;
            phase_ = Phase::kData;
            // Reserved only after the length check, which bounds what a datagram can make the
            // camera allocate.
            data_.reserve(start.length);
            return outcome;
        }
        case LegacyStage::kBlock:
        case LegacyStage::kRemainder: {
            // Classify names a block the camera waits for only when its
            // index and size are right.
            bool expected =
                phase_ == Phase::kData && outcome.index == next_index_ &&
                size == (outcome.stage == LegacyStage::kBlock ? 2 + kLegacyBlockData
                                                              : 2 + start_.length % kLegacyBlockData) &&
                (outcome.stage == LegacyStage::kRemainder) == (outcome.index == start_.length / kLegacyBlockData);
            if (!expected) {
                return refuse(kLegacyErrOrder);
            }
            data_.insert(data_.end(), data + 2, data + size);
            ++next_index_;
            if (outcome.stage == LegacyStage::kRemainder) {
                // Even an empty remainder has to arrive before an end is accepted.
                phase_ = Phase::kAwaitEnd;
            }
            return outcome;
        }
        case LegacyStage::kEnd: {
            if (phase_ != Phase::kAwaitEnd) {
                return refuse(kLegacyErrOrder);
            }
            if (*ParseLegacyEnd(data, size) != EndCodeFor(start_.mode)) {
                return refuse(kLegacyErrMode);
            }
            // The announced checksum is 32 bits wide and the sum 16, so an announced value above
            // 0xFFFF is refused.
            if (start_.checksum != LegacySum(data_.data(), data_.size())) {
                return refuse(kLegacyErrChecksum);
            }
            LegacyReceived received;
            received.mode = start_.mode;
            received.block_id = start_.block_id;
            // Moved out before Reset, which would otherwise clear the bytes.
            received.data = std::move(data_);
            outcome.received = std::move(received);
            Reset();
            return outcome;
        }
        case LegacyStage::kUnknown:
            break;
    }
    return refuse(kLegacyErrOrder);
}

}  // namespace zqemu
