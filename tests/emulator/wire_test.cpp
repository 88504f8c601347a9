// The camera's datagrams and messages against their byte layouts, each
// layout written out here once more, field by field.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/wire_file.h"
#include "emulator/wire_gvcp.h"
#include "emulator/wire_second.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using zqemu_test::Be16;
using zqemu_test::Be32;
using zqemu_test::Bytes;
using zqemu_test::FieldText;
using zqemu_test::Le32;

// The baseline camera for the tests below, which override single fields on their own copy. Its
// values differ from one another, so a builder that mixes up two fields gives a visible mismatch.
zqemu::Identity SampleIdentity() {
    zqemu::Identity id;
    id.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    id.ip = 0xC0A80105;       // 192.168.1.5
    id.netmask = 0xFFFF0000;  // 255.255.0.0
    id.gateway = 0xC0A80101;
    id.device_type_code = 23;
    id.rgb_encoding = 0x01020304;
    id.manufacturer = "Maker";
    id.model_name = "Model";
    id.firmware_version = "V1.1.3_240105";
    id.camera_id = "ab12cd34ef56ab12";
    id.serial_number = "sn0042";
    id.user_name = "bench";
    return id;
}

TEST(WireGvcp, DiscoveryAckFields) {
    auto array = zqemu::BuildDiscoveryAck(SampleIdentity(), 0xBEEF);
    Bytes ack(array.begin(), array.end());
    // The 8-byte header plus the 248 bytes announced at offset 4 make 256. The check is fatal
    // because the reads below use fixed offsets up to the end.
    ASSERT_EQ(ack.size(), 256u);
    // Offsets count from the start of the datagram, header included, so the IP at 44 is at 36
    // within the payload. A width of 2 is read as 16 bits; every other width is read as 32.
    struct Field {
        size_t at;
        uint32_t value;
        int width;
    } fields[] = {
        {0, 0x0000, 2},                            // status
        {2, 0x0003, 2},                            // DISCOVERY_ACK
        {4, 248, 2},                               // payload length
        {6, 0xBEEF, 2},                            // acknowledge id = request id
        {18, 0x0011, 2},                           // MAC high
        {20, 0x22334455, 4},                       // MAC low
        {32, 23, 4},                               // device type code
        {36, 0x01020304, 4},                       // rgb encoding
        {40, 0, 4},                                // reserved
        {44, 0xC0A80105, 4},                       // current IP, first part first
        {48, 0, 4},          {60, 0xFFFF0000, 4},  // subnet mask
        {76, 0xC0A80101, 4},                       // gateway
    };
    for (const Field& field : fields) {
        uint32_t got = field.width == 2 ? Be16(ack, field.at) : Be32(ack, field.at);
        EXPECT_EQ(got, field.value) << "bytes from " << field.at;
    }
    // The six text fields lie back to back from byte 80 to the end: 80 + 32 + 32 + 32 + 48 + 16 +
    // 16 = 256.
    EXPECT_EQ(FieldText(ack, 80, 32), "Maker");
    EXPECT_EQ(FieldText(ack, 112, 32), "Model");
    EXPECT_EQ(FieldText(ack, 144, 32), "V1.1.3_240105");
    EXPECT_EQ(FieldText(ack, 176, 48), "ab12cd34ef56ab12");
    EXPECT_EQ(FieldText(ack, 224, 16), "sn0042");
    EXPECT_EQ(FieldText(ack, 240, 16), "bench");
}

TEST(WireGvcp, DiscoveryAckTextsAreCutToTheirFields) {
    zqemu::Identity id = SampleIdentity();
    id.serial_number = std::string(20, 'S');
    id.user_name = std::string(40, 'U');
    auto array = zqemu::BuildDiscoveryAck(id, 1);
    Bytes ack(array.begin(), array.end());
    // A text that fills its field leaves no room for a zero byte, so the raw 16 bytes are
    // compared. The serial number's surplus four characters must not run into byte 240, where the
    // user name starts.
    EXPECT_EQ(std::string(ack.begin() + 224, ack.begin() + 240), std::string(16, 'S'));
    EXPECT_EQ(std::string(ack.begin() + 240, ack.end()), std::string(16, 'U'));
}

// The host undoes the half swap of the block: b0 b1 b2 b3 -> b2 b3 b0 b1.
Bytes HostView(const Bytes& datagram) {
    Bytes view = datagram;
    // The block is the 256 bytes from offset 8 up to 264. Bytes outside it stay as they are, as
    // does a last group of fewer than four bytes. The swap is its own inverse: 22 33 00 11 on the
    // wire becomes 00 11 22 33, and back again.
    for (size_t i = 8; i + 4 <= 264 && i + 4 <= view.size(); i += 4) {
        std::swap(view[i], view[i + 2]);
        std::swap(view[i + 1], view[i + 3]);
    }
    return view;
}

