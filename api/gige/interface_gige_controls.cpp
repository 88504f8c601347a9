// The special controls of the GigE interface, by key: the obstacle and
// vision-location algorithms' inputs, the laser scans, map files, the JSON
// command entry of navigation applications and the trigger times.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/common_json.h"
#include "api/common/config.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

// Each special control is a row of one table, holding the algorithm mode it needs, its handler and
// the handler's data. A call passes the device checks, refreshes the known algorithm mode, finds
// its row, compares the modes and only then runs the handler on the caller's untyped value.
// Several keys share a handler and differ only in the address, size or feature of their row. The
// JSON command entry can translate a command into another key and go through the same path again.
// The latch below is shared by the keys, so a success of one lets the next failure of another be
// logged.
std::atomic<bool> g_special_control_latch{true};

constexpr int kModeAvoidObstacle = 1;
constexpr int kModeVisionLocation = 3;
constexpr int kModeAvoidObstacle2 = 4;

constexpr uint32_t kAvoidIoResultReg = 0x1000701C;  // AVOID_IO_RESULT_REG
constexpr uint32_t kObstacleModeReg = 0x10000070;   // R5_OBSTACLE_MODE_REG
constexpr uint32_t kRelocPoseMem = 0x1002B1D0;      // reloc_pose_addr
constexpr uint32_t kOdometryMem = 0x1002B1F0;       // odom_addr
constexpr uint32_t kLaserPoseMem = 0x1002C9F0;
constexpr uint32_t kApplicationCommandMem = 0x1002D5F0;  // app_set_cmd_addr
// Three doubles of 8 bytes make 24; the 8-byte timestamp in front brings the stamped form to 32.
constexpr size_t kPoseBytes = 24;                        // x, y, theta
constexpr size_t kStampedPoseBytes = 32;                 // timestamp, x, y, theta
// Firmware up to this version takes the application commands one by one.
constexpr const char* kLastCommandByKeyFirmware = "1.1.49";

const char* const kObstacleMismatch =
    "{ ZQ_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_AVOID_OBSTACLE or MODE_AVOID_OBSTACLE2 first, ";
const char* const kObstacleModeMismatch =
    "{ ZQ_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_AVOID_OBSTACLE  or MODE_AVOID_OBSTACLE2 first, ";
const char* const kExportMismatch =
    "{ZQ_E_FUNCTION_CALL_LOGIC_ERROR} algorithm not match, set MODE_VISION_LOCATION first,";
const char* const kLocationMismatch =
    "{ ZQ_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first,";

// The bytes of this struct are sent as they lie in memory, so the order and width of the fields
// are part of the exchange with the camera.
struct StampedPose {
    int64_t timestamp;
    double x;
    double y;
    double theta;
};
// An added field or padding would change the size and stop the build here, before WritePose could
// send a wrong layout.
static_assert(sizeof(StampedPose) == kStampedPoseBytes, "the camera's stamped pose is 32 bytes");

// A key that succeeds sets the latch again, so the next failure is logged.
ZQ_STATE Succeed() {
    g_special_control_latch.store(true);
    return ZQ_SUCCESS;
}

}  // namespace

