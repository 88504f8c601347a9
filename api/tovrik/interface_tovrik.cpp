// Construction, open, close, the admission test, the status callback and the
// device record of the second family's interface.
#include "api/tovrik/interface_tovrik.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "api/common/callback_scope.h"
#include "api/common/common_net.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/network/socket_tcp.h"

namespace FQAPI {

namespace {

constexpr const char* kNoErrorInformation = "Success, No Error Information";

bool SetIntOption(int fd, int option, int value) {
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

bool SetTcpOption(int fd, int option, int value) {
    return setsockopt(fd, IPPROTO_TCP, option, &value, sizeof(value)) == 0;
}

bool SetTimeOption(int fd, int option, int ms) {
    const timeval tv = MillisecondsToTimeval(static_cast<uint64_t>(ms));
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

// Until the peer ends its side of `socket` (a read gives 0 or fails), at
// most `limit_ms`; what it still sends is dropped.
void AwaitPeerEnd(int socket, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char scrap[4096];
    while (true) {
        const ssize_t got = ::recv(socket, scrap, sizeof(scrap), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return;
        }
        if (got < 0) {
            pollfd waiter{socket, POLLIN, 0};
            (void)::poll(&waiter, 1, static_cast<int>(left));
        }
    }
}

}  // namespace

void InternelClose(int& socket, int peer_wait_ms) {
    if (socket == InterfaceTovrik::kInvalidSocket) {
        return;
    }
    LOG(WARNING) << "Close";
    uint8_t bytes[2];
    const size_t size = EncodeTovrikCommand(kTovrikClose, bytes);
    // The camera may have gone: neither a reset nor a full buffer may stop
    // the close (or raise SIGPIPE).
    (void)::send(socket, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (peer_wait_ms > 0 && ::shutdown(socket, SHUT_WR) == 0) {
        AwaitPeerEnd(socket, peer_wait_ms);
    }
    ::close(socket);
    socket = InterfaceTovrik::kInvalidSocket;
}

int64_t GetElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

InterfaceTovrik::InterfaceTovrik()
    : last_traffic_ns_(Clock::now().time_since_epoch().count()), cancel_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (cancel_fd_ < 0) {
        LOG(ERROR) << "TovRik Device: no close signal, errno=" << SocketErrorText(errno);
    }
}

InterfaceTovrik::~InterfaceTovrik() {
    if (!closed_.load()) {
        Close();
    }
    EndDataThread();
    StopHeartbeat();
    // A thread released by its own callback (it closed or stopped the
    // device) may still be on its way out of the object.
    leases_.Wait();
    if (cancel_fd_ >= 0) {
        ::close(cancel_fd_);
    }
}

bool InterfaceTovrik::StopHeartbeat(std::optional<uint64_t> only_run) {
    std::thread thread;
    {
        MutexLock lock(heartbeat_mutex_);
        if (only_run && heartbeat_run_.load() != *only_run) {
            return false;  // a newer open's: its close stops it
        }
        if (cancel_fd_ >= 0) {
            const uint64_t one = 1;
            (void)::write(cancel_fd_, &one, sizeof(one));
        }
        heartbeat_run_.fetch_add(1);
        thread = std::move(heartbeat_);
    }
    JoinThread(thread);  // releases it when called from its own status callback
    return true;
}

int InterfaceTovrik::MakeChannelSocket(const char*& failed_label, int& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed_label = "Socket Descriptor: ";
        error = errno;
        return kInvalidSocket;
    }
    failed_label = nullptr;
    if (!SetIntOption(fd, SO_REUSEADDR, 1)) {
        failed_label = "Set Socket SO_REUSEADDR: ";
    } else if (!SetTimeOption(fd, SO_SNDTIMEO, kSocketTimeoutMs)) {
        failed_label = "Set Socket SO_SNDTIMEO: ";
    } else if (!SetTimeOption(fd, SO_RCVTIMEO, kSocketTimeoutMs)) {
        failed_label = "Set Socket SO_RCVTIMEO: ";
    } else if (!SetIntOption(fd, SO_RCVBUF, kReceiveBuffer)) {
        failed_label = "Set Socket SO_RCVBUF: ";
    }
    if (failed_label != nullptr) {
        error = errno;
        ::close(fd);
        return kInvalidSocket;
    }
    SetLossDetection(fd);
    return fd;
}

void InterfaceTovrik::SetLossDetection(int fd) {
    // A send on a dead path succeeds into the socket's buffer for minutes:
    // without these a camera that vanishes is never noticed.
    if (!SetIntOption(fd, SO_KEEPALIVE, 1) || !SetTcpOption(fd, TCP_KEEPIDLE, kKeepIdleS) ||
        !SetTcpOption(fd, TCP_KEEPINTVL, kKeepIntervalS) || !SetTcpOption(fd, TCP_KEEPCNT, kKeepCount) ||
        !SetTcpOption(fd, TCP_USER_TIMEOUT, kUserTimeoutMs)) {
        LOG(ERROR) << DeviceName() << "no keep-alive on the command socket, errno=" << SocketErrorText(errno);
    }
}

ZQ_STATE InterfaceTovrik::OpenFailed(const std::string& text, ZQ_STATE result, int& fd, bool pause) {
    SetLastErrorText(text);
    LOG(ERROR) << DeviceName() << EscapeForLog(text);
    if (fd != kInvalidSocket) {
        ::close(fd);
        fd = kInvalidSocket;
    }
    if (pause) {
        FailurePause();
    }
    return result;
}

ZQ_STATE InterfaceTovrik::OpenDevice(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip, bool,
                                     int) {
    open_deadline_ns_.store((Clock::now() + std::chrono::milliseconds(kOpenLimitMs)).time_since_epoch().count());
    // A data thread of an earlier open ends first: it takes the API lock.
    EndDataThread();
    {
        TovrikApiLock api(api_mutex_);
        if (port < 0) {
            port = kTovrikCommandPort;
        }
        if (!CheckIpFormat(ip.c_str())) {
            LOG(ERROR) << ZQ_E_INPUT_ILLEGAL << " " << EscapeForLog(ip) << " Device: Open error, IP Format Error";
            return ZQ_E_INPUT_ILLEGAL;
        }
        // A port the socket layer cannot name would connect somewhere else.
        if (port > 65535) {
            LOG(ERROR) << ZQ_E_INPUT_ILLEGAL << " " << ip << ":" << port << " Device: Open error, Port Error";
            return ZQ_E_INPUT_ILLEGAL;
        }
    }
    // An interface opened again ends its previous connection and heartbeat
    // first, with no lock held: the heartbeat may be in a status callback.
    if (!closed_.load()) {
        Close();
    }
    StopHeartbeat();
    const ZQ_STATE result = Connect(ip, port, type, local_ip);
    DeliverStatus();  // status 1, with no lock held
    return result;
}

ZQ_STATE InterfaceTovrik::Connect(const std::string& ip, int port, ZQ_DEVICE_TYPE type, const std::string& local_ip) {
    TovrikApiLock api(api_mutex_);
    if (cancel_fd_ >= 0) {
        uint64_t count = 0;
        (void)::read(cancel_fd_, &count, sizeof(count));
    }
    is_connected_.store(true);
    in_flight_.store(false);
    out_of_step_.store(false);

    device_type_ = static_cast<int32_t>(type);
    record_.device_type = static_cast<int32_t>(type);
    record_.local_ip = local_ip;
    record_.ip = ip;
    channel_ip_ = ip;
    record_.control_port = port;
    record_.camera_tag.clear();

    int fd = kInvalidSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        return OpenFailed(TovrikErrnoText("inet_pton ip: ", errno), ZQ_E_NETWORK_ERROR, fd, true);
    }
    const char* failed_label = nullptr;
    int error = 0;
    fd = MakeChannelSocket(failed_label, error);
    if (fd == kInvalidSocket) {
        return OpenFailed(TovrikErrnoText(failed_label, error), ZQ_E_NETWORK_ERROR, fd,
                          std::string(failed_label) != "Socket Descriptor: ");
    }
    LOG(WARNING) << DeviceName() << "setsockopt(SO_RCVBUF) socket_RcvBuf=" << kReceiveBuffer;

