#include "api/gige/gige_feature_regs.h"

#include <algorithm>
#include <iterator>

#include "api/gige/image_kind.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

template <size_t N>
bool In(const int (&ids)[N], int id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

}  // namespace

const std::map<int, uint32_t> g_featureRegMap = {
    {TOF_Roi_brx, 0x1000201C},
    {TOF_Roi_bry, 0x10002020},
    {TOF_E_MedianFilter, 0x100020AC},
    {TOF_E_AmpFilter, 0x100020B4},
    {TOF_E_RmFlyFilter, 0x100020B8},
    {TOF_MedianFilterRadus, 0x100020B0},
    {TOF_RmFlyFilterRadus, 0x100020BC},
    {TOF_RmFlyFilterK1, 0x100020C0},
    {TOF_RmFlyFilterK0, 0x100020C4},
    {ZQ_INT_FIRST_EXPOSURE, 0x1000209C},
    {ZQ_INT_SECOND_EXPOSURE, 0x100020A0},
    {ZQ_INT_THIRD_EXPOSURE, 0x10002060},
    {ZQ_INT_GAIN, 0x10002044},
    {ZQ_INT_MIN_DEPTH, 0x100020D4},
    {ZQ_INT_MAX_DEPTH, 0x100020D0},
    {ZQ_INT_MIN_AMPLITUDE, 0x10002084},
    {ZQ_INT_MAX_AMPLITUDE, 0x10002088},
    {ZQ_INT_WORK_MODE, 0x10000068},
    {ZQ_INT_LINK_SPEED, 0x00000670},
    {ZQ_INT_3D_IMAGE_WIDTH, 0x10002004},
    {ZQ_INT_3D_IMAGE_HEIGHT, 0x10002008},
    {ZQ_INT_3D_IMAGE_OFFSET_X, 0x10002014},
    {ZQ_INT_3D_IMAGE_OFFSET_Y, 0x10002018},
    {ZQ_INT_3D_BINNING_MODE, 0x10002030},
    {ZQ_INT_3D_FREQ_MODE, 0x100000E8},
    {ZQ_INT_3D_AUTO_EXPOSURE_LEVEL, 0x100020DC},
    {ZQ_INT_3D_AUTO_EXPOSURE_MAX, 0x10000098},
    {ZQ_INT_3D_AUTO_EXPOSURE_MIN, 0x100000A0},
    {ZQ_INT_2D_IMAGE_WIDTH, 0x10001004},
    {ZQ_INT_2D_IMAGE_HEIGHT, 0x10001008},
    {ZQ_INT_2D_BINNING_MODE, 0x10001030},
    {ZQ_INT_2D_MANUAL_EXPOSURE, 0x10001050},
    {ZQ_INT_2D_MANUAL_GAIN, 0x10001044},
    {ZQ_INT_2D_ENCODE_TYPE, 0x10000058},
    {ZQ_INT_2D_AUTO_EXPOSURE_LEVEL, 0x100010DC},
    {ZQ_INT_TOF_GLOBAL_OFFSET, 0x10002090},
    {ZQ_INT_3D_UNDISTORT_SCALE, 0x10002098},
    {ZQ_INT_ALGORITHM_MODE, 0x1000005C},
    {ZQ_INT_MODBUS_ADDR, 0x1000006C},
    {ZQ_INT_TRIGGER_MODE, 0x10000054},
    {ZQ_INT_CALCULATE_UP, 0x10000088},
    {ZQ_INT_CAN_BAUD_RATE, 0x1000008C},
    {ZQ_INT_CAN_NODE_ID, 0x100000D0},
    {ZQ_INT_CAN_PROTOCOL_TYPE, 0x100000D4},
    {ZQ_INT_SAVE_PARAMS_GROUP, 0x10000094},
    {ZQ_INT_RGBD_ALIGN_MODE, 0x1000003C},
    {ZQ_INT_DTOF_IMAGE_WIDTH, 0x1000301C},
    {ZQ_INT_DTOF_IMAGE_HEIGHT, 0x10003020},
    {ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME, 0x10000078},
    {ZQ_INT_TRIGGER_MIN_PERIOD_TIME, 0x1000007C},
    {ZQ_INT_TRIGGER_DELAY_TIME, 0x100000CC},
    {ZQ_INT_TRIGGER_FRAME_COUNT, 0x100000A8},
    {ZQ_INT_FILTER_DETECT_LOW_SIGNAL, 0x100000D8},
    {ZQ_INT_FIRST_FREQ, 0x1000206C},
    {ZQ_INT_SECOND_FREQ, 0x10002070},
    {ZQ_INT_TOF_FREQMODE, 0x10002068},
    {ZQ_INT_TOF_FUSION_AMP, 0x100020C8},
    {ZQ_INT_TOF_PLUSEH, 0x100020A4},
    {ZQ_INT_TOF_PLUSEL, 0x100020A8},
    {ZQ_INT_TOF_FPS, 0x1000202C},
    {ZQ_INT_RGB_FPS, 0x1000102C},
    {ZQ_INT_RAW_WIDTH, 0x1000200C},
    {ZQ_INT_RAW_HEIGHT, 0x10002010},
    {ZQ_INT_2D_UNDISTORT_SCALE, 0x10001098},
    {ZQ_INI_RELOC_DEBUG_MODE, 0x1000703C},
    {ZQ_INT_IO_WORK_MODE, 0x100000AC},
    {ZQ_INT_IO_OUTPUT_STATE, 0x100000B0},
    {ZQ_INT_THIRD_FREQ, 0x10002050},
    {ZQ_INT_ROI_MODE, 0x100020E4},
    {ZQ_INT_DEPTH_MODE, 0x100020E8},
    {ZQ_INT_TOF_DATA_MODE, 0x100020EC},
    {ZQ_INT_SECOND_FREQ_HIGH_EXPOSURE, 0x10002110},
    {ZQ_INT_SECOND_FREQ_LOW_EXPOSURE, 0x10002114},
    {ZQ_INT_SECOND_FREQ_MID_EXPOSURE, 0x10002064},
    {ZQ_INT_THIRD_FREQ_HIGH_EXPOSURE, 0x10002054},
    {ZQ_INT_THIRD_FREQ_LOW_EXPOSURE, 0x1000205C},
    {ZQ_INT_THIRD_FREQ_MID_EXPOSURE, 0x10002058},
    {ZQ_INT_TOF2_FIRST_FREQ, 0x10002200},
    {ZQ_INT_TOF2_SECOND_FREQ, 0x10002204},
    {ZQ_INT_TOF2_THIRD_FREQ, 0x10002208},
    {ZQ_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE, 0x1000220C},
    {ZQ_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE, 0x10002210},
    {ZQ_INT_TOF2_FIRST_FREQ_MID_EXPOSURE, 0x10002214},
    {ZQ_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE, 0x10002218},
    {ZQ_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE, 0x1000221C},
    {ZQ_INT_TOF2_SECOND_FREQ_MID_EXPOSURE, 0x10002220},
    {ZQ_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE, 0x10002224},
    {ZQ_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE, 0x10002228},
    {ZQ_INT_TOF2_THIRD_FREQ_MID_EXPOSURE, 0x1000222C},
    {ZQ_INT_TOF_ROI_INDEX, 0x100000A4},
    {ZQ_INT_TOF1_REAL_FREQ1, 0x100000B4},
    {ZQ_INT_TOF1_REAL_FREQ2, 0x100000B8},
    {ZQ_INT_TOF1_REAL_FREQ3, 0x100000BC},
    {ZQ_INT_TOF2_REAL_FREQ1, 0x100000C0},
    {ZQ_INT_TOF2_REAL_FREQ2, 0x100000C4},
    {ZQ_INT_TOF2_REAL_FREQ3, 0x100000C8},
    {ZQ_INT_TOF_CALIB_MODE, 0x100020F4},
    {ZQ_INT_LVDS_DELAY_TIME, 0x1000704C},
    {ZQ_FLOAT_APD_TEMPERATURE, 0x10007030},
    {ZQ_FLOAT_APD_VOLTAGE, 0x10007034},
    {ZQ_FLOAT_TOF2_TEMPERATURE, 0x10002230},
    {ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, 0x10000024},
    {ZQ_BOOL_ENABLE_3D_AMP_STREAM, 0x10000020},
    {ZQ_BOOL_ENABLE_3D_HFLIP, 0x1000203C},
    {ZQ_BOOL_ENABLE_3D_VFLIP, 0x10002040},
    {ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, 0x100020D8},
    {ZQ_BOOL_ENABLE_3D_UNDISTORT, 0x1000207C},
    {ZQ_BOOL_ENABLE_HDR, 0x100020CC},
    {ZQ_BOOL_ENABLE_2D_STREAM, 0x10000028},
    {ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE, 0x100010D8},
    {ZQ_BOOL_ENABLE_2D_HFLIP, 0x1000103C},
    {ZQ_BOOL_ENABLE_2D_VFLIP, 0x10001040},
    {ZQ_BOOL_ENABLE_2D_UNDISTORT, 0x1000107C},
    {ZQ_BOOL_ENABLE_2D_TO_DEPTH, 0x1000003C},
    {ZQ_BOOL_ENABLE_BACKGROUND_AMP, 0x10007020},
    {ZQ_BOOL_ENABLE_MULTI_MACHINE, 0x10000074},
    {ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR, 0x10000084},
    {ZQ_BOOL_ENABLE_SYNC_FRAME, 0x10000090},
    {ZQ_BOOL_ENABLE_TOF_WIGGLING, 0x10002074},
    {ZQ_BOOL_ENABLE_TOF_TEMP, 0x10002078},
    {ZQ_BOOL_ENABLE_TOF_FPPN, 0x1000208C},
    {ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 0x10002080},
    {ZQ_BOOL_ENABLE_GRAY_DATA, 0x1000001C},
    {ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0x10002094},
    {ZQ_BOOL_ENABLE_RESEND, 0x10000044},
    {ZQ_BOOL_ENABLE_LASER_BRIGHT, 0x100020E0},
    {ZQ_BOOL_ENABLE_APD_CALIB, 0x1000702C},
    {ZQ_BOOL_ENABLE_BUILD_MAP, 0x10007038},
    {ZQ_BOOL_ENABLE_LOCATION, 0x10007040},
    {ZQ_BOOL_ENABLE_DTOF_STREAM, 0x100030CC},
    {ZQ_STRING_FIRMWARE_NAME, 0x1000000C},
    {ZQ_CMD_RESTART_DEVICE, 0x10000008},
    {ZQ_CMD_RESET_PARAM, 0x10000010},
    {ZQ_CMD_SOFTWARE_TRIGGER, 0x10007044},
    {ZQ_CMD_SAVE_PARAM, 0x10000014},
    {ZQ_CMD_SAVE_DEFAULT_PARARM, 0x10000040},
};