// Checks run from device to opened to connected, and the first that fails decides the code. The
// later checks use device_, so the null check has to stay first. With connected false, a
// reconnecting device passes.
ZQ_STATE InterfaceGige::OperationChecks(std::atomic<bool>& latch, const char* op, bool connected) {
    if (!device_) {
        LogFailure(latch, ZQ_E_INPUT_ILLEGAL, op, " device is NULL");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!device_->is_opened()) {
        LogFailure(latch, ZQ_E_DEVICE_NOT_CONNECTED, op, " device not open");
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    if (connected && !is_connected_.load()) {
        LogFailure(latch, ZQ_E_RECONNECTING, op, " device is reconnecting");
        return ZQ_E_RECONNECTING;
    }
    return ZQ_SUCCESS;
}

// Looked up by the whole key, case and all.
const InterfaceGige::SpecialKey InterfaceGige::kSpecialKeys[] = {
    {"GetObstacleIO", SpecialMode::kObstacle, kObstacleMismatch, true, &InterfaceGige::ReadObstacleIo},
    {"SetObstacleMode", SpecialMode::kObstacle, kObstacleModeMismatch, false, &InterfaceGige::SetObstacleMode},
    {"SetRelocPose", SpecialMode::kLocation, kLocationMismatch, false, &InterfaceGige::WritePose, kRelocPoseMem,
     kPoseBytes, " failed, operate_file_from_devmem error, reloc_len:"},
    {"SetOdomData", SpecialMode::kLocation, kLocationMismatch, true, &InterfaceGige::WritePose, kOdometryMem,
     kStampedPoseBytes, " failed, operate_file_from_devmem error, odom_len:"},
    {"SetLaserPose", SpecialMode::kLocation, kLocationMismatch, true, &InterfaceGige::WritePose, kLaserPoseMem,
     kStampedPoseBytes, " failed, operate_file_from_devmem error, laserpose_len:"},
    {"SetLaserData", SpecialMode::kLocation, kLocationMismatch, true, &InterfaceGige::SendLaserData},
    {"SetMapName", SpecialMode::kLocation, kLocationMismatch, false, &InterfaceGige::SetMapName},
    {"EnableBuildMap", SpecialMode::kLocation, kLocationMismatch, false, &InterfaceGige::SwitchMapping, 0, 0, nullptr,
     ZQ_BOOL_ENABLE_BUILD_MAP},
    {"EnableLocation", SpecialMode::kLocation, kLocationMismatch, false, &InterfaceGige::SwitchMapping, 0, 0, nullptr,
     ZQ_BOOL_ENABLE_LOCATION},
    {"ImportLocationMapFile", SpecialMode::kLocation, kLocationMismatch, false, &InterfaceGige::ImportLocationMap},
    {"ExportLocationMapFile", SpecialMode::kLocation, kExportMismatch, false, &InterfaceGige::ExportMap, 0, 0, nullptr,
     ZQ_STRING_LOCATION_MAP_FILE},
    {"ExportBuildMapFile", SpecialMode::kLocation, kExportMismatch, false, &InterfaceGige::ExportMap, 0, 0, nullptr,
     ZQ_STRING_BUILD_MAP_FILE},
    {"ApplicationCommand", SpecialMode::kAny, nullptr, false, &InterfaceGige::ApplicationCommand},
    {"SetTriggerFilterTime", SpecialMode::kAny, nullptr, false, &InterfaceGige::TriggerTime, 0, 0, nullptr,
     ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME},
    {"GetTriggerFilterTime", SpecialMode::kAny, nullptr, false, &InterfaceGige::TriggerTime, 0, 0, nullptr,
     ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME},
    {"SetTriggerMinPeriod", SpecialMode::kAny, nullptr, false, &InterfaceGige::TriggerTime, 0, 0, nullptr,
     ZQ_INT_TRIGGER_MIN_PERIOD_TIME},
    {"GetTriggerMinPeriod", SpecialMode::kAny, nullptr, false, &InterfaceGige::TriggerTime, 0, 0, nullptr,
     ZQ_INT_TRIGGER_MIN_PERIOD_TIME},
};

// A linear search that returns a pointer into the static table, so the row stays valid after the
// call; an unknown key gives null.
const InterfaceGige::SpecialKey* InterfaceGige::FindSpecialKey(const std::string& key) {
    for (const SpecialKey& row : kSpecialKeys) {
        if (key == row.key) {
            return &row;
        }
    }
    return nullptr;
}

// Builds the list from the same table the lookup uses, so a new row shows up here without further
// work.
std::vector<std::string> InterfaceGige::SpecialControlKeys() {
    std::vector<std::string> keys;
    for (const SpecialKey& row : kSpecialKeys) {
        keys.emplace_back(row.key);
    }
    return keys;
}

// The value's type depends on the key and cannot be checked here: the caller must pass a pointer
// to what the row's handler reads or writes.
ZQ_STATE InterfaceGige::SpecialControl(const std::string& key, void* value) {
    const ZQ_STATE checked = OperationChecks(g_special_control_latch, "SpecialControl", true);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    // Handlers use the pointer without testing it, so null is refused here. This comes before the
    // lookup: an unknown key with a null value gives ZQ_E_INPUT_ILLEGAL, not ZQ_E_NOT_SUPPORT.
    if (value == nullptr) {
        LOG(ERROR) << DeviceName() << "  SpecialControl input value is NULL, param:" << key;
        return ZQ_E_INPUT_ILLEGAL;
    }
    unsigned int cached_mode = 0;
    // If the mode cannot be read, the last stored one stays in force, such as the one
    // SetCapability stored when it wrote ZQ_INT_ALGORITHM_MODE.
    if (device_->get_one_param(ZQ_INT_ALGORITHM_MODE, cached_mode, true)) {
        algorithm_mode_.store(static_cast<int32_t>(cached_mode));
    }
    const SpecialKey* row = FindSpecialKey(key);
    if (row == nullptr) {
        return ZQ_E_NOT_SUPPORT;
    }
    const int mode = algorithm_mode_.load();
    // Obstacle rows accept modes 1 and 4 and location rows only mode 3. With mode 3, GetObstacleIO
    // is refused while SetMapName goes on.
    const bool fits =
        row->mode == SpecialMode::kAny ||
        (row->mode == SpecialMode::kObstacle && (mode == kModeAvoidObstacle || mode == kModeAvoidObstacle2)) ||
        (row->mode == SpecialMode::kLocation && mode == kModeVisionLocation);
    if (!fits) {
        // A latched row logs a mismatch only if the latch was still set, and clears it. Two
        // GetObstacleIO calls in mode 3 both return the error, but the second logs nothing. Other
        // rows log each time and leave the latch alone. Rows for any mode have a null mismatch
        // text, which is never printed because they always fit.
        if (!row->latched || g_special_control_latch.exchange(false)) {
            LOG(ERROR) << DeviceName() << row->mismatch << key << " current algor_mode:" << mode;
        }
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    // The row goes along with the value, so a shared handler finds its address, byte count or
    // feature there.
    return (this->*row->handler)(*row, value);
}

// The value must point to a writable 32-bit integer. It is written whatever the register access
// returns, so the caller has to look at the result too.
ZQ_STATE InterfaceGige::ReadObstacleIo(const SpecialKey& /*row*/, void* value) {
    // Seeded with the last known value: if the register access leaves io untouched, the caller
    // gets the previous reading and not an undefined one.
    uint32_t io = obstacle_io_value_.load();
    const ZQ_STATE result = device_->operate_register(kAvoidIoResultReg, io, true);
    obstacle_io_value_.store(io);
    *static_cast<uint32_t*>(value) = io;
    g_special_control_latch.store(true);
    return result;
}

// Reads the algorithm document from the camera, changes the mode in that text and sends the text
// back. Device types with an obstacle mode register get the mode there as well, but only after the
// document was accepted.
ZQ_STATE InterfaceGige::SetObstacleMode(const SpecialKey& row, void* value) {
    const int32_t obstacle_mode = *static_cast<const int32_t*>(value);
    LOG(WARNING) << DeviceName() << " " << row.key << " " << obstacle_mode;
    std::string document = GetFileFromDeviceByMem(ZQ_STRING_ALGORITHM_PARAMS);
    // The document is edited in place. When the edit is refused, the function returns before
    // anything has been sent to the camera.
    if (!Config::GetInstance()->ModifyObstacleJsonFile(document, obstacle_mode)) {
        LOG(ERROR) << DeviceName()
                   << " device's algor json file illegal or input obstacle mode illegal, input obstacle mode:"
                   << obstacle_mode;
        return ZQ_E_INPUT_ILLEGAL;
    }
    // A document the camera did not take is a failure, not a success.
    if (!SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, document)) {
        LOG(ERROR) << DeviceName() << " set algor json params failed, algorjson:" << document;
        return ZQ_ERROR;
    }
    LOG(WARNING) << DeviceName() << " set algor json params success, algorjson:" << document;
    // For types without the register the accepted document completes the change.
    if (!TypeTraits().obstacle_mode_register) {
        return Succeed();
    }
    uint32_t register_mode = static_cast<uint32_t>(obstacle_mode);
    const ZQ_STATE result = device_->operate_register(kObstacleModeReg, register_mode, false);
    if (result != ZQ_SUCCESS) {
        LOG(ERROR) << DeviceName() << " " << row.key << " set r5 obstacle_mode:" << obstacle_mode << " failed";
        return result;
    }
    LOG(WARNING) << DeviceName() << " " << row.key << " set r5 obstacle_mode:" << obstacle_mode << " success";
    return Succeed();
}

// The caller's buffer must hold at least row.bytes: 24 for SetRelocPose, 32 for SetOdomData and
// SetLaserPose. The content is passed on without a range check.
ZQ_STATE InterfaceGige::WritePose(const SpecialKey& row, void* value) {
    // The length is given explicitly because the data is binary. A double of 1.0 contains six zero
    // bytes, and a copy that stopped at the first zero would cut it short.
    std::string bytes(static_cast<const char*>(value), row.bytes);
    if (!device_->operate_file_from_devmem(row.memory, bytes, false)) {
        LOG(ERROR) << DeviceName() << " " << row.key << row.failure << row.bytes;
        return ZQ_ERROR;
    }
    return Succeed();
}

// The latch is set before the send, so it does not depend on the outcome; the device's own result
// goes back to the caller.
ZQ_STATE InterfaceGige::SendLaserData(const SpecialKey& /*row*/, void* value) {
    g_special_control_latch.store(true);
    return device_->send_laser_info(value, 0);
}

// The value must be a zero-terminated name. The map is chosen by editing the algorithm document,
// with the camera's own list of map names passed to the edit beside the requested one.
ZQ_STATE InterfaceGige::SetMapName(const SpecialKey& row, void* value) {
    const std::string name(static_cast<const char*>(value));
    std::string document = GetFileFromDeviceByMem(ZQ_STRING_ALGORITHM_PARAMS);
    const std::string names = GetFileFromDeviceByMem(ZQ_STRING_LOCATION_MAP_NAME);
    // One false result covers an unusable document and a refused name; in both cases nothing has
    // been sent.
    if (!Config::GetInstance()->ModifyLocationJsonFile(document, name, names)) {
        LOG(ERROR) << DeviceName() << " " << row.key
                   << " device's algor json file illegal or input map name illegal, input map name:" << name;
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, document)) {
        LOG(ERROR) << DeviceName() << " " << row.key << " " << document << " failed";
        return ZQ_ERROR;
    }
    LOG(WARNING) << DeviceName() << " " << row.key << " " << document << " success";
    return Succeed();
}

