// The laser channel's messages (camera UDP port 9700): the 48-byte scan
// head, the range values after it, the pieces a silent camera gets instead
// of one datagram, and the camera's answer.  Pure: no socket, no log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace FQAPI {

constexpr int kLaserPort = 9700;
constexpr size_t kLaserHeadBytes = 48;
constexpr size_t kLaserPieceBytes = 1472;
// The most range values one scan may carry: the count comes from the
// application's floats, and a scanner gives a few thousand at most.
constexpr int32_t kLaserMaxValues = 65536;
// Offsets in the application's scan record.
constexpr size_t kLaserAngleMinAt = 12;
constexpr size_t kLaserAngleMaxAt = 16;
constexpr size_t kLaserAngleIncrementAt = 20;
constexpr size_t kLaserCountAt = 36;
constexpr size_t kLaserValuesPointerAt = 40;

// The fields of a scan record the library reads (little-endian floats).
struct LaserScanFields {
    float angle_min = 0.0f;
    float angle_max = 0.0f;
    float angle_increment = 0.0f;
    float count = 0.0f;
};
LaserScanFields ReadLaserScanFields(const uint8_t* record);

enum class LaserCountCheck {
    kOk,
    kBadIncrement,  // angle_increment not above 0 (or not a number)
    kBadCount,      // no count of 1 .. kLaserMaxValues (also non-finite angles)
};

// The number of range values: the record's count truncated; when it is 0 or
// less, (angle_max - angle_min) / angle_increment + 1 in float arithmetic,
// which `computed` then holds (the caller writes it back into the record).
// Angles and counts that are not finite, and counts above the cap, are
// refused before any conversion to an integer.
LaserCountCheck LaserValueCount(const LaserScanFields& fields, int32_t& count, bool& computed, float& computed_count);

// The head and the values in one buffer: the record's 48 bytes with its
// pointer field zeroed (a host address means nothing to the camera and
// should not leave the host), then `count` floats as they lie in memory.
void BuildLaserMessage(const uint8_t* record, const void* values, int32_t count, std::vector<uint8_t>& out);

// True for an answer of at least 16 bytes whose bytes 8 to 15 are all zero.
bool LaserReplyOk(const uint8_t* reply, size_t size);

// The sizes of the pieces `bytes` of values go in when one datagram is not
// answered: whole 1472-byte pieces, then the rest when there is any.
std::vector<size_t> LaserPieceSizes(size_t bytes);

}  // namespace FQAPI
