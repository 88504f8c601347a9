// The emulator's GVSP datagrams against the byte layouts, written out by
// hand: both header forms, each leader body, the trailer, the patterns.
#include "emulator/wire_gvsp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WireGvsp, HeaderForms) {
    // The 0xAA fill makes a byte that the writer skips show up as a mismatch, so the zero bytes at
    // 2-3 and 5-7 must really be written.
    Bytes extended(20, 0xAA);
    zqemu::WriteGvspHeader(extended.data(), true, 0x0100, zqemu::kGvspPayloadFormat, 0x0102030405060708ull, 0x0A0B0C0D);
    // The 0x80 bit in byte 4 marks the extended form, with the format in the low bits. The block
    // id then takes eight bytes from offset 8 and the packet id four bytes from offset 16, both
    // high byte first.
    EXPECT_EQ(extended, (Bytes{0x01, 0x00, 0x00, 0x00, 0x83, 0x00, 0x00, 0x00, 0x01, 0x02,
                               0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D}));
    Bytes standard(8, 0xAA);
    // Both ids are wider than the standard form can hold. Block id 0x12345 keeps its low 16 bits,
    // 0x2345, and packet id 0x01ABCDEF keeps its low 24, 0xABCDEF. The dropped 0x01 must not leak
    // into the format byte beside it, which stays 0x02.
    zqemu::WriteGvspHeader(standard.data(), false, 0, zqemu::kGvspTrailerFormat, 0x12345, 0x01ABCDEF);
    EXPECT_EQ(standard, (Bytes{0x00, 0x00, 0x23, 0x45, 0x02, 0xAB, 0xCD, 0xEF}));
}

TEST(WireGvsp, LeaderAndTrailerBodies) {
    zqemu::ImageLeaderFields f;
    f.image_type = 1;
    f.payload_type = 1;
    f.seconds = 2;
    f.nanoseconds = 3;
    f.pixel_format = zqemu::kPixMono16;
    f.width = 640;
    f.height = 480;
    f.frame_number = 9;
    f.interference = 1;
    Bytes image(32);
    zqemu::WriteImageLeaderBody(image.data(), f);
    // Numbers go out high byte first: 640 is 0x0280 and 480 is 0x01E0. The interference flag ends
    // up in the very last byte.
    EXPECT_EQ(image, (Bytes{0, 1, 0, 1,    0, 0, 0, 2,    0, 0, 0, 3, 0x01, 0x10, 0x00, 0x07,
                            0, 0, 2, 0x80, 0, 0, 1, 0xE0, 0, 0, 0, 9, 0,    0,    0,    1}));
    Bytes jpeg(24);
    // The 64-bit argument has a different value in each half, so swapped halves would show: the
    // word 1 must come before the word 2.
    zqemu::WriteJpegLeaderBody(jpeg.data(), 0x4006, 5, 6, 0x0000000100000002ull, 7);
    EXPECT_EQ(jpeg, (Bytes{0, 4, 0x40, 0x06, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 7}));
    Bytes encoded(12);
    zqemu::WriteEncodedLeaderBody(encoded.data(), 0x8001, 0x1234);
    EXPECT_EQ(encoded, (Bytes{0, 4, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0x12, 0x34}));
    Bytes algorithm(16);
    // 4124 is 0x101C, which fills the last two bytes. This body starts with 0, 5 where the JPEG
    // and encoded bodies start with 0, 4.
    zqemu::WriteAlgorithmLeaderBody(algorithm.data(), 0x8005, 1, 2, 4124);
    EXPECT_EQ(algorithm, (Bytes{0, 5, 0x80, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x10, 0x1C}));
    Bytes trailer(8, 0xAA);
    zqemu::WriteTrailerBody(trailer.data(), 0x4001);
    EXPECT_EQ(trailer, (Bytes{0, 0, 0x40, 0x01, 0, 0, 0, 0}));
}