// The row's feature is what tells mapping from location. The write goes through SetBoolValue,
// whose result is returned unchanged.
ZQ_STATE InterfaceGige::SwitchMapping(const SpecialKey& row, void* value) {
    // Read as a bool, so the caller must pass the address of a bool, as ApplicationCommand does
    // with its local.
    const bool enable = *static_cast<const bool*>(value);
    LOG(WARNING) << DeviceName() << " " << row.key << " enable:" << enable;
    return SetBoolValue(row.feature, enable);
}

// The value is one zero-terminated path; it is wrapped in a list of one because UpLoadFiles takes
// several.
ZQ_STATE InterfaceGige::ImportLocationMap(const SpecialKey& /*row*/, void* value) {
    return UpLoadFiles({std::string(static_cast<const char*>(value))}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11));
}

// Both export keys end here, and row.feature alone decides which map is exported. The value must
// be a zero-terminated string.
ZQ_STATE InterfaceGige::ExportMap(const SpecialKey& row, void* value) {
    return SetStringValue(row.feature, static_cast<const char*>(value));
}

// Takes a zero-terminated JSON text. It is either written to the camera's memory in one piece or
// translated into one of the other keys. This row fits any mode, so on the second route the nested
// SpecialControl call is what enforces the vision-location mode.
ZQ_STATE InterfaceGige::ApplicationCommand(const SpecialKey& row, void* value) {
    const std::string json(static_cast<const char*>(value));
    if (device_->device_info()->firmware_version.compare(kLastCommandByKeyFirmware) > 0) {
        std::string bytes = json;
        if (!device_->operate_file_from_devmem(kApplicationCommandMem, bytes, false)) {
            LOG(ERROR) << DeviceName() << " " << row.key
                       << " failed, operate_file_from_devmem error, err_code:" << device_->get_last_error_code()
                       << " str_input_json:" << json;
            return ZQ_ERROR;
        }
        return Succeed();
    }
    // Older firmware: the first command present decides; only the presence
    // of its key counts, and one whose fields are incomplete is passed over.
    auto present = [&json](const char* name) {
        // The value found is thrown away, so {"StartBuildMap": false} still starts mapping;
        // stopping needs the StopBuildMap key.
        bool unused = false;
        return findJsonValueByKey<bool>(json, name, &unused, true);
    };
    auto number = [&json](const char* name, double& out) {
        return findJsonValueByKey<double>(json, name, &out, false);
    };
    // The order of these tests is the priority: a text with both StartBuildMap and StopBuildMap
    // starts mapping and the stop is not looked at.
    if (present("StartBuildMap")) {
        bool on = true;
        return SpecialControl("EnableBuildMap", &on);
    }
    if (present("StopBuildMap")) {
        bool on = false;
        return SpecialControl("EnableBuildMap", &on);
    }
    if (present("EnableLocation")) {
        bool on = true;
        return SpecialControl("EnableLocation", &on);
    }
    // Filled as x, y, theta, the 24 bytes WritePose copies for SetRelocPose.
    double pose[3] = {};
    // The chain stops at the first missing field. Without theta, for example, the pose is not sent
    // and the stamped commands below are tried.
    if (present("SetRelocationPose") && number("x", pose[0]) && number("y", pose[1]) && number("theta", pose[2])) {
        return SpecialControl("SetRelocPose", pose);
    }
    // Pairs the name in the JSON text with the table key it stands for; they differ for odometry,
    // where SetOdom becomes SetOdomData.
    const std::pair<const char*, const char*> stamped[] = {{"SetLaserPose", "SetLaserPose"},
                                                           {"SetOdom", "SetOdomData"}};
    for (const auto& [command, target] : stamped) {
        // Made anew and zeroed for each command, so fields read for an incomplete one are not
        // carried into the next.
        StampedPose record{};
        if (present(command) && number("x", record.x) && number("y", record.y) && number("theta", record.theta) &&
            findJsonValueByKey<int64_t>(json, "timestamp", &record.timestamp, false)) {
            return SpecialControl(target, &record);
        }
    }
    LOG(ERROR) << DeviceName() << " not support, str_input_json:" << json;
    return ZQ_E_INPUT_ILLEGAL;
}

