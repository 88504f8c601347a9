// The typed int, float and bool features of the second family, the two
// exchanges that carry them and the values the interface keeps of them.
#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

// What this family's write and read paths know of a feature, one row per
// feature they treat apart, in ascending id order.
enum FeatureClass : uint8_t {
    kTableAnswer = 1 << 0,            // read from the table's record: the camera is never asked
    kRefusedWhileStreaming = 1 << 1,  // changes the image sizes: refused while streaming
    kResizes = 1 << 2,                // the sizes are read back after a successful write
};

// A feature without a row is an ordinary one: read from and written to the camera, accepted while
// streaming, with no sizes read back and no copy kept.
struct FeatureRow {
    int id;
    uint8_t classes;
    // The copy the interface keeps of it, and the value that stands for a
    // reported value below 1.
    int64_t InterfaceTovrik::LocalCopies::*copy = nullptr;
    // Used by RefreshLocalCopy() alone; the capability record keeps the number the camera
    // reported, even when the copy takes the fallback.
    int64_t fallback = 0;
};

using Copies = InterfaceTovrik::LocalCopies;
// Int and bool features share the table, since Has() is asked by id from both families' setters.
// The classes combine freely: setting the 3D width while streaming is accepted and followed by a
// size update, while a binning mode is refused until the stream stops.
constexpr FeatureRow kFeatures[] = {
    {ZQ_INT_3D_IMAGE_WIDTH, kResizes, &Copies::width, 1280},
    {ZQ_INT_3D_IMAGE_HEIGHT, kResizes, &Copies::height, 1024},
    {ZQ_INT_3D_IMAGE_OFFSET_X, kResizes},
    {ZQ_INT_3D_IMAGE_OFFSET_Y, kResizes},
    {ZQ_INT_3D_BINNING_MODE, kRefusedWhileStreaming | kResizes},
    {ZQ_INT_3D_DEPTH_DATA_TYPE, kTableAnswer},
    {ZQ_INT_3D_AMPLITUDE_CHANNEL, 0, &Copies::amp_channels, 3},
    {ZQ_INT_3D_AMPLITUDE_DATA_TYPE, kTableAnswer},
    {ZQ_INT_2D_IMAGE_WIDTH, 0, &Copies::rgb_width, 1920},
    {ZQ_INT_2D_IMAGE_HEIGHT, 0, &Copies::rgb_height, 1080},
    {ZQ_INT_2D_BINNING_MODE, kRefusedWhileStreaming | kResizes},
    {ZQ_INT_2D_IMAGE_CHANNEL, 0, &Copies::rgb_channels, 3},
    {ZQ_INT_2D_IMAGE_DATA_TYPE, kTableAnswer},
    {ZQ_INT_FILTER_MODE, kTableAnswer},
    {ZQ_INT_CALCULATE_UP, kRefusedWhileStreaming},
    {ZQ_INT_RGBD_ALIGN_MODE, kRefusedWhileStreaming | kResizes},
    {ZQ_INT_RAW_WIDTH, 0, &Copies::raw_width, 1280},
    {ZQ_INT_RAW_HEIGHT, 0, &Copies::raw_height, 13312},  // the raw frame stacks its exposures
    {ZQ_INT_TOF_CALIB_MODE, kRefusedWhileStreaming},
    {ZQ_BOOL_ENABLE_2D_TO_DEPTH, kRefusedWhileStreaming | kResizes},
    {ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR, kResizes},
    {ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, kResizes},
};

// The result points into the constant table, so it stays valid for good. A null result is no
// error; it marks a feature that needs no special treatment.
const FeatureRow* FindFeature(int id) {
    for (const FeatureRow& row : kFeatures) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

// True when at least one of the given bits is set, not necessarily all of them; an id without a
// row gives false.
bool Has(int id, uint8_t classes) {
    const FeatureRow* row = FindFeature(id);
    return row != nullptr && (row->classes & classes) != 0;
}

}  // namespace

// --- the exchanges -----------------------------------------------------------

