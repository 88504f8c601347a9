// The pure pieces of the second family's frames: size rules, the image
// information and calibration bytes, the pinhole rays and the cloud, the
// firmware file's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "api/tovrik/tovrik_frames.h"

namespace {

// The image buffers' budget: kind by kind within the cap, a kind that does
// not fit beside the earlier ones refused and named, 0 bytes no buffer.
TEST(TovrikFramePieces, BufferBudget) {
    const uint64_t cap = FQAPI::kTovrikImageBufferCap;
    const uint64_t per_pixel = FQAPI::kTovrik3dBytesPerPixel;
    EXPECT_EQ(per_pixel, 27u) << "amplitude 3, depth 4, XYZ 12, rays 8";
    FQAPI::TovrikBufferBudget fits;
    EXPECT_TRUE(fits.Grant3d(640 * 480));
    EXPECT_TRUE(fits.Grant(1920 * 1080 * 3, "colour"));
    EXPECT_FALSE(fits.Grant(0, "raw")) << "no raw image";
    EXPECT_EQ(fits.Total(), 640u * 480 * per_pixel + 1920u * 1080 * 3);
    EXPECT_EQ(fits.Refused(), "");

    FQAPI::TovrikBufferBudget huge;
    EXPECT_FALSE(huge.Grant3d(uint64_t{16384} * 16384)) << "7 GiB";
    EXPECT_FALSE(huge.Grant3d(std::numeric_limits<uint64_t>::max())) << "never wraps";
    EXPECT_TRUE(huge.Grant(cap, "colour")) << "the whole cap fits";
    EXPECT_FALSE(huge.Grant(1, "raw"));
    EXPECT_EQ(huge.Total(), cap);
    EXPECT_EQ(huge.Refused(), "3d 3d raw");

    FQAPI::TovrikBufferBudget edge(270);
    EXPECT_TRUE(edge.Grant3d(10));
    EXPECT_FALSE(edge.Grant(1, "raw"));
    FQAPI::TovrikBufferBudget over(269);
    EXPECT_FALSE(over.Grant3d(10));
    EXPECT_TRUE(over.Grant(269, "raw")) << "a refused kind leaves its room to the next";
}

TEST(TovrikFramePieces, SizeRules) {
    struct Case {
        int64_t side, capability_max;
        bool usable;
    } cases[] = {
        {0, 640, false},     {-1, 640, false}, {1, 0, true},         {16384, 640, true},
        {16385, 640, false}, {13312, 0, true}, {20000, 20000, true}, {20001, 20000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FQAPI::TovrikSideUsable(c.side, c.capability_max), c.usable) << c.side << " / " << c.capability_max;
    }
    for (int64_t channels : {0, 4, -1}) {
        EXPECT_FALSE(FQAPI::TovrikChannelsUsable(channels)) << channels;
    }
    for (int64_t channels : {1, 2, 3}) {
        EXPECT_TRUE(FQAPI::TovrikChannelsUsable(channels)) << channels;
    }
    // Counted in 64 bits; a product that does not fit is 0, never a wrapped size.
    EXPECT_EQ(FQAPI::TovrikImageBytes(16384, 16384, 12), uint64_t{16384} * 16384 * 12);
    EXPECT_EQ(FQAPI::TovrikImageBytes(INT32_MAX, INT32_MAX, 12), 0u) << "2^66: does not fit";
    EXPECT_EQ(FQAPI::TovrikImageBytes(int64_t{1} << 32, int64_t{1} << 32, 1), 0u);
    EXPECT_EQ(FQAPI::TovrikImageBytes(0, 10, 1), 0u);
    EXPECT_EQ(FQAPI::TovrikImageBytes(10, 10, 0), 0u);
    // The JPEG: at most the decoded image, and never above 16 MiB.
    EXPECT_EQ(FQAPI::TovrikJpegLimit(64, 48), 64u * 48 * 3);
    EXPECT_EQ(FQAPI::TovrikJpegLimit(8192, 8192), 16u << 20);
    EXPECT_EQ(FQAPI::TovrikJpegLimit(0, 48), 0u);
}

TEST(TovrikFramePieces, InformationAndCalibration) {
    uint8_t info[48] = {};
    const uint8_t head[] = {9, 9, 9, 9, 0x65, 0x53, 0xF1, 0x00, 0x0E, 0xE6, 0xB2, 0x80, 0x78, 0x56, 0x34, 0x12};
    std::copy(std::begin(head), std::end(head), info);
    const FQAPI::TovrikImageInfo fields = FQAPI::ReadTovrikImageInfo(reinterpret_cast<const char*>(info));
    EXPECT_EQ(fields.seconds, 0x6553F100u);
    EXPECT_EQ(fields.nanoseconds, 250000000u);
    EXPECT_EQ(fields.word, 0x12345678);
    EXPECT_EQ(FQAPI::TovrikSensorTimeUs(fields), uint64_t{0x6553F100} * 1000000 + 250000);
    FQAPI::TovrikImageInfo last;
    last.seconds = UINT32_MAX;
    last.nanoseconds = 999999999;
    EXPECT_EQ(FQAPI::TovrikSensorTimeUs(last), uint64_t{UINT32_MAX} * 1000000 + 999999);

    const uint8_t doubles[] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0, 0, 0, 0, 0, 0, 0x59, 0xC0};
    float out[2] = {};
    FQAPI::DecodeTovrikDoubles(reinterpret_cast<const char*>(doubles), 2, out);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], -100.0f);
}

