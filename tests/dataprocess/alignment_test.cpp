// Depth-colour alignment ("ApplyRgbD", "ApplyRgbtoD"): a box before a wall,
// seen by a distorted ToF camera and by a colour camera of twice its
// resolution, turned and moved by known extrinsics.  The library's results
// are checked against the scene itself, cast from each camera.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/dataprocess/dp_test_util.h"

namespace zqdptest {
namespace {

std::vector<Panel> BoxBeforeWall() {
    Panel wall;
    wall.z = 1500.0;
    Panel box;
    box.z = 900.0;
    box.x0 = -150.0;
    box.x1 = 160.0;
    box.y0 = -110.0;
    box.y1 = 90.0;
    box.amplitude = 900;
    box.blue = 200;
    return {box, wall};
}

ColourRig TurnedColourCamera() {
    ColourRig rig;
    rig.camera.width = 640;
    rig.camera.height = 480;
    rig.camera.fx = 520.0;
    rig.camera.fy = 521.0;
    rig.camera.cx = 319.5;
    rig.camera.cy = 239.5;
    rig.camera.d = {-0.05, 0.01, 0.0004, -0.0002, 0.0};
    const double angle = 2.0 * M_PI / 180.0;  // about the y axis
    rig.r = {std::cos(angle), 0.0, std::sin(angle), 0.0, 1.0, 0.0, -std::sin(angle), 0.0, std::cos(angle)};
    rig.t = {25.0, -3.0, 2.0};
    return rig;
}

struct Fixture {
    TestCamera tof = DistortedCamera();
    ColourRig rig = TurnedColourCamera();
    std::vector<Panel> panels = BoxBeforeWall();
    Image16 depth;
    Image16 amplitude;
    Image8 colour;

    Fixture() {
        RenderPanels(tof, panels, &depth, &amplitude);
        RenderPanelColours(rig, panels, &colour);
    }

    void* Handle() const {
        void* h = TofHandle(tof);
        auto k = rig.camera.K();
        auto d = rig.camera.d;
        auto r = rig.r;
        auto t = rig.t;
        EXPECT_EQ(Dp().InitRgbIntri(&h, k.data(), d.data(), r.data(), t.data(), rig.camera.width, rig.camera.height),
                  ZQ_DP_OK);
        return h;
    }

    // What the colour camera, as a pinhole of intrinsics `in`, sees at pixel
    // (u, v): the point (ToF frame) and its panel.
    bool ColourPinholeSees(const Intrinsics& in, double u, double v, Point3* point, const Panel** panel) const {
        const double x = (u - in.k[2]) / in.k[0];
        const double y = (v - in.k[3]) / in.k[1];
        const Point3 origin = rig.ToTof(Point3{});
        const Point3 far = rig.ToTof(Point3{x, y, 1.0});
        return Hit(panels, origin, Point3{far.x - origin.x, far.y - origin.y, far.z - origin.z}, point, panel);
    }

    // Whether the ToF camera sees `point` unhidden and inside its image,
    // as it is after undistortion or as it comes from the lens.
    bool TofSees(const Point3& point, bool undistorted) const {
        Point3 first;
        const Panel* panel = nullptr;
        if (!Hit(panels, Point3{}, point, &first, &panel) || std::fabs(first.z - point.z) > 1e-6) {
            return false;
        }
        TestCamera lens = tof;
        if (undistorted) {
            lens.d = {};
        }
        double u = 0.0;
        double v = 0.0;
        lens.Project(point.x / point.z, point.y / point.z, &u, &v);
        return u >= 0.5 && v >= 0.5 && u <= tof.width - 1.5 && v <= tof.height - 1.5;
    }

