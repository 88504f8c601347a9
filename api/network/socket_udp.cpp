#include "api/network/socket_udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "api/common/log_rate.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/network/packet_ring_filter.h"
#include "api/network/socket_tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutMs = 1000;
constexpr int kSocketBufferBytes = 26214400;
constexpr unsigned kLoopIdleMs = 500;
constexpr size_t kBlockingBufferBytes = 1472;
constexpr size_t kRequestBufferBytes = 1472;
constexpr size_t kThreadBufferBytes = 1472;
constexpr size_t kLoopbackThreadBufferBytes = 9000;
// The largest UDP payload over IPv4: no datagram is longer, so no receive
// buffer need be (the thread holds kBatch of them).
constexpr size_t kMaxDatagramBytes = 65507;
constexpr size_t kDrainBufferBytes = 1024;
// A drain reads at most this many datagrams per descriptor: a peer that keeps
// sending cannot hold its caller (the control channel drains under its lock).
// What is left may be read as the next answer: the control channel's
// request ids tell it apart; the laser exchange, whose replies carry none,
// could take a stale acknowledgement only if more than this were queued.
constexpr int kDrainMaxDatagrams = 64;
// The receive thread reads up to this many datagrams per system call, then
// hands them to the callback one by one.
constexpr unsigned kBatch = 32;
// Batches read before the thread looks at its other descriptor again.
constexpr int kDrainRounds = 16;
// The receive loop's states, and how often a held loop looks again.
constexpr int kReceiveRead = 1;
constexpr int kReceiveHold = 2;
constexpr int kHoldStepMs = 10;
// The longest nap a receive thread may take between reads of a busy socket.
constexpr unsigned kMaxGatherUs = 900;

int ClampMs(uint64_t ms) { return static_cast<int>(std::min<uint64_t>(ms, INT_MAX)); }

std::string ThreadIdText() {
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

void CloseFd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

void ReportFailedReceive() {
    if (ZQ_LOG_EVERY_N(500)) {
        LOG(ERROR) << "socket recvfrom return -1";
    }
}

void ReportClosedMeanwhile() {
    if (ZQ_LOG_EVERY_N(500)) {
        LOG(ERROR) << "socket maybe close so break while";
    }
}

// True for a datagram that the companion took for its socket: addressed to
// the limited or the subnet broadcast, arriving on the local address's
// interface.
bool IsOurBroadcast(msghdr& message, const SocketUdp::Companion& companion) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return static_cast<unsigned>(info.ipi_ifindex) == companion.ifindex &&
                   (info.ipi_addr.s_addr == INADDR_BROADCAST || info.ipi_addr.s_addr == companion.broadcast);
        }
    }
    return false;
}

struct Received {
    ssize_t n = -1;
    int error = 0;
    bool truncated = false;  // longer than the buffer: lost, as on Winsock
    bool ours = true;        // false for a companion datagram meant for another interface
};

// One datagram, without waiting.  The sender goes to *from (when given and
// the datagram is ours).  `companion` is set when `fd` is the companion.
Received ReceiveOne(int fd, char* buffer, size_t size, sockaddr_in* from, const SocketUdp::Companion* companion) {
    iovec part{buffer, size};
    sockaddr_in sender{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (companion != nullptr) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    Received got;
    got.n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (got.n < 0) {
        got.error = errno;
        return got;
    }
    got.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    got.ours = companion == nullptr || IsOurBroadcast(message, *companion);
    if (got.ours && from != nullptr) {
        *from = sender;
    }
    return got;
}

// The interface index and subnet broadcast of a local address; false when no
// interface has it.
bool FindInterface(in_addr_t local, unsigned& ifindex, in_addr_t& broadcast) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr ||
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != local) {
            continue;
        }
        const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        ifindex = if_nametoindex(entry->ifa_name);
        broadcast = local | ~mask;
        found = ifindex != 0;
    }
    freeifaddrs(list);
    return found;
}

