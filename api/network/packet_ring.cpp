#include "api/network/packet_ring.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/network/packet_ring_filter.h"

namespace FQAPI {

namespace {

using Clock = std::chrono::steady_clock;

// 16 blocks of 1 MiB: 16 MiB, about 130 ms of a 1 Gbit/s stream.  A block
// holds more than a hand-over time (Options::retire_ms) of such a stream, so
// the thread wakes once per hand-over, not once per filled block, and at a
// hand-over each 4 ms 64 ms of any slower stream are kept.
constexpr unsigned kBlockBytes = 1024 * 1024;
constexpr unsigned kBlockCount = 16;
constexpr unsigned kFrameBytes = 2048;  // only the kernel's bookkeeping unit in TPACKET_V3
constexpr int kRead = 1;
constexpr int kHold = 2;
constexpr int kHoldStepMs = 10;
constexpr int kMaxWaitMs = 500;
constexpr size_t kCacheLine = 64;
// The kernel wrote each block on another core, and reading its lines is most
// of the thread's work: they are fetched this far ahead of the datagram being
// handed on (a datagram and a half), so its copy into the frame does not wait
// on them one after another.
constexpr size_t kPrefetchAhead = 2048;

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Interface {
    unsigned index = 0;
    std::string name;
};

// The interface holding `address`, or else the one whose subnet holds it.
bool FindInterface(uint32_t address, Interface* found) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    std::string exact;
    std::string subnet;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr) {
            continue;
        }
        const uint32_t own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        if (own == address && exact.empty()) {
            exact = entry->ifa_name;
        } else if ((own & mask) == (address & mask) && subnet.empty()) {
            subnet = entry->ifa_name;
        }
    }
    ::freeifaddrs(list);
    found->name = !exact.empty() ? exact : subnet;
    found->index = found->name.empty() ? 0 : ::if_nametoindex(found->name.c_str());
    return found->index != 0;
}

int InterfaceMtu(int fd, const std::string& name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
}

bool AttachProgram(int fd, const std::vector<sock_filter>& program) {
    sock_fprog code{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &code, sizeof code) == 0;
}

// Starts fetching the block's bytes [from, to) into the cache.
void PrefetchSpan(const uint8_t* block, size_t from, size_t to) {
    to = std::min<size_t>(to, kBlockBytes);
    for (size_t at = from & ~(kCacheLine - 1); at < to; at += kCacheLine) {
        __builtin_prefetch(block + at);
    }
}

void ReportOversized() {
    if (ZQ_LOG_EVERY_N(500)) {
        LOG(ERROR) << "packet ring: a datagram over the receive buffer";
    }
}

}  // namespace

// What the receive thread uses; it keeps the ring mapped until the thread
// ends, even when the owner has gone.
struct PacketRing::State {
    std::atomic<int> run{kRead};
    int fd = -1;
    int wake = -1;  // an eventfd that ends a wait at Close
    uint8_t* map = nullptr;
    size_t map_bytes = 0;
    std::vector<Channel> channels;
    size_t datagram_bytes = 0;
    Callback callback;

