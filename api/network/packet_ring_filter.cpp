/*
 * Selects one sender's UDP datagrams twice over: a classic BPF program drops the rest in the
 * kernel, and a parser then finds port and payload in each captured packet. PacketRing attaches
 * the program before it binds its socket and calls the parser on the packets in its blocks. Both
 * count offsets from the start of the IP header, and both refuse fragments. The parser also checks
 * the lengths, which the program does not compare.
 */
#include "api/network/packet_ring_filter.h"

#include <netinet/in.h>

#include "api/common/byte_order.h"

namespace FQAPI {

namespace {

constexpr uint32_t kIpProtocolOffset = 9;
constexpr uint32_t kIpFragmentOffset = 6;
constexpr uint32_t kIpSourceOffset = 12;
constexpr uint32_t kIpDestinationOffset = 16;
// The don't-fragment bit (0x4000) is left out: a field of 0x4000 passes, while 0x2000, a first
// fragment, does not.
constexpr uint32_t kFragmentBits = 0x3FFF;  // more-fragments and the fragment offset
constexpr size_t kMinIpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint32_t kPassWhole = 0x40000;  // a snap length beyond any datagram

sock_filter Statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
    return sock_filter{code, if_true, if_false, k};
}

}  // namespace

// Addresses and ports are compared in host order, as BPF loads convert from network order. A load
// past the packet's end makes the kernel drop the packet.
std::vector<sock_filter> BuildStreamRingProgram(const StreamRingFilter& filter) {
    const size_t ports = filter.local_ports.size();
    if (ports == 0 || ports > kMaxRingPorts) {
        return {};
    }
    // The checks, each of which fails to the drop near the end, then one
    // comparison per port (a match jumps to the pass after the drop).  A
    // failing check's offset is set once the drop's place is known.
    std::vector<sock_filter> program;
    // An equality check drops on false, the fragment bit test on true; the other branch stays 0,
    // which means the next instruction.
    std::vector<size_t> to_drop_if_false;
    std::vector<size_t> to_drop_if_true;
    auto check = [&](uint16_t code, uint32_t k, bool drop_when_true) {
        (drop_when_true ? to_drop_if_true : to_drop_if_false).push_back(program.size());
        program.push_back(Jump(code, k, 0, 0));
    };
    program.push_back(Statement(BPF_LD | BPF_B | BPF_ABS, kIpProtocolOffset));
    check(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, false);
    program.push_back(Statement(BPF_LD | BPF_H | BPF_ABS, kIpFragmentOffset));
    check(BPF_JMP | BPF_JSET | BPF_K, kFragmentBits, true);
    program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, kIpSourceOffset));
    check(BPF_JMP | BPF_JEQ | BPF_K, filter.remote_ip, false);
    program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, kIpDestinationOffset));
    check(BPF_JMP | BPF_JEQ | BPF_K, filter.local_ip, false);
    // Four times the low half of the first byte: 0x45 gives 20, 0x46 gives 24, so the ports are
    // found behind IP options too.
    program.push_back(Statement(BPF_LDX | BPF_B | BPF_MSH, 0));  // X: the IP header's length
    program.push_back(Statement(BPF_LD | BPF_H | BPF_IND, 0));   // the source port
    check(BPF_JMP | BPF_JEQ | BPF_K, filter.remote_port, false);
    program.push_back(Statement(BPF_LD | BPF_H | BPF_IND, 2));  // the destination port
    for (size_t i = 0; i < ports; ++i) {
        // With 2 ports the comparisons sit at 12 and 13, the drop at 14 and the pass at 15:
        // offsets 2 and 1 both land on 15, and a last mismatch falls into the drop.
        program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, filter.local_ports[i], static_cast<uint8_t>(ports - i), 0));
    }
    const size_t drop = program.size();
    program.push_back(Statement(BPF_RET | BPF_K, 0));
    program.push_back(Statement(BPF_RET | BPF_K, kPassWhole));
    for (size_t at : to_drop_if_false) {
        // Offsets count from the following instruction: with the drop at 14, the check at 1 gets
        // 12. They hold 8 bits, and this longest one is 10 plus the number of ports, so it fits up
        // to 245 ports.
        program[at].jf = static_cast<uint8_t>(drop - at - 1);
    }
    for (size_t at : to_drop_if_true) {
        program[at].jt = static_cast<uint8_t>(drop - at - 1);
    }
    return program;
}

std::vector<sock_filter> BuildDropAllProgram() { return {Statement(BPF_RET | BPF_K, 0)}; }

// `out` is written only on success, and its payload points into `packet`, so it lives no longer
// than that buffer.
bool ParseRingDatagram(const uint8_t* packet, size_t captured, RingDatagram* out) {
    if (packet == nullptr || captured < kMinIpHeader || (packet[0] >> 4) != 4) {
        return false;
    }
    const size_t ip_header = static_cast<size_t>(packet[0] & 0x0F) * 4;
    const size_t total = ReadBe16(packet + 2);
    // Captured bytes beyond the IP total length, such as Ethernet padding, are allowed and
    // ignored. The last two tests put the whole UDP header inside the capture and keep the
    // subtraction below from wrapping.
    if (ip_header < kMinIpHeader || packet[kIpProtocolOffset] != IPPROTO_UDP ||
        (ReadBe16(packet + kIpFragmentOffset) & kFragmentBits) != 0 || total > captured ||
        total < ip_header + kUdpHeader) {
        return false;
    }
    const uint8_t* udp = packet + ip_header;
    const size_t udp_length = ReadBe16(udp + 4);
    if (udp_length < kUdpHeader || udp_length > total - ip_header) {
        return false;
    }
    out->local_port = ReadBe16(udp + 2);
    out->payload = udp + kUdpHeader;
    // A UDP length of 8 gives size 0 and still succeeds; the ring's thread reports that as a
    // failed receive.
    out->size = udp_length - kUdpHeader;
    return true;
}

}  // namespace FQAPI