// The socket whose receive loop this thread runs (none outside a loop).
thread_local const SocketUdp* t_looping = nullptr;

}  // namespace

// What a receive loop captured when it began.  The owner and the loop share
// it; it outlives the socket object when the socket is destroyed from its
// own callback.
struct SocketUdp::ReceiveState {
    std::atomic<int> run{1};
    int fd = -1;
    Companion companion;
    RecvCharMsgCallback callback;
    void* user = nullptr;
    std::string ip;  // the remote address when the loop began, as text
    size_t buffer_size = kThreadBufferBytes;
    unsigned timeout_ms = kLoopIdleMs;
    unsigned gather_us = 0;  // the nap between reads while datagrams come back to back
    ReceivePlacement placement;

    // While the loop runs, a close only wakes it (shutdown); the loop closes
    // the descriptors when it ends, so their numbers cannot be reused under it.
    bool DeferClose() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!looping_) {
            return false;
        }
        ::shutdown(fd, SHUT_RDWR);
        if (companion.fd >= 0) {
            ::shutdown(companion.fd, SHUT_RDWR);
        }
        close_at_end_ = true;
        return true;
    }

    void Finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        looping_ = false;
        if (close_at_end_) {
            CloseFd(fd);
            CloseFd(companion.fd);
        }
    }

private:
    std::mutex mutex_;
    bool looping_ = true;
    bool close_at_end_ = false;
};

void SetSockTimeout(int64_t socket, unsigned timeout_ms) {
    const timeval timeout = MillisecondsToTimeval(timeout_ms);
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        LOG(ERROR) << "setsockopt SO_RCVTIMEO ERROR " << SocketErrorText(errno);
    }
}

SocketUdp::SocketUdp() = default;

SocketUdp::~SocketUdp() {
    CloseHandles();
    JoinReceiveThread();
    if (t_looping == this) {
        t_looping = nullptr;  // destroyed from its own callback: a new object may take the address
    }
}

bool SocketUdp::running() const { return receive_ != nullptr && receive_->run.load() != 0; }

void SocketUdp::SetReceiveHold(bool hold) {
    if (receive_ == nullptr) {
        return;
    }
    int expected = hold ? kReceiveRead : kReceiveHold;
    receive_->run.compare_exchange_strong(expected, hold ? kReceiveHold : kReceiveRead);
}

int SocketUdp::receive_state() const { return receive_ != nullptr ? receive_->run.load() : 0; }

void SocketUdp::CloseHandles() {
    const int fd = handle_.load();
    if (fd == -1) {
        return;
    }
    if (receive_ != nullptr) {
        receive_->run.store(0, std::memory_order_release);
    }
    const bool deferred = receive_ != nullptr && receive_->fd == fd && receive_->DeferClose();
    if (!deferred) {
        CloseFd(fd);
        CloseFd(companion_.fd);
    }
    handle_.store(-1);
    companion_ = Companion{};
    broadcast_ = false;
}

void SocketUdp::JoinReceiveThread() {
    // A loop still running (the socket not closed) is told to end first, or
    // the join would wait for ever; it sees that after its current wait.
    if (receive_ != nullptr) {
        receive_->run.store(0, std::memory_order_release);
    }
    try {
        FQAPI::JoinThread(receive_thread_);
    } catch (const std::system_error& error) {
        LOG(ERROR) << "Caught a system_error:" << error.what();
    }
    receive_.reset();
}

