// FQAPI::ColourDecoder with a decoder of four frame threads (one under
// ThreadSanitizer, which then holds nothing back): every picture carries the
// frame number and times of its own unit, a drain at the end of a stream
// lets no picture stay inside and leaves the stream decodable from where it
// was, a stream longer than what is kept since its key frame is not drained,
// and a reset forgets what the stopped stream left inside.  The pictures are
// the emulator's H.264 clip (a key frame only at its start unless asked) and
// the ffmpeg program's HEVC stream, four quadrants turning by one place per
// frame, so each picture shows which frame it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/gige/colour_decoder.h"
#include "emulator/colour_clip.h"
#include "tests/support/video_fixtures.h"

namespace {

using FQAPI::ColourDecoder;
using FQAPI::ColourOutput;
using FQAPI::H264Data;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::vector<std::vector<uint8_t>> H264Units(uint32_t frames, uint32_t gop = 1000) {
    auto clip = zqemu::MakeColourClip(zqemu::ColourCodec::kH264, kWidth, kHeight, frames, gop);
    EXPECT_TRUE(clip);
    return clip ? clip->frames : std::vector<std::vector<uint8_t>>{};
}

// Unit `unit` of the clip as the camera's frame number `frame`.
H264Data Unit(const std::vector<uint8_t>& bytes, int32_t frame) {
    H264Data data;
    data.payload_type = 8;
    data.size = static_cast<uint32_t>(bytes.size());
    data.data = std::shared_ptr<uint8_t[]>(new uint8_t[bytes.size()]);
    std::memcpy(data.data.get(), bytes.data(), bytes.size());
    data.leader_word24 = frame;
    data.sensor_time = static_cast<uint64_t>(frame) * 1000;
    data.recv_time = static_cast<uint64_t>(frame) * 1000 + 7;
    return data;
}

// Each picture is of its own frame: the labels of that frame and the
// picture of clip frame `frame - first_frame + first_index`.
void ExpectOwnLabels(const ColourOutput& out, int32_t first_frame, int first_index) {
    for (const FQAPI::DecodedColour& picture : out.pictures) {
        const H264Data& frame = *picture.frame;
        SCOPED_TRACE(frame.leader_word24);
        ASSERT_TRUE(frame.decoded);
        ASSERT_EQ(frame.width, static_cast<uint32_t>(kWidth));
        ASSERT_EQ(frame.height, static_cast<uint32_t>(kHeight));
        ASSERT_EQ(frame.size, static_cast<uint32_t>(kWidth * kHeight * 3));
        EXPECT_EQ(frame.sensor_time, static_cast<uint64_t>(frame.leader_word24) * 1000);
        EXPECT_EQ(frame.recv_time, static_cast<uint64_t>(frame.leader_word24) * 1000 + 7);
        EXPECT_EQ(frame.payload_type, 8);
        const int index = frame.leader_word24 - first_frame + first_index;
        EXPECT_LE(zqtest::QuadrantError(frame.data.get(), kWidth, kHeight, index), 12);
    }
}

std::vector<int32_t> Frames(const std::vector<FQAPI::DecodedColour>& items) {
    std::vector<int32_t> frames;
    for (const auto& item : items) {
        frames.push_back(item.frame->leader_word24);
    }
    return frames;
}

std::vector<int32_t> Range(int32_t first, int32_t last) {
    std::vector<int32_t> frames;
    for (int32_t f = first; f <= last; ++f) {
        frames.push_back(f);
    }
    return frames;
}

TEST(ColourDecoder, EachPictureCarriesItsOwnFramesLabelsAndADrainLeavesNoneInside) {
    struct Codec {
        uint32_t encoding;
        zqtest::VideoCodec fixture;
    };
    for (const Codec codec : {Codec{1, zqtest::VideoCodec::kH264}, Codec{2, zqtest::VideoCodec::kHevc},
                              Codec{3, zqtest::VideoCodec::kMjpeg}}) {
        SCOPED_TRACE(codec.encoding);
        // Streams of the ffmpeg program (libx265 leaks when opened in-process).
        const auto stream = zqtest::EncodeStream(codec.fixture, {{kWidth, kHeight, 12}}, "labels");
        ASSERT_TRUE(stream);
        const auto units = zqtest::SplitAccessUnits(codec.fixture, *stream);
        ASSERT_EQ(units.size(), 12u);
        ColourDecoder decoder(4);
        ASSERT_TRUE(decoder.Prepare(codec.encoding));
        ColourOutput out;
        for (size_t i = 0; i < units.size(); ++i) {
            decoder.Decode(Unit(units[i], static_cast<int32_t>(101 + i)), 0, out);
        }
        // Frame threads hold back the last pictures; the drain hands them out.
        decoder.Drain(out);
        EXPECT_FALSE(decoder.HoldsPictures());
        EXPECT_TRUE(out.lost.empty());
        EXPECT_EQ(Frames(out.pictures), Range(101, 112));
        ExpectOwnLabels(out, 101, 0);
    }
}

TEST(ColourDecoder, AfterADrainTheStreamGoesOnFromItsReferences) {
    // One key frame, then P-frames only: a picture decoded without its
    // reference pictures would not come out, or come out wrong.
    const auto units = H264Units(24);
    ASSERT_EQ(units.size(), 24u);
    ColourDecoder decoder(4);
    ASSERT_TRUE(decoder.Prepare(1));
    ColourOutput out;
    for (int pause : {7, 15, 23}) {
        for (int i = pause == 7 ? 0 : pause - 7; i <= pause; ++i) {
            decoder.Decode(Unit(units[static_cast<size_t>(i)], i + 1), 0, out);
        }
        decoder.Drain(out);  // the stream went quiet after unit `pause`
        EXPECT_EQ(Frames(out.pictures).back(), pause + 1);
    }
    EXPECT_TRUE(out.lost.empty());
    EXPECT_EQ(Frames(out.pictures), Range(1, 24));
    ExpectOwnLabels(out, 1, 0);
}

TEST(ColourDecoder, ALongRunWithoutAKeyFrameIsNotDrainedAndStaysDecodable) {
    const size_t run = ColourDecoder::kKeptUnits + 10;
    const auto units = H264Units(static_cast<uint32_t>(run + 8));
    ASSERT_EQ(units.size(), run + 8);
    ColourDecoder decoder(4);
    ASSERT_TRUE(decoder.Prepare(1));
    ColourOutput out;
    for (size_t i = 0; i < run; ++i) {
        decoder.Decode(Unit(units[i], static_cast<int32_t>(i + 1)), 0, out);
    }
    const size_t before = out.pictures.size();
    decoder.Drain(out);  // the key frame is no longer kept: nothing to feed again
    EXPECT_EQ(out.pictures.size(), before);
    for (size_t i = run; i < units.size(); ++i) {
        decoder.Decode(Unit(units[i], static_cast<int32_t>(i + 1)), 0, out);
    }
    EXPECT_TRUE(out.lost.empty());
    ASSERT_FALSE(out.pictures.empty());
    EXPECT_EQ(Frames(out.pictures), Range(1, static_cast<int32_t>(out.pictures.size())));
    ExpectOwnLabels(out, 1, 0);
}

// Units in buffers with room to spare (a frame store's): what is kept
// since the key frame is bounded by the bytes those buffers pin, so three
// units each in a buffer of over a third of the bound leave the key frame
// unkept, and the drain then feeds nothing again.
TEST(ColourDecoder, TheKeptUnitsAreBoundedByTheBuffersTheyPin) {
    const auto units = H264Units(8);
    ASSERT_EQ(units.size(), 8u);
    ColourDecoder decoder(4);
    ASSERT_TRUE(decoder.Prepare(1));
    ColourOutput out;
    const uint64_t roomy = ColourDecoder::kKeptBytes / 3 + 1;
    for (size_t i = 0; i < units.size(); ++i) {
        H264Data unit = Unit(units[i], static_cast<int32_t>(i + 1));
        if (i < 3) {
            // calloc: the pages beyond the unit are never touched.
            std::shared_ptr<uint8_t[]> buffer(static_cast<uint8_t*>(std::calloc(roomy, 1)), std::free);
            ASSERT_TRUE(buffer);
            std::memcpy(buffer.get(), units[i].data(), units[i].size());
            unit.data = std::move(buffer);
            unit.capacity = roomy;
        }
        decoder.Decode(unit, 0, out);
    }
    const size_t before = out.pictures.size();
    decoder.Drain(out);  // the key frame is no longer kept: nothing to feed again
    EXPECT_EQ(out.pictures.size(), before);
    EXPECT_TRUE(out.lost.empty());
}

// Units in a colour store's own buffers, as the stream hands them on: the
// decoder keeps each one's buffer until a key frame lets the run before it
// go, and the store refills those.  The first runs make the buffers (a key
// frame's fits no other frame), and after them no frame makes one.
TEST(ColourDecoder, UnitsInAStoresBuffersMakeItNoNewOnesOnceKeyFramesComeRound) {
    constexpr uint32_t kGop = 12;
    const auto units = H264Units(12 * kGop, kGop);
    ASSERT_EQ(units.size(), 12 * kGop);
    FQAPI::TImgData store;
    ColourDecoder decoder(4);
    ASSERT_TRUE(decoder.Prepare(1));
    ColourOutput out;
    // Weak: the control blocks stay, so no two buffers look alike.
    std::vector<std::weak_ptr<uint8_t[]>> made;
    size_t made_late = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const int index = store.push_frame(0, 0, units[i].size(), i + 1, 8, 0, 2);
        ASSERT_GE(index, 0);
        FQAPI::Data& entry = store.Entry(index);
        std::memcpy(entry.data.get(), units[i].data(), units[i].size());
        entry.data_len = static_cast<uint32_t>(units[i].size());
        H264Data unit = Unit(units[i], static_cast<int32_t>(i + 1));
        unit.data = entry.data;
        unit.capacity = entry.capacity;
        store.Retire(index);
        if (std::none_of(made.begin(), made.end(), [&](const std::weak_ptr<uint8_t[]>& m) {
                return !m.owner_before(unit.data) && !unit.data.owner_before(m);
            })) {
            made.emplace_back(unit.data);
            made_late += i >= 4 * kGop ? 1 : 0;
        }
        decoder.Decode(unit, 0, out);
    }
    EXPECT_EQ(made_late, 0u) << made.size() << " buffers made";
    decoder.Drain(out);
    EXPECT_TRUE(out.lost.empty());
    EXPECT_EQ(Frames(out.pictures), Range(1, static_cast<int32_t>(units.size())));
    ExpectOwnLabels(out, 1, 0);
}

