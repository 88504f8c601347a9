// The GigE image parts' byte movers: the 12-bit forms against the camera's
// byte vectors, odd tails, every length around the vector steps, the bounds
// of input and output, the size caps and the algorithm parts' layouts.
#include "api/gige/image_part_unpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using FQAPI::kPixelFormatMono12;
using FQAPI::kPixelFormatMono12p;
using FQAPI::kPixelFormatMono12Packed;
using FQAPI::UnpackMono12Samples;
using FQAPI::UnpackMono12SamplesPortable;
using FQAPI::UnpackStatus;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<uint16_t>;

using UnpackFunction = UnpackStatus (*)(uint32_t, const uint8_t*, size_t, size_t, uint16_t*, size_t);
// The tests call both functions through this table with the same arguments, so the two must agree
// on samples, statuses and what they leave unwritten.
constexpr UnpackFunction kUnpackers[] = {UnpackMono12Samples, UnpackMono12SamplesPortable};

// The formats' definitions, sample by sample, written here apart from the library.
uint16_t Reference(uint32_t format, const Bytes& part, size_t i) {
    // Low byte first, with no mask on the high byte: 34 12 gives 0x34 + 256 * 0x12 = 0x1234.
    if (format == kPixelFormatMono12) {
        return static_cast<uint16_t>(part[2 * i] + 256 * part[2 * i + 1]);
    }
    // Two samples share three bytes. The division must come before the multiplication: sample 5
    // belongs to the group at 5 / 2 * 3 = 6, the same as sample 4, whereas 5 * 3 / 2 would give 7.
    const uint8_t b0 = part[i / 2 * 3], b1 = part[i / 2 * 3 + 1];
    if (i % 2 == 0) {
        // The forms differ in the even sample: b0 holds its upper eight bits in Mono12Packed and
        // its lower eight in Mono12p. Bytes 12 34 give 0x124 or 0x412.
        return format == kPixelFormatMono12Packed ? static_cast<uint16_t>(16 * b0 + (b1 & 0x0F))
                                                  : static_cast<uint16_t>(b0 + 256 * (b1 & 0x0F));
    }
    // Read this late because a part with an odd count ends after b1. Both forms build the odd
    // sample alike: 34 56 gives 16 * 0x56 + 3 = 0x563.
    const uint8_t b2 = part[i / 2 * 3 + 2];
    return static_cast<uint16_t>(16 * b2 + (b1 >> 4));
}

// A part of exactly the bytes `samples` need, on the heap of its own, so the
// address sanitizer catches a read one byte past it.
Bytes Part(uint32_t format, size_t samples, uint32_t seed) {
    Bytes part(FQAPI::Mono12PartBytes(format, samples));
    // The standard fixes this generator's sequence for a given seed, so a failure comes back with
    // the same bytes.
    std::mt19937 random(seed);
    for (uint8_t& b : part) {
        b = static_cast<uint8_t>(random());
    }
    return part;
}

