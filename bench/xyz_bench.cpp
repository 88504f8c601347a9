// The GigE family's XYZ arithmetic at 640 x 480: the per-frame product of
// depth and rays beside a plain memcpy of the XYZ buffer's bytes in the same
// run, and the ray table that is built once per image-size change.  Plain
// program: prints microseconds (best of many) and the ratio (goal: at most
// 1.5x, as the second family's).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "api/gige/xyz_math.h"
#include "bench/bench_goal.h"
#include "bench/best_time.h"

namespace {

volatile float g_sink;

}  // namespace

int main() {
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;
    constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;
    const float intrinsics[FQAPI::kIntrinsicCount] = {420.5f, 421.0f,  321.3f,   238.7f,  -0.21f,
                                                      0.048f, 0.0012f, -0.0007f, -0.0041f};
    std::vector<float> rays(FQAPI::kRayFloats * kPixels);
    std::vector<float> xyz(3 * kPixels);
    std::vector<uint16_t> depth(kPixels);
    for (size_t i = 0; i < kPixels; ++i) {
        depth[i] = i % 7 == 0 ? 0 : static_cast<uint16_t>(500 + i % 3000);
    }

    const double table_us = zqbench::BestMicroseconds(20, [&] {
        FQAPI::UndistortRayTable(rays.data(), rays.size(), kWidth, kHeight, intrinsics);
        g_sink = rays[kPixels];
    });
    // The product and its baseline in turns, so both see the same load.
    const auto [copy_us, product_us] = zqbench::XyzProductBesideMemcpy(xyz, [&] {
        FQAPI::DepthTimesRays(depth.data(), depth.size(), rays.data(), rays.size(), xyz.data(), xyz.size());
    });
    std::printf("%d x %d\n", kWidth, kHeight);
    std::printf("UndistortRayTable (once per size change): %10.1f us\n", table_us);
    std::printf("memcpy of the XYZ buffer (3.7 MB):         %10.1f us\n", copy_us);
    std::printf("DepthTimesRays (per frame):                %10.1f us\n", product_us);
    const bool met = zqbench::ReportGoal("GigE: depth to XYZ / memcpy of the XYZ buffer",
                                         zqbench::Figures(product_us, copy_us, "us"), product_us / copy_us,
                                         zqbench::Bound::kAtMost, 1.5);
    return met ? 0 : 2;
}
