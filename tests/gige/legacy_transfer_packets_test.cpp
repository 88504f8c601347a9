// The legacy block transfer's requests and replies against fixed bytes: the
// checksum, the firmware text, the parameter file's block id, the block and
// remainder edges (nothing, one byte, exact multiples of 960) and the reply
// codes.
#include "api/gige/legacy_transfer_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using FQAPI::LegacyKind;

// Goes byte for byte, so the text's line ends and separators reach the code under test, and no
// terminating zero is added.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The sum is 16 bits wide with an end-around carry: whatever passes 0xFFFF is added back at the
// low end. So 65535 stays 0xFFFF and does not become 0, while 65536 = 0x10000 gives 0x0000 + 1.
// The empty case also covers a length of 0, where data() may be null.
TEST(LegacyTransferPackets, ChecksumFoldsCarriesBackIn) {
    Bytes wrap(257, 0xFF);  // 65535: fits, not folded
    wrap.push_back(1);      // 65536 folds to 1
    const struct {
        Bytes data;
        uint16_t sum;
    } cases[] = {
        {{}, 0},
        {{1}, 1},
        {{0xFF, 0xFF}, 0x01FE},
        {Bytes(257, 0xFF), 0xFFFF},
        {wrap, 0x0001},
        {Bytes(300, 0xFF), 0x2AD5},    // 76500 = 0x12AD4 -> 0x2AD4 + 1
        {Bytes(65536, 0xFF), 0x00FF},  // 0xFF0000 is 255 modulo 0xFFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FQAPI::LegacyChecksum(c.data.data(), c.data.size()), c.sum) << c.data.size() << " bytes";
    }
}

// The match is case-sensitive and looks at the end of the whole path: a dot in a directory name
// does not count, and neither does an accepted extension followed by another one.
TEST(LegacyTransferPackets, OnlyTheFourExtensionsPassAsTheyAreSpelt) {
    const struct {
        const char* path;
        bool accepted;
    } cases[] = {
        {"fw.bin", true},      {"/data/fw.zip", true}, {"fw.bit", true},
        {"fw.hex", true},      {"fw.BIN", false},      {"fw.Hex", false},
        {"fw.bin.old", false}, {"fw", false},          {"dir.bin/firmware", false},
        {"fw.bi", false},      {"fw.binx", false},     {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FQAPI::LegacyExtensionAccepted(c.path), c.accepted) << c.path;
    }
}

// Anything that is not a hex digit is dropped before the digits are paired, so pairs may span
// spaces and line ends. The record line is not interpreted: its colon goes, while its leading and
// trailing digits stay as data.
TEST(LegacyTransferPackets, FirmwareTextBecomesTheBytesOfItsHexDigits) {
    const struct {
        std::string text;
        Bytes bytes;
        // Digits are counted apart from bytes because the bytes alone cannot show an odd count:
        // "ABC" and "ABC0" both give AB C0, with 3 and 4 digits.
        size_t digits;
    } cases[] = {
        {"0A:1b 2C\r\n", {0x0A, 0x1B, 0x2C}, 6},
        {"ABC", {0xAB, 0xC0}, 3},  // an odd last digit is a high nibble
        {"xyz:\n\t", {}, 0},
        {":10 0000 00 FF\n:00000001FF\n", {0x10, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xFF}, 20},
        {"f", {0xF0}, 1},
    };
    for (const auto& c : cases) {
        Bytes text = Text(c.text);
        auto hex = FQAPI::LegacyHexToBytes(text.data(), text.size());
        EXPECT_EQ(hex.bytes, c.bytes) << c.text;
        EXPECT_EQ(hex.digits, c.digits) << c.text;
    }
}

