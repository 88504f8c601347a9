// The control channel's requests against their byte layouts, written out
// here byte by byte, and the acknowledgement readers on fixed datagrams,
// including the ones whose lengths lie.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "api/gige/gvcp_packets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the first size bytes of the request's buffer, so one comparison checks both the
// contents and the length sent.
Bytes Sent(const FQAPI::GvcpRequest& request) { return Bytes(request.bytes, request.bytes + request.size); }

// Each request gets its id while it is built, so the expected bytes can't hold a constant; they
// take the id back from the request, high byte first.
uint8_t Hi(uint16_t id) { return static_cast<uint8_t>(id >> 8); }
uint8_t Lo(uint16_t id) { return static_cast<uint8_t>(id); }

TEST(GvcpRequests, ReadAndWriteOneRegister) {
    FQAPI::GvcpRequest read;
    FQAPI::BuildReadRegRequest(0x10002038, read);
    // The acknowledgement to a read carries this command plus one, 0x0081, as the header cases
    // further down show.
    EXPECT_EQ(read.command, 0x0080);
    // The length field counts what follows the 8-byte header: 4 for one address, 12 bytes in all.
    EXPECT_EQ(Sent(read),
              (Bytes{0x42, 0x01, 0x00, 0x80, 0x00, 0x04, Hi(read.req_id), Lo(read.req_id), 0x10, 0x00, 0x20, 0x38}));

    FQAPI::GvcpRequest write;
    FQAPI::BuildWriteRegRequest(0x00000A00, 0x00000002, write);
    // Length 8 is the address and the value, both high byte first, which makes 16 bytes with the
    // header.
    EXPECT_EQ(Sent(write), (Bytes{0x42, 0x01, 0x00, 0x82, 0x00, 0x08, Hi(write.req_id), Lo(write.req_id), 0x00, 0x00,
                                  0x0A, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_NE(read.req_id, write.req_id);  // each request draws its own id
}

TEST(GvcpRequests, ReadAndWriteMemory) {
    FQAPI::GvcpRequest read;
    FQAPI::BuildReadMemRequest(0x10008D28, 3072, read);
    // The count travels as a 32-bit word after the address: 3072 is 0x00000C00. Length 8 covers
    // these two words, not the memory asked for.
    EXPECT_EQ(Sent(read), (Bytes{0x42, 0x01, 0x00, 0x84, 0x00, 0x08, Hi(read.req_id), Lo(read.req_id), 0x10, 0x00, 0x8D,
                                 0x28, 0x00, 0x00, 0x0C, 0x00}));

    const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    FQAPI::GvcpRequest write;
    ASSERT_TRUE(FQAPI::BuildWriteMemRequest(0x1000B158, data, sizeof data, write));
    // Length 7 is 4 address bytes plus 3 data bytes: an odd size is sent as it is, with no padding
    // to a multiple of four.
    EXPECT_EQ(Sent(write), (Bytes{0x42, 0x01, 0x00, 0x86, 0x00, 0x07, Hi(write.req_id), Lo(write.req_id), 0x10, 0x00,
                                  0xB1, 0x58, 0xAA, 0xBB, 0xCC}));

    // One byte more than the limit, so the refused 3073-byte call below still points at a buffer
    // that really holds 3073 bytes.
    std::vector<uint8_t> block(3073, 0x5A);
    ASSERT_TRUE(FQAPI::BuildWriteMemRequest(0x1000B178, block.data(), 3072, write));
    // The largest block: 8 header + 4 address + 3072 data = 3084 bytes, while the length field
    // leaves the header out and says 3076.
    EXPECT_EQ(write.size, 3084u);
    EXPECT_EQ((write.bytes[4] << 8) | write.bytes[5], 3076);
    EXPECT_FALSE(FQAPI::BuildWriteMemRequest(0x1000B178, block.data(), 3073, write));
    EXPECT_FALSE(FQAPI::BuildWriteMemRequest(0x1000B178, block.data(), 0, write));
    EXPECT_FALSE(FQAPI::BuildWriteMemRequest(0x1000B178, nullptr, 4, write));
}

TEST(GvcpRequests, RegisterListIsAlways544Bytes) {
    std::map<uint32_t, uint32_t> pairs;
    for (uint32_t i = 0; i < 67; ++i) {
        // The addresses run from 0x10000400 down to 0x100002F8. The map sorts by key, so the order
        // of insertion can't reach the wire.
        pairs[0x10000400 - 4 * i] = i;  // inserted descending, sent ascending
    }
    FQAPI::GvcpRequest request;
    ASSERT_TRUE(FQAPI::BuildWriteRegListRequest(pairs, request));
    Bytes bytes = Sent(request);
    ASSERT_EQ(bytes.size(), 544u);
    // 67 pairs of 8 bytes fill the datagram exactly: 536, plus the 8-byte header, is 544.
    EXPECT_EQ((bytes[4] << 8) | bytes[5], 536);
    // Zero lies below every address in the list, so the first comparison holds as well.
    uint32_t previous = 0;
    for (size_t i = 0; i < 67; ++i) {
        const uint8_t* pair = &bytes[8 + 8 * i];
        const uint32_t address = (pair[0] << 24) | (pair[1] << 16) | (pair[2] << 8) | pair[3];
        EXPECT_GT(address, previous);
        // The values stay below 67, so the lowest byte of the big-endian value is enough to tell
        // which pair this is.
        EXPECT_EQ(pair[7], pairs[address]);
        previous = address;
    }

    FQAPI::GvcpRequest few;
    ASSERT_TRUE(FQAPI::BuildWriteRegListRequest({{0x10000048, 1}, {0x1000004C, 0x30}}, few));
    bytes = Sent(few);
    ASSERT_EQ(bytes.size(), 544u);
    // The length field counts the pairs really given, 2 x 8 = 16, although the datagram keeps its
    // full 544 bytes.
    EXPECT_EQ((bytes[4] << 8) | bytes[5], 16);
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 24),
              (Bytes{0x10, 0x00, 0x00, 0x48, 0, 0, 0, 1, 0x10, 0x00, 0x00, 0x4C, 0, 0, 0, 0x30}));
    // The unused room must be zero: 544 - 8 header - 16 of pairs leaves 520 bytes.
    EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.end()), Bytes(520, 0));

    FQAPI::GvcpRequest none;
    // An empty list is not an error: it builds a full-size datagram whose length field is 0.
    ASSERT_TRUE(FQAPI::BuildWriteRegListRequest({}, none));
    EXPECT_EQ(none.size, 544u);
    EXPECT_EQ((none.bytes[4] << 8) | none.bytes[5], 0);

    // The loop above looked up only keys already present, so this entry makes 68 pairs, one more
    // than the datagram can hold.
    pairs[0x20000000] = 68;
    EXPECT_FALSE(FQAPI::BuildWriteRegListRequest(pairs, request));
}

