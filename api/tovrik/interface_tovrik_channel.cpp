// The command channel: command codes, payloads, status replies and data
// blocks over the interface's TCP socket, with the retry and time rules every
// exchange shares.  Waits poll the socket together with the close signal, so
// a Close cuts a heartbeat exchange short; every send is MSG_NOSIGNAL, so a
// camera that resets the connection never raises SIGPIPE.  A block or a
// payload has one deadline for all of it, each wait only the time left.  An
// end of file or a socket error gives the connection up at once; a failure
// that leaves it standing leaves it out of step.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

void InterfaceTovrik::setBlockMode(int socket, bool non_blocking) {
    int flag = non_blocking ? 1 : 0;
    if (::ioctl(socket, FIONBIO, &flag) != 0) {
        LOG(ERROR) << "Set Non_Block Mode: error";
    }
}

InterfaceTovrik::WaitResult InterfaceTovrik::WaitSocket(int fd, short events, int timeout_ms) {
    pollfd waiters[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
    const nfds_t count = cancel_fd_ >= 0 ? 2 : 1;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Rounded up: a wait that ends before `end` would leave its caller
        // a fraction of a millisecond to spin through at 0 ms.
        const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        const int ready = ::poll(waiters, count, static_cast<int>(left > 0 ? left : 0));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return WaitResult::kFailed;
        }
        if (count == 2 && (waiters[1].revents & POLLIN) != 0) {
            return WaitResult::kCancelled;
        }
        if (ready > 0) {
            return WaitResult::kReady;  // readable, writable, or an error the next call reports
        }
        if (left <= 0) {
            return WaitResult::kTimedOut;
        }
    }
}

void InterfaceTovrik::Pause(int ms) {
    if (cancel_fd_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    pollfd waiter{cancel_fd_, POLLIN, 0};
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounded up, as the socket waits are: a pause never ends before its end.
        const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        const int ready = ::poll(&waiter, 1, static_cast<int>(left));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return;
        }
    }
}

void InterfaceTovrik::FailurePause() { api_mutex_.FailurePause(kFailurePauseMs); }

void TovrikApiMutex::lock() {
    if (HeldHere()) {
        ++depth_;
        return;
    }
    std::unique_lock<std::mutex> turns(turns_mutex_);
    const uint64_t turn = next_turn_++;
    turns_.wait(turns, [&] { return serving_ == turn; });
    turns.unlock();
    holder_.store(std::this_thread::get_id());
    depth_ = 1;
}

void TovrikApiMutex::unlock() {
    if (--depth_ > 0) {
        return;
    }
    const int owed = std::exchange(owed_ms_, 0);
    holder_.store(std::thread::id());
    {
        std::lock_guard<std::mutex> turns(turns_mutex_);
        ++serving_;
    }
    turns_.notify_all();
    if (owed > 0) {
        pause_(owed);
    }
}

bool TovrikApiMutex::HeldHere() const { return holder_.load() == std::this_thread::get_id(); }

void TovrikApiMutex::FailurePause(int ms) {
    if (HeldHere()) {
        owed_ms_ += ms;
        return;
    }
    pause_(ms);
}

void TovrikApiMutex::PayOwedPause() {
    if (!HeldHere()) {
        return;
    }
    const int owed = std::exchange(owed_ms_, 0);
    if (owed > 0) {
        pause_(owed);
    }
}

int64_t InterfaceTovrik::OpenTimeLeftMs() const {
    const Clock::time_point end{Clock::duration(open_deadline_ns_.load())};
    return std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
}

bool InterfaceTovrik::LostAtOpen() const { return opening_.load() && socket_.load() == kInvalidSocket; }

bool InterfaceTovrik::ReadyWithin(int fd, short events, int& error, int wait_ms) {
    if (fd == kInvalidSocket) {
        error = EBADF;  // closed under the caller: fail at once, not after a time-out
        return false;
    }
    if (opening_.load()) {
        wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, OpenTimeLeftMs())));
    }
    switch (WaitSocket(fd, events, wait_ms)) {
        case WaitResult::kReady:
            return true;
        case WaitResult::kTimedOut:
            error = ETIMEDOUT;
            return false;
        case WaitResult::kCancelled:
            error = ECANCELED;
            return false;
        case WaitResult::kFailed:
            error = errno;
            return false;
    }
    return false;
}

namespace {

// A call that failed only for now; anything else (a reset, a broken pipe, the
// socket's own time-out) means the connection is gone.
bool Transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Whole milliseconds until `end`, rounded up, so that a wait of them reaches it.
int64_t MsUntil(std::chrono::steady_clock::time_point end) {
    return std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
}

}  // namespace

