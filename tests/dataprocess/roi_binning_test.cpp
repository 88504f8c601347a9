// Region and binning ("InitRoiAndBinning", "ApplyRoiAndBinning").
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/dataprocess/dp_test_util.h"

namespace zqdptest {
namespace {

// One request and the size it must give. The end corner is exclusive, so columns 10 to 310 are 300
// wide, and four zeros stand for the whole image.
struct CutCase {
    float factor;
    int x0, y0, x1, y1;
    int width, height;
};

// Sum-weighted centre of the amplitude above the ground in a window.
void Centroid(const ZqMat& image, double u0, double v0, double radius, double* u, double* v) {
    // The window is clamped to the image, so a patch near an edge is still measured. If no
    // amplitude lies inside, both results are -1, which fails the comparison in the caller instead
    // of dividing by zero.
    double sum = 0.0, su = 0.0, sv = 0.0;
    for (int y = std::max(0, int(v0 - radius)); y <= std::min(image.rows - 1, int(v0 + radius)); ++y) {
        for (int x = std::max(0, int(u0 - radius)); x <= std::min(image.cols - 1, int(u0 + radius)); ++x) {
            const double a = Sample16(image, x, y);
            sum += a;
            su += a * x;
            sv += a * y;
        }
    }
    *u = sum > 0 ? su / sum : -1.0;
    *v = sum > 0 ? sv / sum : -1.0;
}

// For each factor and region: the size the library announces is the size it
// delivers, and small bright patches of the scene land in the cut image where
// the announced intrinsics project them.
TEST(RoiAndBinning, SizesAndIntrinsicsFollowTheCut) {
    // Bins that are not full are dropped: the region from 3,1 to 318,239 is 315 x 238, and a
    // quarter of that is 78.75 x 59.5, expected as 78 x 59.
    const CutCase cases[] = {
        {1.0f, 0, 0, 0, 0, 320, 240},     {0.5f, 0, 0, 0, 0, 160, 120},      {0.25f, 0, 0, 0, 0, 80, 60},
        {0.5f, 0, 0, 320, 240, 160, 120}, {1.0f, 10, 6, 310, 230, 300, 224}, {0.5f, 10, 6, 310, 230, 150, 112},
        {0.25f, 3, 1, 318, 239, 78, 59},
    };
    const TestCamera camera = DistortedCamera();
    // Two 40 mm patches on a black wall, one near the middle, one where the
    // lens bends most.
    const double patches[][2] = {{150.0, -100.0}, {-390.0, 260.0}};
    Image16 depth;
    Image16 amplitude(camera.width, camera.height);
    for (const auto& patch : patches) {
        Wall wall;
        wall.x0 = patch[0] - 20.0;
        wall.x1 = patch[0] + 20.0;
        wall.y0 = patch[1] - 20.0;
        wall.y1 = patch[1] + 20.0;
        // A black surround lets the two renderings be added, and leaves the centroid window with
        // amplitude from the patch alone.
        wall.outside = 0.0;
        Image16 one;
        // Each pass renders into the same depth image, so the last one stays. That is enough here,
        // because only the size and type of the depth output are checked.
        RenderWall(camera, wall, &depth, &one);
        for (size_t i = 0; i < one.pixels.size(); ++i) {
            amplitude.pixels[i] = uint16_t(amplitude.pixels[i] + one.pixels[i]);
        }
    }
    for (const CutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor << " region " << c.x0 << "," << c.y0 << " " << c.x1
                                        << "," << c.y1);
        void* h = TofHandle(camera);
        ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, c.factor, c.x0, c.y0, c.x1, c.y1), ZQ_DP_OK);
        int width = 0;
        int height = 0;
        // The size is asked for before any image is set, so it comes from the set-up alone; the
        // delivered images are compared with the same numbers below.
        ASSERT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_ROI_BINNING), ZQ_DP_OK);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        const Intrinsics cut = OutputIntrinsics(h, IMAGE_SELECT_3D, ZQ_DP_STEP_ROI_BINNING);
        // Lens coefficients act on normalised ray coordinates, which do not depend on pixel size
        // or origin, so only the focal lengths and the centre may change.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(cut.d[i], camera.d[size_t(i)]) << "cutting and binning keep the lens";
        }

        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ZqMat d = kNoImage;
        ZqMat a = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &d, &a, nullptr), ZQ_DP_OK);
        EXPECT_EQ(d.cols, c.width);
        EXPECT_EQ(d.rows, c.height);
        EXPECT_EQ(a.cols, c.width);
        EXPECT_EQ(a.rows, c.height);
        EXPECT_EQ(d.type, ZQ_MAT_TYPE_16U);
        EXPECT_EQ(a.channels, 1);

        const double n = 1.0 / c.factor;
        for (const auto& patch : patches) {
            double u = 0.0;
            double v = 0.0;
            // Dividing by the wall distance of 1500 mm turns millimetres into a normalised ray:
            // 150 mm becomes 0.1.
            ProjectWith(cut, patch[0] / 1500.0, patch[1] / 1500.0, &u, &v);
            double cu = 0.0;
            double cv = 0.0;
            // The search radius shrinks with the patch: 10 pixels at full size, 6 with 2x2 bins
            // and 4 with 4x4 bins.
            Centroid(a, u, v, 8.0 / n + 2.0, &cu, &cv);
            // The tolerance is in output pixels. With 4x4 bins, bin k is centred on source pixel
            // 4k + 1.5, so intrinsics that only scaled the centre would be off by 0.375 and fail.
            EXPECT_NEAR(cu, u, 0.25) << "patch " << patch[0] << "," << patch[1];
            EXPECT_NEAR(cv, v, 0.25) << "patch " << patch[0] << "," << patch[1];
        }
    }
}

