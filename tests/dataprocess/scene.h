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

// A scene of rectangles facing the ToF camera (each at one Z in its frame),
// seen by it and by a colour camera: the nearest rectangle along a ray is
// what a camera sees.
struct Panel {
    double z = 1500.0;
    double x0 = -1e5;
    double x1 = 1e5;
    double y0 = -1e5;
    double y1 = 1e5;
    uint16_t amplitude = 300;
    uint8_t blue = 50;  // the panel's own colour; red and green follow the place in it
};

struct Point3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Where the ray from `origin` along `direction` (both in the ToF camera's
// frame) first meets a panel, and which; false when it meets none.
bool Hit(const std::vector<Panel>& panels, const Point3& origin, const Point3& direction, Point3* point,
         const Panel** panel);

// The colour of a panel's point: a triangle wave in x for red and in y for
// green (a level per millimetre), the panel's blue.
void PanelColour(const Panel& panel, const Point3& point, uint8_t rgb[3]);

// The colour camera: `camera`, placed so that X_rgb = R X_tof + T.
struct ColourRig {
    TestCamera camera;
    std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> t{};

    Point3 ToColour(const Point3& p) const;
    Point3 ToTof(const Point3& p) const;
};

// The ToF camera's radial depth and amplitude of the scene, and the colour
// camera's image of it (three channels, red first).
void RenderPanels(const TestCamera& tof, const std::vector<Panel>& panels, Image16* depth, Image16* amplitude);
void RenderPanelColours(const ColourRig& rig, const std::vector<Panel>& panels, Image8* colour);

}  // namespace zqdptest
