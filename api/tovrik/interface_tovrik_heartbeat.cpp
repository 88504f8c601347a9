// The heartbeat thread: a NULL probe after 5 s without traffic (or at the
// next turn after a failed exchange), a watch of the socket between turns
// (a close, a reset or the socket's own time-out gives the connection up at
// once), and, once the connection is lost, new connections to the camera's
// port 8088 until one is greeted and takes the camera clock; then status 4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/common/common_net.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"

namespace FQAPI {

void InterfaceTovrik::HeartBeatThread(std::string ip, uint64_t run) {
    LOG(WARNING) << DeviceName() << "heart beat ";
    StampTraffic();
    for (;;) {
        // A heartbeat released by its own status callback (which closed or
        // reopened the device) ends here, whatever runs after it.
        if (closed_.load() || heartbeat_run_.load() != run) {
            LOG(WARNING) << DeviceName() << "heart beat finish";
            break;
        }
        if (socket_.load() != kInvalidSocket) {
            if (MsSinceTraffic() < kHeartbeatIdleMs && !probe_request_.load()) {
                WatchTurn();
                continue;
            }
            Probe();
            continue;
        }
        Reconnect(ip, run);
    }
    heartbeats_.fetch_sub(1);
}

void InterfaceTovrik::Probe() {
    std::unique_lock<std::mutex> command(cmd_mutex_);
    // Cleared once the probe can go: a failure of the operation that held
    // the lock meanwhile asks for this same probe.
    probe_request_.store(false);
    // Close may have come between the look at the socket and the lock.
    if (closed_.load() || socket_.load() == kInvalidSocket) {
        return;
    }
    in_flight_.store(true);
    if (SendCmd(kTovrikNull) == ZQ_SUCCESS) {
        command.unlock();
        in_flight_.store(false);
        StampTraffic();
        return;
    }
    // The flag stays set: check answers "Device Disconnected" until the
    // reconnect is done.
    int fd = socket_.exchange(kInvalidSocket);
    out_of_step_.store(false);
    MarkLost();
    InternelClose(fd);
}

namespace {

// The socket has failed or the camera has closed its side: nothing that
// comes later on it can be an answer.
bool Broken(short revents) { return (revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0; }

}  // namespace

void InterfaceTovrik::WatchTurn() {
    const int fd = socket_.load();
    pollfd waiters[2] = {{fd, POLLRDHUP, 0}, {cancel_fd_, POLLIN, 0}};
    const nfds_t count = cancel_fd_ >= 0 ? 2 : 1;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kHeartbeatTurnMs);
    for (;;) {
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        const int ready = ::poll(waiters, count, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (count == 2 && (waiters[1].revents & POLLIN) != 0)) {
            return;  // the turn is over, or Close
        }
        if ((waiters[0].revents & POLLNVAL) != 0) {
            Pause(static_cast<int>(left));  // replaced meanwhile: the next turn watches the new one
            return;
        }
        if (Broken(waiters[0].revents)) {
            // Looked at again under the command lock: an exchange may be
            // using the socket, and may have given it up itself.
            std::lock_guard<std::mutex> command(cmd_mutex_);
            pollfd again{fd, POLLRDHUP, 0};
            if (socket_.load() == fd && ::poll(&again, 1, 0) > 0 && Broken(again.revents)) {
                LoseConnection(fd);
            }
            return;
        }
    }
}

void InterfaceTovrik::SetStatusQuietly(int state) { status_.SetQuietly(state); }

void InterfaceTovrik::NotifyStatus() {
    status_.PostCurrent();
    status_.Deliver();
}

void InterfaceTovrik::Reconnect(const std::string& ip, uint64_t run) {
    {
        // An admission's resync (which holds the command lock) may be
        // bringing the channel back itself: one of them reconnects at a time.
        std::lock_guard<std::mutex> command(cmd_mutex_);
        if (socket_.load() != kInvalidSocket) {
            return;
        }
        in_flight_.store(true);
        MarkLost();
        SetStatusQuietly(3);
    }
    LOG(WARNING) << DeviceName() << "try reconnect " << ip;
    while (!closed_.load() && heartbeat_run_.load() == run) {
        // Attempts start at most every 500 ms, counting their own time: a
        // camera that refuses at once must not make this thread spin.
        const Clock::time_point start = Clock::now();
        const Attempt attempt = ReconnectAttempt(ip);
        if (attempt == Attempt::kConnected || attempt == Attempt::kStopped) {
            break;
        }
        Clock::time_point next = start + std::chrono::milliseconds(kAttemptPeriodMs);
        if (attempt == Attempt::kPauseThenNext) {
            next = std::max(next, Clock::now() + std::chrono::milliseconds(kAttemptPeriodMs));
        }
        const int64_t wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        if (wait > 0) {
            Pause(static_cast<int>(wait));
        }
    }
    // The report last: its callback may close or reopen the device.
    in_flight_.store(false);
    StampTraffic();
    NotifyStatus();
}

int InterfaceTovrik::ConnectAndGreet(const std::string& ip, Attempt& outcome, bool need_greeting) {
    outcome = Attempt::kNext;
    const char* failed_label = nullptr;
    int error = 0;
    int fd = MakeChannelSocket(failed_label, error);
    if (fd == kInvalidSocket) {
        SetLastErrorText(TovrikErrnoText("setsockopt ", error));
        LOG(INFO) << DeviceName() << LastErrorText();
        return kInvalidSocket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(kTovrikCommandPort));
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        return kInvalidSocket;
    }
    setBlockMode(fd, true);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (!connected && (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) &&
        WaitSocket(fd, POLLOUT, kReconnectWaitMs) == WaitResult::kReady) {
        int pending = 0;
        socklen_t size = sizeof(pending);
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
    }
    if (!connected) {
        ::close(fd);
        return kInvalidSocket;
    }
    setBlockMode(fd, false);

