/*
 * Answers what is known of a feature id from one compile-time table, kRows, which pairs each id
 * with its register, class bits and stream image type. Two static_asserts compare the table with
 * the header's feature list and require rising ids, so a mismatch stops the build. FindGigeFeature
 * does the one binary search; FeatureRegister, StreamEnableImageType and, through Has, the class
 * questions all go by the row it returns. g_featureRegMap is a second view, built from the same
 * rows at load time. Nothing here changes after that, so the lookups have no state to guard.
 */
#include "api/gige/gige_feature_regs.h"

#include <algorithm>
#include <iterator>

#include "api/gige/image_kind.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

using namespace feature_class;

// One row per feature of the header, in its order: a feature added there
// does not compile until its row is written here.  A row with only its id
// has no register.  Columns: id, register, classes, stream image type.
constexpr GigeFeatureRow kRows[] = {
    // Ids 100-108
    {TOF_Roi_brx, 0x1000201C, kSaved},
    {TOF_Roi_bry, 0x10002020, kSaved},
    {TOF_E_MedianFilter, 0x100020AC, kSaved},
    {TOF_E_AmpFilter, 0x100020B4, kSaved},
    {TOF_E_RmFlyFilter, 0x100020B8, kSaved},
    {TOF_MedianFilterRadus, 0x100020B0, kSaved},
    {TOF_RmFlyFilterRadus, 0x100020BC, kSaved},
    {TOF_RmFlyFilterK1, 0x100020C0, kSaved},
    {TOF_RmFlyFilterK0, 0x100020C4, kSaved},
    // Int features
    {ZQ_INT_FIRST_EXPOSURE, 0x1000209C, kSaved},
    {ZQ_INT_SECOND_EXPOSURE, 0x100020A0, kSaved},
    {ZQ_INT_THIRD_EXPOSURE, 0x10002060, kSaved},
    {ZQ_INT_FOURTH_EXPOSURE},
    {ZQ_INT_GAIN, 0x10002044, kSaved},
    {ZQ_INT_MIN_DEPTH, 0x100020D4, kSaved},
    {ZQ_INT_MAX_DEPTH, 0x100020D0, kSaved},
    {ZQ_INT_MIN_AMPLITUDE, 0x10002084, kSaved},
    {ZQ_INT_MAX_AMPLITUDE, 0x10002088, kSaved},
    {ZQ_INT_CODE_MODE},
    {ZQ_INT_BIT_DEPTH},
    {ZQ_INT_WORK_MODE, 0x10000068, kSaved},
    {ZQ_INT_LINK_SPEED, 0x00000670, 0},
    {ZQ_INT_3D_IMAGE_WIDTH, 0x10002004, 0},
    {ZQ_INT_3D_IMAGE_HEIGHT, 0x10002008, 0},
    {ZQ_INT_3D_IMAGE_OFFSET_X, 0x10002014, kSaved},
    {ZQ_INT_3D_IMAGE_OFFSET_Y, 0x10002018, kSaved},
    {ZQ_INT_3D_BINNING_MODE, 0x10002030, kSaved | kChangesGeometry | kChangesCalibration},
    {ZQ_INT_3D_DEPTH_DATA_TYPE},
    {ZQ_INT_3D_FREQ_MODE, 0x100000E8, kSaved | kChangesGeometry},
    {ZQ_INT_3D_AMPLITUDE_CHANNEL},
    {ZQ_INT_3D_AMPLITUDE_GET_TYPE},
    {ZQ_INT_3D_AMPLITUDE_EXPOSURE},
    {ZQ_INT_3D_AMPLITUDE_INTENSITY},
    {ZQ_INT_3D_AMPLITUDE_DATA_TYPE},
    {ZQ_INT_3D_AUTO_EXPOSURE_LEVEL, 0x100020DC, kAlwaysWritten | kSaved},
    {ZQ_INT_3D_AUTO_EXPOSURE_MAX, 0x10000098, kSaved},
    {ZQ_INT_3D_AUTO_EXPOSURE_MIN, 0x100000A0, kSaved},
    {ZQ_INT_2D_IMAGE_WIDTH, 0x10001004, 0},
    {ZQ_INT_2D_IMAGE_HEIGHT, 0x10001008, 0},
    {ZQ_INT_2D_IMAGE_OFFSET_X},
    {ZQ_INT_2D_IMAGE_OFFSET_Y},
    {ZQ_INT_2D_BINNING_MODE, 0x10001030, kSaved | kChangesGeometry | kChangesCalibration},
    {ZQ_INT_2D_IMAGE_CHANNEL},
    {ZQ_INT_2D_IMAGE_DATA_TYPE},
    {ZQ_INT_2D_MANUAL_EXPOSURE, 0x10001050, kSaved},
    {ZQ_INT_2D_MANUAL_GAIN, 0x10001044, kSaved},
    {ZQ_INT_2D_ENCODE_TYPE, 0x10000058, kSaved | kChangesGeometry},
    {ZQ_INT_2D_AUTO_EXPOSURE_LEVEL, 0x100010DC, kSaved},
    {ZQ_INT_TOF_GLOBAL_OFFSET, 0x10002090, kSaved},
    {ZQ_INT_3D_UNDISTORT_SCALE, 0x10002098, kSaved | kChangesCalibration},
    {ZQ_INT_STROBE_EXPOSURE},
    {ZQ_INT_STROBE_MODE},
    {ZQ_INT_ALGORITHM_MODE, 0x1000005C, kSaved},
    {ZQ_INT_MODBUS_ADDR, 0x1000006C, kSaved},
    {ZQ_INT_HEART_TIME},
    {ZQ_INT_GVSP_PACKET_SIZE},
    {ZQ_INT_TRIGGER_MODE, 0x10000054, kSaved},
    {ZQ_INT_CALCULATE_UP, 0x10000088, kAlwaysWritten | kSaved | kNotReadBack},
    {ZQ_INT_CAN_BAUD_RATE, 0x1000008C, kAlwaysWritten | kSaved},
    {ZQ_INT_CAN_NODE_ID, 0x100000D0, kSaved},
    {ZQ_INT_CAN_PROTOCOL_TYPE, 0x100000D4, kSaved},
    {ZQ_INT_SAVE_PARAMS_GROUP, 0x10000094, kAlwaysWritten | kSaved | kNotReadBack},
    {ZQ_INT_LOAD_PARAMS_GROUP},
    {ZQ_INT_RGBD_ALIGN_MODE, 0x1000003C, kSaved | kChangesGeometry | kChangesCalibration},
    {ZQ_INT_DTOF_IMAGE_WIDTH, 0x1000301C, 0},
    {ZQ_INT_DTOF_IMAGE_HEIGHT, 0x10003020, 0},
    {ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME, 0x10000078, kAlwaysWritten | kSaved},
    {ZQ_INT_TRIGGER_MIN_PERIOD_TIME, 0x1000007C, kAlwaysWritten | kSaved},
    {ZQ_INT_TRIGGER_DELAY_TIME, 0x100000CC, kSaved},
    {ZQ_INT_TRIGGER_FRAME_COUNT, 0x100000A8, kSaved},
    {ZQ_INT_FILTER_MODE},
    {ZQ_INT_FILTER_SMOOTH_LEVEL},
    {ZQ_INT_FILTER_NOISE_LEVEL},
    {ZQ_INT_FILTER_TIME_LEVEL},
    {ZQ_INT_FILTER_DETECT_LOW_SIGNAL, 0x100000D8, kSaved},
    {ZQ_INT_FIRST_FREQ, 0x1000206C, 0},
    {ZQ_INT_SECOND_FREQ, 0x10002070, 0},
    {ZQ_INT_TOF_FREQMODE, 0x10002068, kChangesGeometry},
    {ZQ_INT_TOF_FUSION_AMP, 0x100020C8, 0},
    {ZQ_INT_TOF_PLUSEH, 0x100020A4, 0},
    {ZQ_INT_TOF_PLUSEL, 0x100020A8, 0},
    {ZQ_INT_TOF_FPS, 0x1000202C, 0},
    {ZQ_INT_RGB_FPS, 0x1000102C, 0},
    {ZQ_INT_RAW_WIDTH, 0x1000200C, 0},
    {ZQ_INT_RAW_HEIGHT, 0x10002010, 0},
    {ZQ_INT_RAW_DATA_TYPE},
    {ZQ_INT_TDATA_TYPE},
    {ZQ_INT_RGB_DEPTH_WIDTH},
    {ZQ_INT_RGB_DEPTH_HEIGHT},
    {ZQ_INT_LINETOF_WIDTH},
    {ZQ_INT_LINETOF_HEIGHT},
    {ZQ_INT_2D_UNDISTORT_SCALE, 0x10001098, kSaved | kChangesCalibration},
    {ZQ_INI_RELOC_DEBUG_MODE, 0x1000703C, kAlwaysWritten},
    {ZQ_INT_IO_WORK_MODE, 0x100000AC, kSaved},
    {ZQ_INT_IO_OUTPUT_STATE, 0x100000B0, kSaved},
    {ZQ_INT_PATTERN_INDEX},
    {ZQ_INT_THIRD_FREQ, 0x10002050, kAlwaysWritten},
    {ZQ_INT_ROI_MODE, 0x100020E4, kAlwaysWritten},
    {ZQ_INT_DEPTH_MODE, 0x100020E8, kAlwaysWritten},
    {ZQ_INT_TOF_DATA_MODE, 0x100020EC, kAlwaysWritten},
    {ZQ_INT_SECOND_FREQ_HIGH_EXPOSURE, 0x10002110, 0},
    {ZQ_INT_SECOND_FREQ_LOW_EXPOSURE, 0x10002114, 0},
    {ZQ_INT_SECOND_FREQ_MID_EXPOSURE, 0x10002064, 0},
    {ZQ_INT_THIRD_FREQ_HIGH_EXPOSURE, 0x10002054, 0},
    {ZQ_INT_THIRD_FREQ_LOW_EXPOSURE, 0x1000205C, 0},
    {ZQ_INT_THIRD_FREQ_MID_EXPOSURE, 0x10002058, 0},
    {ZQ_INT_TOF2_FIRST_FREQ, 0x10002200, 0},
    {ZQ_INT_TOF2_SECOND_FREQ, 0x10002204, 0},
    {ZQ_INT_TOF2_THIRD_FREQ, 0x10002208, 0},
    {ZQ_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE, 0x1000220C, 0},
    {ZQ_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE, 0x10002210, 0},
    {ZQ_INT_TOF2_FIRST_FREQ_MID_EXPOSURE, 0x10002214, 0},
    {ZQ_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE, 0x10002218, 0},
    {ZQ_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE, 0x1000221C, 0},
    {ZQ_INT_TOF2_SECOND_FREQ_MID_EXPOSURE, 0x10002220, 0},
    {ZQ_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE, 0x10002224, 0},
    {ZQ_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE, 0x10002228, 0},
    {ZQ_INT_TOF2_THIRD_FREQ_MID_EXPOSURE, 0x1000222C, 0},
    {ZQ_INT_TOF_ROI_INDEX, 0x100000A4, kAlwaysWritten},
    {ZQ_INT_TOF1_REAL_FREQ1, 0x100000B4, 0},
    {ZQ_INT_TOF1_REAL_FREQ2, 0x100000B8, 0},
    {ZQ_INT_TOF1_REAL_FREQ3, 0x100000BC, 0},
    {ZQ_INT_TOF2_REAL_FREQ1, 0x100000C0, 0},
    {ZQ_INT_TOF2_REAL_FREQ2, 0x100000C4, 0},
    {ZQ_INT_TOF2_REAL_FREQ3, 0x100000C8, 0},
    {ZQ_INT_TOF_CALIB_MODE, 0x100020F4, kChangesGeometry},
    {ZQ_INT_LVDS_DELAY_TIME, 0x1000704C, kAlwaysWritten | kNotReadBack},
    // Float features
    {ZQ_FLOAT_FILTER_LEVEL},
    {ZQ_FLOAT_EST_OUT_EXPOSURE},
    {ZQ_FLOAT_LIGHT_INTENSITY},
    {ZQ_FLOAT_3D_DEPTH_FPS},
    {ZQ_FLOAT_3D_AMPLITUDE_FPS},
    {ZQ_FLOAT_2D_IMAGE_FPS},
    {ZQ_FLOAT_DEVICE_TEMPERATURE},
    {ZQ_FLOAT_RAW_FPS},
    {ZQ_FLOAT_SENSOR_TEMPERATURE},
    {ZQ_FLOAT_APD_TEMPERATURE, 0x10007030, 0},
    {ZQ_FLOAT_APD_VOLTAGE, 0x10007034, 0},
    {ZQ_FLOAT_TOF2_TEMPERATURE, 0x10002230, 0},
    {ZQ_FLOAT_DTOF_FPS},
    // Bool features
    {ZQ_BOOL_CONNECT_STATE},
    {ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, 0x10000024, kSaved, WireImageType(ImageKind::kDepth)},
    {ZQ_BOOL_ENABLE_3D_AMP_STREAM, 0x10000020, kSaved, WireImageType(ImageKind::kAmplitude)},
    {ZQ_BOOL_ENABLE_3D_HFLIP, 0x1000203C, 0},
    {ZQ_BOOL_ENABLE_3D_VFLIP, 0x10002040, 0},
    {ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, 0x100020D8, kSaved},
    {ZQ_BOOL_ENABLE_3D_UNDISTORT, 0x1000207C, kSaved | kChangesCalibration},
    {ZQ_BOOL_ENABLE_ANTI_FLICKER},
    {ZQ_BOOL_ENABLE_HDR, 0x100020CC, kSaved | kChangesGeometry},
    {ZQ_BOOL_ENABLE_2D_STREAM, 0x10000028, kSaved, WireImageType(ImageKind::kColour)},
    {ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE, 0x100010D8, kSaved},
    {ZQ_BOOL_ENABLE_2D_HFLIP, 0x1000103C, 0},
    {ZQ_BOOL_ENABLE_2D_VFLIP, 0x10001040, 0},
    {ZQ_BOOL_ENABLE_2D_UNDISTORT, 0x1000107C, kSaved | kChangesCalibration},
    {ZQ_BOOL_ENABLE_2D_TO_DEPTH, 0x1000003C, kSaved | kChangesGeometry | kChangesCalibration},
    {ZQ_BOOL_ENABLE_BACKGROUND_AMP, 0x10007020, kAlwaysWritten},
    {ZQ_BOOL_ENABLE_MULTI_MACHINE, 0x10000074, kSaved},
    {ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR, 0x10000084, kAlwaysWritten | kSaved},
    {ZQ_BOOL_ENABLE_SYNC_FRAME, 0x10000090, kSaved},
    {ZQ_BOOL_ENABLE_TOF_WIGGLING, 0x10002074, 0},
    {ZQ_BOOL_ENABLE_TOF_TEMP, 0x10002078, 0},
    {ZQ_BOOL_ENABLE_TOF_FPPN, 0x1000208C, 0},
    {ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 0x10002080, 0},
    {ZQ_BOOL_ENABLE_GRAY_DATA, 0x1000001C, 0, WireImageType(ImageKind::kRaw)},
    {ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0x10002094, kChangesGeometry},
    {ZQ_BOOL_ENABLE_RESEND, 0x10000044, 0},
    {ZQ_BOOL_ENABLE_DCS},
    {ZQ_BOOL_ENABLE_LASER_BRIGHT, 0x100020E0, kAlwaysWritten},
    {ZQ_BOOL_ENABLE_2D_SUPPORT},
    {ZQ_BOOL_ENABLE_APD_CALIB, 0x1000702C, 0},
    {ZQ_BOOL_ENABLE_BUILD_MAP, 0x10007038, kAlwaysWritten},
    {ZQ_BOOL_ENABLE_LOCATION, 0x10007040, kAlwaysWritten},
    {ZQ_BOOL_ENABLE_DTOF_STREAM, 0x100030CC, 0, WireImageType(ImageKind::kDtof)},
    {ZQ_BOOL_ENABLE_AUTO_RECONNECT},
    // String features
    {ZQ_STRING_DEVICE_VERSION},
    {ZQ_STRING_DEVICE_LOG_NAME},
    {ZQ_STRING_FIRMWARE_NAME, 0x1000000C, kCommand},
    {ZQ_STRING_FILTER_PARAMS},
    {ZQ_STRING_ALGORITHM_PARAMS},
    {ZQ_STRING_ALGORITHM_VERSION},
    {ZQ_STRING_DEVICE_OS_VERSION},
    {ZQ_STRING_IMPORT_PARAMS_FROM_FILE},
    {ZQ_STRING_EXPORT_PARAMS_TO_FILE},
    {ZQ_STRING_CUSTOM_ID},
    {ZQ_STRING_APP_ALGOR_LOG_NAME},
    {ZQ_STRING_APD_CALIB_NAME},
    {ZQ_STRING_LOCATION_MAP_FILE},
    {ZQ_STRING_LOCATION_MAP_NAME},
    {ZQ_STRING_BUILD_MAP_FILE},
    {ZQ_STRING_RAW_IMAGE},
    {ZQ_STRING_FILTER_PARAMS_INNER},
    // Commands
    {ZQ_CMD_GET_NEW_FRAME},
    {ZQ_CMD_RETURN_VERSION},
    {ZQ_CMD_RESTART_DEVICE, 0x10000008, kCommand},
    {ZQ_CMD_WHITE_BALANCE},
    {ZQ_CMD_RESET_PARAM, 0x10000010, kCommand},
    {ZQ_CMD_SOFTWARE_TRIGGER, 0x10007044, kCommand},
    {ZQ_CMD_SAVE_PARAM, 0x10000014, kCommand},
    {ZQ_CMD_SAVE_DEFAULT_PARARM, 0x10000040, kCommand},
    // Pointer features
    {ZQ_PTR_2D_IMAGE_DATA},
    {ZQ_PTR_3D_AMP_DATA},
    {ZQ_PTR_3D_DEPTH_DATA},
    {ZQ_PTR_XYZ_DATA},
    {ZQ_PTR_2D_INTRIC_PARAM},
    {ZQ_PTR_3D_INTRIC_PARAM},
    {ZQ_PTR_ALGORITHM_OUTPUT},
    {ZQ_PTR_FRAME_DATA},
    {ZQ_PTR_RAW_DATA},
    {ZQ_PTR_LINETOF_DEPTH_DATA},
    {ZQ_PTR_LINETOF_AMP_DATA},
    {ZQ_PTR_RGB_DEPTH_DATA},
    {ZQ_PTR_LINETOF_XYZ},
    {ZQ_PTR_DTOF_DATA},
    {ZQ_PTR_DEPTH_IMAGE_INFO},
    {ZQ_PTR_AMP_IMAGE_INFO},
    {ZQ_PTR_RGB_IMAGE_INFO},
};

