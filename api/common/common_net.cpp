/*
 * Asks the system for its interfaces, reads and checks IPv4 texts, finds the local address that
 * reaches a camera, and reads the wall clock. CheckIsSmoothNetWork joins most of it: it resolves
 * the camera, collects the adapters through GetLocalAdapterInfo, and tries their addresses by
 * comparing subnets first and by PingTest, which wraps MyWinPing, second. Addresses are compared
 * as integers in host byte order and are turned to network order only for the echo. Interface data
 * is fetched anew by each call that needs it.
 */
#include "api/common/common_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "api/common/decimal_reader.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/platform/icmp_echo.h"

namespace FQAPI {

namespace {

// Gives an empty text for a null or non-IPv4 address, so a netmask pointer can be passed unchecked
// although the system may leave it null.
std::string Ipv4Text(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) {
        return std::string();
    }
    char text[INET_ADDRSTRLEN] = {};
    const in_addr& ip = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    return inet_ntop(AF_INET, &ip, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

bool IsLoopback(const ifaddrs* entry) { return (entry->ifa_flags & IFF_LOOPBACK) != 0; }

struct Adapter {
    std::string name;
    std::string mac;
    std::vector<std::pair<std::string, std::string>> addresses;  // address, netmask
};

// The host's non-loopback interfaces in the order the system lists them.
std::vector<Adapter> ListAdapters() {
    std::vector<Adapter> adapters;
    ifaddrs* list = nullptr;
    // A failed query looks to the callers like a host without adapters.
    if (getifaddrs(&list) != 0) {
        return adapters;
    }
    // The system lists an interface once per address, so its hardware address and IPv4 addresses
    // arrive as separate entries; this gathers them under one name. The returned reference holds
    // only until the next call, since push_back may move the adapters.
    auto find = [&adapters](const char* name) -> Adapter& {
        for (Adapter& adapter : adapters) {
            if (adapter.name == name) {
                return adapter;
            }
        }
        adapters.push_back(Adapter{name, std::string(), {}});
        return adapters.back();
    };
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry can come without an address, so that is tested before its family is read below.
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr || IsLoopback(entry)) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            Adapter& adapter = find(entry->ifa_name);
            // A shorter hardware address leaves the MAC text empty, though the adapter itself is
            // still listed.
            if (link->sll_halen >= 6) {
                // Six pairs of digits, five colons and the closing zero make 18.
                char text[18];
                std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0], link->sll_addr[1],
                              link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
                adapter.mac = text;
            }
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            std::string mask = Ipv4Text(entry->ifa_netmask);
            find(entry->ifa_name).addresses.emplace_back(Ipv4Text(entry->ifa_addr), mask.empty() ? "0.0.0.0" : mask);
        }
    }
    // Names and addresses have been copied into strings by now; the entries must not be used after
    // this.
    freeifaddrs(list);
    return adapters;
}

}  // namespace

void getLocalIpList(std::vector<std::string>& ips) {
    ips.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const std::string ip = Ipv4Text(entry->ifa_addr);
        LOG(INFO) << "SOCKET: local ip " << ip;
        if (!ip.empty() && ip != "127.0.0.1" && !IsLoopback(entry)) {
            ips.push_back(ip);
        }
    }
    freeifaddrs(list);
}

void GetLocalAdapterInfo(AdapterMacMap& macs, AdapterAddressMap& addresses) {
    for (Adapter& adapter : ListAdapters()) {
        if (adapter.addresses.empty()) {
            adapter.addresses.emplace_back("0.0.0.0", "0.0.0.0");
        }
        std::vector<std::string>& ips = macs[adapter.mac];
        for (const auto& [ip, mask] : adapter.addresses) {
            addresses[ip] = mask + "*" + adapter.name;
            ips.push_back(ip);
        }
    }
}

namespace {

// The parts of a dotted text, empty ones included.
std::vector<std::string> DotParts(const std::string& text) {
    // Yields one part more than there are dots: "1..2" gives "1", "" and "2", and an empty text
    // gives one empty part. Callers can thus reject stray dots by the count or by an empty part.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

}  // namespace

bool CheckIpFormat(const char* ip) {
    if (ip == nullptr) {
        return false;
    }
    const std::vector<std::string> parts = DotParts(ip);
    // The count rejects a trailing dot, since "1.2.3.4." splits into five parts.
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(),
                                            [](const std::string& part) { return ReadDigits(part, 255, nullptr); });
}