    setBlockMode(fd, true);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = errno;
        const std::string text = TovrikErrnoText("Connect: ", error);
        SetLastErrorText(text);
        if (error != EINPROGRESS && error != EAGAIN && error != EINTR) {
            return OpenFailed(text, ZQ_E_NETWORK_ERROR, fd, false);
        }
        const WaitResult wait = WaitSocket(fd, POLLOUT, kConnectWaitMs);
        if (wait == WaitResult::kTimedOut) {
            return OpenFailed("Connect Time Out", ZQ_E_TIME_OUT, fd, false);
        }
        if (wait != WaitResult::kReady) {
            return OpenFailed(TovrikErrnoText("Connect: ", errno), ZQ_E_NETWORK_ERROR, fd, false);
        }
    }
    setBlockMode(fd, false);
    int pending = 0;
    socklen_t pending_size = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_size) != 0) {
        pending = errno;
    }
    if (pending != 0) {
        return OpenFailed(TovrikErrnoText("Connect: ", pending), ZQ_E_NETWORK_ERROR, fd, false);
    }

    TovrikStatus greeting;
    if (ReceiveStatus(fd, "Recv State: ", kStatusLimitMs, false, false, greeting) != ZQ_SUCCESS) {
        LOG(ERROR) << DeviceName() << EscapeForLog(LastErrorText());
        InternelClose(fd);
        return ZQ_E_NETWORK_ERROR;
    }
    if (greeting.text == "1") {
        return OpenFailed("Device Has Been Connected by Other Client", ZQ_E_CTRL_PERMISS_ERROR, fd, false);
    }
    if (greeting.text == "0") {
        kept_greeting_.clear();
    } else {
        kept_greeting_ = greeting.text;
        LOG(ERROR) << DeviceName() << "greeting " << EscapeForLog(greeting.text);
    }

    socket_.store(fd);
    closed_.store(false);
    SetDeviceName(record_.GetCameraTag(false) + " ");
    LOG(WARNING) << DeviceName() << "Device Connected ";

    // Requests of the initialisation that get no answer give the connection
    // up: the rest fails at once, and the open still succeeds, with the
    // camera known to be lost.
    unanswered_.store(0);
    opening_.store(true);
    InitParams();
    opening_.store(false);
    const bool lost = socket_.load() == kInvalidSocket;
    if (lost) {
        LOG(ERROR) << DeviceName() << "lost during the initialisation, reconnecting";
        SetStatusQuietly(3);
    }

    heartbeats_.fetch_add(1);  // counted before the thread runs: a close right after sees it
    {
        MutexLock lock(heartbeat_mutex_);
        const uint64_t run = heartbeat_run_.fetch_add(1) + 1;
        const ThreadLeases::Lease lease = leases_.Take();
        heartbeat_ = std::thread([this, ip = record_.ip, run, lease] { HeartBeatThread(ip, run); });
        lease.HeldBy(heartbeat_.get_id());
    }
    LOG(WARNING) << DeviceName() << "Init Done ";
    if (!lost) {
        PostStatus(1);
    }
    return ZQ_SUCCESS;
}