// The value is input for the Set keys and output for the Get keys, in both cases a 32-bit unsigned
// integer.
ZQ_STATE InterfaceGige::TriggerTime(const SpecialKey& row, void* value) {
    uint32_t* time = static_cast<uint32_t*>(value);
    bool settable = false;
    {
        // Held for the table lookup only and released before the device is asked, so a slow camera
        // does not hold up other users of the tables.
        MutexLock lock(capability_mutex_);
        // find is used because operator[] would add an empty entry for a camera that has none.
        auto found = int_capability_.find(ZQ_INT_TRIGGER_MODE);
        settable = found != int_capability_.end() && found->second.ext_value == 1;
    }
    if (!settable) {
        LOG(WARNING) << DeviceName() << "{ ZQ_E_NOT_SUPPORT} not support ZQ_INT_TRIGGER_MODE";
        return ZQ_E_NOT_SUPPORT;
    }
    // Serves only the log lines of the Get keys; it stays 0 if the read does not fill it.
    unsigned int trigger_mode = 0;
    device_->get_one_param(ZQ_INT_TRIGGER_MODE, trigger_mode, false);
    // The first letter of the key picks the direction. This works because the rows using this
    // handler begin with Set or Get, and a new row for it must do the same.
    if (row.key[0] == 'S') {
        return SetCapability(row.feature, *time);
    }
    // Read into a local first, so a failed read leaves the caller's value as it was.
    unsigned int time_value = 0;
    if (!device_->get_one_param(row.feature, time_value, false)) {
        LOG(ERROR) << DeviceName() << " " << row.key << " failed, time value:" << *time
                   << " current trigger mode:" << trigger_mode;
        return ZQ_ERROR;
    }
    *time = time_value;
    LOG(WARNING) << DeviceName() << " " << row.key << " success, time value:" << time_value
                 << " current trigger mode:" << trigger_mode;
    return Succeed();
}

}  // namespace FQAPI
