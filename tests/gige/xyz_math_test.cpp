// The undistortion ray table and the depth-times-ray product of the GigE
// family, against a reference computed here in double by Newton's method.
#include "api/gige/xyz_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace {

using FQAPI::DepthTimesRays;
using FQAPI::UndistortPixel;
using FQAPI::UndistortRayTable;

struct Camera {
    double fx, fy, cx, cy, k1, k2, p1, p2, k3;
    std::vector<float> Floats() const {
        return {static_cast<float>(fx), static_cast<float>(fy), static_cast<float>(cx),
                static_cast<float>(cy), static_cast<float>(k1), static_cast<float>(k2),
                static_cast<float>(p1), static_cast<float>(p2), static_cast<float>(k3)};
    }
};

// Brown-Conrady forward model in double: normalised (x, y) to distorted (xd, yd).
void Distort(const Camera& c, double x, double y, double* xd, double* yd) {
    const double r2 = x * x + y * y;
    const double radial = 1 + r2 * (c.k1 + r2 * (c.k2 + r2 * c.k3));
    *xd = x * radial + 2 * c.p1 * x * y + c.p2 * (r2 + 2 * x * x);
    *yd = y * radial + c.p1 * (r2 + 2 * y * y) + 2 * c.p2 * x * y;
}

// The undistorted coordinates of pixel (u, v) by Newton's method on the
// forward model with a numerical Jacobian: a different method from the
// library's fixed-point iteration.
void ReferenceUndistort(const Camera& c, double u, double v, double* x, double* y) {
    const double xt = (u - c.cx) / c.fx;
    const double yt = (v - c.cy) / c.fy;
    double px = xt, py = yt;
    for (int i = 0; i < 50; ++i) {
        double fx0, fy0;
        Distort(c, px, py, &fx0, &fy0);
        fx0 -= xt;
        fy0 -= yt;
        const double h = 1e-7;
        double ax, ay, bx, by;
        Distort(c, px + h, py, &ax, &ay);
        Distort(c, px, py + h, &bx, &by);
        const double j11 = (ax - xt - fx0) / h, j21 = (ay - yt - fy0) / h;
        const double j12 = (bx - xt - fx0) / h, j22 = (by - yt - fy0) / h;
        const double det = j11 * j22 - j12 * j21;
        const double dx = (fx0 * j22 - fy0 * j12) / det;
        const double dy = (j11 * fy0 - j21 * fx0) / det;
        px -= dx;
        py -= dy;
        if (std::fabs(dx) + std::fabs(dy) < 1e-15) {
            break;
        }
    }
    *x = px;
    *y = py;
}

// Pixels between (u, v) and the double-precision projection of (x, y).
double ReprojectionError(const Camera& c, double u, double v, double x, double y) {
    double xd, yd;
    Distort(c, x, y, &xd, &yd);
    return std::hypot(xd * c.fx + c.cx - u, yd * c.fy + c.cy - v);
}

// How far an undistorted ray may lie from the reference when its
// reprojection is within `pixels`: the pixel error over the smallest stretch
// of the distortion at the reference (barrel distortion shrinks the image).
double RayTolerance(const Camera& c, double x, double y, double pixels) {
    const double h = 1e-7;
    double x0, y0, ax, ay, bx, by;
    Distort(c, x, y, &x0, &y0);
    Distort(c, x + h, y, &ax, &ay);
    Distort(c, x, y + h, &bx, &by);
    const double j11 = (ax - x0) / h * c.fx, j21 = (ay - y0) / h * c.fy;
    const double j12 = (bx - x0) / h * c.fx, j22 = (by - y0) / h * c.fy;
    const double sum = j11 * j11 + j12 * j12 + j21 * j21 + j22 * j22;
    const double det = j11 * j22 - j12 * j21;
    const double smallest = std::sqrt((sum - std::sqrt(sum * sum - 4 * det * det)) / 2);
    return pixels / smallest;
}