TEST(ColourDecoder, AResetForgetsWhatTheStoppedStreamLeftInside) {
    const auto units = H264Units(10);
    ASSERT_EQ(units.size(), 10u);
    ColourDecoder decoder(4);
    ASSERT_TRUE(decoder.Prepare(1));
    ColourOutput first;
    for (int i = 0; i < 10; ++i) {
        decoder.Decode(Unit(units[static_cast<size_t>(i)], i + 1), 1, first);
    }
    decoder.Reset();
    EXPECT_FALSE(decoder.HoldsPictures());
    // The next stream begins at its key frame, under its own numbers.
    ColourOutput second;
    for (int i = 0; i < 6; ++i) {
        decoder.Decode(Unit(units[static_cast<size_t>(i)], 1001 + i), 2, second);
    }
    decoder.Drain(second);
    EXPECT_TRUE(second.lost.empty());
    EXPECT_EQ(Frames(second.pictures), Range(1001, 1006));
    for (const auto& picture : second.pictures) {
        EXPECT_EQ(picture.generation, 2u);
    }
    ExpectOwnLabels(second, 1001, 0);
}

TEST(ColourDecoder, RefusedUnitsAndPicturesAreLostUnderTheirOwnLabels) {
    const auto units = H264Units(4);
    ASSERT_EQ(units.size(), 4u);
    ColourDecoder decoder(4);
    ColourOutput out;
    decoder.Decode(Unit(units[0], 1), 0, out);  // not prepared
    ASSERT_EQ(out.lost.size(), 1u);
    EXPECT_EQ(out.lost[0].frame->leader_word24, 1);
    EXPECT_FALSE(out.lost[0].frame->data);
    ASSERT_TRUE(decoder.Prepare(1));
    out = ColourOutput{};
    H264Data empty = Unit(units[1], 2);
    empty.size = 0;
    decoder.Decode(empty, 0, out);
    EXPECT_EQ(Frames(out.lost), std::vector<int32_t>{2});
    // Noise goes in but gives no picture: given up at the drain.
    for (int i = 0; i < 4; ++i) {
        decoder.Decode(Unit(std::vector<uint8_t>(900, static_cast<uint8_t>(0x11 * (i + 1))), 10 + i), 0, out);
    }
    decoder.Drain(out);
    EXPECT_FALSE(decoder.HoldsPictures());
    std::vector<int32_t> lost = Frames(out.lost);
    std::sort(lost.begin(), lost.end());  // refused at once, or given up at the drain
    EXPECT_EQ(lost, (std::vector<int32_t>{2, 10, 11, 12, 13}));
    EXPECT_TRUE(out.pictures.empty());
}