ZQ_STATE InterfaceTovrik::ReadSteps(int id, char* buffer, long size) {
    // A read is asked for under kTovrikReadBase + id, while WriteSteps() sends the bare id. The
    // caller must already hold the command lock through Admit(), or another exchange could mix its
    // bytes with this one. The first step that fails ends the sequence and its code is returned.
    ZQ_STATE result = SendCmd(kTovrikReadBase + id);
    if (result == ZQ_SUCCESS) {
        result = RevCmd();
    }
    if (result == ZQ_SUCCESS) {
        // The status has to be taken off the stream before this go-ahead for the data, or its
        // bytes would be read as the start of the value.
        result = SendCmd(kTovrikNull);
    }
    if (result == ZQ_SUCCESS) {
        result = RevData(buffer, size, kDataLimitMs);
    }
    return result;
}

// Needs the command lock like ReadSteps(). The camera answers twice, once to the id and once to
// the data, and the value is sent only after the first answer was good.
ZQ_STATE InterfaceTovrik::WriteSteps(int id, const char* data, long size) {
    ZQ_STATE result = SendCmd(id);
    if (result == ZQ_SUCCESS) {
        result = RevCmd();
    }
    if (result == ZQ_SUCCESS) {
        result = SendData(data, size);
    }
    if (result == ZQ_SUCCESS) {
        // This second status must be read even though the value is already out: left on the
        // stream, it would be taken for the answer to the next command.
        result = RevCmd();
    }
    return result;
}

// The common end of a failed admission or exchange. It hands the result back unchanged, so callers
// can return the call itself. The lease is released here, so a caller must not unlock it again
// afterwards.
ZQ_STATE InterfaceTovrik::ExchangeFailed(ZQ_STATE result, std::unique_lock<std::mutex>& lease) {
    // A refused admission may come without the lock, and unlocking a unique_lock that owns nothing
    // throws.
    if (lease.owns_lock()) {
        lease.unlock();  // the heartbeat may probe during the pause
    }
    if (!LostAtOpen()) {
        FailurePause();
    }
    return result;
}

// Admission and all steps run under one lease, so the exchange is not interleaved with another. On
// success the lease ends with this function, which leaves callers free to start a further exchange
// right after it.
ZQ_STATE InterfaceTovrik::ReadExchange(int id, char* buffer, long size) {
    std::unique_lock<std::mutex> lease;
    ZQ_STATE result = Admit(id, lease);
    if (result == ZQ_SUCCESS) {
        result = ReadSteps(id, buffer, size);
    }
    return result == ZQ_SUCCESS ? result : ExchangeFailed(result, lease);
}

// SetBoolValue() does not come through here, because it has a test to make between the admission
// and the steps.
ZQ_STATE InterfaceTovrik::WriteExchange(int id, const char* data, long size) {
    std::unique_lock<std::mutex> lease;
    ZQ_STATE result = Admit(id, lease);
    if (result == ZQ_SUCCESS) {
        result = WriteSteps(id, data, size);
    }
    return result == ZQ_SUCCESS ? result : ExchangeFailed(result, lease);
}

// For ids this camera has no record of. Unlike Refused(), it leaves the last error text alone,
// though both return the same code.
ZQ_STATE InterfaceTovrik::NotSupported(int id) {
    const FeatureName feature(id);
    LOG(WARNING) << DeviceName() << " not support this type:" << feature.text();
    return ZQ_E_NOT_SUPPORT;
}

// For features that are known but not open to this kind of access; the text is also kept as the
// last error for the caller to fetch.
ZQ_STATE InterfaceTovrik::Refused(const std::string& text) {
    SetLastErrorText(text);
    LOG(WARNING) << DeviceName() << text;
    return ZQ_E_NOT_SUPPORT;
}

// Keeps the sizes that the image fetches calculate with usable. A reported width of 640 is stored
// as 640, a reported 0 as 1280. An id without a row or without a copy changes nothing.
void InterfaceTovrik::RefreshLocalCopy(int id, int32_t value) {
    // Handled apart because 0 is a proper trigger mode, which the rule for values below 1 would
    // replace.
    if (id == ZQ_INT_TRIGGER_MODE) {
        copies_.trigger_mode = value;  // as received
        return;
    }
    const FeatureRow* row = FindFeature(id);
    if (row != nullptr && row->copy != nullptr) {
        copies_.*row->copy = value > 0 ? value : row->fallback;
    }
}

// --- int ---------------------------------------------------------------------

