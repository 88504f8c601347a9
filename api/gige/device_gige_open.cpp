// Open and close of FQAPI::DeviceGige, and the firmware check that sets the
// device flags.
//
// An open takes the camera's control privilege, reads who the camera is,
// checks its firmware and starts the heartbeat and colour threads; close
// undoes it in reverse, with short time-outs, since the camera may already
// be gone.  A failed open starts no thread.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include "api/common/callback_scope.h"
#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/gige/device_gige.h"

namespace FQAPI {

namespace {

constexpr uint32_t kCtrlRegAddr = 0x0A00;       // CTRL_REG_ADDR: 2 takes control, 0 releases it
constexpr uint32_t kPrivilegeReg = 0x10007048;  // privilege_reg
constexpr uint32_t kSetTimeAddr = 0x1000B158;   // SET_TIME_ADDR
constexpr int kRequestMs = 2000;
constexpr int kFailedOpenReleaseMs = 500;
constexpr int kCloseReleaseMs = 10;

}  // namespace

std::vector<std::string> OpenCandidateAddresses(const std::string& camera_ip,
                                                const std::vector<std::string>& local_ips) {
    std::vector<std::string> kept;
    const std::string camera_prefix = camera_ip.substr(0, camera_ip.rfind('.'));
    for (const std::string& local : local_ips) {
        if (local.substr(0, local.rfind('.')) == camera_prefix) {
            kept.push_back(local);
        }
    }
    return kept;
}

std::string OpenLocalAddress(const std::string& ip, const std::string& local_ip) {
    return ip.find("127.0.0.1") != std::string::npos ? std::string("127.0.0.1") : local_ip;
}

DeviceGige::DeviceGige(const ZQ_DEVICE_TYPE& type, uint32_t privilege) : privilege_(privilege) {
    auto record = std::make_shared<DeviceInfo>();
    record->device_type = type;
    info_ = std::move(record);
    device_type_.store(type);
    stream_shared_.colour_queued = [this] { WakeColourThread(); };
    // Counted as a write: a reader that kept values of a device freed
    // before, at this address, does not take them for this one's.
    { ParamsWriteGuard guard(params_lock_); }
}

DeviceGige::~DeviceGige() {
    close();
    // No receive thread may outlive the stores it feeds.
    close_stream_sockets();
    // A close made from one of the device's threads (its callback) leaves
    // that thread to end by itself: nothing of the object may go before.
    leases_.Wait();
}

ZQ_STATE DeviceGige::open(const std::string& ip, int& port, const std::string& local_ip) {
    MutexLock lock(open_mutex_);
    // The open's own window, unless its owner holds one over its refresh.
    struct Window {
        DeviceGige& device;
        const bool own;
        ZQ_STATE result = ZQ_ERROR;
        ~Window() {
            if (own) {
                device.end_open_window(result == ZQ_SUCCESS);
            }
        }
    } window{*this, !open_window_.load()};
    if (window.own) {
        begin_open_window();
    }
    window.result = open_in_window(ip, port, local_ip);
    return window.result;
}

ZQ_STATE DeviceGige::open_in_window(const std::string& ip, int& port, const std::string& local_ip) {
    open_failure_.clear();
    if (port < 0) {
        port = 3956;
    }
    edit_device_info([](DeviceInfo& record) { record.control_port = 3956; });
    if (!CheckIpFormat(ip.c_str())) {
        open_failure_ = ip + "Device: Open error, IP Format Error";
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} open " << open_failure_;
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (opened_.load()) {
        return ZQ_SUCCESS;
    }
    const std::string through = OpenLocalAddress(ip, local_ip);
    edit_device_info([&](DeviceInfo& record) {
        record.ip = ip;
        record.device_text.clear();  // the JSON configuration path
        record.local_ip = through;
    });

    bool log_once = true;
    ZQ_STATE result = ZQ_ERROR;
    if (!through.empty()) {
        result = open_dev(through, log_once);
    } else {
        std::vector<std::string> locals;
        getLocalIpList(locals);
        const std::vector<std::string> candidates = OpenCandidateAddresses(ip, locals);
        if (candidates.empty()) {
            open_failure_ = ip + " open_dev failed, no availed localip";
            LOG(ERROR) << open_failure_;
        }
        for (const std::string& addr : candidates) {
            result = open_dev(addr, log_once);
            if (result == ZQ_SUCCESS) {
                break;
            }
        }
    }
    if (result != ZQ_SUCCESS || !opened_.load()) {
        if (open_failure_.empty()) {
            open_failure_ = ip + " open_dev failed";
        }
        if (ZQ_LOG_EVERY_N(50)) {
            LOG(ERROR) << ip << "[50] open_dev failed";
        }
        return result;
    }
    if (!start_threads()) {
        // Nothing may keep running after a failed open: close releases the
        // privilege and joins what did start.
        open_failure_ = ip + " start thread failed when open";
        close();
        return ZQ_ERROR;
    }
    force_close_.store(false);
    open_failure_.clear();  // a firmware warning is no failure
    return ZQ_SUCCESS;
}

std::string DeviceGige::open_failure() {
    MutexLock lock(open_mutex_);
    return open_failure_;
}

ZQ_STATE DeviceGige::open_dev(const std::string& addr, bool& log_once) {
    const std::string ip = device_info()->ip;
    auto fail = [&](ZQ_STATE code, const char* message) REQUIRES(open_mutex_) {
        if (log_once) {
            open_failure_ = ip + message;
            LOG(ERROR) << "{" << code << "} open_dev " << open_failure_;
        }
        log_once = false;
        return code;
    };
    // The control socket leaves from the candidate address, so that each
    // candidate is a different try and the camera sees the address the
    // streams will be sent to.
    if (!connect_control(ip, addr)) {
        return fail(ZQ_E_NETWORK_ERROR, " udp_util_gvcp_ Connect failed");
    }
    // Another controller may hold the camera; the open takes it over anyway.
    unsigned int readback = 0;
    if (get_reg<unsigned int>(kCtrlRegAddr, readback, kRequestMs)) {
        privilege_readback_ = readback;
        if (readback == 2 && ZQ_LOG_FIRST_N(2)) {
            LOG(WARNING) << "Control Channel Privilege == " << readback;
        }
    }
    if (privilege_ != 0 && !set_reg(kPrivilegeReg, 2, kRequestMs)) {
        return fail(ZQ_E_CTRL_PERMISS_ERROR, " write privilege error, open failed!");
    }
    if (!set_reg(kCtrlRegAddr, 2, kRequestMs)) {
        return fail(ZQ_E_CTRL_PERMISS_ERROR, " write control error, open failed");
    }
    // A failed information read gives the control back (briefly: the camera may be failing).
    auto release = [&](const char* step) {
        if (!set_reg(kCtrlRegAddr, 0, kFailedOpenReleaseMs)) {
            LOG(ERROR) << ip << " open success but " << step
                       << " failed, release Control Channel Privilege (0x00000a00) error";
        }
    };
    if (!get_device_base_info(true)) {
        release("get_device_base_info");
        return fail(ZQ_E_GET_DEVICEINFO_ERROR, " get_device_base_info failed");
    }
    if (!get_device_info_extend(true)) {
        release("get_device_info_extend");
        return fail(ZQ_E_GET_DEVICEINFO_ERROR, " get_device_info_extend failed");
    }
    // Firmware too new keeps the privilege: the camera lets it lapse.
    const ZQ_STATE version = check_device_version();
    if (version != ZQ_SUCCESS) {
        log_once = false;
        return version;
    }
    edit_device_info([&](DeviceInfo& record) { record.local_ip = addr; });
    opened_.store(true);
    return ZQ_SUCCESS;
}

bool DeviceGige::start_threads() {
    try {
        // Started once per object; it keeps running across reconnects.
        if (!h264_thread_.joinable()) {
            const uint64_t run = h264_run_.fetch_add(1) + 1;
            const ThreadLeases::Lease lease = leases_.Take();
            h264_thread_ = std::thread([this, run, lease] { thread_process_h264(run); });
            lease.HeldBy(h264_thread_.get_id());
            SetThreadName(h264_thread_, "zq_h264");
        }
        if (heart_thread_.joinable()) {
            heart_stop_.store(true);
            wake_heartbeat();
            JoinThread(heart_thread_);
        }
        heart_stop_.store(false);
        const ThreadLeases::Lease lease = leases_.Take();
        heart_thread_ = std::thread([this, lease] { thread_work(); });
        lease.HeldBy(heart_thread_.get_id());
        SetThreadName(heart_thread_, "zq_heart");
    } catch (const std::system_error& error) {
        LOG(ERROR) << Tag() << " start thread failed when open: " << error.what();
        return false;
    }
    return true;
}

void DeviceGige::join_thread(std::thread& thread, const char* name) {
    try {
        JoinThread(thread);
    } catch (const std::system_error&) {
        LOG(ERROR) << Tag() << "occur " << name << " exception";
    }
}

bool DeviceGige::close() {
    {
        MutexLock lock(close_mutex_);
        if (closing_) {
            // Another thread closes; from inside a callback this thread may
            // be one that close is joining, so it does not wait.
            if (!CallbackScope::Inside()) {
                close_done_.wait(lock.native(), [this]() REQUIRES(close_mutex_) { return !closing_; });
            }
            return true;
        }
        if (!opened_.load()) {
            // A copy builds the tag of a record that never had one.
            LOG(WARNING) << DeviceInfo(*device_info()).GetCameraTag(false) << " DeviceGige::close exit";
            return true;
        }
        closing_ = true;
    }
    // Every join with no lock held: the threads may be in callbacks that
    // call this device.  A thread that closes its own device is released
    // (JoinThread) and ends by itself.
    force_close_.store(true);
    stop_stream();
    heart_stop_.store(true);
    wake_heartbeat();
    join_thread(heart_thread_, "heart_thread_");
    {
        MutexLock lock(h264_wake_mutex_);  // so a pause that just looked still sees it
        h264_run_.fetch_add(1);
    }
    h264_wake_.notify_all();
    join_thread(h264_thread_, "h264_thread_");
    // The reconnect thread leaves by itself on the force-close flag.
    join_thread(reconnect_thread_, "reconnect_thread_");
    if (privilege_ != 0 && !set_reg(kPrivilegeReg, 0, kCloseReleaseMs) && ZQ_LOG_EVERY_N(100)) {
        LOG(WARNING) << "[100] release Privilege Control (0x10007048) error";
    }
    if (!set_reg(kCtrlRegAddr, 0, kCloseReleaseMs) && ZQ_LOG_EVERY_N(100)) {
        LOG(WARNING) << "[100] release Control Channel Privilege (0x00000a00) error";
    }
    {
        MutexLock ctrl(ctrl_mutex_);
        udp_util_gvcp_.CloseSock();
    }
    opened_.store(false);
    MutexLock lock(close_mutex_);
    closing_ = false;
    close_done_.notify_all();
    return true;
}

void DeviceGige::set_reconnect_callback(ReconnectCallback callback, void* owner) {
    MutexLock lock(reconnect_callback_mutex_);
    reconnect_callback_ = std::move(callback);
    reconnect_owner_ = owner;
}

void DeviceGige::notify_reconnect(bool connected) {
    ReconnectCallback callback;
    void* owner = nullptr;
    {
        MutexLock lock(reconnect_callback_mutex_);
        callback = reconnect_callback_;
        owner = reconnect_owner_;
    }
    if (callback) {
        callback(connected, owner);
    }
}

ZQ_STATE DeviceGige::check_device_version() {
    const std::shared_ptr<const DeviceInfo> record = device_info();
    const FirmwareCheck check = CheckFirmwareVersion(record->firmware_version, record->device_type, flags_);
    set_request_resend(flags_.request_resend);
    for (const FirmwareLine& line : check.lines) {
        if (line.error) {
            open_failure_ = record->ip + line.text;
            LOG(ERROR) << Tag() << line.text;
        } else {
            LOG(WARNING) << Tag() << line.text;
        }
    }
    if (check.result != 0) {
        return static_cast<ZQ_STATE>(check.result);
    }
    if (check.write_clock) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        // The 19 characters, without a terminating zero.
        if (!set_mem(kSetTimeAddr, text, 19)) {
            LOG(INFO) << record->ip << " set time to dev failed, time_now:" << text;
        }
    }
    if (check.summary) {
        LOG(INFO) << Tag() << " resend req enable:" << flags_.request_resend
                  << " tcpfile transmission enable:" << flags_.tcp_file_transfer
                  << " avoid io result enable:" << flags_.avoid_io_result
                  << " support_algor enable:" << flags_.algorithm_support
                  << " support_preget imagesize :" << flags_.image_size_preread
                  << " dev_ver_lower :" << flags_.old_firmware << " num of stream channels:" << stream_channels_.load();
    }
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