TEST(WireGvsp, Patterns) {
    // Byte i of frame f of kind k: the low byte of i ^ (i >> 8) ^ (i >> 16) ^ (31 f + 17 k).
    const Bytes depth = zqemu::GvspPattern(zqemu::GvspKind::kDepth, 5, 70000);
    // 70000 bytes go past 65536, where i >> 16 first becomes nonzero. At i = 65536 the other two
    // index terms have a zero low byte, so the result is 1 ^ 155 = 154.
    for (size_t i = 0; i < depth.size(); ++i) {
        ASSERT_EQ(depth[i], static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (31 * 5 + 17 * 0))) << i;
    }
    // Another frame or kind gives other bytes; the same gives the same.
    EXPECT_EQ(zqemu::GvspPattern(zqemu::GvspKind::kDepth, 3, 1000),
              zqemu::GvspPattern(zqemu::GvspKind::kDepth, 3, 1000));
    EXPECT_NE(zqemu::GvspPattern(zqemu::GvspKind::kDepth, 3, 1000),
              zqemu::GvspPattern(zqemu::GvspKind::kDepth, 4, 1000));
    EXPECT_NE(zqemu::GvspPattern(zqemu::GvspKind::kDepth, 3, 1000),
              zqemu::GvspPattern(zqemu::GvspKind::kAmplitude, 3, 1000));
    // The JPEG kind replaces the pattern at both ends with the start marker FF D8 and the end
    // marker FF D9, so 100 bytes end at indices 98 and 99.
    const Bytes jpeg = zqemu::GvspPattern(zqemu::GvspKind::kJpeg, 1, 100);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[98], 0xFF);
    EXPECT_EQ(jpeg[99], 0xD9);
    // Neighbouring bytes of the plain pattern differ, so these runs of zeros, bytes 0-3 and 20-27,
    // can only come from the kind's own handling.
    const Bytes algorithm = zqemu::GvspPattern(zqemu::GvspKind::kAlgorithm, 1, 164);
    EXPECT_EQ(Bytes(algorithm.begin(), algorithm.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(Bytes(algorithm.begin() + 20, algorithm.begin() + 28), Bytes(8, 0));
    EXPECT_EQ(zqemu::ParseGvspKind("amp"), zqemu::GvspKind::kAmplitude);
    EXPECT_FALSE(zqemu::ParseGvspKind("x"));
}

// Each monochrome form, written out by hand from its byte layout, with an
// odd last sample and samples beyond what the form holds.
TEST(WireGvsp, MonoSamplesInEachForm) {
    // 0x1234 needs more than 12 bits: the two packed forms clip it to 0xFFF and Mono8 clips it to
    // 0xFF, while Mono12 and Mono16 store it whole, low byte first.
    const std::vector<uint16_t> samples = {0x124, 0x563, 0x78A, 0x1234, 0x0FE, 0x007};
    const std::vector<uint16_t> odd = {0x124, 0x563, 0x78A};
    struct Row {
        const char* name;
        uint32_t format;
        // Only a reference is held, so the sample vectors must outlive the rows.
        const std::vector<uint16_t>& samples;
        Bytes bytes;
    };
    const Row rows[] = {
        {"Mono8", zqemu::kPixMono8, samples, {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x07}},
        {"Mono12",
         zqemu::kPixMono12,
         samples,
         {0x24, 0x01, 0x63, 0x05, 0x8A, 0x07, 0x34, 0x12, 0xFE, 0x00, 0x07, 0x00}},
        {"Mono16",
         zqemu::kPixMono16,
         samples,
         {0x24, 0x01, 0x63, 0x05, 0x8A, 0x07, 0x34, 0x12, 0xFE, 0x00, 0x07, 0x00}},
        // 0x12 0x34 0x56 carry 0x124 and 0x563 (packed) or 0x412 and 0x563 (p).
        {"Mono12Packed", zqemu::kPixMono12Packed, samples, {0x12, 0x34, 0x56, 0x78, 0xFA, 0xFF, 0x0F, 0x7E, 0x00}},
        {"Mono12p", zqemu::kPixMono12p, samples, {0x24, 0x31, 0x56, 0x8A, 0xF7, 0xFF, 0xFE, 0x70, 0x00}},
        {"Mono12Packed odd", zqemu::kPixMono12Packed, odd, {0x12, 0x34, 0x56, 0x78, 0x0A}},
        {"Mono12p odd", zqemu::kPixMono12p, odd, {0x24, 0x31, 0x56, 0x8A, 0x07}},
    };
    for (const Row& row : rows) {
        // The writer is given no output length, so the size has to agree before it runs. Three
        // 12-bit samples are 36 bits and round up to 5 bytes; six take exactly 9.
        ASSERT_EQ(zqemu::MonoImageBytes(row.format, row.samples.size()), row.bytes.size()) << row.name;
        // 0xEE occurs in none of the expected rows, so an unwritten byte cannot pass for a right
        // one.
        Bytes out(row.bytes.size(), 0xEE);
        zqemu::WriteMonoSamples(row.format, row.samples.data(), row.samples.size(), out.data());
        EXPECT_EQ(out, row.bytes) << row.name;
    }
}

}  // namespace