void SocketUdp::SetSock(int timeout_ms, bool nonblocking) {
    const int fd = handle_.load();
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        LOG(ERROR) << "setsockopt(SO_REUSEADDR) failed, errno=" << SocketErrorText(errno);
    }
    int size = 0;
    socklen_t size_length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &size_length) != 0) {
        LOG(ERROR) << "getsockopt(SO_RCVBUF) failed, errno=" << SocketErrorText(errno);
    }
    const int buffer = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0) {
        LOG(ERROR) << "setsockopt(SO_SNDBUF) failed, errno=" << SocketErrorText(errno);
    }
    SetSendReceiveTimeouts(fd, timeout_ms);
    int mode = nonblocking ? 1 : 0;
    ::ioctl(fd, FIONBIO, &mode);
    // Datagrams keep their checksum: the default, so nothing to set here.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The kernel caps both buffers at net.core.[rw]mem_max; the size read
    // back is the one in force.
    size = 0;
    size_length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &size_length) != 0) {
        LOG(ERROR) << "getsockopt(SO_RCVBUF) failed, errno=" << SocketErrorText(errno);
        size = 0;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        LOG(WARNING) << "getsockopt(SO_RCVBUF) " << size;
    }
}

bool SocketUdp::OpenSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(ERROR) << "create udp socket failed, errno=" << SocketErrorText(errno);
        return false;
    }
    handle_.store(fd);
    return true;
}

