// The packet ring: the pure reader of its packets, the shape of its BPF
// program, and a ring on loopback that keeps only the named sender's
// datagrams to its ports, hands each to its channel, gives a channel its
// empty reads, holds and closes promptly.  The loopback cases skip when the
// process may not open a packet socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/network/packet_ring.h"
#include "api/network/packet_ring_filter.h"
#include "tests/network/udp_peer.h"

namespace {

using namespace std::chrono_literals;
using zqtest::UdpPeer;

// An IPv4 UDP datagram as a SOCK_DGRAM packet socket sees it.
std::vector<uint8_t> IpDatagram(uint16_t port, const std::string& payload) {
    // 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header. The vector starts
    // zeroed, so whatever is not set below, such as the fragment bits, addresses and checksums,
    // stays 0.
    std::vector<uint8_t> packet(28 + payload.size());
    // Version 4 and a header of 5 four-byte words, so UDP starts at byte 20: its destination port
    // is at 22 and its length at 24.
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    packet[9] = 17;
    packet[22] = static_cast<uint8_t>(port >> 8);
    packet[23] = static_cast<uint8_t>(port);
    // The UDP length counts its own header: "payload" gives 7 + 8 = 15, inside an IP total length
    // of 35.
    const size_t udp = 8 + payload.size();
    packet[24] = static_cast<uint8_t>(udp >> 8);
    packet[25] = static_cast<uint8_t>(udp);
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    return packet;
}

// One row of the parser's table. The change edits the packet in place, while the cut shortens just
// the length handed to the parser, so the headers then claim more than was captured.
struct ParseCase {
    const char* name;
    void (*change)(std::vector<uint8_t>& packet);
    size_t cut;  // bytes taken off the captured length
    bool parsed;
};

TEST(PacketRingFilter, ParseRingDatagramTakesOnlyWholeUnfragmentedUdp) {
    // The base packet is 35 bytes long. 0x44 claims a 16-byte header and 0x4F one of 60 bytes;
    // 0x01 in byte 7 is a fragment offset of 8 bytes. The UDP length of 15 becomes 16, one past
    // the end, or 7, less than its own header.
    const ParseCase cases[] = {
        {"whole", [](std::vector<uint8_t>&) {}, 0, true},
        {"captured short of its length", [](std::vector<uint8_t>&) {}, 1, false},
        {"IPv6", [](std::vector<uint8_t>& p) { p[0] = 0x65; }, 0, false},
        {"header length below 20", [](std::vector<uint8_t>& p) { p[0] = 0x44; }, 0, false},
        {"header longer than the packet", [](std::vector<uint8_t>& p) { p[0] = 0x4F; }, 0, false},
        {"TCP", [](std::vector<uint8_t>& p) { p[9] = 6; }, 0, false},
        {"more fragments", [](std::vector<uint8_t>& p) { p[6] = 0x20; }, 0, false},
        {"a later fragment", [](std::vector<uint8_t>& p) { p[7] = 0x01; }, 0, false},
        {"don't fragment", [](std::vector<uint8_t>& p) { p[6] = 0x40; }, 0, true},
        {"UDP length beyond the packet", [](std::vector<uint8_t>& p) { p[25] = static_cast<uint8_t>(p[25] + 1); }, 0,
         false},
        {"UDP length below its header", [](std::vector<uint8_t>& p) { p[25] = 7; }, 0, false},
    };
    for (const ParseCase& c : cases) {
        // Built afresh for each row, so that one row's change does not reach the next.
        std::vector<uint8_t> packet = IpDatagram(4321, "payload");
        c.change(packet);
        FQAPI::RingDatagram datagram;
        EXPECT_EQ(FQAPI::ParseRingDatagram(packet.data(), packet.size() - c.cut, &datagram), c.parsed) << c.name;
        if (c.parsed) {
            EXPECT_EQ(datagram.local_port, 4321) << c.name;
            // The payload points at bytes without a terminating zero, so the string is built from
            // the reported size.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(datagram.payload), datagram.size), "payload");
        }
    }
    FQAPI::RingDatagram datagram;
    EXPECT_FALSE(FQAPI::ParseRingDatagram(nullptr, 0, &datagram));
}

TEST(PacketRingFilter, TheProgramNeedsOneToEightPortsAndEndsInDropThenPass) {
    FQAPI::StreamRingFilter filter;
    EXPECT_TRUE(FQAPI::BuildStreamRingProgram(filter).empty());
    // One entry above the cap. The entries are all the same port, so the limit is on the count of
    // entries and not on distinct ports.
    filter.local_ports.assign(FQAPI::kMaxRingPorts + 1, 1);
    EXPECT_TRUE(FQAPI::BuildStreamRingProgram(filter).empty());
    filter.local_ports = {5000, 5001, 5002};
    const std::vector<sock_filter> program = FQAPI::BuildStreamRingProgram(filter);
    // Without this stop, size() - 2 could wrap around on a short program and index far outside it.
    ASSERT_GE(program.size(), 5u);
    // A BPF return value is the number of bytes to keep, so 0 drops the packet. The last return
    // exceeds 65535, the largest IPv4 total length, so a datagram that passes is not cut.
    EXPECT_EQ(program[program.size() - 2].code, BPF_RET | BPF_K);
    EXPECT_EQ(program[program.size() - 2].k, 0u);
    EXPECT_EQ(program.back().code, BPF_RET | BPF_K);
    EXPECT_GT(program.back().k, 65535u);
    // Every jump lands inside the program.
    for (size_t i = 0; i < program.size(); ++i) {
        if (BPF_CLASS(program[i].code) == BPF_JMP) {
            // Jump offsets count from the following instruction: jt = 2 at index 3 lands on 6.
            EXPECT_LT(i + 1 + program[i].jt, program.size()) << i;
            EXPECT_LT(i + 1 + program[i].jf, program.size()) << i;
        }
    }
    const std::vector<sock_filter> drop = FQAPI::BuildDropAllProgram();
    ASSERT_EQ(drop.size(), 1u);
    EXPECT_EQ(drop[0].k, 0u);
}

// What the ring's callback got.
class Calls {
public:
    struct Call {
        int channel = 0;
        bool empty = false;
        std::string data;
    };
    FQAPI::PacketRing::Callback Callback() {
        return [this](int channel, const uint8_t* data, int len) {
            std::lock_guard<std::mutex> lock(mutex_);
            // An empty read is told by its null pointer, not by a length of 0, so a datagram
            // without payload would still count as a datagram. The bytes are copied here, so the
            // record does not rest on the ring's buffer after the callback returns.
            calls_.push_back({channel, data == nullptr,
                              data != nullptr ? std::string(reinterpret_cast<const char*>(data), len) : ""});
            arrived_.notify_all();
        };
    }
    // The datagrams (not the empty reads) once `text` has come or `limit`
    // has passed.
    std::vector<Call> DatagramsUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The result is ignored on purpose: after a timeout the caller gets whatever has come so
        // far, which lets a test assert that nothing came.
        WaitFor(lock, limit, [&](const Call& call) { return call.data == text; });
        std::vector<Call> datagrams;
        for (const Call& call : calls_) {
            if (!call.empty) {
                datagrams.push_back(call);
            }
        }
        return datagrams;
    }
    bool WaitForEmpty(int channel) {
        std::unique_lock<std::mutex> lock(mutex_);
        return WaitFor(lock, 10s, [&](const Call& call) { return call.empty && call.channel == channel; });
    }

private:
    // Searches the whole history under the lock, first before sleeping, so a call recorded before
    // the wait began still satisfies it. The wait releases the mutex while it sleeps, which lets
    // the callback add its record.
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                 const std::function<bool(const Call&)>& wanted) {
        return arrived_.wait_for(lock, limit, [&] { return std::any_of(calls_.begin(), calls_.end(), wanted); });
    }

    // Guards calls_, which the callback fills while the test reads it. Records are not removed, so
    // they stay in order of arrival.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Call> calls_;
};

