// The typed feature reads of the GigE interface: int, float and bool by
// feature id within the capability tables, and the plain integer read the
// writes use.  A read hands back the whole capability record with its
// current value replaced by a live one (camera, frame pipeline or stream
// statistics).
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

// Each operation's failure line is written once until a call passes its checks.
std::atomic<bool> g_get_int_latch{true};
std::atomic<bool> g_get_float_latch{true};
std::atomic<bool> g_get_bool_latch{true};

// The link speed last logged: the line is written when it changes.
std::atomic<int32_t> g_logged_link_speed{0};

// The record is the answer: no camera access, no line.
constexpr int kStoredValueIds[] = {
    ZQ_INT_3D_DEPTH_DATA_TYPE,  ZQ_INT_3D_AMPLITUDE_CHANNEL, ZQ_INT_3D_AMPLITUDE_DATA_TYPE, ZQ_INT_2D_IMAGE_OFFSET_X,
    ZQ_INT_2D_IMAGE_OFFSET_Y,   ZQ_INT_2D_IMAGE_CHANNEL,     ZQ_INT_2D_IMAGE_DATA_TYPE,     ZQ_INT_FILTER_MODE,
    ZQ_INT_FILTER_SMOOTH_LEVEL, ZQ_INT_FILTER_NOISE_LEVEL,   ZQ_INT_FILTER_TIME_LEVEL,      ZQ_INT_RAW_WIDTH,
    ZQ_INT_RAW_HEIGHT,          ZQ_INT_RAW_DATA_TYPE};

// Sizes older firmware reports only while streaming.
constexpr int kSizesWhileStreaming[] = {ZQ_INT_3D_IMAGE_WIDTH,  ZQ_INT_3D_IMAGE_HEIGHT, ZQ_INT_2D_IMAGE_WIDTH,
                                        ZQ_INT_2D_IMAGE_HEIGHT, ZQ_INT_RAW_WIDTH,       ZQ_INT_RAW_HEIGHT};

template <size_t N>
bool Among(const int (&ids)[N], int id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// Support values 0 (none) and 3 (settable only) cannot be read.
bool Readable(double support) { return support != 0.0 && support != 3.0; }

// The frame rates by feature id, as image types.
int FpsImageType(int id) {
    switch (id) {
        case ZQ_FLOAT_3D_DEPTH_FPS:
            return WireImageType(ImageKind::kDepth);
        case ZQ_FLOAT_3D_AMPLITUDE_FPS:
            return WireImageType(ImageKind::kAmplitude);
        case ZQ_FLOAT_2D_IMAGE_FPS:
            return WireImageType(ImageKind::kColour);
        case ZQ_FLOAT_RAW_FPS:
            return WireImageType(ImageKind::kRaw);
        case ZQ_FLOAT_DTOF_FPS:
            return WireImageType(ImageKind::kDtof);
        default:
            return 0;
    }
}

}  // namespace

ZQ_STATE InterfaceGige::FeatureChecks(std::atomic<bool>& latch, const char* op, bool connected, const void* output,
                                      const char* null_message) {
    ZQ_STATE code = ZQ_SUCCESS;
    const char* message = nullptr;
    if (!device_) {
        code = ZQ_E_INPUT_ILLEGAL;
        message = " device is NULL";
    } else if (!device_->is_opened()) {
        code = ZQ_E_DEVICE_NOT_CONNECTED;
        message = " device not open";
    } else if (connected && !is_connected_.load()) {
        code = ZQ_E_RECONNECTING;
        message = " device is reconnecting";
    } else if (null_message != nullptr && output == nullptr) {
        code = ZQ_E_INPUT_ILLEGAL;
        message = null_message;
    }
    if (code != ZQ_SUCCESS) {
        LogFailure(latch, code, op, message);
        return code;
    }
    latch.store(true);
    return ZQ_SUCCESS;
}

