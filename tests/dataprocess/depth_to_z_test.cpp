// Radial depth to planar Z ("ApplyDepthToZ").
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/dataprocess/dp_test_util.h"

namespace zqdptest {
namespace {

// A wall at 1500 mm through a distorted lens: its radial depth grows to
// the corners, its Z is the same everywhere, and the centre pixel keeps the
// radial depth.
TEST(DepthToZ, WallThroughADistortedLensIsFlat) {
    const TestCamera camera = DistortedCamera();
    Wall wall;
    Image16 depth;
    Image16 amplitude;
    RenderWall(camera, wall, &depth, &amplitude);
    // The spread matters to the test: with a flat input, a step that merely copied its image would
    // pass the check for a flat Z below.
    ASSERT_GT(depth.At(0, 0), 1700) << "the corners are far off the axis";

    void* h = TofHandle(camera);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
    ZqMat z = kNoImage;
    ZqMat amp = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &z, &amp, nullptr), ZQ_DP_OK);
    ASSERT_EQ(z.rows, camera.height);
    ASSERT_EQ(z.cols, camera.width);
    EXPECT_EQ(z.type, ZQ_MAT_TYPE_16U);
    EXPECT_EQ(z.channels, 1);
    EXPECT_NE(z.data, depth.pixels.data()) << "the host's image is never written";
    EXPECT_EQ(amp.data, amplitude.pixels.data()) << "amplitude is no concern of this step";

    int worst = 0;
    for (int v = 0; v < camera.height; ++v) {
        for (int u = 0; u < camera.width; ++u) {
            // A pixel the step dropped to zero would count as an error of 1500 here, so this also
            // proves that the whole image, borders included, got a Z.
            worst = std::max(worst, std::abs(int(Sample16(z, u, v)) - 1500));
        }
    }
    // Half a millimetre from the rendered depth's rounding, half from Z's.
    EXPECT_LE(worst, 1);
    EXPECT_EQ(Sample16(z, 160, 120), depth.At(160, 120));
    EXPECT_EQ(depth.At(160, 120), 1500);
}

// Undistorting Z afterwards (the host's order: Z first, then the geometry)
// keeps it flat: depth is never interpolated.
TEST(DepthToZ, StaysFlatThroughUndistortion) {
    const TestCamera camera = DistortedCamera();
    Image16 depth;
    Image16 amplitude;
    RenderWall(camera, Wall{}, &depth, &amplitude);
    void* h = TofHandle(camera);
    // ApplyRoiAndBinning is not called in this test, so the 1.3 set here can only act through
    // ApplyUndistort.
    ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.3f, 1.0f, 0, 0, 0, 0), ZQ_DP_OK);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
    ZqMat z = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &z, nullptr, nullptr), ZQ_DP_OK);
    int valid = 0;
    for (int v = 0; v < z.rows; ++v) {
        for (int u = 0; u < z.cols; ++u) {
            const int value = Sample16(z, u, v);
            // Zero marks a pixel without depth and is left out of the flatness check; the count of
            // valid pixels below keeps an image of zeros from passing. Blending such a zero with a
            // neighbour of 1500 would give a value in between, such as 750, and fail the
            // assertion.
            if (value != 0) {
                ++valid;
                ASSERT_LE(std::abs(value - 1500), 1) << u << "," << v;
            }
        }
    }
    // The wider field of view leaves the corners outside the lens's image.
    EXPECT_GT(valid, z.rows * z.cols * 7 / 10);
    EXPECT_LT(valid, z.rows * z.cols);
}

// One depth pixel, the three arguments ApplyDepthToZ gets for it, and the Z expected back. A limit
// of 0 sets no bound: 1500 passes with a maximum of 0.
struct ValueCase {
    const char* what;
    int u;  // column of a 201 x 1 camera with fx 100 and cx 100: u 100 is on the axis, u 200 at 45 degrees
    uint16_t depth;
    int offset;
    int min_depth;
    int max_depth;
    uint16_t z;
};

