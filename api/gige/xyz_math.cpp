#include "api/gige/xyz_math.h"

#include <algorithm>
#include <cmath>

#include "api/common/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZQ_XYZ_AVX2 1
#endif

namespace FQAPI {

namespace {

#ifdef ZQ_XYZ_AVX2
// Eight of the 24 floats of eight points: the depths spread to their places
// by `spread`, times the rays, the depth itself in the places `kDepthPlaces`
// marks, masked where the depth is 0 (a kept product is exact, a dropped one
// +0, as the portable form gives).
template <int kDepthPlaces>
__attribute__((target("avx2"))) inline void StorePoints(__m256 depth, __m256i spread, const float* ray, float* point) {
    const __m256 spread_depth = _mm256_permutevar8x32_ps(depth, spread);
    const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(ray), spread_depth);
    const __m256 kept = _mm256_cmp_ps(spread_depth, _mm256_setzero_ps(), _CMP_NEQ_OQ);
    _mm256_storeu_ps(point, _mm256_and_ps(_mm256_blend_ps(product, spread_depth, kDepthPlaces), kept));
}

// Eight pixels per step, three to a pixel as the rays lie.
__attribute__((target("avx2"))) size_t DepthTimesRaysAvx2(const uint16_t* depth, const float* rays, size_t pixels,
                                                          float* xyz) {
    const __m256i first = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
    const __m256i second = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
    const __m256i third = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256 d =
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + i))));
        const float* ray = rays + kRayFloats * i;
        float* point = xyz + 3 * i;
        StorePoints<0x24>(d, first, ray, point);            // depth at places 2 and 5
        StorePoints<0x49>(d, second, ray + 8, point + 8);   // 0, 3 and 6
        StorePoints<0x92>(d, third, ray + 16, point + 16);  // 1, 4 and 7
    }
    return i;
}
#endif

// Pixels [from, pixels): the product one pixel at a time.
void DepthTimesRaysFrom(const uint16_t* depth, const float* rays, size_t from, size_t pixels, float* xyz) {
    for (size_t i = from; i < pixels; ++i) {
        // A depth of 0 is no measurement; any other 16-bit depth is above 0.00001.
        const float d = static_cast<float>(depth[i]);
        const float* ray = rays + kRayFloats * i;
        float* point = xyz + 3 * i;
        if (depth[i] != 0) {
            point[0] = d * ray[0];
            point[1] = d * ray[1];
            point[2] = d;
        } else {
            point[0] = 0.0f;
            point[1] = 0.0f;
            point[2] = 0.0f;
        }
    }
}

// One pixel with the focal lengths' inverses computed once by the caller.
// The arithmetic is float throughout, except the error's squares, sum and
// root, which are double and stored back as float; the comparison with the
// threshold widens the float error to double.
UndistortedPixel Undistort(float u, float v, const float* c, float inv_fx, float inv_fy) {
    const float fx = c[kIntrinsicFx], fy = c[kIntrinsicFy], cx = c[kIntrinsicCx], cy = c[kIntrinsicCy];
    const float k1 = c[kIntrinsicK1], k2 = c[kIntrinsicK2], k3 = c[kIntrinsicK3];
    const float p1 = c[kIntrinsicP1], p2 = c[kIntrinsicP2];

    const float x0 = (u - cx) * inv_fx;
    const float y0 = (v - cy) * inv_fy;
    UndistortedPixel pixel;
    float x = x0;
    float y = y0;
    float err = 1.0f;
    for (int step = 0; step < kUndistortMaxSteps; ++step) {
        if (static_cast<double>(err) < kUndistortStopError) {
            break;
        }
        const float r2 = x * x + y * y;
        const float icdist = 1.0f / (((k3 * r2 + k2) * r2 + k1) * r2 + 1.0f);
        const float dx = p2 * (2.0f * x * x + r2) + p1 * (2.0f * x * y);
        const float dy = p1 * (2.0f * y * y + r2) + p2 * (2.0f * x * y);
        x = (x0 - dx) * icdist;
        y = (y0 - dy) * icdist;

        const float r2p = x * x + y * y;
        const float radial = ((k3 * r2p + k2) * r2p + k1) * r2p + 1.0f;
        const float xd = radial * x + p1 * (2.0f * x * y) + p2 * (2.0f * x * x + r2p);
        const float yd = radial * y + p1 * (2.0f * y * y + r2p) + p2 * (2.0f * x * y);
        const float eu = xd * fx + cx - u;
        const float ev = yd * fy + cy - v;
        const double eu2 = static_cast<double>(eu) * static_cast<double>(eu);
        const double ev2 = static_cast<double>(ev) * static_cast<double>(ev);
        err = static_cast<float>(std::sqrt(eu2 + ev2));
        pixel.steps = step + 1;
    }
    pixel.x = x;
    pixel.y = y;
    pixel.error = err;
    return pixel;
}

}  // namespace