TEST(LegacyTransferPackets, StartRequestCarriesModeLengthBlockIdAndChecksum) {
    // Starts as a failure value, so the check for kNone below proves that a success writes the
    // error too.
    FQAPI::LegacyFileError error = FQAPI::LegacyFileError::kTooLarge;
    auto firmware = FQAPI::PrepareLegacyPayload(LegacyKind::kFirmware, Text("01 02 03 fe"), &error);
    ASSERT_TRUE(firmware);
    EXPECT_EQ(error, FQAPI::LegacyFileError::kNone);
    EXPECT_EQ(firmware->data, (Bytes{1, 2, 3, 0xFE}));
    // Taken over the converted bytes, not the text: 1 + 2 + 3 + 0xFE = 0x0104.
    EXPECT_EQ(firmware->checksum, 0x0104);
    auto start = FQAPI::BuildLegacyStart(*firmware);
    // Fourteen bytes with the numbers high byte first: three fixed bytes, the mode, the length in
    // four bytes, the block id in two, two zeros and the checksum in two. The firmware request has
    // 0x0030 in the block id's place.
    EXPECT_EQ(Bytes(start.begin(), start.end()),
              (Bytes{0xEF, 0xEF, 0xFE, 0x02, 0, 0, 0, 4, 0x00, 0x30, 0, 0, 0x01, 0x04}));

    // A parameter file goes as it is; its second byte, signed, is the block id.
    Bytes file = {1, 0x85, 0xFF, 0xFF};
    auto param = FQAPI::PrepareLegacyPayload(LegacyKind::kParam, file, &error);
    ASSERT_TRUE(param);
    EXPECT_EQ(param->data, file);
    // 0x85 is -123 as a signed byte, and widening it to 16 bits keeps the sign: 0xFF85. Read as
    // unsigned it would be 0x0085.
    EXPECT_EQ(param->block_id, 0xFF85);
    start = FQAPI::BuildLegacyStart(*param);
    // Checksum 1 + 0x85 + 0xFF + 0xFF = 0x0284.
    EXPECT_EQ(Bytes(start.begin(), start.end()),
              (Bytes{0xEF, 0xEF, 0xFE, 0x06, 0, 0, 0, 4, 0xFF, 0x85, 0, 0, 0x02, 0x84}));
    // Two bytes are enough for a parameter file. 0x12 is positive as a signed byte, so the high
    // byte of the id stays 0.
    param = FQAPI::PrepareLegacyPayload(LegacyKind::kParam, {1, 0x12}, &error);
    ASSERT_TRUE(param);
    EXPECT_EQ(param->block_id, 0x0012);

    // The end request is only the three fixed bytes and a mode, which differs from the start's
    // mode: 0x04 after 0x02 for firmware, 0x08 after 0x06 for parameters.
    auto end = FQAPI::BuildLegacyEnd(LegacyKind::kFirmware);
    EXPECT_EQ(Bytes(end.begin(), end.end()), (Bytes{0xEF, 0xEF, 0xFE, 0x04}));
    end = FQAPI::BuildLegacyEnd(LegacyKind::kParam);
    EXPECT_EQ(Bytes(end.begin(), end.end()), (Bytes{0xEF, 0xEF, 0xFE, 0x08}));
}

TEST(LegacyTransferPackets, FilesThatCannotGoAreRefused) {
    FQAPI::LegacyFileError error = FQAPI::LegacyFileError::kNone;
    // The first byte decides whether the data counts as a parameter file: 0 is refused here, while
    // the accepted files begin with 1.
    EXPECT_FALSE(FQAPI::PrepareLegacyPayload(LegacyKind::kParam, {0, 5, 6}, &error));
    EXPECT_EQ(error, FQAPI::LegacyFileError::kNotParamFile);
    EXPECT_FALSE(FQAPI::PrepareLegacyPayload(LegacyKind::kParam, {1}, &error));  // no block id
    EXPECT_EQ(error, FQAPI::LegacyFileError::kNotParamFile);
    EXPECT_FALSE(FQAPI::PrepareLegacyPayload(LegacyKind::kParam, {}, &error));
    EXPECT_EQ(error, FQAPI::LegacyFileError::kNotParamFile);

    // 65535 whole blocks and a remainder fit the 16-bit index; one block more does not.
    Bytes largest(65535 * 960 + 959, 0);
    // Without this mark the zero-filled data would be refused as no parameter file, and the size
    // limit would go untested.
    largest[0] = 1;
    EXPECT_EQ(largest.size(), FQAPI::LegacyLargestFile(LegacyKind::kParam));
    EXPECT_TRUE(FQAPI::PrepareLegacyPayload(LegacyKind::kParam, largest, &error));
    // Grows the file by a single byte, from 62914559 to 62914560, and keeps the leading 1, so only
    // the size can cause the refusal. The whole blocks then number 65536, and the remainder after
    // them would need index 65536, one above 0xFFFF.
    largest.resize(65536 * 960);
    EXPECT_FALSE(FQAPI::PrepareLegacyPayload(LegacyKind::kParam, largest, &error));
    EXPECT_EQ(error, FQAPI::LegacyFileError::kTooLarge);

    // A firmware text without a digit sends nothing: length 0.
    auto empty = FQAPI::PrepareLegacyPayload(LegacyKind::kFirmware, Text("\r\n"), &error);
    // Unlike an empty parameter file, this is a valid payload with no data rather than an error.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
    EXPECT_EQ(empty->checksum, 0);
}