    // Whether the colour camera (with its distortion) sees `point` unhidden
    // and inside its image.
    bool ColourSees(const Point3& point) const {
        const Point3 origin = rig.ToTof(Point3{});
        Point3 first;
        const Panel* panel = nullptr;
        if (!Hit(panels, origin, Point3{point.x - origin.x, point.y - origin.y, point.z - origin.z}, &first, &panel) ||
            std::fabs(first.z - point.z) > 1e-6) {
            return false;
        }
        const Point3 c = rig.ToColour(point);
        double u = 0.0;
        double v = 0.0;
        rig.camera.Project(c.x / c.z, c.y / c.z, &u, &v);
        return u >= 0.5 && v >= 0.5 && u <= rig.camera.width - 1.5 && v <= rig.camera.height - 1.5;
    }
};

// Mode 1: Z moved into the colour camera lands where the colour camera sees
// that surface, within a pixel, nearest first; the amplitude comes along;
// size and intrinsics are the colour camera's.  With the depth undistorted
// first (the SDK's order) and without.
TEST(Alignment, DepthMovedIntoColourLandsOnTheColourCamerasPixels) {
    Fixture f;
    for (bool undistort_first : {true, false}) {
        SCOPED_TRACE(undistort_first ? "depth undistorted first" : "depth still distorted");
        void* h = f.Handle();
        const int steps = ZQ_DP_STEP_RGBD | (undistort_first ? ZQ_DP_STEP_UNDISTORT : 0);
        int width = 0;
        int height = 0;
        ASSERT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, steps), ZQ_DP_OK);
        EXPECT_EQ(width, f.rig.camera.width);
        EXPECT_EQ(height, f.rig.camera.height);
        const Intrinsics in = OutputIntrinsics(h, IMAGE_SELECT_3D, steps);
        EXPECT_EQ(in.k[0], f.rig.camera.fx) << "the colour camera's intrinsics";
        EXPECT_EQ(in.k[1], f.rig.camera.fy);
        EXPECT_EQ(in.k[2], f.rig.camera.cx);
        EXPECT_EQ(in.k[3], f.rig.camera.cy);
        for (double coefficient : in.d) {
            EXPECT_EQ(coefficient, 0.0) << "as the colour image is after its undistortion";
        }

        ASSERT_EQ(Dp().SetSrcImage(h, f.depth.Mat(), f.amplitude.Mat(), kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
        if (undistort_first) {
            ASSERT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        }
        ASSERT_EQ(Dp().ApplyRgbD(h), ZQ_DP_OK);
        ZqMat z = kNoImage;
        ZqMat a = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &z, &a, nullptr), ZQ_DP_OK);
        ASSERT_EQ(z.cols, width);
        ASSERT_EQ(z.rows, height);
        ASSERT_EQ(a.cols, width);
        ASSERT_EQ(a.rows, height);

