// Video_Decoder against streams that ffmpeg encodes from the synthetic
// pattern in the test's folder: every codec to BGR of the right size and
// colours, size changes (buffer growth, scaler rebuild), pictures above the
// size cap, and damaged input that must fail cleanly and leave the decoder
// usable.
#include "api/ffmpeg/video_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"
#include "tests/support/video_fixtures.h"

namespace {

using zqtest::Bytes;
using zqtest::Segment;
using zqtest::VideoCodec;

// What the colour-decoding thread asks for.
constexpr int kThreads = 4;

struct Decoded {
    int width = 0;
    int height = 0;
    Bytes bgr;
};

// Feeds every unit; keeps the pictures that came out, in order.
std::vector<Decoded> DecodeAll(Video_Decoder& decoder, const std::vector<Bytes>& units,
                               const std::function<void(const Decoded&)>& after = {}) {
    std::vector<Decoded> pictures;
    for (const Bytes& unit : units) {
        std::pair<int, int> size{-1, -1};
        uint8_t* out = nullptr;
        int out_len = 0;
        int result = decoder.FFmpeg_DecodeEx(unit.data(), static_cast<int>(unit.size()), &size, &out, &out_len);
        if (result != 0) {
            EXPECT_EQ(size, std::make_pair(0, 0));
            continue;
        }
        EXPECT_EQ(out_len, size.first * size.second * 3);
        Decoded picture;
        picture.width = size.first;
        picture.height = size.second;
        picture.bgr.assign(out, out + out_len);
        pictures.push_back(std::move(picture));
        if (after) {
            after(pictures.back());
        }
    }
    return pictures;
}

std::vector<Bytes> MakeUnits(VideoCodec codec, const std::vector<Segment>& segments,
                             const std::string& pixel_format = "", const std::vector<std::string>& extra = {}) {
    auto stream = zqtest::EncodeStream(codec, segments, "fixture", pixel_format, extra);
    if (!stream) {
        ADD_FAILURE() << "ffmpeg could not make the fixture: "
                      << zqtest::ReadBytes("fixture.log").value_or(Bytes{}).size()
                      << " bytes of its log in fixture.log";
        return {};
    }
    return zqtest::SplitAccessUnits(codec, *stream);
}

int InitFor(Video_Decoder& decoder, VideoCodec codec) {
    return decoder.FFmpeg_DecoderInitEx(zqtest::CodecIdOf(codec), 1920, 1080, AV_PIX_FMT_YUV420P, kThreads);
}

// Picture k is frame k of the pattern, up to the coding error of flat colour.
void ExpectPattern(const Decoded& picture, int index, int width, int height) {
    ASSERT_EQ(picture.width, width) << "picture " << index;
    ASSERT_EQ(picture.height, height) << "picture " << index;
    EXPECT_LE(zqtest::QuadrantError(picture.bgr.data(), width, height, index), 10) << "picture " << index;
    Bytes expected = zqtest::PatternFrame(width, height, index);
    EXPECT_LT(zqtest::MeanAbsDiff(picture.bgr.data(), expected.data(), expected.size()), 4.0) << "picture " << index;
}

struct CodecCase {
    const char* name;
    VideoCodec codec;
    const char* pixel_format;  // the encoder's
    int kind;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class DecodeEveryCodec : public testing::TestWithParam<CodecCase> {};

TEST_P(DecodeEveryCodec, DecodesThePatternToBgrOfItsSize) {
    const CodecCase& c = GetParam();
    constexpr int kFrames = 8;
    auto units = MakeUnits(c.codec, {{320, 240, kFrames}}, c.pixel_format);
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));

