/*
 * Keeps one row of traits per camera type and finds a row by type number, by GVCP model code or by
 * the id character of an 0xFF-prefixed reply. Discovery turns a code or character into a type, and
 * a type then leads to its row. The rows are built once and afterwards only read, so threads share
 * them without a lock. Searches run from the top and stop at the first match: a code given to two
 * rows would name the earlier type.
 */
#include "api/manager/device_types.h"

#include <array>

namespace FQAPI {

namespace {

constexpr size_t kTypeCount = 0
#define ZQ_X_COUNT_(name, code, model) +1
    ZQ_DEVICE_TYPE_LIST(ZQ_X_COUNT_)
#undef ZQ_X_COUNT_
    ;

// Each row starts from the defaults; only what differs is set.
std::array<DeviceTypeTraits, kTypeCount> MakeTable() {
    std::array<DeviceTypeTraits, kTypeCount> rows{};
    size_t next = 0;
    auto row = [&rows, &next](int type) -> DeviceTypeTraits& {
        // One row too many makes at() throw; one too few leaves a last row of defaults with type
        // 0.
        DeviceTypeTraits& r = rows.at(next++);  // one row per type the header lists
        r.type = type;
        return r;
    };

    DeviceTypeTraits& k5 = row(ZQ_DEVICE_K5);
    k5.family = kFamilyRefused;
    k5.ff_model_char = '2';

    DeviceTypeTraits& k6 = row(ZQ_DEVICE_K6);
    k6.family = kFamilyRefused;
    k6.refused_at_open = true;
    k6.ff_model_char = '3';

    DeviceTypeTraits& d7 = row(ZQ_DEVICE_D7Oze);
    d7.model_code = 5;
    d7.host_processing = HostProcessing::kNoneOnOlderFirmware;
    d7.own_clock_on_newer_firmware = true;
    d7.older_firmware_raw_stream = true;

    DeviceTypeTraits& r7 = row(ZQ_DEVICE_R7Irer);
    r7.model_code = 6;
    r7.older_firmware_raw_stream = true;

    DeviceTypeTraits& k7 = row(ZQ_DEVICE_K7);
    k7.model_code = 4;
    k7.own_clock_on_newer_firmware = true;
    k7.older_firmware_raw_stream = true;

    // With no model_code, these are not found by code: GvcpDeviceTypeFromCode then takes the code
    // itself as the type, and this flag makes IsNewGvcpTypeCode answer false.
    row(ZQ_DEVICE_K7V1_1).sends_own_number = true;
    row(ZQ_DEVICE_D7OzeV1_1).sends_own_number = true;

    row(ZQ_DEVICE_R4).model_code = 20;

    DeviceTypeTraits& r5 = row(ZQ_DEVICE_R5);
    r5.model_code = 21;
    r5.slow_streams = true;
    r5.algorithm_beside_stream = true;
    r5.filters_own_depth = true;
    r5.obstacle_mode_register = true;
    r5.host_processing = HostProcessing::kEveryStepBeforeDate;
    r5.host_steps_before = "_240614";
    // Earlier than the default "_230307", so "_230301" is not too old here, yet counts as old
    // firmware and as before host_steps_before.
    r5.oldest_date = "_230210";
    r5.old_firmware_before = "_230720";
    r5.older_firmware_own_features = true;

    row(ZQ_DEVICE_D5UduRUVO).model_code = 22;
    row(ZQ_DEVICE_V5Avu570).model_code = 23;
    row(ZQ_DEVICE_R5MaxV1_1).sends_own_number = true;

    DeviceTypeTraits& r6 = row(ZQ_DEVICE_R6);
    r6.speckle_pattern = true;
    r6.algorithm_beside_stream = true;
    r6.host_processing = HostProcessing::kSpeckleOnly;

    row(ZQ_DEVICE_P3).family = kFamilyRefused;

    DeviceTypeTraits& p4 = row(ZQ_DEVICE_P4);
    p4.family = kFamilyRefused;
    p4.refused_at_open = true;

    DeviceTypeTraits& w8 = row(ZQ_DEVICE_W8);
    w8.family = kFamilyRefused;
    w8.refused_at_open = true;
    w8.ff_model_char = 'a';

    DeviceTypeTraits& w9 = row(ZQ_DEVICE_W9);
    w9.model_code = 30;
    w9.two_sensors = true;
    w9.slow_streams = true;
    w9.unaligned_region = true;
    w9.keeps_partial_colour = true;
    w9.host_processing = HostProcessing::kNone;
    w9.highest_version = "V1.0";

    row(ZQ_DEVICE_TR).family = kFamilySecond;

    DeviceTypeTraits& q3 = row(ZQ_DEVICE_Q3Pro);
    q3.model_code = 40;
    q3.host_processing = HostProcessing::kNoneOnOlderFirmware;

    return rows;
}

const std::array<DeviceTypeTraits, kTypeCount>& Table() {
    // Built by the first caller while concurrent ones wait; never moved, so references to rows
    // stay valid.
    static const std::array<DeviceTypeTraits, kTypeCount> table = MakeTable();
    return table;
}

}  // namespace

const DeviceTypeTraits& DeviceTypeTraitsRow(int type) {
    for (const DeviceTypeTraits& row : Table()) {
        if (row.type == type) {
            return row;
        }
    }
    // Shared by every unnamed type, so its type must stay 0.
    static const DeviceTypeTraits defaults{};
    return defaults;
}

DeviceTypeTraits DeviceTypeTraitsOf(int type) {
    DeviceTypeTraits traits = DeviceTypeTraitsRow(type);
    // Changes only the copy: an unnamed type 999 gets the defaults with type 999.
    traits.type = type;
    return traits;
}

const DeviceTypeTraits* DeviceTypeTable(size_t* count) {
    if (count != nullptr) {
        *count = Table().size();
    }
    return Table().data();
}

std::optional<int> DeviceTypeOfModelCode(uint32_t code) {
    for (const DeviceTypeTraits& row : Table()) {
        // Rows without a code hold 0, so an unguarded 0 would name the first row, K5; 21 gives R5.
        if (code != 0 && row.model_code == code) {
            return row.type;
        }
    }
    return std::nullopt;
}

int DeviceTypeOfFfModelChar(char c) {
    for (const DeviceTypeTraits& row : Table()) {
        // The match is case-sensitive: 'a' gives W8, 'A' gives 0, which ParseFfReply replaces with
        // its default type.
        if (c != 0 && row.ff_model_char == c) {
            return row.type;
        }
    }
    return 0;
}

}  // namespace FQAPI
