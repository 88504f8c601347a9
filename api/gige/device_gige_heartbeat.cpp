// The heartbeat and reconnect threads of FQAPI::DeviceGige.
//
// The heartbeat keeps the control privilege alive (the camera drops a
// controller that stays silent past its heartbeat time-out), refreshes the
// temperatures and the link speed, watches the stream, and after the fourth
// failed heartbeat in a row starts the reconnect thread.  The reconnect takes
// the privilege again over the same control socket, re-reads the device
// information and re-arms a running stream, reporting its begin and its
// success through the callback the interface binds.  Every interval is on
// the steady clock; the threads look at their flags every 10 ms.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/gige/device_gige.h"
#include "api/gige/gige_feature_regs.h"

namespace FQAPI {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kCtrlRegAddr = 0x0A00;   // CTRL_REG_ADDR
constexpr uint32_t kHeartTimeReg = 0x0938;  // HEART_TIME_REG
constexpr uint32_t kDeviceTemperatureReg = 0x10002038;
constexpr uint32_t kSensorTemperatureReg = 0x10002034;
constexpr uint32_t kLinkSpeedReg = 0x0670;
constexpr uint32_t kStartStreamReg = 0x10000000;
constexpr int kHeartbeatMs = 400;
constexpr int kRequestMs = 2000;
constexpr int kReleaseMs = 50;
constexpr milliseconds kFirstPeriod{1000};
constexpr milliseconds kFailedPeriod{100};
constexpr milliseconds kStreamWatchPeriod{1000};
constexpr milliseconds kTurn{10};
// The longest pause between turns: what is due is slept to, so only the
// reconnect request of an open's end (which wakes the pause) and a silent
// stream's early heartbeat wait for a turn.
constexpr milliseconds kLongestTurn{100};
constexpr int kFailuresBeforeReconnect = 3;  // the fourth failure in a row starts it
constexpr int kSilentReads = 8;
constexpr milliseconds kFirstPause{100};
constexpr milliseconds kPauseStep{10};
constexpr milliseconds kLongestPause{5000};
constexpr milliseconds kFrameRetryPause{200};
constexpr ImageKind kWatchedKinds[] = {ImageKind::kDepth, ImageKind::kAmplitude, ImageKind::kColour,
                                       ImageKind::kAlgorithm};

int64_t MsSince(Clock::time_point mark) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - mark).count();
}

}  // namespace

void DeviceGige::heartbeat_pause(Clock::time_point until) {
    MutexLock lock(heart_wake_mutex_);
    heart_wake_.wait_until(lock.native(), until, [this]() REQUIRES(heart_wake_mutex_) { return heart_woken_; });
    heart_woken_ = false;
}

void DeviceGige::wake_heartbeat() {
    {
        MutexLock lock(heart_wake_mutex_);
        heart_woken_ = true;
    }
    heart_wake_.notify_all();
}

void DeviceGige::thread_work() {
    milliseconds period = kFirstPeriod;
    Clock::time_point heartbeat_mark = Clock::now();
    Clock::time_point stream_mark = Clock::now();
    while (!heart_stop_.load()) {
        // The open's own requests keep the privilege meanwhile; its end
        // wakes the pause.
        if (open_window_.load()) {
            heartbeat_pause(Clock::now() + kLongestTurn);
            continue;
        }
        if (reconnect_soon_.exchange(false)) {
            start_reconnect();  // the camera went silent during the open
        }
        if (stream_started_.load() && Clock::now() - stream_mark >= kStreamWatchPeriod) {
            watch_stream();
            stream_mark = Clock::now();
        }
        if (!stream_shared_.stream_silent.load() && Clock::now() - heartbeat_mark < period) {
            Clock::time_point due = std::min(heartbeat_mark + period, Clock::now() + kLongestTurn);
            if (stream_started_.load()) {
                due = std::min(due, stream_mark + kStreamWatchPeriod);
            }
            heartbeat_pause(due);
            continue;
        }
        heartbeat_mark = Clock::now();
        stream_shared_.stream_silent.store(false);
        if (reconnecting_.load()) {
            std::this_thread::sleep_for(kTurn);
            continue;
        }
        if (heartbeat()) {
            heart_fail_count_.store(0);
            // A time-out of 0 or 1 ms gives a heartbeat every turn, never a busy loop.
            period = std::max(milliseconds(heart_time_ms_.load() / 2), kTurn);
            continue;
        }
        period = kFailedPeriod;
        if (ZQ_LOG_EVERY_N(3)) {
            LOG(ERROR) << Tag() << " read heartbeat reg err! maybe device is offline";
        }
        if (heart_fail_count_.fetch_add(1) + 1 > kFailuresBeforeReconnect) {
            if (stream_started_.load()) {
                set_stream_hold(true);
            }
            heart_fail_count_.store(0);
            start_reconnect();
        }
    }
    LOG(WARNING) << Tag() << " heart exit";
}

