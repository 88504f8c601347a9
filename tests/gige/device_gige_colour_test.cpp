// FQAPI::DeviceGige's colour path: encoded frames through the decoding thread
// to the decoded list (readers get the newest, each once, never an older one
// after it) or the new-frame callback (every frame in order under its own
// labels, none held back when the stream goes quiet, none of a stopped
// stream after the stop), the bounded encoded queue under a stream faster
// than the decoder, decode failures and oversized pictures reported lost,
// two readers at once, the colour store's JPEG frames and its uncompressed
// ones (each record whole while held, checked against the 2D size settings
// as last written), with the
// emulator's colour clips (made in-process by libavcodec and libjpeg; the
// per-codec case uses streams of the ffmpeg program, as libx265 leaks when
// opened in-process) as the camera's pictures, sent as GVSP or pushed
// straight into the queue, or streamed to the device's own stream start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/common_net.h"
#include "api/decode/jpeg_turbo.h"
#include "api/gige/device_gige.h"
#include "api/gige/image_part_unpack.h"
#include "api/network/socket_udp.h"
#include "emulator/colour_clip.h"
#include "emulator/front_gvsp.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/video_fixtures.h"

namespace {

using namespace gigetest;
using zqemu::ColourClip;
using zqemu::ColourCodec;
using zqemu::Profile;

// Polls a condition on the device's counters until it holds or the generous
// deadline passes.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

ColourClip Clip(ColourCodec codec, uint32_t width, uint32_t height, uint32_t frames, uint32_t gop = 1000) {
    auto clip = zqemu::MakeColourClip(codec, width, height, frames, gop);
    EXPECT_TRUE(clip) << zqemu::ColourCodecName(codec);
    return clip ? *clip : ColourClip{};
}

std::shared_ptr<FQAPI::H264Data> Encoded(const std::vector<uint8_t>& unit, int32_t frame) {
    auto data = std::make_shared<FQAPI::H264Data>();
    data->payload_type = 8;
    data->size = static_cast<uint32_t>(unit.size());
    data->data = std::shared_ptr<uint8_t[]>(new uint8_t[unit.size()]);
    std::memcpy(data->data.get(), unit.data(), unit.size());
    data->leader_word24 = frame;
    data->recv_time = static_cast<uint64_t>(get_time_us());
    data->sensor_time = static_cast<uint64_t>(frame) * 1000;
    return data;
}

zqtest::VideoCodec Fixture(ColourCodec codec) {
    return codec == ColourCodec::kH264   ? zqtest::VideoCodec::kH264
           : codec == ColourCodec::kHevc ? zqtest::VideoCodec::kHevc
                                         : zqtest::VideoCodec::kMjpeg;
}

// A camera whose colour encoding is set, and its opened device.
struct ColourCamera {
    explicit ColourCamera(uint32_t encoding) : camera(Profile::kGeneric) {
        device = camera.Open();
        Encode(encoding);
    }
    void Encode(uint32_t encoding) {
        ASSERT_TRUE(device->enabled_capability(ZQ_INT_2D_ENCODE_TYPE, encoding));
        ASSERT_TRUE(device->set_h264_param());
    }
    uint64_t Done() const { return device->colour_frames_decoded() + device->colour_frames_failed(); }