void InterfaceTovrik::Close() {
    const ClosedRun closed = CloseLocked();
    // With no lock held: status 0, then the heartbeat and the data thread
    // joined (either may be in a callback that calls this device; the close
    // signal has cut the heartbeat's waits short).  No thread of a closed
    // interface outlives Close (the manager parks closed interfaces for
    // minutes before it deletes them) but the caller's own.  A reopen on
    // another thread meanwhile (from the status callback, say) keeps the
    // threads it started.
    SettleStatus();
    if (StopHeartbeat(closed.heartbeat_run)) {
        is_connected_.store(true);  // a closed interface is not "reconnecting"
    }
    EndDataThread(closed.data_generation);
    if (!CallbackScope::Inside()) {
        // A thread released by its own callback (an earlier close or stop
        // from inside one) finishes that callback first.
        leases_.WaitTakenBefore(closed.leases);
    }
    LOG(WARNING) << DeviceName() << "Close Done";
}

InterfaceTovrik::ClosedRun InterfaceTovrik::CloseLocked() {
    TovrikApiLock api(api_mutex_);
    // Read under the API lock, under which an open or a start begins new ones.
    const ClosedRun run{heartbeat_run_.load(), data_generation_.load(), leases_.Mark()};
    closed_.store(true);
    kept_greeting_.clear();
    if (cancel_fd_ >= 0) {
        const uint64_t one = 1;
        (void)::write(cancel_fd_, &one, sizeof(one));
    }
    {
        std::lock_guard<std::mutex> command(cmd_mutex_);
        int fd = socket_.exchange(kInvalidSocket);
        // Waited for: an open right after this one finds the camera free.
        InternelClose(fd, kCloseWaitMs);
    }
    PostStatus(0);
    LOG(WARNING) << DeviceName() << " TovRik Device UnRegisterStatusCallback";
    DropStatusCallback();
    return run;
}

