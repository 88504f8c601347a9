// The three discovery reply forms, the search context text and the FORCEIP
// packets, from bytes written here by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/manager/discovery_replies.h"
#include "api/manager/force_ip_packets.h"

namespace {

using Bytes = std::vector<uint8_t>;
using FQAPI::DeviceInfo;

// Writes the value high byte first, whatever the host's byte order: 0xC0A80114 at 44 leaves C0 A8
// 01 14 in bytes 44 to 47. There is no bounds check, so the buffer must already hold at + 4 bytes.
void Put32(Bytes& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // The shift runs 24, 16, 8, 0 as i goes from 0 to 3, and the cast keeps the low eight bits
        // of what is left.
        b[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// Copies the characters without a terminating zero. The text ends where it should because the
// callers' buffers start out zeroed, and the buffer must be long enough beforehand.
void PutText(Bytes& b, size_t at, const std::string& text) { std::memcpy(&b[at], text.data(), text.size()); }

// Builds a 256-byte GVCP discovery acknowledgement with a zero status. The tests take it as the
// good case and then damage one thing at a time, such as a status byte, a text field or the
// length. `code` is the device type code that the parser has to translate.
Bytes DiscoveryAck(uint32_t code) {
    Bytes b(256, 0);
    // Bytes 2 and 3 are the acknowledgement code, high byte first, so this makes 0x0003. Bytes 0
    // and 1 stay zero, which is the success status.
    b[3] = 0x03;
    const uint8_t mac[6] = {0x02, 0x5a, 0x51, 0x00, 0x01, 0x02};
    // The six bytes are also read as two numbers: the first two give mac_high 0x025a and the last
    // four give mac_low 0x51000102. All of them together are the handle 0x025a51000102.
    std::memcpy(&b[18], mac, 6);
    Put32(b, 32, code);
    // Comes back as rgb_enc_type. A 7 differs from the type code next to it, so swapping the two
    // offsets would show.
    Put32(b, 36, 7);
    Put32(b, 44, 0xC0A80114);  // 192.168.1.20
    Put32(b, 60, 0xFFFFFF00);
    Put32(b, 76, 0xC0A80101);
    PutText(b, 144, "V1.2.3_abc");
    // Lower case on purpose here and in the serial number, since the parser upper-cases both; the
    // version text above keeps its case.
    PutText(b, 176, "zq01ab0000000042");
    PutText(b, 224, "sn-xy9");
    return b;
}

// An 0xFF reply whose block is given as the host reads it; swapped here.
Bytes FfReply(const Bytes& block_plain, size_t total = 270) {
    // The default of 270 bytes is the 8-byte prefix plus the 262-byte block. A larger total leaves
    // zeros after the block, a smaller one cuts it.
    Bytes b(total, 0);
    std::memset(b.data(), 0xFF, 8);
    Bytes block = block_plain;
    // A shorter block is padded with zeros, so the swap loop and the copy below can rely on 262
    // bytes.
    block.resize(262, 0);
    // Exchanges the two 16-bit halves of each 4-byte word: bytes 0 1 2 3 go out as 2 3 0 1. Doing
    // it twice restores the order, so the parser can undo it with the same step. The loop stops at
    // 256, so the last six bytes travel unswapped; the 8-byte id at 254 therefore has its first
    // two bytes inside the swapped part and the other six outside it.
    for (size_t i = 0; i < 256; i += 4) {
        std::swap(block[i], block[i + 2]);
        std::swap(block[i + 1], block[i + 3]);
    }
    // A total of 9 copies a single block byte. The total must be at least 8, because total - 8 is
    // unsigned and would wrap to a huge number below that.
    std::memcpy(&b[8], block.data(), std::min<size_t>(262, total - 8));
    return b;
}

// Lays out a block in the order the parser sees after undoing the swap: MAC at 0, address at 6,
// port at 14, serial at 32, floats from 48, sixteen 32-bit values from 144 and the id at 254,
// which ends exactly at 262. The id is the caller's choice because camera id, model, firmware,
// type and handle all come from it.
Bytes FfBlock(const uint8_t id[8]) {
    Bytes block(262, 0);
    const uint8_t mac[6] = {0x02, 0x5a, 0x51, 0x00, 0x00, 0x33};
    std::memcpy(&block[0], mac, 6);
    const uint8_t ip[4] = {10, 1, 2, 3};
    std::memcpy(&block[6], ip, 4);
    // The port is stored high byte first: 0x0F * 256 + 0x74 is 3840 + 116.
    block[14] = 0x0F;
    block[15] = 0x74;  // 3956
    std::memcpy(&block[32], "SNFF0001", 8);
    // 512.5 is exact in binary, with the bits 0x44002000; these are the digits shown as tof0 in
    // the expected lines further down.
    const float fx = 512.5f;
    std::memcpy(&block[48], &fx, 4);
    const uint32_t value = 0xA1B2C3D4;
    // Fills the last of the sixteen values, at 144 + 60 = 204, so a parser that reads too few of
    // them is noticed. The bytes are copied in host order, as the float's are.
    std::memcpy(&block[144 + 4 * 15], &value, 4);
    std::memcpy(&block[254], id, 8);
    return block;
}

// Pins the order of the decisions: a length of 256 settles the GVCP question first, then eight
// 0xFF bytes followed by at least one more byte make an 0xFF reply, and the other lengths tried
// here fall through to the text form.
TEST(DiscoveryReplies, ClassifiesByLengthAndPrefix) {
    Bytes ff_sized(256, 0xFF);
    Bytes ack = DiscoveryAck(4);
    Bytes bad_status = ack;
    // Makes the status 0x0001. The length still says GVCP, so the result is kIgnored and not one
    // of the other two forms.
    bad_status[1] = 1;
    Bytes nine(9, 0xFF);
    Bytes eight(8, 0xFF);
    EXPECT_EQ(FQAPI::ClassifyDiscoveryReply(ack.data(), ack.size()), FQAPI::DiscoveryReplyForm::kGvcpAck);
    EXPECT_EQ(FQAPI::ClassifyDiscoveryReply(bad_status.data(), 256), FQAPI::DiscoveryReplyForm::kIgnored);
    // A 256-byte datagram of 0xFF bytes is a GVCP-sized one, not an 0xFF reply.
    EXPECT_EQ(FQAPI::ClassifyDiscoveryReply(ff_sized.data(), 256), FQAPI::DiscoveryReplyForm::kIgnored);
    EXPECT_EQ(FQAPI::ClassifyDiscoveryReply(nine.data(), 9), FQAPI::DiscoveryReplyForm::kFfReply);
    // Eight 0xFF bytes are the bare prefix with nothing behind it, one byte less than the case
    // above, and are not taken as an 0xFF reply.
    EXPECT_EQ(FQAPI::ClassifyDiscoveryReply(eight.data(), 8), FQAPI::DiscoveryReplyForm::kTextReply);
    // The same good acknowledgement one byte short is no longer looked at as GVCP, even though its
    // header is intact.
    EXPECT_EQ(FQAPI::ClassifyDiscoveryReply(ack.data(), 255), FQAPI::DiscoveryReplyForm::kTextReply);
}

// Follows one good acknowledgement through the parser field by field, then varies it: text fields
// filled to their last byte, a MAC with leading zeros, and a datagram one byte short.
TEST(DiscoveryReplies, GvcpAcknowledgementFillsTheRecord) {
    Bytes ack = DiscoveryAck(4);
    DeviceInfo info;
    uint32_t code = 0;
    // The default type 5001 must not show up in the record, since the type is derived from code 4.
    // The raw code is handed back through the last argument, which the later calls leave out.
    ASSERT_TRUE(FQAPI::ParseGvcpDiscoveryAck(ack.data(), ack.size(), "192.168.1.5", 5001, info, &code));
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(info.device_type, ZQ_DEVICE_K7);
    // DiscoveryAck writes no port, so this number is supplied by the parser and not read from the
    // datagram.
    EXPECT_EQ(info.control_port, 3956);
    EXPECT_EQ(info.handle, 0x025a51000102ull);
    EXPECT_EQ(info.mac_high, 0x025a);
    EXPECT_EQ(info.mac_low, 0x51000102u);
    EXPECT_EQ(info.mac, "02:5a:51:00:01:02");
    EXPECT_EQ(info.rgb_enc_type, 7u);
    EXPECT_EQ(info.ip, "192.168.1.20");
    EXPECT_EQ(info.netmask, "255.255.255.0");
    EXPECT_EQ(info.gateway, "192.168.1.1");
    EXPECT_EQ(info.firmware_version, "V1.2.3_abc");  // not upper-cased
    EXPECT_EQ(info.camera_id, "ZQ01AB0000000042");
    EXPECT_EQ(info.serial_number, "SN-XY9");
    // This is the address passed in by the caller; nothing in the datagram holds it.
    EXPECT_EQ(info.local_ip, "192.168.1.5");

    // Full-width text fields stop at their field's end.
    Bytes full = DiscoveryAck(4);
    // Fills bytes 144 to 175 without a zero. The camera id begins right behind at 176, so a read
    // that looked for a terminator would run on and append "zq01ab..." to the version.
    std::memset(&full[144], 'v', 32);
    std::memset(&full[224], 's', 16);
    ASSERT_TRUE(FQAPI::ParseGvcpDiscoveryAck(full.data(), full.size(), "", 0, info));
    EXPECT_EQ(info.firmware_version, std::string(32, 'v'));
    // Sixteen lower-case letters went in, so this checks the field's width and the upper-casing
    // together.
    EXPECT_EQ(info.serial_number, std::string(16, 'S'));

    // MAC 00 00 00 00 01 02: handle 258.
    Bytes small = DiscoveryAck(4);
    // Leaves 01 02 as the last two bytes. The handle becomes 1 * 256 + 2, while the text form
    // still has to print the zero bytes in front.
    std::memset(&small[18], 0, 4);
    ASSERT_TRUE(FQAPI::ParseGvcpDiscoveryAck(small.data(), small.size(), "", 0, info));
    EXPECT_EQ(info.mac, "00:00:00:00:01:02");
    EXPECT_EQ(info.handle, 258u);

    // A refused datagram must leave the caller's record as it was, so a recognisable value is
    // planted before the call.
    DeviceInfo untouched;
    untouched.ip = "keep";
    // 255 bytes, one less than the form requires.
    Bytes short_ack(ack.begin(), ack.end() - 1);
    EXPECT_FALSE(FQAPI::ParseGvcpDiscoveryAck(short_ack.data(), short_ack.size(), "", 0, untouched));
    EXPECT_EQ(untouched.ip, "keep");
}

// Checks the translation of the type code together with the separate question of whether a code
// counts as new.
TEST(DiscoveryReplies, GvcpTypeCodes) {
    struct Case {
        uint32_t code;
        int type;
        bool warn;
    };
    // Small codes such as 4 or 20 translate to a device type; the others come back unchanged.
    // Coming back unchanged does not decide the warning: 1006, 1007 and 2005 are known codes and
    // stay quiet, while 7, 0 and 1005 are flagged. 1005 is flagged although it is also the type
    // that code 4 yields, so the test for a new code has to look at the code and not at the
    // resulting type.
    const Case cases[] = {{4, 1005, false},    {5, 1003, false},   {6, 1004, false},    {20, 2001, false},
                          {21, 2002, false},   {22, 2003, false},  {23, 2004, false},   {30, 4002, false},
                          {40, 6001, false},   {7, 7, true},       {1006, 1006, false}, {1007, 1007, false},
                          {2005, 2005, false}, {1005, 1005, true}, {0, 0, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(FQAPI::GvcpDeviceTypeFromCode(c.code), c.type) << c.code;
        EXPECT_EQ(FQAPI::IsNewGvcpTypeCode(c.code), c.warn) << c.code;
    }
}

// Checks that the parser restores the byte order and then takes five fields from the id's hex
// text, "00003501000a1234": the whole text is the camera id, characters 4 to 7 the model, 8 to 11
// the firmware and 12 to 15 the handle, counted from 0.
TEST(DiscoveryReplies, FfReplyUndoesTheSwapAndDerivesFromTheId) {
    const uint8_t id[8] = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x12, 0x34};
    Bytes reply = FfReply(FfBlock(id));
    FQAPI::FfReplyResult result = FQAPI::ParseFfReply(reply.data(), reply.size(), "10.9.9.9", 5001);
    ASSERT_TRUE(result.accepted) << result.drop_text;
    const DeviceInfo& info = result.info;
    EXPECT_EQ(info.camera_id, "00003501000a1234");
    EXPECT_EQ(info.model_code, "3501");
    EXPECT_EQ(info.firmware_version, "000a");
    EXPECT_EQ(info.device_type, ZQ_DEVICE_K6);  // character 4 is '3'
    // The last four hex characters of the id, read as a number; unlike the GVCP form, the MAC
    // plays no part in it.
    EXPECT_EQ(info.handle, 0x1234u);
    EXPECT_EQ(info.mac, "02:5a:51:00:00:33");
    EXPECT_EQ(info.ip, "10.1.2.3");
    EXPECT_EQ(info.control_port, 3956);
    EXPECT_EQ(info.serial_number, "SNFF0001");
    // A float spans both halves of a swapped word, so it comes out right only if the halves were
    // put back.
    EXPECT_FLOAT_EQ(info.TOF_Intr[0], 512.5f);
    ASSERT_EQ(info.reply_values.size(), 16u);
    EXPECT_EQ(info.reply_values[15], 0xA1B2C3D4u);
    EXPECT_EQ(info.mac_high, 0);  // only a DISCOVERY_ACK carries the MAC numbers
    EXPECT_EQ(info.mac_low, 0u);
    // The sender address given to the call is not recorded as the local one.
    EXPECT_TRUE(info.local_ip.empty());
    EXPECT_EQ(info.ext_count_a, 0);

    struct TypeCase {
        uint8_t fifth_byte;  // id characters 4-5
        int type;
    };
    // The byte goes into id[2], whose high digit is character 4 of the text. '2' and 'a' select a
    // type of their own, while '5' selects none and leaves the default 5001 that was passed in.
    for (const TypeCase& c : {TypeCase{0x21, ZQ_DEVICE_K5}, TypeCase{0xa1, ZQ_DEVICE_W8}, TypeCase{0x55, 5001}}) {
        uint8_t other[8] = {0x00, 0x00, c.fifth_byte, 0x01, 0x00, 0x0a, 0x12, 0x34};
        reply = FfReply(FfBlock(other));
        result = FQAPI::ParseFfReply(reply.data(), reply.size(), "10.9.9.9", 5001);
        ASSERT_TRUE(result.accepted);
        EXPECT_EQ(result.info.device_type, c.type) << int(c.fifth_byte);
    }
}

// Checks where the address comes from when the block has none, first with four zero bytes and then
// with a datagram that ends before the address.
TEST(DiscoveryReplies, FfReplyWithoutAddressTakesTheSender) {
    const uint8_t id[8] = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x12, 0x34};
    Bytes block = FfBlock(id);
    std::memset(&block[6], 0, 4);
    Bytes reply = FfReply(block);
    FQAPI::FfReplyResult result = FQAPI::ParseFfReply(reply.data(), reply.size(), "10.9.9.9", 1005);
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.info.ip, "10.9.9.9");

    // A reply cut short reads zeros for what did not arrive.
    Bytes cut = FfReply(FfBlock(id), 9);
    result = FQAPI::ParseFfReply(cut.data(), cut.size(), "10.9.9.8", 1005);
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.info.ip, "10.9.9.8");
    EXPECT_EQ(result.info.camera_id, "0000000000000000");
    EXPECT_EQ(result.info.device_type, 1005);
    EXPECT_EQ(result.info.handle, 0u);
}

