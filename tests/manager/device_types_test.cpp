#include "api/manager/device_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "api/gige/firmware_version.h"
#include "api/manager/discovery_replies.h"

namespace {

using FQAPI::DeviceTypeTraits;

std::vector<int> HeaderTypes() {
    return {
#define ZQ_X_CODE_(name, code, model) code,
        ZQ_DEVICE_TYPE_LIST(ZQ_X_CODE_)
#undef ZQ_X_CODE_
    };
}

std::vector<DeviceTypeTraits> Rows() {
    size_t count = 0;
    const DeviceTypeTraits* rows = FQAPI::DeviceTypeTable(&count);
    return std::vector<DeviceTypeTraits>(rows, rows + count);
}

// Every type the public header lists has one row, in the header's order,
// and no row names a type the header does not list.
TEST(DeviceTypes, EveryHeaderTypeHasOneRow) {
    const std::vector<int> header = HeaderTypes();
    const std::vector<DeviceTypeTraits> rows = Rows();
    ASSERT_EQ(rows.size(), header.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].type, header[i]) << i;
        EXPECT_EQ(FQAPI::DeviceTypeTraitsOf(header[i]).type, header[i]);
        // The row kept for a whole open is the table's own.
        EXPECT_EQ(&FQAPI::DeviceTypeTraitsRow(header[i]), FQAPI::DeviceTypeTable(nullptr) + i);
    }
}

// Each model code and 0xFF-reply character maps to its row's type, and no
// two rows share one.
TEST(DeviceTypes, DiscoveryMapsEachModelCodeToItsRow) {
    std::set<uint32_t> codes;
    std::set<char> chars;
    size_t named = 0;
    for (const DeviceTypeTraits& row : Rows()) {
        SCOPED_TRACE(row.type);
        if (row.model_code != 0) {
            ++named;
            EXPECT_TRUE(codes.insert(row.model_code).second);
            EXPECT_EQ(FQAPI::GvcpDeviceTypeFromCode(row.model_code), row.type);
            EXPECT_FALSE(FQAPI::IsNewGvcpTypeCode(row.model_code));
        }
        if (row.ff_model_char != 0) {
            EXPECT_TRUE(chars.insert(row.ff_model_char).second);
            EXPECT_EQ(FQAPI::DeviceTypeOfFfModelChar(row.ff_model_char), row.type);
        }
        if (row.sends_own_number) {
            EXPECT_EQ(FQAPI::GvcpDeviceTypeFromCode(static_cast<uint32_t>(row.type)), row.type);
            EXPECT_FALSE(FQAPI::IsNewGvcpTypeCode(static_cast<uint32_t>(row.type)));
        }
    }
    EXPECT_EQ(named, 9u);  // 4, 5, 6, 20, 21, 22, 23, 30, 40
    EXPECT_FALSE(FQAPI::DeviceTypeOfModelCode(0).has_value());
    EXPECT_EQ(FQAPI::DeviceTypeOfFfModelChar('z'), 0);
    EXPECT_EQ(FQAPI::DeviceTypeOfFfModelChar(0), 0);
}

// The families and refusals the header documents: the open refuses 1002,
// 3002 and 4001; the network settings of 1001, 1002, 3001, 3002 and 4001 are
// not changed; 5001 is the second family.
TEST(DeviceTypes, FamiliesAndRefusalsAsTheHeaderSays) {
    const std::set<int> refused_at_open = {ZQ_DEVICE_K6, ZQ_DEVICE_P4, ZQ_DEVICE_W8};
    const std::set<int> refused_family = {ZQ_DEVICE_K5, ZQ_DEVICE_K6, ZQ_DEVICE_P3, ZQ_DEVICE_P4, ZQ_DEVICE_W8};
    for (const DeviceTypeTraits& row : Rows()) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(row.refused_at_open, refused_at_open.count(row.type) == 1);
        const int family = row.type == ZQ_DEVICE_TR              ? FQAPI::kFamilySecond
                           : refused_family.count(row.type) == 1 ? FQAPI::kFamilyRefused
                                                                 : FQAPI::kFamilyGige;
        EXPECT_EQ(row.family, family);
        // A rule that needs a date has one.
        EXPECT_EQ(row.host_processing == FQAPI::HostProcessing::kEveryStepBeforeDate, row.host_steps_before != nullptr);
    }
}

// A type no row names (and type 0) gets what the code gave every type it did
// not single out: a GigE camera, opened, processed as its documents say,
// with the general firmware rules and none of the special behaviours.
TEST(DeviceTypes, UnknownTypeGetsTheDefaults) {
    for (const int type : {0, 7, 1999, 7001}) {
        SCOPED_TRACE(type);
        const DeviceTypeTraits t = FQAPI::DeviceTypeTraitsOf(type);
        EXPECT_EQ(t.type, type);
        EXPECT_EQ(&FQAPI::DeviceTypeTraitsRow(type), &FQAPI::DeviceTypeTraitsRow(0));  // one row of defaults
        EXPECT_EQ(FQAPI::DeviceTypeTraitsRow(type).type, 0);
        EXPECT_EQ(t.family, FQAPI::kFamilyGige);
        EXPECT_FALSE(t.refused_at_open);
        EXPECT_EQ(t.model_code, 0u);
        EXPECT_FALSE(t.sends_own_number);
        EXPECT_FALSE(t.two_sensors || t.speckle_pattern || t.slow_streams || t.algorithm_beside_stream ||
                     t.filters_own_depth || t.obstacle_mode_register || t.unaligned_region || t.keeps_partial_colour);
        EXPECT_EQ(t.host_processing, FQAPI::HostProcessing::kAsCameraSays);
        EXPECT_STREQ(t.highest_version, "V1.1");
        EXPECT_STREQ(t.oldest_date, "_230307");
        EXPECT_EQ(t.old_firmware_before, nullptr);
        EXPECT_FALSE(t.own_clock_on_newer_firmware || t.older_firmware_raw_stream || t.older_firmware_own_features);
        EXPECT_TRUE(FQAPI::IsNewGvcpTypeCode(static_cast<uint32_t>(type)));
    }
}

// The rules a type without a row meets are those of a type whose row sets
// nothing but its model code (the R4): the firmware checks alike.
TEST(DeviceTypes, UnknownTypeMeetsTheGeneralFirmwareRules) {
    for (const char* version : {"V1.1.3_240105", "V1.0.4_240301", "V1.2.0_240105", "V0.9.1_230101", "1.0.2.5_230301",
                                "1.0.2.5_230215", "1.0.2.5_230701", "1.0.3.1_230701", "no-date"}) {
        SCOPED_TRACE(version);
        FQAPI::DeviceFlags unknown_flags;
        FQAPI::DeviceFlags plain_flags;
        const FQAPI::FirmwareCheck unknown = FQAPI::CheckFirmwareVersion(version, 7777, unknown_flags);
        const FQAPI::FirmwareCheck plain = FQAPI::CheckFirmwareVersion(version, ZQ_DEVICE_R4, plain_flags);
        EXPECT_EQ(unknown.result, plain.result);
        EXPECT_EQ(unknown.write_clock, plain.write_clock);
        EXPECT_EQ(unknown.summary, plain.summary);
        EXPECT_EQ(unknown.lines.size(), plain.lines.size());
        EXPECT_EQ(unknown_flags.old_firmware, plain_flags.old_firmware);
        EXPECT_EQ(unknown_flags.algorithm_support, plain_flags.algorithm_support);
        EXPECT_EQ(unknown_flags.image_size_preread, plain_flags.image_size_preread);
    }
}

}  // namespace