bool FeatureRegister(int id, uint32_t& addr) {
    auto found = g_featureRegMap.find(id);
    if (found == g_featureRegMap.end()) {
        return false;
    }
    addr = found->second;
    return true;
}

bool IsCommandFeature(int id) {
    static constexpr int kIds[] = {ZQ_CMD_SAVE_PARAM,  ZQ_CMD_SAVE_DEFAULT_PARARM, ZQ_CMD_RESTART_DEVICE,
                                   ZQ_CMD_RESET_PARAM, ZQ_CMD_SOFTWARE_TRIGGER,    ZQ_STRING_FIRMWARE_NAME};
    return In(kIds, id);
}

bool FeatureAlwaysWritten(int id) {
    static constexpr int kIds[] = {ZQ_INT_3D_AUTO_EXPOSURE_LEVEL,
                                   ZQ_INT_CALCULATE_UP,
                                   ZQ_INT_CAN_BAUD_RATE,
                                   ZQ_INT_SAVE_PARAMS_GROUP,
                                   ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME,
                                   ZQ_INT_TRIGGER_MIN_PERIOD_TIME,
                                   ZQ_INI_RELOC_DEBUG_MODE,
                                   ZQ_INT_THIRD_FREQ,
                                   ZQ_INT_ROI_MODE,
                                   ZQ_INT_DEPTH_MODE,
                                   ZQ_INT_TOF_DATA_MODE,
                                   ZQ_INT_TOF_ROI_INDEX,
                                   ZQ_INT_LVDS_DELAY_TIME,
                                   ZQ_BOOL_ENABLE_BACKGROUND_AMP,
                                   ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR,
                                   ZQ_BOOL_ENABLE_LASER_BRIGHT,
                                   ZQ_BOOL_ENABLE_BUILD_MAP,
                                   ZQ_BOOL_ENABLE_LOCATION};
    return In(kIds, id);
}

