// Addresses, MAC texts and the few socket chores every front end shares.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zqemu {

using Mac = std::array<uint8_t, 6>;

// A dotted IPv4 text of exactly four decimal parts 0-255; host byte order.
std::optional<uint32_t> ParseIpv4(const std::string& text);
std::string FormatIpv4(uint32_t ip);

// "aa:bb:cc:dd:ee:ff", "aa-bb-..." or twelve bare hex digits.
std::optional<Mac> ParseMac(const std::string& text);
// Lower-case pairs joined by `separator` ('\0' joins them without one).
std::string FormatMac(const Mac& mac, char separator = ':');
// The MAC as a 48-bit number, byte 0 most significant.
uint64_t MacToNumber(const Mac& mac);
Mac NumberToMac(uint64_t number);

sockaddr_in MakeSockaddr(uint32_t ip, uint16_t port);
inline uint32_t SockaddrIp(const sockaddr_in& address) { return ntohl(address.sin_addr.s_addr); }
inline uint16_t SockaddrPort(const sockaddr_in& address) { return ntohs(address.sin_port); }
std::string FormatEndpoint(const sockaddr_in& address);

// The index of the interface that holds `ip` (127.0.0.0/8 counts as the
// loopback interface's), or 0 when no interface does.
int InterfaceIndexOf(uint32_t ip);

// True when the calling thread's network namespace is one a test made: it
// differs from the process's main thread's or from an ancestor process's.
// Only there may the emulator listen for and send broadcasts.
bool InTestNamespace();

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A UDP socket bound to ip:port with IP_PKTINFO on, so receives learn the
// interface and destination.  `shared` sets SO_REUSEADDR (the broadcast
// listeners: every emulator in a namespace hears every broadcast);
// `broadcast` sets SO_BROADCAST.  Throws std::runtime_error naming the
// address when the socket cannot be made or bound.
UniqueFd BindUdp(uint32_t ip, uint16_t port, bool shared, bool broadcast);

// A listening TCP socket on ip:port (SO_REUSEADDR, so a restarted camera
// can bind again while old connections linger).  Throws like BindUdp.
UniqueFd ListenTcp(uint32_t ip, uint16_t port);

// "errno text" of the last failed call.
std::string ErrnoText();

}  // namespace zqemu