// Keeps only the value of each (name, value) pair in ZQ_FEATURE_LIST, so kHeaderIds holds the
// header's ids in the header's own order, taken from the list and not typed a second time.
#define ZQ_X_FEATURE_ID_(name, value) value,
constexpr int kHeaderIds[] = {ZQ_FEATURE_LIST(ZQ_X_FEATURE_ID_)};
#undef ZQ_X_FEATURE_ID_

// Walks both arrays in step and needs equal ids at each index, so a missing, extra or swapped row
// is found. Only ids are compared: a wrong register address or class bit in a row still compiles.
constexpr bool RowsFollowTheHeader() {
    // The sizes come first because the loop indexes kHeaderIds by the length of kRows; with equal
    // lengths neither array is read past its end.
    if (std::size(kRows) != std::size(kHeaderIds)) {
        return false;
    }
    for (size_t i = 0; i < std::size(kRows); ++i) {
        if (kRows[i].id != kHeaderIds[i]) {
            return false;
        }
    }
    return true;
}
static_assert(RowsFollowTheHeader(), "one row per feature of the header, in its order");

// Compares each row with the one before it, hence the start at 1. The test is >=, so two rows with
// the same id fail as well as two in the wrong order, and a search can match at most one row.
constexpr bool Ascending() {
    for (size_t i = 1; i < std::size(kRows); ++i) {
        if (kRows[i - 1].id >= kRows[i].id) {
            return false;
        }
    }
    return true;
}
// RowsFollowTheHeader only ties the rows to the header's order; this shows that the order itself
// rises. A feature put into the header out of numeric order fails here even when its row sits in
// the matching place, because std::lower_bound would miss ids in an unsorted table.
static_assert(Ascending(), "the rows are searched by halves");