bool InterfaceTovrik::IsOpened() { return !closed_.load(); }

bool InterfaceTovrik::IsStarted() {
    TovrikApiLock api(api_mutex_);
    return !closed_.load() && socket_.load() != kInvalidSocket && streaming_.load();
}

ZQ_STATE InterfaceTovrik::Admit(int, std::unique_lock<std::mutex>& lease, bool wait) {
    if (closed_.load()) {
        SetLastErrorText("Not Connected.");
        LOG(ERROR) << DeviceName() << "Not Connected.";
        return ZQ_E_DEVICE_NOT_FOUND;
    }
    // An earlier failure of the same operation keeps its distance from this exchange.
    api_mutex_.PayOwedPause();
    std::unique_lock<std::mutex> command(cmd_mutex_);
    if (wait) {
        StampTraffic();
        const Clock::time_point stamp = Clock::now();
        while (in_flight_.load()) {
            if (socket_.load() == kInvalidSocket) {
                SetLastErrorText("Device Disconnected");
                LOG(ERROR) << DeviceName() << "Device Disconnected";
                return ZQ_E_NETWORK_ERROR;
            }
            if (GetElapsedMs(stamp) >= kCheckWaitMs) {
                LOG(ERROR) << DeviceName() << EscapeForLog(LastErrorText());
                return ZQ_E_NETWORK_ERROR;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kCheckPollMs));
        }
    }
    // A failed exchange may still be answered: never on this connection.
    if (!InStep()) {
        SetLastErrorText("Device Disconnected");
        LOG(ERROR) << DeviceName() << "Device Disconnected";
        return ZQ_E_NETWORK_ERROR;
    }
    cleanSocketBuff();
    if (socket_.load() == kInvalidSocket) {  // the drain found it closed, or flooding
        SetLastErrorText("Device Disconnected");
        LOG(ERROR) << DeviceName() << "Device Disconnected";
        return ZQ_E_NETWORK_ERROR;
    }
    lease = std::move(command);
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceTovrik::check(int id, bool wait) {
    std::unique_lock<std::mutex> lease;
    return Admit(id, lease, wait);
}

bool InterfaceTovrik::GetDeviceInfo(DeviceInfo& info) {
    TovrikApiLock api(api_mutex_);
    if (!closed_.load()) {
        info = record_;
        return true;
    }
    const std::string text = "GetDeviceInfo" + record_.GetCameraTag(false) + " dev not open!!";
    SetLastErrorText(text);
    LOG(ERROR) << text;
    return false;
}

void InterfaceTovrik::SetDeviceInfo(const std::string& camera_id, const std::string& mac, uint64_t handle) {
    TovrikApiLock api(api_mutex_);
    record_.camera_id = camera_id;
    record_.mac = mac;
    record_.handle = handle;
}

std::string InterfaceTovrik::GetLastError() {
    std::string text = InterfaceBase::GetLastError();
    return text.empty() ? std::string(kNoErrorInformation) : text;
}

void InterfaceTovrik::RegisterStatusCallback(ZqCameraStatusCallback callback, void* user) {
    LOG(WARNING) << DeviceName() << " TovRik Device RegisterStatusCallback";
    StoreStatusCallback(callback, user);
}

int InterfaceTovrik::StatusForRegistration() {
    // IsStarted without the API lock: a report may be waiting under it.
    if (closed_.load()) {
        return 0;
    }
    if (!is_connected_.load()) {
        return 3;  // lost, and not back yet
    }
    return socket_.load() != kInvalidSocket && streaming_.load() ? 2 : 1;
}

void InterfaceTovrik::UnRegisterStatusCallback() {
    LOG(WARNING) << DeviceName() << " TovRik Device UnRegisterStatusCallback";
    ClearStatusCallback();
}

std::string InterfaceTovrik::KeptGreeting() {
    TovrikApiLock api(api_mutex_);
    return kept_greeting_;
}

std::string InterfaceTovrik::GetCurrentTime() { return TovrikLocalTimeNow(); }

}  // namespace FQAPI