TEST(ImagePartUnpack, TheCamerasVectors) {
    const struct {
        uint32_t format;
        Bytes part;
        Samples samples;
    } cases[] = {
        {kPixelFormatMono12, {0x34, 0x12}, {0x1234}},
        {kPixelFormatMono12, {0xFF, 0xFF, 0x00, 0x0F}, {0xFFFF, 0x0F00}},  // all 16 bits are kept
        {kPixelFormatMono12Packed, {0x12, 0x34, 0x56}, {0x124, 0x563}},
        {kPixelFormatMono12p, {0x12, 0x34, 0x56}, {0x412, 0x563}},
        {kPixelFormatMono12Packed, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}, {0xFFF, 0xFFF, 0, 0}},
        {kPixelFormatMono12p, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}, {0xFFF, 0xFFF, 0, 0}},
        // An odd count: the last pair gives only its first sample, from its first two bytes.
        {kPixelFormatMono12Packed, {0x12, 0x34, 0x56, 0xAB, 0xCD}, {0x124, 0x563, 0xABD}},
        {kPixelFormatMono12p, {0x12, 0x34, 0x56, 0xAB, 0xCD}, {0x412, 0x563, 0xDAB}},
        {kPixelFormatMono12Packed, {0x9A, 0x0B}, {0x9AB}},
        {kPixelFormatMono12p, {0x9A, 0x0B}, {0xB9A}},
    };
    for (const UnpackFunction unpack : kUnpackers) {
        for (const auto& c : cases) {
            // No expected sample equals 0xEEEE, so one the unpacker skipped shows up in the
            // comparison.
            Samples out(c.samples.size(), 0xEEEE);
            ASSERT_EQ(unpack(c.format, c.part.data(), c.part.size(), out.size(), out.data(), out.size()),
                      UnpackStatus::kOk);
            EXPECT_EQ(out, c.samples) << std::hex << c.format;
            EXPECT_EQ(FQAPI::Mono12PartBytes(c.format, c.samples.size()), c.part.size());
        }
    }
}

TEST(ImagePartUnpack, EveryLengthAroundTheVectorStepsAndLargeImages) {
    std::vector<size_t> counts;
    // A run of consecutive lengths leaves each possible remainder after a vector step of up to 100
    // samples, odd and even, and starts with the empty image.
    for (size_t n = 0; n <= 100; ++n) {
        counts.push_back(n);
    }
    counts.insert(counts.end(), {255, 256, 257, 320 * 240, 640 * 480, 640 * 480 + 1, 1280 * 1024 + 3});
    for (const uint32_t format : {kPixelFormatMono12, kPixelFormatMono12Packed, kPixelFormatMono12p}) {
        for (const size_t n : counts) {
            // Made once per length, so both unpackers read identical bytes.
            const Bytes part = Part(format, n, static_cast<uint32_t>(n));
            for (const UnpackFunction unpack : kUnpackers) {
                // One sample of room more than asked for: it must stay as it was.
                Samples out(n + 1, 0xEEEE);
                ASSERT_EQ(unpack(format, part.data(), part.size(), n, out.data(), n), UnpackStatus::kOk);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(out[i], Reference(format, part, i))
                        << std::hex << format << std::dec << " n " << n << " i " << i;
                }
                // This element lies inside the vector's own allocation, where the address
                // sanitizer would not report a stray write, so its value has to be checked.
                ASSERT_EQ(out[n], 0xEEEE) << "wrote past the samples, n " << n;
            }
        }
    }
}

