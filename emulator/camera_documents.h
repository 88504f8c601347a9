// The documents a camera of the main family keeps in windows of its device
// memory (camera_model.h: SetDocument), and what the profiles put there:
// the parameter-capability, function-capability and filter documents (also
// served by the file channel as types 22, 23 and 20), the algorithm
// parameters (type 21), the algorithm and OS version texts, the location map
// names, and the two calibration documents of the two-sensor camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zqemu {

constexpr uint32_t kFilterWindow = 0x10008128;           // FILTER_MEM_ADDR
constexpr uint32_t kAlgorithmParamsWindow = 0x10009928;  // ALGOR_PARAM_ADDR
constexpr uint32_t kParamCapabilityWindow = 0x10008D28;  // CAPABILITY_ADDR
constexpr uint32_t kFuncCapabilityWindow = 0x1002B1B8;
constexpr uint32_t kCalibrationWindow = 0x1002E1F0;       // sensor 0
constexpr uint32_t kCalibrationWindow2 = 0x1002EDF0;      // sensor 1
constexpr uint32_t kAlgorithmVersionWindow = 0x1000A528;  // ALGOR_VER_ADDR
constexpr uint32_t kOsVersionWindow = 0x1002B178;         // DEV_OS_IMG_VER_ADDR
constexpr uint32_t kMapNameWindow = 0x1002BDF0;           // reloc_map_name_addr

struct DocumentWindow {
    const char* name;
    uint32_t address;
    int file_type;  // the file channel's type of the same document; 0 none
};
// Every window above, in this order.
const std::vector<DocumentWindow>& DocumentWindows();

namespace document_data {
// The capability and filter documents of the profiles: those of a K7 with a
// colour sensor (every profile but the two-sensor one) and of the two-sensor
// camera.  The same texts as tests/gige/data/*.json.
extern const char* const kMainParamCapability;
extern const char* const kMainFuncCapability;
extern const char* const kMainFilter;
extern const char* const kTwoSensorParamCapability;
extern const char* const kTwoSensorFuncCapability;
extern const char* const kTwoSensorFilter;
extern const char* const kAlgorithmParams;
extern const char* const kAlgorithmVersionText;
extern const char* const kOsVersionText;
extern const char* const kMapNames;

// The two-sensor camera's calibration: sensor 0 carries every key, five ToF
// and five colour distortion coefficients and "unified_depth" true; sensor 1
// three ToF coefficients, no "TDtoRGB", "unified_depth" false and a key the
// host ignores.
constexpr float kTofIntrinsics[2][9] = {{260.5f, 261.25f, 160.5f, 120.5f, -0.25f, 0.125f, 0.0f, 0.0f, 0.03125f},
                                        {262.5f, 263.25f, 161.5f, 121.5f, -0.125f, 0.0625f, 0.0f, 0.0f, 0.0f}};
constexpr float kRgbIntrinsics[2][9] = {
    {1010.5f, 1011.25f, 640.5f, 480.25f, 0.03125f, -0.015625f, 0.0f, 0.0f, 0.0078125f},
    {1012.5f, 1013.25f, 641.5f, 481.25f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
constexpr float kRotation[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
constexpr float kRgbTranslation[3] = {25.5f, -1.25f, 0.5f};  // sensor 0 only
constexpr float kVirtualTranslation[2][3] = {{-12.5f, 0.25f, 0.0f}, {12.5f, -0.25f, 0.125f}};
constexpr int kTofCoefficientCount[2] = {5, 3};
constexpr float kTofCoefficients[2][5] = {{-0.25f, 0.125f, 0.0009765625f, -0.001953125f, 0.03125f},
                                          {-0.125f, 0.0625f, 0.001953125f, 0.0f, 0.0f}};
constexpr float kRgbCoefficients[2][5] = {{0.03125f, -0.015625f, 0.0f, 0.0f, 0.0078125f},
                                          {0.0625f, -0.03125f, 0.0009765625f, 0.0f, 0.015625f}};
// The calibration document of sensor 0 or 1, built from the values above.
std::string CalibrationDocument(int sensor);
}  // namespace document_data

}  // namespace zqemu