UndistortedPixel UndistortPixel(float u, float v, const float intrinsics[kIntrinsicCount]) {
    return Undistort(u, v, intrinsics, 1.0f / intrinsics[kIntrinsicFx], 1.0f / intrinsics[kIntrinsicFy]);
}

bool UndistortRayTable(float* table, size_t table_floats, int width, int height,
                       const float intrinsics[kIntrinsicCount]) {
    if (table == nullptr || intrinsics == nullptr || width < 0 || height < 0) {
        return false;
    }
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (pixels > table_floats / kRayFloats) {
        return false;
    }
    const float inv_fx = 1.0f / intrinsics[kIntrinsicFx];
    const float inv_fy = 1.0f / intrinsics[kIntrinsicFy];
    float* entry = table;
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const UndistortedPixel pixel =
                Undistort(static_cast<float>(u), static_cast<float>(v), intrinsics, inv_fx, inv_fy);
            entry[0] = pixel.x;
            entry[1] = pixel.y;
            entry[2] = 1.0f / std::sqrt(pixel.x * pixel.x + 1.0f + pixel.y * pixel.y);
            entry += kRayFloats;
        }
    }
    return true;
}

namespace {

// The pixels every buffer holds.
size_t ProductPixels(const uint16_t* depth, size_t depth_count, const float* rays, size_t ray_floats,
                     size_t xyz_floats) {
    size_t pixels = std::min(xyz_floats / 3, depth == nullptr ? 0 : depth_count);
    return std::min(pixels, rays == nullptr ? 0 : ray_floats / kRayFloats);
}

}  // namespace

size_t DepthTimesRays(const uint16_t* depth, size_t depth_count, const float* rays, size_t ray_floats, float* xyz,
                      size_t xyz_floats) {
    if (xyz == nullptr) {
        return 0;
    }
    const size_t pixels = ProductPixels(depth, depth_count, rays, ray_floats, xyz_floats);
    size_t done = 0;
#ifdef ZQ_XYZ_AVX2
    if (ProcessorHasAvx2()) {
        done = DepthTimesRaysAvx2(depth, rays, pixels, xyz);
    }
#endif
    DepthTimesRaysFrom(depth, rays, done, pixels, xyz);
    std::fill(xyz + 3 * pixels, xyz + xyz_floats, 0.0f);
    return pixels;
}

size_t DepthTimesRaysPortable(const uint16_t* depth, size_t depth_count, const float* rays, size_t ray_floats,
                              float* xyz, size_t xyz_floats) {
    if (xyz == nullptr) {
        return 0;
    }
    const size_t pixels = ProductPixels(depth, depth_count, rays, ray_floats, xyz_floats);
    DepthTimesRaysFrom(depth, rays, 0, pixels, xyz);
    std::fill(xyz + 3 * pixels, xyz + xyz_floats, 0.0f);
    return pixels;
}

}  // namespace FQAPI