// A unit the decoder fails on inside a stream: with frame threads FFmpeg
// reports the failure a few units later, on the send of another unit, and
// names no unit.  Only the failed unit is lost, once the pending bound of
// units after it has passed (or at the drain), and every picture of the
// units around it comes out, each under its own labels.
TEST(ColourDecoder, AFailedUnitInsideAStreamIsTheOnlyOneLost) {
    const auto units = H264Units(24);
    ASSERT_EQ(units.size(), 24u);
    for (size_t at : {size_t{4}, size_t{21}}) {
        SCOPED_TRACE(at);
        ColourDecoder decoder(4);
        ASSERT_TRUE(decoder.Prepare(1));
        ColourOutput out;
        for (size_t i = 0; i < units.size(); ++i) {
            if (i == at) {
                // No start code: no slice, which the decoder refuses.
                decoder.Decode(Unit(std::vector<uint8_t>(900, 0x11), 500), 0, out);
            }
            decoder.Decode(Unit(units[i], static_cast<int32_t>(i + 1)), 0, out);
        }
        if (units.size() - at > ColourDecoder::kPendingLimit) {
            // Given up while the stream goes on, not only once it goes quiet.
            EXPECT_EQ(Frames(out.lost), std::vector<int32_t>{500});
        }
        decoder.Drain(out);
        EXPECT_FALSE(decoder.HoldsPictures());
        EXPECT_EQ(Frames(out.lost), std::vector<int32_t>{500});
        EXPECT_EQ(Frames(out.pictures), Range(1, 24));
        ExpectOwnLabels(out, 1, 0);
    }
}