TEST(ImagePartUnpack, RefusesWithoutTouchingTheOutput) {
    // 33 samples are 16 whole pairs and one single: 16 * 3 + 2 = 50 bytes. The size limits in the
    // rows below follow from this.
    const Bytes part = Part(kPixelFormatMono12Packed, 33, 5);
    Samples out(40, 0xEEEE);
    const Samples untouched = out;
    // The rows also fix the order of the checks. Format 0 is refused although no samples are asked
    // for, so the format comes first. The largest size_t count breaks the capacity of 40 as well
    // but reports kShortPart, so the part comes before the output. The 34-sample row needs 51
    // bytes, one more than there are.
    const struct {
        uint32_t format;
        size_t part_bytes;
        size_t samples;
        size_t capacity;
        UnpackStatus status;
    } cases[] = {
        {FQAPI::kPixelFormatMono8, part.size(), 20, 40, UnpackStatus::kUnsupportedFormat},
        {0, part.size(), 0, 40, UnpackStatus::kUnsupportedFormat},
        {0x01100007, part.size(), 1, 40, UnpackStatus::kUnsupportedFormat},  // Mono16 is no 12-bit form
        {kPixelFormatMono12Packed, part.size() - 1, 33, 40, UnpackStatus::kShortPart},
        {kPixelFormatMono12p, part.size(), 34, 40, UnpackStatus::kShortPart},
        {kPixelFormatMono12, part.size(), 33, 40, UnpackStatus::kShortPart},  // 66 bytes wanted
        {kPixelFormatMono12p, part.size(), std::numeric_limits<size_t>::max(), 40, UnpackStatus::kShortPart},
        {kPixelFormatMono12Packed, part.size(), 33, 32, UnpackStatus::kOutputTooSmall},
    };
    for (const UnpackFunction unpack : kUnpackers) {
        for (const auto& c : cases) {
            EXPECT_EQ(unpack(c.format, part.data(), c.part_bytes, c.samples, out.data(), c.capacity), c.status)
                << std::hex << c.format << std::dec << " " << c.samples;
            // The rows share one output, so a stray write must stop the test here or it would be
            // blamed on later rows too.
            ASSERT_EQ(out, untouched);
        }
        // A null pointer counts as no room on its side, whatever length is passed with it. With
        // zero samples neither pointer is needed, and the last call succeeds.
        EXPECT_EQ(unpack(kPixelFormatMono12, nullptr, 10, 2, out.data(), 40), UnpackStatus::kShortPart);
        EXPECT_EQ(unpack(kPixelFormatMono12, part.data(), part.size(), 2, nullptr, 40), UnpackStatus::kOutputTooSmall);
        EXPECT_EQ(unpack(kPixelFormatMono12p, nullptr, 0, 0, nullptr, 0), UnpackStatus::kOk);
    }
}

TEST(ImagePartUnpack, SizeCapsAndColourLimits) {
    // Zero samples means the size is refused. 8192 x 4096 is exactly 2^25 samples and passes,
    // while one more row does not. 8193 x 1 is tiny in total, so each side has a limit of its own.
    // The last row's product would overflow an int.
    const struct {
        int width, height;
        size_t samples;
    } sizes[] = {
        {640, 480, 640 * 480},
        {1, 1, 1},
        {8192, 4096, 8192 * 4096},
        {8192, 4097, 0},  // 64 MiB of samples
        {8193, 1, 0},
        {1, 8193, 0},
        {0, 480, 0},
        {640, -1, 0},
        {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0},
    };
    for (const auto& s : sizes) {
        EXPECT_EQ(FQAPI::ImagePartSamples(s.width, s.height), s.samples) << s.width << " x " << s.height;
    }
    // JPEG payloads may take the product of the first three arguments, here 6220800 bytes, and the
    // uncompressed 0x4001 twice that, 12441600.
    EXPECT_EQ(FQAPI::ColourPartLimit(3, 1920, 1080, 6), 3ull * 1920 * 1080);
    EXPECT_EQ(FQAPI::ColourPartLimit(3, 1920, 1080, 0x4001), 2ull * 3 * 1920 * 1080);
    EXPECT_EQ(FQAPI::ColourPartLimit(1, 640, 480, 1), 2ull * 640 * 480);
    EXPECT_EQ(FQAPI::ColourPartLimit(3, 65536, 65536, 0x4007), 3ull << 32);  // no 32-bit overflow
    // A negative factor must give 0, since converted to an unsigned size it would become a huge
    // limit.
    EXPECT_EQ(FQAPI::ColourPartLimit(-3, 10, 10, 6), 0u);
    for (const uint16_t jpeg : {6, 7, 0x4006, 0x4007}) {
        EXPECT_TRUE(FQAPI::IsJpegPayload(jpeg));
        EXPECT_FALSE(FQAPI::IsUncompressedPayload(jpeg));
    }
    // Both predicates are false for these, so neither can stand in for the negation of the other.
    for (const uint16_t other : {0, 8, 0x4008, 0x8000, 0x8002}) {
        EXPECT_FALSE(FQAPI::IsJpegPayload(other));
        EXPECT_FALSE(FQAPI::IsUncompressedPayload(other));
    }
}

// ---- algorithm parts ---------------------------------------------------------

