// The camera's side of the laser channel (UDP 9700): a 48-byte scan head
// whose float at offset 36 counts the range values, then the values in one
// datagram, or in 1472-byte pieces and a shorter last one; every step is
// answered with 16 bytes whose bytes 8 to 15 carry the result (0 accepted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zqemu {

constexpr uint16_t kLaserPort = 9700;
constexpr size_t kLaserHeadSize = 48;
constexpr size_t kLaserPieceSize = 1472;
constexpr size_t kLaserReplySize = 16;
constexpr uint32_t kLaserMaxValues = 1u << 20;  // what the camera takes at most

enum class LaserStage { kHead, kWhole, kPiece, kEnd, kUnexpected };
const char* LaserStageName(LaserStage stage);

// One scan as the camera received it.
struct LaserScan {
    std::vector<uint8_t> head;    // the 48 bytes
    std::vector<uint8_t> values;  // the range values' bytes
    bool in_pieces = false;
    std::vector<size_t> piece_sizes;  // when in pieces
};

struct LaserFault {
    enum class Kind { kSilence, kCode, kShort };
    LaserStage stage = LaserStage::kHead;
    Kind kind = Kind::kSilence;
    uint32_t value = 0;  // kCode: the result; kShort: the reply's length
};

struct LaserKnobs {
    bool enabled = true;        // GVCP cameras serve UDP 9700
    bool whole_silent = false;  // the values in one datagram are dropped: the host must send pieces
    std::vector<LaserFault> faults;
};

// The receiving state of one camera's laser channel.
class LaserReceiver {
public:
    struct Outcome {
        LaserStage stage = LaserStage::kUnexpected;
        std::optional<LaserScan> completed;
    };
    // `whole_silent`: a one-datagram data send is not taken, the camera
    // waits for the pieces instead.
    Outcome Handle(const uint8_t* data, size_t size, bool whole_silent);
    // A refused or silent step ends the transfer: the next datagram must be a head.
    void Reset() { *this = LaserReceiver(); }

private:
    bool have_head_ = false;
    size_t expected_ = 0;
    LaserScan scan_;
};

// The 16-byte answer: the stage in byte 0, the result little-endian at 8.
std::vector<uint8_t> BuildLaserReply(LaserStage stage, uint32_t code);

}  // namespace zqemu
