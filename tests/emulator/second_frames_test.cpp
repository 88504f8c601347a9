// The second family's images and records as the emulated camera sends them:
// byte layouts against fixed bytes, and which answers go at once and which
// after the status.
#include <gtest/gtest.h>

#include <cstring>

#include "api/decode/jpeg_turbo.h"
#include "emulator/second_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SecondFrames, RecordLayouts) {
    const Bytes info = zqemu::SecondImageInfo(0x01020304, 0x05060708, 0x0A0B0C0D);
    ASSERT_EQ(info.size(), 48u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 16),
              (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(Bytes(info.begin() + 16, info.end()), Bytes(32, 0));

    const double values[] = {1.5, -2.0};
    EXPECT_EQ(zqemu::SecondDoubles(values, 2), (Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}));

    const Bytes depth = zqemu::SecondDepthImage(4, 2, 7);
    ASSERT_EQ(depth.size(), 32u);
    float d[8];
    std::memcpy(d, depth.data(), sizeof(d));
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[1], 1.0f);
    EXPECT_EQ(d[2], 1.5f);
    EXPECT_EQ(d[7], 1000.0f + 6 + 1 + 7);
    const Bytes amp = zqemu::SecondAmplitudeImage(2, 2, 3, 0);
    ASSERT_EQ(amp.size(), 12u);
    EXPECT_EQ(amp[3 * 3 + 2], zqemu::SecondAmplitudeAt(1, 1, 2, 0));
}

TEST(SecondFrames, AnswersAndTheirForms) {
    zqemu::SecondImageSizes sizes;
    sizes.width = 8;
    sizes.height = 6;
    sizes.amp_channels = 2;
    sizes.rgb_width = 40;
    sizes.rgb_height = 30;
    sizes.raw_width = 8;
    sizes.raw_height = 18;
    zqemu::SecondFrameState frames;
    frames.new_frames = 3;

    const auto depth = zqemu::AnswerSecondFrame(zqemu::kSecondDepth, sizes, frames);
    EXPECT_FALSE(depth.direct);
    ASSERT_TRUE(depth.after_status);
    EXPECT_EQ(depth.after_status->size(), 8u * 6 * 4);
    EXPECT_EQ(zqemu::AnswerSecondFrame(zqemu::kSecondAmplitude, sizes, frames).after_status->size(), 8u * 6 * 2);
    EXPECT_EQ(zqemu::AnswerSecondFrame(zqemu::kSecondRaw, sizes, frames).after_status->size(), 8u * 18);
    EXPECT_EQ(zqemu::AnswerSecondFrame(zqemu::kSecondIntrinsics3d, sizes, frames).direct->size(), 72u);
    EXPECT_EQ(zqemu::AnswerSecondFrame(zqemu::kSecondExtrinsics, sizes, frames).direct->size(), 96u);
    EXPECT_FALSE(zqemu::AnswerSecondFrame(6008, sizes, frames).handled);

    // Colour: the length at once, the JPEG after NULL; it decodes to the size.
    const auto colour = zqemu::AnswerSecondFrame(zqemu::kSecondColour, sizes, frames);
    ASSERT_TRUE(colour.direct && colour.after_status);
    uint32_t length = 0;
    std::memcpy(&length, colour.direct->data(), 4);
    EXPECT_EQ(length, colour.after_status->size());
    int width = 0;
    int height = 0;
    ASSERT_EQ(tjpeg_read_size(colour.after_status->data(), static_cast<int>(length), width, height), 0);
    EXPECT_EQ(width, 40);
    EXPECT_EQ(height, 30);
    frames.jpeg_length = -1;
    frames.jpeg_size = std::make_pair(20, 10);
    const auto faulty = zqemu::AnswerSecondFrame(zqemu::kSecondColour, sizes, frames);
    EXPECT_EQ(*faulty.direct, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(
        tjpeg_read_size(faulty.after_status->data(), static_cast<int>(faulty.after_status->size()), width, height), 0);
    EXPECT_EQ(width, 20);
}

// The sizes are the feature values the host wrote: an image no camera makes
// (a negative side, or more bytes than it holds) is refused, the colour one
// with a length of 0, rather than built.
TEST(SecondFrames, AnImageOfImpossibleSizesIsRefused) {
    struct Case {
        const char* name;
        int width, height, channels;
    };
    const Case cases[] = {
        {"negative width", -1, 480, 1},        {"negative height", 640, -1, 1}, {"huge", 0x7FFFFFFF, 0x7FFFFFFF, 1},
        {"over the bound", 100000, 100000, 1}, {"channels", 640, 480, -3},      {"many channels", 640, 480, 0x7FFFFFFF},
    };
    zqemu::SecondFrameState frames;
    for (const Case& c : cases) {
        zqemu::SecondImageSizes sizes;
        sizes.width = sizes.raw_width = sizes.rgb_width = c.width;
        sizes.height = sizes.raw_height = sizes.rgb_height = c.height;
        sizes.amp_channels = c.channels;
        for (int code : {zqemu::kSecondDepth, zqemu::kSecondAmplitude, zqemu::kSecondRaw}) {
            if (code != zqemu::kSecondAmplitude && c.channels != 1) {
                continue;
            }
            const auto answer = zqemu::AnswerSecondFrame(code, sizes, frames);
            EXPECT_TRUE(answer.handled) << c.name << " " << code;
            EXPECT_FALSE(answer.after_status) << c.name << " " << code;
            ASSERT_TRUE(answer.refusal) << c.name << " " << code;
            EXPECT_NE(*answer.refusal, "0");
        }
        if (c.channels != 1) {
            continue;
        }
        const auto colour = zqemu::AnswerSecondFrame(zqemu::kSecondColour, sizes, frames);
        ASSERT_TRUE(colour.direct) << c.name;
        EXPECT_EQ(*colour.direct, (Bytes{0, 0, 0, 0})) << c.name;
        EXPECT_TRUE(colour.after_status && colour.after_status->empty()) << c.name;
    }
    // JPEG's own bound on a side (65500) is never handed to the compressor.
    zqemu::SecondImageSizes wide;
    wide.rgb_width = 70000;
    wide.rgb_height = 1;
    EXPECT_EQ(*zqemu::AnswerSecondFrame(zqemu::kSecondColour, wide, frames).direct, (Bytes{0, 0, 0, 0}));
    // The largest images a camera of this family sends are still made.
    zqemu::SecondImageSizes large;
    large.width = 1600;
    large.height = 1200;
    large.amp_channels = 3;
    EXPECT_EQ(zqemu::AnswerSecondFrame(zqemu::kSecondAmplitude, large, frames).after_status->size(), 1600u * 1200 * 3);
    EXPECT_FALSE(zqemu::AnswerSecondFrame(zqemu::kSecondDepth, large, frames).refusal);
}

}  // namespace