const Camera kPinhole{520.0, 515.0, 320.0, 240.0, 0, 0, 0, 0, 0};
// A typical time-of-flight lens: mild barrel distortion.
const Camera kTypical{210.5, 210.9, 161.3, 118.7, -0.21, 0.048, 0.0012, -0.0007, -0.0041};
// Far more distortion than the fixed-point iteration can follow in five steps.
const Camera kStrong{100.0, 100.0, 80.0, 60.0, 1.8, 2.5, 0.05, -0.04, 3.0};

TEST(UndistortRayTable, WithoutDistortionOneStepGivesThePinholeRay) {
    const std::vector<float> k = kPinhole.Floats();
    for (const auto& [u, v] : std::initializer_list<std::pair<int, int>>{{0, 0}, {639, 479}, {320, 240}, {17, 401}}) {
        const FQAPI::UndistortedPixel pixel = UndistortPixel(static_cast<float>(u), static_cast<float>(v), k.data());
        EXPECT_EQ(pixel.steps, 1) << u << "," << v;
        EXPECT_LT(pixel.error, 1e-3f);
        EXPECT_EQ(pixel.x, (static_cast<float>(u) - 320.0f) * (1.0f / 520.0f));
        EXPECT_EQ(pixel.y, (static_cast<float>(v) - 240.0f) * (1.0f / 515.0f));
    }
    // The principal point (whole numbers) looks straight ahead: (0, 0) with w = 1.
    std::vector<float> table(3 * 640 * 480, -1.0f);
    ASSERT_TRUE(UndistortRayTable(table.data(), table.size(), 640, 480, k.data()));
    const float* centre = table.data() + 3 * (240 * 640 + 320);
    EXPECT_EQ(centre[0], 0.0f);
    EXPECT_EQ(centre[1], 0.0f);
    EXPECT_EQ(centre[2], 1.0f);
    std::vector<float> camera = kTypical.Floats();
    camera[FQAPI::kIntrinsicCx] = 161.0f;
    camera[FQAPI::kIntrinsicCy] = 119.0f;
    const FQAPI::UndistortedPixel middle = UndistortPixel(161.0f, 119.0f, camera.data());
    EXPECT_EQ(middle.x, 0.0f);
    EXPECT_EQ(middle.y, 0.0f);
}

TEST(UndistortRayTable, MatchesAnIndependentReference) {
    // Every pixel of a 320 x 240 camera: where the iteration stopped below
    // the threshold, its ray reprojects within 0.01 pixel (plus float
    // rounding) and lies on the reference ray.
    const int width = 320, height = 240;
    const std::vector<float> k = kTypical.Floats();
    std::vector<float> table(3 * width * height);
    ASSERT_TRUE(UndistortRayTable(table.data(), table.size(), width, height, k.data()));
    int converged = 0;
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const float* entry = table.data() + 3 * (v * width + u);
            const FQAPI::UndistortedPixel pixel =
                UndistortPixel(static_cast<float>(u), static_cast<float>(v), k.data());
            ASSERT_EQ(entry[0], pixel.x);  // the table is the per-pixel iteration
            ASSERT_EQ(entry[1], pixel.y);
            EXPECT_NEAR(entry[2], 1.0 / std::sqrt(1.0 + entry[0] * entry[0] + entry[1] * entry[1]), 1e-6);
            if (pixel.steps == FQAPI::kUndistortMaxSteps && pixel.error >= 0.01f) {
                continue;
            }
            ++converged;
            ASSERT_LT(ReprojectionError(kTypical, u, v, entry[0], entry[1]), 0.0102) << u << "," << v;
            double rx, ry;
            ReferenceUndistort(kTypical, u, v, &rx, &ry);
            const double tolerance = RayTolerance(kTypical, rx, ry, 0.0102);
            ASSERT_LT(std::hypot(entry[0] - rx, entry[1] - ry), tolerance) << u << "," << v;
        }
    }
    // With this lens the five steps reach 0.01 pixel over most of the image
    // (85 %); the corners stop at the step limit.
    EXPECT_GT(converged, width * height * 3 / 4);
}

