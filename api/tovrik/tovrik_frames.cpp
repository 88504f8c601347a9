/*
 * Checks and budgets image buffer sizes, decodes calibration numbers and image timestamps, and
 * turns depth images into 3D points. For the points, a table of one (x, y) ray per pixel is built
 * first from the intrinsics; each depth is then multiplied by its ray, eight points at a time
 * where the processor allows and singly otherwise. The table and the depth image must therefore
 * share the same size and row order. Two small helpers handle firmware file paths.
 */
#include "api/tovrik/tovrik_frames.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/common/byte_order.h"
#include "api/common/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZQ_XYZ_AVX2 1
#endif

namespace FQAPI {

namespace {

#ifdef ZQ_XYZ_AVX2
// Eight points per step.  Each 128-bit half makes four points: the rays'
// (x, y) pairs times their depth, masked (a kept product is exact, a dropped
// one +0, as the portable form gives), woven with the masked depths into
// twelve floats by in-lane shuffles; the halves are then put in memory order.
__attribute__((target("avx2"))) size_t DepthToXyzAvx2(const float* depth, const float* rays, size_t points,
                                                      float* xyz) {
    const __m256 floor = _mm256_set1_ps(1.0f);
    size_t k = 0;
    for (; k + 8 <= points; k += 8) {
        const __m256 d = _mm256_loadu_ps(depth + k);
        const __m256 first = _mm256_loadu_ps(rays + 2 * k);                    // points 0-1 | 2-3
        const __m256 second = _mm256_loadu_ps(rays + 2 * k + 8);               // points 4-5 | 6-7
        // The unpacks below work inside each 128-bit half and yield depths 0 0 1 1 | 4 4 5 5, so
        // the rays are regrouped to 0-1 | 4-5 to meet their own depths.
        const __m256 near_rays = _mm256_permute2f128_ps(first, second, 0x20);  // 0-1 | 4-5
        const __m256 far_rays = _mm256_permute2f128_ps(first, second, 0x31);   // 2-3 | 6-7
        // An ordered compare is false for NaN, so a NaN depth gives a zero point, just as the
        // portable test does.
        const __m256 valid = _mm256_cmp_ps(d, floor, _CMP_GT_OQ);
        const __m256 p = _mm256_and_ps(_mm256_mul_ps(near_rays, _mm256_unpacklo_ps(d, d)),
                                       _mm256_unpacklo_ps(valid, valid));  // X0 Y0 X1 Y1 per half
        const __m256 q = _mm256_and_ps(_mm256_mul_ps(far_rays, _mm256_unpackhi_ps(d, d)),
                                       _mm256_unpackhi_ps(valid, valid));  // X2 Y2 X3 Y3 per half
        const __m256 z = _mm256_and_ps(d, valid);                          // Z0 Z1 Z2 Z3 per half
        // A shuffle takes two floats from each source, so outputs that alternate between sources
        // need an intermediate pair first.
        const __m256 z0_x1 = _mm256_shuffle_ps(z, p, _MM_SHUFFLE(2, 2, 0, 0));
        const __m256 out0 = _mm256_shuffle_ps(p, z0_x1, _MM_SHUFFLE(2, 0, 1, 0));  // X0 Y0 Z0 X1
        const __m256 y1_z1 = _mm256_shuffle_ps(p, z, _MM_SHUFFLE(1, 1, 3, 3));
        const __m256 out1 = _mm256_shuffle_ps(y1_z1, q, _MM_SHUFFLE(1, 0, 2, 0));  // Y1 Z1 X2 Y2
        const __m256 z2_y3 = _mm256_shuffle_ps(z, q, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 out2 = _mm256_shuffle_ps(z2_y3, z2_y3, _MM_SHUFFLE(1, 3, 2, 0));  // Z2 X3 Y3 Z3
        // The low halves hold points 0-3 and the high halves points 4-7, so all three low halves
        // are stored before the high ones.
        float* at = xyz + 3 * k;
        _mm256_storeu_ps(at, _mm256_permute2f128_ps(out0, out1, 0x20));
        _mm256_storeu_ps(at + 8, _mm256_permute2f128_ps(out2, out0, 0x30));
        _mm256_storeu_ps(at + 16, _mm256_permute2f128_ps(out1, out2, 0x31));
    }
    return k;
}
#endif

}  // namespace

// The floor keeps a small or missing capability maximum from rejecting sides up to
// kTovrikSideFloor.
bool TovrikSideUsable(int64_t side, int64_t capability_max) {
    return side >= 1 && side <= std::max(capability_max, kTovrikSideFloor);
}

bool TovrikChannelsUsable(int64_t channels) { return channels >= 1 && channels <= kTovrikMaxAmpChannels; }

// Zero stands for both a side below 1 and a product beyond 64 bits, so callers have one value to
// test; 640 x 480 x 3 gives 921600.
uint64_t TovrikImageBytes(int64_t width, int64_t height, int64_t per_pixel) {
    if (width < 1 || height < 1 || per_pixel < 1) {
        return 0;
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(width), static_cast<uint64_t>(height), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<uint64_t>(per_pixel), &bytes)) {
        return 0;
    }
    return bytes;
}

uint64_t TovrikJpegLimit(int64_t width, int64_t height) {
    return std::min(TovrikImageBytes(width, height, 3), kTovrikJpegCeiling);
}

bool TovrikBufferBudget::Grant(uint64_t bytes, const char* kind) {
    if (bytes == 0) {
        return false;
    }
    // Subtracting avoids the overflow that total_ + bytes could have, and relies on total_ never
    // passing cap_. With a cap of 100 and 60 granted, 50 is refused and noted, yet a later 40
    // still fits.
    if (bytes > cap_ - total_) {
        refused_ += refused_.empty() ? kind : std::string(" ") + kind;
        return false;
    }
    total_ += bytes;
    return true;
}

bool TovrikBufferBudget::Grant3d(uint64_t points) {
    // Dividing the cap tests the fit before multiplying, so a huge point count cannot wrap to a
    // small size. The maximum value stands in for it, leaving the refusal and its note to Grant.
    const bool fits = points <= cap_ / kTovrik3dBytesPerPixel;
    return Grant(fits ? points * kTovrik3dBytesPerPixel : std::numeric_limits<uint64_t>::max(), "3d");
}

void DecodeTovrikDoubles(const char* data, size_t count, float* out) {
    for (size_t i = 0; i < count; ++i) {
        const uint64_t bits = ReadLe64(reinterpret_cast<const uint8_t*>(data) + 8 * i);
        double value = 0;
        std::memcpy(&value, &bits, sizeof(value));
        out[i] = static_cast<float>(value);
    }
}

TovrikImageInfo ReadTovrikImageInfo(const char* data) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    TovrikImageInfo info;
    // The two time fields are big-endian, while word keeps its bytes exactly as received.
    info.seconds = ReadBe32(bytes + 4);
    info.nanoseconds = ReadBe32(bytes + 8);
    std::memcpy(&info.word, bytes + 12, sizeof(info.word));
    return info;
}

