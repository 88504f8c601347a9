/*
 * Checks the PTP packers, the bit writers, the time stamp conversion and the Delay_Req parser
 * against bytes written out by hand. Packed buffers and expected vectors are both turned into
 * spaced hex text, so a failed comparison shows the differing bytes. The table-driven test runs a
 * pack function over buffers filled in advance, while the later tests pick out single fields by
 * byte offset. Requests come from one builder that places the identity, port number and sequence
 * where the parser looks for them, and the last test feeds a parsed request back into a packer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/network/ptp_messages.h"

namespace {

// Splits on white space, so a vector may be written as several joined literals, the later ones
// beginning with a space. std::stoul throws on a piece that does not start with a hex digit, which
// fails the test.
std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const uint8_t* data, size_t length) {
    std::string text;
    // Room for the separator, two digits and the closing zero; "%02X" of a uint8_t never needs
    // more.
    char cell[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", data[i]);
        text += cell;
    }
    return text;
}

// Copies 16 characters and no closing zero, so `text` must hold at least that many.
void SetIdentity(PtpMasterFields& master, const char* text) { std::memcpy(master.clock_identity, text, 16); }

// The master of the examples: domain 10, longest period 5 s, local address
// 192.168.100.5, identity text 020000FFFEabcdef.
PtpMasterFields ExampleMaster() {
    PtpMasterFields master;
    master.domain = 10;
    // The last number of the local address; it comes back in the Announce vector as 00 00 00 05 at
    // byte 48 and as the last byte of the eight at 53.
    master.clock_quality = 5;
    master.max_period = 5;
    SetIdentity(master, "020000FFFEabcdef");
    return master;
}

// In the vectors 1720000000 appears as 66 85 1E 00 and 123456700 as 07 5B CC BC.
constexpr PtpTimestamp kSyncClock{1720000000, 123456700};
constexpr uint16_t kPort = 5;

struct VectorCase {
    const char* name;
    size_t length;
    std::function<void(uint8_t*)> pack;
    const char* expected;
};

class PackerVectors : public testing::TestWithParam<VectorCase> {};

// The output is the same whatever the buffer held, and the byte after the
// message keeps its value.
TEST_P(PackerVectors, MatchesTheVectorInAnyBuffer) {
    const VectorCase& c = GetParam();
    const std::vector<uint8_t> expected = FromHex(c.expected);
    // Stops on a vector of the wrong length, before its bytes are compared with a message of
    // another size.
    ASSERT_EQ(expected.size(), c.length);
    // Over 0x00 a byte the packer forgot would pass as a reserved zero; over 0xFF and 0x5A it
    // shows, and so do bits merged into old ones instead of replacing them.
    for (uint8_t fill : {0x00, 0xFF, 0x5A}) {
        // Eight bytes beyond the message keep the fill and reveal a write past its end.
        std::vector<uint8_t> buffer(c.length + 8, fill);
        c.pack(buffer.data());
        EXPECT_EQ(ToHex(buffer.data(), c.length), ToHex(expected.data(), expected.size())) << "fill " << int(fill);
        for (size_t i = c.length; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], fill) << "byte " << i << " after the message was touched";
        }
    }
}

// The captureless lambdas below can use this because it has static storage; they read it when the
// tests run, after it has been initialized.
const PtpMasterFields kExample = ExampleMaster();

// The name of a case becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Ptp, PackerVectors,
    testing::Values(VectorCase{"Sync", kPtpSyncLength,
                               [](uint8_t* b) { PtpPackSync(kExample, b, kPort, 0, kSyncClock); },
                               "00 02 00 2C 0A 00 02 00 00 00 00 00 00 00 00 00"
                               " 00 00 00 00 02 00 00 FF FE AB CD EF 00 05 00 00"
                               " 00 05 00 00 66 85 1E 00 07 5B CC BC"},
                    VectorCase{"FollowUp", kPtpFollowUpLength,
                               [](uint8_t* b) {
                                   // 43300 ns after the Sync's clock: 123500000 is 07 5C 75 E0.
                                   PtpPackFollowUp(kExample, b, kPort, 0, PtpTimestamp{1720000000, 123500000});
                               },
                               "08 02 00 2C 0A 00 00 00 00 00 00 00 00 00 00 00"
                               " 00 00 00 00 02 00 00 FF FE AB CD EF 00 05 00 00"
                               " 02 05 00 00 66 85 1E 00 07 5C 75 E0"},
                    VectorCase{"DelayResp", kPtpDelayRespLength,
                               [](uint8_t* b) {
                                   // Sequence 0x0102 lands at bytes 30 and 31; the requester's
                                   // identity and its port number 1 fill the last ten bytes, high
                                   // byte first.
                                   PtpPackDelayResp(kExample, b, kPort, 0x0102, 1, 0x001122FFFE334455ull,
                                                    PtpTimestamp{1720000000, 223456700});
                               },
                               "09 02 00 36 0A 00 02 00 00 00 00 00 00 00 00 00"
                               " 00 00 00 00 02 00 00 FF FE AB CD EF 00 05 01 02"
                               " 03 05 00 00 66 85 1E 00 0D 51 AD BC 00 11 22 FF"
                               " FE 33 44 55 00 01"},
                    VectorCase{"Announce", kPtpAnnounceLength,
                               [](uint8_t* b) { PtpPackAnnounce(kExample, b, kPort, 0, kSyncClock); },
                               "0B 02 00 40 0A 00 00 08 00 00 00 00 00 00 00 00"
                               " 00 00 00 00 02 00 00 FF FE AB CD EF 00 05 00 00"
                               " 05 05 00 00 66 85 1E 00 07 5B CC BC 00 00 00 60"
                               " 00 00 00 05 5B 00 00 00 00 00 00 00 05 00 00 00"}),
    [](const testing::TestParamInfo<VectorCase>& info) { return std::string(info.param.name); });

// Bytes from `from` up to but not including `to`.
std::string Slice(const uint8_t* buffer, size_t from, size_t to) { return ToHex(buffer + from, to - from); }

TEST(PtpMessages, MasterNumberAndSequenceFields) {
    PtpMasterFields master = ExampleMaster();
    // 255 fits one unsigned byte, so it must come out as FF with zeros before it in both the
    // four-byte and the eight-byte field.
    master.clock_quality = 255;  // local address 10.0.0.255
    uint8_t announce[kPtpAnnounceLength];
    PtpPackAnnounce(master, announce, 255, 0xFFFF, kSyncClock);
    EXPECT_EQ(Slice(announce, 48, 52), "00 00 00 FF");
    EXPECT_EQ(Slice(announce, 53, 61), "00 00 00 00 00 00 00 FF");
    EXPECT_EQ(Slice(announce, 28, 30), "00 FF");
    EXPECT_EQ(Slice(announce, 30, 32), "FF FF");

    // Bit 31 set: the identity is the number widened with its sign.
    master.clock_quality = static_cast<int32_t>(0x80000012u);
    PtpPackAnnounce(master, announce, 0x12, 0, kSyncClock);
    EXPECT_EQ(Slice(announce, 48, 52), "80 00 00 12");
    EXPECT_EQ(Slice(announce, 53, 61), "FF FF FF FF 80 00 00 12");

    // Seconds beyond 32 bits take all 48 bits of the secondsField.
    uint8_t sync[kPtpSyncLength];
    // 4886718345 is 0x123456789: the leading 1 needs the fifth byte, which a 32-bit seconds value
    // would lose.
    PtpPackSync(master, sync, 1, 7, PtpTimestamp{4886718345LL, 100});
    EXPECT_EQ(Slice(sync, 34, 40), "00 01 23 45 67 89");
    EXPECT_EQ(Slice(sync, 40, 44), "00 00 00 64");
}

TEST(PtpMessages, ClockIdentityText) {
    struct {
        const char* text;
        const char* bytes;
    } const cases[] = {
        {"020000FFFEABCDEF", "02 00 00 FF FE AB CD EF"},
        {"020000fffeabcdef", "02 00 00 FF FE AB CD EF"},
        {"0G0:G5zz00000000", "00 00 05 00 00 00 00 00"},
        {"0a1b2cFFFE3d4e5f", "0A 1B 2C FF FE 3D 4E 5F"},
    };
    // A character that is no hex digit counts as 0 and its neighbour still counts: in "0G0:G5zz"
    // the pairs give 00, 00, 05 and 00. Both letter cases give the same bytes.
    for (const auto& c : cases) {
        // Holds the 16 characters without a closing zero, as the identity field does, so the
        // conversion must go by length.
        char text[kPtpClockIdentityTextLength];
        std::memcpy(text, c.text, sizeof text);
        uint8_t bytes[8];
        PtpClockIdentityBytes(text, bytes);
        EXPECT_EQ(ToHex(bytes, 8), c.bytes) << c.text;
    }
    // A zeroed identity (no MAC known) gives zero bytes.
    char zeros[kPtpClockIdentityTextLength] = {};
    uint8_t bytes[8];
    PtpClockIdentityBytes(zeros, bytes);
    EXPECT_EQ(ToHex(bytes, 8), "00 00 00 00 00 00 00 00");
}

TEST(PtpMessages, WriteBits32AndBitWriter) {
    // The last two bytes stay AA, which shows that exactly four were written.
    uint8_t four[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    PtpWriteBits32(four, 0x01020304);
    EXPECT_EQ(ToHex(four, 6), "01 02 03 04 AA AA");
    PtpWriteBits32(four, -2);
    EXPECT_EQ(ToHex(four, 4), "FF FF FF FE");

    // Fields need not start on a byte; a narrow field takes the low bits.
    uint8_t bytes[3] = {0xFF, 0x00, 0xFF};
    PtpBitWriter writer(bytes);
    writer.Write(0x1F3, 4);  // 0x3
    writer.Write(0xA, 4);
    writer.Write(0x0, 3);
    writer.Write(0x1, 1);
    writer.Write(0x5, 4);
    // Nibbles 3 and A make 3A; then 000, 1 and 0101 make 00010101, which is 15.
    EXPECT_EQ(ToHex(bytes, 3), "3A 15 FF");
}

TEST(PtpMessages, TimestampFromWallClockTicks) {
    // A tick is 100 ns: dividing by 10000000 gives 1720000000 s with 1234567 ticks over, which are
    // 123456700 ns.
    const PtpTimestamp t = PtpTimestampFromTicks(17200000001234567LL);
    EXPECT_EQ(t.seconds, 1720000000);
    EXPECT_EQ(t.na_seconds, 123456700);

    const PtpTimestamp now = PtpNow();
    EXPECT_GT(now.seconds, 1700000000);  // counted from 1970, not from boot
    EXPECT_GE(now.na_seconds, 0);
    EXPECT_LT(now.na_seconds, 1000000000);
    EXPECT_EQ(now.na_seconds % 100, 0);
}

// A Delay_Req as a camera sends it, `length` bytes long.
std::vector<char> Datagram(uint8_t byte0, uint8_t domain, size_t length) {
    std::vector<char> data(44, 0);
    data[0] = static_cast<char>(byte0);
    data[1] = 0x02;
    data[4] = static_cast<char>(domain);
    // Eight identity bytes, the port number 00 01 and the sequence 01 02, copied to offsets 20 to
    // 31.
    const uint8_t tail[12] = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55, 0x00, 0x01, 0x01, 0x02};
    std::memcpy(data.data() + 20, tail, sizeof tail);
    // Cuts the full request or pads it with zeros. At 30 bytes the identity and port number
    // survive and the sequence is gone, hence the expected 0.
    data.resize(length);
    return data;
}

TEST(PtpMessages, ParseDelayReq) {
    struct {
        const char* name;
        std::vector<char> data;
        bool queued;
        uint16_t sync_seq_id;
    } const cases[] = {
        {"full request", Datagram(0x01, 10, 44), true, 0x0102},
        {"high nibble ignored", Datagram(0x11, 10, 44), true, 0x0102},
        {"any length: 30 bytes read as padded with zeros", Datagram(0x01, 10, 30), true, 0},
        {"domain 0", Datagram(0x01, 0, 44), false, 0},
        {"domain 0x8A, negative as a signed byte", Datagram(0x01, 0x8A, 44), false, 0},
        {"Sync", Datagram(0x00, 10, 44), false, 0},
        {"Follow_Up", Datagram(0x08, 10, 44), false, 0},
        {"Delay_Resp", Datagram(0x09, 10, 54), false, 0},
        {"Announce", Datagram(0x0B, 10, 64), false, 0},
        {"four bytes: no domain byte", Datagram(0x01, 10, 4), false, 0},
        {"empty", {}, false, 0},
    };
    for (const auto& c : cases) {
        DelayReqRecord record;
        // The master's domain is 10 in all cases. The empty case passes a null pointer with length
        // 0.
        const bool queued =
            PtpParseDelayReq(c.data.empty() ? nullptr : c.data.data(), static_cast<int>(c.data.size()), 10, &record);
        EXPECT_EQ(queued, c.queued) << c.name;
        // The record's fields are checked just for accepted requests; a refused one promises
        // nothing about them here.
        if (queued) {
            EXPECT_EQ(record.req_identify, 0x001122FFFE334455ull) << c.name;
            EXPECT_EQ(record.req_id, 1) << c.name;
            EXPECT_EQ(record.sync_seq_id, c.sync_seq_id) << c.name;
        }
    }
    // Even with a plausible length and domain 0, a null pointer must not match.
    EXPECT_FALSE(PtpDomainMatches(nullptr, 44, 0));
    EXPECT_EQ(PtpMessageTypeOf(nullptr, 44), 0);
}

// The Delay_Resp built from a parsed request gives the request's identity
// bytes back unchanged.
TEST(PtpMessages, DelayRespEchoesTheRequestIdentity) {
    const std::vector<char> request = Datagram(0x01, 10, 44);
    DelayReqRecord record;
    ASSERT_TRUE(PtpParseDelayReq(request.data(), 44, 10, &record));
    uint8_t resp[kPtpDelayRespLength];
    PtpPackDelayResp(kExample, resp, kPort, record.sync_seq_id, record.req_id, record.req_identify, record.t4);
    // Identity and port number move from offset 20 of the request to 44 of the answer; the
    // sequence stays at 30.
    EXPECT_EQ(0, std::memcmp(resp + 44, request.data() + 20, 10));
    EXPECT_EQ(0, std::memcmp(resp + 30, request.data() + 30, 2));
}

}  // namespace
