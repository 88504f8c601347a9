/*
 * Turns an application's laser scan record into bytes for the camera and judges the answer.
 * ReadLaserScanFields takes the floats out of the raw record, LaserValueCount settles from them
 * how many values follow, and BuildLaserMessage sizes its buffer by such a count. The functions
 * share no state.
 */
#include "api/gige/laser_packets.h"

#include <cmath>
#include <cstring>

#include "api/common/byte_order.h"

namespace FQAPI {

namespace {

float ReadLeFloat(const uint8_t* p) {
    const uint32_t bits = ReadLe32(p);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The upper bound is the cap plus one because the count is truncated afterwards: 65536.5 passes
// and becomes 65536, while 65537 fails. NaN fails both comparisons.
bool CountInRange(float count) { return count >= 1.0f && count < static_cast<float>(kLaserMaxValues) + 1.0f; }

}  // namespace

LaserScanFields ReadLaserScanFields(const uint8_t* record) {
    LaserScanFields fields;
    fields.angle_min = ReadLeFloat(record + kLaserAngleMinAt);
    fields.angle_max = ReadLeFloat(record + kLaserAngleMaxAt);
    fields.angle_increment = ReadLeFloat(record + kLaserAngleIncrementAt);
    fields.count = ReadLeFloat(record + kLaserCountAt);
    return fields;
}

LaserCountCheck LaserValueCount(const LaserScanFields& fields, int32_t& count, bool& computed, float& computed_count) {
    count = 0;
    computed = false;
    computed_count = 0.0f;
    // Negated so that NaN, which compares false, is refused too.
    if (!(fields.angle_increment > 0.0f)) {
        return LaserCountCheck::kBadIncrement;
    }
    if (!std::isfinite(fields.angle_increment) || !std::isfinite(fields.angle_min) ||
        !std::isfinite(fields.angle_max) || std::isnan(fields.count)) {
        return LaserCountCheck::kBadCount;
    }
    // The record's count as an integer: 0 or less (also -0.5 .. 0.99...) asks
    // the library to compute it.
    if (fields.count >= 1.0f) {
        if (!CountInRange(fields.count)) {
            return LaserCountCheck::kBadCount;
        }
        count = static_cast<int32_t>(fields.count);
        return LaserCountCheck::kOk;
    }
    // Angles 0 to 1 in steps of 0.3 give 4.33, cut to 4. The two outputs are set before the range
    // check, so they are also filled when the derived count is refused.
    const float derived = (fields.angle_max - fields.angle_min) / fields.angle_increment + 1.0f;
    computed = true;
    computed_count = derived;
    if (!CountInRange(derived)) {
        return LaserCountCheck::kBadCount;
    }
    count = static_cast<int32_t>(derived);
    return LaserCountCheck::kOk;
}

void BuildLaserMessage(const uint8_t* record, const void* values, int32_t count, std::vector<uint8_t>& out) {
    // A negative count would turn into a huge size in this cast.
    const size_t value_bytes = static_cast<size_t>(count) * sizeof(float);
    out.resize(kLaserHeadBytes + value_bytes);
    std::memcpy(out.data(), record, kLaserHeadBytes);
    std::memset(out.data() + kLaserValuesPointerAt, 0, kLaserHeadBytes - kLaserValuesPointerAt);
    // memcpy needs valid pointers even for zero bytes; this lets values be null when count is 0.
    if (value_bytes != 0) {
        std::memcpy(out.data() + kLaserHeadBytes, values, value_bytes);
    }
}

bool LaserReplyOk(const uint8_t* reply, size_t size) {
    if (reply == nullptr || size < 16) {
        return false;
    }
    for (size_t i = 8; i < 16; ++i) {
        if (reply[i] != 0) {
            return false;
        }
    }
    return true;
}

std::vector<size_t> LaserPieceSizes(size_t bytes) {
    // 3000 bytes give 1472, 1472 and 56; 0 bytes give an empty list.
    std::vector<size_t> sizes(bytes / kLaserPieceBytes, kLaserPieceBytes);
    if (bytes % kLaserPieceBytes != 0) {
        sizes.push_back(bytes % kLaserPieceBytes);
    }
    return sizes;
}

}  // namespace FQAPI