    Video_Decoder decoder;
    ASSERT_EQ(InitFor(decoder, c.codec), 0);
    EXPECT_TRUE(decoder.IsInitialized());
    EXPECT_EQ(decoder.Kind(), c.kind);
    auto pictures = DecodeAll(decoder, units);
    // Frame threads hold back up to threads - 1 pictures; none is lost or reordered.
    ASSERT_GE(pictures.size(), static_cast<size_t>(kFrames - (kThreads - 1)));
    for (size_t i = 0; i < pictures.size(); ++i) {
        ExpectPattern(pictures[i], static_cast<int>(i), 320, 240);
    }
    // A smaller picture keeps the buffer of the initialisation.
    EXPECT_EQ(decoder.BufferSize(), 1920 * 1080 * 3);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodeEveryCodec,
    testing::Values(CodecCase{"h264", VideoCodec::kH264, "yuv420p", Video_Decoder::kKindH264},
                    CodecCase{"hevc", VideoCodec::kHevc, "yuv420p", Video_Decoder::kKindHevc},
                    // Full-range 4:2:2: the scaler made for 4:2:0 is rebuilt.
                    CodecCase{"mjpeg_422_full_range", VideoCodec::kMjpeg, "yuvj422p", Video_Decoder::kKindMjpeg},
                    CodecCase{"mjpeg_420_full_range", VideoCodec::kMjpeg, "yuvj420p", Video_Decoder::kKindMjpeg},
                    CodecCase{"h264_444", VideoCodec::kH264, "yuv444p", Video_Decoder::kKindH264}),
    [](const testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

TEST(VideoDecoder, SizeChangesGrowTheBufferOnceAndRebuildTheScaler) {
    // 1280 x 720 fits the 1920 x 1080 buffer; 2560 x 1440 grows it; 320 x 240
    // is smaller again.
    const std::vector<Segment> segments = {{1280, 720, 4}, {2560, 1440, 4}, {320, 240, 6}};
    auto units = MakeUnits(VideoCodec::kH264, segments);
    ASSERT_EQ(units.size(), 14u);

    zqtest::LogCapture log;
    Video_Decoder decoder;
    ASSERT_EQ(InitFor(decoder, VideoCodec::kH264), 0);
    std::vector<int> buffer_sizes;
    auto pictures = DecodeAll(decoder, units, [&](const Decoded&) { buffer_sizes.push_back(decoder.BufferSize()); });
    ASSERT_GE(pictures.size(), 14u - (kThreads - 1));

    std::vector<Segment> expected;
    for (const Segment& segment : segments) {
        for (int f = 0; f < segment.frames; ++f) {
            expected.push_back({segment.width, segment.height, 1});
        }
    }
    for (size_t i = 0; i < pictures.size(); ++i) {
        ExpectPattern(pictures[i], static_cast<int>(i), expected[i].width, expected[i].height);
        if (i < 4) {
            EXPECT_EQ(pictures[i].bgr.size(), 2764800u);
            EXPECT_EQ(buffer_sizes[i], 1920 * 1080 * 3);
        } else {
            EXPECT_EQ(buffer_sizes[i], 11059200) << "picture " << i;
        }
    }
    EXPECT_EQ(decoder.BufferWidth(), 2560);
    EXPECT_EQ(decoder.BufferHeight(), 1440);
    EXPECT_EQ(log.Count(el::Level::Warning,
                        "get size:11059200 m_frameRGBSize:6220800 old width:1920 old height:1080 "
                        "new width:2560 new height:1440"),
              1)
        << log.Dump();
}

TEST(VideoDecoder, PicturesAboveTheCapFailAndLeaveTheBuffer) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the refusal's line: the first of the process and every 100th
    // MJPEG allows any size; 8208 is above the 8192 cap.
    auto units = MakeUnits(VideoCodec::kMjpeg, {{8208, 16, 2}, {320, 240, 4}});
    ASSERT_EQ(units.size(), 6u);
    zqtest::LogCapture log;
    Video_Decoder decoder;
    ASSERT_EQ(decoder.FFmpeg_DecoderInitEx(AV_CODEC_ID_MJPEG, 1920, 1080, AV_PIX_FMT_YUV420P, 1), 0);
    for (int i = 0; i < 2; ++i) {
        std::pair<int, int> size{-1, -1};
        uint8_t* out = nullptr;
        int out_len = -1;
        EXPECT_EQ(decoder.FFmpeg_DecodeEx(units[i].data(), static_cast<int>(units[i].size()), &size, &out, &out_len),
                  -1);
        EXPECT_EQ(size, std::make_pair(0, 0));
    }
    EXPECT_EQ(decoder.BufferSize(), 1920 * 1080 * 3);
    EXPECT_TRUE(log.Contains(el::Level::Error, "decoded picture size refused, width:8208 height:16")) << log.Dump();
    // The next pictures of a good size decode.
    auto pictures = DecodeAll(decoder, std::vector<Bytes>(units.begin() + 2, units.end()));
    ASSERT_EQ(pictures.size(), 4u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        ExpectPattern(pictures[i], static_cast<int>(i) + 2, 320, 240);
    }
}

TEST(VideoDecoder, OversizedH264PictureFails) {
    auto units = MakeUnits(VideoCodec::kH264, {{8208, 64, 1}});
    ASSERT_EQ(units.size(), 1u);
    Video_Decoder decoder;
    ASSERT_EQ(decoder.FFmpeg_DecoderInitEx(AV_CODEC_ID_H264, 1920, 1080, AV_PIX_FMT_YUV420P, 1), 0);
    std::pair<int, int> size;
    uint8_t* out = nullptr;
    int out_len = 0;
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(units[0].data(), static_cast<int>(units[0].size()), &size, &out, &out_len), -1);
    EXPECT_EQ(decoder.BufferSize(), 1920 * 1080 * 3);
}

