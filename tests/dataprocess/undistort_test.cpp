// Undistortion ("ApplyUndistort") and the output geometry the host is told
// ("GetImageSize", "GetIntrinsicParams").
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "tests/dataprocess/dp_test_util.h"

namespace zqdptest {
namespace {

// Largest distance between where the wall's four edges cross the image and
// where the output intrinsics project them, over the lines well inside each
// edge.  `crossed` counts the lines that were measured.
double EdgeError(const ZqMat& amplitude, const Intrinsics& in, const Wall& wall, int* crossed) {
    // Stays 0 when no line is measured, so a caller must look at `crossed` too before trusting a
    // small result.
    double worst = 0.0;
    *crossed = 0;
    double left = 0, top = 0, right = 0, bottom = 0;
    // Without distortion the edges run along rows and columns, so two opposite corners give all
    // four. For the default wall and an unscaled, uncut camera, left is 260 * -780 / 1500 + 160 =
    // 24.8 and right is 260 * 750 / 1500 + 160 = 290.
    ProjectWith(in, wall.x0 / wall.z, wall.y0 / wall.z, &left, &top);
    ProjectWith(in, wall.x1 / wall.z, wall.y1 / wall.z, &right, &bottom);
    // Keeps the measured lines clear of the corners, where the neighbouring edge would disturb the
    // amplitudes.
    const int margin = 4;
    // Rows cross the left and right edges; the columns in the second loop cross the top and bottom
    // ones.
    for (int v = int(top) + margin; v <= int(bottom) - margin; ++v) {
        for (double edge : {left, right}) {
            const double at = EdgeCrossing(amplitude, v, false, edge, wall);
            // A missing edge comes back as -1 and is turned into a huge error, so it cannot pass
            // as a small one.
            worst = std::max(worst, at < 0 ? 1e9 : std::fabs(at - edge));
            ++*crossed;
        }
    }
    for (int u = int(left) + margin; u <= int(right) - margin; ++u) {
        for (double edge : {top, bottom}) {
            const double at = EdgeCrossing(amplitude, u, true, edge, wall);
            worst = std::max(worst, at < 0 ? 1e9 : std::fabs(at - edge));
            ++*crossed;
        }
    }
    return worst;
}

// `steps` is the mask the geometry is asked for and also decides whether the cut is applied; the
// rectangle and `factor` matter only with ZQ_DP_STEP_ROI_BINNING in it.
struct EdgeCase {
    const char* what;
    int steps;
    float scale;
    float factor;
    int x0, y0, x1, y1;
};

// The wall's rectangle seen through a distorted lens has bent edges; after
// undistortion they are straight and lie where the reported intrinsics (no
// distortion) project them, with or without a cut before.
TEST(Undistort, StraightEdgesWhereTheIntrinsicsProjectThem) {
    const TestCamera camera = DistortedCamera();
    const Wall wall;
    Image16 depth;
    Image16 amplitude;
    RenderWall(camera, wall, &depth, &amplitude);

    // The source is bent: along its left edge the crossing wanders by pixels.
    ZqMat source = amplitude.Mat();
    double low = 1e9, high = -1e9;
    for (int v = 50; v <= 190; ++v) {
        // Looks near column 40, inward of the 24.8 an ideal lens would give, because barrel
        // distortion pulls the edge towards the centre.
        const double at = EdgeCrossing(source, v, false, 40.0, wall);
        low = std::min(low, at);
        high = std::max(high, at);
    }
    // Twice the largest tolerance used below, so an image passed through unchanged could not
    // satisfy the cases.
    ASSERT_GT(high - low, 2.0) << "the test lens must bend the edges well past the tolerance";

    const EdgeCase cases[] = {
        {"undistortion alone", ZQ_DP_STEP_UNDISTORT, 1.0f, 1.0f, 0, 0, 0, 0},
        {"a wider field of view", ZQ_DP_STEP_UNDISTORT, 1.2f, 1.0f, 0, 0, 0, 0},
        {"a narrower one", ZQ_DP_STEP_UNDISTORT, 0.9f, 1.0f, 0, 0, 0, 0},
        {"scale 0 means 1", ZQ_DP_STEP_UNDISTORT, 0.0f, 1.0f, 0, 0, 0, 0},
        {"cut and binned first", ZQ_DP_STEP_ROI_BINNING | ZQ_DP_STEP_UNDISTORT, 1.0f, 0.5f, 10, 6, 310, 230},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new handle for each case, so that no scale, cut or image carries over from the one
        // before.
        void* h = TofHandle(camera);
        ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, c.scale, c.factor, c.x0, c.y0, c.x1, c.y1), ZQ_DP_OK);
        // Asked for before any image is set: the prediction rests on the set-up alone and is then
        // held against the pixels.
        const Intrinsics out = OutputIntrinsics(h, IMAGE_SELECT_3D, c.steps);
        for (double coefficient : out.d) {
            EXPECT_EQ(coefficient, 0.0);
        }
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        // The cut comes before undistortion, and the intrinsics in `out` were requested for both
        // steps together.
        if ((c.steps & ZQ_DP_STEP_ROI_BINNING) != 0) {
            ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        }
        ASSERT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ZqMat a = kNoImage;
        // Null is accepted for the images that are not wanted.
        ASSERT_EQ(Dp().GetDstImage(h, nullptr, &a, nullptr), ZQ_DP_OK);
        int crossed = 0;
        const double error = EdgeError(a, out, wall, &crossed);
        // After binning by 0.5 a pixel covers two source pixels, so half an output pixel is the
        // same tolerance as one full pixel elsewhere.
        EXPECT_LT(error, c.factor < 1.0f ? 0.5 : 1.0);
        // Guards against an empty measurement, for which the error would be 0.
        EXPECT_GT(crossed, 150);
    }
}

