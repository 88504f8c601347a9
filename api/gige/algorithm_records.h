// The algorithm-output records handed to the application (ZqAvoidanceOutput
// for algorithm mode 1, ZqAvoidanceOutputN for mode 4), built from one
// algorithm part.  Each record owns its two lists: the public record's
// pointers point into them and stay valid while the record lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/gige/image_part_unpack.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

template <typename Record>
struct AlgorithmRecord {
    Record record{};
    std::vector<uint8_t> first_list;
    std::vector<uint8_t> second_list;
};

using AvoidanceRecord = AlgorithmRecord<ZqAvoidanceOutput>;
using AvoidanceRecordN = AlgorithmRecord<ZqAvoidanceOutputN>;

// The record of a 0x8002 (mode 1) or 0x8005 (mode 4) part of `bytes` bytes;
// null when the part is not of that payload type or its counts announce more
// than it holds (checked before anything is allocated).
std::shared_ptr<AvoidanceRecord> BuildAvoidanceRecord(const uint8_t* part, size_t bytes);
std::shared_ptr<AvoidanceRecordN> BuildAvoidanceRecordN(const uint8_t* part, size_t bytes);

}  // namespace FQAPI
