// What the library knows of each camera type, in one table: its family, what
// the open and the discovery make of it, and every behaviour that differs by
// type.  Code asks a type's traits (DeviceTypeTraitsOf) and never compares
// type numbers; a type the table does not name gets the defaults of a
// GigE camera that differs in nothing.  Adding a camera type is one row here
// (and the emulator's own profile, which stays independent of the library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "include/zq_camera_api.h"

namespace FQAPI {

// Who changes a camera's network settings (DeviceManager::GetDeviceFamily),
// and which interface opens it.
constexpr int kFamilyGige = 0;
constexpr int kFamilySecond = 1;   // its own interface and its own settings command
constexpr int kFamilyRefused = 2;  // its settings are not changed (the older 0xFF-reply cameras)

// The types discovery gives when a reply names none: a GVCP reply's before its
// model code is read, and every second-family reply (the family's one type).
constexpr int kGvcpDefaultType = ZQ_DEVICE_K7;
constexpr int kSecondFamilyType = ZQ_DEVICE_TR;

// Which processing steps the host does, decided at open.
enum class HostProcessing : uint8_t {
    kAsCameraSays,         // the steps the camera's documents move up
    kNone,                 // the camera does every step
    kSpeckleOnly,          // the host decodes the speckle pattern, nothing else
    kEveryStepBeforeDate,  // firmware before `host_steps_before`: every step, and the camera's filters off
    kNoneOnOlderFirmware,  // firmware that is not recent: none; recent: as the camera says
};

struct DeviceTypeTraits {
    int type = 0;  // ZQ_DEVICE_*
    int family = kFamilyGige;
    bool refused_at_open = false;

    // Discovery: the model code of a DISCOVERY_ACK (bytes 32-35) and of the
    // camera type register that names this type (0: none); the fifth id
    // character of an 0xFF-prefixed reply that names it (0: none); whether a
    // camera sends this type's own number as its model code (no warning).
    uint32_t model_code = 0;
    char ff_model_char = 0;
    bool sends_own_number = false;

    // Two ToF sensors: two calibrations, its own processing and point cloud,
    // its parameter files and upgrade through its own file, its temperatures
    // and APD voltage in fixed point, its depth data type capability.
    bool two_sensors = false;
    bool speckle_pattern = false;  // a speckle camera: its speckle files fetched, its pattern set up
    // Its streams pause longer: the receive idle counts 50 times, a frame
    // wait retries 100 times.
    bool slow_streams = false;
    // Its algorithm runs beside the image streams: the result is no part of
    // a frame set, and it may run while calculations move up.
    bool algorithm_beside_stream = false;
    bool filters_own_depth = false;       // the host never adds the depth filter step
    bool obstacle_mode_register = false;  // the obstacle mode also goes to a register
    bool unaligned_region = false;        // its region of interest is taken as given, not aligned
    bool keeps_partial_colour = false;    // a colour frame with packets missing is still delivered

    HostProcessing host_processing = HostProcessing::kAsCameraSays;
    const char* host_steps_before = nullptr;  // kEveryStepBeforeDate's firmware date

    // Firmware rules (dates compare as texts, "_230510").
    const char* highest_version = "V1.1";       // the newest "V" firmware this library knows
    const char* oldest_date = "_230307";        // older dated firmware is refused
    const char* old_firmware_before = nullptr;  // older firmware counts as old (its own feature set)
    bool own_clock_on_newer_firmware = false;   // newer firmware keeps its own clock: not written
    // Older firmware: a raw (grey) stream, or the type's own older feature set.
    bool older_firmware_raw_stream = false;
    bool older_firmware_own_features = false;
};

// The row of `type`, or the defaults (with `type` set) for a type the table
// does not name.
DeviceTypeTraits DeviceTypeTraitsOf(int type);
// The same row in place, for whoever keeps it for a whole open; a type the
// table does not name gets one row of defaults (its `type` 0).  Valid for
// the life of the process.
const DeviceTypeTraits& DeviceTypeTraitsRow(int type);

// The rows, in the header's order.
const DeviceTypeTraits* DeviceTypeTable(size_t* count);

// Discovery's mappings: the type a model code names (none: not in the
// table), and the type the fifth id character of an 0xFF-prefixed reply
// names (0: none).
std::optional<int> DeviceTypeOfModelCode(uint32_t code);
int DeviceTypeOfFfModelChar(char c);

}  // namespace FQAPI