TEST(Undistort, ScaleDividesTheFocalLengths) {
    const TestCamera camera = DistortedCamera();
    void* h = TofHandle(camera);
    // 1.25 is exact in a float, which the comparisons below need: a scale such as 1.2f differs
    // from the double 1.2 by far more than EXPECT_DOUBLE_EQ allows.
    ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.25f, 1.0f, 0, 0, 0, 0), ZQ_DP_OK);
    const Intrinsics out = OutputIntrinsics(h, IMAGE_SELECT_3D, ZQ_DP_STEP_UNDISTORT);
    // k holds fx, fy, cx, cy in that order. 260 / 1.25 = 208 and 262 / 1.25 = 209.6, while the
    // centre stays in place.
    EXPECT_DOUBLE_EQ(out.k[0], camera.fx / 1.25);
    EXPECT_DOUBLE_EQ(out.k[1], camera.fy / 1.25);
    EXPECT_DOUBLE_EQ(out.k[2], camera.cx);
    EXPECT_DOUBLE_EQ(out.k[3], camera.cy);
}

// Depth is resampled by nearest neighbour: across a step from 1 m to 3 m no
// value between the two appears.
TEST(Undistort, DepthNeverMixesAcrossAnEdge) {
    const TestCamera camera = DistortedCamera();
    Image16 depth(camera.width, camera.height);
    std::set<uint16_t> values;
    for (int v = 0; v < camera.height; ++v) {
        for (int u = 0; u < camera.width; ++u) {
            // The step runs obliquely, from column 170 in the top row to column 91 in the bottom
            // one (239 / 3 = 79), so it is crossed at many sub-pixel positions. The near side
            // holds 1000 to 1006, the far side 3000 to 3004.
            depth.At(u, v) = uint16_t(u + v / 3 < 170 ? 1000 + u % 7 : 3000 + v % 5);
            values.insert(depth.At(u, v));
        }
    }
    void* h = TofHandle(camera);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
    ZqMat d = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &d, nullptr, nullptr), ZQ_DP_OK);
    // An ASSERT, because the loops below rely on this size to cover the whole output.
    ASSERT_EQ(d.cols, camera.width);
    ASSERT_EQ(d.rows, camera.height);
    for (int v = 0; v < d.rows; ++v) {
        for (int u = 0; u < d.cols; ++u) {
            const uint16_t value = Sample16(d, u, v);
            // 0 stands for a pixel without depth and is allowed. A blend across the step, such as
            // 2000 from 1000 and 3000, is not in the set.
            ASSERT_TRUE(value == 0 || values.count(value) == 1) << value << " at " << u << "," << v;
        }
    }
}

// Unlike EdgeCase it has no scale; the test uses 1.1 throughout.
struct StepCase {
    IMAGE_SELECT image;
    int steps;
    float factor;
    int x0, y0, x1, y1;
};

