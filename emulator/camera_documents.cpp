/*
 * Gives the address table of the memory windows and the texts that can fill them. The capability,
 * filter, algorithm and version texts are fixed constants, while the two calibration documents are
 * put together on request from the float tables in the header, so their numbers have one source.
 * The K7 capability lists hold irregular elements beside the normal ones (a plain text, a bare
 * number, repeated keys), so whatever reads them has to cope, and tidying them changes what it is
 * fed. Nothing here touches a camera; a caller pairs a window's address with a text and stores it
 * through CameraModel::SetDocument.
 */
#include "emulator/camera_documents.h"

#include <cstdio>

namespace zqemu {

// The table is built on the first call and lives until the program ends, so the returned reference
// can be kept. Test file_type for 0 before using it as a file type: 0 means "no file" here, but
// FileTypeName in camera_model.cpp gives 0 a name of its own, "high.zip".
const std::vector<DocumentWindow>& DocumentWindows() {
    static const std::vector<DocumentWindow> kWindows = {
        {"filter", kFilterWindow, 20},
        {"algorithm-params", kAlgorithmParamsWindow, 21},
        {"param-capability", kParamCapabilityWindow, 22},
        {"func-capability", kFuncCapabilityWindow, 23},
        {"calibration", kCalibrationWindow, 0},
        {"calibration2", kCalibrationWindow2, 0},
        {"algorithm-version", kAlgorithmVersionWindow, 0},
        {"os-version", kOsVersionWindow, 0},
        {"map-name", kMapNameWindow, 0},
    };
    return kWindows;
}

namespace document_data {

// tests/gige/data/main_param_capability.json
const char* const kMainParamCapability = R"zqdoc({
  "device_model": "K7",
  "document_version": 3,
  "capability_list": [
    {"first_exposure": {"min": 10, "max": 3000, "support": 1}},
    {"second_exposure": {"min": 10, "max": 1500, "support": 1}},
    {"tof_gain": {"min": 0, "max": 8, "support": 1}},
    {"rgb_gain": {"min": 1, "max": 64, "support": 1}, "tof_gain": {"min": 0, "max": 99, "support": 1}},
    {"tof_depth": {"min": 100, "max": 8000, "support": 1}},
    {"tof_amp": {"min": 0, "max": 4095, "support": 2}},
    {"tof_binning_mode": {"min": 0, "max": 2, "support": 1}},
    {"depth_data_type": {"min": 0, "max": 5, "support": 3}},
    {"tof_amp_channel": {"min": 1, "max": 3, "support": 2}},
    {"rgb_channel": {"min": 1, "max": 3, "support": 1}},
    {"tof_width": {"min": 0, "max": 640, "support": 2}},
    {"tof_height": {"min": 0, "max": 480, "support": 2}},
    {"rgb_width": {"max": 1920, "support": 2}},
    {"rgb_height": {"max": 1080, "support": 2}},
    {"rgb_encode_type": {"min": 0, "max": 3, "support": 1}},
    {"work_mode": {"min": 0, "max": 1, "support": 3}},
    {"rgb_exposure": {"min": 1, "max": 10000, "support": 0}},
    {"tof_firstfreq": {"min": 10, "max": 100, "support": 1}},
    {"tof_thirdfreq": {"min": 20, "max": 120, "support": 1}},
    {"tof2_firstfreq": {"min": 1, "max": 50, "support": 1}},
    {"custom_param_group": {"min": 0, "max": 7, "support": 1}},
    {"software_trigger_time": {"min": 0, "max": 1000, "support": 1}},
    {"tof_fps": {"min": 1, "max": 15, "support": 1}},
    {"rgb_fps": {"min": 1, "max": 25, "support": 2}},
    {"cam_temperature": {"min": -40, "max": 125.5, "support": 2}},
    {"sensor_temperature": {"min": -20, "max": 100, "support": true}},
    {"tof_globaloffset": {"min": -500.9, "max": 500.9, "support": 1}},
    {"modbus_addr": 5},
    {"heart_time": {"min": 1000, "max": 4294967296, "support": 1}},
    {"gvsp_packet_size": {"min": 576, "max": 9000, "support": 1, "step": 4}},
    {"firmware_feature_x": {"min": 0, "max": 1, "support": 1}},
    "an element that is text",
    42,
    [],
    {},
    {"lvds_delay_time": {"min": 0, "max": 2000, "support": 1}},
    {"hard_trigger_time": {"min": 0, "max": 5000, "support": 1}}
  ]
}
)zqdoc";

