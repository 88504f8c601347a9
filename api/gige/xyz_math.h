// The GigE family's depth-to-XYZ arithmetic: the per-pixel table of
// undistorted viewing rays built from the depth camera's intrinsics (once per
// image-size change), and the per-frame product of depth and rays.  Pure
// functions over caller-owned arrays; the interface holds its XYZ lock around
// them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FQAPI {

// The depth camera's nine intrinsic floats, in the camera's order.
enum IntrinsicIndex : int {
    kIntrinsicFx = 0,
    kIntrinsicFy,
    kIntrinsicCx,
    kIntrinsicCy,
    kIntrinsicK1,
    kIntrinsicK2,
    kIntrinsicP1,
    kIntrinsicP2,
    kIntrinsicK3,
    kIntrinsicCount,
};

constexpr int kUndistortMaxSteps = 5;
constexpr double kUndistortStopError = 0.01;  // pixels
constexpr size_t kRayFloats = 3;              // x, y, 1 / sqrt(x^2 + y^2 + 1)

struct UndistortedPixel {
    float x = 0;  // undistorted normalised coordinates: the ray (x, y, 1)
    float y = 0;
    float error = 0;  // pixels between (u, v) and the reprojection of (x, y)
    int steps = 0;    // fixed-point steps taken, 1 to kUndistortMaxSteps
};

// Inverts the Brown-Conrady distortion (k1, k2, k3 radial, p1, p2
// tangential) at pixel (u, v) by fixed-point iteration in float: at most
// five steps, stopping once the reprojection error is below 0.01 pixel.
UndistortedPixel UndistortPixel(float u, float v, const float intrinsics[kIntrinsicCount]);

// Fills `table` (row-major, kRayFloats per pixel: x, y, w) for a width x
// height image.  False, and the table untouched, when a size is negative,
// an argument is null, or the table holds fewer than width x height entries.
bool UndistortRayTable(float* table, size_t table_floats, int width, int height,
                       const float intrinsics[kIntrinsicCount]);

// XYZ of each pixel from its depth d (taken as the Z distance) and its ray:
// (d x, d y, d), or (0, 0, 0) for a depth of 0.  Goes over only as many
// pixels as the depth image, the ray table and the XYZ buffer all hold, sets
// the rest of the XYZ buffer to 0, and returns the number of pixels computed.
size_t DepthTimesRays(const uint16_t* depth, size_t depth_count, const float* rays, size_t ray_floats, float* xyz,
                      size_t xyz_floats);
// The same, one pixel at a time: the vector form used where the processor
// has AVX2 gives these bits.
size_t DepthTimesRaysPortable(const uint16_t* depth, size_t depth_count, const float* rays, size_t ray_floats,
                              float* xyz, size_t xyz_floats);

}  // namespace FQAPI