TEST(UndistortRayTable, StrongDistortionStopsAtTheStepLimit) {
    const std::vector<float> k = kStrong.Floats();
    const FQAPI::UndistortedPixel corner = UndistortPixel(0.0f, 0.0f, k.data());
    EXPECT_EQ(corner.steps, FQAPI::kUndistortMaxSteps);
    EXPECT_GE(corner.error, 0.01f);  // still far off, and no sixth step
    // The table holds that five-step result.
    std::vector<float> table(3 * 160 * 120);
    ASSERT_TRUE(UndistortRayTable(table.data(), table.size(), 160, 120, k.data()));
    EXPECT_EQ(table[0], corner.x);
    EXPECT_EQ(table[1], corner.y);
}

TEST(UndistortRayTable, RefusesWhatItCannotFill) {
    const std::vector<float> k = kPinhole.Floats();
    std::vector<float> table(3 * 4 * 4, 7.0f);
    EXPECT_FALSE(UndistortRayTable(table.data(), table.size() - 1, 4, 4, k.data()));
    EXPECT_FALSE(UndistortRayTable(table.data(), table.size(), -4, 4, k.data()));
    EXPECT_FALSE(UndistortRayTable(nullptr, table.size(), 4, 4, k.data()));
    EXPECT_FALSE(UndistortRayTable(table.data(), table.size(), 4, 4, nullptr));
    EXPECT_FALSE(UndistortRayTable(table.data(), table.size(), 65536, 65536, k.data()));
    for (float value : table) {
        ASSERT_EQ(value, 7.0f);  // untouched
    }
    EXPECT_TRUE(UndistortRayTable(table.data(), table.size(), 0, 4, k.data()));
    EXPECT_TRUE(UndistortRayTable(table.data(), table.size(), 2, 3, k.data()));  // a smaller image fits
}

TEST(DepthTimesRays, DepthIsTheZDistanceAlongEachRay) {
    const std::vector<float> rays = {0.5f, -0.25f, 0.87f, 0.0f, 0.0f, 1.0f, -1.5f, 2.0f, 0.3f};
    const std::vector<uint16_t> depth = {1000, 0, 1};
    std::vector<float> xyz(9, 99.0f);
    EXPECT_EQ(DepthTimesRays(depth.data(), depth.size(), rays.data(), rays.size(), xyz.data(), xyz.size()), 3u);
    EXPECT_EQ(xyz, (std::vector<float>{500.0f, -250.0f, 1000.0f, 0, 0, 0, -1.5f, 2.0f, 1.0f}));
}

TEST(DepthTimesRays, GoesOnlyAsFarAsEveryBufferHolds) {
    // The depth image grew (a new size) before the table and the XYZ buffer
    // were rebuilt, and the other ways round: never past any of them.
    const struct {
        size_t depth, ray_pixels, xyz_pixels, expected;
    } cases[] = {
        {12, 6, 6, 6}, {6, 12, 12, 6}, {12, 12, 6, 6}, {12, 6, 12, 6}, {0, 4, 4, 0}, {4, 4, 4, 4},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> depth(c.depth, 2);
        std::vector<float> rays(3 * c.ray_pixels, 0.5f);
        std::vector<float> xyz(3 * c.xyz_pixels, 99.0f);
        EXPECT_EQ(DepthTimesRays(depth.data(), depth.size(), rays.data(), rays.size(), xyz.data(), xyz.size()),
                  c.expected);
        for (size_t i = 0; i < xyz.size(); ++i) {
            const float expected = i / 3 >= c.expected ? 0.0f : (i % 3 == 2 ? 2.0f : 1.0f);
            ASSERT_EQ(xyz[i], expected) << "pixel " << i / 3;  // the rest of the buffer is cleared
        }
    }
    std::vector<float> xyz(6, 99.0f);
    EXPECT_EQ(DepthTimesRays(nullptr, 2, nullptr, 6, xyz.data(), xyz.size()), 0u);
    EXPECT_EQ(xyz, std::vector<float>(6, 0.0f));
    EXPECT_EQ(DepthTimesRays(nullptr, 2, nullptr, 6, nullptr, 6), 0u);
}