// tests/gige/data/main_func_capability.json
const char* const kMainFuncCapability = R"zqdoc({
  "device_model": "K7",
  "capability_list": [
    {"enable_3d_depth": 1},
    {"enable_3d_amp": 1},
    {"enable_3d_hflip": 1},
    {"enable_3d_vflip": 1},
    {"enable_3d_auto_exposure": 1},
    {"enable_3d_undistort": 1},
    {"enable_3d_binning": 1},
    {"enable_3d_hdr": 2},
    {"enable_3d_distancetoz": 3},
    {"enable_2d_stream": 1},
    {"enable_2d_auto_exposure": 1},
    {"enable_2d_todepth": 1},
    {"enable_2d_binning": 3},
    {"enable_raw_stream": 0},
    {"enable_multi_machine": true},
    {"enable_3d_amp": 2, "enable_3d_depth": 2},
    {"cmd_restart": 1},
    {"cmd_save_param": 1},
    {"cmd_soft_trigger": 3},
    {"enable_custom_id": 1},
    {"enable_resend": 0},
    {"enable_sync_frame": 0},
    {"enable_future_feature": 1},
    "an element that is text",
    7,
    {"enable_3d_flicker": 1.9},
    {"enable_3d_hdr": 1}
  ]
}
)zqdoc";

// tests/gige/data/main_filter.json
const char* const kMainFilter = R"zqdoc({
  "filter_simple": {"filter_level": 0.25},
  "filter_func": [
    {"func_name": "median", "func_param": {"r": 2}, "is_enable": true},
    {"func_name": "merge", "func_param": {}, "is_enable": true}
  ]
}
)zqdoc";

// tests/gige/data/two_sensor_param_capability.json
const char* const kTwoSensorParamCapability = R"zqdoc({
  "device_model": "W9",
  "capability_list": [
    {"first_exposure": {"min": 0, "max": 2000, "support": 1}},
    {"third_exposure": {"min": 0, "max": 500, "support": 1}},
    {"tof2_freq1_first_exposure": {"min": 0, "max": 1000, "support": 1}},
    {"tof2_freq1_third_exposure": {"min": 0, "max": 300, "support": 2}},
    {"tof_firstfreq": {"min": 60, "max": 120, "support": 1}},
    {"tof_secondfreq": {"min": 30, "max": 100, "support": 1}},
    {"tof2_secondfreq": {"min": 1, "max": 2, "support": 1}},
    {"tof_fps": {"min": 1, "max": 20, "support": 1}},
    {"rgb_binning_mode": {"min": 0, "max": 1, "support": 1}},
    {"depth_data_type": {"min": 0, "max": 5, "support": 0}},
    {"tof_calib_mode": {"min": 0, "max": 2, "support": 1}},
    {"tof_width": {"min": 0, "max": 320, "support": 2}},
    {"tof_height": {"min": 0, "max": 240, "support": 2}},
    {"dtof_width": {"min": 0, "max": 64, "support": 2}},
    {"unused_calibration_blob": {"crc": 1234}},
    {"first_exposure": {"min": 0, "max": 2500, "support": 1}}
  ]
}
)zqdoc";