// The header check, one case per rule; the first failing rule decides.
TEST(GvcpAckHeader, ChecksInOrder) {
    // Reply bytes are status, command, length and id, two bytes each, high byte first. Several
    // cases break more than one rule at once, and the expected result shows which rule is tested
    // first.
    struct Case {
        Bytes reply;
        FQAPI::GvcpAckCheck expected;
    } cases[] = {
        {{}, FQAPI::GvcpAckCheck::kShort},
        {{0x00, 0x00, 0x00, 0x81, 0x00, 0x04, 0x12}, FQAPI::GvcpAckCheck::kShort},
        {{0x00, 0x00, 0x00, 0x81, 0x00, 0x04, 0x12, 0x34}, FQAPI::GvcpAckCheck::kPassed},
        {{0x80, 0x01, 0x00, 0x81, 0x00, 0x04, 0x12, 0x34}, FQAPI::GvcpAckCheck::kPassed},  // 0x8001 is success
        {{0x80, 0x0B, 0x00, 0x81, 0x00, 0x00, 0x12, 0x34}, FQAPI::GvcpAckCheck::kBadStatus},
        {{0x80, 0x0B, 0x00, 0x81, 0x00, 0x00, 0x12, 0x35}, FQAPI::GvcpAckCheck::kWrongId},       // id before status
        {{0x80, 0x0B, 0x00, 0x83, 0x00, 0x00, 0x12, 0x35}, FQAPI::GvcpAckCheck::kWrongCommand},  // command first
        {{0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x12, 0x34}, FQAPI::GvcpAckCheck::kWrongCommand},  // an echo
    };
    for (const Case& c : cases) {
        FQAPI::GvcpAck ack;
        // The check is given the request's command, 0x0080, and accepts 0x0081 in the reply; a
        // reply repeating 0x0080 is refused. The id must be 0x1234.
        EXPECT_EQ(FQAPI::CheckGvcpAck(c.reply.data(), c.reply.size(), 0x0080, 0x1234, ack), c.expected)
            << ::testing::PrintToString(c.reply);
    }
    // A refusal with the right command and id still answers this request, whereas a wrong id
    // belongs to some other exchange.
    EXPECT_TRUE(FQAPI::AckIsOurs(FQAPI::GvcpAckCheck::kBadStatus));
    EXPECT_FALSE(FQAPI::AckIsOurs(FQAPI::GvcpAckCheck::kWrongId));
}

