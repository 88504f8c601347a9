// Decoding a 1280 x 960 H.264 stream to BGR24: Video_Decoder (4 threads, as
// the colour-decoding thread uses it), and the whole colour path of a device
// (the encoded queue, the decoding thread, the copy into the decoded list),
// against the ffmpeg program decoding the same stream to raw BGR24 with
// -threads 4, alternating, in the same run.
//   decode_bench [folder] [frames] [rounds]      (defaults: a new folder in /tmp, 600, 5)
// The stream is made first with ffmpeg (testsrc2, x264 veryfast, no
// B-frames, a key frame every 30 frames) and cut into access units, one per
// frame as the camera sends them.  Prints frames per second (medians) and
// the ratio of Video_Decoder's to ffmpeg's (goal: at least 0.9).  ffmpeg's
// figure is its wall time, process start included, and also its own
// -benchmark time of the decode loop alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/common/logging.h"
#include "api/ffmpeg/video_decoder.h"
#include "api/gige/device_gige.h"
#include "bench/bench_goal.h"
#include "emulator/camera_profiles.h"
#include "tests/emulator/emu_test_util.h"
#include "tests/support/video_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqbench::Median;
constexpr int kThreads = 4;
constexpr double kGoal = 0.9;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct OwnRun {
    double seconds = 0;
    int pictures = 0;
};

// Every unit through one decoder; `copy` also copies each picture into a
// new buffer, as the colour path keeps it.
OwnRun DecodeOwn(const std::vector<zqtest::Bytes>& units, bool copy) {
    Video_Decoder decoder;
    if (decoder.FFmpeg_DecoderInitEx(AV_CODEC_ID_H264, 1920, 1080, AV_PIX_FMT_YUV420P, kThreads) != 0) {
        std::fprintf(stderr, "decoder initialisation failed\n");
        std::exit(1);
    }
    OwnRun run;
    auto start = Clock::now();
    for (const zqtest::Bytes& unit : units) {
        std::pair<int, int> size;
        uint8_t* out = nullptr;
        int out_len = 0;
        if (decoder.FFmpeg_DecodeEx(unit.data(), static_cast<int>(unit.size()), &size, &out, &out_len) == 0) {
            ++run.pictures;
            if (copy) {
                std::unique_ptr<uint8_t[]> kept(new uint8_t[static_cast<size_t>(out_len)]);
                std::memcpy(kept.get(), out, static_cast<size_t>(out_len));
            }
        }
    }
    run.seconds = SecondsSince(start);
    return run;
}

// The colour path of a device opened on an emulated camera: every unit into
// the encoded queue, kept full (never past its bound, so nothing is dropped),
// until the decoding thread has handled them all.  Timed from the first
// decoded frame, when the thread is awake, to the last.
class ColourPath {
public:
    ColourPath() {
        uint32_t base = 0;
        emulator_ = zqemu_test::StartOnLoopback(
            [](zqemu::Emulator& e, uint32_t first) {
                zqemu::Identity id = zqemu_test::GvcpIdentity(first + 1, 0x025A51A0B001ull);
                zqemu::ApplyProfileIdentity(zqemu::Profile::kGeneric, id);
                zqemu::ApplyProfile(zqemu::Profile::kGeneric, e.AddCamera(id));
            },
            &base);
        device_ = std::make_unique<FQAPI::DeviceGige>(ZQ_DEVICE_K5);
        int port = -1;
        if (device_->open(zqemu::FormatIpv4(base + 1), port, zqemu::FormatIpv4(base + 2)) != 0 ||
            !device_->enabled_capability(ZQ_INT_2D_ENCODE_TYPE, 1u) || !device_->set_h264_param()) {
            std::fprintf(stderr, "the colour path could not be set up\n");
            std::exit(1);
        }
    }
    ~ColourPath() { device_->close(); }

