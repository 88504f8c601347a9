// Encoded colour streams made at run time with Debian's ffmpeg program in the
// current (temporary) folder, split into access units the way the camera
// sends them (one per frame, parameter sets with each key frame) by
// libavcodec's own parsers.  Header-only and free of gtest, so the decode
// benchmark uses it too.
//
// The synthetic pattern: four flat quadrants whose colours turn by one place
// per frame, so a decoded picture shows its size, its orientation, its byte
// order (B, G, R) and which frame it is.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

extern char** environ;

namespace zqtest {

using Bytes = std::vector<uint8_t>;

enum class VideoCodec { kH264, kHevc, kMjpeg };

inline AVCodecID CodecIdOf(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::kH264:
            return AV_CODEC_ID_H264;
        case VideoCodec::kHevc:
            return AV_CODEC_ID_HEVC;
        case VideoCodec::kMjpeg:
            break;
    }
    return AV_CODEC_ID_MJPEG;
}

inline const char* CodecName(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::kH264:
            return "h264";
        case VideoCodec::kHevc:
            return "hevc";
        case VideoCodec::kMjpeg:
            break;
    }
    return "mjpeg";
}

// The program's path from PATH, or "" when there is none.
inline std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// Runs argv (argv[0] a path) with standard output and error into
// `log_file`; its exit code, or -1 when it could not run or was killed.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& log_file) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::optional<Bytes> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// Quadrant q (0 top left, 1 top right, 2 bottom left, 3 bottom right) of
// frame `index`, as B, G, R.  Mid-range colours: no channel clips in YUV.
inline std::array<uint8_t, 3> PatternColour(int quadrant, int index) {
    static const std::array<uint8_t, 3> kColours[4] = {
        {{40, 50, 200}},   // red
        {{60, 190, 70}},   // green
        {{200, 80, 50}},   // blue
        {{150, 150, 150}}  // grey
    };
    return kColours[(quadrant + index) % 4];
}

inline Bytes PatternFrame(int width, int height, int index) {
    Bytes frame(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int quadrant = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
            auto colour = PatternColour(quadrant, index);
            uint8_t* pixel = &frame[(static_cast<size_t>(y) * width + x) * 3];
            pixel[0] = colour[0];
            pixel[1] = colour[1];
            pixel[2] = colour[2];
        }
    }
    return frame;
}

struct Segment {
    int width = 0;
    int height = 0;
    int frames = 0;
};

// One elementary stream of the segments in turn (each starts with its own
// parameter sets, as after a size change), frames numbered across segments.
// `pixel_format` is the encoder's input format ("" for the codec's usual one);
// `extra` options follow the codec's own (a later option wins).  nullopt
// when ffmpeg is missing or fails; its output is in "<stem>.log".
inline std::optional<Bytes> EncodeStream(VideoCodec codec, const std::vector<Segment>& segments,
                                         const std::string& stem, const std::string& pixel_format = "",
                                         const std::vector<std::string>& extra = {}) {
    std::string ffmpeg = FindProgram("ffmpeg");
    if (ffmpeg.empty()) {
        return std::nullopt;
    }
    Bytes stream;
    int index = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
        const Segment& segment = segments[s];
        std::string raw = stem + "_" + std::to_string(s) + ".bgr";
        std::string encoded = stem + "_" + std::to_string(s) + "." + CodecName(codec);
        {
            std::ofstream out(raw, std::ios::binary | std::ios::trunc);
            for (int f = 0; f < segment.frames; ++f, ++index) {
                Bytes frame = PatternFrame(segment.width, segment.height, index);
                out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
            }
        }
        std::vector<std::string> argv = {ffmpeg,
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-y",
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         "bgr24",
                                         "-s",
                                         std::to_string(segment.width) + "x" + std::to_string(segment.height),
                                         "-r",
                                         "25",
                                         "-i",
                                         raw};
        switch (codec) {
            case VideoCodec::kH264:
                argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-pix_fmt",
                                         pixel_format.empty() ? "yuv420p" : pixel_format, "-f", "h264"});
                break;
            case VideoCodec::kHevc:
                argv.insert(argv.end(),
                            {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=0",
                             "-pix_fmt", pixel_format.empty() ? "yuv420p" : pixel_format, "-f", "hevc"});
                break;
            case VideoCodec::kMjpeg:
                argv.insert(argv.end(), {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt",
                                         pixel_format.empty() ? "yuvj422p" : pixel_format, "-f", "mjpeg"});
                break;
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(encoded);
        if (RunProgram(argv, stem + ".log") != 0) {
            return std::nullopt;
        }
        auto bytes = ReadBytes(encoded);
        if (!bytes) {
            return std::nullopt;
        }
        stream.insert(stream.end(), bytes->begin(), bytes->end());
    }
    return stream;
}

// The stream cut into access units by libavcodec's parser for the codec.
inline std::vector<Bytes> SplitAccessUnits(VideoCodec codec, const Bytes& stream) {
    std::vector<Bytes> units;
    AVCodecParserContext* parser = av_parser_init(CodecIdOf(codec));
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(CodecIdOf(codec)));
    if (parser == nullptr || context == nullptr) {
        av_parser_close(parser);
        avcodec_free_context(&context);
        return units;
    }
    // The parsers may read a little past the end of what they are given.
    Bytes padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* data = padded.data();
    int left = static_cast<int>(stream.size());
    for (;;) {
        uint8_t* unit = nullptr;
        int unit_size = 0;
        int used = av_parser_parse2(parser, context, &unit, &unit_size, left > 0 ? data : nullptr, left, AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (unit_size > 0) {
            units.emplace_back(unit, unit + unit_size);
        }
        if (left == 0) {
            break;  // the flush call handed out the last unit
        }
        data += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

inline double MeanAbsDiff(const uint8_t* a, const uint8_t* b, size_t size) {
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += static_cast<uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    }
    return size == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(size);
}

// The largest channel difference between the pixel at the centre of each
// quadrant of a decoded picture and the pattern's colour for frame `index`.
inline int QuadrantError(const uint8_t* bgr, int width, int height, int index) {
    int worst = 0;
    for (int q = 0; q < 4; ++q) {
        int x = (q % 2 == 0 ? width / 4 : 3 * width / 4);
        int y = (q / 2 == 0 ? height / 4 : 3 * height / 4);
        const uint8_t* pixel = bgr + (static_cast<size_t>(y) * width + x) * 3;
        auto colour = PatternColour(q, index);
        for (int c = 0; c < 3; ++c) {
            int diff = std::abs(static_cast<int>(pixel[c]) - colour[c]);
            worst = diff > worst ? diff : worst;
        }
    }
    return worst;
}

}  // namespace zqtest
