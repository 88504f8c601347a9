// The typed feature writes of the GigE interface: int, float, bool and
// command by feature id.  Each checks the device, the id against the
// capability tables, the value against the advertised range and the
// cross-feature preconditions, then edits the filter document or hands the
// write to SetCapability (interface_gige_features.cpp).
#include <atomic>
#include <mutex>
#include <string>

#include "api/common/common_json.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

// One latch for each typed write, shared by all interfaces of the process. Being separate, a
// failing int write does not use up the latch of the float or bool writes.
std::atomic<bool> g_set_int_latch{true};
std::atomic<bool> g_set_float_latch{true};
std::atomic<bool> g_set_bool_latch{true};

// The two modes open different features: simple allows ZQ_FLOAT_FILTER_LEVEL, normal allows the
// smooth, noise and time levels. Any other mode allows neither group.
constexpr int kFilterModeSimple = 1;
constexpr int kFilterModeNormal = 2;
// Bits 4 to 7 and those above 15 are left out. A value of 0x00F0 gives 0 under the mask and is
// free of the rules, while 0x0001 gives 1 and falls under them.
constexpr unsigned int kMovedCalculations = 0xFF0F;  // the bits of ZQ_INT_CALCULATE_UP the rules look at
// Loading group 2 therefore writes 0x10002 to ZQ_INT_SAVE_PARAMS_GROUP.
constexpr unsigned int kReloadGroup = 0x10000;       // a parameter-group number with it loads the group
// A support value of 0x2 leaves 0 once this bit is removed and is refused, as is 0; a value of 0x3
// leaves 0x1 and can be written.
constexpr unsigned int kSupportRead = 0x2;           // a support value with no other bit cannot be written

// What the camera must say before some writes go on: a read of `guard`,
// non-zero (`guard_on`) or zero, else -26 with the message (a read the
// camera does not answer fails the write with its own error).
struct Precondition {
    int id;
    int guard;
    bool guard_on;
    const char* message;
};
// Read by SetIntValue only, so a row for a bool or float id would have no effect. A guard on
// ZQ_INT_WORK_MODE with false means that the work mode must read 0.
constexpr Precondition kPreconditions[] = {
    {ZQ_INT_FIRST_EXPOSURE, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, false,
     " please disenable ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE first "},
    {ZQ_INT_SECOND_EXPOSURE, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, false,
     " please disenable ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE first "},
    {ZQ_INT_THIRD_EXPOSURE, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, false,
     " please disenable ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE first "},
    {ZQ_INT_GAIN, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, false, " please disenable ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE first "},
    {ZQ_INT_3D_AUTO_EXPOSURE_LEVEL, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, true,
     " please enable ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE first "},
    {ZQ_INT_3D_AUTO_EXPOSURE_MAX, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, true,
     " please enable ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE first "},
    {ZQ_INT_3D_AUTO_EXPOSURE_MIN, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, true,
     " please enable ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE first "},
    {ZQ_INT_2D_AUTO_EXPOSURE_LEVEL, ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE, true,
     " please enable ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE first "},
    {ZQ_INT_3D_BINNING_MODE, ZQ_INT_WORK_MODE, false, " switch ZQ_INT_WORK_MODE first "},
    {ZQ_INT_3D_FREQ_MODE, ZQ_INT_WORK_MODE, false, " switch ZQ_INT_WORK_MODE first "},
    {ZQ_INT_2D_BINNING_MODE, ZQ_INT_WORK_MODE, false, " switch ZQ_INT_WORK_MODE first "},
    {ZQ_INT_2D_ENCODE_TYPE, ZQ_INT_WORK_MODE, false, " switch ZQ_INT_WORK_MODE first "},
    {ZQ_INT_TOF_FREQMODE, ZQ_INT_WORK_MODE, false, " switch ZQ_INT_WORK_MODE first "},
};

// Bool features that only the first work mode allows.
constexpr int kWorkModeZeroOnly[] = {ZQ_BOOL_ENABLE_HDR, ZQ_BOOL_ENABLE_2D_TO_DEPTH, ZQ_BOOL_ENABLE_MULTI_MACHINE,
                                     ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE};

// The filter document's key of a filter id (0 when it is none).
const char* FilterKey(int id) {
    // The null answer also steers SetIntValue: an id with a key is written into the filter
    // document, any other goes on to the preconditions and SetCapability. A new int filter feature
    // needs a case here.
    switch (id) {
        case ZQ_INT_FILTER_MODE:
            return "filter_mode";
        case ZQ_INT_FILTER_SMOOTH_LEVEL:
            return "smooth_level";
        case ZQ_INT_FILTER_NOISE_LEVEL:
            return "noise_level";
        case ZQ_INT_FILTER_TIME_LEVEL:
            return "time_level";
        default:
            return nullptr;
    }
}