// Covers the two separate reasons for dropping a reply. A dropped reply still has its record
// filled in, so the camera id, model and handle are checked as well.
TEST(DiscoveryReplies, FfRepliesThatAreDropped) {
    struct Case {
        uint8_t id[8];
        const char* camera_id;
        uint64_t handle;
    };
    // The first id has the leading digits 3 0 3 0 0 0 3 0, which do not contain 00300030 even with
    // the zeros around them, so that reply can be dropped only for the id itself. The second id
    // differs in its first two bytes and is not the special one, so it can be dropped only by the
    // text test.
    const Case cases[] = {
        // The id itself.
        {{0x35, 0x01, 0x35, 0x01, 0x00, 0x0a, 0x35, 0x01}, "35013501000a3501", 0x3501},
        // First digits 0 0 3 0 0 0 3 0: the text test.
        {{0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x35, 0x01}, "00003501000a3501", 0x3501},
    };
    for (const Case& c : cases) {
        Bytes reply = FfReply(FfBlock(c.id));
        FQAPI::FfReplyResult result = FQAPI::ParseFfReply(reply.data(), reply.size(), "10.9.9.9", 5001);
        EXPECT_FALSE(result.accepted) << c.camera_id;
        EXPECT_EQ(result.info.camera_id, c.camera_id);
        EXPECT_EQ(result.info.model_code, "3501");
        EXPECT_EQ(result.info.handle, c.handle);
        // 500 leading digits, the second digit of the last byte and a closing space: 500 + 1 + 1.
        EXPECT_EQ(result.drop_text.size(), 502u);
    }
}