long InterfaceTovrik::SendSome(int fd, const char* data, size_t size, int& error, bool& gone, int wait_ms) {
    gone = false;
    if (!ReadyWithin(fd, POLLOUT, error, wait_ms)) {
        return -1;
    }
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    error = sent < 0 ? errno : 0;
    gone = sent < 0 && !Transient(error);
    return static_cast<long>(sent);
}

long InterfaceTovrik::ReceiveSome(int fd, char* data, size_t size, int& error, bool& gone, int wait_ms) {
    gone = false;
    if (!ReadyWithin(fd, POLLIN, error, wait_ms)) {
        return -1;
    }
    const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    error = got < 0 ? errno : 0;
    gone = got == 0 || (got < 0 && !Transient(error));
    return static_cast<long>(got);
}

void InterfaceTovrik::StampTraffic() { last_traffic_ns_.store(Clock::now().time_since_epoch().count()); }

int64_t InterfaceTovrik::MsSinceTraffic() const {
    const Clock::time_point stamp{Clock::duration(last_traffic_ns_.load())};
    return GetElapsedMs(stamp);
}

void InterfaceTovrik::SetLastErrorText(const std::string& text) { SetLastError(text); }

std::string InterfaceTovrik::LastErrorText() { return InterfaceBase::GetLastError(); }

std::string InterfaceTovrik::LastCommandName() const {
    const FeatureName name(last_cmd_.load());
    return name.text();
}

void InterfaceTovrik::DropSocket() {
    const int fd = socket_.exchange(kInvalidSocket);
    out_of_step_.store(false);
    if (fd != kInvalidSocket) {
        ::close(fd);
    }
}

void InterfaceTovrik::MarkLost() { is_connected_.store(false); }

void InterfaceTovrik::LoseConnection(int fd) {
    int expected = fd;
    if (fd == kInvalidSocket || !socket_.compare_exchange_strong(expected, kInvalidSocket)) {
        return;  // not the interface's socket (any more)
    }
    // Admission answers "Device Disconnected" until the heartbeat has
    // reconnected; a probe of the old connection is moot.
    in_flight_.store(true);
    out_of_step_.store(false);
    probe_request_.store(false);
    MarkLost();
    LOG(WARNING) << DeviceName() << "connection lost";
    InternelClose(fd);
}

bool InterfaceTovrik::InStep() {
    api_mutex_.PayOwedPause();  // an earlier step's failure keeps its distance from the next
    return !out_of_step_.load() || Resync();
}

bool InterfaceTovrik::Resync() {
    LOG(WARNING) << DeviceName() << "out of step, connect again";
    int old = socket_.exchange(kInvalidSocket);
    out_of_step_.store(false);
    // CLOSE first: the camera serves one client and frees its connection.
    InternelClose(old);
    for (int attempt = 0; attempt < kResyncAttempts && !closed_.load(); ++attempt) {
        Attempt outcome = Attempt::kNext;
        // A camera that does not even greet is not answering.
        const int fd = ConnectAndGreet(channel_ip_, outcome, true);
        if (fd != kInvalidSocket && InstallAndDate(fd)) {
            probe_request_.store(false);
            StampTraffic();
            // Whatever marked the camera lost meanwhile is over.
            in_flight_.store(false);
            is_connected_.store(true);
            return true;
        }
        if (outcome != Attempt::kPauseThenNext) {
            break;  // refused or silent: the heartbeat's reconnect takes over
        }
        Pause(kAttemptPeriodMs);  // the camera still holds the old connection
    }
    in_flight_.store(true);
    MarkLost();
    return false;
}

TovrikRetry InterfaceTovrik::StepFailed(const std::string& what, int error, Clock::time_point start, int64_t limit_ms,
                                        bool closed, bool retry_time_out, bool blank_before_ms) {
    StampTraffic();
    const int64_t elapsed = GetElapsedMs(start);
    if (opening_.load()) {
        // The open's deadline ends its steps too: past it every wait is 0 ms,
        // and a retry would only spin until the step's own limit.
        limit_ms = std::min(limit_ms, elapsed + std::max<int64_t>(OpenTimeLeftMs(), 0));
    }
    std::string text = TovrikErrnoText(what, error);
    const TovrikRetry decision = DecideTovrikRetry(elapsed, limit_ms, closed, error, retry_time_out);
    if (decision == TovrikRetry::kTimedOut) {
        text += TovrikTimeoutSuffix(elapsed, blank_before_ms);
    } else if (decision == TovrikRetry::kClosed) {
        text = kTovrikServerClosed;
    }
    SetLastErrorText(text);
    if (decision == TovrikRetry::kRetry) {
        LOG(INFO) << DeviceName() << "retry " << text;
    }
    return decision;
}

