/*
 * Takes one camera's laser scan datagram by datagram and builds the reply bytes. Handle sorts each
 * datagram by its size and by how many bytes are still due, gathers the values behind an accepted
 * head, and hands the scan out once the byte count is met. Any datagram that does not fit drops
 * the transfer.
 */
#include "emulator/wire_laser.h"

#include <cmath>
#include <cstring>

namespace zqemu {

const char* LaserStageName(LaserStage stage) {
    switch (stage) {
        case LaserStage::kHead:
            return "head";
        case LaserStage::kWhole:
            return "whole";
        case LaserStage::kPiece:
            return "piece";
        case LaserStage::kEnd:
            return "end";
        case LaserStage::kUnexpected:
            break;
    }
    return "unexpected";
}

LaserReceiver::Outcome LaserReceiver::Handle(const uint8_t* data, size_t size, bool whole_silent) {
    Outcome outcome;
    const size_t received = scan_.values.size();
    // A head starts a transfer; in the middle of one, 48 bytes are a new
    // head unless they are exactly what is missing.
    if (size == kLaserHeadSize && (!have_head_ || expected_ - received != kLaserHeadSize)) {
        float count = 0.0f;
        std::memcpy(&count, data + 36, sizeof count);  // the camera is little-endian, as this host
        Reset();
        // Written as a negation so that a NaN count is refused too. A fraction is cut off below:
        // 2.5 announces two values, 8 bytes.
        if (!(count >= 1.0f) || count > static_cast<float>(kLaserMaxValues)) {
            return outcome;
        }
        have_head_ = true;
        expected_ = static_cast<size_t>(count) * 4;
        scan_.head.assign(data, data + size);
        outcome.stage = LaserStage::kHead;
        return outcome;
    }
    if (!have_head_ || received + size > expected_) {
        Reset();
        return outcome;
    }
    if (!scan_.in_pieces && received == 0 && size == expected_) {
        outcome.stage = LaserStage::kWhole;
        if (whole_silent) {
            // Setting this also keeps a repeat of the whole datagram from being taken as kWhole
            // again; it would then count as a piece.
            scan_.in_pieces = true;  // dropped: the pieces come next
            return outcome;
        }
        scan_.values.assign(data, data + size);
        outcome.completed = std::move(scan_);
        Reset();
        return outcome;
    }
    scan_.in_pieces = true;
    scan_.values.insert(scan_.values.end(), data, data + size);
    scan_.piece_sizes.push_back(size);
    // The stage follows the size alone and completion is tested separately. A count of 1000 gives
    // 4000 bytes: 1472, 1472, then 1056 as kEnd; a last piece of exactly 1472 bytes completes the
    // scan as kPiece.
    outcome.stage = size == kLaserPieceSize ? LaserStage::kPiece : LaserStage::kEnd;
    if (scan_.values.size() == expected_) {
        outcome.completed = std::move(scan_);
        Reset();
    }
    return outcome;
}

std::vector<uint8_t> BuildLaserReply(LaserStage stage, uint32_t code) {
    std::vector<uint8_t> reply(kLaserReplySize, 0);
    reply[0] = static_cast<uint8_t>(stage);
    for (size_t i = 0; i < 4; ++i) {
        reply[8 + i] = static_cast<uint8_t>(code >> (8 * i));
    }
    return reply;
}

}  // namespace zqemu