TEST(WireGvcp, FfReplyBlockAfterTheHostsTransform) {
    zqemu::Identity id = SampleIdentity();
    id.family = zqemu::Family::kFfReply;
    id.ff_second_address = 0x0A000001;
    id.ff_port = 0x1234;
    id.ff_id = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x35, 0x01};
    id.tof_intrinsics[0] = 1.5f;
    id.rgb_intrinsics[8] = -2.0f;
    id.extrinsics[5] = 0.25f;
    id.reply_values[0] = 0xA1B2C3D4;
    id.reply_values[15] = 7;
    Bytes datagram = zqemu::BuildFfReply(id);
    ASSERT_GE(datagram.size(), 270u);  // the id's last six bytes lie past the block
    // These eight bytes stand before the block and take no part in the swap, so they are read from
    // the datagram itself.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(datagram[i], 0xFF);
    }
    Bytes view = HostView(datagram);
    // From here on, offsets are relative to the block. The pointer refers into view, which must
    // stay alive and keep its size.
    const uint8_t* block = view.data() + 8;
    EXPECT_EQ(Bytes(block, block + 6), Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(Bytes(block + 6, block + 10), Bytes({192, 168, 1, 5}));
    EXPECT_EQ(Bytes(block + 10, block + 14), Bytes({10, 0, 0, 1}));
    EXPECT_EQ(block[14], 0x12);
    EXPECT_EQ(block[15], 0x34);
    EXPECT_EQ(FieldText(view, 8 + 16, 16), "ab12cd34ef56ab12");
    EXPECT_EQ(FieldText(view, 8 + 32, 16), "sn0042");
    // Copying the bytes avoids reading a float through a pointer of another type or at an
    // unaligned address.
    auto host_float = [&](size_t offset) {
        float value;
        std::memcpy(&value, block + offset, sizeof(value));  // host order
        return value;
    };
    EXPECT_EQ(host_float(48), 1.5f);
    // Each array is probed at its last place: index 8 is 32 bytes into the nine floats that fit
    // between 84 and 120, and index 5 below is 20 bytes into the six that fit between 120 and 144.
    EXPECT_EQ(host_float(84 + 32), -2.0f);
    EXPECT_EQ(host_float(120 + 20), 0.25f);
    uint32_t first_value;
    std::memcpy(&first_value, block + 144, 4);
    EXPECT_EQ(first_value, 0xA1B2C3D4u);
    // Entry 15 starts 15 * 4 = 60 bytes after the first, which confirms that the values are packed
    // without gaps.
    uint32_t last_value;
    std::memcpy(&last_value, block + 144 + 60, 4);
    EXPECT_EQ(last_value, 7u);
    // Block bytes 254-261: two inside the swapped block, six behind it.
    EXPECT_EQ(Bytes(block + 254, block + 262), Bytes({0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x35, 0x01}));
    EXPECT_EQ(datagram[8 + 256], 0x35);  // untransformed
}

