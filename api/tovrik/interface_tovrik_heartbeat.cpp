// The heartbeat thread: a NULL probe after 5 s without traffic (or at the
// next turn after a failed exchange), and, once the connection is lost, new
// connections to the camera's port 8088 until one is greeted and takes the
// camera clock; then status 4.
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
    LOG(WARNING) << device_name_ << "heart beat ";
    StampTraffic();
    for (;;) {
        // A heartbeat released by its own status callback (which closed or
        // reopened the device) ends here, whatever runs after it.
        if (closed_.load() || heartbeat_run_.load() != run) {
            LOG(WARNING) << device_name_ << "heart beat finish";
            break;
        }
        if (socket_.load() != kInvalidSocket) {
            if (MsSinceTraffic() < kHeartbeatIdleMs && !probe_request_.load()) {
                Pause(kHeartbeatTurnMs);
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
    InternelClose(fd);
}

void InterfaceTovrik::SetStatusQuietly(int state) { status_.SetQuietly(state); }

void InterfaceTovrik::NotifyStatus() {
    status_.PostCurrent();
    status_.Deliver();
}

void InterfaceTovrik::Reconnect(const std::string& ip, uint64_t run) {
    in_flight_.store(true);
    SetStatusQuietly(3);
    LOG(WARNING) << device_name_ << "try reconnect " << ip;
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

InterfaceTovrik::Attempt InterfaceTovrik::ReconnectAttempt(const std::string& ip) {
    const char* failed_label = nullptr;
    int error = 0;
    int fd = MakeChannelSocket(failed_label, error);
    if (fd == kInvalidSocket) {
        SetLastErrorText(TovrikErrnoText("setsockopt ", error));
        LOG(INFO) << device_name_ << LastErrorText();
        return Attempt::kNext;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(kTovrikCommandPort));
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        return Attempt::kNext;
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
        return Attempt::kNext;
    }
    setBlockMode(fd, false);

    char greeting[kTovrikReplySize + 1] = {};
    int receive_error = 0;
    const long got = ReceiveSome(fd, greeting, kTovrikReplySize, receive_error);
    if (got <= 0) {
        LOG(ERROR) << device_name_ << "Recv NUM " << got;
    }
    if (got > 0 && greeting[0] == '1') {
        LOG(WARNING) << device_name_ << "Device Has Been Connected by Other Client";
        ::close(fd);
        return Attempt::kPauseThenNext;
    }

    std::unique_lock<std::mutex> command(cmd_mutex_);
    if (closed_.load()) {
        ::close(fd);
        return Attempt::kStopped;
    }
    socket_.store(fd);
    cleanSocketBuff();
    const auto payload = BuildTovrikDatePayload(GetCurrentTime());
    if (SendCmd(kTovrikSetDate) != ZQ_SUCCESS || RevCmdLongTime(kLongCommandMs) != ZQ_SUCCESS ||
        SendData(payload.data(), static_cast<long>(payload.size())) != ZQ_SUCCESS) {
        DropSocket();
        return Attempt::kPauseThenNext;
    }
    command.unlock();
    // A probe asked for by a failed exchange of an earlier attempt concerned
    // a socket that is gone.
    probe_request_.store(false);
    SetLastErrorText("");
    in_flight_.store(false);
    StampTraffic();
    LOG(WARNING) << device_name_ << "reconnected ";
    SetStatusQuietly(4);
    return Attempt::kConnected;
}

}  // namespace FQAPI