ZQ_STATE InterfaceTovrik::ChannelFailed(bool pause) {
    probe_request_.store(true);
    const int fd = socket_.load();
    if (fd != kInvalidSocket) {
        // A camera that answers nothing is gone: the open does not wait for
        // every one of its requests.
        if (opening_.load() && (unanswered_.fetch_add(1) + 1 >= kUnansweredAtOpen || OpenTimeLeftMs() <= 0)) {
            LoseConnection(fd);
        } else {
            out_of_step_.store(true);
        }
    }
    LOG(ERROR) << DeviceName() << EscapeForLog(LastErrorText());
    if (pause && !LostAtOpen()) {
        FailurePause();
    }
    return ZQ_E_NETWORK_ERROR;
}

ZQ_STATE InterfaceTovrik::SendCmd(int code) {
    const Clock::time_point start = Clock::now();
    if (code != kTovrikNull) {
        last_cmd_.store(code);
    }
    const FeatureName name(code);
    const std::string what = std::string("Send Command ") + name.text();
    LOG(INFO) << DeviceName() << what;
    uint8_t bytes[2];
    const size_t size = EncodeTovrikCommand(code, bytes);
    for (;;) {
        int error = 0;
        bool gone = false;
        const int fd = socket_.load();
        const long sent = SendSome(fd, reinterpret_cast<const char*>(bytes), size, error, gone);
        if (sent > 0) {
            StampTraffic();
            LOG(INFO) << DeviceName() << "Send Command Done";
            return ZQ_SUCCESS;
        }
        // A send that returns 0 is not tried again.
        const TovrikRetry decision =
            StepFailed(what, sent == 0 ? 0 : error, start, kStatusLimitMs, false, false, false);
        if (gone) {
            LoseConnection(fd);
        }
        if (decision != TovrikRetry::kRetry || gone) {
            return ChannelFailed(true);
        }
    }
}

ZQ_STATE InterfaceTovrik::SendData(const char* data, long size) {
    if (size < 1) {
        return ZQ_SUCCESS;
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(kDataLimitMs);
    const std::string what = "Send Data " + LastCommandName();
    long done = 0;
    while (done < size) {
        StampTraffic();
        int error = ETIMEDOUT;
        bool gone = false;
        const int fd = socket_.load();
        const int64_t left = MsUntil(end);
        const long sent = left > 0 ? SendSome(fd, data + done, static_cast<size_t>(size - done), error, gone,
                                              static_cast<int>(std::min<int64_t>(left, kSocketTimeoutMs)))
                                   : -1;
        if (sent > 0) {
            done += sent;
            continue;
        }
        const TovrikRetry decision = StepFailed(what, sent == 0 ? 0 : error, start, kDataLimitMs, false, false, false);
        if (gone) {
            LoseConnection(fd);
        }
        if (decision != TovrikRetry::kRetry || gone) {
            return ChannelFailed(false);
        }
    }
    StampTraffic();
    LOG(INFO) << DeviceName() << "Send Data done ";
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceTovrik::ReceiveStatus(int fd, const std::string& what, int64_t limit_ms, bool retry_time_out,
                                        bool blank_before_ms, TovrikStatus& status) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        char buffer[kTovrikReplySize] = {};
        int error = 0;
        bool gone = false;
        const long got = ReceiveSome(fd, buffer, sizeof(buffer), error, gone);
        if (got > 0) {
            status = ReadTovrikStatus(buffer, static_cast<size_t>(got));
            if (status.filled) {
                LOG(ERROR) << DeviceName() << "receive size " << kTovrikReplySize;
                DrainSocket(fd);
            }
            return ZQ_SUCCESS;
        }
        const TovrikRetry decision =
            StepFailed(what, error, start, limit_ms, got == 0, retry_time_out, blank_before_ms);
        if (gone) {
            LoseConnection(fd);
        }
        if (decision != TovrikRetry::kRetry || gone) {
            return ZQ_E_NETWORK_ERROR;
        }
    }
}

