/*
 * Sets up one IPv4 TCP connection and moves bytes over it under deadlines. InitWithBindConn closes
 * any earlier descriptor, creates a new one, sets its options, binds and connects, and the
 * transfers then work on handle_. Send and ReceiveSome make non-blocking socket calls and do their
 * waiting in poll, so a single deadline can cover a transfer that takes many pieces. DoRequest and
 * RecvBuff both receive through ReceiveSome and pass its 0 or -3 on to their caller. The free
 * functions convert addresses, errno values and time-outs for the socket calls and log lines.
 */
#include "api/network/socket_tcp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>

#include "api/common/logging.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::string SockAddrToString(const sockaddr* address, bool with_port) {
    if (address == nullptr) {
        return std::string();
    }
    // Large enough for either family, and zeroed so that a failed inet_ntop leaves an empty text.
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    } else {
        return std::string();
    }
    std::string result(text);
    // An empty text stays empty here, so a failed conversion never yields a lone ":port".
    if (with_port && !result.empty()) {
        result += ":" + std::to_string(port);
    }
    return result;
}

std::string SocketErrorText(int code) { return std::to_string(code) + " " + std::generic_category().message(code); }

in_addr_t DottedToAddress(const std::string& ip) {
    in_addr address{};
    return inet_pton(AF_INET, ip.c_str(), &address) == 1 ? address.s_addr : INADDR_NONE;
}

timeval MillisecondsToTimeval(uint64_t timeout_ms) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    // The remainder is below 1000, which keeps tv_usec under one million as the socket options
    // require: 1500 ms becomes 1 s and 500000 us.
    value.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    return value;
}

void SetSendReceiveTimeouts(int fd, int timeout_ms) {
    // Clamped before the cast, since a negative int turned into uint64_t would become an enormous
    // time-out.
    const timeval timeout = MillisecondsToTimeval(static_cast<uint64_t>(std::max(timeout_ms, 0)));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        LOG(ERROR) << "setsockopt(SO_SNDTIMEO) failed, errno=" << SocketErrorText(errno);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        LOG(ERROR) << "setsockopt(SO_RCVTIMEO) failed, errno=" << SocketErrorText(errno);
    }
}

int BindIpv4(int fd, const std::string& local_ip, int port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (local_ip.empty()) {
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr) != 1) {
        // Returned directly because inet_pton does not set errno for malformed text.
        return EINVAL;
    }
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
}

SocketTcp::SocketTcp() = default;

SocketTcp::~SocketTcp() { Close(); }

void SocketTcp::Close() {
    if (handle_ != -1) {
        ::close(handle_);
        // Makes a repeated Close harmless: the destructor may run after a failed Connect, and
        // closing the old number again could hit a descriptor opened since.
        handle_ = -1;
    }
}

void SocketTcp::SetSock(int timeout_ms) {
    const int one = 1;
    // Has to come before bind to matter there: it lets a local port still in TIME_WAIT be bound
    // again. A failure of this or a later option is logged and the set-up goes on.
    if (::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        LOG(ERROR) << "setsockopt(SO_REUSEADDR) failed, errno=" << SocketErrorText(errno);
    }
    int current = 0;
    socklen_t size = sizeof current;
    if (::getsockopt(handle_, SOL_SOCKET, SO_SNDBUF, &current, &size) != 0) {
        LOG(ERROR) << "getsockopt(SO_SNDBUF) failed, errno=" << SocketErrorText(errno);
        current = 0;
    }
    // 128 times the current size, worked out in 64 bits; the kernel caps it
    // further at net.core.wmem_max.
    const int64_t wanted = static_cast<int64_t>(current) << 7;
    // Clamped to what the int option can hold: 16384 gives 2097152, while 20000000 would give
    // 2560000000 and is cut to INT_MAX.
    const int send_buffer = static_cast<int>(std::min<int64_t>(std::max<int64_t>(wanted, 0), INT_MAX));
    if (::setsockopt(handle_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0) {
        LOG(ERROR) << "setsockopt(SO_SNDBUF) failed, errno=" << SocketErrorText(errno);
    }
    SetSendReceiveTimeouts(handle_, timeout_ms);
    // Kept for Send, whose MSG_DONTWAIT calls are not held by SO_SNDTIMEO and so need a deadline
    // of their own.
    send_timeout_ms_ = std::max(timeout_ms, 0);
    LOG(INFO) << "setsockopt(SO_SNDBUF) socket_SendBuf=" << send_buffer;
}

bool SocketTcp::BindSock(const std::string& local_ip, int& port) {
    const int error = BindIpv4(handle_, local_ip, port);
    if (error != 0) {
        LOG(ERROR) << "bind localip failed, errno=" << SocketErrorText(error);
        return false;
    }
    if (port > 0) {
        return true;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        // The cleared family is not AF_INET, so after a failed getsockname the port keeps the
        // value passed in.
        bound = sockaddr_storage{};
    }
    if (bound.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    }
    LOG(WARNING) << "round bind tcp localport:" << port;
    return true;
}

bool SocketTcp::Connect(sockaddr_in& addr) {
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        connected_ = true;
        return true;
    }
    // Saved first, because building the log line may change errno.
    const int error = errno;
    LOG(ERROR) << "Failed to connect to remote " << SockAddrToString(reinterpret_cast<const sockaddr*>(&addr), true)
               << ", errno=" << SocketErrorText(error);
    Close();
    return false;
}