    OwnRun Run(const std::vector<zqtest::Bytes>& units) {
        auto& queue = device_->stream_shared().encoded;
        const uint64_t done_before = Done();
        std::vector<std::shared_ptr<FQAPI::H264Data>> frames;
        frames.reserve(units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            auto frame = std::make_shared<FQAPI::H264Data>();
            frame->payload_type = 8;
            frame->size = static_cast<uint32_t>(units[i].size());
            frame->data = std::shared_ptr<uint8_t[]>(new uint8_t[units[i].size()]);
            std::memcpy(frame->data.get(), units[i].data(), units[i].size());
            frame->leader_word24 = static_cast<int32_t>(i + 1);
            frames.push_back(std::move(frame));
        }
        size_t next = 0;
        Clock::time_point start{};
        bool started = false;
        const uint64_t decoded_before = device_->colour_frames_decoded();
        // The frame threads hold back the last pictures until the stream has
        // gone quiet for the thread's pause: timed up to the others.
        const uint64_t held = static_cast<uint64_t>(kThreads - 1);
        while (Done() - done_before + held < units.size()) {
            if (!started && Done() > done_before) {
                start = Clock::now();
                started = true;
            }
            if (next < frames.size() && queue.Size() < FQAPI::EncodedColourQueue::kLimit) {
                queue.Push(std::move(frames[next++]));
            } else {
                std::this_thread::yield();
            }
        }
        OwnRun run;
        run.seconds = SecondsSince(start);
        // The first handled frame is outside the timed span.
        run.pictures = static_cast<int>(device_->colour_frames_decoded() - decoded_before) - 1;
        const Clock::time_point quiet = Clock::now();
        while (Done() - done_before < units.size() && SecondsSince(quiet) < 5.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        device_->clear_h264_queue();
        return run;
    }

private:
    uint64_t Done() const { return device_->colour_frames_decoded() + device_->colour_frames_failed(); }

    std::unique_ptr<zqemu::Emulator> emulator_;
    std::unique_ptr<FQAPI::DeviceGige> device_;
};

struct CliRun {
    double wall = 0;
    double loop = 0;  // ffmpeg's own "rtime", 0 when not printed
};

CliRun DecodeCli(const std::string& ffmpeg, const std::string& stream, const std::string& log) {
    std::remove(log.c_str());
    // The -benchmark line is written at the info level.
    std::vector<std::string> argv = {ffmpeg,       "-hide_banner", "-nostdin",
                                     "-loglevel",  "info",         "-nostats",
                                     "-benchmark", "-threads",     std::to_string(kThreads),
                                     "-f",         "h264",         "-i",
                                     stream,       "-f",           "rawvideo",
                                     "-pix_fmt",   "bgr24",        "-y",
                                     "/dev/null"};
    CliRun run;
    auto start = Clock::now();
    if (zqtest::RunProgram(argv, log) != 0) {
        std::fprintf(stderr, "ffmpeg failed, see %s\n", log.c_str());
        std::exit(1);
    }
    run.wall = SecondsSince(start);
    auto text = zqtest::ReadBytes(log).value_or(zqtest::Bytes{});
    std::string output(text.begin(), text.end());
    size_t at = output.find("rtime=");
    if (at != std::string::npos) {
        run.loop = std::atof(output.c_str() + at + 6);
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        char pattern[] = "/tmp/zq_decode_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
    }
    const int frames = argc > 2 ? std::atoi(argv[2]) : 600;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string ffmpeg = zqtest::FindProgram("ffmpeg");
    if (ffmpeg.empty() || frames < 1 || rounds < 1) {
        std::fprintf(stderr, "needs the ffmpeg program on PATH, frames and rounds above 0\n");
        return 1;
    }

    const std::string stream = folder + "/stream_1280x960.h264";
    const std::string log = folder + "/ffmpeg.log";
    std::vector<std::string> make = {ffmpeg,      "-hide_banner",
                                     "-nostdin",  "-loglevel",
                                     "error",     "-y",
                                     "-f",        "lavfi",
                                     "-i",        "testsrc2=size=1280x960:rate=30",
                                     "-frames:v", std::to_string(frames),
                                     "-c:v",      "libx264",
                                     "-preset",   "veryfast",
                                     "-bf",       "0",
                                     "-g",        "30",
                                     "-pix_fmt",  "yuv420p",
                                     "-f",        "h264",
                                     stream};
    if (zqtest::RunProgram(make, log) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the stream, see %s\n", log.c_str());
        return 1;
    }
    auto bytes = zqtest::ReadBytes(stream);
    auto units = zqtest::SplitAccessUnits(zqtest::VideoCodec::kH264, bytes.value_or(zqtest::Bytes{}));
    if (units.size() != static_cast<size_t>(frames)) {
        std::fprintf(stderr, "expected %d access units, got %zu\n", frames, units.size());
        return 1;
    }
    std::printf("stream: %d frames of 1280x960 H.264, %zu bytes, %d decoder threads, %d rounds\n", frames,
                bytes->size(), kThreads, rounds);

    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    ColourPath path;
    std::vector<double> own_fps;
    std::vector<double> copy_fps;
    std::vector<double> path_fps;
    std::vector<double> cli_fps;
    std::vector<double> cli_loop_fps;
    int pictures = 0;
    DecodeOwn(units, false);  // warm-up: page cache, code, allocator
    for (int round = 0; round < rounds; ++round) {
        OwnRun own = DecodeOwn(units, false);
        pictures = own.pictures;
        own_fps.push_back(own.pictures / own.seconds);
        OwnRun copied = DecodeOwn(units, true);
        copy_fps.push_back(copied.pictures / copied.seconds);
        OwnRun through = path.Run(units);
        path_fps.push_back(through.pictures / through.seconds);
        CliRun cli = DecodeCli(ffmpeg, stream, log);
        cli_fps.push_back(frames / cli.wall);
        if (cli.loop > 0) {
            cli_loop_fps.push_back(frames / cli.loop);
        }
    }
    const double own = Median(own_fps);
    const double copied = Median(copy_fps);
    const double cli = Median(cli_fps);
    const double colour = Median(path_fps);
    std::printf(
        "Video_Decoder:                 %8.1f frames/s (%d pictures out of %d units; the last %d stay in the "
        "frame threads)\n",
        own, pictures, frames, frames - pictures);
    std::printf("Video_Decoder + colour copy:   %8.1f frames/s\n", copied);
    std::printf("ffmpeg -threads %d, wall time:  %8.1f frames/s\n", kThreads, cli);
    std::printf("ratio Video_Decoder / ffmpeg:  %8.2f (goal at least %.1f)\n", own / cli, kGoal);
    std::printf("ratio with the colour copy:    %8.2f\n", copied / cli);
    std::printf("colour path (queue, thread):   %8.1f frames/s\n", colour);
    std::printf("ratio colour path / ffmpeg:    %8.2f (goal at least %.1f)\n", colour / cli, kGoal);
    if (!cli_loop_fps.empty()) {
        const double loop = Median(cli_loop_fps);
        std::printf(
            "ffmpeg decode loop alone:      %8.1f frames/s (its -benchmark rtime); ratio %.2f, colour path "
            "%.2f\n",
            loop, own / loop, colour / loop);
    }
    bool met = zqbench::ReportGoal("H.264 1280x960: Video_Decoder / the ffmpeg program, frames per second",
                                   zqbench::Figures(own, cli, "fps"), own / cli, zqbench::Bound::kAtLeast, kGoal);
    met &= zqbench::ReportGoal("H.264 1280x960: a device's colour path / the ffmpeg program, frames per second",
                               zqbench::Figures(colour, cli, "fps"), colour / cli, zqbench::Bound::kAtLeast, kGoal);
    return met ? 0 : 2;
}