// The same block is fed in as depth and as amplitude, so each case shows how the two treat zeros
// differently.
struct BlockCase {
    const char* what;
    float factor;
    std::vector<uint16_t> block;  // row-major, n x n
    uint16_t depth;
    uint16_t amplitude;
};

// Depth bins average only valid samples; amplitude bins are plain means.
TEST(RoiAndBinning, InvalidDepthNeverLowersTheMean) {
    // For the valid pair, depth is 2002 / 2 = 1001, while amplitude is 2002 / 4 = 500.5, expected
    // as 501. In the rounded case 11 / 4 = 2.75 gives 3 for both.
    const BlockCase cases[] = {
        {"one hole", 0.5f, {1000, 1000, 0, 1000}, 1000, 750},
        {"one valid sample", 0.5f, {0, 700, 0, 0}, 700, 175},
        {"no valid sample", 0.5f, {0, 0, 0, 0}, 0, 0},
        {"mean of the valid pair", 0.5f, {1000, 0, 1002, 0}, 1001, 501},
        {"rounded", 0.5f, {1, 2, 3, 5}, 3, 3},
        {"4x4 with one sample", 0.25f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4800, 0, 0, 0, 0, 0}, 4800, 300},
    };
    for (const BlockCase& c : cases) {
        const int n = int(std::lround(1.0 / c.factor));
        TestCamera camera;
        camera.width = 2 * n;  // the block, and beside it a full block of 4000
        camera.height = n;
        camera.cx = camera.width / 2.0;
        camera.cy = n / 2.0;
        Image16 depth(camera.width, camera.height, 1, 4000);
        for (int v = 0; v < n; ++v) {
            for (int u = 0; u < n; ++u) {
                depth.At(u, v) = c.block[size_t(v * n + u)];
            }
        }
        Image16 amplitude = depth;
        void* h = TofHandle(camera);
        ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, c.factor, 0, 0, 0, 0), ZQ_DP_OK);
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ZqMat d = kNoImage;
        ZqMat a = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &d, &a, nullptr), ZQ_DP_OK);
        // The sizes are asserted, not just expected, because the samples at columns 0 and 1 are
        // read next.
        ASSERT_EQ(d.cols, 2);
        ASSERT_EQ(d.rows, 1);
        EXPECT_EQ(Sample16(d, 0, 0), c.depth) << c.what;
        EXPECT_EQ(Sample16(a, 0, 0), c.amplitude) << c.what;
        // The neighbouring bin must stay at exactly 4000, which shows that no sample crosses a bin
        // border.
        EXPECT_EQ(Sample16(d, 1, 0), 4000) << c.what;
    }
}

TEST(RoiAndBinning, HolesAnywhereKeepAFlatDepthFlat) {
    TestCamera camera;
    Image16 depth(camera.width, camera.height, 1, 1234);
    // The fixed seed gives the same holes on every run, about 40 percent of the samples.
    std::mt19937 random(7);
    for (uint16_t& sample : depth.pixels) {
        if (random() % 10 < 4) {
            sample = 0;
        }
    }
    for (float factor : {0.5f, 0.25f}) {
        void* h = TofHandle(camera);
        ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, factor, 0, 0, 0, 0), ZQ_DP_OK);
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ZqMat d = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &d, nullptr, nullptr), ZQ_DP_OK);
        int valid = 0;
        for (int v = 0; v < d.rows; ++v) {
            for (int u = 0; u < d.cols; ++u) {
                const int value = Sample16(d, u, v);
                // The mean of equal samples is that sample, so any value other than 0 or 1234
                // means a hole was averaged in.
                ASSERT_TRUE(value == 0 || value == 1234) << value << " at " << u << "," << v;
                valid += value != 0;
            }
        }
        // A 2x2 bin is empty only when all four samples are holes, about 0.4^4 or 2.6 percent of
        // bins, so 80 percent leaves a wide margin.
        EXPECT_GT(valid, d.rows * d.cols * 8 / 10);
    }
}