// The parameter sets of an H.264 access unit alone: its NAL units of type
// 7 (SPS) and 8 (PPS), each behind a 4-byte start code.
Bytes ParameterSetsOnly(const Bytes& unit) {
    std::vector<size_t> starts;  // where each NAL unit's header byte is
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    Bytes result;
    for (size_t n = 0; n < starts.size(); ++n) {
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : unit.size();
        while (end > starts[n] && unit[end - 1] == 0) {
            --end;  // the zero byte of the next 4-byte start code
        }
        int type = unit[starts[n]] & 0x1F;
        if (type == 7 || type == 8) {
            result.insert(result.end(), {0, 0, 0, 1});
            result.insert(result.end(), unit.begin() + static_cast<long>(starts[n]),
                          unit.begin() + static_cast<long>(end));
        }
    }
    return result;
}

TEST(VideoDecoder, AFirstPacketWithoutAPictureYetGivesMinusTwo) {
    // With B-frames the decoder holds the first picture back until it knows the order.
    auto units = MakeUnits(VideoCodec::kH264, {{320, 240, 8}}, "", {"-preset", "veryfast", "-bf", "2"});
    ASSERT_EQ(units.size(), 8u);
    Video_Decoder decoder;
    ASSERT_EQ(InitFor(decoder, VideoCodec::kH264), 0);
    std::pair<int, int> size{7, 7};
    uint8_t* out = nullptr;
    int out_len = 0;
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(units[0].data(), static_cast<int>(units[0].size()), &size, &out, &out_len), -2);
    EXPECT_EQ(size, std::make_pair(0, 0));
    // The pictures then come in display order.
    auto pictures = DecodeAll(decoder, std::vector<Bytes>(units.begin() + 1, units.end()));
    ASSERT_GE(pictures.size(), 8u - 1 - kThreads);
    for (size_t i = 0; i < pictures.size(); ++i) {
        ExpectPattern(pictures[i], static_cast<int>(i), 320, 240);
    }
}

TEST(VideoDecoder, ParameterSetsAloneFailAndTheStreamThenDecodes) {
    auto units = MakeUnits(VideoCodec::kH264, {{320, 240, 6}});
    ASSERT_EQ(units.size(), 6u);
    Bytes sets = ParameterSetsOnly(units[0]);
    ASSERT_FALSE(sets.empty());
    ASSERT_LT(sets.size(), units[0].size());

    Video_Decoder decoder;
    ASSERT_EQ(InitFor(decoder, VideoCodec::kH264), 0);
    std::pair<int, int> size{7, 7};
    uint8_t* out = nullptr;
    int out_len = 0;
    // FFmpeg refuses it at once when it decodes on the caller's thread, or
    // hands out nothing when frame threads decode it later.
    EXPECT_NE(decoder.FFmpeg_DecodeEx(sets.data(), static_cast<int>(sets.size()), &size, &out, &out_len), 0);
    EXPECT_EQ(size, std::make_pair(0, 0));
    auto pictures = DecodeAll(decoder, units);
    ASSERT_GE(pictures.size(), 6u - (kThreads - 1));
    ExpectPattern(pictures[0], 0, 320, 240);
}