// Puts the dropping digits into the middle of the block, under an id that would be accepted, and
// looks at the text that is returned with the refusal.
TEST(DiscoveryReplies, FfDropTestText) {
    const uint8_t id[8] = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x12, 0x34};
    Bytes block = FfBlock(id);
    // First hex digits 0,0,3,0,0,0,3,0 in a row.
    const uint8_t run[8] = {0x01, 0x02, 0x3f, 0x04, 0x05, 0x06, 0x37, 0x08};
    // The text takes the high digit of each byte, so the low digits here are free to vary: 01 02
    // 3f 04 05 06 37 08 contributes 0 0 3 0 0 0 3 0. Position 160 is inside the sixteen values.
    std::memcpy(&block[160], run, 8);
    Bytes reply = FfReply(block);
    FQAPI::FfReplyResult result = FQAPI::ParseFfReply(reply.data(), reply.size(), "10.9.9.9", 1005);
    EXPECT_FALSE(result.accepted);
    EXPECT_NE(result.drop_text.find("00300030"), std::string::npos);
    // The text starts at the datagram's first byte, so the eight prefix bytes give one 'f' each.
    EXPECT_EQ(result.drop_text.substr(0, 8), "ffffffff");
    EXPECT_EQ(result.drop_text.back(), ' ');
}

