// Stand-in for the Windows ICMP echo interface: a raw ICMP socket bound to
// the chosen source address, id and sequence matching, and a deadline on a
// steady clock.  Needs CAP_NET_RAW (root, or a user namespace's root).
#pragma once

#include <cstddef>
#include <cstdint>

namespace FQAPI {
namespace platform {

// The echo statuses the callers look at, with the values of the Windows
// interface they replace.
constexpr int kIcmpSuccess = 0;
constexpr int kIcmpBufTooSmall = 11001;
constexpr int kIcmpDestNetUnreachable = 11002;
constexpr int kIcmpDestHostUnreachable = 11003;
constexpr int kIcmpReqTimedOut = 11010;

constexpr size_t kIcmpHeaderSize = 8;

// --- wire format (pure functions, no sockets) -------------------------------

// The Internet checksum (RFC 1071) of `size` bytes.
uint16_t InternetChecksum(const uint8_t* bytes, size_t size);

// Writes an echo request (type 8, code 0, checksum filled in) carrying
// `data_size` bytes into `out`; returns its size, or 0 when `out_size` is
// too small.
size_t BuildEchoRequest(uint16_t id, uint16_t sequence, const uint8_t* data, size_t data_size, uint8_t* out,
                        size_t out_size);

enum class IcmpAnswer {
    kNone,         // not an answer to our echo
    kEchoReply,    // the destination answered
    kUnreachable,  // a destination-unreachable error about our echo
};

struct IcmpAnswerInfo {
    IcmpAnswer kind = IcmpAnswer::kNone;
    uint32_t from = 0;  // network byte order: the sender of the answer
    int status = kIcmpSuccess;
};

// Reads one datagram of a raw ICMP socket (IPv4 header first).  An echo reply
// counts when it comes from `destination` with our id, sequence and data; a
// destination-unreachable error counts when the request it quotes is ours
// (to `destination`, our id and sequence).  Unreachable codes about networks
// map to kIcmpDestNetUnreachable, all others to kIcmpDestHostUnreachable.
// Every length is checked before it is used.
IcmpAnswerInfo ParseIcmpAnswer(const uint8_t* packet, size_t size, uint32_t destination, uint16_t id, uint16_t sequence,
                               const uint8_t* data, size_t data_size);

// --- the socket -------------------------------------------------------------

struct IcmpEchoReply {
    uint32_t address = 0;  // network byte order: who answered
    int status = kIcmpSuccess;
    unsigned round_trip_ms = 0;
};

class IcmpEchoSocket {
public:
    // Opens the raw socket; open_error() is 0 on success, else the errno.
    IcmpEchoSocket();
    ~IcmpEchoSocket();
    IcmpEchoSocket(const IcmpEchoSocket&) = delete;
    IcmpEchoSocket& operator=(const IcmpEchoSocket&) = delete;

    int open_error() const { return open_error_; }

    // One echo from `source` (0: the system chooses) to `destination`, both in
    // network byte order, waiting up to `timeout_ms` for its answer.  Returns
    // the number of answers (0 or 1).  With 0, `error` is kIcmpReqTimedOut
    // or the errno of the failed call.
    int Echo(uint32_t source, uint32_t destination, const uint8_t* data, size_t data_size, unsigned timeout_ms,
             IcmpEchoReply& reply, int& error);

private:
    int fd_ = -1;
    int open_error_ = 0;
    bool bound_ = false;
    uint32_t bound_source_ = 0;
    uint16_t id_ = 0;
    uint16_t sequence_ = 0;
};

}  // namespace platform
}  // namespace FQAPI