ZQ_STATE InterfaceTovrik::StatusReply(const std::string& label, int64_t limit_ms, bool retry_time_out,
                                      bool blank_before_ms) {
    const Clock::time_point start = Clock::now();
    TovrikStatus status;
    if (ReceiveStatus(socket_.load(), label + LastCommandName(), limit_ms, retry_time_out, blank_before_ms, status) !=
        ZQ_SUCCESS) {
        return ChannelFailed(true);
    }
    unanswered_.store(0);
    if (status.success) {
        StampTraffic();
        LOG(INFO) << DeviceName() << "Receive SUCCESS State " << GetElapsedMs(start) << "ms";
        return ZQ_SUCCESS;
    }
    SetLastErrorText(status.text);
    LOG(ERROR) << DeviceName() << "Device: " << EscapeForLog(status.text);
    FailurePause();
    return ZQ_E_DEVICE_ERROR;
}

ZQ_STATE InterfaceTovrik::RevCmd() { return StatusReply("Receive State ", kStatusLimitMs, false, false); }

ZQ_STATE InterfaceTovrik::RevCmdLongTime(int64_t limit_ms) {
    return StatusReply("Receive State Long ", limit_ms, true, true);
}

ZQ_STATE InterfaceTovrik::RevData(char* buffer, long size, int64_t) {
    if (buffer == nullptr || size < 0) {
        SetLastErrorText("Receive Data " + LastCommandName() + " no buffer");
        LOG(ERROR) << DeviceName() << "Receive Data: no buffer";
        return ZQ_E_INPUT_ILLEGAL;
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(kDataLimitMs);
    const std::string what = "Receive Data " + LastCommandName();
    const size_t wanted = size == 0 ? kTovrikReplySize : static_cast<size_t>(size);
    size_t received = 0;
    for (;;) {
        StampTraffic();
        int error = ETIMEDOUT;
        bool gone = false;
        const int fd = socket_.load();
        const int64_t left = MsUntil(end);
        // A text goes on until the camera falls quiet: TCP may bring it in
        // pieces, and what is left unread would begin the next block.
        const int wait_ms = size == 0 && received > 0 ? kTextQuietMs : kSocketTimeoutMs;
        const long got = left > 0 ? ReceiveSome(fd, buffer + received, wanted - received, error, gone,
                                                static_cast<int>(std::min<int64_t>(left, wait_ms)))
                                  : -1;
        const bool text_ended = size == 0 && received > 0 && got < 0 && error == ETIMEDOUT;
        if (got > 0) {
            received += static_cast<size_t>(got);
        }
        if (text_ended || (got > 0 && received >= wanted)) {
            unanswered_.store(0);
            StampTraffic();
            LOG(INFO) << DeviceName() << "Receive Data done " << GetElapsedMs(start) << "ms";
            return ZQ_SUCCESS;
        }
        if (got > 0) {
            continue;
        }
        const TovrikRetry decision = StepFailed(what, error, start, kDataLimitMs, got == 0, true, false);
        if (gone) {
            LoseConnection(fd);
        }
        if (decision == TovrikRetry::kRetry && !gone) {
            continue;
        }
        LOG(ERROR) << DeviceName() << "receve data " << received << "/" << size << " " << GetElapsedMs(start) << "ms";
        return ChannelFailed(false);
    }
}

void InterfaceTovrik::cleanSocketBuff() { DrainSocket(socket_.load()); }

void InterfaceTovrik::DrainSocket(int fd) {
    LOG(INFO) << DeviceName() << "clean buffer";
    bool dropped = false;
    if (fd != kInvalidSocket) {
        const Clock::time_point start = Clock::now();
        uint64_t drained = 0;
        for (;;) {
            pollfd waiter{fd, POLLIN, 0};
            if (::poll(&waiter, 1, 0) <= 0) {
                break;
            }
            // A peer that never stops sending is no camera answering
            // requests: the connection is given up rather than held.
            if (drained >= kDrainLimitBytes || GetElapsedMs(start) >= kStatusLimitMs) {
                SetLastErrorText("Clean Buffer: the camera does not stop sending");
                LOG(ERROR) << DeviceName() << "clean buffer: " << drained << " bytes in " << GetElapsedMs(start)
                           << "ms and more coming, connection given up";
                LoseConnection(fd);
                break;
            }
            char sink[kTovrikReplySize];
            const ssize_t got = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
            if (got <= 0) {
                LOG(INFO) << DeviceName() << "clean recv failed";
                if (got == 0 || !Transient(errno)) {
                    LoseConnection(fd);  // the camera closed or reset it
                }
                break;
            }
            StampTraffic();
            dropped = true;
            drained += static_cast<uint64_t>(got);
            LOG(INFO) << DeviceName() << "clean buffer recv num " << got;
        }
    }
    if (dropped) {
        LOG(WARNING) << DeviceName() << "clean buffer done " << 1;
    } else {
        LOG(INFO) << DeviceName() << "clean buffer done ";
    }
}

}  // namespace FQAPI
