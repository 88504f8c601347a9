// Test helpers for the UDP socket: a plain POSIX peer socket and a recorder
// of receive callbacks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/network/socket_udp.h"

namespace zqtest {

// Builds an IPv4 socket address. The port comes in host byte order and is swapped here, while
// inet_pton already writes the address in network order, so sin_addr needs no htonl.
inline sockaddr_in Address(const std::string& ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

// A UDP socket of the test's own, bound to ip:port (0: any free port).
class UdpPeer {
public:
    // The constructor does not throw or assert when the bind fails. A test that depends on a given
    // port checks bound() before it relies on the peer.
    explicit UdpPeer(const std::string& ip = "127.0.0.1", uint16_t port = 0, bool broadcast = false) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The kernel refuses a send to a broadcast address unless the socket has asked for
        // SO_BROADCAST.
        if (broadcast) {
            ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        }
        sockaddr_in local = Address(ip, port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        // With port 0 the kernel picks the port during bind, so the address is read back from the
        // socket. port() then gives the number a test can send to, not 0.
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~UdpPeer() { ::close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor a second time, perhaps
    // after it had been reused.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    bool SendTo(const std::string& ip, uint16_t port, const std::string& data) const {
        const sockaddr_in to = Address(ip, port);
        // True means that the kernel took the whole datagram, not that it arrived.
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(data.size());
    }

    // One datagram within `limit`, with its sender.
    std::optional<std::string> Receive(std::chrono::milliseconds limit, sockaddr_in* from = nullptr) const {
        pollfd waiter{fd_, POLLIN, 0};
        // poll gives 0 on a timeout and -1 on an error or an interrupting signal, and both end as
        // nullopt. A limit of 0 ms just checks what is already queued, and a negative one would
        // wait without end.
        if (::poll(&waiter, 1, static_cast<int>(limit.count())) != 1) {
            return std::nullopt;
        }
        // An IPv4 UDP datagram carries at most 65507 bytes, so 70000 leaves room for the largest
        // one and recvfrom does not cut it.
        std::string data(70000, '\0');
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const ssize_t n = ::recvfrom(fd_, &data[0], data.size(), 0, reinterpret_cast<sockaddr*>(&sender), &size);
        // Zero is a valid result: an empty datagram comes back as an empty string, distinct from
        // the nullopt of a timeout or error.
        if (n < 0) {
            return std::nullopt;
        }
        if (from != nullptr) {
            *from = sender;
        }
        data.resize(static_cast<size_t>(n));
        return data;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

inline std::string IpText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// What one receive callback was called with.
struct RecvCall {
    // The null flags keep a null pointer apart from an empty text, since ip and data are empty
    // strings in both cases.
    bool null_ip = true;
    bool null_data = true;
    std::string ip;
    std::string data;
    // The length as passed in, even when it is zero or negative and data therefore stays empty.
    int len = 0;
    std::chrono::steady_clock::time_point at;
};

// Records the calls of a receive callback, for either loop.
class CallRecorder {
public:
    // The callback; it returns `result` (or what `decide` says, when given).
    RecvCharMsgCallback Callback(bool result = false) {
        // The lambda holds a plain pointer to this recorder, so the recorder must outlive the last
        // call of the callback. `result` is copied, so callbacks made with different answers can
        // feed the same recorder.
        return [this, result](const char* ip, const char* data, int& len, SocketUdp* socket, void* user) {
            RecvCall call;
            call.null_ip = ip == nullptr;
            call.null_data = data == nullptr;
            if (ip != nullptr) {
                call.ip = ip;
            }
            if (data != nullptr && len > 0) {
                // Copied by length, so zero bytes inside the data are kept and no terminator is
                // needed.
                call.data.assign(data, static_cast<size_t>(len));
            }
            call.len = len;
            // Taken before the lock, so waiting for another thread does not shift the recorded
            // time.
            call.at = std::chrono::steady_clock::now();
            bool answer = result;
            {
                // The three lists grow together under one lock, so index i in each refers to the
                // same call.
                std::lock_guard<std::mutex> lock(mutex_);
                sockets_.push_back(socket);
                users_.push_back(user);
                calls_.push_back(call);
                if (decide_) {
                    // Runs with mutex_ held, so `decide` must not call back into this recorder:
                    // the mutex is not recursive.
                    answer = decide_(call);
                }
            }
            // Notified after the lock is released, so a woken waiter can take the mutex at once.
            changed_.notify_all();
            return answer;
        };
    }

    // May be called while callbacks are running; the next recorded call uses the new function. An
    // empty function brings back the fixed result.
    void Decide(std::function<bool(const RecvCall&)> decide) {
        std::lock_guard<std::mutex> lock(mutex_);
        decide_ = std::move(decide);
    }

    std::vector<RecvCall> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<RecvCall> DataCalls() const {
        std::vector<RecvCall> found;
        // Calls() locks and returns a copy, so this method must not hold mutex_ itself.
        for (const RecvCall& call : Calls()) {
            if (!call.null_data) {
                found.push_back(call);
            }
        }
        return found;
    }
    std::vector<SocketUdp*> Sockets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sockets_;
    }
    std::vector<void*> Users() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return users_;
    }

    // Waits up to `limit` until `done` holds for the calls so far.
    bool WaitUntil(const std::function<bool(const std::vector<RecvCall>&)>& done, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        // `done` is tested first and again after wake-ups, with mutex_ held, so it must use its
        // argument and not the recorder's methods. If it already holds, there is no wait; if it
        // still fails at the limit, the result is false.
        return changed_.wait_for(lock, limit, [&] { return done(calls_); });
    }
    bool WaitForDataCalls(size_t count, std::chrono::milliseconds limit) {
        return WaitUntil(
            [count](const std::vector<RecvCall>& calls) {
                size_t n = 0;
                for (const RecvCall& call : calls) {
                    // Calls with null data are left out, so three calls of which one had null data
                    // count as 2.
                    n += call.null_data ? 0 : 1;
                }
                return n >= count;
            },
            limit);
    }

private:
    // Mutable so that the const getters can lock it; it guards the four members below except
    // changed_, which waits on it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecvCall> calls_;
    std::vector<SocketUdp*> sockets_;
    std::vector<void*> users_;
    std::function<bool(const RecvCall&)> decide_;
};

}  // namespace zqtest
