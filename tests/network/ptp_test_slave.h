// A scripted PTP slave for the camera side of a test: it joins the PTP group
// on the event and general ports, collects what arrives and sends Delay_Req.
// It reads and writes the bytes by hand, from the message layouts, so a fault
// in the library's packers cannot hide on both sides.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace zqtest {

constexpr uint16_t kPtpEventPort = 31900;
constexpr uint16_t kPtpGeneralPort = 32000;
constexpr const char* kPtpGroup = "224.0.1.129";

// One received message with the fields a slave reads.
struct SlaveMessage {
    uint16_t port = 0;  // the port it arrived on
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point arrived;
    int64_t arrived_wall_ns = 0;

    uint8_t type() const { return bytes.empty() ? 0xFF : bytes[0] & 0x0F; }
    uint64_t Be(size_t offset, size_t width) const {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            value = (value << 8) | (offset + i < bytes.size() ? bytes[offset + i] : 0);
        }
        return value;
    }
    uint16_t sequence() const { return static_cast<uint16_t>(Be(30, 2)); }
    uint16_t source_port() const { return static_cast<uint16_t>(Be(28, 2)); }
    uint64_t clock_identity() const { return Be(20, 8); }
    // The time stamp at offset 34 in nanoseconds since 1970.
    int64_t timestamp_ns() const {
        return static_cast<int64_t>(Be(34, 6)) * 1000000000LL + static_cast<int64_t>(Be(40, 4));
    }
};

inline int64_t WallNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class PtpSlave {
public:
    // Call on a thread inside the camera's namespace: the sockets belong to it.
    explicit PtpSlave(const std::string& camera_ip) : ip_(camera_ip) {
        event_ = Open(kPtpEventPort);
        general_ = Open(kPtpGeneralPort);
    }
    ~PtpSlave() {
        for (int fd : {event_, general_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    PtpSlave(const PtpSlave&) = delete;
    PtpSlave& operator=(const PtpSlave&) = delete;

    bool ok() const { return event_ >= 0 && general_ >= 0; }

    // The next message on either port within `limit`; false at the limit.
    bool Receive(SlaveMessage* message, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) {
                return false;
            }
            pollfd fds[2] = {{event_, POLLIN, 0}, {general_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count()) + 1) <= 0) {
                continue;  // the deadline check ends the loop
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & POLLIN) {
                    uint8_t buffer[1500];
                    const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                    if (n < 0) {
                        continue;
                    }
                    message->port = i == 0 ? kPtpEventPort : kPtpGeneralPort;
                    message->bytes.assign(buffer, buffer + n);
                    message->arrived = std::chrono::steady_clock::now();
                    message->arrived_wall_ns = WallNowNs();
                    return true;
                }
            }
        }
    }

    // Receives until `wanted` holds for a message (kept in *message), within
    // `limit`.  Every message seen is also appended to `seen` when given.
    bool ReceiveUntil(const std::function<bool(const SlaveMessage&)>& wanted, SlaveMessage* message,
                      std::chrono::milliseconds limit, std::vector<SlaveMessage>* seen = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Receive(message, left)) {
                return false;
            }
            if (seen != nullptr) {
                seen->push_back(*message);
            }
            if (wanted(*message)) {
                return true;
            }
        }
    }

    // A Delay_Req of `length` bytes (44 as sent by cameras) to the group on
    // the event port; byte 0 is `first_byte` (messageType 1 in the low bits).
    bool SendDelayReq(uint8_t domain, uint64_t identity, uint16_t port_number, uint16_t sequence, size_t length = 44,
                      uint8_t first_byte = 0x01) {
        uint8_t request[44] = {};
        request[0] = first_byte;
        request[1] = 0x02;  // versionPTP
        request[2] = 0;
        request[3] = 44;  // messageLength
        request[4] = domain;
        for (int i = 0; i < 8; ++i) {
            request[20 + i] = static_cast<uint8_t>(identity >> (56 - 8 * i));
        }
        request[28] = static_cast<uint8_t>(port_number >> 8);
        request[29] = static_cast<uint8_t>(port_number);
        request[30] = static_cast<uint8_t>(sequence >> 8);
        request[31] = static_cast<uint8_t>(sequence);
        request[32] = 0x01;  // controlField
        request[33] = 0x7F;  // logMessageInterval
        return Send(request, length < sizeof request ? length : sizeof request, kPtpEventPort);
    }

    bool Send(const uint8_t* data, size_t length, uint16_t port) {
        in_addr interface_addr{};
        interface_addr.s_addr = ::inet_addr(ip_.c_str());
        ::setsockopt(event_, IPPROTO_IP, IP_MULTICAST_IF, &interface_addr, sizeof interface_addr);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_addr.s_addr = ::inet_addr(kPtpGroup);
        group.sin_port = htons(port);
        return ::sendto(event_, data, length, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) ==
               static_cast<ssize_t>(length);
    }

private:
    int Open(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The slave does not want its own requests back.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(port);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ::inet_addr(kPtpGroup);
        membership.imr_interface.s_addr = ::inet_addr(ip_.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::string ip_;
    int event_ = -1;
    int general_ = -1;
};

// A slave made on a thread inside `camera`.
inline std::unique_ptr<PtpSlave> MakeSlave(const Netns& camera, const std::string& ip) {
    std::unique_ptr<PtpSlave> slave;
    camera.Thread([&] { slave = std::make_unique<PtpSlave>(ip); }).join();
    return slave;
}

// The EUI-64 of a MAC text as the master builds its identity: the first three
// bytes, FF FE, the last three.
inline uint64_t Eui64OfMac(const std::string& mac) {
    unsigned b[6] = {};
    std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    uint64_t identity = 0;
    const unsigned bytes[8] = {b[0], b[1], b[2], 0xFF, 0xFE, b[3], b[4], b[5]};
    for (unsigned byte : bytes) {
        identity = (identity << 8) | byte;
    }
    return identity;
}

}  // namespace zqtest
