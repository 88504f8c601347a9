// The echo stand-in's wire format: request building and answer matching.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/platform/icmp_echo.h"

namespace {

using FQAPI::platform::BuildEchoRequest;
using FQAPI::platform::IcmpAnswer;
using FQAPI::platform::InternetChecksum;
using FQAPI::platform::ParseIcmpAnswer;

// The 31 characters and the terminating zero fill the 32 bytes exactly, and sizeof kData sends
// that zero as well.
const uint8_t kData[32] = "This is Vireko VOLQA Ping Test ";
// inet_addr returns the addresses in network byte order, so they can be copied into a packet byte
// for byte.
const uint32_t kCamera = inet_addr("10.0.0.20");
const uint32_t kRouter = inet_addr("10.0.0.1");
const uint32_t kHost = inet_addr("10.0.0.5");

// Puts an IPv4 header in front of `payload`. `ihl` counts 32-bit words: 5 gives 20 bytes and a
// first byte of 0x45, 6 gives 24 bytes with four zero option bytes. Total length and header
// checksum stay zero, and the matching cases below expect an answer to be recognised all the same.
std::vector<uint8_t> Ipv4(uint32_t from, uint32_t to, const std::vector<uint8_t>& payload, uint8_t ihl = 5) {
    std::vector<uint8_t> packet(ihl * 4u, 0);
    packet[0] = static_cast<uint8_t>(0x40 | ihl);
    packet[9] = 1;  // ICMP
    std::memcpy(&packet[12], &from, 4);
    std::memcpy(&packet[16], &to, 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::vector<uint8_t> Request(uint16_t id, uint16_t sequence) {
    std::vector<uint8_t> out(8 + sizeof kData);
    // The 8-byte ICMP header and 32 data bytes make 40, and the builder reports the size it wrote.
    EXPECT_EQ(BuildEchoRequest(id, sequence, kData, sizeof kData, out.data(), out.size()), out.size());
    return out;
}

// An echo reply differs from its request in the type byte and the checksum, so it is made by
// patching a request.
std::vector<uint8_t> Reply(uint16_t id, uint16_t sequence) {
    std::vector<uint8_t> icmp = Request(id, sequence);
    icmp[0] = 0;
    // The checksum covers its own field, which must be zero while the new sum is computed.
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = InternetChecksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    return icmp;
}

std::vector<uint8_t> Unreachable(uint8_t code, uint16_t id, uint16_t sequence, uint32_t quoted_to) {
    std::vector<uint8_t> quoted = Ipv4(kHost, quoted_to, Request(id, sequence));
    // Those 8 bytes are the quoted echo's ICMP header, so its id and sequence survive but none of
    // its data does.
    quoted.resize(20 + 8);  // routers quote the header and 8 bytes
    std::vector<uint8_t> icmp(8 + quoted.size(), 0);
    // Type 3 is destination unreachable. The quote starts after the 8-byte ICMP header, whose
    // checksum bytes stay zero here.
    icmp[0] = 3;
    icmp[1] = code;
    std::copy(quoted.begin(), quoted.end(), icmp.begin() + 8);
    return icmp;
}

TEST(IcmpEchoWire, RequestCarriesTheDataAndAValidChecksum) {
    const std::vector<uint8_t> request = Request(0x1234, 7);
    ASSERT_EQ(request.size(), 40u);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(request[4], 0x12);
    EXPECT_EQ(request[5], 0x34);
    EXPECT_EQ(request[7], 7);
    // Summing a message together with its correct checksum gives 0xFFFF, whose complement is 0.
    EXPECT_EQ(InternetChecksum(request.data(), request.size()), 0);
    EXPECT_EQ(std::memcmp(&request[8], kData, 32), 0);
    EXPECT_EQ(request.back(), 0);  // the text's terminating zero travels too

    // One byte less than the 40 needed: the builder must answer 0.
    uint8_t small[39];
    EXPECT_EQ(BuildEchoRequest(1, 1, kData, sizeof kData, small, sizeof small), 0u);
}

TEST(IcmpEchoWire, ChecksumOfOddLengthAndKnownVector) {
    // RFC 1071's example bytes.
    const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words 0001, f203, f4f5 and f6f7 add up to 0x2ddf0; folding the carry gives 0xddf0 + 2 =
    // 0xddf2, and the checksum is its complement, 0x220d.
    EXPECT_EQ(InternetChecksum(bytes, sizeof bytes), static_cast<uint16_t>(~0xddf2 & 0xFFFF));
    const uint8_t odd[] = {0xff};
    // A last odd byte counts as the high half of a word padded with zero: 0xff00, whose complement
    // is 0x00ff.
    EXPECT_EQ(InternetChecksum(odd, 1), 0x00ff);
}

TEST(IcmpEchoWire, MatchesOnlyAnswersToOurEcho) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        IcmpAnswer kind;
        int status;
    };
    std::vector<uint8_t> bad_sum = Ipv4(kCamera, kHost, Reply(0x1234, 7));
    // Offset 20 skips the IP header, so this flips one bit in the stored ICMP checksum.
    bad_sum[20 + 2] ^= 0x01;
    std::vector<uint8_t> other_data = Ipv4(kCamera, kHost, Reply(0x1234, 7));
    other_data[20 + 8] ^= 0x20;
    std::vector<uint8_t> short_reply = Ipv4(kCamera, kHost, Reply(0x1234, 7));
    // Leaves both headers and 16 of the 32 data bytes.
    short_reply.resize(20 + 8 + 16);
    std::vector<uint8_t> not_icmp = Ipv4(kCamera, kHost, Reply(0x1234, 7));
    // Protocol 17 is UDP.
    not_icmp[9] = 17;
    std::vector<uint8_t> ihl_too_long = Ipv4(kCamera, kHost, Reply(0x1234, 7));
    // The low half of 0x4F claims 15 words, a 60-byte header, while the packet is cut to 50 bytes.
    ihl_too_long[0] = 0x4F;
    ihl_too_long.resize(50);
    std::vector<uint8_t> truncated_quote = Ipv4(kRouter, kHost, Unreachable(1, 0x1234, 7, kCamera));
    // Just 4 bytes of the quoted ICMP header remain, which ends before the id and sequence at its
    // bytes 4 to 7.
    truncated_quote.resize(20 + 8 + 20 + 4);

    // The cases vary one thing at a time around an echo to kCamera with id 0x1234 and sequence 7.
    // Among the unreachable codes, 0 and 6 expect status 11002, and 1 and 13 expect 11003.
    const std::vector<Case> cases = {
        {"echo reply", Ipv4(kCamera, kHost, Reply(0x1234, 7)), IcmpAnswer::kEchoReply, 0},
        {"reply with IP options", Ipv4(kCamera, kHost, Reply(0x1234, 7), 6), IcmpAnswer::kEchoReply, 0},
        {"other id", Ipv4(kCamera, kHost, Reply(0x1235, 7)), IcmpAnswer::kNone, 0},
        {"other sequence", Ipv4(kCamera, kHost, Reply(0x1234, 8)), IcmpAnswer::kNone, 0},
        {"other sender", Ipv4(kRouter, kHost, Reply(0x1234, 7)), IcmpAnswer::kNone, 0},
        {"bad checksum", bad_sum, IcmpAnswer::kNone, 0},
        {"other data", other_data, IcmpAnswer::kNone, 0},
        {"short reply", short_reply, IcmpAnswer::kNone, 0},
        {"not ICMP", not_icmp, IcmpAnswer::kNone, 0},
        {"header longer than packet", ihl_too_long, IcmpAnswer::kNone, 0},
        {"our own request looped back", Ipv4(kHost, kCamera, Request(0x1234, 7)), IcmpAnswer::kNone, 0},
        {"net unreachable", Ipv4(kRouter, kHost, Unreachable(0, 0x1234, 7, kCamera)), IcmpAnswer::kUnreachable, 11002},
        {"host unreachable", Ipv4(kRouter, kHost, Unreachable(1, 0x1234, 7, kCamera)), IcmpAnswer::kUnreachable, 11003},
        {"admin prohibited", Ipv4(kRouter, kHost, Unreachable(13, 0x1234, 7, kCamera)), IcmpAnswer::kUnreachable,
         11003},
        {"net unknown", Ipv4(kRouter, kHost, Unreachable(6, 0x1234, 7, kCamera)), IcmpAnswer::kUnreachable, 11002},
        {"unreachable about another echo", Ipv4(kRouter, kHost, Unreachable(1, 0x9999, 7, kCamera)), IcmpAnswer::kNone,
         0},
        {"unreachable about another host", Ipv4(kRouter, kHost, Unreachable(1, 0x1234, 7, kRouter)), IcmpAnswer::kNone,
         0},
        {"unreachable with a cut quote", truncated_quote, IcmpAnswer::kNone, 0},
        {"empty", {}, IcmpAnswer::kNone, 0},
        {"header only", std::vector<uint8_t>(20, 0x45), IcmpAnswer::kNone, 0},
    };
    for (const Case& c : cases) {
        const auto info = ParseIcmpAnswer(c.packet.data(), c.packet.size(), kCamera, 0x1234, 7, kData, sizeof kData);
        EXPECT_EQ(info.kind, c.kind) << c.name;
        // For a rejected packet just the kind is checked, so the 0 in those rows is a filler.
        if (c.kind != IcmpAnswer::kNone) {
            EXPECT_EQ(info.status, c.status) << c.name;
            // `from` is the outer sender: the camera for a reply, but the router that reported the
            // failure for an unreachable.
            EXPECT_EQ(info.from, c.kind == IcmpAnswer::kEchoReply ? kCamera : kRouter) << c.name;
        }
    }
    // A null packet must be rejected even when its length claims 40 bytes.
    EXPECT_EQ(ParseIcmpAnswer(nullptr, 40, kCamera, 1, 1, kData, sizeof kData).kind, IcmpAnswer::kNone);
}

}  // namespace