// The key is the feature id and not the address, so two features on one register, such as
// 0x1000003C, each get their own entry. The ids are unique by Ascending(), so emplace never drops
// a row.
std::map<int, uint32_t> RegisterMap() {
    std::map<int, uint32_t> map;
    for (const GigeFeatureRow& row : kRows) {
        // A row without a register is left out, so a lookup in the map finds no entry and never
        // hands out the 0xFFFFFFFF marker as an address.
        if (row.reg != kNoFeatureRegister) {
            map.emplace(row.id, row.reg);
        }
    }
    return map;
}

// True when the row has at least one of the bits in `classes`, not necessarily all of them. An id
// without a row has no class, so the answer is false whatever is asked.
bool Has(int id, uint16_t classes) {
    const GigeFeatureRow* row = FindGigeFeature(id);
    return row != nullptr && (row->classes & classes) != 0;
}

}  // namespace

// This map is filled by code at load time, whereas kRows is a compile-time constant. A static
// initializer in another source file may run before the map is filled; FeatureRegister and
// FindGigeFeature read kRows and do not depend on that order.
const std::map<int, uint32_t> g_featureRegMap = RegisterMap();

// Hands out a view of the static table and copies no rows, so the pointers stay valid as long as
// the library is loaded. Rows without a register are included.
GigeFeatureRows GigeFeatures() { return {kRows, std::size(kRows)}; }

