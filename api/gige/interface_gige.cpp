// Construction, the reset before an open, open with the refresh of the
// device information, close, the device record and the reconnect reports of
// the GigE interface.
#include "api/gige/interface_gige.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/common/callback_scope.h"
#include "api/common/config.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/gige/gige_capabilities.h"
#include "api/gige/memory_documents.h"
#include "api/manager/device_ref.h"
#include "api/manager/device_types.h"
#include "api/manager/zq_globals.h"

namespace FQAPI {

namespace {

constexpr uint32_t kAvoidIoResultReg = 0x1000701C;  // AVOID_IO_RESULT_REG
constexpr int32_t kModeAvoidObstacle = 1;           // MODE_AVOID_OBSTACLE
constexpr int32_t kModeAvoidObstacle2 = 4;          // MODE_AVOID_OBSTACLE2

// The R5's own median and flying-pixel filters go off, and the host does
// every step, for firmware dated before this.
constexpr uint32_t kEveryStep = 0xFFFF;
constexpr uint32_t kSpeckleStep = 0x200;

// "The first time in the process" of the callback operations' lines.
std::atomic<bool> g_unregist_callback_line{true};

// The pauses between refreshes after a reconnect: those of the reconnect.
constexpr std::chrono::milliseconds kRefreshFirstPause{100};
constexpr std::chrono::milliseconds kRefreshPauseStep{10};
constexpr std::chrono::milliseconds kRefreshLongestPause{5000};

}  // namespace

InterfaceGige::InterfaceGige() = default;

InterfaceGige::~InterfaceGige() {
    // The device manager closes before it deletes; a frame thread left by an
    // interface deleted without Close must not outlive what it reads, nor
    // may a thread released by its own callback.
    StopFrameThread();
    leases_.Wait();
    if (device_) {
        // A thread of the device released by its own callback still reads
        // device_: it must be gone before the pointer changes.
        device_->close();
        device_->wait_idle();
    }
    device_.reset();
    retired_devices_.clear();
}

void InterfaceGige::NoDevice(const std::string& text) {
    SetLastError(text);
    LOG(ERROR) << text;
}

void InterfaceGige::LogFailure(std::atomic<bool>& latch, ZQ_STATE code, const char* op, const char* message) {
    if (latch.exchange(false)) {
        LOG(ERROR) << "{" << code << "} " << op << " " << DeviceName() << message;
    }
}

void InterfaceGige::init(std::unique_ptr<DeviceGige> next) {
    // A frame thread of an earlier open is stopped before its device object goes.
    StopFrameThread();
    WaitForReleasedThreads();
    // So is the delivery of its stream: no part reaches the buffers after this.
    ResetFrameBuffers();

    {
        MutexLock lock(depth_amp_mutex_);
        depth_width_ = 0;
        depth_height_ = 0;
        image_size_ = ImageSizeInfo{};
    }
    {
        MutexLock lock(colour_mutex_);
        colour_width_ = 0;
        colour_height_ = 0;
    }
    process_handle_ = nullptr;
    w9_handle_ = nullptr;
    {
        MutexLock lock(geometry_mutex_);
        std::fill(std::begin(intrinsics_), std::end(intrinsics_), 0.0f);
    }
    channels_3d_.store(1);
    colour_channels_.store(1);
    colour_element_type_.store(0);
    frame_fetched_.store(false);
    for (auto& present : part_present_) {
        present.store(false);
    }
    algorithm_mode_.store(0);
    obstacle_io_value_.store(1000);
    process_move_up_.store(0);

    SetLastError("");
    {
        MutexLock lock(param_path_mutex_);
        param_path_.clear();
    }
    {
        MutexLock lock(kept_texts_mutex_);
        for (auto& text : kept_texts_) {
            text.clear();
        }
        firmware_text_.clear();
        custom_id_text_.clear();
    }
    {
        MutexLock lock(capability_mutex_);
        json_conf_.clear();
        param_capability_json_.clear();
        filter_func_text_.clear();
        // The function-capability map and its document are kept: the refresh
        // overwrites them.
        int_capability_.clear();
        float_capability_.clear();
    }
    is_connected_.store(true);
    partition_error_count_.store(0);
    {
        MutexLock lock(delivery_mutex_);
        frame_info_ = FrameInfo{};
        frame_ext_info_ = FrameExtInfo{};
        dtof_data_info_ = FrameDataInfo{};
    }
    SetFrameCallback(nullptr, nullptr);
    iot_set_.store(false);

    refresh_depth_size_.store(true);
    refresh_colour_size_.store(true);

    RetireDevice(std::move(next));
}

void InterfaceGige::WaitForReleasedThreads() {
    // Threads released by the earlier open's callbacks may still run them,
    // and read this object on their way out.  Outside a callback the reopen
    // waits for them, as a close does, before anything they read changes;
    // inside one it cannot (one of them may be waiting for this thread), and
    // RetireDevice keeps the old device's threads off the new open instead.
    if (CallbackScope::Inside()) {
        return;
    }
    if (device_) {
        device_->close();  // joins the threads it started
    }
    if ((!device_ || device_->idle()) && leases_.Count() == 0) {
        return;
    }
    LOG(INFO) << DeviceName() << " waits for the threads of the earlier open";
    if (device_) {
        device_->wait_idle();
    }
    leases_.Wait();
}

void InterfaceGige::RetireDevice(std::unique_ptr<DeviceGige> next) {
    if (device_) {
        // A thread of it released by its own callback delivers nothing more:
        // the parts it still has on its way out belong to no open of this
        // interface.
        device_->set_new_frame_callback(nullptr, nullptr);
        device_->close();
    }
    std::unique_ptr<DeviceGige> old;
    {
        // The delivery path reads device_ under this lock.
        MutexLock lock(delivery_mutex_);
        old = device_.exchange(std::move(next));
    }
    // Another thread's call through the device manager may have read the
    // old pointer before the exchange and still be inside that object; a call
    // marked after it reads the new one.  This thread's own calls (a reopen
    // from inside a callback of a call) are as before: not waited for.
    // Without the manager (no marks) nothing is in use, as before.
    // Retired devices whose threads are all gone go now, unless a call that
    // may have read them is still in flight; what stays is at most one per
    // reopen made while calls were in flight, and goes at the first reopen
    // (or the destruction) that no other thread's call overlaps.  The open
    // made room before (MakeRoomToRetire), so the list stays bounded.
    const bool calls_in_flight = !ForgetIdleRetired();
    if (!old) {
        return;
    }
    if (calls_in_flight || !old->idle()) {
        // A thread of it still runs (released by its own callback, which may
        // be what called this open), or a call may still be in it: it goes
        // once both are over.
        retired_devices_.push_back(std::move(old));
    }
    LOG(INFO) << DeviceName() << " delete device when OpenDevice";
}

bool InterfaceGige::ForgetIdleRetired() {
    if (DeviceRef::InUse(this, true)) {
        return false;
    }
    retired_devices_.erase(std::remove_if(retired_devices_.begin(), retired_devices_.end(),
                                          [](const std::unique_ptr<DeviceGige>& kept) { return kept->idle(); }),
                           retired_devices_.end());
    return true;
}

bool InterfaceGige::MakeRoomToRetire() {
    // The current device may join the kept ones: at the limit, the calls and
    // threads still in them get a while to leave (a rare path: calls
    // overlapping every reopen), then the open is refused rather than the
    // list growing without end.
    const auto deadline = std::chrono::steady_clock::now() + kRetiredDeviceWait;
    for (;;) {
        if (retired_devices_.size() < kRetiredDeviceLimit) {
            return true;
        }
        ForgetIdleRetired();
        if (retired_devices_.size() < kRetiredDeviceLimit) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool InterfaceGige::TakeOpenLock() {
    if (CallbackScope::Inside()) {
        return open_mutex_.try_lock();
    }
    open_mutex_.lock();
    return true;
}

// An open from inside a callback that finds the lock held after its status
// report cannot wait for the holder (which may be joining this thread), and
// must not return success with its device half open: it leaves the open's
// number here, and whoever holds the lock finishes that open before it lets
// go.  Simpler than a close that waits without the lock, which would have
// to keep the device it waits on alive against a reopen's RetireDevice.
void InterfaceGige::AskToFinishOpen(uint64_t open) {
    uint64_t asked = finish_request_.load();
    // Only the newest open can still be finished.
    while (asked < open && !finish_request_.compare_exchange_weak(asked, open)) {
    }
}

bool InterfaceGige::FinishOpen(uint64_t open) {
    if (open != opens_ || !device_ || !device_->is_opened()) {
        // Replaced or closed while the status was reported (by the status
        // callback or another thread): that open or close stands.
        return true;
    }
    device_->end_open_window(true);
    StartFrameThread();
    if (frame_thread_running()) {
        return true;
    }
    // Nothing may stay half open: the system gave no thread.
    StopUnderLock();
    SetLastError("OpenDevice " + DeviceName() + " start sync_frame_thread failed");
    return false;
}

void InterfaceGige::UnlockOpen() {
    bool failed = false;
    const uint64_t asked = finish_request_.exchange(0);
    if (asked != 0) {
        failed = !FinishOpen(asked) || failed;
    }
    open_mutex_.unlock();
    // An open that asked after the look above found the lock still held;
    // it is finished here unless a newer holder took the lock (and the
    // request with it).
    while (finish_request_.load() != 0 && open_mutex_.try_lock()) {
        const uint64_t late = finish_request_.exchange(0);
        if (late != 0) {
            failed = !FinishOpen(late) || failed;
        }
        open_mutex_.unlock();
    }
    if (failed) {
        ReportStatus(0);  // the open that returned success is closed again
    }
}

ZQ_STATE InterfaceGige::OpenDevice(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip,
                                   bool /*flag*/, int privilege) {
    if (!TakeOpenLock()) {
        SetLastError("OpenDevice " + DeviceName() + " another thread opens or closes the device");
        LOG(ERROR) << DeviceName() << " OpenDevice from a callback while another thread opens or closes the device";
        return ZQ_ERROR;
    }
    int status = 1;
    ZQ_STATE result = OpenUnderLock(ip, port, type, local_ip, privilege, status);
    const uint64_t open = opens_;
    UnlockOpen();
    if (result != ZQ_SUCCESS) {
        return result;
    }
    ReportStatus(status);
    if (before_finish_turn_) {
        before_finish_turn_();
    }
    if (!TakeOpenLock()) {
        AskToFinishOpen(open);
        // The holder may have let go before the request was there.
        if (open_mutex_.try_lock()) {
            UnlockOpen();
        }
        return ZQ_SUCCESS;
    }
    const bool finished = FinishOpen(open);
    UnlockOpen();
    if (!finished) {
        ReportStatus(0);
        UnRegisterStatusCallback();
        return ZQ_ERROR;
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::OpenUnderLock(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip,
                                      int privilege, int& status) {
    if (!MakeRoomToRetire()) {
        // Nothing changed yet: the earlier open, if any, stands.
        SetLastError("OpenDevice " + DeviceName() + " calls or callbacks of earlier opens are still running");
        LOG(ERROR) << DeviceName() << " OpenDevice: " << retired_devices_.size()
                   << " device objects of earlier opens still in use";
        return ZQ_ERROR;
    }
    init(std::make_unique<DeviceGige>(type, static_cast<uint32_t>(privilege)));
    ++opens_;
    // One window over the device's open and the refresh: a camera that stops
    // answering in either ends the open's waiting.
    device_->begin_open_window();
    ZQ_STATE result = device_->open(ip, port, local_ip);
    if (result != ZQ_SUCCESS) {
        device_->end_open_window(false);
        // A failed open leaves the step that failed in the last-error text.
        SetLastError("OpenDevice " + device_->open_failure());
        return result;
    }
    device_->set_reconnect_callback([this](bool connected, void* owner) { reconnect_func(connected, owner); }, this);
    result = update_deviceinfo();
    if (result != ZQ_SUCCESS) {
        device_->end_open_window(false);
        SetLastError("OpenDevice " + DeviceName() + " update_deviceinfo failed:" + FqGetErrorStateString(result));
        return result;
    }
    status = 1;
    if (device_->lost_at_open()) {
        // Open, and known to be lost: reconnecting from the first heartbeat.
        is_connected_.store(false);
        SetLastError(" reconnecting ");
        LOG(ERROR) << DeviceName() << " lost during the open, reconnecting";
        status = 3;
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::update_deviceinfo() {
    if (!device_) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} update_deviceinfo " << DeviceName() << " device is NULL";
        return ZQ_E_INPUT_ILLEGAL;
    }
    const DeviceInfo info = *device_->device_info();
    // Written only when it changed: application threads read the type and
    // the name while a reconnect refreshes.
    if (device_type_ != info.device_type) {
        device_type_ = info.device_type;
    }
    type_traits_.store(&DeviceTypeTraitsRow(info.device_type), std::memory_order_release);
    SetDeviceName(info.GetCameraTag(false));

    // The documents, each kept as it was when its read fails, and the tables
    // loaded from them: no filter edit comes between the filter document's
    // reload and the defaults the tables add to it.
    MutexLock filter_lock(filter_mutex_);
    std::string cap;
    std::string func;
    std::string filter;
    {
        MutexLock lock(capability_mutex_);
        cap = param_capability_json_;
        func = func_capability_json_;
        filter = json_conf_;
    }
    if (!device_->operate_file_from_devmem(kParamCapabilityAddr, cap, true) || cap.empty()) {
        LOG(ERROR) << DeviceName() << " open success, but get param capability file from devmem err!";
    }
    if (!device_->operate_file_from_devmem(kFuncCapabilityAddr, func, true) || func.empty()) {
        LOG(ERROR) << DeviceName() << " open success, but get func capability file from devmem err!";
    }
    if (!device_->operate_file_from_devmem(kFilterDocumentAddr, filter, true) || filter.empty()) {
        LOG(ERROR) << DeviceName() << " open success, but get filterfile from devmem err!";
    }
    LOG(INFO) << DeviceName() << " m_cap_file:" << EscapeForLog(cap);
    LOG(INFO) << DeviceName() << " m_func_cap_file:" << EscapeForLog(func);
    if (!Config::GetInstance()->OnlyCheckJsonFile(filter)) {
        filter = "{}";
        LOG(WARNING) << DeviceName() << " filter json is illegal from device, so init m_filter_file:" << filter;
    }
    {
        MutexLock lock(capability_mutex_);
        param_capability_json_ = std::move(cap);
        func_capability_json_ = std::move(func);
    }
    if (!IsRecentFirmware(info.firmware_version)) {
        recent_firmware_.store(false);
    }
    // The loading adds its defaults to the document read: the text handed
    // out changes only when what the loading gives does.
    InitCapilityList(std::move(filter));
    filter_lock.unlock();

    // Which processing steps the host does.
    const std::string date = FirmwareDateText(info.firmware_version);
    const DeviceTypeTraits& traits = TypeTraits();
    const HostProcessing rule = traits.host_processing;
    if (rule == HostProcessing::kEveryStepBeforeDate && traits.host_steps_before != nullptr &&
        date < traits.host_steps_before) {
        process_move_up_.store(kEveryStep);
        (void)SetCapability(TOF_E_MedianFilter, 0);
        (void)SetCapability(TOF_E_RmFlyFilter, 0);
    } else if (rule == HostProcessing::kNone) {
        process_move_up_.store(0);
    } else if (rule == HostProcessing::kSpeckleOnly) {
        process_move_up_.store(kSpeckleStep);
    } else if (rule == HostProcessing::kNoneOnOlderFirmware && !recent_firmware_.load()) {
        process_move_up_.store(0);
    } else {
        const ZQ_STATE moved = update_process_mv_up();
        if (moved != ZQ_SUCCESS) {
            return moved;
        }
    }

    const ZQ_STATE result = UpdateParams(true, 0);
    unsigned int mode = 0;
    device_->get_one_param(ZQ_INT_ALGORITHM_MODE, mode, true);
    algorithm_mode_.store(static_cast<int32_t>(mode));
    if (algorithm_mode_.load() == kModeAvoidObstacle || algorithm_mode_.load() == kModeAvoidObstacle2) {
        uint32_t io = obstacle_io_value_.load();
        (void)device_->operate_register(kAvoidIoResultReg, io, true);
        obstacle_io_value_.store(io);
    }
    if (traits.two_sensors) {
        UpdateDepthDataTypeCapability();
    }
    return result;
}

void InterfaceGige::StopUnderLock() {
    device_->close();
    if (frame_thread_running()) {
        LOG(INFO) << DeviceName() << " close sync_frame_thread";
    }
    StopFrameThread();
    UnRegistCallback();
}

size_t InterfaceGige::RetiredDeviceCount() {
    open_mutex_.lock();
    const size_t count = retired_devices_.size();
    UnlockOpen();
    return count;
}

void InterfaceGige::HoldOpenLockForTest(const std::function<void()>& body) {
    open_mutex_.lock();
    body();
    UnlockOpen();
}

void InterfaceGige::Close() {
    if (!device_) {
        NoDevice("Close " + DeviceName() + " device is NULL");
        return;
    }
    {
        MutexLock lock(close_mutex_);
        if (closing_) {
            // Another thread closes: its close may be joining this thread,
            // which therefore must not wait for it from inside a callback.
            if (!CallbackScope::Inside()) {
                close_done_.wait(lock.native(), [this]() REQUIRES(close_mutex_) { return !closing_; });
            }
            return;
        }
        closing_ = true;
    }
    if (TakeOpenLock()) {
        const uint64_t closed = opens_;
        StopUnderLock();
        UnlockOpen();
        ReportStatus(0);
        UnRegisterStatusCallback();
        if (!CallbackScope::Inside()) {
            // A thread released by its own callback (an earlier close from
            // inside one) finishes that callback first.  Not after a reopen
            // meanwhile: the device and the frame thread are then the new
            // open's, and that open dealt with the threads of this one.
            open_mutex_.lock();
            if (opens_ == closed) {
                device_->wait_idle();
                leases_.Wait();
            }
            UnlockOpen();
        }
    }
    // Else a callback's close while another thread opens or closes: that
    // thread may be joining this one, and replaces or closes the device.
    MutexLock lock(close_mutex_);
    closing_ = false;
    close_done_.notify_all();
}

bool InterfaceGige::GetDeviceInfo(DeviceInfo& info) {
    if (!device_) {
        NoDevice("GetDeviceInfo" + DeviceName() + " dev not open!!");
        return false;
    }
    info = *device_->device_info();
    return true;
}

bool InterfaceGige::IsOpened() {
    if (!device_) {
        NoDevice("IsOpened " + DeviceName() + "  device is NULL");
        return false;
    }
    return device_->is_opened();
}

bool InterfaceGige::IsStarted() {
    if (!device_) {
        NoDevice("IsStarted " + DeviceName() + "  device is NULL");
        return false;
    }
    return is_connected_.load() && device_->stream_started();
}

int InterfaceGige::GetLastErrorCode() { return device_ ? device_->get_last_error_code() : ZQ_E_DEVICE_NOT_FOUND; }

void InterfaceGige::UnRegistCallback() {
    if (!device_) {
        const std::string text = "UnRegistCallback " + DeviceName() + "  device is NULL";
        SetLastError(text);
        if (g_unregist_callback_line.exchange(false)) {
            LOG(ERROR) << text;
        }
        return;
    }
    SetFrameCallback(nullptr, nullptr);
    device_->set_new_frame_callback(nullptr, nullptr);
}

void InterfaceGige::UnRegisterStatusCallback() { ClearStatusCallback(); }

void InterfaceGige::reconnect_func(bool connected, void* /*owner*/) {
    int state = CurrentStatus();
    if (!connected) {
        SetLastError(" reconnecting ");
        if (!is_connected_.exchange(false)) {
            return;  // known already (the open found the camera lost): 3 was reported
        }
        state = 3;
    } else {
        // A refresh that fails although the camera answers again would leave
        // every operation answering -5 until the close: it is tried again on
        // the reconnect's pause schedule until it succeeds or the device
        // closes.  The device layer has left its reconnecting state, so the
        // heartbeat keeps the camera between tries and the refresh reaches
        // it.  A missing processing library stays missing: that refresh is as
        // complete as an open without the library, and is not tried again.
        std::chrono::milliseconds pause = kRefreshFirstPause;
        for (;;) {
            refresh_depth_size_.store(true);
            refresh_colour_size_.store(true);
            // One window over the refresh, as over the open's: a camera that
            // falls silent again in it ends its waiting, and a refresh whose
            // reads went unanswered (each keeps the earlier value) is no sign
            // that the camera is back.
            device_->begin_open_window();
            ZQ_STATE refreshed = update_deviceinfo();
            const bool silent = device_->lost_at_open();
            device_->end_open_window(false);
            if (silent) {
                refreshed = ZQ_E_NETWORK_ERROR;
            }
            if (refreshed == ZQ_SUCCESS || refreshed == ZQ_W_LOAD_DATAPROCESSLIB_ERROR) {
                if (refreshed != ZQ_SUCCESS) {
                    LOG(WARNING) << DeviceName() << " update device info after reconnect:" << StateName(refreshed)
                                 << ", the camera is back without the processing library";
                }
                is_connected_.store(true);
                SetLastError(kNoErrorText);
                state = 4;
                break;
            }
            LOG(ERROR) << DeviceName() << " update device info failed after reconnect success";
            if (!PauseUnlessClosed(pause)) {
                return;  // closed meanwhile: nothing to report
            }
            pause += kRefreshPauseStep;
            if (pause > kRefreshLongestPause) {
                pause = kRefreshFirstPause;
            }
        }
    }
    ReportStatus(state);
}

bool InterfaceGige::PauseUnlessClosed(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (!device_ || device_->force_closed() || !device_->is_opened()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return device_ && !device_->force_closed() && device_->is_opened();
}

}  // namespace FQAPI
