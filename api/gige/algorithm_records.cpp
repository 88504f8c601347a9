/*
 * Turns one raw algorithm part into a shared record: a single template parses the part into a
 * layout, then copies out what it describes, and two thin wrappers fix the record type and payload
 * type.
 */
#include "api/gige/algorithm_records.h"

#include <cstring>

namespace FQAPI {

namespace {

template <typename Record>
std::shared_ptr<AlgorithmRecord<Record>> Build(uint16_t payload_type, const uint8_t* part, size_t bytes) {
    AlgorithmPartLayout layout;
    if (ReadAlgorithmPart(payload_type, part, bytes, &layout) != AlgorithmPartStatus::kOk) {
        return nullptr;
    }
    auto built = std::make_shared<AlgorithmRecord<Record>>();
    Record& r = built->record;
    r.result = layout.first_word;
    // Header, counts and list pointers keep their value-initialised state here.
    if (layout.first_word != 0) {
        return built;  // the camera's result alone
    }
    std::memcpy(r.header, layout.header, sizeof r.header);
    r.first_count = layout.first_count;
    r.second_count = layout.second_count;
    if (layout.first_list != nullptr) {
        built->first_list.assign(layout.first_list,
                                 layout.first_list + size_t{layout.first_count} * kAlgorithmFirstEntryBytes);
        // Taken after the assign, which may reallocate; resizing the vector later, or copying the
        // whole struct, would leave this pointer aimed at the wrong storage.
        r.first_list = built->first_list.data();
    }
    if (layout.second_list != nullptr) {
        // Unlike the first list, the entry size comes from the parsed layout.
        built->second_list.assign(layout.second_list,
                                  layout.second_list + size_t{layout.second_count} * layout.second_entry_bytes);
        r.second_list = built->second_list.data();
    }
    // Selected by size at compile time, so a differently sized Record needs no trailer member.
    if constexpr (sizeof(Record) == sizeof(ZqAvoidanceOutputN)) {
        std::memcpy(r.trailer, layout.trailer, sizeof r.trailer);
    }
    return built;
}

}  // namespace

std::shared_ptr<AvoidanceRecord> BuildAvoidanceRecord(const uint8_t* part, size_t bytes) {
    return Build<ZqAvoidanceOutput>(kPayloadAlgorithmMode1, part, bytes);
}

std::shared_ptr<AvoidanceRecordN> BuildAvoidanceRecordN(const uint8_t* part, size_t bytes) {
    return Build<ZqAvoidanceOutputN>(kPayloadAlgorithmMode4, part, bytes);
}

}  // namespace FQAPI
