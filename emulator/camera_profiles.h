// Complete cameras of the main family: every register and memory area the
// device layer reads and writes when it opens a camera, reads its
// information and its features, with defaults that make one camera of a
// given kind.  Chosen by name on the program's command line and in its JSON
// description ("profile=4002"), or by tests through AddProfileCamera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "emulator/camera_model.h"

namespace zqemu {

class Emulator;

enum class Profile {
    kGeneric,    // "generic": model 1001, dotted firmware with every date flag
    kLocalLoop,  // "1005": the K7 (model code 4) that is opened over 127.0.0.1; keeps its own clock
    kR5,         // "2002": model code 21 (slow streams), firmware after 230720
    kR6,         // "2101": model 2101, serves its speckle files (types 24 and 25)
    kW9,         // "4002": model code 30, two sensors, fixed-point temperatures, "V1.0" firmware
    kD7Old,      // "1003": model code 5, dotted firmware older than 230307
    kQ3Old,      // "6001": model code 40, "V0.9" firmware
};

std::optional<Profile> ParseProfile(const std::string& name);
const char* ProfileName(Profile profile);
// The model code a profile reports (CAMERA_TYPE_REG, and its discovery type code).
uint32_t ProfileModelCode(Profile profile);
// The firmware text a profile reports unless one is given.
const char* ProfileFirmware(Profile profile);
// The algorithm version text (ALGO_VER_REG): "1.2.11", and "1.2.15" for the
// two-sensor camera, whose filter document has the newer layout.
const char* ProfileAlgorithmVersion(Profile profile);

// What a profile sets in an identity: the firmware text (unless
// `keep_firmware`) and the discovery type code (unless `keep_type`).
void ApplyProfileIdentity(Profile profile, Identity& identity, bool keep_firmware = false, bool keep_type = false);
// Defines the registers, memory areas, sensor register files and served
// files of a complete camera of the profile, from the camera's identity
// (MAC, firmware, serial number, camera id).  Files already served stay.
void ApplyProfile(Profile profile, CameraModel& camera);
// A camera of the profile: the identity adjusted, added, and filled.
CameraModel& AddProfileCamera(Emulator& emulator, Profile profile, Identity identity, const Knobs& knobs = {});

// The host clock text the camera received (19 characters), when written.
std::optional<std::string> ReceivedClockText(const CameraModel& camera);

std::string ProfilesHelp();

// The contents a profile gives, for tests that check what the host read.
namespace profile_data {
constexpr uint32_t kHeartTimeMs = 3000;
constexpr uint32_t kHardwareStatus = 0;  // every bit a fault of one part: none
constexpr double kTofIntrinsics[9] = {520.25, 520.75, 320.5, 240.5, -0.125, 0.0625, 0.001953125, -0.0009765625, 0.0};
constexpr double kRgbIntrinsics[9] = {1010.5, 1011.25, 640.5, 480.25, 0.03125, -0.015625, 0.0, 0.0, 0.0078125};
constexpr double kExtrinsics[12] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 25.5, -1.25, 0.5};
constexpr float kSensorTemperature = 41.5f;   // register 0x10002034
constexpr float kDeviceTemperature = 38.25f;  // register 0x10002038
constexpr float kApdTemperature = 35.0f;
constexpr float kApdVoltage = 120.5f;
constexpr float kTof2Temperature = 40.75f;
constexpr uint8_t kQualityTest = 1;  // SDK data byte 0: passed
constexpr uint8_t kApdCheck = 0;     // byte 1: not checked
}  // namespace profile_data

}  // namespace zqemu