// tests/gige/data/two_sensor_func_capability.json
const char* const kTwoSensorFuncCapability = R"zqdoc({
  "capability_list": [
    {"enable_3d_depth": 1},
    {"enable_3d_amp": 1},
    {"enable_2d_stream": 1},
    {"enable_2d_todepth": 1},
    {"enable_3d_undistort": 2},
    {"enable_2d_binning": 0},
    {"cmd_save_param": 1},
    {"enable_dtof_stream": 1},
    {"enable_second_tof": 1}
  ]
}
)zqdoc";

// tests/gige/data/two_sensor_filter.json
const char* const kTwoSensorFilter = R"zqdoc({
  "filter_mode": 2,
  "filter_module": {"smooth_level": 2, "noise_level": 3},
  "filter_func": []
}
)zqdoc";

// The map name "office" is also the first entry of kMapNames, and ZoneIndex 0 has its entry under
// Zones; a change to one of these values should keep the others in step.
const char* const kAlgorithmParams =
    R"zqdoc({"map_name": "office", "ZoneIndex": 0, "Zones": {"0": {"x": 0, "y": 0}, "1": {"x": 5, "y": 2}}})zqdoc";
const char* const kAlgorithmVersionText = "ALG_V2.3.1_240105";
const char* const kOsVersionText = "OS_V1.4.0_240105";
// One text holds all the names, separated by semicolons, with none after the last.
const char* const kMapNames = "office;warehouse";

namespace {

// Writes the first count values as a JSON array; kRgbTranslation gives "[25.5, -1.25, 0.5]".
// Taking the array by reference lets the compiler deduce N, so a full table needs no length. A
// count below N leaves out the tail, 0 gives "[]", and a count above N would read past the array.
template <size_t N>
std::string Numbers(const float (&values)[N], size_t count = N) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        // Room to spare: a float printed with nine significant digits needs at most a sign, a
        // point, the digits and an exponent, about 15 characters.
        char number[32];
        // Nine significant digits are enough for any finite float to come back as the same float
        // when the text is parsed, so a host's values can be compared exactly with the tables.
        std::snprintf(number, sizeof number, "%.9g", static_cast<double>(values[i]));
        // The number is made a std::string first because + cannot join two character pointers. The
        // separator goes before each value but the first, so no trailing comma is left to break
        // the JSON.
        text += (i == 0 ? "" : ", ") + std::string(number);
    }
    return text + "]";
}

}  // namespace

// Any sensor other than 0 gets the second row of the tables, so the index stays in range whatever
// is passed. The text is built anew on each call.
std::string CalibrationDocument(int sensor) {
    const int s = sensor == 0 ? 0 : 1;
    std::string text = "{\"Intr_TOF\": " + Numbers(kTofIntrinsics[s]) +
                       ", \"Intr_RGB\": " + Numbers(kRgbIntrinsics[s]) + ", \"RDtoRGB\": " + Numbers(kRotation);
    // kRgbTranslation is a single row, not one per sensor, so it must not be indexed by s like its
    // neighbours.
    if (s == 0) {
        text += ", \"TDtoRGB\": " + Numbers(kRgbTranslation);
    }
    // The coefficient tables are five wide for both sensors, and kTofCoefficientCount says how
    // many are real. Sensor 1 has 3, so its list is "[-0.125, 0.0625, 0.001953125]" and the two
    // filler zeros stay out of the document.
    text += ", \"RDtoVirtualTOF\": " + Numbers(kRotation) + ", \"TDtoVirtualTOF\": " + Numbers(kVirtualTranslation[s]) +
            ", \"distCoeffs_TOF\": " + Numbers(kTofCoefficients[s], static_cast<size_t>(kTofCoefficientCount[s])) +
            ", \"distCoeffs_RGB\": " + Numbers(kRgbCoefficients[s]);
    // Both branches also close the object opened in the first piece, so a new key has to go before
    // this line or inside both branches.
    text += s == 0 ? ", \"unified_depth\": true}" : ", \"unified_depth\": false, \"module_serial\": \"W9-S2\"}";
    return text;
}

}  // namespace document_data

}  // namespace zqemu