class LoopbackRing : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FQAPI::PacketRing::CanOpen()) {
            GTEST_SKIP() << "no packet socket for this process (CAP_NET_RAW)";
        }
        ASSERT_TRUE(camera_.bound() && other_.bound() && first_.bound() && second_.bound());
    }
    FQAPI::PacketRing::Options Options(unsigned timeout_ms) const {
        FQAPI::PacketRing::Options options;
        options.local_ip = "127.0.0.1";
        options.remote_ip = "127.0.0.1";
        options.remote_port = camera_.port();
        // The position in this list is the channel number the callback gets: first_ is 0 and
        // second_ is 1. unlisted_ is left out so that its port is one the ring must not keep.
        options.channels = {{first_.port(), timeout_ms}, {second_.port(), timeout_ms}};
        // 100 bytes of payload and 28 of headers fill the 128-byte packet exactly.
        options.datagram_bytes = 100;
        options.packet_bytes = 128;
        return options;
    }

    UdpPeer camera_;  // the sender the ring keeps
    UdpPeer other_;   // a sender it does not
    UdpPeer first_;   // the ports, bound so loopback answers no datagram with port-unreachable
    UdpPeer second_;
    // Bound like the others, but its port is in no channel.
    UdpPeer unlisted_;
};

void OpenAndStart(FQAPI::PacketRing& ring, const FQAPI::PacketRing::Options& options, Calls& calls) {
    std::string why;
    ASSERT_TRUE(ring.Open(options, &why)) << why;
    ring.Start(calls.Callback());
}