// The form this processor runs (AVX2 where it has it) gives the portable
// form's bits on every length (tails included), with rays that are
// negative, infinite or not a number: a pixel without depth is +0.
TEST(DepthTimesRays, FormsAgree) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float ray_values[] = {0.0f, -0.0f, 0.25f, -0.6f, 1e-30f, -3.5e7f, nan, inf, -inf, 0.5f, -0.125f};
    const uint16_t depths[] = {0, 1, 2, 1500, 65535, 0, 733};
    for (const size_t pixels : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{640 * 3 + 5}}) {
        std::vector<uint16_t> depth(pixels);
        std::vector<float> rays(3 * pixels);
        for (size_t i = 0; i < pixels; ++i) {
            depth[i] = depths[(i * 5 + pixels) % std::size(depths)];
        }
        for (size_t i = 0; i < rays.size(); ++i) {
            rays[i] = ray_values[(i * 7) % std::size(ray_values)];
        }
        std::vector<float> xyz(3 * pixels + 4, 99.0f);
        std::vector<float> portable(xyz.size(), -99.0f);
        ASSERT_EQ(DepthTimesRays(depth.data(), depth.size(), rays.data(), rays.size(), xyz.data(), xyz.size()), pixels);
        ASSERT_EQ(FQAPI::DepthTimesRaysPortable(depth.data(), depth.size(), rays.data(), rays.size(), portable.data(),
                                                portable.size()),
                  pixels);
        ASSERT_EQ(std::memcmp(xyz.data(), portable.data(), xyz.size() * sizeof(float)), 0) << pixels << " pixels";
        for (size_t i = 0; i < pixels; ++i) {
            for (size_t axis = 0; axis < 3 && depth[i] == 0; ++axis) {
                EXPECT_TRUE(xyz[3 * i + axis] == 0.0f && !std::signbit(xyz[3 * i + axis])) << "pixel " << i;
            }
        }
    }
}

TEST(DepthTimesRays, TableThenProductGiveAPlane) {
    // A plane at Z = 1500 seen through the typical lens: every point's Z is
    // its depth and X / Z, Y / Z its undistorted ray.
    const int width = 32, height = 24;
    const Camera small{30.0, 30.0, 16.0, 12.0, -0.2, 0.05, 0.001, -0.001, 0.0};
    const std::vector<float> k = small.Floats();
    std::vector<float> rays(3 * width * height);
    ASSERT_TRUE(UndistortRayTable(rays.data(), rays.size(), width, height, k.data()));
    std::vector<uint16_t> depth(static_cast<size_t>(width * height), 1500);
    std::vector<float> xyz(rays.size());
    ASSERT_EQ(DepthTimesRays(depth.data(), depth.size(), rays.data(), rays.size(), xyz.data(), xyz.size()),
              depth.size());
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const float* p = xyz.data() + 3 * (v * width + u);
            ASSERT_EQ(p[2], 1500.0f);
            const FQAPI::UndistortedPixel pixel =
                UndistortPixel(static_cast<float>(u), static_cast<float>(v), k.data());
            if (pixel.error >= 0.01f) {
                continue;  // the far corners of this lens need more than five steps
            }
            double rx, ry;
            ReferenceUndistort(small, u, v, &rx, &ry);
            const double tolerance = RayTolerance(small, rx, ry, 0.0102) + 1e-6;  // plus the product's rounding
            ASSERT_LT(std::hypot(p[0] / 1500.0 - rx, p[1] / 1500.0 - ry), tolerance) << u << "," << v;
        }
    }
}

}  // namespace
