/*
 * Converts IPv4 and MAC addresses between text, numbers and socket structures, opens the
 * emulator's UDP and TCP sockets, and asks the system about interfaces and network namespaces.
 * IPv4 addresses stay in host byte order throughout; MakeSockaddr swaps them for the network and
 * SockaddrIp swaps them back. Malformed text gives an empty optional, while a socket that cannot
 * be made ready throws. Each new socket is held by a UniqueFd from the start, so a throw halfway
 * through the setup still closes it.
 */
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
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace zqemu {

// Reads at most three digits per part, so the value cannot overflow. A fourth digit stays unread
// and then fails the dot check or the final length check. Leading zeros are still decimal: "010"
// is 10.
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

// Separators are dropped wherever they stand, so only the twelve hex digits decide:
// "aabb:ccdd-eeff" is accepted too.
std::optional<Mac> ParseMac(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == '-') {
            continue;
        }
        // The cast matters: isxdigit is undefined for a negative char, which bytes above 127 can
        // be.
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
        // stoul cannot throw here, because every character has already passed the hex digit check.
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

// Fills from the last byte backwards, the inverse of MacToNumber. Bits above the lowest 48 are
// dropped.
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
        // An entry may carry no address at all, and the family must be known before the cast to
        // sockaddr_in below.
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

namespace {

// The network namespace of `path` (a /proc/.../ns/net link), or nothing when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> NamespaceOf(const std::string& path) {
    // stat follows the link to the namespace itself; device and inode together identify it, so two
    // equal pairs mean the same namespace.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::make_pair(info.st_dev, info.st_ino);
}

// The parent of process `pid`, from /proc/<pid>/stat, or 0.
pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) {
        return 0;
    }
    char state = 0;
    int parent = 0;
    // The state letter and the parent's pid follow the name: "42 (my) app) S 17" leaves " S 17",
    // so the parent is 17. An unreadable file gives empty text and has already returned 0 above.
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
        return 0;
    }
    return parent;
}

}  // namespace

bool InTestNamespace() {
    // A namespace someone made here: the calling thread's differs from the
    // process's own main thread (a test thread that entered a camera side)
    // or from an ancestor's (a program started inside one).  When nothing
    // can be compared, the answer is no.
    auto own = NamespaceOf("/proc/thread-self/ns/net");
    if (!own) {
        return false;
    }
    auto main_thread = NamespaceOf("/proc/self/ns/net");
    if (main_thread && *main_thread != *own) {
        return true;
    }
    pid_t ancestor = getppid();
    // Climbs at most 64 generations and stops before pid 1. A 0 from ParentOf ends the loop as
    // well, so a process that exits meanwhile does no harm.
    for (int depth = 0; depth < 64 && ancestor > 1; ++depth) {
        auto theirs = NamespaceOf("/proc/" + std::to_string(ancestor) + "/ns/net");
        if (!theirs) {
            return false;
        }
        if (*theirs != *own) {
            return true;
        }
        ancestor = ParentOf(ancestor);
    }
    return false;
}

// Closes the descriptor held so far before taking the new one, so `fd` must not be the one already
// held. Without an argument it only closes and leaves the object empty.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string ErrnoText() {
    // Copied first, since the string calls below may themselves change errno.
    int code = errno;
    return std::to_string(code) + " " + std::strerror(code);
}

namespace {

// Call it directly after the failed call, while errno still belongs to it. The message is built
// before unwinding closes the caller's socket.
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
    // The reuse option must be set before bind, which is the call that checks for address
    // conflicts.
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
    // Up to 16 connections may wait to be accepted. The socket is non-blocking, so accept returns
    // at once when none is waiting.
    if (listen(fd.Get(), 16) != 0) {
        ThrowSocketError("tcp listen", ip, port);
    }
    return fd;
}

}  // namespace zqemu