TEST(TovrikFramePieces, RaysAndCloud) {
    const float intrinsics[] = {2.0f, 4.0f, 1.0f, 1.0f};
    std::vector<float> rays(3 * 2 * 2, -7.0f);
    ASSERT_TRUE(FQAPI::BuildTovrikRayTable(rays.data(), rays.size(), 3, 2, intrinsics));
    EXPECT_EQ(rays,
              (std::vector<float>{-0.5f, -0.25f, 0.0f, -0.25f, 0.5f, -0.25f, -0.5f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f}));
    // Refused, the table untouched: too short, no size, no intrinsics.
    std::vector<float> short_table(11, -7.0f);
    EXPECT_FALSE(FQAPI::BuildTovrikRayTable(short_table.data(), short_table.size(), 3, 2, intrinsics));
    EXPECT_FALSE(FQAPI::BuildTovrikRayTable(short_table.data(), short_table.size(), 0, 2, intrinsics));
    EXPECT_FALSE(FQAPI::BuildTovrikRayTable(short_table.data(), short_table.size(), 1, 1, nullptr));
    EXPECT_EQ(short_table, std::vector<float>(11, -7.0f));

    // Exactly 1.0 and below, 0 and NaN: no point; above 1.0: depth times ray.
    const float depth[] = {1.0f, 1.5f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0000001f, 1000.0f};
    std::vector<float> xyz(18, -7.0f);
    FQAPI::TovrikDepthToXyz(depth, rays.data(), 6, xyz.data());
    EXPECT_EQ(xyz, (std::vector<float>{0, 0, 0, 0.0f, -0.375f, 1.5f, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f, 1.0000001f, 500.0f,
                                       0.0f, 1000.0f}));
}

// The form this processor runs (AVX2 where it has it) gives the portable
// form's bits on every length (tails included) and every kind of depth and
// ray: a point without depth is +0 even where its ray is negative, infinite
// or not a number.
TEST(TovrikFramePieces, CloudFormsAgree) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float depths[] = {0.0f, -0.0f, 1.0f, 1.0000001f, 2.5f, 733.25f, 65535.0f, -4.0f, nan, inf};
    const float rays[] = {0.0f, -0.0f, 0.25f, -0.6f, 1e-30f, -3.5e7f, nan, inf, -inf, 0.5f, -0.125f};
    for (const size_t points : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{640 * 3 + 5}}) {
        std::vector<float> depth(points);
        std::vector<float> table(2 * points);
        for (size_t k = 0; k < points; ++k) {
            depth[k] = depths[(k * 7 + points) % std::size(depths)];
            table[2 * k] = rays[(k * 5) % std::size(rays)];
            table[2 * k + 1] = rays[(k * 3 + 1) % std::size(rays)];
        }
        std::vector<float> xyz(3 * points, -7.0f);
        std::vector<float> portable(3 * points, -9.0f);
        FQAPI::TovrikDepthToXyz(depth.data(), table.data(), points, xyz.data());
        FQAPI::TovrikDepthToXyzPortable(depth.data(), table.data(), points, portable.data());
        ASSERT_EQ(std::memcmp(xyz.data(), portable.data(), xyz.size() * sizeof(float)), 0) << points << " points";
        for (size_t k = 0; k < points; ++k) {
            if (!(depth[k] > 1.0f)) {
                for (int axis = 0; axis < 3; ++axis) {
                    const float value = xyz[3 * k + static_cast<size_t>(axis)];
                    EXPECT_TRUE(value == 0.0f && !std::signbit(value)) << "point " << k << " axis " << axis;
                }
            }
        }
    }
}

TEST(TovrikFramePieces, FirmwareNames) {
    for (const char* good : {"image.bin", "C:\\fw\\image.BIN", "a.b.zip", "x.Zip"}) {
        EXPECT_TRUE(FQAPI::TovrikFirmwareExtension(good)) << good;
    }
    for (const char* bad : {"image.bin.txt", "image", "", ".", "bin", "image.bi"}) {
        EXPECT_FALSE(FQAPI::TovrikFirmwareExtension(bad)) << bad;
    }
    EXPECT_EQ(FQAPI::TovrikDisplayPath("C:\\fw\\image.BIN"), "C:/fw/image.BIN");
}

}  // namespace
