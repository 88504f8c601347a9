/*
 * Keeps one UDP socket in a multicast group: received datagrams go to a callback on a receive
 * thread, and sends go to the same group and port. start() prepares the socket step by step and
 * then launches work_recv(). The callback and user pointer are plain members, so they are set
 * before the thread begins and stay unchanged while it runs. The atomic descriptor tells whether
 * the channel is started, and the atomic flag asks the loop to end. stop() joins the thread before
 * it closes the descriptor.
 */
#include "api/network/multicast_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"

namespace {

constexpr uint64_t kLogEvery = 1800;

// Number and system text together, such as "98 Address already in use" on Linux.
std::string ErrnoText(int error) { return std::to_string(error) + " " + std::system_category().message(error); }

}  // namespace

MutlicastUdp::MutlicastUdp(std::string mutlicast_addr, std::string local_addr, unsigned port)
    : port_(port), mutlicast_addr_(std::move(mutlicast_addr)), local_addr_(std::move(local_addr)) {}

// A std::thread still joinable at its destruction would terminate the process, so the join happens
// here at the latest.
MutlicastUdp::~MutlicastUdp() { stop(); }

// A null callback is refused before anything is touched, so a running channel goes on; a failure
// after that leaves the channel stopped.
bool MutlicastUdp::start(MsgCallback msgcb, void* user, unsigned /*timeout*/) {
    if (!msgcb) {
        LOG(ERROR) << " start failed, msgcb is NULL";
        return false;
    }
    if (sock_.load() != kInvalidSocket) {
        stop();
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(ERROR) << "create datagram socket error, error " << errno;
        return false;
    }
    // Stored before the options are set, since stop() finds the descriptor here: a failing step
    // below closes it through stop(), which skips the join while no thread exists.
    sock_.store(fd);

    const int on = 1;
    // Has to precede bind(), which is where the kernel decides whether the port may be shared.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        LOG(ERROR) << "set datagram socket SO_REUSEADDR errno=" << ErrnoText(errno);
        stop();
        return false;
    }
    // Linux hands a socket bound to the wildcard address the group's traffic
    // of every interface on which any socket of the host joined the group;
    // this channel wants only its own interface's.
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) {
        LOG(ERROR) << "set datagram socket IP_MULTICAST_ALL errno=" << ErrnoText(errno);
        stop();
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        LOG(ERROR) << "bind datagram socket errno=" << ErrnoText(errno);
        stop();
        return false;
    }
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr(mutlicast_addr_.c_str());
    // The local address selects the interface that joins. inet_addr() already returns network
    // order, so no htonl() is applied.
    membership.imr_interface.s_addr = ::inet_addr(local_addr_.c_str());
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        LOG(ERROR) << "add multicast group error, mutlicast_addr_:" << mutlicast_addr_ << " local_addr_:" << local_addr_
                   << " errno = " << ErrnoText(errno);
        stop();
        return false;
    }
    // Closing a socket does not wake a receive blocked on it here; stop()
    // shuts it down, and the time-out bounds the wait should that not reach it.
    timeval receive_timeout{};
    // 500 ms become 500000 microseconds. tv_usec must stay below 1000000, so a time-out of a
    // second or more would have to use tv_sec as well.
    receive_timeout.tv_usec = kReceiveTimeoutMs * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);

    msgcb_ = std::move(msgcb);
    user_ = user;
    // An earlier stop() leaves the flag true; uncleared, the new thread would leave at its first
    // check.
    stop_.exchange(false);
    try {
        recvthread_ = std::thread(&MutlicastUdp::work_recv, this);
    } catch (const std::system_error& error) {
        LOG(ERROR) << "occur recvthread_ exception, udp port:" << port_ << " " << error.what();
        stop();
        return false;
    }
    return true;
}

void MutlicastUdp::work_recv() {
    char buffer[kReceiveBufferSize];
    const std::string ip;  // the sender's address is never asked for
    const int fd = sock_.load();
    if (fd != kInvalidSocket) {
        for (;;) {
            if (stop_.load()) {
                LOG(WARNING) << " recvthread_ exit... udp port:" << port_;
                break;
            }
            if (sock_.load() == kInvalidSocket) {
                LOG(ERROR) << " socket has't been closed when read datagram message";
                stop_.exchange(true);
                break;
            }
            // Zeroed first: a reader of the datagram sees zeros past its end.
            std::memset(buffer, 0, sizeof buffer);
            const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
            // An expired time-out (-1), a shutdown or an empty datagram (0) brings no callback,
            // just another look at the flag. A datagram over 1472 bytes is cut to the buffer and
            // reported as 1472, and one that fills the buffer has no zero after it.
            if (received > 0 && msgcb_) {
                int length = static_cast<int>(received);
                msgcb_(ip.c_str(), buffer, length, user_);
            }
            if (stop_.load()) {  // stop() shut the socket down
                break;
            }
        }
    }
    LOG(INFO) << " leave work_recv, udp port:" << port_;
}

// The outgoing interface is set again before each send. Loopback and TTL keep their defaults, so
// on Linux the channel's own datagrams can come back to its callback, and they do not pass a
// router (TTL 1).
bool MutlicastUdp::sendmsg(const char* data, int len) {
    if (data == nullptr || len < 1) {
        LOG(ERROR) << " send msg fail, input param illegal";
        return false;
    }
    const int fd = sock_.load();
    if (fd == kInvalidSocket) {
        LOG(ERROR) << " socket has close...";
        return false;
    }
    in_addr interface_addr{};
    interface_addr.s_addr = ::inet_addr(local_addr_.c_str());
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_addr, sizeof interface_addr) != 0) {
        if (ZQ_LOG_EVERY_N(kLogEvery)) {
            LOG(ERROR) << " set local interface error";
        }
        return false;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = ::inet_addr(mutlicast_addr_.c_str());
    group.sin_port = htons(static_cast<uint16_t>(port_));
    const ssize_t sent = ::sendto(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&group), sizeof group);
    if (sent < 0 || sent != len) {
        LOG(ERROR) << "send datagram message error";
        return false;
    }
    return true;
}

void MutlicastUdp::stop() {
    const int fd = sock_.load();
    if (fd == kInvalidSocket) {
        return;
    }
    // The flag is raised before the shutdown, so the woken thread finds it set; in the other order
    // it could loop on receives that return 0 at once. The shutdown's result is not read: Linux
    // reports ENOTCONN for an unconnected UDP socket and still wakes the receive.
    if (recvthread_.joinable()) {
        LOG(INFO) << " stop recv heart, udp port:" << port_;
        stop_.exchange(true);
        // Wakes a receive blocked on the socket (it returns 0).
        ::shutdown(fd, SHUT_RDWR);
        FQAPI::JoinThread(recvthread_);
    }
    // Released only after the join: the number cannot be reused under a
    // receive still running.
    ::close(fd);
    sock_.store(kInvalidSocket);
}