// The drop test's word-at-a-time scan against the plain search of its text,
// built here digit by digit: the pattern, and each of its prefixes followed
// by a wrong digit, at every start in the text (so at every alignment to the
// scan's words, and running off the text's end), over backgrounds with no
// '3', with only '3's, and with near misses at every alignment.  The text is
// made from the bytes as the parser has them, its block's halves swapped
// back, so the datagram carries them swapped.
TEST(DiscoveryReplies, FfDropTestAtEveryStartMatchesThePlainSearch) {
    // One digit for each byte covered by the text, plus one more for the low half of the last
    // byte.
    constexpr size_t kDigits = FQAPI::kFfDropTextBytes + 1;
    static constexpr char kPattern[] = "00300030";
    // The array's size includes the terminating zero, which is taken off to leave 8.
    constexpr size_t kLength = sizeof(kPattern) - 1;
    // Sets one digit of the text by its position. Positions below kFfDropTextBytes are the high
    // half of the byte with that index; the one position after them is the low half of the last
    // byte. The other half of the byte is kept in both cases, so neighbouring digits written
    // earlier survive.
    auto set_digit = [](Bytes& reply, size_t at, int digit) {
        uint8_t& byte = reply[at < FQAPI::kFfDropTextBytes ? at : FQAPI::kFfDropTextBytes - 1];
        byte = at < FQAPI::kFfDropTextBytes ? static_cast<uint8_t>((digit << 4) | (byte & 0x0F))
                                            : static_cast<uint8_t>((byte & 0xF0) | digit);
    };
    // Builds the reference text in the simplest way, from bytes in the order the parser has after
    // undoing the swap. It has no closing space, which is added where it is compared with
    // drop_text.
    auto plain_text = [](const Bytes& reply) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (size_t i = 0; i < FQAPI::kFfDropTextBytes; ++i) {
            text += kHex[reply[i] >> 4];
        }
        return text + kHex[reply[FQAPI::kFfDropTextBytes - 1] & 0x0F];
    };
    const struct {
        const char* name;
        uint8_t (*byte)(size_t at);  // none is 0x35 or 0x01: the id that is dropped by itself never appears
    } backgrounds[] = {
        {"no 3", [](size_t) -> uint8_t { return 0x0A; }},
        {"all 3", [](size_t) -> uint8_t { return 0x3A; }},
        {"00300 repeated", [](size_t at) -> uint8_t { return at % 5 == 2 ? 0x30 : 0x00; }},
        {"0 and 3 alternating", [](size_t at) -> uint8_t { return at % 2 == 0 ? 0x0A : 0x30; }},
    };
    // Counts the refusals, so that a mistake in the setup that never produces the pattern cannot
    // pass unnoticed.
    int dropped = 0;
    for (const auto& background : backgrounds) {
        // Longer than the text, so there are ordinary bytes behind its end. The backgrounds do not
        // begin with 0xFF: ParseFfReply does not insist on the prefix, which lets the pattern be
        // tried from position 0.
        Bytes plain(600);
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = background.byte(i);
        }
        for (size_t start = 0; start < kDigits; ++start) {
            // Length 0 writes just a wrong digit, lengths 1 to 7 a prefix with a wrong digit after
            // it, and length 8 the whole pattern with no wrong digit.
            for (size_t length = 0; length <= kLength; ++length) {
                Bytes reply = plain;
                // The second condition cuts the pattern off at the end of the text; a start within
                // the last seven digits never gets all eight in.
                for (size_t k = 0; k < length && start + k < kDigits; ++k) {
                    set_digit(reply, start + k, kPattern[k] - '0');
                }
                if (length < kLength && start + length < kDigits) {
                    // The wrong digit is the other one of 0 and 3, so it is a digit that the
                    // pattern itself uses and the hardest kind to tell from a match.
                    set_digit(reply, start + length, kPattern[length] == '0' ? 3 : 0);  // the miss
                }
                // Must be taken before the swap below, because the parser judges the restored
                // bytes and not the ones in the datagram.
                const std::string text = plain_text(reply);
                // The answer comes from searching the text and not from length == kLength, since a
                // pattern that runs off the end does not count and the digits of the background
                // take part too.
                const bool expected = text.find(kPattern) != std::string::npos;
                // Swaps the halves so that the parser's own swap brings back the bytes the
                // reference text was made from. Bytes before and after the block are left alone,
                // as the parser reads those unchanged.
                for (size_t i = FQAPI::kFfPrefixSize; i < FQAPI::kFfPrefixSize + FQAPI::kFfBlockSize; i += 4) {
                    std::swap(reply[i], reply[i + 2]);
                    std::swap(reply[i + 1], reply[i + 3]);
                }
                const FQAPI::FfReplyResult result = FQAPI::ParseFfReply(reply.data(), reply.size(), "10.9.9.9", 5001);
                // Stops at the first mismatch; with four backgrounds, every start and nine
                // lengths, carrying on could print thousands of failures.
                ASSERT_EQ(result.accepted, !expected)
                    << background.name << ", start " << start << ", " << length << " digits of the pattern";
                if (expected) {
                    ASSERT_EQ(result.drop_text, text + " ") << background.name << ", start " << start;
                    ++dropped;
                }
            }
        }
    }
    // Every whole pattern that fits, on each background: the cases that
    // must drop were there.
    EXPECT_GE(dropped, 4 * static_cast<int>(kDigits - kLength + 1));
}