TEST(DepthToZ, ValueRules) {
    // At u 200 the ray has x = (200 - 100) / 100 = 1, so Z is depth / sqrt(1 + 1): 2000 gives
    // 1414.2, rounded to 1414. With 1990 and offset 10 the sum is again 2000; adding the offset
    // after the division would give 1417. Depth 2800 exceeds the maximum of 2000 but its Z of 1980
    // does not, so it stays, while 3000 gives 2121 and becomes 0. 65000 + 2000 = 67000 is clamped
    // to 65535 rather than wrapping to 1464.
    const ValueCase cases[] = {
        {"zero stays zero, whatever the offset", 100, 0, 100, 0, 0, 0},
        {"on the axis Z is the depth", 100, 1500, 0, 0, 0, 1500},
        {"the offset is added to the depth", 100, 1500, 25, 0, 0, 1525},
        {"at 45 degrees Z is depth / sqrt 2", 200, 2000, 0, 0, 0, 1414},
        {"the offset before the division", 200, 1990, 10, 0, 0, 1414},
        {"below zero after the offset", 100, 1500, -1600, 0, 0, 0},
        {"below the minimum", 100, 1500, 0, 1600, 0, 0},
        {"above the maximum", 200, 3000, 0, 0, 2000, 0},
        {"the range is judged on Z", 200, 2800, 0, 0, 2000, 1980},
        {"the limits themselves are kept", 100, 1500, 0, 1500, 1500, 1500},
        {"saturated to 16 bits", 100, 65000, 2000, 0, 0, 65535},
        {"saturated within a wide range", 100, 65000, 2000, 0, 70000, 65535},
    };
    TestCamera camera;
    camera.width = 201;
    camera.height = 1;
    camera.fx = camera.fy = 100.0;
    camera.cx = 100.0;
    camera.cy = 0.0;
    void* h = TofHandle(camera);
    for (const ValueCase& c : cases) {
        // The handle is shared by all cases, so each one sets a fresh source; otherwise it would
        // start from the Z the case before it left behind.
        Image16 depth(camera.width, camera.height, 1, 0);
        depth.At(c.u, 0) = c.depth;
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyDepthToZ(h, c.offset, c.min_depth, c.max_depth), ZQ_DP_OK) << c.what;
        ZqMat z = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &z, nullptr, nullptr), ZQ_DP_OK);
        EXPECT_EQ(Sample16(z, c.u, 0), c.z) << c.what;
        // Columns 100 and 200 are the two the cases use; the one not under test was left at zero,
        // and an offset must not turn it into a depth.
        EXPECT_EQ(Sample16(z, c.u == 100 ? 200 : 100, 0), 0) << c.what << ": a zero neighbour stays zero";
    }
}

TEST(DepthToZ, NeedsTheCameraAndADepthImageOfItsSize) {
    const TestCamera camera = DistortedCamera();
    void* bare = nullptr;
    ASSERT_EQ(Dp().GetHandle(&bare), ZQ_DP_OK);
    Image16 depth(camera.width, camera.height, 1, 1000);
    ASSERT_EQ(Dp().SetSrcImage(bare, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyDepthToZ(bare, 0, 0, 0), ZQ_DP_E_ORDER) << "no ToF camera";

    void* h = TofHandle(camera);
    EXPECT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_E_ORDER) << "no frame yet";
    Image16 amplitude(camera.width, camera.height, 1, 1000);
    ASSERT_EQ(Dp().SetSrcImage(h, kNoImage, amplitude.Mat(), kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_E_ORDER) << "no depth in the frame";

    // Only the width differs from the camera's, so a check of the height alone would not catch it.
    Image16 small(camera.width / 2, camera.height, 1, 1000);
    ASSERT_EQ(Dp().SetSrcImage(h, small.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_E_SIZE);
    ZqMat out = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
    EXPECT_EQ(out.data, small.pixels.data()) << "a failed step leaves the image as it was";
    EXPECT_EQ(out.cols, camera.width / 2);

    Image8 bytes(camera.width, camera.height, 1, 10);
    // The size matches the camera, which leaves the 8-bit type as the sole reason for refusal.
    ASSERT_EQ(Dp().SetSrcImage(h, bytes.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_E_ARGUMENT) << "depth is 16-bit";
}

}  // namespace
}  // namespace zqdptest
