// The feature-register map and the feature classes of the write path.
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "api/gige/gige_feature_regs.h"
#include "api/gige/gige_reg_names.h"
#include "include/zq_camera_api.h"

namespace {

// Checks the tables that tie feature ids to camera registers and sort them for the write path. The
// tests look a feature up in three ways, through the id-to-register map, through the class
// functions and through the row table, and expect these to agree. They share no state and can run
// in any order, since they only read the tables. A feature added to the header list needs a row,
// and the fixed counts here change with the tables.
TEST(FeatureRegisters, MapOfTheFeatures) {
    EXPECT_EQ(FQAPI::g_featureRegMap.size(), 136u);
    // Every id is a named feature, every register a camera register.
    std::set<uint32_t> registers;
    // A register passes when its top four bits are 1, as in 0x1000201C >> 28 == 1; 0x0670 is the
    // one value let through outside that range. The set drops repeats, which is what makes the
    // count of distinct registers below meaningful.
    for (const auto& pair : FQAPI::g_featureRegMap) {
        EXPECT_STRNE(GetFeatureString(pair.first), "Unknow cmd") << pair.first;
        EXPECT_TRUE(pair.second == 0x0670 || (pair.second >> 28) == 1) << pair.first;
        registers.insert(pair.second);
    }
    EXPECT_EQ(registers.size(), 135u);  // one register for two features
    EXPECT_EQ(FQAPI::g_featureRegMap.at(ZQ_BOOL_ENABLE_2D_TO_DEPTH), 0x1000003Cu);
    EXPECT_EQ(FQAPI::g_featureRegMap.at(ZQ_INT_RGBD_ALIGN_MODE), 0x1000003Cu);

    const std::pair<int, uint32_t> samples[] = {{TOF_Roi_brx, 0x1000201C},
                                                {ZQ_INT_LINK_SPEED, 0x00000670},
                                                {ZQ_INT_3D_IMAGE_WIDTH, 0x10002004},
                                                {ZQ_FLOAT_TOF2_TEMPERATURE, 0x10002230},
                                                {ZQ_STRING_FIRMWARE_NAME, 0x1000000C},
                                                {ZQ_CMD_SAVE_DEFAULT_PARARM, 0x10000040},
                                                {ZQ_INT_LVDS_DELAY_TIME, 0x1000704C}};
    for (const auto& sample : samples) {
        uint32_t addr = 0;
        EXPECT_TRUE(FQAPI::FeatureRegister(sample.first, addr));
        EXPECT_EQ(addr, sample.second) << sample.first;
    }
    // The 7 is a marker: a failed lookup must return false and leave the caller's variable as it
    // was, so both misses share it and it is checked once at the end.
    uint32_t untouched = 7;
    EXPECT_FALSE(FQAPI::FeatureRegister(ZQ_INT_HEART_TIME, untouched));  // a device-layer option
    EXPECT_FALSE(FQAPI::FeatureRegister(ZQ_FLOAT_DEVICE_TEMPERATURE, untouched));
    EXPECT_EQ(untouched, 7u);
}

TEST(FeatureRegisters, ClassesOfTheWritePath) {
    // Commands are counted as well as checked, because the two checks inside the loop would pass
    // unnoticed if no feature were classed as a command.
    int commands = 0;
    for (const auto& pair : FQAPI::g_featureRegMap) {
        commands += FQAPI::IsCommandFeature(pair.first) ? 1 : 0;
        if (FQAPI::IsCommandFeature(pair.first)) {
            EXPECT_FALSE(FQAPI::FeatureIsReadBack(pair.first));
            EXPECT_FALSE(FQAPI::FeatureIsSaved(pair.first));
        }
    }
    EXPECT_EQ(commands, 6);
    EXPECT_TRUE(FQAPI::IsCommandFeature(ZQ_STRING_FIRMWARE_NAME));
    // These ids are the opposite of ZQ_INT_FIRST_EXPOSURE below, which is read back and not always
    // written.
    for (int id : {ZQ_INT_CALCULATE_UP, ZQ_INT_SAVE_PARAMS_GROUP, ZQ_INT_LVDS_DELAY_TIME}) {
        EXPECT_FALSE(FQAPI::FeatureIsReadBack(id)) << id;
        EXPECT_TRUE(FQAPI::FeatureAlwaysWritten(id)) << id;
    }
    EXPECT_TRUE(FQAPI::FeatureIsReadBack(ZQ_INT_FIRST_EXPOSURE));
    EXPECT_TRUE(FQAPI::FeatureIsSaved(TOF_RmFlyFilterK0));
    EXPECT_TRUE(FQAPI::FeatureIsSaved(ZQ_BOOL_ENABLE_SYNC_FRAME));
    EXPECT_FALSE(FQAPI::FeatureIsSaved(ZQ_BOOL_ENABLE_3D_HFLIP));
    EXPECT_FALSE(FQAPI::FeatureAlwaysWritten(ZQ_INT_FIRST_EXPOSURE));
    // Binning changes both the geometry and the calibration; HDR only the geometry.
    EXPECT_TRUE(FQAPI::FeatureChangesGeometry(ZQ_INT_3D_BINNING_MODE));
    EXPECT_TRUE(FQAPI::FeatureChangesCalibration(ZQ_INT_3D_BINNING_MODE));
    EXPECT_TRUE(FQAPI::FeatureChangesGeometry(ZQ_BOOL_ENABLE_HDR));
    EXPECT_FALSE(FQAPI::FeatureChangesCalibration(ZQ_BOOL_ENABLE_HDR));
    EXPECT_TRUE(FQAPI::FeatureChangesCalibration(ZQ_INT_3D_UNDISTORT_SCALE));
    EXPECT_EQ(FQAPI::StreamEnableImageType(ZQ_BOOL_ENABLE_GRAY_DATA), 3);
    EXPECT_EQ(FQAPI::StreamEnableImageType(ZQ_BOOL_ENABLE_DTOF_STREAM), 7);
    EXPECT_EQ(FQAPI::StreamEnableImageType(ZQ_BOOL_ENABLE_3D_HFLIP), 0);
}

// Every feature of the header has its one row, found by its id; an id the
// header does not name has none, and so no register and no class.
TEST(FeatureRegisters, OneRowPerFeatureOfTheHeader) {
// Expands each list entry to its value and a comma, so the array holds the header's own ids; the
// trailing comma is legal in an initialiser.
#define ZQ_X_FEATURE_ID_(name, value) value,
    const int header_ids[] = {ZQ_FEATURE_LIST(ZQ_X_FEATURE_ID_)};
#undef ZQ_X_FEATURE_ID_
    // Equal sizes, a row for each header id and no id seen twice together prove that rows and
    // header ids match one to one.
    ASSERT_EQ(FQAPI::GigeFeatures().size(), std::size(header_ids));
    std::set<int> seen;
    for (const int id : header_ids) {
        const FQAPI::GigeFeatureRow* row = FQAPI::FindGigeFeature(id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_EQ(row->id, id);
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    size_t with_register = 0;
    for (const FQAPI::GigeFeatureRow& row : FQAPI::GigeFeatures()) {
        EXPECT_EQ(seen.count(row.id), 1u) << row.id;
        // A row without a register must also have empty classes and no stream image type, because
        // there would be nothing to write.
        if (row.reg == FQAPI::kNoFeatureRegister) {
            EXPECT_EQ(row.classes, 0) << row.id << ": a class without a register";
            EXPECT_EQ(row.stream_image_type, 0) << row.id;
            continue;
        }
        ++with_register;
        // Every feature register is named in the log lines, but the one the
        // camera map leaves unnamed.
        EXPECT_EQ(FQAPI::FindGigeRegisterLabel(row.reg) == nullptr, row.id == ZQ_INT_TOF_CALIB_MODE) << row.id;
    }
    // Rows are counted here, not registers, so the two features that share 0x1000003C count twice
    // and the total matches the map's 136 entries.
    EXPECT_EQ(with_register, FQAPI::g_featureRegMap.size());
    for (const int unnamed : {0, 99, 109, 1000, 1999, 7000}) {
        uint32_t addr = 5;
        EXPECT_EQ(FQAPI::FindGigeFeature(unnamed), nullptr) << unnamed;
        EXPECT_FALSE(FQAPI::FeatureRegister(unnamed, addr)) << unnamed;
        EXPECT_EQ(addr, 5u);
        EXPECT_FALSE(FQAPI::IsCommandFeature(unnamed) || FQAPI::FeatureIsSaved(unnamed) ||
                     FQAPI::FeatureAlwaysWritten(unnamed) || FQAPI::FeatureChangesGeometry(unnamed))
            << unnamed;
        // Read-back is the answer for an unknown id too, so a true result does not show that the
        // feature exists; FindGigeFeature tells that.
        EXPECT_TRUE(FQAPI::FeatureIsReadBack(unnamed)) << unnamed;
    }
}

}  // namespace
