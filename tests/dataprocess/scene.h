// Synthetic scenes seen through a known camera, written here from the
// camera model alone (not through the library), so a fault in the library's
// geometry cannot hide on both sides.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dataprocess/include/zq_data_process.h"

namespace zqdptest {

// Pinhole with five-coefficient Brown-Conrady distortion.
struct TestCamera {
    int width = 320;
    int height = 240;
    double fx = 260.0;
    double fy = 262.0;
    double cx = 160.0;
    double cy = 120.0;
    std::array<double, 5> d{};  // k1, k2, p1, p2, k3

    std::array<double, 9> K() const { return {fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0}; }
    // The pixel of the normalised, undistorted point (x, y).
    void Project(double x, double y, double* u, double* v) const;
    // The normalised ray (x, y, 1) seen at pixel (u, v) (Newton's method).
    void Ray(double u, double v, double* x, double* y) const;
};

// A lens with a clear barrel distortion (about 20 pixels in the corners).
TestCamera DistortedCamera();

// One image of `channels` samples per pixel, rows packed.
template <typename T>
struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<T> pixels;

    Image() = default;
    Image(int w, int h, int c = 1, T fill = T()) : width(w), height(h), channels(c), pixels(size_t(w) * h * c, fill) {}
    T& At(int u, int v, int c = 0) { return pixels[(size_t(v) * width + u) * channels + c]; }
    T At(int u, int v, int c = 0) const { return pixels[(size_t(v) * width + u) * channels + c]; }
    ZqMat Mat() {
        return ZqMat{height, width, sizeof(T) == 2 ? ZQ_MAT_TYPE_16U : ZQ_MAT_TYPE_8U, channels, pixels.data(), 0};
    }
};
using Image16 = Image<uint16_t>;
using Image8 = Image<uint8_t>;

// A sample of a library image.
inline uint16_t Sample16(const ZqMat& mat, int u, int v) {
    return static_cast<const uint16_t*>(mat.data)[static_cast<size_t>(v) * mat.cols + u];
}

// A wall facing the camera at distance z (mm), with a bright rectangle
// [x0, x1] x [y0, y1] (mm, in the wall) on a darker ground.
struct Wall {
    double z = 1500.0;
    double x0 = -780.0;
    double x1 = 750.0;
    double y0 = -520.0;
    double y1 = 540.0;
    double inside = 1000.0;
    double outside = 200.0;
};

// Radial depth (distance along the ray, rounded) and amplitude (averaged
// over 4 x 4 samples per pixel, so edges fall between pixels) of the wall.
void RenderWall(const TestCamera& camera, const Wall& wall, Image16* depth, Image16* amplitude);

// Where line `line` of `image` (a row, or a column when `column` is set)
// crosses the level halfway between the wall's two amplitudes, nearest to
// position `near` along it (sub-pixel); -1 when it does not.
double EdgeCrossing(const ZqMat& image, int line, bool column, double near, const Wall& wall);

}  // namespace zqdptest