// The extension begins at byte 520 and is taken whole or not at all. The test first reads one that
// fits exactly, then tries counts that are negative or ask for more than arrived.
TEST(DiscoveryReplies, KpzuExtensionIsReadOnlyWhenItFits) {
    const uint8_t id[8] = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x12, 0x34};
    // Makes a reply with `carried` bytes from 520 on: four for the tag, one for each count, then
    // values. The counts are signed, so negative ones can be sent.
    auto with_extension = [&](int8_t a, int8_t b, size_t carried) {
        Bytes reply = FfReply(FfBlock(id));
        reply.resize(520 + carried, 0);
        if (carried >= 6) {
            std::memcpy(&reply[520], "kpzu", 4);
            reply[524] = static_cast<uint8_t>(a);
            reply[525] = static_cast<uint8_t>(b);
        }
        for (size_t i = 526; i < reply.size(); ++i) {
            // Numbers the value bytes 1, 2, 3 and so on from byte 526, so that each expected value
            // shows which position it was read from.
            reply[i] = static_cast<uint8_t>(i - 525);
        }
        return reply;
    };
    // Counts 1 and 2: 6 bytes of values, 6 bytes, 16 and 8.
    Bytes whole = with_extension(1, 2, 6 + 6 + 6 + 24);
    FQAPI::FfReplyResult result = FQAPI::ParseFfReply(whole.data(), whole.size(), "", 1005);
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.info.ext_count_a, 1);
    EXPECT_EQ(result.info.ext_count_b, 2);
    // Each count of A stands for three 16-bit numbers, high byte first: bytes 1 and 2 make 0x0102.
    // Each count of B stands for three single bytes, which is why a count of 2 gives six.
    EXPECT_EQ(result.info.ext_list_a, (std::vector<uint16_t>{0x0102, 0x0304, 0x0506}));
    EXPECT_EQ(result.info.ext_list_b, (std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(result.info.ext_block[0], 13);
    EXPECT_EQ(result.info.ext_block[15], 28);
    // 6 + 6 + 16 = 28 bytes come before this number, so it starts with the byte 29. Building the
    // expectation with memcpy keeps the check free of the host's byte order.
    uint64_t value = 0;
    const uint8_t expected_value[8] = {29, 30, 31, 32, 33, 34, 35, 36};
    std::memcpy(&value, expected_value, 8);
    EXPECT_EQ(result.info.ext_value, value);

    struct Case {
        const char* name;
        int8_t a, b;
        size_t carried;
    };
    // Here the extension is dropped, not the reply. The last case needs 6 + 127 * 6 + 127 * 3 + 24
    // = 1173 bytes where 952 are carried; the first needs 42 and has 41.
    const Case dropped[] = {{"one byte short", 1, 2, 6 + 6 + 6 + 23},
                            {"negative A", -1, 2, 200},
                            {"negative B", 1, -128, 200},
                            {"largest counts, past 1472 bytes", 127, 127, 1472 - 520}};
    for (const Case& c : dropped) {
        Bytes reply = with_extension(c.a, c.b, c.carried);
        result = FQAPI::ParseFfReply(reply.data(), reply.size(), "", 1005);
        ASSERT_TRUE(result.accepted) << c.name;
        // Both counts go back to 0 even when just one of them was bad, so the counts never
        // disagree with the empty lists.
        EXPECT_EQ(result.info.ext_count_a, 0) << c.name;
        EXPECT_EQ(result.info.ext_count_b, 0) << c.name;
        EXPECT_TRUE(result.info.ext_list_a.empty()) << c.name;
        EXPECT_TRUE(result.info.ext_list_b.empty()) << c.name;
    }
}

// Every field an 0xFF reply sets, as one line: texts with bytes outside
// printable ASCII escaped, float fields by their bits, long lists by their
// ends and an FNV-1a sum, the drop text run-length coded.
std::string Escaped(const std::string& text) {
    std::string out;
    // As unsigned, a byte such as 0xff prints as two digits; a signed char would be widened to a
    // negative int and print as eight.
    for (unsigned char c : text) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "\\x%02x", c);
        // The backslash is escaped as well, so a literal backslash in a text cannot be mistaken
        // for the start of an escape.
        out += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// Prints the element count, then the elements in hex. Up to eight are printed in full; longer
// lists show the first two, the last two and a sum that also covers the middle, so a change
// anywhere in the list is very likely to alter the line.
template <typename T>
std::string ListText(const std::vector<T>& values) {
    auto hex = [](uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    std::string out = std::to_string(values.size()) + "[";
    if (values.size() <= 8) {
        for (size_t i = 0; i < values.size(); ++i) {
            out += (i > 0 ? " " : "") + hex(values[i]);
        }
        return out + "]";
    }
    // Each element enters the sum as one number and not byte by byte, so the result depends on the
    // values and their order but not on the element's width. The multiplication wraps at 64 bits,
    // which is well defined for unsigned numbers.
    uint64_t sum = 0xcbf29ce484222325ull;
    for (T v : values) {
        sum = (sum ^ static_cast<uint64_t>(v)) * 0x100000001b3ull;
    }
    const size_t n = values.size();
    // At least nine elements are present here, so the four indices are valid and do not overlap.
    return out + hex(values[0]) + " " + hex(values[1]) + " .. " + hex(values[n - 2]) + " " + hex(values[n - 1]) +
           " sum " + hex(sum) + "]";
}

// Shortens the drop text to character*count items: "ffffffff055" becomes "f*8,0,5*2". A single
// character has no count, and an empty text gives an empty result. The closing space of a drop
// text shows as an item of its own at the end.
std::string RunLengths(const std::string& text) {
    std::string out;
    // The step is missing from the loop header because i moves on by a whole run at the bottom; a
    // run is at least 1, so the loop ends.
    for (size_t i = 0; i < text.size();) {
        size_t run = 1;
        while (i + run < text.size() && text[i + run] == text[i]) {
            ++run;
        }
        out += (out.empty() ? "" : ",") + std::string(1, text[i]) + (run > 1 ? "*" + std::to_string(run) : "");
        i += run;
    }
    return out;
}

// Turns a result into one line that can be compared as a whole, so a change in any of the printed
// fields fails the test. It is also used for dropped replies, whose record is filled in too.
std::string Describe(const FQAPI::FfReplyResult& result) {
    const DeviceInfo& info = result.info;
    std::string out = result.accepted ? "accepted" : "dropped";
    out += " ip=" + Escaped(info.ip) + " mac=" + Escaped(info.mac) + " port=" + std::to_string(info.control_port);
    out += " sn=" + Escaped(info.serial_number) + " id=" + Escaped(info.camera_id);
    out += " model=" + Escaped(info.model_code) + " fw=" + Escaped(info.firmware_version);
    out += " type=" + std::to_string(info.device_type) + " handle=" + std::to_string(info.handle);
    out += " values=" + ListText(info.reply_values);
    const struct {
        const char* name;
        const float* values;
        size_t count;
    } floats[] = {{"tof", info.TOF_Intr, 9}, {"rgb", info.RGB_Intr, 9}, {"extr", info.RD_TD_RGB_Extr, 12}};
    for (const auto& f : floats) {
        for (size_t i = 0; i < f.count; ++i) {
            uint32_t bits;
            // Compares and prints the bits, not the number: a NaN payload or a last-place
            // difference stays visible. Floats whose bits are all zero are left out to keep the
            // lines short.
            std::memcpy(&bits, &f.values[i], 4);
            if (bits != 0) {
                char text[32];
                std::snprintf(text, sizeof(text), " %s%zu=%08x", f.name, i, bits);
                out += text;
            }
        }
    }
    out += " ext=" + std::to_string(info.ext_count_a) + "," + std::to_string(info.ext_count_b);
    out += " a=" + ListText(info.ext_list_a) + " b=" + ListText(info.ext_list_b);
    out += " block=" + ListText(std::vector<uint8_t>(info.ext_block, info.ext_block + 16));
    out += " value=" + std::to_string(info.ext_value);
    // What no 0xFF reply sets stays as a new record has it.
    const DeviceInfo fresh;
    // The comparison with a new record is for the array, whose initial contents are not spelled
    // out here; the other fields are checked against zero or empty.
    if (info.mac_high != 0 || info.mac_low != 0 || info.rgb_enc_type != 0 || !info.local_ip.empty() ||
        !info.netmask.empty() || !info.gateway.empty() || !info.algorithm_version.empty() || !info.camera_tag.empty() ||
        info.extend_status != 0 || std::memcmp(info.TOF_Intr2, fresh.TOF_Intr2, sizeof(fresh.TOF_Intr2)) != 0) {
        // None of the expected lines contains this mark, so setting one of these fields is enough
        // to fail the case.
        out += " OTHER FIELDS SET";
    }
    out += " drop=" + RunLengths(result.drop_text);
    return out;
}

// Compares complete records for datagrams of many shapes: cut at various places, longer than
// usual, with odd addresses and serials, with the extension at the edge of fitting, and with the
// dropping digits near the borders of the text.
TEST(DiscoveryReplies, FfReplyFieldsOfEachShape) {
    const uint8_t id[8] = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x12, 0x34};
    const Bytes typical = FfBlock(id);
    // Replaces bytes of the typical block starting at `at`, in the order the parser sees them;
    // FfReply swaps them afterwards. The bytes must fit into the block's 262.
    auto block_with = [&](size_t at, const Bytes& bytes) {
        Bytes block = typical;
        std::copy(bytes.begin(), bytes.end(), block.begin() + at);
        return block;
    };
    // A reply of `total` bytes whose datagram bytes from `at` on are `tail`.
    auto reply_with = [](const Bytes& block, size_t total, size_t at = 0, const Bytes& tail = {}) {
        // Built at no less than 270 bytes, so the block is complete at first and the cut at the
        // end decides what is lost.
        Bytes reply = FfReply(block, std::max<size_t>(total, 270));
        reply.resize(std::max(total, at + tail.size()), 0);
        std::copy(tail.begin(), tail.end(), reply.begin() + at);
        // Cutting comes after the tail was copied, so a total can fall inside the tail: with 525
        // bytes and a tail at 520, the tag and the first count remain and the second count is
        // gone.
        reply.resize(total);
        return reply;
    };
    // A "kpzu" extension with counts a and b, its values 1, 2, 3, ...
    auto extension = [](int8_t a, int8_t b, size_t values) {
        Bytes tail = {'k', 'p', 'z', 'u', static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
        for (size_t i = 1; i <= values; ++i) {
            // The cast wraps, so the 256th value is 0 and the numbering goes on from there.
            tail.push_back(static_cast<uint8_t>(i));
        }
        return tail;
    };
    Bytes floats = typical;
    const uint32_t rgb = 0x3f800001, extr = 0x7fc00001;  // 1.0000001f, a NaN with a payload
    // Index 8 is the last of nine floats that start at 84, right behind the nine that start at 48.
    // The next line sets the last of six that start at 120, and the sixteen values follow at 120 +
    // 24 = 144. Setting the ends of neighbouring groups catches an offset that is wrong by one.
    std::memcpy(&floats[84 + 8 * 4], &rgb, 4);
    std::memcpy(&floats[120 + 5 * 4], &extr, 4);
    std::memcpy(&floats[144], &rgb, 4);
    const Bytes all_ff(1472, 0xFF);
    // The counts ask for 6 + 127 * 6 + 54 * 3 + 24 = 954 bytes, ending at 520 + 954 = 1474. All of
    // them are in the 1600-byte datagram, yet they end two bytes beyond 1472, so the extension
    // must be ignored. One less in B ends at 1471 and is the largest case that is read.
    Bytes oversized = reply_with(typical, 1600, 520, extension(127, 54, 1074));
    const uint8_t drop_id[8] = {0x35, 0x01, 0x35, 0x01, 0x00, 0x0a, 0x35, 0x01};
    // Character 4 of this id is '9', which selects no type, and the last four characters 'abcd'
    // give the handle 43981.
    const uint8_t no_type_id[8] = {0x00, 0x00, 0x95, 0x01, 0x00, 0x0a, 0xab, 0xcd};

    struct Case {
        const char* name;
        Bytes datagram;
        const char* sender;
        const char* expected;
    };
    // The expected numbers are those of a little-endian host. For "drop digits in the block", the
    // bytes 01 02 3f 04 05 06 37 08 start at 201: value 14 covers bytes 200 to 203, 00 01 02 3f,
    // and prints as 3f020100; value 15 covers 04 05 06 37 and prints as 37060504; the 08 falls
    // behind the values. An accepted reply ends with an empty "drop=".
    const Case cases[] = {
        {"typical, 270 bytes", reply_with(typical, 270), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"floats and values of odd bits", reply_with(floats, 271), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[3f800001 0 .. 0 a1b2c3d4 sum 670669c3c989c048] tof0=44002000 rgb8=3f800001 "
         "extr5=7fc00001 ext=0,0 a=0[] b=0[] block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"with the extension, 562 bytes", reply_with(typical, 562, 520, extension(1, 2, 36)), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=1,2 a=3[102 304 "
         "506] b=6[7 8 9 a b c] block=16[d e .. 1b 1c sum 708c447e3fc5a3f5] value=2603962535218454045 drop="},
        {"address 0.9.10.200", reply_with(block_with(6, {0, 9, 10, 200}), 270), "10.9.9.9",
         "accepted ip=0.9.10.200 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"address 0.0.0.0 takes the sender", reply_with(block_with(6, {0, 0, 0, 0}), 270), "10.9.9.7",
         "accepted ip=10.9.9.7 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"unknown model character takes the default type", reply_with(FfBlock(no_type_id), 270), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00009501000aabcd model=9501 fw=000a "
         "type=5001 handle=43981 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"serial of non-printable bytes, cut at its zero",
         reply_with(block_with(32, {0x01, 0x7f, 0x80, 0xff, '\\', 0x00, 'b'}), 270), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=\\x01\\x7f\\x80\\xff\\x5c id=00003501000a1234 "
         "model=3501 fw=000a type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 "
         "ext=0,0 a=0[] b=0[] block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"serial of 16 bytes without a zero", reply_with(block_with(32, Bytes(16, 'S')), 270), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SSSSSSSSSSSSSSSS id=00003501000a1234 model=3501 "
         "fw=000a type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] "
         "b=0[] block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"9 bytes", reply_with(typical, 9), "10.9.9.8",
         "accepted ip=10.9.9.8 mac=00:00:51:00:00:00 port=0 sn= id=0000000000000000 model=0000 fw=0000 type=5001 "
         "handle=0 values=16[0 0 .. 0 0 sum 88201fb960ff6465] ext=0,0 a=0[] b=0[] block=16[0 0 .. 0 0 sum "
         "88201fb960ff6465] value=0 drop="},
        {"263 bytes, cut in the block", reply_with(typical, 263), "10.9.9.8",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=0000000000000000 model=0000 fw=0000 "
         "type=5001 handle=0 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"267 bytes, cut in the id", reply_with(typical, 267), "10.9.9.8",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=0000350100000000 model=3501 fw=0000 "
         "type=1002 handle=0 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"525 bytes: the tag and one count", reply_with(typical, 525, 520, extension(1, 2, 0)), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"largest extension that fits, 1471 bytes", reply_with(typical, 1471, 520, extension(127, 53, 945)), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=127,53 a=381[102 "
         "304 .. f7f8 f9fa sum cb2856dab4f46d6d] b=159[fb fc .. 98 99 sum cc3e30427862373d] block=16[9a 9b .. a8 a9 "
         "sum 7b4b639bc55c6425] value=12803926905387264938 drop="},
        {"the same one byte short", reply_with(typical, 1470, 520, extension(127, 53, 944)), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"1600 bytes cut at 1472, the extension past it", oversized, "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"1472 bytes of 0xFF", all_ff, "10.9.9.9",
         "accepted ip=255.255.255.255 mac=ff:ff:ff:ff:ff:ff port=65535 "
         "sn=\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff id=ffffffffffffffff "
         "model=ffff fw=ffff type=5001 handle=65535 values=16[ffffffff ffffffff .. ffffffff ffffffff sum "
         "106db5d374094855] tof0=ffffffff tof1=ffffffff tof2=ffffffff tof3=ffffffff tof4=ffffffff tof5=ffffffff "
         "tof6=ffffffff tof7=ffffffff tof8=ffffffff rgb0=ffffffff rgb1=ffffffff rgb2=ffffffff rgb3=ffffffff "
         "rgb4=ffffffff rgb5=ffffffff rgb6=ffffffff rgb7=ffffffff rgb8=ffffffff extr0=ffffffff extr1=ffffffff "
         "extr2=ffffffff extr3=ffffffff extr4=ffffffff extr5=ffffffff ext=0,0 a=0[] b=0[] block=16[0 0 .. 0 0 sum "
         "88201fb960ff6465] value=0 drop="},
        {"the dropped id", reply_with(FfBlock(drop_id), 270), "10.9.9.9",
         "dropped ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=35013501000a3501 model=3501 fw=000a "
         "type=1002 handle=13569 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 "
         "drop=f*8,0,5*2,0*2,3,0*9,7,0*16,5,4*3,3*4,0*9,2,0,4,0*152,d,c,b,a,0*46,3,0,3,0*3,3,0*232, "},
        {"drop digits in the block", reply_with(block_with(201, {1, 2, 0x3f, 4, 5, 6, 0x37, 8}), 270), "10.9.9.9",
         "dropped ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 3f020100 37060504 sum bd8a8881ba330599] tof0=44002000 ext=0,0 a=0[] "
         "b=0[] block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 "
         "drop=f*8,0,5*2,0*2,3,0*9,7,0*16,5,4*3,3*4,0*9,2,0,4,0*151,3,0*3,3,0*48,3,0*3,1,3,0*231, "},
        {"drop digits ending in the last byte's second digit",
         reply_with(typical, 500, 493, {0x01, 0x02, 0x3f, 0x04, 0x05, 0x06, 0x30}), "10.9.9.9",
         "dropped ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 "
         "drop=f*8,0,5*2,0*2,3,0*9,7,0*16,5,4*3,3*4,0*9,2,0,4,0*152,d,c,b,a,0*48,3,0*3,1,3,0*225,3,0*3,3,0, "},
        {"the same with a second digit of 1", reply_with(typical, 500, 493, {0x01, 0x02, 0x3f, 0x04, 0x05, 0x06, 0x31}),
         "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"drop digits one byte past the text",
         reply_with(typical, 502, 494, {0x01, 0x02, 0x3f, 0x04, 0x05, 0x06, 0x37, 0x08}), "10.9.9.9",
         "accepted ip=10.1.2.3 mac=02:5a:51:00:00:33 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 drop="},
        {"drop digits at the text's first place they can be",
         reply_with(block_with(0, {1, 2, 0x3f, 4, 5, 6, 0x37, 8}), 270), "10.9.9.9",
         "dropped ip=55.8.2.3 mac=01:02:3f:04:05:06 port=3956 sn=SNFF0001 id=00003501000a1234 model=3501 fw=000a "
         "type=1002 handle=4660 values=16[0 0 .. 0 a1b2c3d4 sum d6e0eb1879d0ff09] tof0=44002000 ext=0,0 a=0[] b=0[] "
         "block=16[0 0 .. 0 0 sum 88201fb960ff6465] value=0 "
         "drop=f*8,0*2,3,0*3,3,0*8,7,0*16,5,4*3,3*4,0*9,2,0,4,0*152,d,c,b,a,0*48,3,0*3,1,3,0*231, "},
    };
    // Every case is given 5001 as the default type, so type=5001 in an expected line means that
    // the id's character 4 selected nothing.
    for (const Case& c : cases) {
        const FQAPI::FfReplyResult result = FQAPI::ParseFfReply(c.datagram.data(), c.datagram.size(), c.sender, 5001);
        EXPECT_EQ(Describe(result), c.expected) << c.name;
    }
}

// Checks the text form: "TR" and nine more characters are the camera id, the address follows, and
// a '#' introduces the MAC. The cases vary the address length, the MAC, zero padding and the two
// reasons for refusal, too few bytes and another prefix.
TEST(DiscoveryReplies, SecondFamilyTextReplies) {
    struct Case {
        // A std::string and not a C string, because one datagram has zero bytes inside; it is
        // built with its length of 32, as the literal would otherwise end at the first zero.
        std::string datagram;
        bool accepted;
        std::string camera_id, ip, mac;
        uint64_t handle;
    };
    // With a MAC the handle is its hex value, and 17 digits are too many and give all ones.
    // Without one it is the number in the id's last three characters: "789" gives 789, "-12" gives
    // -12 wrapped to 64 bits, and " x9" is no number and gives 0. In the padded case the zeros end
    // the address and the MAC without becoming part of either.
    const Case cases[] = {
        {"TR123456789192.168.1.20#aabbccddeeff", true, "TR123456789", "192.168.1.20", "aabbccddeeff",
         0xaabbccddeeffull},
        {"TR123456789192.168.1.20", true, "TR123456789", "192.168.1.20", "", 789},
        {"TR123456-12192.168.1.20", true, "TR123456-12", "192.168.1.20", "", static_cast<uint64_t>(-12)},
        {"TR123456 x9192.168.1.20", true, "TR123456 x9", "192.168.1.20", "", 0},  // no number: handle 0
        {"TR123456789192.168.1.2", true, "TR123456789", "192.168.1.2", "", 789},
        {"TR12345678910.0.0.5#0123456789abcdef0", true, "TR123456789", "10.0.0.5", "0123456789abcdef0", ~0ull},
        {std::string("TR123456789192.168.1.20\0\0#aabb\0\0", 32), true, "TR123456789", "192.168.1.20", "aabb", 0xaabb},
        {"TR1234567891.2.3.", false, "", "", "", 0},  // 17 bytes
        {"XX123456789192.168.1.20#aa", false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        DeviceInfo info;
        const bool ok = FQAPI::ParseSecondFamilyReply(reinterpret_cast<const uint8_t*>(c.datagram.data()),
                                                      c.datagram.size(), "192.168.1.5", info);
        ASSERT_EQ(ok, c.accepted) << c.datagram;
        // After a refusal there is no record to compare.
        if (!ok) {
            continue;
        }
        EXPECT_EQ(info.camera_id, c.camera_id) << c.datagram;
        EXPECT_EQ(info.ip, c.ip) << c.datagram;
        EXPECT_EQ(info.mac, c.mac) << c.datagram;
        EXPECT_EQ(info.handle, c.handle) << c.datagram;
        EXPECT_EQ(info.device_type, ZQ_DEVICE_TR);
        // The port and the type are fixed for this form; the datagram carries neither.
        EXPECT_EQ(info.control_port, 8088);
        EXPECT_EQ(info.local_ip, "192.168.1.5");
    }
}

// Pins how hex text becomes a handle, including characters that are not hex digits and texts too
// long for 64 bits.
TEST(DiscoveryReplies, HexHandles) {
    EXPECT_EQ(FQAPI::ReadHexHandle(""), 0u);
    EXPECT_EQ(FQAPI::ReadHexHandle("3501"), 0x3501u);
    EXPECT_EQ(FQAPI::ReadHexHandle("AbCd"), 0xabcdu);
    // The ':' adds no value but still takes up a digit's place, so the 'a' moves up by two places
    // and the result is 0xa0b, not 0xab.
    EXPECT_EQ(FQAPI::ReadHexHandle("a:b"), 0xa0bu);  // other characters add nothing
    EXPECT_EQ(FQAPI::ReadHexHandle("ffffffffffffffff"), ~0ull);
    // Seventeen digits give all ones although the number itself would be 1, so the length counts
    // and not the value. The result is the same as for sixteen 'f's above, and the two cannot be
    // told apart.
    EXPECT_EQ(FQAPI::ReadHexHandle("00000000000000001"), ~0ull);
}

// Checks both directions of the text that carries a local address, the network part and a device
// type in a single string.
TEST(DiscoveryReplies, SearchContextText) {
    EXPECT_EQ(FQAPI::MakeSearchContext("192.168.1.5", "255.255.255.0*A", 5001), "192.168.1.5#255.255.255.0*A@5001");
    struct Case {
        const char* text;
        bool ok;
        const char* local;
        int type;
    };
    // The local address ends at the first '#' and the type starts after the last '@', which is why
    // separators inside an adapter name do no harm. Nothing after the '@' reads as type 0. The two
    // refused texts lack the '#' and the '@' respectively.
    const Case cases[] = {
        {"192.168.1.5#255.255.255.0*A@5001", true, "192.168.1.5", 5001},
        {"10.0.0.1#255.255.0.0@0", true, "10.0.0.1", 0},
        // An adapter name with the separators in it changes neither part.
        {"10.0.0.1#255.0.0.0*we#ird@1*x@1005", true, "10.0.0.1", 1005},
        {"10.0.0.1#255.0.0.0*name@", true, "10.0.0.1", 0},
        {"10.0.0.1@5001", false, "", 0},
        {"10.0.0.1#5001", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string local;
        // Starts at -1 so that an expected type of 0 proves that the parser wrote it.
        int type = -1;
        ASSERT_EQ(FQAPI::ParseSearchContext(c.text, local, type), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(local, c.local) << c.text;
            EXPECT_EQ(type, c.type) << c.text;
        }
    }
    std::string local;
    int type = 0;
    EXPECT_FALSE(FQAPI::ParseSearchContext(nullptr, local, type));
}

// Compares a whole FORCEIP command with bytes laid out by hand, then checks which acknowledgements
// are accepted.
TEST(ForceIpPackets, CommandLayoutAndAcknowledgement) {
    // The header is handed over ready made and must come out unchanged. Its length field 0x0038 is
    // 56, which with the 8 header bytes makes the 64 bytes expected below.
    FQAPI::GvcpHeader header{{0x42, 0x01, 0x00, 0x04, 0x00, 0x38, 0x12, 0x34}};
    auto command = FQAPI::BuildForceIpCmd(header, 0x025a, 0x51000102, 0xC0A80314, 0xFFFFFF00, 0xC0A80301);
    Bytes expected(64, 0);
    const Bytes head = {0x42, 0x01, 0x00, 0x04, 0x00, 0x38, 0x12, 0x34};
    std::copy(head.begin(), head.end(), expected.begin());
    const Bytes mac = {0x02, 0x5a, 0x51, 0x00, 0x01, 0x02};
    // The MAC starts at 10, two bytes behind the header. It was passed as the two numbers 0x025a
    // and 0x51000102 and has to come out as six bytes in a row.
    std::copy(mac.begin(), mac.end(), expected.begin() + 10);
    // Address, mask and gateway are 16 bytes apart, at 28, 44 and 60, and the last one ends the
    // packet at 64. Since whole packets are compared, the gaps between them must be zero too.
    Put32(expected, 28, 0xC0A80314);
    Put32(expected, 44, 0xFFFFFF00);
    Put32(expected, 60, 0xC0A80301);
    EXPECT_EQ(Bytes(command.begin(), command.end()), expected);

    struct Case {
        Bytes datagram;
        bool ok;
        uint16_t id;
    };
    // An acknowledgement needs at least 8 bytes, status 0 and the code 0x0005; the id is then
    // bytes 6 and 7, high byte first. Extra bytes at the end are tolerated. The last case has the
    // code 0x0105, which shows that both bytes of the code are compared and not just the low one.
    const Case cases[] = {
        {{0, 0, 0, 5, 0, 0, 0x12, 0x34}, true, 0x1234}, {{0, 0, 0, 5, 0, 0, 0x12, 0x34, 9, 9}, true, 0x1234},
        {{0, 0, 0, 5, 0, 0, 0x12}, false, 0},        // 7 bytes
        {{0, 1, 0, 5, 0, 0, 0x12, 0x34}, false, 0},  // status
        {{0, 0, 0, 3, 0, 0, 0x12, 0x34}, false, 0},  // another acknowledgement
        {{0, 0, 1, 5, 0, 0, 0x12, 0x34}, false, 0},
    };
    for (const Case& c : cases) {
        // Starts at 0 and is checked after refusals as well, so a refused datagram must not leave
        // its 0x1234 behind.
        uint16_t id = 0;
        EXPECT_EQ(FQAPI::ParseForceIpAck(c.datagram.data(), c.datagram.size(), id), c.ok);
        EXPECT_EQ(id, c.id);
    }
}

}  // namespace
