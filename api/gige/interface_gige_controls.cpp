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

struct StampedPose {
    int64_t timestamp;
    double x;
    double y;
    double theta;
};
static_assert(sizeof(StampedPose) == kStampedPoseBytes, "the camera's stamped pose is 32 bytes");

}  // namespace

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

ZQ_STATE InterfaceGige::SpecialControl(const std::string& key, void* value) {
    const ZQ_STATE checked = OperationChecks(g_special_control_latch, "SpecialControl", true);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    if (value == nullptr) {
        LOG(ERROR) << device_name_ << "  SpecialControl input value is NULL, param:" << key;
        return ZQ_E_INPUT_ILLEGAL;
    }
    unsigned int cached_mode = 0;
    if (device_->get_one_param(ZQ_INT_ALGORITHM_MODE, cached_mode, true)) {
        algorithm_mode_.store(static_cast<int32_t>(cached_mode));
    }
    const int mode = algorithm_mode_.load();
    // The mode rule of a key: false (and its line) when the mode does not fit.
    auto mode_fits = [&](bool fits, const char* message, bool latched) {
        if (!fits && (!latched || g_special_control_latch.exchange(false))) {
            LOG(ERROR) << device_name_ << message << key << " current algor_mode:" << mode;
        }
        return fits;
    };
    const bool obstacle = mode == kModeAvoidObstacle || mode == kModeAvoidObstacle2;
    const bool location = mode == kModeVisionLocation;
    auto succeed = [] {
        g_special_control_latch.store(true);
        return ZQ_SUCCESS;
    };
    auto write_memory = [&](uint32_t addr, size_t size, const char* failure) {
        std::string bytes(static_cast<const char*>(value), size);
        if (!device_->operate_file_from_devmem(addr, bytes, false)) {
            LOG(ERROR) << device_name_ << " " << key << failure << size;
            return ZQ_ERROR;
        }
        return succeed();
    };

    if (key == "GetObstacleIO") {
        if (!mode_fits(obstacle, kObstacleMismatch, true)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        uint32_t io = obstacle_io_value_.load();
        const ZQ_STATE result = device_->operate_register(kAvoidIoResultReg, io, true);
        obstacle_io_value_.store(io);
        *static_cast<uint32_t*>(value) = io;
        g_special_control_latch.store(true);
        return result;
    }
    if (key == "SetObstacleMode") {
        if (!mode_fits(obstacle, kObstacleModeMismatch, false)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        const int32_t obstacle_mode = *static_cast<const int32_t*>(value);
        LOG(WARNING) << device_name_ << " " << key << " " << obstacle_mode;
        std::string document = GetFileFromDeviceByMem(ZQ_STRING_ALGORITHM_PARAMS);
        if (!Config::GetInstance()->ModifyObstacleJsonFile(document, obstacle_mode)) {
            LOG(ERROR) << device_name_
                       << " device's algor json file illegal or input obstacle mode illegal, input obstacle mode:"
                       << obstacle_mode;
            return ZQ_E_INPUT_ILLEGAL;
        }
        // A document the camera did not take is a failure, not a success.
        if (!SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, document)) {
            LOG(ERROR) << device_name_ << " set algor json params failed, algorjson:" << document;
            return ZQ_ERROR;
        }
        LOG(WARNING) << device_name_ << " set algor json params success, algorjson:" << document;
        if (!DeviceTypeTraitsOf(device_type_).obstacle_mode_register) {
            return succeed();
        }
        uint32_t register_mode = static_cast<uint32_t>(obstacle_mode);
        const ZQ_STATE result = device_->operate_register(kObstacleModeReg, register_mode, false);
        if (result != ZQ_SUCCESS) {
            LOG(ERROR) << device_name_ << " " << key << " set r5 obstacle_mode:" << obstacle_mode << " failed";
            return result;
        }
        LOG(WARNING) << device_name_ << " " << key << " set r5 obstacle_mode:" << obstacle_mode << " success";
        return succeed();
    }
    if (key == "SetRelocPose") {
        if (!mode_fits(location, kLocationMismatch, false)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        return write_memory(kRelocPoseMem, kPoseBytes, " failed, operate_file_from_devmem error, reloc_len:");
    }
    if (key == "SetOdomData") {
        if (!mode_fits(location, kLocationMismatch, true)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        return write_memory(kOdometryMem, kStampedPoseBytes, " failed, operate_file_from_devmem error, odom_len:");
    }
    if (key == "SetLaserPose") {
        if (!mode_fits(location, kLocationMismatch, true)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        return write_memory(kLaserPoseMem, kStampedPoseBytes,
                            " failed, operate_file_from_devmem error, laserpose_len:");
    }
    if (key == "SetLaserData") {
        if (!mode_fits(location, kLocationMismatch, true)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        g_special_control_latch.store(true);
        return device_->send_laser_info(value, 0);
    }
    if (key == "SetMapName") {
        if (!mode_fits(location, kLocationMismatch, false)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        const std::string name(static_cast<const char*>(value));
        std::string document = GetFileFromDeviceByMem(ZQ_STRING_ALGORITHM_PARAMS);
        const std::string names = GetFileFromDeviceByMem(ZQ_STRING_LOCATION_MAP_NAME);
        if (!Config::GetInstance()->ModifyLocationJsonFile(document, name, names)) {
            LOG(ERROR) << device_name_ << " " << key
                       << " device's algor json file illegal or input map name illegal, input map name:" << name;
            return ZQ_E_INPUT_ILLEGAL;
        }
        if (!SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, document)) {
            LOG(ERROR) << device_name_ << " " << key << " " << document << " failed";
            return ZQ_ERROR;
        }
        LOG(WARNING) << device_name_ << " " << key << " " << document << " success";
        return succeed();
    }
    if (key == "EnableBuildMap" || key == "EnableLocation") {
        if (!mode_fits(location, kLocationMismatch, false)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        const bool enable = *static_cast<const bool*>(value);
        LOG(WARNING) << device_name_ << " " << key << " enable:" << enable;
        return SetBoolValue(key == "EnableBuildMap" ? ZQ_BOOL_ENABLE_BUILD_MAP : ZQ_BOOL_ENABLE_LOCATION, enable);
    }
    if (key == "ImportLocationMapFile") {
        if (!mode_fits(location, kLocationMismatch, false)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        return UpLoadFiles({std::string(static_cast<const char*>(value))}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11));
    }
    if (key == "ExportLocationMapFile" || key == "ExportBuildMapFile") {
        if (!mode_fits(location, kExportMismatch, false)) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        return SetStringValue(key == "ExportLocationMapFile" ? ZQ_STRING_LOCATION_MAP_FILE : ZQ_STRING_BUILD_MAP_FILE,
                              static_cast<const char*>(value));
    }
    if (key == "ApplicationCommand") {
        return ApplicationCommand(static_cast<const char*>(value));
    }
    if (key == "SetTriggerFilterTime" || key == "GetTriggerFilterTime" || key == "SetTriggerMinPeriod" ||
        key == "GetTriggerMinPeriod") {
        return TriggerTime(key, static_cast<uint32_t*>(value));
    }
    return ZQ_E_NOT_SUPPORT;
}

ZQ_STATE InterfaceGige::ApplicationCommand(const char* text) {
    const std::string json(text);
    const std::string key = "ApplicationCommand";
    if (device_->device_info()->firmware_version.compare(kLastCommandByKeyFirmware) > 0) {
        std::string bytes = json;
        if (!device_->operate_file_from_devmem(kApplicationCommandMem, bytes, false)) {
            LOG(ERROR) << device_name_ << " " << key
                       << " failed, operate_file_from_devmem error, err_code:" << device_->get_last_error_code()
                       << " str_input_json:" << json;
            return ZQ_ERROR;
        }
        g_special_control_latch.store(true);
        return ZQ_SUCCESS;
    }
    // Older firmware: the first command present decides; only the presence
    // of its key counts, and one whose fields are incomplete is passed over.
    auto present = [&json](const char* name) {
        bool unused = false;
        return findJsonValueByKey<bool>(json, name, &unused, true);
    };
    auto number = [&json](const char* name, double& out) {
        return findJsonValueByKey<double>(json, name, &out, false);
    };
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
    double pose[3] = {};
    if (present("SetRelocationPose") && number("x", pose[0]) && number("y", pose[1]) && number("theta", pose[2])) {
        return SpecialControl("SetRelocPose", pose);
    }
    const std::pair<const char*, const char*> stamped[] = {{"SetLaserPose", "SetLaserPose"},
                                                           {"SetOdom", "SetOdomData"}};
    for (const auto& [command, target] : stamped) {
        StampedPose record{};
        if (present(command) && number("x", record.x) && number("y", record.y) && number("theta", record.theta) &&
            findJsonValueByKey<int64_t>(json, "timestamp", &record.timestamp, false)) {
            return SpecialControl(target, &record);
        }
    }
    LOG(ERROR) << device_name_ << " not support, str_input_json:" << json;
    return ZQ_E_INPUT_ILLEGAL;
}

ZQ_STATE InterfaceGige::TriggerTime(const std::string& key, uint32_t* value) {
    bool settable = false;
    {
        MutexLock lock(capability_mutex_);
        auto found = int_capability_.find(ZQ_INT_TRIGGER_MODE);
        settable = found != int_capability_.end() && found->second.ext_value == 1;
    }
    if (!settable) {
        LOG(WARNING) << device_name_ << "{ ZQ_E_NOT_SUPPORT} not support ZQ_INT_TRIGGER_MODE";
        return ZQ_E_NOT_SUPPORT;
    }
    unsigned int trigger_mode = 0;
    device_->get_one_param(ZQ_INT_TRIGGER_MODE, trigger_mode, false);
    const bool filter = key.find("FilterTime") != std::string::npos;
    const int id = filter ? ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME : ZQ_INT_TRIGGER_MIN_PERIOD_TIME;
    if (key[0] == 'S') {
        return SetCapability(id, *value);
    }
    unsigned int time_value = 0;
    if (!device_->get_one_param(id, time_value, false)) {
        LOG(ERROR) << device_name_ << " " << key << " failed, time value:" << *value
                   << " current trigger mode:" << trigger_mode;
        return ZQ_ERROR;
    }
    *value = time_value;
    LOG(WARNING) << device_name_ << " " << key << " success, time value:" << time_value
                 << " current trigger mode:" << trigger_mode;
    g_special_control_latch.store(true);
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