// Each block is a two-byte index, high byte first, followed by its data. The remainder takes the
// index after the last whole block and exists even when it is empty: 960 bytes give block 0 with
// 962 bytes and block 1 with the index alone. 2500 bytes give 2 * 960 and 580 left over.
TEST(LegacyTransferPackets, BlocksAndTheRemainderCoverTheDataOnce) {
    const struct {
        size_t length;
        size_t middle;
        size_t remainder;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {959, 0, 959}, {960, 1, 0}, {961, 1, 1}, {1920, 2, 0}, {2500, 2, 580}};
    for (const auto& c : cases) {
        Bytes data(c.length);
        for (size_t i = 0; i < data.size(); ++i) {
            // The added block number and the factor 7 make the same offset differ between blocks,
            // so a swapped or repeated block shows up: byte 0 is 0x00, byte 960 is 0x41 and byte
            // 1920 is 0x82.
            data[i] = static_cast<uint8_t>(i * 7 + i / 960);
        }
        ASSERT_EQ(FQAPI::LegacyMiddleBlocks(c.length), c.middle) << c.length;
        Bytes joined;
        // Runs up to and including c.middle, because that index is the remainder's.
        for (size_t index = 0; index <= c.middle; ++index) {
            auto block = FQAPI::BuildLegacyBlock(data.data(), data.size(), index);
            size_t expected = index < c.middle ? 962 : 2 + c.remainder;
            // Has to stop the test on a mismatch, since the copy below uses block.size as its end.
            ASSERT_EQ(block.size, expected) << c.length << " bytes, block " << index;
            EXPECT_EQ(block.bytes[0], index >> 8);
            EXPECT_EQ(block.bytes[1], index & 0xFF);
            joined.insert(joined.end(), block.bytes.begin() + 2, block.bytes.begin() + static_cast<long>(block.size));
        }
        EXPECT_EQ(joined, data) << c.length;
    }
}

// The code is bytes 4 and 5, low byte first, unlike the numbers in the requests: 00 01 reads as
// 0x0100 and 07 00 as 7. A code of 0 means accepted. The first four bytes are not checked, as the
// row of zeros shows, and bytes after the sixth are ignored.
TEST(LegacyTransferPackets, RepliesShorterThanSixBytesAreAFailedStep) {
    const struct {
        Bytes reply;
        FQAPI::LegacyReplyStatus status;
        uint16_t code;
    } cases[] = {
        {{}, FQAPI::LegacyReplyStatus::kNoReply, 0},
        {{0xEF}, FQAPI::LegacyReplyStatus::kTooShort, 0},
        {{0xEF, 0xEF, 0xFE, 0x01, 0x00}, FQAPI::LegacyReplyStatus::kTooShort, 0},
        {{0xEF, 0xEF, 0xFE, 0x01, 0x00, 0x00}, FQAPI::LegacyReplyStatus::kAccepted, 0},
        {{0, 0, 0, 0, 0x00, 0x01}, FQAPI::LegacyReplyStatus::kRefused, 0x0100},  // ends in 00 01
        {{0xEF, 0xEF, 0xFE, 0x02, 0x07, 0x00, 0x00, 0x05}, FQAPI::LegacyReplyStatus::kRefused, 7},
    };
    for (const auto& c : cases) {
        auto reply = FQAPI::ParseLegacyReply(c.reply.data(), c.reply.size());
        EXPECT_EQ(reply.status, c.status) << c.reply.size() << " bytes";
        EXPECT_EQ(reply.code, c.code) << c.reply.size() << " bytes";
    }
    // A null pointer counts as no reply even when the length claims enough bytes.
    EXPECT_EQ(FQAPI::ParseLegacyReply(nullptr, 6).status, FQAPI::LegacyReplyStatus::kNoReply);
}

}  // namespace
