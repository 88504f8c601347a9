// Start and stop of the GigE interface's stream, and the frame, status and
// IoT-data callbacks.
//
// Status reports make the status callback's calls with no lock held, in the
// order they were made (the base's StatusReports).
#include <atomic>
#include <string>
#include <utility>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

// "The first time in the process" of the callback registrations' lines.
std::atomic<bool> g_regist_callback_line{true};
std::atomic<bool> g_status_callback_line{true};
std::atomic<bool> g_iot_callback_line{true};
std::atomic<bool> g_unregister_iot_line{true};

void NoDeviceOnce(std::atomic<bool>& line, const std::string& text) {
    if (line.exchange(false)) {
        LOG(ERROR) << text;
    }
}

}  // namespace

ZQ_STATE InterfaceGige::Start() {
    if (!device_) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} Start " << DeviceName() << " device is NULL";
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (device_->get_dev_flags().old_firmware) {
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NEED_UPDATE << "} Start " << DeviceName()
                   << " dev firmware version is lower, please upgrade first";
        return ZQ_E_DEVICE_NEED_UPDATE;
    }
    const ZQ_STATE started = device_->start_stream();
    if (started != ZQ_SUCCESS) {
        return started;
    }
    // A close on another thread (or from a frame callback) may have come
    // during the start.
    auto closed = [this] { return !device_->is_opened() || device_->force_closed(); };
    if (FrameCallback().first == nullptr && !closed()) {
        unsigned int trigger_mode = 0;
        device_->get_one_param(ZQ_INT_TRIGGER_MODE, trigger_mode, true);
        if (trigger_mode == 0) {
            MutexLock lock(delivery_mutex_);
            if (!TakeFrameSet()) {
                LOG(ERROR) << DeviceName() << " start stream success, but partitionData failed";
                return ZQ_E_PARSE_STREAM_FAILED;
            }
            frame_fetched_.store(true);
            // The frame taken over counts as fetched: it is published as a
            // fetch publishes it, so the frame record and the image reads
            // show it (a processing failure is the next fetch's to report).
            (void)ProcessFrame();
        }
    }
    if (closed()) {
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NOT_CONNECTED << "} Start " << DeviceName() << " closed during the start";
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    ReportStatus(2);
    return ZQ_SUCCESS;
}

void InterfaceGige::Stop() {
    if (!device_) {
        NoDevice("Stop " + DeviceName() + " device is NULL");
        return;
    }
    device_->stop_stream();
    ReportStatus(1);
}

void InterfaceGige::SetFrameCallback(ZqFrameCallback callback, void* user) {
    MutexLock lock(frame_callback_mutex_);
    frame_callback_ = callback;
    frame_user_ = user;
}

std::pair<ZqFrameCallback, void*> InterfaceGige::FrameCallback() {
    MutexLock lock(frame_callback_mutex_);
    return {frame_callback_, frame_user_};
}

bool InterfaceGige::RegistCallback(ZqFrameCallback callback, void* user) {
    LOG(WARNING) << DeviceName() << " regist frame callback";
    if (!device_) {
        const std::string text = "RegistCallback " + DeviceName() + "  device is NULL";
        SetLastError(text);
        NoDeviceOnce(g_regist_callback_line, text);
        return false;
    }
    SetFrameCallback(callback, user);
    // The device delivers parts one by one unless synchronised frames are on
    // (then the frame thread delivers whole frames).
    BindFrameDelivery();
    return true;
}

void InterfaceGige::RegisterStatusCallback(ZqCameraStatusCallback callback, void* user) {
    LOG(WARNING) << DeviceName() << " RegisterStatusCallback";
    if (!device_ || callback == nullptr) {
        const std::string text =
            "RegisterStatusCallback " + DeviceName() + (!device_ ? " device is NULL" : " callback_func is NULL");
        SetLastError(text);
        NoDeviceOnce(g_status_callback_line, text);
        return;
    }
    StoreStatusCallback(callback, user);
}

bool InterfaceGige::RegisterIotDataCallback(ZqIotDataCallback callback, void* user) {
    LOG(WARNING) << DeviceName() << " register IotData callback";
    if (!device_) {
        const std::string text = "RegisterIotDataCallback " + DeviceName() + " device is NULL";
        SetLastError(text);
        NoDeviceOnce(g_iot_callback_line, text);
        return false;
    }
    iot_set_.store(true);
    if (callback != nullptr) {
        iot_callback_.store(callback);
    }
    if (user != nullptr) {
        iot_user_.store(user);
    }
    return true;
}

void InterfaceGige::UnRegisterIotDataCallback() {
    if (!device_) {
        const std::string text = "UnRegisterIotDataCallback " + DeviceName() + " device is NULL";
        SetLastError(text);
        NoDeviceOnce(g_unregister_iot_line, text);
        return;
    }
    iot_set_.store(false);
}

}  // namespace FQAPI
