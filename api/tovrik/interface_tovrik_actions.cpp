// The text features, the commands and the image region of the second family.
#include <cstring>

#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

// Hands out a pointer into the interface's own storage, so the caller must not free it. The
// firmware version comes from the record filled at initialisation, while the algorithm version is
// read from the camera on each call. On failure *text is left as it was.
ZQ_STATE InterfaceTovrik::GetStringValue(int id, char** text) {
    if (text == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(INFO) << DeviceName() << "Get " << name;
    std::unique_lock<std::mutex> lease;
    ZQ_STATE result = Admit(id, lease);
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    if (id == ZQ_STRING_DEVICE_VERSION) {
        *text = record_.firmware_version.data();
        return ZQ_SUCCESS;
    }
    if (id == ZQ_STRING_ALGORITHM_VERSION) {
        char buffer[kTovrikTextSize] = {};
        result = ReadSteps(id, buffer, sizeof(buffer));
        if (result != ZQ_SUCCESS) {
            return ExchangeFailed(result, lease);
        }
        const std::string received = TovrikReceivedText(buffer, sizeof(buffer));
        // Written only when it changed: a text handed out earlier may be
        // being read on another thread, and stays as it is meanwhile.
        if (received != algorithm_text_) {
            // Cleared first so that a shorter text keeps no tail of a longer one: "1.3" copied
            // over "1.2.10" would otherwise read "1.3.10".
            std::memset(algorithm_text_, 0, sizeof(algorithm_text_));
            std::memcpy(algorithm_text_, received.data(), received.size());
        }
        *text = algorithm_text_;
        LOG(WARNING) << DeviceName() << "Get " << name << " " << EscapeForLog(received);
        return ZQ_SUCCESS;
    }
    lease.unlock();
    return Refused(std::string("Not Support Get ") + name);
}

ZQ_STATE InterfaceTovrik::SetStringValue(int id, const char* text) {
    if (text == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(WARNING) << DeviceName() << "Set " << name << " " << text;
    const ZQ_STATE result = check(id, true);
    if (result != ZQ_SUCCESS) {
        // The API lock is held here, so the pause is only noted as owed. It is served once the
        // outermost unlock has passed the turn on, and other callers do not wait for it.
        FailurePause();
        return result;
    }
    if (id == ZQ_STRING_FIRMWARE_NAME) {
        return FirmwareUpgrade(text);
    }
    LOG(WARNING) << DeviceName() << " not support this cmd:" << name;
    return ZQ_E_NOT_SUPPORT;
}

// Sends one command and, where the camera answers, waits for its status. Only an acknowledged
// new-frame request goes on to reset the per-frame state, so a failed one leaves the previous
// frame's state standing.
ZQ_STATE InterfaceTovrik::SetCmd(int id) {
    TovrikApiLock api(api_mutex_);
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(WARNING) << DeviceName() << "Set " << name;
    std::unique_lock<std::mutex> lease;
    ZQ_STATE result = Admit(id, lease);
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    const bool new_frame = id == ZQ_CMD_GET_NEW_FRAME || id == ZQ_CMD_SOFTWARE_TRIGGER;
    switch (id) {
        case ZQ_CMD_GET_NEW_FRAME:
        case ZQ_CMD_SOFTWARE_TRIGGER:  // the camera takes a software trigger as a new-frame request
        case ZQ_CMD_WHITE_BALANCE:
        case ZQ_CMD_SAVE_DEFAULT_PARARM:
            result = SendCmd(new_frame ? ZQ_CMD_GET_NEW_FRAME : id);
            if (result == ZQ_SUCCESS) {
                // Unlike RevCmd, this wait retries a time-out until the limit has passed.
                result = RevCmdLongTime(kLongCommandMs);
            }
            break;
        case ZQ_CMD_RETURN_VERSION:
        case ZQ_CMD_RESTART_DEVICE:
            // Success means only that the bytes were sent. Waiting for a status would time out and
            // mark the connection out of step.
            result = SendCmd(id);  // the camera does not answer these
            break;
        default:
            lease.unlock();
            LOG(WARNING) << name;
            return ZQ_E_NOT_SUPPORT;
    }
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    // The exchange is over; the frame state below is still guarded by the API lock.
    lease.unlock();
    if (new_frame) {
        if (FrameCallback().first != nullptr) {
            frame_info_.depth_data.frame_data = nullptr;
            frame_info_.amp_data.frame_data = nullptr;
            frame_info_.rgb_data.frame_data = nullptr;
        }
        frame_ready_.store(true);
        // GetXYZ compares this number with the depth's own: a depth fetched at 7 is stale once
        // this reaches 8, even if its stream is off.
        ++frame_serial_;
        // What the last frame's pointers pointed into before a resize is
        // replaced now.
        retired_images_.clear();
        // Every enabled stream's part may be fetched once more.
        const int32_t streams[] = {ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, ZQ_BOOL_ENABLE_3D_AMP_STREAM,
                                   ZQ_BOOL_ENABLE_2D_STREAM};
        // Must keep the order of streams, as both are read with the same index. With only depth
        // enabled, only the depth mark is cleared.
        const FramePart parts[] = {kDepthPart, kAmpPart, kRgbPart};
        for (size_t i = 0; i < 3; ++i) {
            if (bool_cache_[streams[i]] != 0) {
                fetched_[parts[i]].exchange(false);
            }
        }
    }
    LOG(INFO) << DeviceName() << "Set " << name << " done";
    return ZQ_SUCCESS;
}

// Refused while streaming, before anything is sent. The last argument is ignored.
ZQ_STATE InterfaceTovrik::SetRoIOffset(int offset_x, int offset_y, int width, int height, int) {
    if (streaming_.load()) {
        LOG(ERROR) << DeviceName() << "stop stream first";
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    LOG(WARNING) << DeviceName() << " offsetx " << offset_x << " offsety " << offset_y << " width " << width
                 << " height " << height;
    TovrikApiLock api(api_mutex_);
    // A set like a feature's, with the 16 bytes of the region.
    const auto region = BuildTovrikRegionPayload(offset_x, offset_y, width, height);
    const ZQ_STATE result = WriteExchange(kTovrikSetImageSize, region.data(), static_cast<long>(region.size()));
    if (result != ZQ_SUCCESS) {
        return result;
    }
    // The new size is taken up only after the camera accepted the region. An error from here can
    // therefore follow a region that is already in force.
    return update_size();
}

}  // namespace FQAPI