        int seen = 0;
        int covered = 0;
        int wrong = 0;
        for (int v = 0; v < height; ++v) {
            for (int u = 0; u < width; ++u) {
                const int value = Sample16(z, u, v);
                // The truth within a pixel: one of the 3 x 3 around it.  The
                // depth's own undistortion (nearest sample) moves an edge by
                // up to half a depth pixel first: a colour pixel here.
                const int reach = undistort_first ? 2 : 1;
                bool matches = false;
                for (int dv = -reach; dv <= reach && !matches; ++dv) {
                    for (int du = -reach; du <= reach && !matches; ++du) {
                        Point3 point;
                        const Panel* panel = nullptr;
                        if (!f.ColourPinholeSees(in, u + du, v + dv, &point, &panel)) {
                            continue;
                        }
                        const double truth = f.rig.ToColour(point).z;
                        matches = std::fabs(value - truth) <= 0.005 * truth + 1.0;
                        // The amplitude of the depth that landed (blended
                        // along the box's outline by the undistortion).
                        matches = matches && (Sample16(a, u, v) == panel->amplitude ||
                                              (undistort_first && Sample16(a, u, v) > 300 && Sample16(a, u, v) < 900));
                    }
                }
                Point3 point;
                const Panel* panel = nullptr;
                const bool visible = f.ColourPinholeSees(in, u, v, &point, &panel) && f.TofSees(point, undistort_first);
                seen += visible;
                if (value != 0) {
                    covered += visible;
                    wrong += !matches;
                } else {
                    EXPECT_EQ(Sample16(a, u, v), 0) << "amplitude only where depth landed";
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "every moved depth lies within a pixel of the surface the colour camera sees there";
        EXPECT_GT(seen, width * height / 2);
        EXPECT_GE(covered, seen * 98 / 100) << "the depth image covers what both cameras see";
    }
}

// Mode 2: colour sampled into the depth geometry shows, at every depth
// pixel, the colour of the scene point that pixel sees (where the colour
// camera sees it too); pixels without depth are black.  The same for a
// depth along the rays and for Z, undistorted or not.
TEST(Alignment, ColourMovedIntoDepthMatchesTheScene) {
    Fixture f;
    for (int v = 100; v < 110; ++v) {
        for (int u = 40; u < 50; ++u) {
            f.depth.At(u, v) = 0;  // a hole in the depth
        }
    }
    for (int variant = 0; variant < 4; ++variant) {
        const bool planar = (variant & 1) != 0;
        const bool undistorted = (variant & 2) != 0;
        SCOPED_TRACE(testing::Message() << (planar ? "Z" : "depth along the rays")
                                        << (undistorted ? ", undistorted" : ", distorted"));
        void* h = f.Handle();
        int width = 0;
        int height = 0;
        ASSERT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_2D, &width, &height, ZQ_DP_STEP_RGB_TO_D), ZQ_DP_OK);
        EXPECT_EQ(width, f.tof.width);
        EXPECT_EQ(height, f.tof.height);
        const Intrinsics reported = OutputIntrinsics(h, IMAGE_SELECT_2D, ZQ_DP_STEP_RGB_TO_D);
        EXPECT_EQ(reported.k[0], f.tof.fx) << "the depth camera's intrinsics";
        EXPECT_EQ(reported.k[3], f.tof.cy);

        ASSERT_EQ(Dp().SetSrcImage(h, f.depth.Mat(), f.amplitude.Mat(), f.colour.Mat()), ZQ_DP_OK);
        if (planar) {
            ASSERT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
        }
        if (undistorted) {
            ASSERT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        }
        ASSERT_EQ(Dp().ApplyRgbtoD(h), ZQ_DP_OK);
        ZqMat d = kNoImage;
        ZqMat c = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &d, nullptr, &c), ZQ_DP_OK);
        ASSERT_EQ(c.cols, d.cols);
        ASSERT_EQ(c.rows, d.rows);
        ASSERT_EQ(c.channels, 3);
        ASSERT_EQ(c.type, ZQ_MAT_TYPE_8U);
        const uint8_t* rgb = static_cast<const uint8_t*>(c.data);
        // The ray of a depth pixel, through the lens or after undistortion.
        auto ray = [&](double u, double v, double* x, double* y) {
            if (undistorted) {
                *x = (u - f.tof.cx) / f.tof.fx;
                *y = (v - f.tof.cy) / f.tof.fy;
            } else {
                f.tof.Ray(u, v, x, y);
            }
        };

        int checked = 0;
        int wrong_panel = 0;
        int off_colour = 0;
        for (int v = 1; v + 1 < d.rows; ++v) {
            for (int u = 1; u + 1 < d.cols; ++u) {
                const uint8_t* pixel = rgb + (size_t(v) * c.cols + u) * 3;
                if (Sample16(d, u, v) == 0) {
                    EXPECT_EQ(pixel[0] + pixel[1] + pixel[2], 0) << "black without depth at " << u << "," << v;
                    continue;
                }
                double x = 0.0;
                double y = 0.0;
                ray(u, v, &x, &y);
                Point3 point;
                const Panel* panel = nullptr;
                ASSERT_TRUE(Hit(f.panels, Point3{}, Point3{x, y, 1.0}, &point, &panel));
                // Away from the box's outline (its neighbours see the same
                // panel) and where the colour camera sees the point.
                bool inside = f.ColourSees(point);
                for (int dv = -1; dv <= 1 && inside; ++dv) {
                    for (int du = -1; du <= 1 && inside; ++du) {
                        Point3 other;
                        const Panel* near = nullptr;
                        double nx = 0.0;
                        double ny = 0.0;
                        ray(u + du, v + dv, &nx, &ny);
                        inside = Hit(f.panels, Point3{}, Point3{nx, ny, 1.0}, &other, &near) && near == panel;
                    }
                }
                if (!inside) {
                    continue;
                }
                ++checked;
                uint8_t expected[3];
                PanelColour(*panel, point, expected);
                wrong_panel += pixel[2] != expected[2];
                off_colour += std::abs(pixel[0] - expected[0]) > 4 || std::abs(pixel[1] - expected[1]) > 4;
            }
        }
        EXPECT_GT(checked, d.rows * d.cols / 2);
        EXPECT_EQ(wrong_panel, 0) << "every pixel shows its own panel";
        EXPECT_LE(off_colour, checked / 50) << "and the colour of its place on it";
    }
}