uint64_t TovrikSensorTimeUs(const TovrikImageInfo& info) {
    // Widened before multiplying, since the microseconds outgrow 32 bits. 2 s and 1500999 ns give
    // 2001500.
    return static_cast<uint64_t>(info.seconds) * 1000000u + info.nanoseconds / 1000u;
}

// Pixel (u, v) lands at float 2 * (v * width + u). With fx 500 and cx 320, column 420 gets x 0.2,
// so a depth of 1000 gives X 200. Unusable input is refused before anything is written.
bool BuildTovrikRayTable(float* rays, size_t ray_floats, int64_t width, int64_t height, const float* intrinsics) {
    const uint64_t floats = TovrikImageBytes(width, height, 2);
    if (rays == nullptr || intrinsics == nullptr || floats == 0 || floats > ray_floats) {
        return false;
    }
    const float fx = intrinsics[0];
    const float fy = intrinsics[1];
    const float cx = intrinsics[2];
    const float cy = intrinsics[3];
    size_t k = 0;
    for (int64_t v = 0; v < height; ++v) {
        const float y = (static_cast<float>(v) - cy) / fy;
        for (int64_t u = 0; u < width; ++u) {
            rays[k++] = (static_cast<float>(u) - cx) / fx;
            rays[k++] = y;
        }
    }
    return true;
}

void TovrikDepthToXyzPortable(const float* depth, const float* rays, size_t points, float* xyz) {
    for (size_t k = 0; k < points; ++k) {
        const float d = depth[k];
        const bool valid = d > 1.0f;
        xyz[3 * k] = valid ? d * rays[2 * k] : 0.0f;
        xyz[3 * k + 1] = valid ? d * rays[2 * k + 1] : 0.0f;
        xyz[3 * k + 2] = valid ? d : 0.0f;
    }
}

void TovrikDepthToXyz(const float* depth, const float* rays, size_t points, float* xyz) {
    size_t done = 0;
#ifdef ZQ_XYZ_AVX2
    if (ProcessorHasAvx2()) {
        done = DepthToXyzAvx2(depth, rays, points, xyz);
    }
#endif
    // Finishes what the vector loop leaves: of 21 points it does 16 and this call 5, or all 21
    // without AVX2.
    TovrikDepthToXyzPortable(depth + done, rays + 2 * done, points - done, xyz + 3 * done);
}

bool TovrikFirmwareExtension(const std::string& path) {
    // The last dot may sit in a directory name: "a.b/file" yields ".b/file", which matches neither
    // ending.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return extension == ".bin" || extension == ".zip";
}

std::string TovrikDisplayPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace FQAPI