void DeviceGige::watch_stream() {
    unsigned int trigger_mode = 0;
    get_one_param(ZQ_INT_TRIGGER_MODE, trigger_mode, true);
    const int empty_reads = stream_shared_.empty_reads.load();
    if (trigger_mode == 0 && empty_reads >= kSilentReads) {
        LOG(WARNING) << Tag() << " not recv stream data in 400 ms";
    }
    LOG(INFO) << Tag() << " gvsp socket err cnt:" << empty_reads;
    // Taken, not read and then zeroed: a frame counted lost between the two
    // would be in no line.
    const std::array<uint32_t, kLostFrameCounters> taken = stream_shared_.TakeLostFrames();
    auto lost_of = [&taken](ImageKind kind) { return taken[static_cast<size_t>(WireImageType(kind))]; };
    uint32_t lost = 0;
    for (const ImageKind kind : kWatchedKinds) {
        lost += lost_of(kind);
    }
    if (lost > 0) {
        LOG(WARNING) << Tag() << " frame loss: depth " << lost_of(ImageKind::kDepth) << " amp "
                     << lost_of(ImageKind::kAmplitude) << " rgb " << lost_of(ImageKind::kColour) << " app "
                     << lost_of(ImageKind::kAlgorithm);
    }
}

bool DeviceGige::heartbeat() {
    unsigned int privilege = 0;
    unsigned int heart_time = 0;
    if (!get_reg<unsigned int>(kCtrlRegAddr, privilege, kHeartbeatMs) || privilege != 2 ||
        !get_reg<unsigned int>(kHeartTimeReg, heart_time, kHeartbeatMs)) {
        return false;
    }
    heart_time_ms_.store(heart_time);

    // The secondary values: the first failure ends them, silently.
    float value = 0.0f;
    unsigned int link_speed = 0;
    uint32_t addr = 0;
    bool more = get_reg<float>(kDeviceTemperatureReg, value, kHeartbeatMs);
    if (more) {
        device_temperature_.store(value);
        more = get_reg<float>(kSensorTemperatureReg, value, kHeartbeatMs);
    }
    if (more) {
        sensor_temperature_.store(value);
        more = get_reg<unsigned int>(kLinkSpeedReg, link_speed, kHeartbeatMs);
    }
    if (more) {
        ParamsWriteGuard guard(params_lock_);
        unsigned int& cached = params_[ZQ_INT_LINK_SPEED];
        if (cached != link_speed) {
            LOG(WARNING) << Tag() << " linkspeed old value:" << cached << " new value:" << link_speed;
            cached = link_speed;
        }
    }
    std::atomic<float>* const kept[] = {&apd_temperature_, &apd_voltage_, &tof2_temperature_};
    const int ids[] = {ZQ_FLOAT_APD_TEMPERATURE, ZQ_FLOAT_APD_VOLTAGE, ZQ_FLOAT_TOF2_TEMPERATURE};
    for (int i = 0; i < 3 && more; ++i) {
        more = FeatureRegister(ids[i], addr) && get_reg<float>(addr, value, kHeartbeatMs);
        if (more) {
            kept[i]->store(value);
        }
    }
    if (ZQ_LOG_FIRST_N(2)) {
        LOG(INFO) << Tag() << " read heartbeat success, device is online";
    }
    return true;
}

void DeviceGige::start_reconnect() {
    MutexLock lock(reconnect_start_mutex_);
    // One reconnect at a time: the flag is set here, before the thread runs,
    // so a slow reconnect callback cannot let a second one start.
    if (reconnecting_.load() || reconnect_running_.load()) {
        return;
    }
    if (reconnect_thread_.joinable()) {
        JoinThread(reconnect_thread_);
    }
    reconnect_running_.store(true);
    try {
        const ThreadLeases::Lease lease = leases_.Take();
        reconnect_thread_ = std::thread([this, lease] {
            reconnect();
            reconnect_running_.store(false);
        });
        lease.HeldBy(reconnect_thread_.get_id());
        SetThreadName(reconnect_thread_, "zq_reconnect");
    } catch (const std::system_error& error) {
        reconnect_running_.store(false);
        LOG(ERROR) << Tag() << " start reconnect thread failed: " << error.what();
    }
}