bool FeatureIsSaved(int id) {
    if (id >= TOF_Roi_brx && id <= TOF_RmFlyFilterK0) {
        return true;
    }
    static constexpr int kIds[] = {1001, 1002, 1003, 1005, 1011, 1012, 1013, 1014, 1018, 1023, 1024, 1025, 1027,
                                   1036, 1037, 1038, 1045, 1051, 1052, 1053, 1054, 1061, 1062, 1065, 1066, 1069,
                                   1070, 1072, 1073, 1074, 1075, 1077, 1085, 1086, 1087, 1088, 1094, 1520, 1530,
                                   1531, 3002, 3003, 3006, 3007, 3009, 3011, 3012, 3015, 3016, 3018, 3019, 3020};
    return In(kIds, id);
}

bool FeatureIsReadBack(int id) {
    static constexpr int kIds[] = {ZQ_INT_CALCULATE_UP, ZQ_INT_SAVE_PARAMS_GROUP, ZQ_INT_LVDS_DELAY_TIME};
    return !IsCommandFeature(id) && !In(kIds, id);
}

bool FeatureChangesGeometry(int id) {
    static constexpr int kIds[] = {ZQ_INT_3D_BINNING_MODE,         ZQ_INT_3D_FREQ_MODE,    ZQ_INT_2D_BINNING_MODE,
                                   ZQ_INT_2D_ENCODE_TYPE,          ZQ_INT_RGBD_ALIGN_MODE, ZQ_INT_TOF_FREQMODE,
                                   ZQ_INT_TOF_CALIB_MODE,          ZQ_BOOL_ENABLE_HDR,     ZQ_BOOL_ENABLE_2D_TO_DEPTH,
                                   ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE};
    return In(kIds, id);
}