bool SocketTcp::InitWithBindConn(const std::string& local_ip, const std::string& remote_ip, int& local_port,
                                 int& remote_port, int timeout_ms) {
    if (remote_port <= 0) {
        remote_port = 9900;
    }
    Close();
    handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle_ < 0) {
        LOG(ERROR) << "create tcp socket failed, errno=" << SocketErrorText(errno);
        handle_ = -1;
        return false;
    }
    // Runs before bind and connect, as the address reuse acts at bind and the send time-out at
    // connect.
    SetSock(timeout_ms > 0 ? timeout_ms : 1000);
    remote_ = sockaddr_in{};
    remote_.sin_family = AF_INET;
    remote_.sin_port = htons(static_cast<uint16_t>(remote_port));
    remote_.sin_addr.s_addr = DottedToAddress(remote_ip);
    if (!BindSock(local_ip, local_port)) {
        LOG(ERROR) << "SOCKET: BindSock error, local ip " << local_ip << " local port: " << local_port;
        Close();
        return false;
    }
    if (!Connect(remote_)) {
        LOG(ERROR) << "SOCKET: Connect error, remote ip " << remote_ip << " remote port: " << remote_port;
        // No Close is needed here, unlike after a failed bind: Connect has already closed the
        // handle.
        return false;
    }
    return true;
}

bool SocketTcp::Send(const char* msg, int len) {
    if (msg == nullptr || len < 1) {
        LOG(ERROR) << "msg is NULL or msg len <= 0";
        return false;
    }
    if (!connected_) {
        LOG(ERROR) << "not connect before Send";
        return false;
    }
    // True only for the whole buffer, sent within one send time-out: a peer
    // that takes a little at a time gets no fresh time-out for each piece.
    const bool bounded = send_timeout_ms_ > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(send_timeout_ms_);
    int sent = 0;
    while (sent < len) {
        const ssize_t n = ::send(handle_, msg + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // errno is left as send set it, since DoRequest logs it after a false return.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired. Without a time-out
        // the -1 makes poll wait indefinitely.
        const int64_t left_ms =
            bounded ? std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count() : -1;
        if (bounded && left_ms <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd waiter{handle_, POLLOUT, 0};
        // Only a real poll error ends the loop here. After a time-out, an interruption or
        // readiness, the next send attempt and the deadline check decide.
        if (::poll(&waiter, 1, static_cast<int>(std::min<int64_t>(left_ms, INT_MAX))) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

int SocketTcp::ReceiveSome(char* buf, size_t size, Clock::time_point deadline, const char* where, size_t* got) {
    if (handle_ < 0) {
        LOG(ERROR) << "errno=" << SocketErrorText(EBADF) << " recv num:-1 error when " << where;
        return -3;
    }
    for (;;) {
        // Only the time left is waited for, however the bytes trickle in.
        const int64_t left_ms =
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd waiter{handle_, POLLIN, 0};
        // With no time left, poll still looks once without waiting, so bytes already queued are
        // taken even at an expired deadline.
        const int ready = ::poll(&waiter, 1, static_cast<int>(std::min<int64_t>(left_ms, INT_MAX)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            LOG(ERROR) << "errno=" << SocketErrorText(errno) << " recv num:" << ready << " error when " << where;
            return -3;
        }
        if (ready == 0) {
            LOG(ERROR) << "recv timeout when " << where;
            return -3;
        }
        // Readiness can prove false, and MSG_DONTWAIT then brings the loop back to the deadline
        // instead of blocking in recv. A hang-up or socket error also wakes poll and is told apart
        // by this call's result.
        const ssize_t n = ::recv(handle_, buf, size, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        // Means the peer closed only because size is above zero, which both callers ensure.
        if (n == 0) {
            LOG(ERROR) << "tcp socket server closed";
            return -3;
        }
        const int error = errno;
        if (error != EINTR && error != EWOULDBLOCK && error != EAGAIN) {
            LOG(ERROR) << "errno=" << SocketErrorText(error) << " recv num:" << n << " error when " << where;
            return -3;
        }
        LOG(ERROR) << " retry ";
    }
}

int SocketTcp::DoRequest(const char* data, int len, unsigned int timeout_ms, std::string& reply) {
    if (data == nullptr || len < 1) {
        LOG(ERROR) << "sent failed, input param illegal, dlen=" << len << " when DoRequest";
        return -1;
    }
    if (!Send(data, len)) {
        LOG(ERROR) << "sent failed, errno=" << SocketErrorText(errno) << " , dlen=" << len << " when DoRequest";
        return -2;
    }
    char buffer[1024] = {};
    size_t got = 0;
    const int rc =
        ReceiveSome(buffer, sizeof buffer, Clock::now() + std::chrono::milliseconds(timeout_ms), "DoRequest", &got);
    if (rc == 0) {
        // Assigned by length, so zero bytes in the answer are kept. On failure, reply stays as the
        // caller passed it.
        reply.assign(buffer, got);
    }
    return rc;
}

int SocketTcp::RecvBuff(char* buf, int len, unsigned int timeout_ms, bool all) {
    if (buf == nullptr || len < 1) {
        LOG(ERROR) << "recvbuff failed, input param illegal, len=" << len << " when RecvBuff";
        return -1;
    }
    // One deadline for the whole read.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t count = 0;
    const size_t wanted = static_cast<size_t>(len);
    while (count < wanted) {
        size_t got = 0;
        // Asks for no more than is missing, which leaves a following message in the socket: for
        // len 16, a first piece of 10 is followed by a request for 6. After a failure, buf may
        // already hold the earlier pieces.
        const int rc = ReceiveSome(buf + count, wanted - count, deadline, "RecvBuff", &got);
        if (rc != 0) {
            return rc;
        }
        if (!all) {
            return 0;
        }
        count += got;
    }
    return 0;
}