bool CheckNetmaskValid(const std::string& netmask) {
    const std::vector<std::string> parts = DotParts(netmask);
    if (parts.size() != 4) {
        return false;
    }
    uint32_t mask = 0;
    for (const std::string& part : parts) {
        const DecimalText read = ReadDecimal(part.c_str(), part.c_str() + std::strlen(part.c_str()));
        if (read.digits == 0 || read.overflow || read.value < 0 || read.value > 255) {
            return false;
        }
        mask = (mask << 8) | static_cast<uint32_t>(read.value);
    }
    return ((~mask + 1U) & ~mask) == 0;
}

std::optional<std::string> HostAddressText(uint32_t address, const std::string& first) {
    std::vector<std::string> texts;
    getLocalIpList(texts);
    // Put in front so that the caller's own spelling is returned when a listed address has the
    // same value. An empty text fails inet_pton below and is passed over.
    texts.insert(texts.begin(), first);
    for (const std::string& text : texts) {
        in_addr parsed{};
        if (inet_pton(AF_INET, text.c_str(), &parsed) == 1 && ntohl(parsed.s_addr) == address) {
            return text;
        }
    }
    return std::nullopt;
}

bool IsDottedIpv4(const std::string& ip) {
    in_addr address{};
    return inet_pton(AF_INET, ip.c_str(), &address) == 1;
}

bool ParseIpv4(const std::string& text, uint32_t& address) {
    if (text.empty()) {
        return false;
    }
    in_addr parsed{};
    // Tried first so that a plain dotted address never waits for the resolver.
    if (inet_pton(AF_INET, text.c_str(), &parsed) == 1) {
        address = ntohl(parsed.s_addr);
        return true;
    }
    // getaddrinfo, not gethostbyname: several threads resolve at once.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from returning the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // Short numeric forms also end up here: inet_pton refuses "10.1", but getaddrinfo reads it as
    // 10.0.0.1. A name lookup may block the calling thread.
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    bool ok = false;
    // The first IPv4 result wins; further addresses of the same name are not considered.
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
}

bool CheckIsSmoothNetWork(std::string& local_ip, const std::string& camera_ip, const std::string& camera_netmask) {
    if (camera_ip.find("127.0.0.1") != std::string::npos) {
        local_ip = "127.0.0.1";
        return true;
    }
    // Read (and a name resolved) once, before any adapter is tried: a text
    // that is no address reaches no camera, and must not become an echo to
    // anything.
    uint32_t camera = 0;
    if (!ParseIpv4(camera_ip, camera)) {
        LOG(ERROR) << " camera ip illegal:" << EscapeForLog(camera_ip)
                   << ", not an IPv4 address or a name that resolves";
        return false;
    }
    uint32_t camera_mask = 0;
    // An unusable camera netmask is no failure: it only switches off the subnet comparison,
    // leaving the echo to decide.
    const bool has_camera_mask = ParseIpv4(camera_netmask, camera_mask);

    AdapterMacMap macs;
    AdapterAddressMap addresses;
    GetLocalAdapterInfo(macs, addresses);

    // Tests one local address; `mask_and_name` is the value GetLocalAdapterInfo stored, and the
    // part before the star is the netmask.
    auto reaches = [&](const std::string& mask_and_name, const std::string& candidate) {
        const size_t star = mask_and_name.find('*');
        if (star == std::string::npos) {
            LOG(ERROR) << " not find matched netmask and ethname, ip:" << candidate
                       << " local_mask_ethname:" << mask_and_name;
            return false;
        }
        uint32_t local = 0, local_mask = 0;
        if (has_camera_mask && ParseIpv4(candidate, local) && ParseIpv4(mask_and_name.substr(0, star), local_mask) &&
            (local & local_mask) == (camera & camera_mask)) {
            return true;
        }
        // An unanswered candidate can cost two waits of 200 ms, so the whole search grows with the
        // number of local addresses.
        return PingTest(candidate, camera_ip, 200, 2);
    };

    // The suggested address counts only while the host still has it; otherwise the search below
    // starts afresh.
    const auto preferred = addresses.find(local_ip);
    if (preferred != addresses.end() && local_ip.find("192.") != std::string::npos &&
        reaches(preferred->second, local_ip)) {
        return true;
    }
    // The map is ordered by address text, not by the system's order, so "10." addresses come
    // before "192." ones. The suggested address is not left out: one without "192." is tried here
    // in its sorted place.
    for (const auto& [candidate, mask_and_name] : addresses) {
        if (candidate == "127.0.0.1" || candidate == "0.0.0.0" || candidate == camera_ip) {
            continue;
        }
        if (reaches(mask_and_name, candidate)) {
            local_ip = candidate;
            return true;
        }
    }
    return false;
}