    ProfileCamera camera;
    std::unique_ptr<FQAPI::DeviceGige> device;
};

// A decoded 320x240 picture of the clip, clean: one of its four patterns.
void ExpectCleanClipPicture(const FQAPI::H264Data& record) {
    EXPECT_EQ(record.width, 320u);
    EXPECT_EQ(record.height, 240u);
    int best = 255;
    for (int index = 0; index < 4; ++index) {
        best = std::min(best, zqtest::QuadrantError(record.data.get(), 320, 240, index));
    }
    EXPECT_LE(best, 12);
}

// What the new-frame callback saw.
struct Delivered {
    int code = 0;
    int img_type = 0;
    uint32_t data_size = 0;
    int width = 0;
    int height = 0;
    int32_t frame = 0;
    bool has_data = false;
    int pattern_error = 255;  // against the clip frame of its number: 1 is frame 0, and 1001 too
    int nearest = -1;         // the clip frame (mod 4) it looks most like
    int nearest_error = 255;
};
struct Sink {
    std::mutex mutex;
    std::vector<Delivered> parts;
    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        auto* self = static_cast<Sink*>(owner);
        Delivered d;
        d.code = code;
        d.img_type = info->img_type;
        d.data_size = info->data_size;
        d.width = info->width;
        d.height = info->height;
        d.frame = info->leader_word24;
        d.has_data = info->data != nullptr;
        if (d.has_data && code == 0 && d.img_type == 4) {
            const int index = d.frame > 1000 ? d.frame - 1001 : d.frame - 1;
            if (index >= 0) {  // a frame of no number (0) has no clip frame to match
                d.pattern_error = zqtest::QuadrantError(info->data, info->width, info->height, index);
            }
            for (int look = 0; look < 4; ++look) {
                const int error = zqtest::QuadrantError(info->data, info->width, info->height, look);
                if (error < d.nearest_error) {
                    d.nearest = look;
                    d.nearest_error = error;
                }
            }
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->parts.push_back(d);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return parts.size();
    }
    std::vector<Delivered> Parts() {
        std::lock_guard<std::mutex> lock(mutex);
        return parts;
    }
};

// The device's per-part delivery bound to `sink`.
void PushTo(ColourCamera& colour, Sink& sink) {
    auto& shared = colour.device->stream_shared();
    shared.callback_owner.store(&sink);
    shared.callback.store(&Sink::OnPart);
    shared.frame_push.store(true);
}

TEST(DeviceGigeColour, EachEncodingDecodesToBgrAndReadersGetTheNewestFrame) {
    // Twelve frames and no reader: the five-slot list wraps, and the reader
    // must get the newest picture, not the lowest slot.  The encodings follow
    // one another on one device, so each change re-initialises the decoder.
    ColourCamera colour(1);
    constexpr uint32_t kFrames = 12;
    for (auto codec : {ColourCodec::kH264, ColourCodec::kHevc, ColourCodec::kMjpeg}) {
        SCOPED_TRACE(zqemu::ColourCodecName(codec));
        colour.Encode(codec == ColourCodec::kH264 ? 1 : codec == ColourCodec::kHevc ? 2 : 3);
        colour.device->clear_h264_queue();
        // Streams made by the ffmpeg program (libx265 leaks when opened
        // in-process, which LeakSanitizer would report).
        const auto stream = zqtest::EncodeStream(Fixture(codec), {{320, 240, static_cast<int>(kFrames)}},
                                                 zqemu::ColourCodecName(codec));
        ASSERT_TRUE(stream);
        ColourClip clip;
        clip.frames = zqtest::SplitAccessUnits(Fixture(codec), *stream);
        ASSERT_EQ(clip.frames.size(), kFrames);
        const uint64_t decoded_before = colour.device->colour_frames_decoded();
        const uint64_t done_before = colour.Done();
        for (uint32_t i = 0; i < kFrames; ++i) {
            colour.device->stream_shared().encoded.Push(Encoded(clip.frames[i], static_cast<int32_t>(i + 1)));
        }
        // Frame threads hold back the last pictures until the stream has
        // gone quiet; then every frame is decoded.
        ASSERT_TRUE(Eventually([&] { return colour.Done() - done_before == kFrames; }));
        EXPECT_EQ(colour.device->colour_frames_decoded() - decoded_before, kFrames);

        std::shared_ptr<const FQAPI::H264Data> record;
        ASSERT_TRUE(colour.device->get_rgb_data(&record, true));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->width, 320u);
        EXPECT_EQ(record->height, 240u);
        EXPECT_EQ(record->size, 320u * 240u * 3u);
        // The newest is the last frame pushed, its own picture under its own number.
        EXPECT_EQ(record->leader_word24, static_cast<int32_t>(kFrames));
        EXPECT_LE(zqtest::QuadrantError(record->data.get(), 320, 240, static_cast<int>(kFrames) - 1), 12);
        // keep = true leaves it; keep = false takes it.
        const std::vector<uint8_t> bytes(record->data.get(), record->data.get() + record->size);
        for (bool keep : {true, false}) {
            std::shared_ptr<const FQAPI::H264Data> again;
            ASSERT_TRUE(colour.device->get_rgb_data(&again, keep));
            EXPECT_EQ(again->leader_word24, static_cast<int32_t>(kFrames));
            ASSERT_EQ(again->size, bytes.size());
            EXPECT_EQ(std::memcmp(again->data.get(), bytes.data(), bytes.size()), 0);
        }
        // Once taken, nothing older comes after it: the four older slots are
        // passed over.
        std::shared_ptr<const FQAPI::H264Data> none;
        EXPECT_FALSE(colour.device->get_rgb_data(&none, false));
        EXPECT_FALSE(colour.device->get_rgb_data(&none, true));
        ASSERT_NE(none, nullptr);  // the current record, even without a frame
        EXPECT_EQ(none->leader_word24, static_cast<int32_t>(kFrames));
        // The record handed out earlier is still whole.
        EXPECT_EQ(std::memcmp(record->data.get(), bytes.data(), bytes.size()), 0);
    }
}