const GigeFeatureRow* FindGigeFeature(int id) {
    const auto* end = std::end(kRows);
    // Finds the first row whose id is not less than `id`, which is either the wanted row or the
    // place where it would stand.
    const auto* found =
        std::lower_bound(std::begin(kRows), end, id, [](const GigeFeatureRow& row, int key) { return row.id < key; });
    // Both tests are needed, in this order. An id above the last row gives `end`, which must not
    // be dereferenced; an id in a gap gives the next higher row. With neighbouring rows 100 and
    // 102, for example, a search for 101 stops at 102 and must answer null.
    return found != end && found->id == id ? found : nullptr;
}

// An unknown id and a known feature without a register both give false; a caller that has to tell
// them apart needs FindGigeFeature.
bool FeatureRegister(int id, uint32_t& addr) {
    const GigeFeatureRow* row = FindGigeFeature(id);
    if (row == nullptr || row->reg == kNoFeatureRegister) {
        return false;
    }
    addr = row->reg;
    return true;
}

// Goes by the class bit and not by the feature's name: ZQ_STRING_FIRMWARE_NAME is a command here,
// while ZQ_CMD_GET_NEW_FRAME, whose row holds only its id, is not.
bool IsCommandFeature(int id) { return Has(id, kCommand); }

// Similar features can differ: ZQ_INT_3D_AUTO_EXPOSURE_LEVEL has the bit,
// ZQ_INT_2D_AUTO_EXPOSURE_LEVEL does not.
bool FeatureAlwaysWritten(int id) { return Has(id, kAlwaysWritten); }