bool PingTest(const std::string& source, const std::string& destination, int timeout_ms, int attempts) {
    const bool answered = MyWinPing(source, destination, timeout_ms, attempts);
    if (!answered) {
        // Logs the values as the caller passed them: MyWinPing adjusts its own copies, so a
        // time-out of 5000 is logged as 5000 though 1000 is used.
        LOG(ERROR) << "ping  -n " << attempts << " -w " << timeout_ms << " -S " << source << "  " << destination
                   << " failed";
    }
    return answered;
}

bool MyWinPing(const std::string& source, const std::string& destination, int timeout_ms, int attempts) {
    if (timeout_ms < 1 || timeout_ms > 1000) {
        timeout_ms = 1000;
    }
    if (attempts < 1) {
        attempts = 2;
    }
    uint32_t to = 0;
    if (!ParseIpv4(destination, to)) {
        // Not an address: sent as inet_addr reads it, it becomes 255.255.255.255.
        LOG(ERROR) << " ping destination illegal:" << EscapeForLog(destination)
                   << ", not an IPv4 address or a name that resolves";
        return false;
    }
    // One socket serves all attempts. If it cannot be opened, nothing is sent and only an Info
    // line tells why.
    platform::IcmpEchoSocket icmp;
    if (icmp.open_error() != 0) {
        LOG(INFO) << " IcmpCreatefile returned error :" << icmp.open_error();
        return false;
    }
    static constexpr char kEchoText[] = "This is Vireko VOLQA Ping Test ";  // 31 characters and its zero
    static_assert(sizeof kEchoText == 32, "the echo carries 32 bytes");
    const auto* data = reinterpret_cast<const uint8_t*>(kEchoText);

    in_addr from{};  // an unusable source text leaves the choice to the system
    inet_pton(AF_INET, source.c_str(), &from);

    for (int i = 0; i < attempts; ++i) {
        platform::IcmpEchoReply reply;
        int error = 0;
        // Both addresses are passed in network byte order: inet_pton already left the source that
        // way, while ParseIpv4 gave the destination in host order, hence the htonl.
        const int replies =
            icmp.Echo(from.s_addr, htonl(to), data, sizeof kEchoText, static_cast<unsigned>(timeout_ms), reply, error);
        if (replies >= 1) {
            in_addr answered_by{};
            answered_by.s_addr = reply.address;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &answered_by, text, sizeof text);
            LOG(INFO) << " Sent icmp message from " << source << " to " << destination
                      << " success, Sent count = " << i;
            LOG(INFO) << " Received " << replies << " icmp message responses from " << text
                      << " Status = " << reply.status << " RoundTrip time = " << reply.round_trip_ms << " milliseconds";
            // A reply alone is not success, since it may report that the destination is
            // unreachable. These three statuses go on to the next attempt; any other status counts
            // as answered.
            if (reply.status == platform::kIcmpDestNetUnreachable) {
                LOG(INFO) << " Destination Network was unreachable ";
            } else if (reply.status == platform::kIcmpDestHostUnreachable) {
                LOG(INFO) << " Destination host was unreachable ";
            } else if (reply.status == platform::kIcmpReqTimedOut) {
                LOG(INFO) << " Request timed out ";
            } else {
                return true;
            }
        } else {
            LOG(INFO) << " Sent icmp message from " << source << " to " << destination << " failed, Sent count = " << i;
            // The error only selects the log text; each kind of failure moves on to the next
            // attempt.
            if (error == platform::kIcmpBufTooSmall) {
                LOG(INFO) << " ReplyBufferSize to small";
            } else if (error == platform::kIcmpReqTimedOut) {
                LOG(INFO) << " Request timed out";
            } else {
                LOG(INFO) << " Extended error returned:" << error;
            }
        }
    }
    return false;
}

}  // namespace FQAPI

namespace {
// One reading of the wall clock in 100-nanosecond units since 1970.
int64_t WallClockTicks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // One tick is 1/10,000,000 second; finer digits of the system clock are cut off.
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// Ten ticks make a microsecond and ten thousand a millisecond: 12345678 ticks give 1234567 here
// and 1234 from get_time_ms. Each function takes its own reading, so results of two calls do not
// describe the same instant.
int64_t get_time_us() { return WallClockTicks() / 10; }

int64_t get_time_ms() { return WallClockTicks() / 10000; }