// Mode 1 on a depth image cut to one row, one column or one pixel: each
// depth pixel covers the one colour pixel it lands on (the two cameras
// alike and in one place), as it does in an image of two rows.
TEST(Alignment, DepthOfOneRowOrColumnCoversItsOwnPixels) {
    struct RegionCase {
        int x0;
        int y0;
        int x1;
        int y1;
    };
    const RegionCase cases[] = {{0, 24, 64, 25}, {32, 0, 33, 48}, {32, 24, 33, 25}, {0, 24, 64, 26}, {5, 7, 6, 9}};
    TestCamera camera;
    camera.width = 64;
    camera.height = 48;
    camera.fx = 60.0;
    camera.fy = 61.0;
    camera.cx = 31.5;
    camera.cy = 23.5;
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "region " << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1);
        void* h = TofHandle(camera);
        auto k = camera.K();
        auto d = camera.d;
        double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        double t[3] = {0.0, 0.0, 0.0};
        ASSERT_EQ(Dp().InitRgbIntri(&h, k.data(), d.data(), r, t, camera.width, camera.height), ZQ_DP_OK);
        ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 1.0f, c.x0, c.y0, c.x1, c.y1), ZQ_DP_OK);
        Image16 depth(camera.width, camera.height, 1, 1000);
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyRgbD(h), ZQ_DP_OK);
        ZqMat z = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &z, nullptr, nullptr), ZQ_DP_OK);
        ASSERT_EQ(z.cols, camera.width);
        ASSERT_EQ(z.rows, camera.height);
        int outside = 0;
        int missing = 0;
        for (int v = 0; v < z.rows; ++v) {
            for (int u = 0; u < z.cols; ++u) {
                const bool inside = u >= c.x0 && u < c.x1 && v >= c.y0 && v < c.y1;
                const int value = Sample16(z, u, v);
                outside += !inside && value != 0;
                missing += inside && value == 0;
            }
        }
        EXPECT_EQ(outside, 0) << "colour pixels filled beyond the region's own";
        EXPECT_EQ(missing, 0);
    }
}

TEST(Alignment, NeedsItsCamerasAndImages) {
    Fixture f;
    void* tof_only = TofHandle(f.tof);
    ASSERT_EQ(Dp().SetSrcImage(tof_only, f.depth.Mat(), f.amplitude.Mat(), f.colour.Mat()), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRgbD(tof_only), ZQ_DP_E_ORDER) << "no colour camera";
    EXPECT_EQ(Dp().ApplyRgbtoD(tof_only), ZQ_DP_E_ORDER);
    int width = 0;
    int height = 0;
    EXPECT_EQ(Dp().GetImageSize(tof_only, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_RGBD), ZQ_DP_E_ORDER);

    // A camera without colour: the SDK sends 0 x 0.
    double zeros[9] = {};
    double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(Dp().InitRgbIntri(&tof_only, zeros, zeros, identity, zeros, 0, 0), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRgbD(tof_only), ZQ_DP_E_SIZE);
    EXPECT_EQ(Dp().GetImageSize(tof_only, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_RGBD), ZQ_DP_E_SIZE);

    void* h = f.Handle();
    ASSERT_EQ(Dp().SetSrcImage(h, kNoImage, f.amplitude.Mat(), f.colour.Mat()), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRgbD(h), ZQ_DP_E_ORDER) << "no depth to move";
    EXPECT_EQ(Dp().ApplyRgbtoD(h), ZQ_DP_E_ORDER) << "no depth to sample for";
    ASSERT_EQ(Dp().SetSrcImage(h, f.depth.Mat(), f.amplitude.Mat(), kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRgbtoD(h), ZQ_DP_E_ORDER) << "no colour image";
    Image8 small(100, 80, 3, 9);
    ASSERT_EQ(Dp().SetSrcImage(h, f.depth.Mat(), f.amplitude.Mat(), small.Mat()), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRgbtoD(h), ZQ_DP_E_SIZE) << "a colour image not of its camera's size";
    Image16 odd_amplitude(10, 10, 1, 300);
    ASSERT_EQ(Dp().SetSrcImage(h, f.depth.Mat(), odd_amplitude.Mat(), kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRgbD(h), ZQ_DP_E_SIZE) << "the amplitude comes along and must fit";
    ZqMat d = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &d, nullptr, nullptr), ZQ_DP_OK);
    EXPECT_EQ(d.data, f.depth.pixels.data()) << "a refused step changes nothing";
}

}  // namespace
}  // namespace zqdptest