// Decodes the header by hand, so the data readers are tested without relying on CheckGvcpAck. It
// does not look at the size: a reply must have at least 8 bytes.
FQAPI::GvcpAck HeaderOf(const Bytes& reply) {
    FQAPI::GvcpAck ack;
    ack.status = static_cast<uint16_t>((reply[0] << 8) | reply[1]);
    ack.command = static_cast<uint16_t>((reply[2] << 8) | reply[3]);
    ack.length = static_cast<uint16_t>((reply[4] << 8) | reply[5]);
    ack.ack_id = static_cast<uint16_t>((reply[6] << 8) | reply[7]);
    return ack;
}

TEST(GvcpAckData, ReadRegValues) {
    struct Case {
        Bytes reply;
        FQAPI::GvcpDataCheck expected;
        size_t values;
        uint32_t last;
    } cases[] = {
        {{0, 0, 0, 0x81, 0, 4, 0, 1, 0x00, 0x00, 0x0C, 0x80}, FQAPI::GvcpDataCheck::kPassed, 1, 3200},
        {{0, 0, 0, 0x81, 0, 8, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9}, FQAPI::GvcpDataCheck::kPassed, 2, 9},  // the last value
        {{0, 0, 0, 0x81, 0, 0, 0, 1}, FQAPI::GvcpDataCheck::kPassed, 0, 0xDEAD},                     // none: left alone
        {{0, 0, 0, 0x81, 0, 6, 0, 1, 0, 0, 0, 7, 0, 0}, FQAPI::GvcpDataCheck::kBadLength, 0, 0xDEAD},
        {{0, 0, 0, 0x81, 0, 8, 0, 1, 0, 0, 0, 7}, FQAPI::GvcpDataCheck::kTruncated, 0, 0xDEAD},
        {{0, 0, 0, 0x81, 0x01, 0x90, 0, 1}, FQAPI::GvcpDataCheck::kTruncated, 0, 0xDEAD},  // 400 claimed, none sent
    };
    for (const Case& c : cases) {
        // Both start with values no case would produce by itself. A failing reply must set the
        // count to 0 but leave the last value as the caller had it.
        size_t values = 99;
        uint32_t last = 0xDEAD;
        EXPECT_EQ(FQAPI::ReadRegAckValues(c.reply.data(), c.reply.size(), HeaderOf(c.reply), values, last), c.expected);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(last, c.last);
    }
}