ZQ_STATE InterfaceTovrik::GetIntValue(int id, ZqIntValueInfo* info, bool cached) {
    if (info == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    // The align mode branch calls GetBoolValue(), which takes this lock again on the same thread,
    // so the lock has to allow re-entry.
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(INFO) << DeviceName() << "Get " << name;
    const auto found = int_capability_.find(id);
    // Two features are still answered when the camera's table lacks them: the trigger mode from
    // the local copy, and the align mode through the bool switch that does the same.
    if (found == int_capability_.end()) {
        if (id == ZQ_INT_TRIGGER_MODE) {
            info->is_enable = true;
            info->cur_value = copies_.trigger_mode;
            info->max_value = 1;
            info->min_value = 0;
            return ZQ_SUCCESS;
        }
        if (id == ZQ_INT_RGBD_ALIGN_MODE) {
            bool to_depth = false;
            // Asked live, not from the bool cache, whatever the caller wanted for cached; the
            // switch then shows as an int of range 0 to 1.
            const ZQ_STATE result = GetBoolValue(ZQ_BOOL_ENABLE_2D_TO_DEPTH, &to_depth, false);
            if (result != ZQ_SUCCESS) {
                FailurePause();
                return result;
            }
            info->is_enable = true;
            info->cur_value = to_depth ? 1 : 0;
            info->max_value = 1;
            info->min_value = 0;
            return ZQ_SUCCESS;
        }
        return NotSupported(id);
    }
    // The record is returned before any admission, so this path works without a connection and
    // causes no traffic.
    if (cached) {
        *info = found->second;
        return ZQ_SUCCESS;
    }
    // For a table answer this value is final; otherwise it is replaced by the camera's. Both then
    // take the same way through the record and the local copy.
    int32_t value = found->second.cur_value;
    if (!Has(id, kTableAnswer)) {
        char bytes[kTovrikNumberSize] = {};
        const ZQ_STATE result = ReadExchange(id, bytes, sizeof(bytes));
        if (result != ZQ_SUCCESS) {
            return result;
        }
        value = DecodeTovrikInt(bytes);
    }
    // Reached only after a good read, so a failed exchange leaves the record and the local copy as
    // they were.
    found->second.cur_value = value;
    *info = found->second;
    RefreshLocalCopy(id, value);
    LOG(WARNING) << DeviceName() << "Get " << name << " " << value;
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceTovrik::SetIntValue(int id, int value) {
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(WARNING) << DeviceName() << "Set " << name << " " << value;
    const auto found = int_capability_.find(id);
    if (found == int_capability_.end()) {
        if (id == ZQ_INT_TRIGGER_MODE) {
            if (value == 2) {
                return ZQ_E_NOT_SUPPORT;
            }
            // No traffic here: the mode lives in the local copy, from which GetIntValue() answers
            // when the table has no record.
            copies_.trigger_mode = value;
            return ZQ_SUCCESS;
        }
        if (id == ZQ_INT_RGBD_ALIGN_MODE) {
            // Any value but 0 switches it on, so a 5 written here is read back as 1. The test for
            // a running stream and the size update happen inside SetBoolValue().
            const ZQ_STATE result = SetBoolValue(ZQ_BOOL_ENABLE_2D_TO_DEPTH, value != 0);
            if (result != ZQ_SUCCESS) {
                FailurePause();
            }
            return result;
        }
        return NotSupported(id);
    }
    const ZqIntValueInfo record = found->second;
    // The tests from here to the streaming one come before admission: a refused value costs no
    // traffic and no failure pause, and gives the same answer with the camera disconnected.
    if (!record.is_enable) {
        return Refused(std::string("Not Support Set ") + name);
    }
    // Both limits are allowed values.
    if (value < record.min_value || value > record.max_value) {
        LOG(ERROR) << DeviceName() << "available range [" << record.min_value << ", " << record.max_value << "]";
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (streaming_.load() && Has(id, kRefusedWhileStreaming)) {
        LOG(ERROR) << DeviceName() << " stop stream first";
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    const auto bytes = EncodeTovrikInt(value);
    const ZQ_STATE result = WriteExchange(id, bytes.data(), static_cast<long>(bytes.size()));
    if (result != ZQ_SUCCESS) {
        return result;
    }
    // The record's current value stays: the next live read brings the camera's.
    if (id == ZQ_INT_TRIGGER_MODE) {
        copies_.trigger_mode = value;
    }
    // The camera has already taken the value at this point. A failing size update is still
    // returned, so an error from here does not mean that the setting was left unchanged.
    const ZQ_STATE sized = Has(id, kResizes) ? update_size() : ZQ_SUCCESS;
    LOG(INFO) << DeviceName() << "Set " << name << " done";
    return sized;
}

// --- float -------------------------------------------------------------------

ZQ_STATE InterfaceTovrik::GetTemperature() {
    // The caller must hold the command lock. No status comes before this answer, so bytes left
    // over from earlier would be taken for temperatures; they are thrown away first.
    cleanSocketBuff();
    char bytes[kTovrikNumberSize] = {};
    ZQ_STATE result = SendCmd(kTovrikGetTemp);
    if (result == ZQ_SUCCESS) {
        result = RevData(bytes, sizeof(bytes), kDataLimitMs);
    }
    if (result == ZQ_SUCCESS) {
        // One answer carries both temperatures, so asking for either refreshes both stored values.
        // They are touched only after a complete answer.
        const TovrikTemperatures temperatures = DecodeTovrikTemperatures(bytes);
        sensor_temperature_.store(temperatures.sensor);
        device_temperature_.store(temperatures.device);
    }
    return result;
}

// The unnamed flag is the cached one of the other getters. It has no effect: a float feature that
// has a record is read live on each call.
ZQ_STATE InterfaceTovrik::GetFloatValue(int id, ZqFloatValueInfo* info, bool) {
    if (info == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(INFO) << DeviceName() << "Get " << name;
    // Answered as a disabled feature with success, before the table is looked at, so it needs
    // neither a record nor a connection.
    if (id == ZQ_FLOAT_2D_IMAGE_FPS) {
        info->is_enable = false;
        info->cur_value = 0.0f;
        info->max_value = 0.0f;
        info->min_value = 0.0f;
        return ZQ_SUCCESS;
    }
    const auto found = float_capability_.find(id);
    if (found == float_capability_.end()) {
        return NotSupported(id);
    }
    // The record's ext_value holds the support code here, not a quantity; reading is decided by
    // it, while SetFloatValue() goes by is_enable.
    const float support = found->second.ext_value;
    if (support == static_cast<float>(kTovrikSupportNone) || support == static_cast<float>(kTovrikSupportSetOnly)) {
        return Refused(std::string(" Not Support ") + name);
    }
    float value = 0.0f;
    if (id == ZQ_FLOAT_DEVICE_TEMPERATURE || id == ZQ_FLOAT_SENSOR_TEMPERATURE) {
        std::unique_lock<std::mutex> lease;
        // The lease is taken here and not by ReadExchange(), because the temperatures have an
        // exchange of their own, without id offset or status.
        ZQ_STATE result = Admit(id, lease);
        if (result == ZQ_SUCCESS) {
            // A camera that did not answer is no success: an earlier reading
            // would pass for the present one.
            result = GetTemperature();
        }
        if (result != ZQ_SUCCESS) {
            return ExchangeFailed(result, lease);
        }
        lease.unlock();
        // Both numbers arrived together, but only the record of the id asked for is updated below.
        value = id == ZQ_FLOAT_DEVICE_TEMPERATURE ? device_temperature_.load() : sensor_temperature_.load();
    } else {
        char bytes[kTovrikNumberSize] = {};
        const ZQ_STATE result = ReadExchange(id, bytes, sizeof(bytes));
        if (result != ZQ_SUCCESS) {
            return result;
        }
        value = DecodeTovrikFloat(bytes);
    }
    found->second.cur_value = value;
    *info = found->second;
    LOG(WARNING) << DeviceName() << "Get " << name << " " << value;
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceTovrik::SetFloatValue(int id, float value) {
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(WARNING) << DeviceName() << "Set " << name << " " << value;
    const auto found = float_capability_.find(id);
    if (found == float_capability_.end()) {
        return NotSupported(id);
    }
    const ZqFloatValueInfo record = found->second;
    if (!record.is_enable) {
        return Refused(std::string(" Not Support ") + name);
    }
    // Written so that a NaN, which lies in no range, is refused too.
    if (!(value >= record.min_value && value <= record.max_value)) {
        LOG(ERROR) << DeviceName() << "available range [" << record.min_value << ", " << record.max_value << "]";
        return ZQ_E_INPUT_ILLEGAL;
    }
    const auto bytes = EncodeTovrikFloat(value);
    // The record keeps its old current value after a write, as for the ints; the next read
    // replaces it.
    const ZQ_STATE result = WriteExchange(id, bytes.data(), static_cast<long>(bytes.size()));
    if (result != ZQ_SUCCESS) {
        return result;
    }
    LOG(INFO) << DeviceName() << "Set " << name << " done";
    return ZQ_SUCCESS;
}

// --- bool --------------------------------------------------------------------

ZQ_STATE InterfaceTovrik::GetBoolValue(int id, bool* value, bool cached) {
    if (value == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(INFO) << DeviceName() << "Get " << name;
    // Answered from the interface's own state, since a disconnected camera could not be asked.
    if (id == ZQ_BOOL_CONNECT_STATE) {
        *value = IsOpened();
        return ZQ_SUCCESS;
    }
    const auto found = bool_cmd_support_.find(id);
    // An id the table marks as unsupported is treated just like one it does not list.
    if (found == bool_cmd_support_.end() || found->second == kTovrikSupportNone) {
        return NotSupported(id);
    }
    if (found->second == kTovrikSupportSetOnly) {
        return Refused(std::string("Not Support Get ") + name);
    }
    // A miss in the cache is no failure: it falls through to the live read, which fills the entry
    // for the next call.
    if (cached) {
        const auto known = bool_cache_.find(id);
        if (known != bool_cache_.end()) {
            *value = known->second != 0;
            return ZQ_SUCCESS;
        }
    }
    // A bool travels as a single byte, where the ints and floats take kTovrikNumberSize.
    char byte = 0;
    const ZQ_STATE result = ReadExchange(id, &byte, 1);
    if (result != ZQ_SUCCESS) {
        return result;
    }
    *value = byte != 0;
    // FrameRecord() decides from this cache which streams are on, so a live read of a stream
    // switch also affects the next frame record.
    bool_cache_[id] = static_cast<int8_t>(byte);
    LOG(WARNING) << DeviceName() << "Get " << name << " " << (*value ? 1 : 0);
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceTovrik::SetBoolValue(int id, bool value) {
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(WARNING) << DeviceName() << "Set " << name << " " << (value ? 1 : 0);
    const auto found = bool_cmd_support_.find(id);
    if (found == bool_cmd_support_.end() || found->second == kTovrikSupportNone) {
        return NotSupported(id);
    }
    if (found->second == kTovrikSupportReadOnly) {
        return Refused(std::string("Not Support Set ") + name);
    }
    // The lease is held from admission through the streaming test to the last step of the write.
    std::unique_lock<std::mutex> lease;
    ZQ_STATE result = Admit(id, lease);
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    // Tested after admission: a disconnected camera reports that first.
    if (streaming_.load() && Has(id, kRefusedWhileStreaming)) {
        // Given back without the failure pause, since nothing went wrong on the connection.
        lease.unlock();
        LOG(ERROR) << DeviceName() << " stop stream first";
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    const char byte = value ? 1 : 0;
    result = WriteSteps(id, &byte, 1);
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    // Released before the size update, just as in SetIntValue(), where WriteExchange() has already
    // given its lease back by then.
    lease.unlock();
    const ZQ_STATE sized = Has(id, kResizes) ? update_size() : ZQ_SUCCESS;
    // Stored even when the size update failed, because the camera has accepted the switch.
    bool_cache_[id] = value ? 1 : 0;
    LOG(WARNING) << DeviceName() << "Set " << name << " done";
    return sized;
}

// --- what tests look at ------------------------------------------------------

InterfaceTovrik::LocalCopies InterfaceTovrik::GetLocalCopies() {
    // Returned by value, so the caller's snapshot does not change with later reads.
    TovrikApiLock api(api_mutex_);
    return copies_;
}

std::map<int32_t, int32_t> InterfaceTovrik::GetBoolCache() {
    TovrikApiLock api(api_mutex_);
    return bool_cache_;
}

InterfaceTovrik::Capabilities InterfaceTovrik::GetCapabilities() {
    TovrikApiLock api(api_mutex_);
    // All five tables are copied under one lock and therefore belong to the same moment.
    return Capabilities{param_capability_json_, func_capability_json_, int_capability_, float_capability_,
                        bool_cmd_support_};
}

}  // namespace FQAPI