void InterfaceGige::LogNotSupported(int id) {
    const FeatureName feature(id);
    LOG(WARNING) << DeviceName() << "{" << FqGetErrorStateString(ZQ_E_NOT_SUPPORT) << "} not support "
                 << feature.text();
}

ZQ_STATE InterfaceGige::GetIntValue(int id, ZqIntValueInfo* value, bool from_cache) {
    const ZQ_STATE checked = FeatureChecks(g_get_int_latch, "GetIntValue", true, value, " input int data_val is NULL");
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    ZqIntValueInfo record{};
    {
        MutexLock lock(capability_mutex_);
        const auto found = int_capability_.find(id);
        if (found == int_capability_.end() || !Readable(found->second.ext_value)) {
            LogNotSupported(id);
            return ZQ_E_NOT_SUPPORT;
        }
        record = found->second;
    }
    // Older firmware reports its image sizes only once it streams.  Started
    // before the int lock is taken: the start reports a status, and a status
    // callback may read a feature.
    if (!device_->get_dev_flags().image_size_preread && Among(kSizesWhileStreaming, id) && !IsStarted()) {
        if (Start() != ZQ_SUCCESS) {
            LOG(ERROR) << DeviceName() << " start stream failed before get image size";
            return ZQ_E_ENABLE_ANYSTREAM_FAILED;
        }
        MutexLock lock(capability_mutex_);
        const auto found = int_capability_.find(id);
        if (found != int_capability_.end()) {
            record = found->second;
        }
    }
    MutexLock operation(int_mutex_);
    if (Among(kStoredValueIds, id)) {
        *value = record;
        return ZQ_SUCCESS;
    }

    unsigned int current = 0;
    int named = id;
    int binning_id = 0;
    if (id == ZQ_INT_3D_IMAGE_WIDTH || id == ZQ_INT_3D_IMAGE_HEIGHT) {
        const std::pair<int32_t, int32_t> size = DepthOutputSize();
        current = static_cast<unsigned int>(id == ZQ_INT_3D_IMAGE_WIDTH ? size.first : size.second);
        binning_id = ZQ_INT_3D_BINNING_MODE;
    } else {
        named = id == ZQ_INT_LOAD_PARAMS_GROUP ? ZQ_INT_SAVE_PARAMS_GROUP : id;
        if (id == ZQ_INT_2D_IMAGE_WIDTH || id == ZQ_INT_2D_IMAGE_HEIGHT) {
            const std::pair<int32_t, int32_t> size = ColourOutputSize();
            current = static_cast<unsigned int>(id == ZQ_INT_2D_IMAGE_WIDTH ? size.first : size.second);
            binning_id = ZQ_INT_2D_BINNING_MODE;
        } else if (!ReadLiveValue(named, current, from_cache)) {
            // A camera that does not answer has no value to report: neither
            // 0 nor what the cache held before is the camera's.
            const FeatureName feature(named);
            LOG(ERROR) << DeviceName() << " Get type:" << feature.text() << " failed, the camera did not answer";
            return ZQ_E_NETWORK_ERROR;
        }
    }
    *value = record;
    value->cur_value = static_cast<int32_t>(current);
    if (binning_id != 0) {
        unsigned int mode = 0;
        if (device_->get_one_param(binning_id, mode, true)) {
            if (mode == 1) {
                value->max_value /= 2;
            } else if (mode == 2) {
                value->max_value /= 4;
            }
        }
    }
    if (id != ZQ_INT_LINK_SPEED || g_logged_link_speed.exchange(value->cur_value) != value->cur_value) {
        const FeatureName feature(named);
        LOG(WARNING) << DeviceName() << " Get type:" << feature.text() << " success, value:" << value->cur_value;
    }
    return ZQ_SUCCESS;
}

bool InterfaceGige::ReadLiveValue(int id, unsigned int& value, bool from_cache) {
    if (from_cache && DeviceGige::param_in_cache(id)) {
        // A feature the cache does not hold stays 0.
        (void)device_->cached_param(id, value);
        return true;
    }
    // A feature this camera does not have stays 0 (or the cache's, for one
    // without a register); only a request left unanswered fails.
    return device_->read_one_param(id, value) != DeviceGige::ParamRead::kUnanswered;
}