// A type whose algorithm runs beside its streams may move calculations up and
// run an algorithm at once.
bool AlgorithmRulesExempt(int device_type) { return DeviceTypeTraitsOf(device_type).algorithm_beside_stream; }

}  // namespace

// Changes one key by sending the whole document again. filter_mutex_ is held from the copy to the
// send; otherwise two writers could start from the same json_conf_ and the later send would undo
// the earlier one. It does not update cur_value, which is left to the callers.
template <typename T>
ZQ_STATE InterfaceGige::WriteFilterKey(const char* key, T value) {
    MutexLock filter(filter_mutex_);
    std::string document;
    {
        // Held for the copy only, so capability readers do not wait while the camera is being
        // written.
        MutexLock lock(capability_mutex_);
        document = json_conf_;
    }
    std::string name = key;
    const ZQ_STATE edited = SetFilterJsonValue(document, name, value, false);
    // An edit that fails returns before the send, so the camera keeps its present document.
    if (edited != ZQ_SUCCESS) {
        return edited;
    }
    return SendFilterDocument(document) ? ZQ_SUCCESS : ZQ_E_NETWORK_ERROR;
}

// The tests against the kept tables come first, those that read a guard follow, and the write
// comes last. Each refusal therefore returns before the requested value is sent.
ZQ_STATE InterfaceGige::SetIntValue(int id, int value) {
    const ZQ_STATE checked = FeatureChecks(g_set_int_latch, "SetIntValue", true);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    // Held until the return, so another int write cannot change a guard between its reading here
    // and the write that depends on it.
    MutexLock operation(int_mutex_);
    ZqIntValueInfo record{};
    bool has_filter_mode = false;
    int32_t filter_mode = 0;
    {
        // The record and the filter mode are copied under one lock and used after its release,
        // because the guard reads and the write below may take time.
        MutexLock lock(capability_mutex_);
        const auto found = int_capability_.find(id);
        if (found == int_capability_.end() || !found->second.is_enable) {
            LogNotSupported(id);
            return ZQ_E_NOT_SUPPORT;
        }
        record = found->second;
        const auto mode = int_capability_.find(ZQ_INT_FILTER_MODE);
        // Kept apart from the mode's value, since a 0 alone could not tell a missing filter mode
        // (ZQ_E_NOT_SUPPORT) from a wrong one (ZQ_E_FUNCTION_CALL_LOGIC_ERROR).
        has_filter_mode = mode != int_capability_.end();
        filter_mode = has_filter_mode ? mode->second.cur_value : 0;
    }
    // Both ends belong to the range: with 1 to 10 advertised, 1 and 10 pass, 0 and 11 are refused.
    if (value < record.min_value || value > record.max_value) {
        const FeatureName feature(id);
        LOG(ERROR) << DeviceName() << " " << feature.text() << " available range [" << record.min_value << ", "
                   << record.max_value << "]";
        return ZQ_E_INPUT_ILLEGAL;
    }

    if (const char* key = FilterKey(id)) {
        // The filter mode is exempt from the mode test, or it could never be switched to normal
        // from another mode.
        if (id != ZQ_INT_FILTER_MODE) {
            if (!has_filter_mode) {
                const FeatureName feature(id);
                LOG(WARNING) << DeviceName() << feature.text() << " { ZQ_E_NOT_SUPPORT }, not found filter mode ";
                return ZQ_E_NOT_SUPPORT;
            }
            if (filter_mode != kFilterModeNormal) {
                const FeatureName feature(id);
                LOG(ERROR) << DeviceName() << feature.text()
                           << " { ZQ_E_FUNCTION_CALL_LOGIC_ERROR }, please switch filter mode to FILTER_NORMAL first ";
                return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
            }
        }
        const ZQ_STATE result = WriteFilterKey(key, value);
        if (result == ZQ_SUCCESS) {
            MutexLock lock(capability_mutex_);
            // Looked up again because the lock was released in between and the table may have
            // changed. The new value matters to later calls: the mode tests here and in
            // SetFloatValue read cur_value, not the camera.
            const auto found = int_capability_.find(id);
            if (found != int_capability_.end()) {
                found->second.cur_value = value;
            }
        }
        const FeatureName feature(id);
        LOG(WARNING) << DeviceName() << " Set type:" << feature.text() << " value:" << value << " sret:" << result;
        return result;
    }

    // The loop goes on after a match, so an id listed in several rows must satisfy all of them.
    for (const Precondition& rule : kPreconditions) {
        if (rule.id != id) {
            continue;
        }
        unsigned int guard = 0;
        const ZQ_STATE read = ReadGuard(rule.guard, id, guard);
        if (read != ZQ_SUCCESS) {
            return read;
        }
        // With auto exposure reading 1, ZQ_INT_GAIN wants it off: true differs from false and the
        // write is refused. ZQ_INT_3D_AUTO_EXPOSURE_LEVEL wants it on: true equals true and the
        // write goes on.
        if ((guard != 0) != rule.guard_on) {
            const FeatureName feature(id);
            LOG(ERROR) << DeviceName() << rule.message << feature.text();
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
    }

    const bool exempt = AlgorithmRulesExempt(device_type_);
    // This rule and the next are two halves of one: an algorithm and moved-up calculations exclude
    // each other, whichever is set first. Writing 0 skips the rule, so either side can be switched
    // off to make way for the other.
    if (id == ZQ_INT_ALGORITHM_MODE && value != 0 && !exempt) {
        unsigned int moved = 0;
        const ZQ_STATE read = ReadGuard(ZQ_INT_CALCULATE_UP, id, moved);
        if (read != ZQ_SUCCESS) {
            return read;
        }
        if ((moved & kMovedCalculations) != 0) {
            LOG(ERROR) << "set ZQ_INT_CALCULATE_UP to 0 first.";
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
    }
    // The cast makes the mask work on the plain bits of the value. A value with none of the masked
    // bits, such as 0x10, is let through without reading the algorithm mode.
    if (id == ZQ_INT_CALCULATE_UP && (static_cast<unsigned int>(value) & kMovedCalculations) != 0 && !exempt) {
        unsigned int mode = 0;
        const ZQ_STATE read = ReadGuard(ZQ_INT_ALGORITHM_MODE, id, mode);
        if (read != ZQ_SUCCESS) {
            return read;
        }
        if (mode != 0) {
            LOG(ERROR) << "set ZQ_INT_ALGORITHM_MODE to 0 first.";
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
    }
    // The value was checked against the range of the load id, not that of the save id, because
    // SetCapability is called directly.
    if (id == ZQ_INT_LOAD_PARAMS_GROUP) {
        // The load itself is a write of the save register with the load bit.
        const ZQ_STATE saved = SetCapability(ZQ_INT_SAVE_PARAMS_GROUP, static_cast<unsigned int>(value) | kReloadGroup);
        if (saved != ZQ_SUCCESS) {
            return saved;
        }
        if (!device_->get_device_info_extend(false)) {
            LOG(ERROR) << DeviceName() << " update device extend param failed after ZQ_INT_LOAD_PARAMS_GROUP";
            return ZQ_E_GET_DEVICEINFO_ERROR;
        }
        // A loaded group may bring other image sizes, so both are marked before update_deviceinfo,
        // as after a parameter import.
        refresh_depth_size_.store(true);
        refresh_colour_size_.store(true);
        // Stricter than the import in StringFileOperation: here the library warning too comes back
        // as ZQ_E_GET_DEVICEINFO_ERROR, although the load itself has been written.
        if (update_deviceinfo() != ZQ_SUCCESS) {
            LOG(ERROR) << DeviceName() << " update device info failed after ZQ_INT_LOAD_PARAMS_GROUP";
            return ZQ_E_GET_DEVICEINFO_ERROR;
        }
        return ZQ_SUCCESS;
    }
    // A negative value passes on its bit pattern: -1 becomes 0xFFFFFFFF.
    return SetCapability(id, static_cast<unsigned int>(value));
}

// Locks are taken in the order float, int, capability, and the inner two are released before the
// document is written.
ZQ_STATE InterfaceGige::SetFloatValue(int id, float value) {
    const ZQ_STATE checked = FeatureChecks(g_set_float_latch, "SetFloatValue", true);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    MutexLock operation(float_mutex_);
    ZqFloatValueInfo record{};
    {
        MutexLock lock(capability_mutex_);
        const auto found = float_capability_.find(id);
        if (found == float_capability_.end() || !found->second.is_enable) {
            const FeatureName feature(id);
            LOG(WARNING) << DeviceName() << "{ ZQ_E_NOT_SUPPORT } not support " << feature.text();
            return ZQ_E_NOT_SUPPORT;
        }
        record = found->second;
    }
    // Written so that a NaN, which lies in no range, is refused too (it
    // would reach the camera's document as null).
    if (!(value >= record.min_value && value <= record.max_value)) {
        const FeatureName feature(id);
        LOG(ERROR) << DeviceName() << " " << feature.text() << " available range [" << record.min_value << ", "
                   << record.max_value << "]";
        return ZQ_E_INPUT_ILLEGAL;
    }
    // Comes after the table and range tests, so a listed float feature with a value out of range
    // gets ZQ_E_INPUT_ILLEGAL, and with a good value ZQ_E_NOT_SUPPORT.
    if (id != ZQ_FLOAT_FILTER_LEVEL) {
        return ZQ_E_NOT_SUPPORT;
    }
    {
        // The filter mode is read under the int lock, taken inside the float
        // lock (never the other way round).
        MutexLock ints(int_mutex_);
        MutexLock lock(capability_mutex_);
        const auto mode = int_capability_.find(ZQ_INT_FILTER_MODE);
        if (mode == int_capability_.end()) {
            const FeatureName feature(id);
            LOG(WARNING) << DeviceName() << feature.text() << " { ZQ_E_NOT_SUPPORT }, not found filter mode ";
            return ZQ_E_NOT_SUPPORT;
        }
        // Tests the kept mode, which SetIntValue updates after a successful switch; the camera is
        // not asked.
        if (mode->second.cur_value != kFilterModeSimple) {
            const FeatureName feature(id);
            LOG(ERROR) << DeviceName() << feature.text()
                       << " { ZQ_E_FUNCTION_CALL_LOGIC_ERROR }, please switch filter mode to FILTER_SIMPLE first";
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
    }
    const ZQ_STATE result = WriteFilterKey("filter_level", value);
    // The kept value follows the camera only when the send worked, so after a failure the table
    // still shows the old level.
    if (result == ZQ_SUCCESS) {
        MutexLock lock(capability_mutex_);
        const auto found = float_capability_.find(id);
        if (found != float_capability_.end()) {
            found->second.cur_value = value;
        }
    }
    return result;
}

ZQ_STATE InterfaceGige::SetBoolValue(int id, bool value) {
    const ZQ_STATE checked = FeatureChecks(g_set_bool_latch, "SetBoolValue", false);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    // Shared with SetCmd, so bool writes and commands take turns.
    MutexLock operation(bool_cmd_mutex_);
    {
        MutexLock lock(capability_mutex_);
        const auto found = bool_cmd_support_.find(id);
        if (found == bool_cmd_support_.end()) {
            const FeatureName feature(id);
            LOG(WARNING) << DeviceName() << " not support this type:" << feature.text();
            return ZQ_E_NOT_SUPPORT;
        }
        if ((static_cast<unsigned int>(found->second) & ~kSupportRead) == 0) {
            const FeatureName feature(id);
            LOG(WARNING) << DeviceName() << " not support set:" << feature.text();
            return ZQ_E_NOT_SUPPORT;
        }
    }
    // Handled before the work mode test and SetCapability, since it is no feature of the camera.
    if (id == ZQ_BOOL_ENABLE_AUTO_RECONNECT) {
        // A setting of the connection, kept by the device layer.
        (void)device_->enabled_capability(id, value);
        return ZQ_SUCCESS;
    }
    for (int only : kWorkModeZeroOnly) {
        if (only != id) {
            continue;
        }
        ZqIntValueInfo mode{};
        // Only a work mode that was read and is not 0 refuses the write. If the read fails the
        // write goes on, whereas a failed guard read in SetIntValue ends the call.
        if (GetIntValue(ZQ_INT_WORK_MODE, &mode, true) == ZQ_SUCCESS && mode.cur_value != 0) {
            const FeatureName feature(id);
            LOG(ERROR) << DeviceName() << " switch ZQ_INT_WORK_MODE first " << feature.text();
            return ZQ_E_SETTING_NOT_ALLOWED;
        }
    }
    return SetCapability(id, value ? 1u : 0u);
}

ZQ_STATE InterfaceGige::SetCmd(int id) {
    // Branches off before the lock, so fetching a frame does not hold up bool writes or other
    // commands. It also skips the support table.
    if (id == ZQ_CMD_GET_NEW_FRAME) {
        return GetNewFrame(1000);
    }
    MutexLock operation(bool_cmd_mutex_);
    {
        MutexLock lock(capability_mutex_);
        // Being listed is enough for a command; the support bits that SetBoolValue tests are not
        // looked at.
        if (bool_cmd_support_.count(id) == 0) {
            const FeatureName feature(id);
            LOG(WARNING) << DeviceName() << " not support this type:" << feature.text();
            return ZQ_E_NOT_SUPPORT;
        }
    }
    // A command carries no value of its own, so 1 is written to trigger it.
    return SetCapability(id, 1);
}

}  // namespace FQAPI