// What the host is told is what it gets: for every step mask the SDK uses,
// GetImageSize gives the size GetDstImage delivers after those steps, the
// images keep their element type and channels, and the intrinsics lose their
// distortion exactly when undistortion ran.
TEST(OutputGeometry, GetImageSizeIsWhatGetDstImageDelivers) {
    // Two images, four masks and three settings make 24 cases, including those where a cut is set
    // up but its step is not in the mask.
    std::vector<StepCase> cases;
    for (IMAGE_SELECT image : {IMAGE_SELECT_3D, IMAGE_SELECT_2D}) {
        for (int steps = 0; steps <= 3; ++steps) {
            cases.push_back({image, steps, 1.0f, 0, 0, 0, 0});
            cases.push_back({image, steps, 0.5f, 10, 6, 301, 227});
            // At a quarter, neither 238 nor 239 rows come out whole (59.5 or 59.75), so the size
            // told and the size delivered must be rounded the same way.
            cases.push_back({image, steps, 0.25f, 3, 1, 318, 239});
        }
    }
    const TestCamera tof = DistortedCamera();
    // Size, focal lengths and centre differ from the ToF camera's, so mixing up the two cameras
    // shows. The rectangles above fit inside both images.
    TestCamera rgb = DistortedCamera();
    rgb.width = 400;
    rgb.height = 300;
    rgb.fx = rgb.fy = 330.0;
    rgb.cx = 199.5;
    rgb.cy = 150.0;
    Image16 depth;
    Image16 amplitude;
    RenderWall(tof, Wall{}, &depth, &amplitude);
    // One flat value is enough, as only size, type and pointers are checked and not the content.
    Image8 colour(rgb.width, rgb.height, 3, 90);

    for (const StepCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "image " << c.image << " steps " << c.steps << " factor " << c.factor);
        void* h = TofHandle(tof);
        SetColourCamera(&h, rgb);
        ASSERT_EQ(Dp().InitRoiAndBinning(&h, c.image, 1.1f, c.factor, c.x0, c.y0, c.x1, c.y1), ZQ_DP_OK);
        // Starts at -1, which no image can have, so a value that was not written cannot match.
        int width = -1;
        int height = -1;
        ASSERT_EQ(Dp().GetImageSize(h, c.image, &width, &height, c.steps), ZQ_DP_OK);
        const Intrinsics in = OutputIntrinsics(h, c.image, c.steps);
        const TestCamera& camera = c.image == IMAGE_SELECT_3D ? tof : rgb;
        for (int i = 0; i < 5; ++i) {
            // Cutting and binning leave the coefficients alone, because distortion acts on
            // normalised coordinates, not on pixels.
            EXPECT_EQ(in.d[i], (c.steps & ZQ_DP_STEP_UNDISTORT) != 0 ? 0.0 : camera.d[size_t(i)]);
        }

        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), colour.Mat()), ZQ_DP_OK);
        // The same order as in the geometry asked for above: cut and bin first, then undistort.
        if ((c.steps & ZQ_DP_STEP_ROI_BINNING) != 0) {
            ASSERT_EQ(Dp().ApplyRoiAndBinning(h, c.image), ZQ_DP_OK);
        }
        if ((c.steps & ZQ_DP_STEP_UNDISTORT) != 0) {
            ASSERT_EQ(Dp().ApplyUndistort(h, c.image), ZQ_DP_OK);
        }
        ZqMat d = kNoImage, a = kNoImage, rgb_out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &d, &a, &rgb_out), ZQ_DP_OK);
        if (c.image == IMAGE_SELECT_3D) {
            EXPECT_EQ(d.cols, width);
            EXPECT_EQ(d.rows, height);
            EXPECT_EQ(a.cols, width);
            EXPECT_EQ(a.rows, height);
            EXPECT_EQ(d.type, ZQ_MAT_TYPE_16U);
            EXPECT_EQ(a.type, ZQ_MAT_TYPE_16U);
            EXPECT_EQ(d.channels, 1);
            // An image that no step touched is handed back as the caller's own buffer, so the
            // sources must stay alive while the results are read.
            EXPECT_EQ(rgb_out.data, colour.pixels.data()) << "colour untouched by 3D steps";
        } else {
            EXPECT_EQ(rgb_out.cols, width);
            EXPECT_EQ(rgb_out.rows, height);
            EXPECT_EQ(rgb_out.channels, 3);
            EXPECT_EQ(rgb_out.type, ZQ_MAT_TYPE_8U);
            EXPECT_EQ(d.data, depth.pixels.data()) << "depth untouched by 2D steps";
            EXPECT_EQ(a.data, amplitude.pixels.data());
        }
    }
}