// Independent of kAlwaysWritten: ZQ_INT_ROI_MODE is always written but not saved, ZQ_INT_GAIN is
// saved but not always written.
bool FeatureIsSaved(int id) { return Has(id, kSaved); }

// Either bit is enough to rule out reading back. ZQ_INT_CALCULATE_UP has classes 2 + 4 + 8 = 14
// and the mask is 1 + 8 = 9; 14 & 9 is 8, so the answer is false. Because of the negation, rows
// without a register also answer true, so true does not mean that there is a register to read.
bool FeatureIsReadBack(int id) { return !Has(id, kCommand | kNotReadBack); }

// Geometry and calibration are separate questions, and a caller has to ask both:
// ZQ_INT_3D_FREQ_MODE changes only the geometry, ZQ_INT_3D_UNDISTORT_SCALE only the calibration,
// ZQ_INT_3D_BINNING_MODE both.
bool FeatureChangesGeometry(int id) { return Has(id, kChangesGeometry); }

bool FeatureChangesCalibration(int id) { return Has(id, kChangesCalibration); }

// 0 stands both for an unknown id and for a feature that switches no stream.
int StreamEnableImageType(int id) {
    const GigeFeatureRow* row = FindGigeFeature(id);
    return row != nullptr ? row->stream_image_type : 0;
}

}  // namespace FQAPI