TEST(DeviceGigeColour, DecodedFramesAreTakenOnceAndNeverAfterANewerOne) {
    ColourCamera colour(3);
    const ColourClip clip = Clip(ColourCodec::kMjpeg, 320, 240, 8);
    auto& queue = colour.device->stream_shared().encoded;
    std::shared_ptr<const FQAPI::H264Data> record;
    int32_t last = 0;
    // Frames come and readers read, interleaved: each read gets the newest,
    // one newer than the last it got, or nothing.
    for (int32_t frame = 1; frame <= 24; ++frame) {
        queue.Push(Encoded(clip.frames[static_cast<size_t>(frame - 1) % clip.frames.size()], frame));
        if (frame % 3 != 0) {
            continue;
        }
        ASSERT_TRUE(Eventually([&] { return colour.Done() >= static_cast<uint64_t>(frame); }));
        for (int read = 0; read < 3; ++read) {
            if (colour.device->get_rgb_data(&record, false)) {
                EXPECT_GT(record->leader_word24, last);
                EXPECT_EQ(record->leader_word24, frame) << "the newest";
                EXPECT_LE(zqtest::QuadrantError(record->data.get(), 320, 240, record->leader_word24 - 1), 12);
                last = record->leader_word24;
            }
        }
        EXPECT_EQ(last, frame);
    }
}

