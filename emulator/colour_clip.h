// The emulated camera's colour pictures: a short clip of frames encoded once
// (H.264, HEVC or MJPEG through libavcodec's encoders, JPEG through libjpeg)
// that the GVSP sender sends in turn, one frame per colour frame.  Each
// encoded frame is one access unit; H.264 and HEVC key frames carry their
// parameter sets in front, so the clip can start over at any key frame.
//
// The picture: four flat quadrants whose colours turn by one place per frame
// (top left, top right, bottom left, bottom right), so a decoded frame shows
// its size, its orientation, its byte order and which frame of the clip it is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zqemu {

enum class ColourCodec { kH264, kHevc, kMjpeg, kJpeg };
const char* ColourCodecName(ColourCodec codec);
std::optional<ColourCodec> ParseColourCodec(const std::string& name);

// Quadrant q (0 top left .. 3 bottom right) of clip frame `index`, as B, G, R.
std::array<uint8_t, 3> ClipColour(int quadrant, int index);

struct ColourClip {
    ColourCodec codec = ColourCodec::kH264;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<std::vector<uint8_t>> frames;  // in sending order; frame 0 a key frame
};

// `frames` frames of width x height (even sides), a key frame every `gop`
// frames (and the first).  nullopt when the encoder is missing or refuses.
std::optional<ColourClip> MakeColourClip(ColourCodec codec, uint32_t width, uint32_t height, uint32_t frames,
                                         uint32_t gop = 10);

// A shared, made-once clip for the sender.
using ColourClipPtr = std::shared_ptr<const ColourClip>;

}  // namespace zqemu