bool SocketUdp::InitSock(const std::string& ip, int& port, int timeout_ms) {
    if (port < 1) {
        LOG(ERROR) << "InitSock failed, please check input param";
        return false;
    }
    CloseHandles();
    if (!OpenSocket()) {
        return false;
    }
    SetSock(timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs, true);
    remote_ = sockaddr_in{};
    remote_.sin_family = AF_INET;
    remote_.sin_port = htons(static_cast<uint16_t>(port));
    remote_ip_ = ip;
    if (!ip.empty()) {
        remote_.sin_addr.s_addr = DottedToAddress(ip);
        return true;
    }
    const int one = 1;
    if (::setsockopt(handle_.load(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        LOG(ERROR) << "setsockopt(SO_BROADCAST) failed, errno=" << SocketErrorText(errno);
        return false;
    }
    remote_.sin_addr.s_addr = INADDR_BROADCAST;
    broadcast_ = true;
    return true;
}

bool SocketUdp::BindSock(const std::string& local_ip, int& port) {
    const int error = BindIpv4(handle_.load(), local_ip, port);
    if (error != 0) {
        LOG(ERROR) << "bind localip failed, errno=" << SocketErrorText(error);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(handle_.load(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        bound = sockaddr_storage{};
    }
    const auto* bound_v4 = reinterpret_cast<const sockaddr_in*>(&bound);
    if (port <= 0 && bound.ss_family == AF_INET) {
        port = ntohs(bound_v4->sin_port);
    }
    if (broadcast_ && bound.ss_family == AF_INET && bound_v4->sin_addr.s_addr != htonl(INADDR_ANY)) {
        OpenCompanion(bound_v4->sin_addr.s_addr, bound_v4->sin_port);
    }
    return true;
}

void SocketUdp::OpenCompanion(in_addr_t local, uint16_t port) {
    Companion companion;
    if (!FindInterface(local, companion.ifindex, companion.broadcast)) {
        return;
    }
    companion.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    const int buffer = kSocketBufferBytes;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = port;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (companion.fd < 0 || ::setsockopt(companion.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(companion.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        ::bind(companion.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        LOG(WARNING) << "no broadcast receiver beside the socket, errno=" << SocketErrorText(errno);
        CloseFd(companion.fd);
        return;
    }
    ::setsockopt(companion.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    companion_ = companion;
}

bool SocketUdp::Connect(sockaddr_in& addr) {
    if (handle_.load() == -1) {
        if (!OpenSocket()) {
            return false;
        }
        SetSock(kDefaultTimeoutMs, true);
    }
    if (::connect(handle_.load(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        connected_ = true;
        return true;
    }
    const int error = errno;
    LOG(ERROR) << "Failed to connect to remote " << SockAddrToString(reinterpret_cast<const sockaddr*>(&addr), true)
               << ", errno=" << SocketErrorText(error);
    CloseHandles();
    return false;
}

bool SocketUdp::ConnectRemote(const std::string& ip, int& port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = DottedToAddress(ip);
    return Connect(addr);
}

bool SocketUdp::InitWithBindConn(const std::string& local_ip, const std::string& remote_ip, int& local_port,
                                 int& remote_port, int timeout_ms) {
    if (!InitSock(remote_ip, remote_port, timeout_ms)) {
        LOG(ERROR) << "SOCKET: InitSock error, remote ip " << remote_ip << " remote port: " << remote_port;
        CloseHandles();
        return false;
    }
    if (!BindSock(local_ip, local_port)) {
        LOG(ERROR) << "SOCKET: BindSock error, local ip " << local_ip << " local port: " << local_port;
        CloseHandles();
        return false;
    }
    sockaddr_in target = remote_;
    if (!Connect(target)) {
        LOG(ERROR) << "SOCKET: Connect error, remote ip " << remote_ip << " remote port: " << remote_port;
        return false;
    }
    return true;
}

bool SocketUdp::Send(const char* data, uint64_t len) {
    if (connected_) {
        return ::send(handle_.load(), data, len, 0) == static_cast<ssize_t>(len);
    }
    return ::sendto(handle_.load(), data, len, 0, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_) > 0;
}

bool SocketUdp::SendTo(const char* data, uint64_t len, const sockaddr_in* to) {
    if (to == nullptr) {
        return false;
    }
    return ::sendto(handle_.load(), data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to) > 0;
}

bool SocketUdp::SendOnce(const char* data, uint64_t len, sockaddr_in& to) {
    SocketUdp once;
    if (!once.Connect(to)) {
        return false;
    }
    return ::send(once.handle_.load(), data, len, 0) == static_cast<ssize_t>(len);
}

std::string SocketUdp::DoRequest(const char* data, uint64_t len, unsigned timeout_ms, unsigned reply_size) {
    std::string reply(reply_size != 0 ? reply_size : kRequestBufferBytes, '\0');
    reply.resize(DoRequestInto(data, len, timeout_ms, &reply[0], reply.size()));
    return reply;
}

size_t SocketUdp::DoRequestInto(const char* data, uint64_t len, unsigned timeout_ms, char* reply, size_t capacity) {
    if (data == nullptr || len == 0 || len > 65535) {
        if (ZQ_LOG_EVERY_N(500)) {
            LOG(ERROR) << "sent failed, input param illegal, dlen=" << len << " when DoRequest";
        }
        return 0;
    }
    if (!Send(data, len)) {
        const int error = errno;
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 500)) {
            LOG(ERROR) << "sent failed, errno=" << SocketErrorText(error) << " , dlen=" << len << " when DoRequest";
        }
        return 0;
    }
    const int fd = handle_.load();
    SetSockTimeout(fd, timeout_ms);
    pollfd waiters[2] = {{fd, POLLIN, 0}, {companion_.fd, POLLIN, 0}};
    const nfds_t count = companion_.fd >= 0 ? 2 : 1;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (nfds_t i = 0; i < count; ++i) {
            const Received got = ReceiveOne(waiters[i].fd, reply, capacity, &remote_, i == 0 ? nullptr : &companion_);
            // Empty, too long and foreign datagrams and refusals (an ICMP
            // port-unreachable) are no reply: the wait goes on.
            if (got.n >= 1 && !got.truncated && got.ours) {
                return static_cast<size_t>(got.n);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return 0;
        }
        if (::poll(waiters, count, ClampMs((static_cast<uint64_t>(left) + 999) / 1000)) < 0 && errno != EINTR) {
            return 0;
        }
    }
}

std::string SocketUdp::DoRequestString(const std::string& request, unsigned timeout_ms, unsigned reply_size) {
    return DoRequest(request.data(), request.size(), timeout_ms, reply_size);
}

void SocketUdp::CleanSocketBuff() {
    char buffer[kDrainBufferBytes] = {};
    for (const int fd : {handle_.load(), companion_.fd}) {
        for (int drained = 0; drained < kDrainMaxDatagrams && fd >= 0 && handle_.load() != -1; ++drained) {
            pollfd waiter{fd, POLLIN, 0};
            if (::poll(&waiter, 1, 0) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            LOG(INFO) << "clean buffer recv num:" << n
                      << " buff:" << FQAPI::EscapeForLog(buffer, ::strnlen(buffer, static_cast<size_t>(n)));
        }
    }
}

void SocketUdp::CloseSock() { CloseHandles(); }

bool SocketUdp::DropEveryDatagram() {
    const std::vector<sock_filter> program = FQAPI::BuildDropAllProgram();
    sock_fprog code{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (::setsockopt(handle_.load(), SOL_SOCKET, SO_ATTACH_FILTER, &code, sizeof code) != 0) {
        LOG(ERROR) << "setsockopt(SO_ATTACH_FILTER) failed, errno=" << SocketErrorText(errno);
        return false;
    }
    // What queued before the filter: dropped unread.
    char buffer[kDrainBufferBytes];
    while (::recv(handle_.load(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
    return true;
}

void SocketUdp::StartAsyncRecvCharMsg(unsigned timeout_ms, RecvCharMsgCallback callback, void* user) {
    if (!callback) {
        LOG(ERROR) << "msgcb is null, please check first";
        return;
    }
    blocking_callback_ = std::move(callback);
    user_ = user;
    unsigned loop_ms = timeout_ms != 0 ? timeout_ms : kLoopIdleMs;
    RecvAsyncMsgTimeout(loop_ms);
}

void SocketUdp::RecvAsyncMsgTimeout(unsigned& timeout_ms) {
    if (!blocking_callback_) {
        LOG(ERROR) << "msgcb is null, please check first";
        return;
    }
    char buffer[kBlockingBufferBytes] = {};
    if (timeout_ms == 0) {
        return;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int fd = handle_.load();
        if (fd == -1) {
            return;
        }
        pollfd waiters[2] = {{fd, POLLIN | POLLPRI, 0}, {companion_.fd, POLLIN, 0}};
        const nfds_t count = companion_.fd >= 0 ? 2 : 1;
        // The last wait is only what is left, so the loop ends at its time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, kLoopIdleMs));
        const int ready = ::poll(waiters, count, wait_ms);
        int len = 0;
        bool stop = false;
        if (ready <= 0) {
            stop = blocking_callback_(nullptr, nullptr, len, this, user_);
        } else if (handle_.load() == -1) {
            ReportClosedMeanwhile();
            blocking_callback_(nullptr, nullptr, len, this, user_);
            return;
        } else {
            const bool main_ready = (waiters[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const nfds_t which = main_ready ? 0 : 1;
            if (main_ready || (count > 1 && waiters[1].revents != 0)) {
                std::memset(buffer, 0, sizeof buffer);
                const Received got =
                    ReceiveOne(waiters[which].fd, buffer, sizeof buffer, &remote_, which == 0 ? nullptr : &companion_);
                if (!got.ours) {
                    // A broadcast for another interface: not ours to report.
                } else if (got.n >= 1 && !got.truncated) {
                    const std::string ip = SockAddrToString(reinterpret_cast<const sockaddr*>(&remote_), false);
                    len = static_cast<int>(got.n);
                    stop = blocking_callback_(ip.c_str(), buffer, len, this, user_);
                } else if (got.n < 0 && got.error == ECONNREFUSED) {
                    // The peer's port went away (an ICMP port-unreachable): no reply yet.
                    stop = blocking_callback_(nullptr, nullptr, len, this, user_);
                } else {
                    ReportFailedReceive();
                    len = got.n > 0 ? -1 : static_cast<int>(got.n);
                    stop = blocking_callback_(nullptr, nullptr, len, this, user_);
                }
            } else if ((waiters[0].revents & POLLPRI) != 0) {
                if (ZQ_LOG_EVERY_N(500)) {
                    LOG(ERROR) << "socket exceptionSet";
                }
                stop = blocking_callback_(nullptr, nullptr, len, this, user_);
            }
        }
        if (stop) {
            if (ZQ_LOG_EVERY_N(500)) {
                LOG(INFO) << "msgcb return true before timeout, so break while";
            }
            return;
        }
        if (Clock::now() >= deadline) {
            return;
        }
    }
}

std::shared_ptr<SocketUdp::ReceiveState> SocketUdp::MakeReceiveState(unsigned timeout_ms, size_t buffer_size,
                                                                     unsigned gather_us) {
    auto state = std::make_shared<ReceiveState>();
    state->fd = handle_.load();
    state->companion = companion_;
    state->callback = thread_callback_;
    state->user = user_;
    state->ip = SockAddrToString(reinterpret_cast<const sockaddr*>(&remote_), false);
    const bool loopback =
        state->ip.find("127.0.0.1") != std::string::npos || remote_ip_.find("127.0.0.1") != std::string::npos;
    state->buffer_size = buffer_size != 0 ? std::min(buffer_size, kMaxDatagramBytes)
                         : loopback       ? kLoopbackThreadBufferBytes
                                          : kThreadBufferBytes;
    state->timeout_ms = timeout_ms;
    state->gather_us = std::min(gather_us, kMaxGatherUs);
    return state;
}

bool SocketUdp::OnOwnReceiveLoop() const {
    if (t_looping != this) {
        return false;
    }
    LOG(ERROR) << "a receive loop cannot be started from the socket's own receive loop";
    return true;
}

bool SocketUdp::StartSyncRecvCharMsg(RecvCharMsgCallback callback, void* user, unsigned timeout_ms, size_t buffer_size,
                                     unsigned gather_us, ReceivePlacement placement) {
    if (!callback) {
        LOG(ERROR) << "msgcb is null, please check first";
        return false;
    }
    if (OnOwnReceiveLoop()) {
        return false;
    }
    JoinReceiveThread();
    thread_callback_ = std::move(callback);
    user_ = user;
    std::shared_ptr<ReceiveState> state =
        MakeReceiveState(timeout_ms != 0 ? timeout_ms : kLoopIdleMs, buffer_size, gather_us);
    if (placement.predict && placement.take) {
        state->placement = std::move(placement);
    }
    receive_ = state;
    try {
        receive_thread_ = std::thread([state, this] {
            RunReceiveLoop(*state, this);
            state->Finish();
        });
    } catch (...) {
        state->run.store(0);
        state->Finish();
        receive_.reset();
        throw;
    }
    return true;
}

bool SocketUdp::RecvSyncMsgTimeout(unsigned& timeout_ms) {
    if (!thread_callback_) {
        LOG(ERROR) << "msgcb is null, please check first";
        return false;
    }
    if (OnOwnReceiveLoop()) {
        return false;
    }
    if (timeout_ms == 0) {
        timeout_ms = kLoopIdleMs;
    }
    JoinReceiveThread();
    std::shared_ptr<ReceiveState> state = MakeReceiveState(timeout_ms);
    receive_ = state;
    RunReceiveLoop(*state, this);
    state->Finish();
    return true;
}

namespace {

// The receive thread's buffers: kBatch datagrams of one size, read by one
// recvmmsg.  A datagram aimed at a place is read in three parts: its head
// into its buffer, then up to the place's room at the place, the rest into
// its buffer after the head.  Made once per loop.
class ReceiveBatch {
public:
    explicit ReceiveBatch(size_t size)
        : size_(size), storage_(size * kBatch), parts_(kBatch * kParts), headers_(kBatch), places_(kBatch) {
        for (unsigned i = 0; i < kBatch; ++i) {
            headers_[i].msg_hdr = msghdr{};
            headers_[i].msg_hdr.msg_iov = &parts_[i * kParts];
        }
        Aim(0);
    }
    mmsghdr* headers() { return headers_.data(); }
    char* data(unsigned i) { return &storage_[i * size_]; }
    size_t size() const { return size_; }
    ReceivePlace* places() { return places_.data(); }

    // The first `aimed` datagrams at their places (up to the first whose
    // head and room exceed a buffer), the others whole; how many were aimed.
    unsigned Aim(unsigned aimed) {
        unsigned used = 0;
        for (unsigned i = 0; i < kBatch; ++i) {
            iovec* part = &parts_[i * kParts];
            const ReceivePlace& place = places_[i];
            if (i == used && i < aimed && place.head + place.room <= size_) {
                part[0] = iovec{data(i), place.head};
                part[1] = iovec{place.at, place.room};
                part[2] = iovec{data(i) + place.head, size_ - place.head - place.room};
                headers_[i].msg_hdr.msg_iovlen = kParts;
                ++used;
            } else {
                part[0] = iovec{data(i), size_};
                headers_[i].msg_hdr.msg_iovlen = 1;
            }
        }
        return used;
    }
    // Datagram i whole in its buffer again, from wherever its parts went.
    void Gather(unsigned i) {
        const ReceivePlace& place = places_[i];
        const size_t length = headers_[i].msg_len;
        if (headers_[i].msg_hdr.msg_iovlen != kParts || length <= place.head) {
            return;
        }
        const size_t placed = std::min(length - place.head, place.room);
        char* body = data(i) + place.head;
        std::memmove(body + placed, body, length - place.head - placed);
        std::memcpy(body, place.at, placed);
    }

private:
    static constexpr unsigned kParts = 3;
    size_t size_;
    std::vector<char> storage_;
    std::vector<iovec> parts_;
    std::vector<mmsghdr> headers_;
    std::vector<ReceivePlace> places_;
};

}  // namespace

void SocketUdp::RunReceiveLoop(ReceiveState& state, SocketUdp* self) {
    struct Looping {
        explicit Looping(const SocketUdp* self) : outer(t_looping) { t_looping = self; }
        ~Looping() { t_looping = outer; }
        const SocketUdp* outer;  // a loop of another socket whose callback runs this one
    } looping(self);
    std::string thread_id;
    if (ZQ_LOG_FIRST_N(5)) {
        thread_id = ThreadIdText();
        LOG(INFO) << "enter RecvCharUdpMsg, threadid:" << thread_id
                  << "  socket select timeout_s:" << state.timeout_ms / 1000
                  << "  timeout_us:" << (state.timeout_ms % 1000) * 1000;
    }
    ReceiveBatch batch(state.buffer_size);
    pollfd waiters[2] = {{state.fd, POLLIN, 0}, {state.companion.fd, POLLIN, 0}};
    const nfds_t count = state.companion.fd >= 0 ? 2 : 1;
    const char* ip = state.ip.c_str();
    int len = 0;
    auto running = [&state] { return state.run.load(std::memory_order_acquire) != 0; };
    auto delivering = [&state] { return state.run.load(std::memory_order_acquire) == kReceiveRead; };
    // A datagram that is empty or longer than the buffer is a failed
    // receive, told with a length of -1, not a silent wait: a camera's junk
    // amid a frame's packets must not end the frame.  Once failed receives
    // alone have filled a whole time-out, the idle call comes all the same.
    bool failing = false;
    Clock::time_point failing_since;
    auto idle = [&] {
        failing = false;
        len = 0;
        state.callback(nullptr, nullptr, len, self, state.user);
    };
    auto failed = [&] {
        ReportFailedReceive();
        len = -1;
        state.callback(nullptr, nullptr, len, self, state.user);
        const Clock::time_point now = Clock::now();
        if (!failing) {
            failing = true;
            failing_since = now;
        } else if (now - failing_since >= std::chrono::milliseconds(state.timeout_ms)) {
            idle();
        }
    };

    // After a read that found datagrams, a busy socket is read again after
    // a nap of gather_us instead of a wait that the next datagram ends: one
    // wake-up then serves every datagram of the nap, not one each.  A read
    // that finds nothing goes back to waiting.
    bool gathering = false;
    const bool placing = static_cast<bool>(state.placement.predict);
    while (running() && state.fd >= 0) {
        if (!delivering()) {
            // Held: what arrives stays queued until the loop resumes (a
            // batch already read when the hold came is still handed on).
            ::poll(nullptr, 0, kHoldStepMs);
            gathering = false;
            continue;
        }
        if (gathering) {
            const timespec nap{0, static_cast<long>(state.gather_us) * 1000};
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
            if (!running()) {
                break;
            }
            if (!delivering()) {
                continue;
            }
            if (count > 1) {
                ::poll(waiters, count, 0);
            } else {
                waiters[0].revents = POLLIN;
            }
        } else {
            const int ready = ::poll(waiters, count, ClampMs(state.timeout_ms));
            if (!running()) {
                break;
            }
            if (!delivering()) {
                continue;  // held during the wait
            }
            if (ready <= 0) {
                idle();
                continue;
            }
        }
        int read = 0;
        for (int round = 0; round < kDrainRounds && waiters[0].revents != 0; ++round) {
            const unsigned aimed =
                batch.Aim(placing ? std::min(state.placement.predict(batch.places(), kBatch), kBatch) : 0);
            const int got = ::recvmmsg(state.fd, batch.headers(), kBatch, MSG_DONTWAIT, nullptr);
            if (got < 0) {
                const int error = errno;
                if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
                    // A refusal (ICMP port-unreachable from a restarting
                    // camera) is no data; anything else a failed receive.
                    if (error != ECONNREFUSED) {
                        ReportFailedReceive();
                    }
                    idle();
                }
                break;
            }
            read += got;
            // Aimed datagrams are taken where they lie until the first that
            // is not what was predicted; from it on each is gathered whole
            // first, before any of them is handed on, as handing one on may
            // write where a later one lies.
            bool taking = aimed > 0;
            for (int i = 0; i < got && running(); ++i) {
                const unsigned index = static_cast<unsigned>(i);
                const mmsghdr& header = batch.headers()[i];
                if (header.msg_len == 0 || (header.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                    failed();
                    continue;
                }
                failing = false;
                len = static_cast<int>(header.msg_len);
                if (taking && index < aimed) {
                    if (state.placement.take(index, batch.data(index), len)) {
                        continue;
                    }
                    taking = false;
                    for (unsigned later = index; later < aimed && later < static_cast<unsigned>(got); ++later) {
                        batch.Gather(later);
                    }
                }
                state.callback(ip, batch.data(index), len, self, state.user);
            }
            if (got < static_cast<int>(kBatch) || !delivering()) {
                break;
            }
        }
        gathering = state.gather_us != 0 && read > 0;
        while (count > 1 && waiters[1].revents != 0 && delivering()) {
            const Received got = ReceiveOne(state.companion.fd, batch.data(0), batch.size(), nullptr, &state.companion);
            if (got.n < 0) {
                break;
            }
            if (!got.ours) {
                continue;
            }
            if (got.n == 0 || got.truncated) {
                failed();
            } else {
                failing = false;
                len = static_cast<int>(got.n);
                state.callback(ip, batch.data(0), len, self, state.user);
            }
        }
    }
    if (ZQ_LOG_FIRST_N(5)) {
        LOG(INFO) << "!!!!leave RecvCharUdpMsg, threadid:" << (thread_id.empty() ? ThreadIdText() : thread_id);
    }
}
