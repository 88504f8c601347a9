#include "emulator/net_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zqemu {

std::optional<uint32_t> ParseIpv4(const std::string& text) {
    uint32_t ip = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
        size_t digits = 0;
        uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value > 255) {
            return std::nullopt;
        }
        ip = (ip << 8) | value;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return ip;
}

std::string FormatIpv4(uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return text;
}

std::optional<Mac> ParseMac(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == '-') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        digits += c;
    }
    if (digits.size() != 12) {
        return std::nullopt;
    }
    Mac mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        mac[i] = static_cast<uint8_t>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
    }
    return mac;
}

std::string FormatMac(const Mac& mac, char separator) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i > 0 && separator != '\0') {
            text += separator;
        }
        std::snprintf(pair, sizeof(pair), "%02x", mac[i]);
        text += pair;
    }
    return text;
}

uint64_t MacToNumber(const Mac& mac) {
    uint64_t number = 0;
    for (uint8_t byte : mac) {
        number = (number << 8) | byte;
    }
    return number;
}

Mac NumberToMac(uint64_t number) {
    Mac mac{};
    for (int i = 5; i >= 0; --i) {
        mac[static_cast<size_t>(i)] = static_cast<uint8_t>(number & 0xFF);
        number >>= 8;
    }
    return mac;
}

sockaddr_in MakeSockaddr(uint32_t ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

std::string FormatEndpoint(const sockaddr_in& address) {
    return FormatIpv4(SockaddrIp(address)) + ":" + std::to_string(SockaddrPort(address));
}

int InterfaceIndexOf(uint32_t ip) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return 0;
    }
    int index = 0;
    int loopback = 0;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        uint32_t address = SockaddrIp(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr));
        if (address == ip) {
            index = static_cast<int>(if_nametoindex(entry->ifa_name));
            break;
        }
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && loopback == 0) {
            loopback = static_cast<int>(if_nametoindex(entry->ifa_name));
        }
    }
    freeifaddrs(list);
    if (index == 0 && (ip >> 24) == 127) {
        index = loopback;
    }
    return index;
}

bool InTestNamespace() {
    struct stat own {};
    struct stat init {};
    if (stat("/proc/thread-self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) {
        return false;
    }
    return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string ErrnoText() {
    int code = errno;
    return std::to_string(code) + " " + std::strerror(code);
}

namespace {

[[noreturn]] void ThrowSocketError(const char* what, uint32_t ip, uint16_t port) {
    throw std::runtime_error(std::string(what) + " " + FormatIpv4(ip) + ":" + std::to_string(port) +
                             " failed, errno=" + ErrnoText());
}

void SetFlag(int fd, int level, int option) {
    int one = 1;
    setsockopt(fd, level, option, &one, sizeof(one));
}

}  // namespace

UniqueFd BindUdp(uint32_t ip, uint16_t port, bool shared, bool broadcast) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        ThrowSocketError("udp socket for", ip, port);
    }
    if (shared) {
        SetFlag(fd.Get(), SOL_SOCKET, SO_REUSEADDR);
    }
    if (broadcast) {
        SetFlag(fd.Get(), SOL_SOCKET, SO_BROADCAST);
    }
    SetFlag(fd.Get(), IPPROTO_IP, IP_PKTINFO);
    sockaddr_in address = MakeSockaddr(ip, port);
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ThrowSocketError("udp bind", ip, port);
    }
    return fd;
}

UniqueFd ListenTcp(uint32_t ip, uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        ThrowSocketError("tcp socket for", ip, port);
    }
    SetFlag(fd.Get(), SOL_SOCKET, SO_REUSEADDR);
    sockaddr_in address = MakeSockaddr(ip, port);
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ThrowSocketError("tcp bind", ip, port);
    }
    if (listen(fd.Get(), 16) != 0) {
        ThrowSocketError("tcp listen", ip, port);
    }
    return fd;
}

}  // namespace zqemu