TEST_F(LoopbackRing, KeepsOnlyTheSendersDatagramsToItsPortsEachOnItsChannel) {
    FQAPI::PacketRing ring;
    Calls calls;
    OpenAndStart(ring, Options(2000), calls);
    ASSERT_TRUE(camera_.SendTo("127.0.0.1", first_.port(), "one"));
    ASSERT_TRUE(other_.SendTo("127.0.0.1", first_.port(), "from another sender"));
    ASSERT_TRUE(camera_.SendTo("127.0.0.1", unlisted_.port(), "to another port"));
    ASSERT_TRUE(camera_.SendTo("127.0.0.1", second_.port(), std::string(101, 'x')));  // over the buffer
    // Sent last as a marker: when it has arrived, the datagrams sent before it have had their
    // turn, so a count of two shows that the others were dropped.
    ASSERT_TRUE(camera_.SendTo("127.0.0.1", second_.port(), "two"));
    const std::vector<Calls::Call> got = calls.DatagramsUntil("two");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].channel, 0);
    EXPECT_EQ(got[0].data, "one");
    EXPECT_EQ(got[1].channel, 1);
    EXPECT_EQ(got[1].data, "two");
    // The oversized datagram was a failed receive: an empty read of its channel.
    EXPECT_TRUE(calls.WaitForEmpty(1));
    const auto start = std::chrono::steady_clock::now();
    ring.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not the 2 s wait
}

TEST_F(LoopbackRing, AChannelWithoutDatagramsGetsItsEmptyReadsAndAHeldRingReadsNothing) {
    FQAPI::PacketRing ring;
    Calls calls;
    OpenAndStart(ring, Options(20), calls);
    EXPECT_TRUE(calls.WaitForEmpty(0));
    EXPECT_TRUE(calls.WaitForEmpty(1));
    ring.SetReceiveHold(true);
    ASSERT_TRUE(camera_.SendTo("127.0.0.1", first_.port(), "held"));
    // 300 ms spans fifteen of the 20 ms timeouts. Empty reads are filtered out of the result, so
    // they could not fail this check.
    EXPECT_TRUE(calls.DatagramsUntil("held", 300ms).empty());  // kept in the ring meanwhile
    ring.SetReceiveHold(false);
    // Exactly one: the hold delayed the datagram and neither lost nor repeated it.
    EXPECT_EQ(calls.DatagramsUntil("held").size(), 1u);
}

TEST_F(LoopbackRing, RefusesAnMtuBelowThePacketSizeAndAnAddressOfNoInterface) {
    FQAPI::PacketRing ring;
    std::string why;
    FQAPI::PacketRing::Options options = Options(20);
    // 1,048,576 bytes, far above the usual loopback MTU of 65536.
    options.packet_bytes = 1 << 20;
    EXPECT_FALSE(ring.Open(options, &why));
    EXPECT_NE(why.find("MTU"), std::string::npos) << why;
    // Starts again from good options, so that the address is the one thing wrong in the second
    // attempt.
    options = Options(20);
    options.local_ip = "203.0.113.1";  // TEST-NET-3: on no interface of a test machine
    EXPECT_FALSE(ring.Open(options, &why));
    EXPECT_FALSE(ring.open());
}

}  // namespace