ZQ_STATE InterfaceGige::GetFloatValue(int id, ZqFloatValueInfo* value, bool /*option*/) {
    const ZQ_STATE checked =
        FeatureChecks(g_get_float_latch, "GetFloatValue", false, value, " input float data_val is NULL");
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    MutexLock operation(float_mutex_);
    {
        MutexLock lock(capability_mutex_);
        const auto found = float_capability_.find(id);
        if (found == float_capability_.end() || !Readable(found->second.ext_value)) {
            LogNotSupported(id);
            return ZQ_E_NOT_SUPPORT;
        }
        if (id == ZQ_FLOAT_FILTER_LEVEL) {
            *value = found->second;
            return ZQ_SUCCESS;
        }
    }
    const int image_type = FpsImageType(id);
    const float current = image_type != 0 ? device_->get_fps(image_type) : device_->get_float_value(id);
    MutexLock lock(capability_mutex_);
    const auto found = float_capability_.find(id);
    if (found == float_capability_.end()) {
        // The tables were reloaded meanwhile (a reconnect) without it.
        LogNotSupported(id);
        return ZQ_E_NOT_SUPPORT;
    }
    // The map keeps the last value read.
    found->second.cur_value = current;
    *value = found->second;
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::GetBoolValue(int id, bool* value, bool /*option*/) {
    const ZQ_STATE checked = FeatureChecks(g_get_bool_latch, "GetBoolValue", false, value, " input bool value is NULL");
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    MutexLock operation(bool_cmd_mutex_);
    {
        MutexLock lock(capability_mutex_);
        const auto found = bool_cmd_support_.find(id);
        if (found == bool_cmd_support_.end() || !Readable(found->second)) {
            LogNotSupported(id);
            return ZQ_E_NOT_SUPPORT;
        }
    }
    if (id == ZQ_BOOL_CONNECT_STATE) {
        *value = IsStarted();
        return ZQ_SUCCESS;
    }
    if (id == ZQ_BOOL_ENABLE_2D_SUPPORT) {
        *value = device_ && device_->is_opened() && device_->device_info()->rgbsensor_status == 0;
        return ZQ_SUCCESS;
    }
    unsigned int current = 0;
    const bool read = GetOneParam(id, current);
    // A failed read answers false beside its -3.
    *value = read && current != 0;
    if (!read) {
        const FeatureName feature(id);
        LOG(ERROR) << DeviceName() << " Get type:" << feature.text() << " failed, value:" << current;
        return ZQ_E_NETWORK_ERROR;
    }
    const FeatureName feature(id);
    LOG(WARNING) << DeviceName() << " Get type:" << feature.text() << " success, value:" << current;
    return ZQ_SUCCESS;
}

bool InterfaceGige::GetOneParam(int id, unsigned int& value) {
    if (!device_) {
        NoDevice("GetOneParam " + DeviceName() + "  device is NULL");
        return false;
    }
    if (!device_->is_opened()) {
        NoDevice("GetOneParam " + DeviceName() + "  device not open");
        return false;
    }
    return device_->get_one_param(id, value, false);
}

ZQ_STATE InterfaceGige::ReadGuard(int guard, int for_id, unsigned int& value) {
    value = 0;
    if (!device_ || !device_->is_opened()) {
        NoDevice("ReadGuard " + DeviceName() + "  device not open");
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    if (device_->read_one_param(guard, value) != DeviceGige::ParamRead::kUnanswered) {
        return ZQ_SUCCESS;
    }
    const FeatureName written(for_id);
    const FeatureName read(guard);
    LOG(ERROR) << DeviceName() << " " << written.text() << " not written: " << read.text()
               << " could not be read from the camera";
    return ZQ_E_NETWORK_ERROR;
}

}  // namespace FQAPI