TEST(WireGvcp, FfReplyKpzuExtension) {
    zqemu::Identity id = SampleIdentity();
    id.family = zqemu::Family::kFfReply;
    zqemu::KpzuExtension ext;
    // The counts decide how long the two variable parts are: 3 * 1 values of two bytes and 3 * 2
    // single bytes, six bytes each. The vectors below are filled to match.
    ext.count_a = 1;
    ext.count_b = 2;
    ext.values_a = {0x0102, 0x0304, 0x0506};
    ext.bytes_b = {9, 8, 7, 6, 5, 4};
    ext.field16.fill(0xAA);
    ext.field8.fill(0xBB);
    id.kpzu = ext;
    Bytes datagram = zqemu::BuildFfReply(id);
    // Tag at block offset 512 (datagram 520), counts, 3A big-endian values,
    // 3B bytes, 16 bytes, 8 bytes.
    ASSERT_EQ(datagram.size(), 520u + 4 + 2 + 6 + 6 + 16 + 8);
    EXPECT_EQ(std::string(datagram.begin() + 520, datagram.begin() + 524), "kpzu");
    EXPECT_EQ(datagram[524], 1);
    EXPECT_EQ(datagram[525], 2);
    EXPECT_EQ(Bytes(datagram.begin() + 526, datagram.begin() + 532), Bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Bytes(datagram.begin() + 532, datagram.begin() + 538), Bytes({9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(Bytes(datagram.begin() + 538, datagram.begin() + 554), Bytes(16, 0xAA));
    EXPECT_EQ(Bytes(datagram.begin() + 554, datagram.end()), Bytes(8, 0xBB));
    // The id ends at datagram byte 270, and everything from there up to the tag at 520 must be
    // zero.
    EXPECT_EQ(Bytes(datagram.begin() + 270, datagram.begin() + 520), Bytes(250, 0));
}

// Builds a 64-byte command: an 8-byte header and the 0x38 = 56 payload bytes it announces. Bytes
// that are not set here stay zero. The MAC is expected to have six bytes, filling 10-15.
Bytes ForceIpCommand(uint16_t req_id, const Bytes& mac, uint32_t ip, uint32_t mask, uint32_t gateway) {
    Bytes command(64, 0);
    const Bytes header = {0x42, 0x01, 0x00, 0x04, 0x00, 0x38};
    std::copy(header.begin(), header.end(), command.begin());
    command[6] = static_cast<uint8_t>(req_id >> 8);
    command[7] = static_cast<uint8_t>(req_id);
    std::copy(mac.begin(), mac.end(), command.begin() + 10);
    // Writes a 32-bit value high byte first, so 0x0A000005 becomes 0A 00 00 05. The gateway at 60
    // uses the last four bytes of the command.
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            command[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
    };
    put(28, ip);
    put(44, mask);
    put(60, gateway);
    return command;
}

TEST(WireGvcp, ForceIpCommandAndAck) {
    Bytes command = ForceIpCommand(0x1234, {1, 2, 3, 4, 5, 6}, 0x0A000005, 0xFFFFFF00, 0x0A000001);
    auto parsed = zqemu::ParseForceIp(command.data(), command.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->req_id, 0x1234);
    EXPECT_EQ(parsed->mac, (zqemu::Mac{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(parsed->ip, 0x0A000005u);
    EXPECT_EQ(parsed->netmask, 0xFFFFFF00u);
    EXPECT_EQ(parsed->gateway, 0x0A000001u);

    auto ack = zqemu::BuildForceIpAck(0x1234);
    // The acknowledgement is a bare 8-byte header with a payload length of zero. It carries the
    // request's id in its last two bytes, so a host can pair it with its command.
    EXPECT_EQ(Bytes(ack.begin(), ack.end()), Bytes({0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x12, 0x34}));
}

TEST(WireGvcp, RequestsThatAreNotAccepted) {
    Bytes good = ForceIpCommand(1, {1, 2, 3, 4, 5, 6}, 1, 2, 3);
    // One byte less than the full command, which cuts the gateway short.
    Bytes short_command(good.begin(), good.begin() + 63);
    Bytes wrong_key = good;
    wrong_key[0] = 0x43;
    // A complete GVCP header with command 2 instead of 4. ParseForceIp must turn it down, while
    // ParseGvcpCommand accepts the same bytes below.
    Bytes discovery = {0x42, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
    EXPECT_FALSE(zqemu::ParseForceIp(short_command.data(), short_command.size()));
    EXPECT_FALSE(zqemu::ParseForceIp(wrong_key.data(), wrong_key.size()));
    EXPECT_FALSE(zqemu::ParseForceIp(discovery.data(), discovery.size()));
    // Seven bytes are one short of the header, so nothing is parsed.
    EXPECT_FALSE(zqemu::ParseGvcpCommand(discovery.data(), 7));
    auto header = zqemu::ParseGvcpCommand(discovery.data(), discovery.size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->command, 0x0002);
    EXPECT_EQ(header->flags, 0x01);
    EXPECT_EQ(header->req_id, 1);
}

TEST(WireSecond, TrgetReplyForms) {
    EXPECT_EQ(zqemu::BuildTrgetReply("TR123456789", "192.168.1.20", "aabbccddeeff", true),
              "TR123456789192.168.1.20#aabbccddeeff");
    EXPECT_EQ(zqemu::BuildTrgetReply("TR123456789", "192.168.1.20", "aabbccddeeff", false), "TR123456789192.168.1.20");
    // The id always takes 11 characters, so the address starts at a fixed place: TR1 is followed
    // by eight blanks, and the 15-character id on the next line loses its last four.
    EXPECT_EQ(zqemu::BuildTrgetReply("TR1", "10.0.0.1", "x", false), "TR1        10.0.0.1");
    EXPECT_EQ(zqemu::BuildTrgetReply("TR1234567890123", "10.0.0.1", "x", false), "TR12345678910.0.0.1");
    Bytes trget = {'T', 'R', 'G', 'E', 'T'};
    EXPECT_TRUE(zqemu::IsTrget(trget.data(), trget.size()));
    // A length of 4 must be refused although the fifth character is there in memory; the length
    // passed in is what counts.
    EXPECT_FALSE(zqemu::IsTrget(trget.data(), 4));
}

TEST(WireSecond, TrsetMatchesTheCamerasId) {
    // An empty ip means that the datagram must not match. In TR1234910.0.0.9 nothing marks where
    // the id stops and the address begins, so the split can only be found with the camera's own
    // id.
    struct Case {
        std::string datagram;
        std::string camera_id;
        std::optional<std::string> ip;
    } cases[] = {
        {"TRSETTR123456789192.168.1.20", "TR123456789", "192.168.1.20"},
        {"TRSETTR123456789192.168.1.20", "TR12345678901", "192.168.1.20"},  // at most 11 characters go out
        {"TRSETTR1234910.0.0.9", "TR12349", "10.0.0.9"},                    // a shorter id, all of it
        {"TRSETTR12349    10.0.0.9", "TR12349", "10.0.0.9"},                // ... or as announced, blank-padded
        {"TRSETTR999999999192.168.1.20", "TR123456789", std::nullopt},      // another camera
        {"TRGETTR123456789192.168.1.20", "TR123456789", std::nullopt},
        {"TRSETTR12", "TR123456789", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got =
            zqemu::MatchTrset(reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size(), c.camera_id);
        EXPECT_EQ(got, c.ip) << c.datagram << " for " << c.camera_id;
    }
}

TEST(WireFile, MessagesLittleEndian) {
    // Four 32-bit words, each low byte first: 0x01020304 goes out as 4, 3, 2, 1.
    auto rsp = zqemu::BuildFileRsp(0x01020304, 1, 7, 3);
    EXPECT_EQ(Bytes(rsp.begin(), rsp.end()), Bytes({4, 3, 2, 1, 1, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0}));

    // The words are request id, type, index and length. The type is 1 here and 0 in the head
    // below.
    auto data = zqemu::BuildFileDataHeader(9, 1, 0x00200000);
    EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes({9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x20, 0}));

    // The head's length comes as two words, high word first.
    std::string md5 = "0123456789abcdef0123456789abcdef";
    auto head_array = zqemu::BuildFileHead(5, 2, 12, 0x0000000100000003ull, md5);
    Bytes head(head_array.begin(), head_array.end());
    EXPECT_EQ(Le32(head, 0), 5u);
    EXPECT_EQ(Le32(head, 4), 0u);
    EXPECT_EQ(Le32(head, 8), 2u);
    EXPECT_EQ(Le32(head, 12), 12u);
    // The length 0x0000000100000003 is split into 1 and then 3, although each word by itself is
    // little-endian. BeginParsed below has the opposite word order for its length.
    EXPECT_EQ(Le32(head, 16), 1u);
    EXPECT_EQ(Le32(head, 20), 3u);
    EXPECT_EQ(FieldText(head, 24, 64), md5);
    // The 32 characters do not fill the 64-byte field, so a zero byte must follow them.
    EXPECT_EQ(head[24 + 32], 0);
}

TEST(WireFile, BeginParsed) {
    // 24 bytes of numbers and the 64-byte md5 field make 88. ParseFileBegin gets only a pointer,
    // so the caller has to supply the whole message.
    Bytes begin(88, 0);
    const Bytes fields = {7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 11, 0, 0, 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0, 0, 0};
    std::copy(fields.begin(), fields.end(), begin.begin());
    std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    std::copy(md5.begin(), md5.end(), begin.begin() + 24);
    auto parsed = zqemu::ParseFileBegin(begin.data());
    EXPECT_EQ(parsed.header.reqid, 7u);
    EXPECT_EQ(parsed.header.type, 0u);
    EXPECT_EQ(parsed.header.index, 3u);
    EXPECT_EQ(parsed.file_type, 11u);
    // Read in the head's word order, the same eight bytes would give 0x7654321000000098.
    EXPECT_EQ(parsed.file_length, 0x9876543210ull);  // one 64-bit little-endian number
    EXPECT_EQ(parsed.md5, md5);
    std::fill(begin.begin() + 24, begin.end(), 'x');  // no zero byte: the field's 64 characters
    EXPECT_EQ(zqemu::ParseFileBegin(begin.data()).md5, std::string(64, 'x'));
}

}  // namespace