    char greeting[kTovrikReplySize + 1] = {};
    int receive_error = 0;
    bool gone = false;
    const long got = ReceiveSome(fd, greeting, kTovrikReplySize, receive_error, gone);
    if (got <= 0) {
        LOG(ERROR) << DeviceName() << "Recv NUM " << got;
    }
    if (gone) {
        ::close(fd);  // closed or reset before a greeting: no camera took it
        return kInvalidSocket;
    }
    if (got > 0 && greeting[0] == '1') {
        LOG(WARNING) << DeviceName() << "Device Has Been Connected by Other Client";
        ::close(fd);
        outcome = Attempt::kPauseThenNext;
        return kInvalidSocket;
    }
    if (got <= 0 && need_greeting) {
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

bool InterfaceTovrik::InstallAndDate(int fd) {
    socket_.store(fd);
    out_of_step_.store(false);
    cleanSocketBuff();
    const auto payload = BuildTovrikDatePayload(GetCurrentTime());
    if (SendCmd(kTovrikSetDate) != ZQ_SUCCESS || RevCmdLongTime(kLongCommandMs) != ZQ_SUCCESS ||
        SendData(payload.data(), static_cast<long>(payload.size())) != ZQ_SUCCESS) {
        DropSocket();
        return false;
    }
    return true;
}

InterfaceTovrik::Attempt InterfaceTovrik::ReconnectAttempt(const std::string& ip) {
    Attempt outcome = Attempt::kNext;
    int fd = kInvalidSocket;
    if (socket_.load() == kInvalidSocket) {
        fd = ConnectAndGreet(ip, outcome, false);
        if (fd == kInvalidSocket) {
            return outcome;
        }
    }
    std::unique_lock<std::mutex> command(cmd_mutex_);
    if (closed_.load()) {
        if (fd != kInvalidSocket) {
            ::close(fd);
        }
        return Attempt::kStopped;
    }
    if (socket_.load() != kInvalidSocket) {
        // Back already: never installed over a live connection (and the
        // camera frees the one made here).
        InternelClose(fd);
    } else if (fd == kInvalidSocket) {
        return Attempt::kNext;
    } else if (!InstallAndDate(fd)) {
        return Attempt::kPauseThenNext;
    }
    command.unlock();
    // A probe asked for by a failed exchange of an earlier attempt concerned
    // a socket that is gone.
    probe_request_.store(false);
    SetLastErrorText("");
    in_flight_.store(false);
    is_connected_.store(true);
    StampTraffic();
    LOG(WARNING) << DeviceName() << "reconnected ";
    SetStatusQuietly(4);
    return Attempt::kConnected;
}

}  // namespace FQAPI
