// The two-sensor camera ("InitW9Params_JsonString", "W9DepthtoZ",
// "W9GetPointCloud") with the calibration documents the emulator ships, a
// tilted wall rendered by the tests' own camera code through each sensor.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "emulator/processing_data.h"
#include "tests/dataprocess/dp_test_util.h"
#include "tests/support/test_process.h"

namespace zqdptest {
namespace {

// Reads the row-major 3 x 3 matrix by index: 0 and 4 are the focal lengths, 2 and 5 the centre.
// The sensor's rotation and translation are not carried over, so a caller has to apply r and t to
// the rays itself.
TestCamera SensorCamera(const zqemu::SensorCalibration& sensor, int width, int height) {
    TestCamera camera;
    camera.width = width;
    camera.height = height;
    camera.fx = sensor.k[0];
    camera.cx = sensor.k[2];
    camera.fy = sensor.k[4];
    camera.cy = sensor.k[5];
    camera.d = sensor.d;
    return camera;
}

// A wall n . X = c in the camera's common frame (the first sensor's).
struct Wall3 {
    // Unit length, so that n . X - c is a distance in millimetres and can be held against a
    // tolerance directly.
    double n[3];
    double c;
};

// The tilt makes Z differ from pixel to pixel, so rays taken from the wrong sensor or row show up
// as a wrong depth.
Wall3 TiltedWall() {
    const double n[3] = {0.12, -0.06, 1.0};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    Wall3 wall{{n[0] / length, n[1] / length, n[2] / length}, 0.0};
    // The plane's constant is n . (0, 0, 1600), which leaves only the third term. Here length is
    // about 1.009, n[2] about 0.991 and c about 1585.8.
    wall.c = wall.n[2] * 1600.0;  // through (0, 0, 1600)
    return wall;
}

// Both halves' depth along the rays (rounded) and their Z, as the sensors see
// the wall.
struct Frame {
    // The first sensor's rows lie on top, the second's below them, in one image of 2 * half_height
    // rows.
    Image16 radial;
    // Unrounded and in the same order as radial.pixels, so one index serves both.
    std::vector<double> z;
};

// Casts one ray per pixel of each half, turns it into the common frame and intersects it with the
// wall. Z and ray depth come from the same intersection, so they describe the same point.
Frame Render(const zqemu::TwoSensorRig& rig, const Wall3& wall) {
    Frame frame;
    frame.radial = Image16(rig.width, 2 * rig.half_height);
    frame.z.assign(frame.radial.pixels.size(), 0.0);
    const zqemu::SensorCalibration* sensors[2] = {&rig.first, &rig.second};
    for (int i = 0; i < 2; ++i) {
        const zqemu::SensorCalibration& sensor = *sensors[i];
        const TestCamera camera = SensorCamera(sensor, rig.width, rig.half_height);
        for (int v = 0; v < rig.half_height; ++v) {
            for (int u = 0; u < rig.width; ++u) {
                double x = 0.0;
                double y = 0.0;
                camera.Ray(u, v, &x, &y);
                // The ray (x, y, 1) from the sensor, in the common frame.
                const auto& r = sensor.r;
                // A direction is only rotated; the sensor's position t enters further down, in the
                // plane equation.
                const double dir[3] = {r[0] * x + r[1] * y + r[2], r[3] * x + r[4] * y + r[5],
                                       r[6] * x + r[7] * y + r[8]};
                // A point on the ray is t + s * dir. Putting it into n . X = c gives s = (c - n .
                // t) / (n . dir). As the ray is (x, y, 1) in the sensor's frame, s is Z there and
                // not the distance.
                const double along = wall.n[0] * dir[0] + wall.n[1] * dir[1] + wall.n[2] * dir[2];
                const double at = wall.n[0] * sensor.t[0] + wall.n[1] * sensor.t[1] + wall.n[2] * sensor.t[2];
                const double s = (wall.c - at) / along;  // Z in the sensor's frame
                // Row v of the second half is stored at row v + half_height.
                const size_t index = size_t(v + i * rig.half_height) * rig.width + u;
                frame.z[index] = s;
                // The length of (x, y, 1) turns Z into distance along the ray: with x = 0.3, y =
                // 0.4 and s = 1600 it is 1600 * 1.118, stored as 1789.
                frame.radial.pixels[index] = static_cast<uint16_t>(std::lround(s * std::sqrt(x * x + y * y + 1.0)));
            }
        }
    }
    return frame;
}

// Library and renderer get their calibration from the same rig, one as text and one as numbers.
// EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value; h starts
// as null for callers to test.
void* TwoSensorHandle(const zqemu::TwoSensorRig& rig) {
    const std::string first = zqemu::CalibrationDocument(rig.first);
    const std::string second = zqemu::CalibrationDocument(rig.second);
    void* h = nullptr;
    // As the SDK calls it: the second sensor's text first.
    EXPECT_EQ(Dp().InitW9Params_JsonString(&h, second.c_str(), first.c_str(), {rig.width, rig.half_height}), ZQ_DP_OK);
    return h;
}

TEST(TwoSensor, BothHalvesToZ) {
    const zqemu::TwoSensorRig rig = zqemu::DefaultTwoSensorRig();
    // Not const, because Mat() hands out a writable pointer into the pixels. The frame has to
    // outlive each ZqMat made from it.
    Frame frame = Render(rig, TiltedWall());
    void* h = TwoSensorHandle(rig);
    ASSERT_NE(h, nullptr);
    const ZqMat source = frame.radial.Mat();
    // Starts out equal to the source, so the different data pointer expected below can only come
    // from the call.
    ZqMat result = source;
    ASSERT_EQ(Dp().W9DepthtoZ(h, source, &result, {1, 1}), ZQ_DP_OK);
    ASSERT_EQ(result.rows, 2 * rig.half_height);
    ASSERT_EQ(result.cols, rig.width);
    EXPECT_EQ(result.type, ZQ_MAT_TYPE_16U);
    EXPECT_NE(result.data, source.data);
    double worst = 0.0;
    for (int v = 0; v < result.rows; ++v) {
        for (int u = 0; u < result.cols; ++u) {
            // Rounding the ray depth costs at most 0.5 mm, and dividing by a ray length of at
            // least 1 does not enlarge that. Rounding Z to whole millimetres adds up to 0.5, which
            // makes the limit of 1.0.
            worst = std::max(worst, std::fabs(Sample16(result, u, v) - frame.z[size_t(v) * rig.width + u]));
        }
    }
    EXPECT_LE(worst, 1.0) << "each half with its own sensor's rays";

    // Begins without data, so finding the source's pointer in it proves that the call filled it
    // in.
    ZqMat kept = kNoImage;
    ASSERT_EQ(Dp().W9DepthtoZ(h, source, &kept, {0, 1}), ZQ_DP_OK);
    EXPECT_EQ(kept.data, source.data) << "depth to Z off: the depth stays as it is";
    EXPECT_EQ(kept.rows, source.rows);
}

// The point cloud of a wall seen by both sensors is that one wall, in the
// first sensor's frame, from Z or from the depth along the rays alike.
TEST(TwoSensor, PointCloudOfAWallSeenByBothIsOneWall) {
    const zqemu::TwoSensorRig rig = zqemu::DefaultTwoSensorRig();
    const Wall3 wall = TiltedWall();
    Frame frame = Render(rig, wall);
    frame.radial.At(5, 5) = 0;  // a pixel without depth
    void* h = TwoSensorHandle(rig);
    ZqMat z = kNoImage;
    ASSERT_EQ(Dp().W9DepthtoZ(h, frame.radial.Mat(), &z, {1, 1}), ZQ_DP_OK);
    // Copied out because the buffer is not this test's own and more calls on the same handle
    // follow.
    const std::vector<uint16_t> z_copy(static_cast<const uint16_t*>(z.data),
                                       static_cast<const uint16_t*>(z.data) + size_t(z.rows) * z.cols);
    // The constructor sets the size; the vector assigned next must hold exactly as many samples,
    // as At() and Mat() go by width and height.
    Image16 z_image(rig.width, 2 * rig.half_height);
    z_image.pixels = z_copy;

    ZqMat cloud = kNoImage;
    ASSERT_EQ(Dp().W9GetPointCloud(h, z_image.Mat(), &cloud, {1, 1}), ZQ_DP_OK) << "the processed depth: Z";
    ASSERT_EQ(cloud.type, ZQ_MAT_TYPE_32F);
    ASSERT_EQ(cloud.channels, 3);
    ASSERT_EQ(cloud.rows, 2 * rig.half_height);
    ASSERT_EQ(cloud.cols, rig.width);
    const float* points = static_cast<const float*>(cloud.data);
    // Kept apart from the handle's buffer, since the second cloud below is compared with this one.
    const std::vector<float> from_z(points, points + size_t(cloud.rows) * cloud.cols * 3);

    // Counts the pixels compared in each half; how near they are to the wall is judged by `worst`
    // alone.
    int on_wall[2] = {0, 0};
    double worst = 0.0;
    for (int v = 0; v < cloud.rows; ++v) {
        for (int u = 0; u < cloud.cols; ++u) {
            const float* p = &from_z[(size_t(v) * cloud.cols + u) * 3];
            if (u == 5 && v == 5) {
                // The sum of squares is 0 only when all three coordinates are.
                EXPECT_EQ(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 0.0f) << "no depth, no point";
                continue;
            }
            // Signed distance from the plane in the first sensor's frame. Points of the second
            // half get the same test, so they must have gone through that sensor's rotation and
            // translation.
            const double off = wall.n[0] * p[0] + wall.n[1] * p[1] + wall.n[2] * p[2] - wall.c;
            worst = std::max(worst, std::fabs(off));
            ++on_wall[v < rig.half_height ? 0 : 1];
        }
    }
    EXPECT_LE(worst, 1.5) << "mm off the wall";
    // One fewer than the second half: pixel (5, 5) was skipped.
    EXPECT_EQ(on_wall[0], rig.width * rig.half_height - 1);
    EXPECT_EQ(on_wall[1], rig.width * rig.half_height);

    // The depth along the rays with depth to Z off: converted once, here.
    ZqMat radial_cloud = kNoImage;
    // The first flag is 0 here because the input still holds distances along the rays; with 1 it
    // would be taken for Z, as in the call above.
    ASSERT_EQ(Dp().W9GetPointCloud(h, frame.radial.Mat(), &radial_cloud, {0, 1}), ZQ_DP_OK);
    const float* other = static_cast<const float*>(radial_cloud.data);
    double apart = 0.0;
    for (size_t i = 0; i < from_z.size(); ++i) {
        apart = std::max(apart, std::fabs(double(other[i]) - from_z[i]));
    }
    EXPECT_LE(apart, 1.5) << "the same cloud, never converted twice";
}

TEST(TwoSensor, CalibrationAndImagesAreChecked) {
    const zqemu::TwoSensorRig rig = zqemu::DefaultTwoSensorRig();
    const std::string good = zqemu::CalibrationDocument(rig.first);
    const INIT_W9ALGO_PARAMS size{rig.width, rig.half_height};
    // Apart from the first two, the entries keep a usable matrix or coefficient list and spoil one
    // thing. The mirror has perpendicular rows of unit length, so only its determinant of -1 tells
    // it from a rotation.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"not JSON", "Intr_TOF=1"},
        {"no intrinsics", R"({"distCoeffs_TOF":[0,0,0,0,0]})"},
        {"no distortion", R"({"Intr_TOF":[500,0,320,0,500,240,0,0,1]})"},
        {"a focal length of 0", R"({"Intr_TOF":[0,0,320,0,500,240,0,0,1],"distCoeffs_TOF":[0,0,0,0,0]})"},
        {"a skewed matrix", R"({"Intr_TOF":[500,3,320,0,500,240,0,0,1],"distCoeffs_TOF":[0,0,0,0,0]})"},
        {"eight coefficients", R"({"Intr_TOF":[500,0,320,0,500,240,0,0,1],"distCoeffs_TOF":[0,0,0,0,0,0,0,0]})"},
        {"a text for a number", R"({"Intr_TOF":[500,0,"320",0,500,240,0,0,1],"distCoeffs_TOF":[0,0,0,0,0]})"},
        {"no rotation", R"({"Intr_TOF":[500,0,320,0,500,240,0,0,1],"distCoeffs_TOF":[0,0,0,0,0],)"
                        R"("RDtoVirtualTOF":[2,0,0,0,1,0,0,0,1]})"},
        {"a mirror", R"({"Intr_TOF":[500,0,320,0,500,240,0,0,1],"distCoeffs_TOF":[0,0,0,0,0],)"
                     R"("RDtoVirtualTOF":[-1,0,0,0,1,0,0,0,1]})"},
    };
    // Each faulty text is tried in both places beside a good one, so neither sensor's check can be
    // left out unnoticed.
    for (const auto& c : bad) {
        void* h = nullptr;
        EXPECT_EQ(Dp().InitW9Params_JsonString(&h, c.second.c_str(), good.c_str(), size), ZQ_DP_E_ARGUMENT) << c.first;
        EXPECT_EQ(Dp().InitW9Params_JsonString(&h, good.c_str(), c.second.c_str(), size), ZQ_DP_E_ARGUMENT) << c.first;
        EXPECT_EQ(h, nullptr) << c.first;
    }
    void* h = nullptr;
    EXPECT_EQ(Dp().InitW9Params_JsonString(&h, nullptr, good.c_str(), size), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitW9Params_JsonString(&h, good.c_str(), good.c_str(), {rig.width, 0}), ZQ_DP_E_ARGUMENT);
    // Twice 1 << 30 is 2^31, one more than a 32-bit int holds, so the full height cannot be formed
    // in int.
    EXPECT_EQ(Dp().InitW9Params_JsonString(&h, good.c_str(), good.c_str(), {rig.width, 1 << 30}), ZQ_DP_E_ARGUMENT);
    // This handle is the one used by the rest of the test, hence the ASSERT on its set-up.
    const std::string minimal = R"({"Intr_TOF":[500,0,320,0,500,240,0,0,1],"distCoeffs_TOF":[0,0,0,0]})";
    ASSERT_EQ(Dp().InitW9Params_JsonString(&h, minimal.c_str(), good.c_str(), size), ZQ_DP_OK)
        << "four coefficients and no motion are enough";

