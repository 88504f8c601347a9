// What the emulator's tests share: the emulator on a loopback range of its
// own, and a plain UDP client.  Nothing here uses the SDK's code: the
// tests write the host's side of each exchange themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/net_util.h"

namespace zqemu_test {

using Bytes = std::vector<uint8_t>;

// Starts an emulator whose cameras `add` places from `base` on (base + i),
// base a random 127.x.y.1 so tests running at the same time on this host
// do not meet; a range that is taken (the bind fails) is given up for
// another one, a bounded number of times.
inline std::unique_ptr<zqemu::Emulator> StartOnLoopback(const std::function<void(zqemu::Emulator&, uint32_t base)>& add,
                                                        uint32_t* base_out = nullptr) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<uint32_t> second(64, 250);
    std::uniform_int_distribution<uint32_t> third(0, 255);
    std::string last_error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint32_t base = (127u << 24) | (second(random) << 16) | (third(random) << 8) | 1u;
        auto emulator = std::make_unique<zqemu::Emulator>();
        add(*emulator, base);
        try {
            emulator->Start();
        } catch (const std::exception& error) {
            last_error = error.what();
            continue;
        }
        if (base_out != nullptr) {
            *base_out = base;
        }
        return emulator;
    }
    throw std::runtime_error("no free loopback range: " + last_error);
}

inline zqemu::Identity GvcpIdentity(uint32_t ip, uint64_t mac) {
    zqemu::Identity id;
    id.family = zqemu::Family::kGvcp;
    id.ip = ip;
    id.mac = zqemu::NumberToMac(mac);
    id.gateway = (ip & 0xFFFFFF00u) | 1;
    return id;
}

inline zqemu::Identity SecondIdentity(uint32_t ip, uint64_t mac, const std::string& camera_id) {
    zqemu::Identity id = GvcpIdentity(ip, mac);
    id.family = zqemu::Family::kSecond;
    id.camera_id = camera_id;
    return id;
}

// A UDP socket on 127.0.0.1 with a bounded receive.
class UdpClient {
public:
    UdpClient() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local = zqemu::MakeSockaddr(0x7F000001u, 0);
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }

    void SendTo(uint32_t ip, uint16_t port, const Bytes& bytes) const {
        sockaddr_in to = zqemu::MakeSockaddr(ip, port);
        sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    void SendTo(uint32_t ip, uint16_t port, const std::string& text) const {
        SendTo(ip, port, Bytes(text.begin(), text.end()));
    }

    // Room for `bytes` of datagrams not yet received (beyond the system's
    // limit where the process may).
    void SetReceiveBuffer(int bytes) const {
        if (setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
            setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        }
    }

    // The next datagram within `timeout`, with its sender.
    std::optional<Bytes> Receive(std::chrono::milliseconds timeout, sockaddr_in* from = nullptr) const {
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Bytes buffer(65536);
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        ssize_t got =
            recvfrom(fd_.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<size_t>(got));
        if (from != nullptr) {
            *from = sender;
        }
        return buffer;
    }

    // Sends `request(attempt)` to ip:port until an answer comes (at most 20
    // tries, 100 ms each): for a camera that is moving to that address.
    std::optional<Bytes> AskUntilAnswered(uint32_t ip, uint16_t port, const std::function<Bytes(int)>& request,
                                          sockaddr_in* from = nullptr) const {
        for (int attempt = 0; attempt < 20; ++attempt) {
            SendTo(ip, port, request(attempt));
            if (auto answer = Receive(std::chrono::milliseconds(100), from)) {
                return answer;
            }
        }
        return std::nullopt;
    }

    uint16_t Port() const {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

private:
    zqemu::UniqueFd fd_;
};

// A TCP connection to ip:port whose receives wait at most `timeout`; the
// descriptor is invalid, with the errno in *error, when the connect failed.
inline zqemu::UniqueFd ConnectTcp(uint32_t ip, uint16_t port, std::chrono::milliseconds timeout, int* error = nullptr) {
    zqemu::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to = zqemu::MakeSockaddr(ip, port);
    const bool connected = connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    if (error != nullptr) {
        *error = connected ? 0 : errno;
    }
    if (!connected) {
        fd.Reset();
    }
    return fd;
}

inline uint16_t Be16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
inline uint32_t Be32(const Bytes& b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
inline uint32_t Le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Text of a zero-padded field.
inline std::string FieldText(const Bytes& b, size_t at, size_t size) {
    std::string text(reinterpret_cast<const char*>(b.data() + at), size);
    return text.substr(0, text.find('\0'));
}

}  // namespace zqemu_test