// Units lost on the way leave the units after them without their reference
// pictures: from the first unit that follows a loss, every picture is lost
// under its own labels until a key picture, also when a second loss comes
// while frame threads still hold the key picture that ends the first.
void PicturesAfterALoss(uint32_t encoding, const std::vector<std::vector<uint8_t>>& units) {
    ColourDecoder decoder(4);
    ASSERT_TRUE(decoder.Prepare(encoding));
    ColourOutput out;
    // Frame n is unit n - 1; frames 4 and 11 are lost, 1, 9 and 17 are key frames.
    for (int32_t frame = 1; frame <= 24; ++frame) {
        if (frame == 4 || frame == 11) {
            continue;
        }
        H264Data unit = Unit(units[static_cast<size_t>(frame - 1)], frame);
        unit.follows_loss = frame == 5 || frame == 12;
        decoder.Decode(unit, 0, out);
    }
    decoder.Drain(out);
    EXPECT_FALSE(decoder.HoldsPictures());
    std::vector<int32_t> good = Range(1, 3);
    for (const auto& range : {Range(9, 10), Range(17, 24)}) {
        good.insert(good.end(), range.begin(), range.end());
    }
    EXPECT_EQ(Frames(out.pictures), good);
    ExpectOwnLabels(out, 1, 0);
    std::vector<int32_t> lost = Frames(out.lost);
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ(lost, (std::vector<int32_t>{5, 6, 7, 8, 12, 13, 14, 15, 16}));
    for (const auto& item : out.lost) {
        EXPECT_FALSE(item.frame->data);
    }
}

TEST(ColourDecoder, PicturesAfterALossAreLostUntilAKeyPicture) {
    // A key frame every 8 frames: the emulator's H.264 clip, and an HEVC
    // stream of the ffmpeg program (libx265 leaks when opened in-process).
    const auto hevc = zqtest::EncodeStream(zqtest::VideoCodec::kHevc, {{kWidth, kHeight, 24}}, "keys", "",
                                           {"-g", "8", "-x265-params", "log-level=error:bframes=0:scenecut=0"});
    ASSERT_TRUE(hevc);
    for (const uint32_t encoding : {1u, 2u}) {
        SCOPED_TRACE(encoding);
        const auto units =
            encoding == 1 ? H264Units(24, 8) : zqtest::SplitAccessUnits(zqtest::VideoCodec::kHevc, *hevc);
        ASSERT_EQ(units.size(), 24u);
        PicturesAfterALoss(encoding, units);
    }
}

}  // namespace
