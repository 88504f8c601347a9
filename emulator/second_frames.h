// The images and records a second-family camera sends when the host asks
// for them over TCP 8088, from the byte layouts alone: depth as f32, the
// amplitude by channel count, raw bytes, colour as a length and a JPEG,
// the 48-byte image information, the calibration doubles; and what the
// camera keeps of its frames and of firmware images it received.  Pure:
// the server (front_second_tcp.cpp) holds the state in the model.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zqemu {

constexpr int kSecondNewFrame = 5001;
constexpr int kSecondFirmware = 4003;
constexpr int kSecondColour = 6001;
constexpr int kSecondAmplitude = 6002;
constexpr int kSecondDepth = 6003;
constexpr int kSecondIntrinsics2d = 6005;
constexpr int kSecondIntrinsics3d = 6006;
constexpr int kSecondExtrinsics = 6007;
constexpr int kSecondRaw = 6101;
constexpr int kSecondDepthInfo = 6107;
constexpr int kSecondAmpInfo = 6108;
constexpr int kSecondColourInfo = 6109;
constexpr size_t kSecondImageInfoSize = 48;
// The largest image the camera makes (its sizes are feature values the host
// writes): a side of at most kSecondMaxSide pixels, at most
// kSecondMaxImageBytes in all.
constexpr int kSecondMaxSide = 8192;
constexpr size_t kSecondMaxImageBytes = 64u << 20;

struct SecondFrameState {
    uint64_t new_frames = 0;  // new-frame commands answered; the images show this number
    // fx, fy, cx, cy and five distortion values; the extrinsics' 12 values.
    std::array<double, 9> intrinsics_3d{200.0, 200.0, 320.0, 240.0, 0, 0, 0, 0, 0};
    std::array<double, 9> intrinsics_2d{1000.0, 1000.0, 640.0, 360.0, 0, 0, 0, 0, 0};
    std::array<double, 12> extrinsics{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // The colour answer's faults: the length announced instead of the
    // JPEG's own (0, -1, huge), a JPEG of another size than 1041 x 1042.
    std::optional<int32_t> jpeg_length;
    std::optional<std::pair<int, int>> jpeg_size;
    std::optional<std::vector<uint8_t>> jpeg_bytes;  // sent instead of the JPEG (its length too, unless jpeg_length)
    uint32_t info_seconds = 1700000000;              // the image information's time: these seconds + the frame number
    uint32_t info_nanoseconds = 250000000;
    std::map<int, uint64_t> served;  // image and record answers by code
};

// The firmware images a camera keeps: the last ones it received.
constexpr size_t kMaxFirmwareImagesKept = 4;

struct SecondFirmwareState {
    std::vector<std::vector<uint8_t>> images;  // received whole, the last kMaxFirmwareImagesKept in order
    std::optional<size_t> stall_after;         // stops reading after this many image bytes
    uint64_t read_rate = 0;                    // reads the image at this many bytes a second at most (0: at once)
    std::string final_status = "0";            // the answer to the whole image
    std::chrono::milliseconds flash{100};      // writing the image, before that answer
    std::chrono::milliseconds restart{300};    // not listening for this long after an image
    // The connection stays this long after the image's answer (unless the
    // host ends it first): a camera slow to go down.
    std::chrono::milliseconds end_later{0};
    std::chrono::steady_clock::time_point restart_until{};
    uint64_t restarts = 0;
};

// The camera's sizes, as it holds them in its feature values.
struct SecondImageSizes {
    int width = 0, height = 0, amp_channels = 1;
    int rgb_width = 0, rgb_height = 0;
    int raw_width = 0, raw_height = 0;
};

// Pixel values of frame `frame`: depth 0 in column 0, exactly 1.0 in column
// 1, 1.5 in column 2, 1000 + 2x + y + frame % 1000 elsewhere.
float SecondDepthAt(int x, int y, uint64_t frame);
uint8_t SecondAmplitudeAt(int x, int y, int channel, uint64_t frame);
uint8_t SecondRawAt(int x, int y, uint64_t frame);
// The colour pattern before compression: four flat quadrants (RGB).
std::array<uint8_t, 3> SecondColourAt(int x, int y, int width, int height, uint64_t frame);

std::vector<uint8_t> SecondDepthImage(int width, int height, uint64_t frame);  // f32 little-endian
std::vector<uint8_t> SecondAmplitudeImage(int width, int height, int channels, uint64_t frame);
std::vector<uint8_t> SecondRawImage(int width, int height, uint64_t frame);
// A baseline JPEG of the pattern; empty when a side is below 1.
std::vector<uint8_t> SecondColourJpeg(int width, int height, uint64_t frame);
// Bytes 4-7 seconds and 8-11 nanoseconds big-endian, 12-15 the word
// little-endian, the rest zero.
std::vector<uint8_t> SecondImageInfo(uint32_t seconds, uint32_t nanoseconds, int32_t word);
// The word of each image information: the code's last digit x 0x100 + frame.
int32_t SecondInfoWord(int code, uint64_t frame);
std::vector<uint8_t> SecondDoubles(const double* values, size_t count);  // little-endian IEEE 754

// The camera's answer to an image or record code: what goes at once, and
// what goes after the status, at the host's NULL.  Nothing for other codes.
// An image of sizes beyond the bounds above is refused: its status is the
// refusal, and a colour image announces a length of 0 and sends nothing.
struct SecondFrameAnswer {
    bool handled = false;
    std::optional<std::vector<uint8_t>> direct;
    std::optional<std::vector<uint8_t>> after_status;
    std::optional<std::string> refusal;  // the status instead of "0"
};
SecondFrameAnswer AnswerSecondFrame(int code, const SecondImageSizes& sizes, const SecondFrameState& frames);

}  // namespace zqemu