TEST(RoiAndBinning, ColourBinsAreMeansPerChannel) {
    TestCamera camera;
    camera.width = 4;
    camera.height = 2;
    Image8 colour(4, 2, 3);
    // The left bin takes entries 0, 1, 4 and 5: blue is 100 / 4 = 25 and red is 400 / 4 = 100.
    // Zeros count in colour, so the right bin is 16 / 4 = 4.
    const uint8_t bgr[8][3] = {{10, 100, 200}, {20, 100, 0}, {0, 0, 0}, {4, 4, 4},
                               {30, 100, 200}, {40, 100, 0}, {8, 8, 8}, {4, 4, 4}};
    for (int i = 0; i < 8; ++i) {
        for (int c = 0; c < 3; ++c) {
            colour.At(i % 4, i / 4, c) = bgr[i][c];
        }
    }
    void* h = nullptr;
    SetColourCamera(&h, camera);
    ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_2D, 1.0f, 0.5f, 0, 0, 0, 0), ZQ_DP_OK);
    ASSERT_EQ(Dp().SetSrcImage(h, kNoImage, kNoImage, colour.Mat()), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_2D), ZQ_DP_OK);
    ZqMat out = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, nullptr, nullptr, &out), ZQ_DP_OK);
    ASSERT_EQ(out.cols, 2);
    ASSERT_EQ(out.rows, 1);
    ASSERT_EQ(out.channels, 3);
    ASSERT_EQ(out.type, ZQ_MAT_TYPE_8U);
    // The output is a single row, so its two pixels of three channels can be read as six
    // consecutive bytes.
    const uint8_t* p = static_cast<const uint8_t*>(out.data);
    const uint8_t expected[6] = {25, 100, 100, 4, 4, 4};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(p[i], expected[i]) << i;
    }
}

TEST(RoiAndBinning, FactorsAndRegionsAreChecked) {
    const TestCamera camera;
    void* h = TofHandle(camera);
    // None of these is a usable factor: 1 / 0.3 is not a whole bin side, 2.0 would enlarge, and
    // the rest are zero, negative or not a number.
    for (float factor : {0.3f, 2.0f, 0.0f, -0.5f, NAN}) {
        EXPECT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, factor, 0, 0, 0, 0), ZQ_DP_E_ARGUMENT) << factor;
    }
    EXPECT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 1.0f, -1, 0, 100, 100), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 1.0f, 50, 0, 40, 100), ZQ_DP_E_ARGUMENT);
    // Zeros mean the whole image only when all four are zero; here they are an end that lies
    // before the start.
    EXPECT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 1.0f, 5, 5, 0, 0), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT(7), 1.0f, 1.0f, 0, 0, 0, 0), ZQ_DP_E_ARGUMENT);
    // The end is exclusive, so 320 would still fit and 321 is the first value that does not. This
    // depends on the camera, hence the size error instead of the argument error.
    EXPECT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 1.0f, 0, 0, 321, 240), ZQ_DP_E_SIZE)
        << "beyond the camera's width";
    // Three columns in bins of four would leave an output with no columns.
    EXPECT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 0.25f, 0, 0, 3, 240), ZQ_DP_E_SIZE)
        << "narrower than one bin";
    // The failures kept the last good set-up: the whole image.
    int width = 0;
    int height = 0;
    ASSERT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_ROI_BINNING), ZQ_DP_OK);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);

    // A region given before the camera is checked when it is used.
    void* early = nullptr;
    // Without a camera there is nothing to measure the region against, so 640 x 480 is accepted
    // here and refused once the 320 x 240 camera is known.
    ASSERT_EQ(Dp().InitRoiAndBinning(&early, IMAGE_SELECT_3D, 1.0f, 0.5f, 0, 0, 640, 480), ZQ_DP_OK);
    auto k = camera.K();
    auto d = camera.d;
    ASSERT_EQ(Dp().InitTofIntri(&early, k.data(), d.data(), camera.width, camera.height), ZQ_DP_OK);
    EXPECT_EQ(Dp().GetImageSize(early, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_ROI_BINNING), ZQ_DP_E_SIZE);
    Image16 depth(camera.width, camera.height, 1, 1000);
    // Setting the image succeeds despite the bad region; the error comes from the step that uses
    // it.
    ASSERT_EQ(Dp().SetSrcImage(early, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRoiAndBinning(early, IMAGE_SELECT_3D), ZQ_DP_E_SIZE);
}

// The region is in the camera's pixels: an image already cut is not cut again.
TEST(RoiAndBinning, AnImageIsCutOnce) {
    const TestCamera camera;
    void* h = TofHandle(camera);
    ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 0.5f, 0, 0, 0, 0), ZQ_DP_OK);
    Image16 depth(camera.width, camera.height, 1, 1000);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
    // The first call left a 160 x 120 image, which no longer matches the 320 x 240 camera, so the
    // second is refused.
    EXPECT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_E_SIZE);
    ZqMat d = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &d, nullptr, nullptr), ZQ_DP_OK);
    // The refused call must leave the first result in place: 160 columns, not 80.
    EXPECT_EQ(d.cols, 160);
}

}  // namespace
}  // namespace zqdptest
