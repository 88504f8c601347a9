/*
 * Sends one ICMP echo request over a raw IPv4 socket and waits for the answer that belongs to it.
 * Echo builds the request, sends it and then hands every received packet to ParseIcmpAnswer, which
 * works on bytes alone and rejects whatever does not match the destination, id and sequence. The
 * id is fixed when the socket is made and the sequence changes with each call. A failed open is
 * kept and reported by Echo. IPv4 addresses stay in network byte order throughout; 16-bit ICMP
 * fields go through the big-endian helpers.
 */
#include "api/platform/icmp_echo.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "api/common/byte_order.h"

namespace FQAPI {
namespace platform {

namespace {

constexpr uint8_t kTypeEchoReply = 0;
constexpr uint8_t kTypeUnreachable = 3;
constexpr uint8_t kTypeEchoRequest = 8;
constexpr uint8_t kProtocolIcmp = 1;
constexpr size_t kIpv4MinHeader = 20;

// Copied bytewise because the address may be unaligned in the packet; no byte swap, so the result
// compares directly with s_addr values.
uint32_t ReadRaw32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The IPv4 header length of `packet`, or 0 when it is not a sound IPv4
// header carrying ICMP that fits into `size` bytes.
size_t IcmpPayloadOffset(const uint8_t* packet, size_t size) {
    if (size < kIpv4MinHeader || (packet[0] >> 4) != 4) {
        return 0;
    }
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and options
    // make it larger.
    const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (header < kIpv4MinHeader || header > size || packet[9] != kProtocolIcmp) {
        return 0;
    }
    return header;
}

// Unreachable codes about a network (net unreachable, net unknown, net
// administratively prohibited, net unreachable for the type of service).
bool IsNetworkCode(uint8_t code) { return code == 0 || code == 6 || code == 9 || code == 11; }

// Ids told apart between echoes running at once in this process.
std::atomic<uint16_t> g_next_id{0};

}  // namespace

// One's complement sum of big-endian 16-bit words, inverted. For 08 00 00 00 00 01 00 01 the sum
// is 0x0802 and the result 0xF7FD; summing again with that value in the checksum field gives
// 0xFFFF, hence 0, which is how a received message is verified.
uint16_t InternetChecksum(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < size; i += 2) {
        sum += ReadBe16(bytes + i);
    }
    if (i < size) {
        sum += static_cast<uint32_t>(bytes[i]) << 8;
    }
    // One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

size_t BuildEchoRequest(uint16_t id, uint16_t sequence, const uint8_t* data, size_t data_size, uint8_t* out,
                        size_t out_size) {
    const size_t size = kIcmpHeaderSize + data_size;
    if (out == nullptr || out_size < size || (data_size > 0 && data == nullptr)) {
        return 0;
    }
    out[0] = kTypeEchoRequest;
    out[1] = 0;
    // The checksum field must be zero while the sum is taken, then receives the result.
    out[2] = out[3] = 0;
    WriteBe16(out + 4, id);
    WriteBe16(out + 6, sequence);
    if (data_size > 0) {
        std::memcpy(out + kIcmpHeaderSize, data, data_size);
    }
    const uint16_t checksum = InternetChecksum(out, size);
    WriteBe16(out + 2, checksum);
    return size;
}

IcmpAnswerInfo ParseIcmpAnswer(const uint8_t* packet, size_t size, uint32_t destination, uint16_t id, uint16_t sequence,
                               const uint8_t* data, size_t data_size) {
    IcmpAnswerInfo info;
    if (packet == nullptr) {
        return info;
    }
    const size_t offset = IcmpPayloadOffset(packet, size);
    if (offset == 0 || size - offset < kIcmpHeaderSize) {
        return info;
    }
    const uint8_t* icmp = packet + offset;
    const size_t icmp_size = size - offset;
    const uint32_t from = ReadRaw32(packet + 12);

    if (icmp[0] == kTypeEchoReply && icmp[1] == 0) {
        // A reply must come from the destination itself and return the same data at exactly the
        // same length. The checksum runs over its own field too, so an intact message yields 0.
        if (from != destination || ReadBe16(icmp + 4) != id || ReadBe16(icmp + 6) != sequence ||
            icmp_size != kIcmpHeaderSize + data_size || InternetChecksum(icmp, icmp_size) != 0 ||
            (data_size > 0 && std::memcmp(icmp + kIcmpHeaderSize, data, data_size) != 0)) {
            return info;
        }
        info.kind = IcmpAnswer::kEchoReply;
        info.from = from;
        info.status = kIcmpSuccess;
        return info;
    }

    if (icmp[0] == kTypeUnreachable) {
        // The error quotes the IPv4 header of our request and at least the
        // first 8 bytes of its ICMP header.
        const uint8_t* quoted = icmp + kIcmpHeaderSize;
        const size_t quoted_size = icmp_size - kIcmpHeaderSize;
        const size_t quoted_offset = IcmpPayloadOffset(quoted, quoted_size);
        if (quoted_offset == 0 || quoted_size - quoted_offset < kIcmpHeaderSize) {
            return info;
        }
        const uint8_t* request = quoted + quoted_offset;
        // The sender of an error may be a router on the way, so the destination is taken from the
        // quoted header (offset 16). The echoed data is not compared, since the quote may end
        // after the 8 ICMP header bytes.
        if (ReadRaw32(quoted + 16) != destination || request[0] != kTypeEchoRequest || ReadBe16(request + 4) != id ||
            ReadBe16(request + 6) != sequence) {
            return info;
        }
        info.kind = IcmpAnswer::kUnreachable;
        info.from = from;
        info.status = IsNetworkCode(icmp[1]) ? kIcmpDestNetUnreachable : kIcmpDestHostUnreachable;
    }
    return info;
}

IcmpEchoSocket::IcmpEchoSocket() {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) {
        open_error_ = errno;
        return;
    }
    // Only echo replies and unreachable errors reach this socket.
    icmp_filter filter{};
    // A set bit blocks its type: types 0 and 3 give the mask 0x9, inverted 0xFFFFFFF6.
    filter.data = ~((1U << kTypeEchoReply) | (1U << kTypeUnreachable));
    ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    // Wraps to 16 bits: process id 70000 with counter 1 gives 70001 - 65536 = 4465.
    id_ = static_cast<uint16_t>(static_cast<unsigned>(::getpid()) + g_next_id.fetch_add(1));
}

IcmpEchoSocket::~IcmpEchoSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int IcmpEchoSocket::Echo(uint32_t source, uint32_t destination, const uint8_t* data, size_t data_size,
                         unsigned timeout_ms, IcmpEchoReply& reply, int& error) {
    error = 0;
    if (fd_ < 0) {
        error = open_error_ != 0 ? open_error_ : EBADF;
        return 0;
    }
    // The first non-zero source binds the socket for good; a source of 0 leaves the binding as it
    // is.
    if (source != 0 && !bound_) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = source;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            error = errno;
            return 0;
        }
        bound_ = true;
        bound_source_ = source;
    } else if (source != 0 && source != bound_source_) {
        error = EINVAL;  // one source per socket, as it is bound
        return 0;
    }

    uint8_t request[kIcmpHeaderSize + 256];
    // A new number per call keeps a late answer to an earlier, timed-out echo from being taken for
    // this one.
    const uint16_t sequence = ++sequence_;
    const size_t request_size = BuildEchoRequest(id_, sequence, data, data_size, request, sizeof request);
    if (request_size == 0) {
        error = EMSGSIZE;
        return 0;
    }

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = destination;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms);
    if (::sendto(fd_, request, request_size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) <
        0) {
        error = errno;
        return 0;
    }

    uint8_t packet[1500];
    for (;;) {
        // Recomputed on each pass so that unrelated packets cannot prolong the wait. Fractions are
        // cut off, so less than 1 ms left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd waiter{fd_, POLLIN, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        // Does not block even if the packet poll announced is gone; the loop then waits out the
        // remaining time.
        const ssize_t got = ::recv(fd_, packet, sizeof packet, MSG_DONTWAIT);
        if (got <= 0) {
            continue;
        }
        const IcmpAnswerInfo answer =
            ParseIcmpAnswer(packet, static_cast<size_t>(got), destination, id_, sequence, data, data_size);
        // A raw socket also sees ICMP meant for other sockets and processes, so a mismatch is
        // normal and the wait goes on.
        if (answer.kind == IcmpAnswer::kNone) {
            continue;
        }
        reply.address = answer.from;
        reply.status = answer.status;
        reply.round_trip_ms =
            static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        // An unreachable error counts as an answer too; reply.status tells it from an echo reply.
        return 1;
    }
    error = kIcmpReqTimedOut;
    return 0;
}

}  // namespace platform
}  // namespace FQAPI