void PutLe32(Bytes& bytes, size_t at, uint32_t value) {
    // Shifting writes the low byte first whatever the host's byte order. The caller must leave
    // four bytes from `at`, as operator[] does not check.
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A part with counts A and B, each byte numbered by its offset, and `cut`
// bytes fewer than the layout needs.
Bytes AlgorithmPart(uint16_t payload, uint32_t a, uint32_t b, size_t cut = 0) {
    const size_t entry = payload == FQAPI::kPayloadAlgorithmMode4 ? 1688 : 120;
    const size_t trailer = payload == FQAPI::kPayloadAlgorithmMode4 ? 4096 : 0;
    // The fixed 28 bytes are the first word, 16 header bytes from offset 4, and the counts A at 20
    // and B at 24 + 16 * A. For mode 1 with A = 3 and B = 2 the part is 28 + 48 + 240 = 316 bytes.
    Bytes part(28 + 16 * a + entry * b + trailer);
    for (size_t i = 0; i < part.size(); ++i) {
        part[i] = static_cast<uint8_t>(i * 7);
    }
    // The first word and both counts go in after the fill, which would otherwise overwrite them. A
    // zero first word announces the full layout.
    PutLe32(part, 0, 0);
    PutLe32(part, 20, a);
    PutLe32(part, 24 + 16 * a, b);
    // Cutting comes last: with both counts 0 in mode 1 the cut falls inside B itself, and writing
    // B afterwards would run past the end.
    part.resize(part.size() - cut);
    return part;
}

TEST(AlgorithmPart, LayoutOfBothRecords) {
    const struct {
        uint16_t payload;
        uint32_t a, b;
    } cases[] = {
        {FQAPI::kPayloadAlgorithmMode1, 3, 2}, {FQAPI::kPayloadAlgorithmMode1, 0, 0},
        {FQAPI::kPayloadAlgorithmMode1, 0, 4}, {FQAPI::kPayloadAlgorithmMode4, 2, 3},
        {FQAPI::kPayloadAlgorithmMode4, 1, 0},  // B = 0 still has the trailer
        {FQAPI::kPayloadAlgorithmMode4, 0, 0},
    };
    for (const auto& c : cases) {
        const Bytes part = AlgorithmPart(c.payload, c.a, c.b);
        FQAPI::AlgorithmPartLayout layout;
        ASSERT_EQ(FQAPI::ReadAlgorithmPart(c.payload, part.data(), part.size(), &layout),
                  FQAPI::AlgorithmPartStatus::kOk);
        const uint8_t* base = part.data();
        EXPECT_EQ(layout.first_word, 0u);
        EXPECT_EQ(layout.header, base + 4);
        EXPECT_EQ(layout.first_count, c.a);
        // The layout points into the caller's bytes, so it is good only while they live. An empty
        // list is null rather than the place where it would start.
        EXPECT_EQ(layout.first_list, c.a > 0 ? base + 24 : nullptr);
        EXPECT_EQ(layout.second_count, c.b);
        const size_t entry = c.payload == FQAPI::kPayloadAlgorithmMode4 ? 1688 : 120;
        EXPECT_EQ(layout.second_entry_bytes, entry);
        EXPECT_EQ(layout.second_list, c.b > 0 ? base + 28 + 16 * c.a : nullptr);
        // For mode 4 with A = 2 and B = 3 the trailer starts at 28 + 32 + 5064 = 5124.
        EXPECT_EQ(layout.trailer,
                  c.payload == FQAPI::kPayloadAlgorithmMode4 ? base + 28 + 16 * c.a + entry * c.b : nullptr);
        // A longer part is fine: the record takes what its counts say.
        Bytes longer = part;
        longer.resize(part.size() + 100);
        EXPECT_EQ(FQAPI::ReadAlgorithmPart(c.payload, longer.data(), longer.size(), &layout),
                  FQAPI::AlgorithmPartStatus::kOk);
    }
}

TEST(AlgorithmPart, FirstWordAloneAndHostileCounts) {
    // A first word other than 0: only that word, whatever follows (even nothing).
    Bytes word = {0x05, 0x00, 0x00, 0x80};
    FQAPI::AlgorithmPartLayout layout;
    // With a zero first word, mode 4 would need at least 28 + 4096 bytes; here four are enough.
    ASSERT_EQ(FQAPI::ReadAlgorithmPart(FQAPI::kPayloadAlgorithmMode4, word.data(), word.size(), &layout),
              FQAPI::AlgorithmPartStatus::kOk);
    EXPECT_EQ(layout.first_word, 0x80000005u);
    EXPECT_EQ(layout.header, nullptr);
    EXPECT_EQ(layout.first_list, nullptr);
    EXPECT_EQ(layout.second_list, nullptr);
    EXPECT_EQ(layout.trailer, nullptr);
    EXPECT_EQ(layout.first_count + layout.second_count, 0u);

    const auto refused = [](uint16_t payload, const Bytes& part) {
        FQAPI::AlgorithmPartLayout untouched;
        // A marker that differs from the zero first word of the built parts, so a write before the
        // refusal is noticed.
        untouched.first_word = 77;
        const FQAPI::AlgorithmPartStatus status =
            FQAPI::ReadAlgorithmPart(payload, part.data(), part.size(), &untouched);
        EXPECT_EQ(untouched.first_word, 77u);  // nothing is handed back from a refused part
        return status == FQAPI::AlgorithmPartStatus::kShortPart;
    };
    for (const uint16_t payload : {FQAPI::kPayloadAlgorithmMode1, FQAPI::kPayloadAlgorithmMode4}) {
        EXPECT_TRUE(refused(payload, {}));
        EXPECT_TRUE(refused(payload, {0, 0, 0}));
        EXPECT_TRUE(refused(payload, Bytes(23, 0)));                     // no room for A
        EXPECT_TRUE(refused(payload, AlgorithmPart(payload, 2, 1, 1)));  // one byte short
        // The missing byte belongs to B in mode 1 (27 of 28 bytes) and to the trailer in mode 4
        // (4123 of 4124).
        EXPECT_TRUE(refused(payload, AlgorithmPart(payload, 0, 0, 1)));
        Bytes huge_a = AlgorithmPart(payload, 1, 1);
        // Patched in afterwards, because AlgorithmPart sizes its allocation from the counts it is
        // given.
        PutLe32(huge_a, 20, 0xFFFFFFFFu);  // 16 x A is far beyond the part, and beyond 32 bits
        EXPECT_TRUE(refused(payload, huge_a));
        Bytes huge_b = AlgorithmPart(payload, 1, 1);
        PutLe32(huge_b, 24 + 16, 0xFFFFFFFFu);
        EXPECT_TRUE(refused(payload, huge_b));
        Bytes wrapping_b = AlgorithmPart(payload, 1, 1);  // B x entry wraps to a small number in 32 bits
        // 0x2222223 * 120 is 2^32 + 104, and 0x26D31C * 1688 is 2^32 + 160. Cut to 32 bits, 104
        // and 160 would fit in the single entry present, so the size must be computed wider.
        PutLe32(wrapping_b, 24 + 16, payload == FQAPI::kPayloadAlgorithmMode1 ? 0x2222223u : 0x26D31Cu);
        EXPECT_TRUE(refused(payload, wrapping_b));
    }
    // A well-formed mode 1 part, which leaves the payload number as the reason for each refusal
    // below.
    const Bytes part = AlgorithmPart(FQAPI::kPayloadAlgorithmMode1, 1, 1);
    for (const uint16_t other : {0x8003, 0x8004, 1, 6}) {
        EXPECT_EQ(FQAPI::ReadAlgorithmPart(other, part.data(), part.size(), &layout),
                  FQAPI::AlgorithmPartStatus::kNotAlgorithmRecord);
    }
}

}  // namespace