// The order matters: the E_ORDER answers need a handle without a colour camera, which InitRgbIntri
// gives it halfway through.
TEST(OutputGeometry, MasksAndSetUpAreChecked) {
    const TestCamera camera = DistortedCamera();
    void* h = TofHandle(camera);
    int width = 0;
    int height = 0;
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, 0x10), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_RGB_TO_D), ZQ_DP_E_ARGUMENT)
        << "a 2D step in a 3D mask";
    // -1 has every bit set, the unknown ones included.
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, -1), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_RGBD), ZQ_DP_E_ORDER)
        << "alignment without a colour camera";
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_2D, &width, &height, 0), ZQ_DP_E_ORDER) << "no colour camera";
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, nullptr, &height, 0), ZQ_DP_E_ARGUMENT);
    double k[4];
    EXPECT_EQ(Dp().GetIntrinsicParams(h, IMAGE_SELECT_3D, k, nullptr, 0), ZQ_DP_E_ARGUMENT);
    double r[9];
    double t[3];
    EXPECT_EQ(Dp().GetExtrinsicParams(h, r, t), ZQ_DP_E_ORDER) << "no colour camera, no extrinsics";

    // A camera without colour sends 0 x 0 and no intrinsics: accepted, and
    // only the colour geometry fails.
    double zeros[9] = {};
    double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(Dp().InitRgbIntri(&h, zeros, zeros, identity, zeros, 0, 0), ZQ_DP_OK);
    // The answer was E_ORDER before the set-up; now a colour camera is known, but it has no size.
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_2D, &width, &height, 0), ZQ_DP_E_SIZE);
    ASSERT_EQ(Dp().GetExtrinsicParams(h, r, t), ZQ_DP_OK);
    EXPECT_EQ(r[0], 1.0);
    EXPECT_EQ(r[4], 1.0);
    EXPECT_EQ(t[2], 0.0);
    // The empty colour camera must not spoil the ToF camera's own geometry.
    ASSERT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_UNDISTORT), ZQ_DP_OK);
    EXPECT_EQ(width, camera.width);

    // A ToF camera without intrinsics can be cut and binned, not undistorted.
    void* flat = nullptr;
    // Starts from a null handle, which the call fills; all-zero intrinsics are accepted at this
    // stage.
    ASSERT_EQ(Dp().InitTofIntri(&flat, zeros, zeros, 320, 240), ZQ_DP_OK);
    // A rectangle of zeros means the whole image: 320 columns at 0.5 give the 160 expected below.
    ASSERT_EQ(Dp().InitRoiAndBinning(&flat, IMAGE_SELECT_3D, 1.0f, 0.5f, 0, 0, 0, 0), ZQ_DP_OK);
    ASSERT_EQ(Dp().GetImageSize(flat, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_ROI_BINNING), ZQ_DP_OK);
    EXPECT_EQ(width, 160);
    EXPECT_EQ(Dp().GetImageSize(flat, IMAGE_SELECT_3D, &width, &height, ZQ_DP_STEP_UNDISTORT), ZQ_DP_E_ARGUMENT);

    // NaN compares false with everything, so a check written as "not positive" alone would let
    // this focal length through.
    double nan_k[9] = {NAN, 0, 1, 0, 1, 1, 0, 0, 1};
    EXPECT_EQ(Dp().InitTofIntri(&flat, nan_k, zeros, 320, 240), ZQ_DP_E_ARGUMENT);
    // The identity is a usable matrix with focal lengths of 1, which leaves the size as the only
    // fault in this call and the next.
    EXPECT_EQ(Dp().InitTofIntri(&flat, identity, zeros, -1, 240), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitTofIntri(&flat, identity, zeros, 100000, 10), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitTofIntri(&flat, nullptr, zeros, 320, 240), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitRgbIntri(&flat, identity, zeros, nullptr, zeros, 320, 240), ZQ_DP_E_ARGUMENT);
}

}  // namespace
}  // namespace zqdptest