bool DeviceGige::reconnect_attempt() {
    const Clock::time_point begin = Clock::now();
    (void)set_reg(kCtrlRegAddr, 0, kReleaseMs);
    unsigned int readback = 0;
    bool ok = get_reg<unsigned int>(kCtrlRegAddr, readback, kRequestMs);
    if (ok) {
        privilege_readback_ = readback;
    }
    // Asked before the privilege is taken: another camera at the address is
    // left as it is, and the reconnect goes on waiting for the opened one.
    ok = ok && opened_camera_answers() && set_reg(kCtrlRegAddr, 2, kRequestMs) && get_device_base_info(false) &&
         get_device_info_extend(false);
    LOG(INFO) << Tag() << "  reopen and get devinfo ret:" << (ok ? 0 : 1)
              << " in reconnect, cost time:" << MsSince(begin);
    return ok;
}

bool DeviceGige::rearm_stream(unsigned int& trigger_mode) {
    {
        // A stop by the application takes turns with the re-arm, so a stream
        // stopped meanwhile is never started again to closed ports.
        MutexLock lock(stream_rearm_mutex_);
        if (!stream_started_.load() || !auto_reconnect_.load()) {
            return true;
        }
        if (!set_start_param() || !set_reg(kStartStreamReg, 1, kRequestMs)) {
            return false;
        }
        set_stream_hold(false);
    }
    trigger_mode = 0;
    get_one_param(ZQ_INT_TRIGGER_MODE, trigger_mode, true);
    if (trigger_mode != 0) {
        return true;
    }
    ZQ_STATE fetched = get_one_frame(1000);
    for (int tries = 0; fetched == ZQ_E_TIME_OUT; ++tries) {
        if (tries >= frame_wait_retries_) {
            LOG(INFO) << Tag() << "  get get_one_frame failed in reconnect:" << tries << "   " << frame_wait_retries_;
            return false;
        }
        if (!pause_unless_closed(kFrameRetryPause)) {
            return false;
        }
        fetched = get_one_frame(1000);
    }
    return true;
}

bool DeviceGige::pause_unless_closed(milliseconds pause) {
    const Clock::time_point until = Clock::now() + pause;
    while (Clock::now() < until) {
        if (force_close_.load()) {
            return false;
        }
        std::this_thread::sleep_for(kTurn);
    }
    return !force_close_.load();
}

void DeviceGige::reconnect() {
    if (reconnecting_.load()) {
        return;
    }
    // A heartbeat that failed while a close was under way starts no
    // reconnect: the device is going, and its owner must not hear of a loss.
    if (force_close_.load()) {
        return;
    }
    LOG(ERROR) << Tag() << " Try to begin reconnect...";
    notify_reconnect(false);
    stream_shared_.empty_reads.store(0);
    clear_buf_data();
    set_reconnecting(true);
    milliseconds pause = kFirstPause;
    Clock::time_point mark = Clock::now();
    unsigned int trigger_mode = 0;
    for (;;) {
        if (force_close_.load()) {
            break;
        }
        if (reconnect_attempt() && rearm_stream(trigger_mode)) {
            // The camera is back: the heartbeat and the register accesses
            // resume before the report, whose refresh needs them and may
            // take long (the thread still counts as running, so no second
            // reconnect starts meanwhile).
            set_reconnecting(false);
            stream_shared_.stream_silent.store(false);
            // A close during the frame wait ends the reconnect without a report.
            if (!force_close_.load()) {
                notify_reconnect(true);
            }
            break;
        }
        // The attempt's own time counts toward the pause, but a turn of it
        // always comes with the control channel free: an attempt at a silent
        // camera holds the channel for its whole wait, and without the gap
        // the next one would take it again before another thread's request,
        // which then could wait as long as the camera stays silent.
        const Clock::time_point until = std::max(mark + pause, Clock::now() + kTurn);
        while (Clock::now() < until) {
            if (force_close_.load()) {
                LOG(WARNING) << Tag() << " force close, reconnect exit";
                set_reconnecting(false);
                return;
            }
            std::this_thread::sleep_for(kTurn);
        }
        mark = Clock::now();
        pause += kPauseStep;
        if (pause > kLongestPause) {
            pause = kFirstPause;
        }
        LOG(INFO) << Tag() << "  sleep_time_ms:" << pause.count() << " in reconnect";
    }
    set_reconnecting(false);
    if (!force_close_.load()) {
        LOG(ERROR) << Tag() << " reconnect success. current trigger_mode:" << trigger_mode;
    } else {
        LOG(ERROR) << Tag() << " exit reconnect. current trigger_mode:" << trigger_mode;
    }
}

}  // namespace FQAPI