    Image16 wrong(rig.width, rig.half_height, 1, 1000);  // one half only
    ZqMat out = kNoImage;
    EXPECT_EQ(Dp().W9DepthtoZ(h, wrong.Mat(), &out, {1, 1}), ZQ_DP_E_SIZE);
    EXPECT_EQ(Dp().W9GetPointCloud(h, wrong.Mat(), &out, {1, 1}), ZQ_DP_E_SIZE);
    Image16 both(rig.width, 2 * rig.half_height, 1, 1000);
    EXPECT_EQ(Dp().W9DepthtoZ(h, both.Mat(), nullptr, {1, 1}), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().W9DepthtoZ(h, kNoImage, &out, {1, 1}), ZQ_DP_E_ARGUMENT) << "no depth image";
    // The size is right here, so the element type is the only thing to refuse.
    Image8 bytes(rig.width, 2 * rig.half_height, 1, 9);
    EXPECT_EQ(Dp().W9GetPointCloud(h, bytes.Mat(), &out, {1, 1}), ZQ_DP_E_ARGUMENT);
    // Has to come before the next call, which succeeds and fills `out`; up to here the refused
    // calls must have left it empty.
    EXPECT_EQ(out.data, nullptr);
    ASSERT_EQ(Dp().W9DepthtoZ(h, both.Mat(), &out, {1, 0}), ZQ_DP_OK);
    EXPECT_EQ(out.data, both.pixels.data()) << "not enabled: nothing done";
}

// The bytes of address space this process has mapped.
rlim_t MappedBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    // Reads word by word: the number wanted is the word after "VmSize:", given in kB.
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

// A text handed in that takes more memory to read than the process may
// map (nested far deeper than any document): the set-up answers
// ZQ_DP_E_FAILED like every other call; no exception leaves the library.
TEST(TwoSensor, ATextTooLargeToReadIsAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the program on a failed allocation";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's allocator ends the program on a failed allocation";
#endif
#endif
    // The limit set below holds for the whole process, and heap memory freed by earlier tests
    // could be reused without mapping more, so that the limit would never be met.
    ZQ_TEST_IN_FRESH_PROCESS();
    const zqemu::TwoSensorRig rig = zqemu::DefaultTwoSensorRig();
    const std::string good = zqemu::CalibrationDocument(rig.first);
    const INIT_W9ALGO_PARAMS size{rig.width, rig.half_height};
    // 4,194,304 opening brackets. With 64 MiB to spare, that leaves 16 bytes for each level of
    // nesting.
    const std::string deep(size_t(4) << 20, '[');
    void* filtered = nullptr;
    // Made before the limit is lowered, so its own allocations cannot be what fails.
    ASSERT_EQ(Dp().GetHandle(&filtered), ZQ_DP_OK);
    struct TextCase {
        const char* what;
        std::function<int(void** handle)> call;
    };
    const TextCase cases[] = {
        {"the first sensor's calibration",
         [&](void** h) { return Dp().InitW9Params_JsonString(h, good.c_str(), deep.c_str(), size); }},
        {"the second sensor's calibration",
         [&](void** h) { return Dp().InitW9Params_JsonString(h, deep.c_str(), good.c_str(), size); }},
        {"a filter document", [&](void**) { return Dp().ApplyFilter(filtered, deep.c_str(), false); }},
    };
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        void* h = nullptr;
        int result = ZQ_DP_OK;
        {
            // Lifted again however the call ends.
            struct Limit {
                explicit Limit(const rlimit& old) : old_(old) {
                    rlimit tight = old;
                    // Measured anew for each case, since an earlier one may have left more mapped.
                    // Only the soft limit is lowered; the hard one stays, which lets the
                    // destructor raise it again without privileges.
                    tight.rlim_cur = MappedBytes() + (rlim_t(64) << 20);
                    // Kept in a flag because a gtest ASSERT cannot be used in a constructor; it is
                    // checked right after.
                    set = ::setrlimit(RLIMIT_AS, &tight) == 0;
                }
                ~Limit() { ::setrlimit(RLIMIT_AS, &old_); }
                rlimit old_;
                bool set = false;
            } limit(before);
            ASSERT_TRUE(limit.set);
            // The limit ends with this block, before the expectations, so that gtest has memory to
            // report a failure.
            result = c.call(&h);
        }
        EXPECT_EQ(result, ZQ_DP_E_FAILED);
        EXPECT_EQ(h, nullptr);
    }
}

}  // namespace
}  // namespace zqdptest