TEST(GvcpAckData, ReadMemData) {
    const Bytes head = {0, 0, 0, 0x85};
    // The claimed length and the number of data bytes are separate arguments, so a reply can lie
    // about its size. An honest length is the data plus 4 for the address: 12 for 8 bytes.
    auto reply = [&](uint16_t length, uint32_t address, size_t data_bytes) {
        Bytes bytes = head;
        bytes.insert(bytes.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 1,
                                   static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                   static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
        for (size_t i = 0; i < data_bytes; ++i) {
            bytes.push_back(static_cast<uint8_t>(i + 1));
        }
        return bytes;
    };
    struct Case {
        Bytes reply;
        FQAPI::GvcpDataCheck expected;
        uint16_t received;
    } cases[] = {
        {reply(12, 0x100080C8, 8), FQAPI::GvcpDataCheck::kPassed, 8},
        {reply(10, 0x100080C8, 6), FQAPI::GvcpDataCheck::kPassed, 6},  // less than asked is fine
        {reply(14, 0x100080C8, 10), FQAPI::GvcpDataCheck::kTooLong, 10},
        {reply(12, 0x100080CC, 8), FQAPI::GvcpDataCheck::kWrongAddress, 8},  // still reports its length
        {reply(2, 0x100080C8, 0), FQAPI::GvcpDataCheck::kBadLength, 0},      // no wrap to 65534
        {reply(0, 0x100080C8, 0), FQAPI::GvcpDataCheck::kBadLength, 0},
        {reply(1000, 0x100080C8, 8), FQAPI::GvcpDataCheck::kTruncated, 996},  // claims more than it holds
        {Bytes(head.begin(), head.end()), FQAPI::GvcpDataCheck::kTruncated, 0},
    };
    // Brings the four-byte head to 10 bytes, enough for HeaderOf, which reads up to byte 7. The
    // length says 8, but only two address bytes follow.
    cases[7].reply.insert(cases[7].reply.end(), {0, 8, 0, 1, 0x10, 0x00});  // the address cut short
    // The count comes from the claimed length, 8 - 4 = 4, even though none of that data arrived.
    cases[7].received = 4;
    for (const Case& c : cases) {
        uint16_t received = 7777;
        // A non-null start value, never dereferenced, so that finding nullptr after a failure
        // proves the reader cleared it.
        const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
        EXPECT_EQ(
            FQAPI::ReadMemAckData(c.reply.data(), c.reply.size(), HeaderOf(c.reply), 0x100080C8, 8, received, data),
            c.expected)
            << ::testing::PrintToString(c.reply);
        // Checked on failures too: the reader reports the claimed length less 4, such as 996 for
        // 1000, or 0 when the length can't even cover the address.
        EXPECT_EQ(received, c.received);
        if (c.expected == FQAPI::GvcpDataCheck::kPassed) {
            // The result points into the reply itself, past 8 header and 4 address bytes, so it is
            // valid only as long as the reply's buffer.
            EXPECT_EQ(data, c.reply.data() + 12);
        } else {
            EXPECT_EQ(data, nullptr);
        }
    }
}

TEST(GvcpAckData, WriteMemIndex) {
    const Bytes ok = {0, 0, 0, 0x87, 0, 4, 0, 1, 0, 0, 0x0C, 0x00};
    uint16_t index = 0;
    // The index is in the last two bytes, 0x0C00 = 3072, and must equal the number of bytes
    // written; one less is refused.
    EXPECT_EQ(FQAPI::WriteMemAckIndex(ok.data(), ok.size(), 3072, index), FQAPI::GvcpDataCheck::kPassed);
    EXPECT_EQ(index, 3072);
    EXPECT_EQ(FQAPI::WriteMemAckIndex(ok.data(), ok.size(), 3071, index), FQAPI::GvcpDataCheck::kBadIndex);
    // The full acknowledgement is 12 bytes. A bare header, or an index missing or cut in half, is
    // reported as short.
    for (size_t size : {8u, 10u, 11u}) {
        EXPECT_EQ(FQAPI::WriteMemAckIndex(ok.data(), size, 3072, index), FQAPI::GvcpDataCheck::kShortAck) << size;
    }
}

TEST(GvcpAckData, OneDatagramAddresses) {
    // Matching is by exact address, not by range: 0x1000B178 is accepted here and 0x1000B179
    // refused below.
    for (uint32_t address : {0x10008128u, 0x10008D28u, 0x1002B1B8u, 0x1000A528u, 0x10009928u, 0x1000B178u, 0x1005C000u,
                             0x1002B178u, 0x1002BDF0u}) {
        EXPECT_TRUE(FQAPI::IsOneDatagramAddress(address)) << std::hex << address;
    }
    for (uint32_t address : {0x1002E1F0u, 0x1002EDF0u, 0x1000B179u, 0x1000C000u, 0u}) {
        EXPECT_FALSE(FQAPI::IsOneDatagramAddress(address)) << std::hex << address;
    }
}

}  // namespace