TEST(VideoDecoder, DamagedInputFailsCleanlyAndTheDecoderGoesOn) {
    auto units = MakeUnits(VideoCodec::kH264, {{320, 240, 6}});
    ASSERT_EQ(units.size(), 6u);
    std::mt19937 random(16);
    std::vector<Bytes> damaged;
    Bytes noise(4096);
    for (uint8_t& byte : noise) {
        byte = static_cast<uint8_t>(random());
    }
    damaged.push_back(noise);
    // A cut-off key frame and one with its slice data scrambled.
    damaged.emplace_back(units[0].begin(), units[0].begin() + static_cast<long>(units[0].size() / 2));
    Bytes scrambled = units[0];
    for (size_t i = scrambled.size() / 2; i < scrambled.size(); ++i) {
        scrambled[i] = static_cast<uint8_t>(random());
    }
    damaged.push_back(scrambled);
    damaged.push_back(Bytes(1, 0));

    // One thread: each unit gives its picture at once, so the last picture is the last frame.
    Video_Decoder decoder;
    ASSERT_EQ(decoder.FFmpeg_DecoderInitEx(AV_CODEC_ID_H264, 1920, 1080, AV_PIX_FMT_YUV420P, 1), 0);
    for (const Bytes& bad : damaged) {
        std::pair<int, int> size;
        uint8_t* out = nullptr;
        int out_len = 0;
        int result = decoder.FFmpeg_DecodeEx(bad.data(), static_cast<int>(bad.size()), &size, &out, &out_len);
        if (result == 0) {
            // Error concealment may still hand out a picture: then a whole one.
            EXPECT_EQ(out_len, size.first * size.second * 3);
        }
    }
    // A fresh key frame brings the stream back.
    auto pictures = DecodeAll(decoder, units);
    ASSERT_EQ(pictures.size(), units.size());
    ExpectPattern(pictures.back(), 5, 320, 240);
}

TEST(VideoDecoder, RefusedInitialisationLeavesTheEarlierOne) {
    Video_Decoder decoder;
    ASSERT_EQ(decoder.FFmpeg_DecoderInitEx(AV_CODEC_ID_HEVC, 1920, 1080, AV_PIX_FMT_YUV420P, kThreads), 0);
    const struct {
        AVCodecID codec;
        int width;
        int height;
        AVPixelFormat format;
    } refused[] = {
        {static_cast<AVCodecID>(28), 1920, 1080, AV_PIX_FMT_YUV420P},
        {AV_CODEC_ID_H264, 0, 1080, AV_PIX_FMT_YUV420P},
        {AV_CODEC_ID_H264, 1920, -1, AV_PIX_FMT_YUV420P},
        {AV_CODEC_ID_H264, 1920, 1080, AV_PIX_FMT_NONE},
        {AV_CODEC_ID_H264, 8193, 1080, AV_PIX_FMT_YUV420P},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(decoder.FFmpeg_DecoderInitEx(r.codec, r.width, r.height, r.format, kThreads), -1);
        EXPECT_TRUE(decoder.IsInitialized());
        EXPECT_EQ(decoder.Kind(), Video_Decoder::kKindHevc);
        EXPECT_EQ(decoder.BufferSize(), 1920 * 1080 * 3);
    }
    // Another codec re-initialises it.
    ASSERT_EQ(decoder.FFmpeg_DecoderInitEx(AV_CODEC_ID_H264, 640, 480, AV_PIX_FMT_YUV420P, kThreads), 0);
    EXPECT_EQ(decoder.Kind(), Video_Decoder::kKindH264);
    EXPECT_EQ(decoder.BufferSize(), 640 * 480 * 3);
}

TEST(VideoDecoder, BadArgumentsAndAnUninitialisedDecoderGiveMinusOne) {
    Video_Decoder decoder;
    const uint8_t byte = 0;
    std::pair<int, int> size;
    uint8_t* out = nullptr;
    int out_len = 0;
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(&byte, 1, &size, &out, &out_len), -1);  // not initialised
    ASSERT_EQ(InitFor(decoder, VideoCodec::kH264), 0);
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(nullptr, 1, &size, &out, &out_len), -1);
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(&byte, 0, &size, &out, &out_len), -1);
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(&byte, 1, nullptr, &out, &out_len), -1);
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(&byte, 1, &size, nullptr, &out_len), -1);
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(&byte, 1, &size, &out, nullptr), -1);
    decoder.FFmpeg_DecoderRelease();
    EXPECT_FALSE(decoder.IsInitialized());
    EXPECT_EQ(decoder.FFmpeg_DecodeEx(&byte, 1, &size, &out, &out_len), -1);
}

}  // namespace
