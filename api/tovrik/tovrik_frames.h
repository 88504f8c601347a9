// What the second family's frames are made of, as pure pieces: the size
// rules of the image buffers, the calibration doubles, the 48-byte image
// information, the pinhole ray table and the XYZ product, and the firmware
// file's name checks.  No socket, no lock, no log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FQAPI {

constexpr int kTovrikMaxAmpChannels = 3;  // the amplitude buffer's room per pixel

// A side (width or height) read from the camera passes up to the larger of
// its capability maximum and this (the default raw height of 13312 passes).
constexpr int64_t kTovrikSideFloor = 16384;
// A colour JPEG is at most the decoded image's bytes, and never above this.
constexpr uint64_t kTovrikJpegCeiling = 16u << 20;
// One set of image buffers of an interface holds at most this: a camera
// that reports huge sizes gets its larger images refused, not gigabytes.
// With the earlier sets kept below, an interface holds at most five sets.
constexpr uint64_t kTovrikImageBufferCap = 512u << 20;
// Earlier sizes' image buffers a pointer went out from, kept past resizes
// until the next frame: at most this many sets, the oldest going first.
constexpr size_t kTovrikKeptImageSets = 4;
// The 3D buffers' bytes per pixel: amplitude (3 channels), depth and XYZ
// floats, the ray table's two floats.
constexpr uint64_t kTovrik3dBytesPerPixel = kTovrikMaxAmpChannels + 4 + 12 + 8;
constexpr size_t kTovrikImageInfoSize = 48;
constexpr size_t kTovrikIntrinsicsCount = 9;  // fx, fy, cx, cy first
constexpr size_t kTovrikExtrinsicsCount = 12;

// 1 <= side <= max(capability_max, kTovrikSideFloor).
bool TovrikSideUsable(int64_t side, int64_t capability_max);
// 1 to 3 channels.
bool TovrikChannelsUsable(int64_t channels);
// width x height x per_pixel in 64 bits; 0 when a factor is below 1 or the
// product does not fit.
uint64_t TovrikImageBytes(int64_t width, int64_t height, int64_t per_pixel);
// The largest JPEG length a colour image of that size may announce.
uint64_t TovrikJpegLimit(int64_t width, int64_t height);

// The image buffers' bytes, granted kind by kind within `cap` in all: a
// kind that does not fit beside those granted before it gets nothing and is
// named in Refused().
class TovrikBufferBudget {
public:
    explicit TovrikBufferBudget(uint64_t cap = kTovrikImageBufferCap) : cap_(cap) {}
    // True, and counted, when `bytes` fit; 0 bytes is no buffer (false,
    // nothing refused).
    bool Grant(uint64_t bytes, const char* kind);
    // The 3D images of `points` pixels (kTovrik3dBytesPerPixel each).
    bool Grant3d(uint64_t points);
    uint64_t Total() const { return total_; }
    // The kinds refused so far, separated by blanks; empty when none.
    const std::string& Refused() const { return refused_; }

private:
    uint64_t cap_;
    uint64_t total_ = 0;
    std::string refused_;
};

// `count` little-endian IEEE 754 doubles at `data`, each into a float.
void DecodeTovrikDoubles(const char* data, size_t count, float* out);

// The fields of the image information the host reads: bytes 4-7 seconds and
// 8-11 nanoseconds (big-endian), 12-15 a word in the host's byte order.
struct TovrikImageInfo {
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    int32_t word = 0;
};
TovrikImageInfo ReadTovrikImageInfo(const char* data);  // kTovrikImageInfoSize bytes
// seconds x 1000000 + nanoseconds / 1000.
uint64_t TovrikSensorTimeUs(const TovrikImageInfo& info);

// The plain pinhole ray of each pixel, row-major: ((u - cx) / fx, (v - cy) /
// fy) from the first four values of `intrinsics`.  False, the table
// untouched, for a size below 1 or a table shorter than 2 x width x height.
bool BuildTovrikRayTable(float* rays, size_t ray_floats, int64_t width, int64_t height, const float* intrinsics);
// The cloud of `points` pixels: (d x, d y, d) where the depth d > 1.0,
// (0, 0, 0) elsewhere.  With AVX2 where the processor has it; the portable
// form gives the same bits.
void TovrikDepthToXyz(const float* depth, const float* rays, size_t points, float* xyz);
void TovrikDepthToXyzPortable(const float* depth, const float* rays, size_t points, float* xyz);

// The firmware file's extension, from its last '.': ".bin" or ".zip" in any
// case.
bool TovrikFirmwareExtension(const std::string& path);
// The path as messages show it: every '\' becomes '/'.
std::string TovrikDisplayPath(std::string path);

}  // namespace FQAPI
