#include "api/gige/xyz_math.h"

#include <algorithm>
#include <cmath>

namespace FQAPI {

namespace {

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

size_t DepthTimesRays(const uint16_t* depth, size_t depth_count, const float* rays, size_t ray_floats, float* xyz,
                      size_t xyz_floats) {
    if (xyz == nullptr) {
        return 0;
    }
    size_t pixels = std::min(xyz_floats / 3, depth == nullptr ? 0 : depth_count);
    pixels = std::min(pixels, rays == nullptr ? 0 : ray_floats / kRayFloats);
    for (size_t i = 0; i < pixels; ++i) {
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
    std::fill(xyz + 3 * pixels, xyz + xyz_floats, 0.0f);
    return pixels;
}

}  // namespace FQAPI