// Two readers at once (an application's fetch beside the frame thread's)
// while frames keep coming: each record a reader holds stays whole and its
// own frame's until the reader lets it go, whatever the other reads meanwhile.
TEST(DeviceGigeColour, ColourFetchesFromTwoThreads) {
    ColourCamera colour(3);
    const ColourClip clip = Clip(ColourCodec::kMjpeg, 320, 240, 8);
    auto& queue = colour.device->stream_shared().encoded;
    constexpr int32_t kFrames = 64;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    auto reader = [&](bool keep) {
        std::vector<uint8_t> copy;
        for (int turn = 0; turn < 200000 && !done.load(); ++turn) {
            std::shared_ptr<const FQAPI::H264Data> record;
            if (!colour.device->get_rgb_data(&record, keep) || !record || !record->data) {
                std::this_thread::yield();
                continue;
            }
            // A whole read of the bytes, as the frame pipeline copies them.
            copy.assign(record->data.get(), record->data.get() + record->size);
            const bool whole = record->size == 320u * 240u * 3u &&
                               zqtest::QuadrantError(copy.data(), 320, 240, record->leader_word24 - 1) <= 12;
            bad.fetch_add(whole ? 0 : 1);
            reads.fetch_add(1);
        }
    };
    std::thread first(reader, false);
    std::thread second(reader, true);
    for (int32_t frame = 1; frame <= kFrames; ++frame) {
        queue.Push(Encoded(clip.frames[static_cast<size_t>(frame - 1) % clip.frames.size()], frame));
        // Paced by the decoder, so most frames are decoded and read.
        Eventually([&] { return queue.Size() < 4; });
    }
    Eventually([&] { return colour.Done() >= static_cast<uint64_t>(kFrames) - FQAPI::EncodedColourQueue::kLimit; });
    done.store(true);
    first.join();
    second.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST(DeviceGigeColour, TheQueueStaysBoundedUnderAStreamFasterThanTheDecoder) {
    // MJPEG frames stand alone, so frames dropped from the queue leave the
    // others decodable.  The pushes come far faster than 1280 x 960 decodes.
    ColourCamera colour(3);
    const ColourClip clip = Clip(ColourCodec::kMjpeg, 1280, 960, 8);
    constexpr int kFrames = static_cast<int>(FQAPI::EncodedColourQueue::kLimit) + 24;
    size_t dropped = 0;
    for (int i = 0; i < kFrames; ++i) {
        dropped += colour.device->stream_shared().encoded.Push(
            Encoded(clip.frames[static_cast<size_t>(i) % clip.frames.size()], i + 1));
        ASSERT_LE(colour.device->stream_shared().encoded.Size(), FQAPI::EncodedColourQueue::kLimit);
    }
    // The thread pauses while the queue was empty, so it takes few if any
    // during the pushes: the frames past the bound make room for newer ones.
    EXPECT_GE(dropped, 12u);
    ASSERT_TRUE(Eventually([&] { return colour.Done() + dropped == kFrames; }));
    // The newest frame is the last one pushed, whatever slot it landed in.
    std::shared_ptr<const FQAPI::H264Data> record;
    ASSERT_TRUE(colour.device->get_rgb_data(&record, false));
    EXPECT_EQ(record->leader_word24, kFrames);
    EXPECT_EQ(record->size, 1280u * 960u * 3u);
}

TEST(DeviceGigeColour, AfterFramesDroppedFromTheQueueNoPictureLacksItsReferences) {
    // H.264 with a key frame every 20 frames.  Five frames decoded first,
    // then more at once than the queue holds: the oldest of them make room,
    // and the units after them have lost their reference pictures until
    // the next key frame.
    ColourCamera colour(1);
    Sink sink;
    PushTo(colour, sink);
    constexpr uint32_t kGop = 20;
    constexpr int32_t kFrames = 5 + static_cast<int32_t>(FQAPI::EncodedColourQueue::kLimit) + 10;
    const ColourClip clip = Clip(ColourCodec::kH264, 320, 240, kFrames, kGop);
    ASSERT_EQ(clip.frames.size(), static_cast<size_t>(kFrames));
    auto& queue = colour.device->stream_shared().encoded;
    for (int32_t frame = 1; frame <= 5; ++frame) {
        queue.Push(Encoded(clip.frames[static_cast<size_t>(frame - 1)], frame));
    }
    ASSERT_TRUE(Eventually([&] { return colour.Done() == 5; }));
    std::vector<bool> dropped(kFrames + 1, false);
    size_t drops = 0;
    for (int32_t frame = 6; frame <= kFrames; ++frame) {
        std::shared_ptr<FQAPI::H264Data> made_room;
        if (queue.Push(Encoded(clip.frames[static_cast<size_t>(frame - 1)], frame), &made_room) > 0) {
            dropped[static_cast<size_t>(made_room->leader_word24)] = true;
            ++drops;
        }
    }
    // The thread pauses while the queue was empty, so it takes few if any
    // during the pushes.
    ASSERT_GE(drops, 5u);
    ASSERT_TRUE(Eventually([&] { return colour.Done() + drops == static_cast<uint64_t>(kFrames); }));
    // Whole: a frame not dropped with a key frame between it and every
    // dropped frame before it.
    std::vector<int32_t> whole;
    bool broken = false;
    for (int32_t frame = 1; frame <= kFrames; ++frame) {
        if (dropped[static_cast<size_t>(frame)]) {
            broken = true;
            continue;
        }
        broken = broken && (frame - 1) % static_cast<int32_t>(kGop) != 0;
        if (!broken) {
            whole.push_back(frame);
        }
    }
    std::vector<int32_t> pictures;
    for (const Delivered& part : sink.Parts()) {
        if (part.code == ZQ_SUCCESS) {
            SCOPED_TRACE(part.frame);
            EXPECT_LE(part.pattern_error, 12) << "a picture that is not its frame's";
            pictures.push_back(part.frame);
        }
    }
    EXPECT_EQ(pictures, whole);
}

TEST(DeviceGigeColour, PerPartColourComesInOrderUnderItsOwnLabelsAcrossAStop) {
    // H.264 with one key frame: the decoder's frame threads hold back the
    // last pictures, which the thread hands out once the stream has gone
    // quiet; each picture under the number, times and size of its own frame.
    ColourCamera colour(1);
    Sink sink;
    PushTo(colour, sink);
    const ColourClip clip = Clip(ColourCodec::kH264, 320, 240, 10);
    ASSERT_EQ(clip.frames.size(), 10u);
    auto& queue = colour.device->stream_shared().encoded;
    for (int32_t frame = 1; frame <= 10; ++frame) {
        queue.Push(Encoded(clip.frames[static_cast<size_t>(frame - 1)], frame));
    }
    ASSERT_TRUE(Eventually([&] { return sink.Count() == 10; }));
    std::vector<Delivered> parts = sink.Parts();
    for (int32_t frame = 1; frame <= 10; ++frame) {
        const Delivered& part = parts[static_cast<size_t>(frame - 1)];
        SCOPED_TRACE(frame);
        EXPECT_EQ(part.code, ZQ_SUCCESS);
        EXPECT_EQ(part.frame, frame);
        EXPECT_EQ(part.data_size, 320u * 240u * 3u);
        EXPECT_LE(part.pattern_error, 12);
    }

    // The same stream again, stopped as soon as the thread has taken it
    // all: whatever the decoder still holds is of the stopped stream.  The
    // next stream (from its key frame, numbered from 1001) gets only its own
    // frames, each once, in order, under its own labels.
    for (int32_t frame = 1; frame <= 10; ++frame) {
        queue.Push(Encoded(clip.frames[static_cast<size_t>(frame - 1)], frame));
    }
    ASSERT_TRUE(Eventually([&] { return queue.Size() == 0 && colour.Done() >= 10 + 7; }));
    colour.device->clear_h264_queue();
    // A picture is counted before it is handed out, so every picture of the
    // stopped streams that comes out was counted by now; one the decoder
    // still held would be counted only after the stop.
    const uint64_t decoded_at_stop = colour.device->colour_frames_decoded();
    for (int32_t frame = 1001; frame <= 1006; ++frame) {
        queue.Push(Encoded(clip.frames[static_cast<size_t>(frame - 1001)], frame));
    }
    ASSERT_TRUE(Eventually([&] {
        const std::vector<Delivered> all = sink.Parts();
        return !all.empty() && all.back().frame == 1006;
    }));
    parts = sink.Parts();
    std::vector<int32_t> second;
    int32_t previous = 0;
    for (size_t i = 10; i < parts.size(); ++i) {
        const Delivered& part = parts[i];
        SCOPED_TRACE(part.frame);
        EXPECT_EQ(part.code, ZQ_SUCCESS);
        EXPECT_LE(part.pattern_error, 12) << "a picture under another frame's number";
        EXPECT_GT(part.frame, previous) << "an older frame after a newer one";
        previous = part.frame;
        if (part.frame > 1000) {
            second.push_back(part.frame);
        }
    }
    EXPECT_EQ(second, (std::vector<int32_t>{1001, 1002, 1003, 1004, 1005, 1006}));
    const auto stopped = std::count_if(parts.begin(), parts.end(), [](const Delivered& part) {
        return part.code == ZQ_SUCCESS && part.frame <= 1000;
    });
    EXPECT_LE(static_cast<uint64_t>(stopped), decoded_at_stop) << "a picture held across the stop came out after it";
}

TEST(DeviceGigeColour, PerPartDeliveryGetsDecodedFramesAndLossReports) {
    ColourCamera colour(3);
    Sink sink;
    PushTo(colour, sink);
    auto& shared = colour.device->stream_shared();
    const ColourClip clip = Clip(ColourCodec::kMjpeg, 320, 240, 6);
    // Over the size cap (8192 a side): lost, not decoded into an 8208-wide buffer.
    const ColourClip wide = Clip(ColourCodec::kMjpeg, 8208, 16, 1);
    ASSERT_FALSE(wide.frames.empty());
    const std::vector<uint8_t> noise(3000, 0x5A);
    int frame = 0;
    for (const auto& unit : clip.frames) {
        shared.encoded.Push(Encoded(unit, ++frame));
    }
    shared.encoded.Push(Encoded(noise, ++frame));
    shared.encoded.Push(Encoded(wide.frames[0], ++frame));
    ASSERT_TRUE(Eventually([&] { return sink.Count() == static_cast<size_t>(frame); }));
    std::lock_guard<std::mutex> lock(sink.mutex);
    int good = 0;
    int lost = 0;
    for (const auto& part : sink.parts) {
        EXPECT_EQ(part.img_type, 4);
        if (part.code == 0) {
            ++good;
            EXPECT_TRUE(part.has_data);
            EXPECT_EQ(part.width, 320);
            EXPECT_EQ(part.height, 240);
            EXPECT_EQ(part.data_size, 320u * 240u * 3u);
            EXPECT_LE(part.pattern_error, 12);
        } else {
            ++lost;
            EXPECT_EQ(part.code, ZQ_E_FRAME_LOSS);
            EXPECT_FALSE(part.has_data);
        }
    }
    EXPECT_GE(good, 3);
    EXPECT_GE(lost, 2);  // the noise and the oversized picture at least
    EXPECT_TRUE(shared.part_delivered.load());
    // Delivered frames are not parked for the readers.
    std::shared_ptr<const FQAPI::H264Data> record;
    EXPECT_FALSE(colour.device->get_rgb_data(&record, false));
}

TEST(DeviceGigeColour, EncodingsWithoutDecoderNeedNone) {
    ColourCamera colour(4);  // set_h264_param passes without a decoder
    std::shared_ptr<const FQAPI::H264Data> record;
    EXPECT_FALSE(colour.device->get_rgb_data(&record, false));  // no colour store yet
    EXPECT_EQ(record, nullptr);
}

// The emulator's colour stream of one clip into the device: one socket
// connected to the camera's port 3959 feeding an assembly over the device's
// shared state, and the sender, which sends `frames` frame sets at `fps`
// (with `frames` 0, one frame set per Trigger instead), with `faults`, and
// with `with_depth` small depth frames before the colour on the one channel
// (the kinds then share block ids, the camera's frame-set numbers).
class ClipStream {
public:
    ClipStream(ColourCamera& colour, zqemu::GvspKind kind, const ColourClip& clip, double fps, uint64_t frames,
               const zqemu::GvspFaults& faults = {}, bool with_depth = false)
        : clip_(std::make_shared<ColourClip>(clip)), assembly_(colour.device->stream_shared()) {
        zqemu::GvspStreamConfig config;
        config.kinds = {kind};
        if (with_depth) {
            config.kinds = {zqemu::GvspKind::kDepth, kind};
            config.single_channel = true;
            config.width = 32;
            config.height = 24;
        }
        config.faults = faults;
        (kind == zqemu::GvspKind::kJpeg ? config.jpeg_clip : config.encoded_clip) = clip_;
        config.fps = fps;
        config.max_frames = frames;
        config.trigger = frames == 0;
        config.camera_ip = *zqemu::ParseIpv4(colour.camera.CameraIp());
        int local_port = 0;
        int camera_port = zqemu::kGvspPort;
        EXPECT_TRUE(
            socket_.InitWithBindConn(colour.camera.HostIp(), colour.camera.CameraIp(), local_port, camera_port, 1000));
        socket_.StartSyncRecvCharMsg(
            [this](const char*, const char* data, int& len, SocketUdp*, void*) {
                assembly_.deal_gvsp_data(reinterpret_cast<const uint8_t*>(data), len);
                return false;
            },
            nullptr, 50);
        config.channels[with_depth ? 0 : 2] = {colour.camera.HostAddress(), static_cast<uint16_t>(local_port), 1500};
        sender_ = std::make_unique<zqemu::FrontGvsp>(config);
        sender_->Start();
        EXPECT_TRUE(sender_->WaitForFrameSets(frames, kWait));
    }
    ~ClipStream() {
        sender_->Stop();
        socket_.CloseSock();
    }
    const ColourClip& clip() const { return *clip_; }
    void Trigger() { sender_->Trigger(); }

private:
    std::shared_ptr<const ColourClip> clip_;
    FQAPI::GvspAssembly assembly_;
    SocketUdp socket_;
    std::unique_ptr<zqemu::FrontGvsp> sender_;
};

// Colour frames lost on the way (the emulator sends no leader for every
// seventh): the pictures of the units after a lost one are lost until the
// next key frame, never handed out as made of reference pictures the
// decoder never had; each other frame comes as its own picture.  Colour on
// a channel of its own (the leaderless frame is known to be colour), and
// after depth on one channel (it is known to be colour only by the gap in
// the colour frames' numbers).
TEST(DeviceGigeColour, PicturesAfterALostColourFrameAreLostUntilTheNextKeyFrame) {
    constexpr int32_t kFrames = 40;
    zqemu::GvspFaults faults;
    faults.drop_leader = true;
    faults.only_kind = zqemu::GvspKind::kEncoded;
    faults.period = 7;
    // Key frames 1, 11, 21 and 31; lost 7, 14, 21, 28 and 35.
    const std::vector<int32_t> whole = {1, 2, 3, 4, 5, 6, 11, 12, 13, 31, 32, 33, 34};
    for (const bool with_depth : {false, true}) {
        SCOPED_TRACE(with_depth);
        ColourCamera colour(1);
        Sink sink;
        PushTo(colour, sink);
        auto colour_parts = [&] {
            std::vector<Delivered> parts = sink.Parts();
            parts.erase(std::remove_if(parts.begin(), parts.end(), [](const Delivered& p) { return p.img_type != 4; }),
                        parts.end());
            return parts;
        };
        {
            ClipStream stream(colour, zqemu::GvspKind::kEncoded, Clip(ColourCodec::kH264, 320, 240, kFrames, 10), 100,
                              kFrames, faults, with_depth);
            // Every frame that reached the decoder is decoded or given up.
            ASSERT_TRUE(Eventually([&] { return colour.Done() >= static_cast<uint64_t>(kFrames - 5); }));
        }
        // An encoded frame's leader carries no frame number: the part has
        // the depth leader's before it, else none; in order, each picture
        // is of the frame it stands for.
        std::vector<Delivered> pictures;
        for (const Delivered& part : colour_parts()) {
            if (part.code == ZQ_SUCCESS) {
                pictures.push_back(part);
            }
        }
        ASSERT_EQ(pictures.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            SCOPED_TRACE(whole[i]);
            EXPECT_EQ(pictures[i].frame, with_depth ? whole[i] : 0);
            EXPECT_EQ(pictures[i].nearest, (whole[i] - 1) % 4) << "a picture that is not its frame's";
            EXPECT_LE(pictures[i].nearest_error, 12);
        }
        EXPECT_EQ(colour.device->colour_frames_decoded(), whole.size());
        EXPECT_EQ(colour.device->colour_frames_failed(), static_cast<uint64_t>(kFrames - 5) - whole.size());
    }
}

TEST(DeviceGigeColour, TheEmulatorsEncodedColourStreamIsDecoded) {
    ColourCamera colour(1);
    ClipStream stream(colour, zqemu::GvspKind::kEncoded, Clip(ColourCodec::kH264, 320, 240, 30, 10), 100, 30);
    ASSERT_TRUE(Eventually([&] { return colour.Done() >= 30; }));
    EXPECT_GE(colour.device->colour_frames_decoded(), 27u);
    std::shared_ptr<const FQAPI::H264Data> record;
    ASSERT_TRUE(colour.device->get_rgb_data(&record, false));
    ExpectCleanClipPicture(*record);
}

// An encoded frame that arrives wakes the colour thread from its idle
// pause: frames sent one at a time, each once the one before is decoded,
// all come out in well under the pauses they would otherwise wait out.
TEST(DeviceGigeColour, AnArrivingFrameIsDecodedWithoutWaitingOutThePause) {
    ColourCamera colour(3);  // MJPEG: the decoder holds no picture back
    constexpr int kFrames = 10;
    constexpr auto kIdlePause = std::chrono::milliseconds(300);
    ClipStream stream(colour, zqemu::GvspKind::kEncoded, Clip(ColourCodec::kMjpeg, 320, 240, kFrames), 100, 0);
    const auto began = std::chrono::steady_clock::now();
    for (uint64_t frame = 1; frame <= kFrames; ++frame) {
        stream.Trigger();
        ASSERT_TRUE(Eventually([&] { return colour.Done() >= frame; })) << frame;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_LT(took.count(), (kFrames * kIdlePause / 2).count());
    EXPECT_EQ(colour.device->colour_frames_decoded(), static_cast<uint64_t>(kFrames));
}

TEST(DeviceGigeColour, TheDevicesOwnStreamDecodesTheCamerasEncodedColour) {
    // The camera streams small depth frames and an H.264 clip as its colour,
    // as its registers say; the device's own start sets the decoder up.
    zqemu::Knobs knobs;
    knobs.stream.shape.encoded_clip = std::make_shared<ColourClip>(Clip(ColourCodec::kH264, 320, 240, 30, 10));
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    zqemu::CameraModel& model = camera.Model();
    model.WriteRegister(0x0904, 1);       // one stream channel
    model.WriteRegister(0x10002004, 96);  // 3D width and height
    model.WriteRegister(0x10002008, 40);
    model.WriteRegister(0x10001004, 320);  // 2D
    model.WriteRegister(0x10001008, 240);
    model.WriteRegister(0x1000202C, 30);  // frame rates
    model.WriteRegister(0x1000102C, 30);
    model.WriteRegister(0x10000024, 1);  // depth on
    model.WriteRegister(0x10000020, 0);  // amplitude off
    model.WriteRegister(0x10000028, 1);  // colour on
    auto device = camera.Open();
    ASSERT_TRUE(device->enabled_capability(ZQ_INT_2D_ENCODE_TYPE, 1u));
    ASSERT_EQ(device->start_stream(), ZQ_SUCCESS);
    std::shared_ptr<const FQAPI::H264Data> record;
    ASSERT_TRUE(
        Eventually([&] { return device->colour_frames_decoded() >= 12 && device->get_rgb_data(&record, false); }));
    ExpectCleanClipPicture(*record);
    EXPECT_TRUE(device->stop_stream());
    device->close();
}

TEST(DeviceGigeColour, TheEmulatorsJpegColourIsHandedOutToItsEndMarker) {
    ColourCamera colour(0);
    ClipStream stream(colour, zqemu::GvspKind::kJpeg, Clip(ColourCodec::kJpeg, 320, 240, 5), 50, 5);
    std::shared_ptr<const FQAPI::H264Data> record;
    // The synchronised fetch moves the ready frame into the store's reader
    // copy; get_rgb_data takes it from there.
    ASSERT_TRUE(Eventually([&] {
        FQAPI::TImgData* store = colour.device->stream_shared().stores.Get(4);
        return store != nullptr && store->TakeReady() && colour.device->get_rgb_data(&record, false);
    }));
    ASSERT_GE(record->leader_word24, 1);
    const auto& frames = stream.clip().frames;
    const auto& sent = frames[static_cast<size_t>(record->leader_word24 - 1) % frames.size()];
    ASSERT_EQ(record->size, sent.size());
    EXPECT_EQ(std::memcmp(record->data.get(), sent.data(), sent.size()), 0);
    EXPECT_EQ(record->data[record->size - 2], 0xFF);
    EXPECT_EQ(record->data[record->size - 1], 0xD9);
    std::shared_ptr<unsigned char> bgr;
    int width = 0;
    int height = 0;
    int size = 0;
    ASSERT_EQ(tjpeg2rgb_1(record->data.get(), static_cast<int>(record->size), bgr, 0, width, height, size), 0);
    EXPECT_EQ(width, 320);
    EXPECT_LE(zqtest::QuadrantError(bgr.get(), 320, 240, record->leader_word24 - 1), 12);
}

// One 4x2 uncompressed colour frame (16 bytes of `fill`, numbered `frame`)
// through the device's colour store into its reader copy, as the
// synchronised fetch leaves it for get_rgb_data.
void FeedColourStore(FQAPI::DeviceGige& device, int32_t frame, uint8_t fill) {
    FQAPI::TImgData* store = device.stream_shared().stores.GetOrCreate(4);
    ASSERT_NE(store, nullptr);
    const int index = store->push_frame(2, 4, 16, static_cast<uint64_t>(frame), 1, FQAPI::kPixelFormatMono8, 2);
    ASSERT_GE(index, 0);
    FQAPI::Data& entry = store->Entry(index);
    std::memset(entry.data.get(), fill, 16);
    entry.data_len = 16;
    store->Publish(index, 0, 0, frame, 0);
    ASSERT_TRUE(store->TakeReady());
}

// A record of a fed frame: its number, size and every byte.
bool WholeRecord(const FQAPI::H264Data& record, int32_t frame) {
    if (record.leader_word24 != frame || record.width != 4 || record.height != 2 || record.size != 16 || !record.data) {
        return false;
    }
    return std::all_of(record.data.get(), record.data.get() + 16,
                       [frame](uint8_t byte) { return byte == static_cast<uint8_t>(frame); });
}

TEST(DeviceGigeColour, AColourStoreRecordStaysWholeWhileHeldWhateverComesAfter) {
    FQAPI::DeviceGige device(ZQ_DEVICE_K5);
    std::vector<std::pair<int32_t, std::shared_ptr<const FQAPI::H264Data>>> held;
    for (int32_t frame = 1; frame <= 24; ++frame) {
        FeedColourStore(device, frame, static_cast<uint8_t>(frame));
        std::shared_ptr<const FQAPI::H264Data> record;
        ASSERT_TRUE(device.get_rgb_data(&record, false)) << frame;
        ASSERT_TRUE(WholeRecord(*record, frame)) << frame;
        // Some are kept, the others let go before the next frame comes.
        if (frame % 3 == 0) {
            held.emplace_back(frame, std::move(record));
        }
    }
    for (const auto& [frame, record] : held) {
        EXPECT_TRUE(WholeRecord(*record, frame)) << frame;
    }
}

TEST(DeviceGigeColour, AColourStoreFrameIsCheckedAgainstTheSizeSettingsAsLastWritten) {
    FQAPI::DeviceGige device(ZQ_DEVICE_K5);
    // A 4x2 frame passes while width x height holds its pixels (0: the default size).
    const struct {
        unsigned int width;
        unsigned int height;
        bool passes;
    } kCases[] = {{4, 2, true}, {2, 2, false}, {8, 1, true}, {1, 1, false}, {0, 0, true}, {3, 2, false}};
    int32_t frame = 0;
    for (const auto& c : kCases) {
        ASSERT_TRUE(device.set_param_list({{ZQ_INT_2D_IMAGE_WIDTH, c.width}, {ZQ_INT_2D_IMAGE_HEIGHT, c.height}}));
        // Twice: after the write, and again with no write between.
        for (int turn = 0; turn < 2; ++turn) {
            ++frame;
            FeedColourStore(device, frame, static_cast<uint8_t>(frame));
            std::shared_ptr<const FQAPI::H264Data> record;
            EXPECT_EQ(device.get_rgb_data(&record, false), c.passes) << c.width << "x" << c.height << " turn " << turn;
        }
    }
}

TEST(DeviceGigeColour, ColourStoreRecordsReadOnTwoThreadsStayWhole) {
    FQAPI::DeviceGige device(ZQ_DEVICE_K5);
    constexpr int32_t kFrames = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    // Each reader holds the record it took while it takes the next, then
    // reads the earlier one again: neither may have changed.
    auto reader = [&] {
        std::shared_ptr<const FQAPI::H264Data> earlier;
        int32_t earlier_frame = 0;
        for (int turn = 0; turn < 2000000 && !done.load(); ++turn) {
            std::shared_ptr<const FQAPI::H264Data> record;
            if (!device.get_rgb_data(&record, false) || !record) {
                std::this_thread::yield();
                continue;
            }
            const int32_t frame = record->leader_word24;
            bad.fetch_add(WholeRecord(*record, frame) ? 0 : 1);
            if (earlier) {
                bad.fetch_add(WholeRecord(*earlier, earlier_frame) ? 0 : 1);
            }
            earlier = std::move(record);
            earlier_frame = frame;
            reads.fetch_add(1);
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    for (int32_t frame = 1; frame <= kFrames; ++frame) {
        FeedColourStore(device, frame, static_cast<uint8_t>(frame));
    }
    done.store(true);
    first.join();
    second.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