    ~State() {
        if (map != nullptr) {
            ::munmap(map, map_bytes);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }
};

PacketRing::PacketRing() = default;

PacketRing::~PacketRing() {
    Close();
    JoinThread(thread_);  // on its own thread: left to end by itself
}

bool PacketRing::CanOpen() {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool PacketRing::Open(const Options& options, std::string* why) {
    Close();
    uint32_t local = 0;
    uint32_t remote = 0;
    StreamRingFilter filter;
    if (!ParseIpv4(options.local_ip, local) || !ParseIpv4(options.remote_ip, remote)) {
        *why = "no IPv4 address";
        return false;
    }
    filter.local_ip = local;
    filter.remote_ip = remote;
    filter.remote_port = options.remote_port;
    for (const Channel& channel : options.channels) {
        filter.local_ports.push_back(channel.local_port);
    }
    const std::vector<sock_filter> program = BuildStreamRingProgram(filter);
    if (program.empty()) {
        *why = "no port or too many ports";
        return false;
    }
    Interface interface;
    if (!FindInterface(filter.local_ip, &interface)) {
        *why = "no interface holds " + options.local_ip;
        return false;
    }

    auto state = std::make_shared<State>();
    // Protocol 0: nothing reaches the socket before the bind below, by when
    // the program and the ring are in place.
    state->fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (state->fd < 0) {
        *why = ErrnoText("socket(AF_PACKET)");
        return false;
    }
    const int mtu = InterfaceMtu(state->fd, interface.name);
    if (mtu > 0 && static_cast<size_t>(mtu) < options.packet_bytes) {
        *why = "MTU " + std::to_string(mtu) + " of " + interface.name + " below the packet size " +
               std::to_string(options.packet_bytes);
        return false;
    }
    if (!AttachProgram(state->fd, program)) {
        *why = ErrnoText("SO_ATTACH_FILTER");
        return false;
    }
    const int version = TPACKET_V3;
    if (::setsockopt(state->fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
        *why = ErrnoText("PACKET_VERSION");
        return false;
    }
    // On loopback every datagram passes twice, going out and coming in.
    const int one = 1;
    ::setsockopt(state->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    tpacket_req3 request{};
    request.tp_block_size = kBlockBytes;
    request.tp_block_nr = kBlockCount;
    request.tp_frame_size = kFrameBytes;
    request.tp_frame_nr = kBlockBytes / kFrameBytes * kBlockCount;
    request.tp_retire_blk_tov = std::max(options.retire_ms, 1u);
    if (::setsockopt(state->fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) {
        *why = ErrnoText("PACKET_RX_RING");
        return false;
    }
    state->map_bytes = static_cast<size_t>(kBlockBytes) * kBlockCount;
    void* map = ::mmap(nullptr, state->map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, state->fd, 0);
    if (map == MAP_FAILED) {
        *why = ErrnoText("mmap");
        return false;
    }
    state->map = static_cast<uint8_t*>(map);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(interface.index);
    if (::bind(state->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *why = ErrnoText("bind(AF_PACKET)");
        return false;
    }
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) {
        *why = ErrnoText("eventfd");
        return false;
    }
    state->channels = options.channels;
    state->datagram_bytes = options.datagram_bytes;
    state_ = std::move(state);
    *why = "on " + interface.name;
    return true;
}

void PacketRing::Start(Callback callback) {
    if (state_ == nullptr || thread_.joinable()) {
        return;
    }
    state_->callback = std::move(callback);
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state] { Run(*state); });
    SetThreadName(thread_, "zq-gvsp-ring");
}

void PacketRing::SetReceiveHold(bool hold) {
    if (state_ == nullptr) {
        return;
    }
    int expected = hold ? kRead : kHold;
    state_->run.compare_exchange_strong(expected, hold ? kHold : kRead);
}

void PacketRing::Stop() {
    if (state_ == nullptr) {
        return;
    }
    state_->run.store(0, std::memory_order_release);
    const uint64_t one = 1;
    if (::write(state_->wake, &one, sizeof one) < 0) {
        // The counter is full only when woken before: the thread ends anyway.
    }
}

bool PacketRing::Close() {
    if (state_ == nullptr) {
        return true;
    }
    Stop();
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        return false;
    }
    JoinThread(thread_);
    state_.reset();
    return true;
}

void PacketRing::Run(State& state) {
    const size_t channels = state.channels.size();
    std::vector<Clock::time_point> last(channels, Clock::now());
    auto running = [&state] { return state.run.load(std::memory_order_acquire) != 0; };
    auto idle = [&](size_t channel) { state.callback(static_cast<int>(channel), nullptr, 0); };
    // A channel that had no datagram for its time-out gets its empty read,
    // as a socket's receive loop gives one after each silent wait.
    auto idle_due = [&](Clock::time_point now) {
        auto next = now + std::chrono::milliseconds(kMaxWaitMs);
        for (size_t i = 0; i < channels && running(); ++i) {
            const auto due = last[i] + std::chrono::milliseconds(state.channels[i].timeout_ms);
            if (now >= due) {
                last[i] = now;
                idle(i);
                next = std::min(next, now + std::chrono::milliseconds(state.channels[i].timeout_ms));
            } else {
                next = std::min(next, due);
            }
        }
        return next;
    };
    pollfd waiters[2] = {{state.fd, POLLIN | POLLERR, 0}, {state.wake, POLLIN, 0}};
    unsigned current = 0;
    auto next_idle = Clock::now() + std::chrono::milliseconds(kMaxWaitMs);
    while (running()) {
        if (state.run.load(std::memory_order_acquire) == kHold) {
            ::poll(&waiters[1], 1, kHoldStepMs);
            std::fill(last.begin(), last.end(), Clock::now());
            continue;
        }
        auto* block = reinterpret_cast<tpacket_block_desc*>(state.map + static_cast<size_t>(current) * kBlockBytes);
        if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
            const auto now = Clock::now();
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_idle - now).count() + 1;
            ::poll(waiters, 2, static_cast<int>(std::clamp<int64_t>(wait, 0, kMaxWaitMs)));
            if (running()) {
                next_idle = idle_due(Clock::now());
            }
            continue;
        }
        const auto now = Clock::now();
        const uint32_t count = block->hdr.bh1.num_pkts;
        size_t offset = block->hdr.bh1.offset_to_first_pkt;
        const auto* bytes = reinterpret_cast<const uint8_t*>(block);
        PrefetchSpan(bytes, offset, offset + kPrefetchAhead);
        for (uint32_t i = 0; i < count && running(); ++i) {
            // The packet's header and the link address after it.
            if (offset + TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(sockaddr_ll) > kBlockBytes) {
                break;
            }
            const uint8_t* at = bytes + offset;
            const auto* packet = reinterpret_cast<const tpacket3_hdr*>(at);
            // As far ahead as the block was fetched at its start, one
            // packet's length more: every line of it once.
            PrefetchSpan(bytes, offset + kPrefetchAhead, offset + kPrefetchAhead + packet->tp_next_offset);
            const auto* link = reinterpret_cast<const sockaddr_ll*>(at + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
            RingDatagram datagram;
            if (link->sll_pkttype != PACKET_OUTGOING && offset + packet->tp_net + packet->tp_snaplen <= kBlockBytes &&
                ParseRingDatagram(at + packet->tp_net, packet->tp_snaplen, &datagram)) {
                for (size_t c = 0; c < channels; ++c) {
                    if (state.channels[c].local_port != datagram.local_port) {
                        continue;
                    }
                    if (datagram.size > state.datagram_bytes || datagram.size == 0) {
                        // A failed receive, not a silent wait: the channel's
                        // time-out still runs from its last datagram.
                        ReportOversized();
                        state.callback(static_cast<int>(c), nullptr, -1);
                    } else {
                        last[c] = now;
                        state.callback(static_cast<int>(c), datagram.payload, static_cast<int>(datagram.size));
                    }
                    break;
                }
            }
            if (packet->tp_next_offset == 0) {
                break;
            }
            offset += packet->tp_next_offset;
        }
        __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        current = (current + 1) % kBlockCount;
        if (now >= next_idle) {
            next_idle = idle_due(now);
        }
    }
}

}  // namespace FQAPI