bool FeatureChangesCalibration(int id) {
    static constexpr int kIds[] = {ZQ_INT_3D_BINNING_MODE,      ZQ_INT_2D_BINNING_MODE,    ZQ_INT_3D_UNDISTORT_SCALE,
                                   ZQ_INT_RGBD_ALIGN_MODE,      ZQ_INT_2D_UNDISTORT_SCALE, ZQ_BOOL_ENABLE_3D_UNDISTORT,
                                   ZQ_BOOL_ENABLE_2D_UNDISTORT, ZQ_BOOL_ENABLE_2D_TO_DEPTH};
    return In(kIds, id);
}

int StreamEnableImageType(int id) {
    switch (id) {
        case ZQ_BOOL_ENABLE_3D_DEPTH_STREAM:
            return WireImageType(ImageKind::kDepth);
        case ZQ_BOOL_ENABLE_3D_AMP_STREAM:
            return WireImageType(ImageKind::kAmplitude);
        case ZQ_BOOL_ENABLE_GRAY_DATA:
            return WireImageType(ImageKind::kRaw);
        case ZQ_BOOL_ENABLE_2D_STREAM:
            return WireImageType(ImageKind::kColour);
        case ZQ_BOOL_ENABLE_DTOF_STREAM:
            return WireImageType(ImageKind::kDtof);
        default:
            return 0;
    }
}

}  // namespace FQAPI
