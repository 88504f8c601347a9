// What the packet ring of a stream keeps and how one of its packets is read,
// as pure functions (no sockets): the classic BPF program attached to the
// ring, which passes only whole IPv4 UDP datagrams from the camera's stream
// address to one of the host's stream ports, and the parser that finds the
// UDP payload and its destination port in a packet of that program.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace FQAPI {

// The datagrams a stream ring keeps: addresses and ports in host order.
struct StreamRingFilter {
    uint32_t local_ip = 0;              // the destination address (the host's adapter)
    uint32_t remote_ip = 0;             // the source address (the camera)
    uint16_t remote_port = 0;           // the camera's stream port
    std::vector<uint16_t> local_ports;  // the host's stream ports, at most kMaxRingPorts
};

constexpr size_t kMaxRingPorts = 8;

// The program for a ring whose packets start at the IPv4 header (a
// SOCK_DGRAM packet socket): a datagram it passes is whole, unfragmented and
// from remote_ip:remote_port to local_ip:one of local_ports.  Empty when the
// filter names no port or more than kMaxRingPorts.
std::vector<sock_filter> BuildStreamRingProgram(const StreamRingFilter& filter);

// The program that passes nothing: a bound socket that must not fill.
std::vector<sock_filter> BuildDropAllProgram();

// One UDP datagram of a ring packet.
struct RingDatagram {
    uint16_t local_port = 0;           // its destination port, host order
    const uint8_t* payload = nullptr;  // inside the packet
    size_t size = 0;                   // the UDP payload's length
};

// Reads the IPv4 and UDP headers of `packet` (`captured` bytes of it in the
// ring): false when they do not fit, when it is not an unfragmented UDP
// datagram or when its lengths disagree with what was captured.
bool ParseRingDatagram(const uint8_t* packet, size_t captured, RingDatagram* out);

}  // namespace FQAPI
