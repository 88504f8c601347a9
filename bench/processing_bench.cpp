// One 640x480 depth + amplitude frame through the processing library as the
// SDK drives it (SetSrcImage, ApplyDepthToZ, ApplyRoiAndBinning,
// ApplyUndistort, GetDstImage), against, in the same run:
//   - a plain cv::remap of the same two images with the undistortion maps of
//     the same camera (float maps, bilinear: the usual way; and fixed-point
//     maps, the faster form), the goal being at most 1.5x;
//   - a memcpy of the same bytes (the distance to memory bandwidth).
// Each set-up (whole image, 2x2 binning, a cut region) runs with OpenCV's
// thread pool and on one thread.
//   processing_bench [rounds]      (default 15; each round at least 40 frames, about 5 ms, per way)
// Prints the median time per frame of each way and the ratios.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_goal.h"
#include "bench/processing_bench_util.h"
#include "dataprocess/include/zq_data_process.h"

namespace {

using zqbench::kHeight;
using zqbench::kWidth;

constexpr int kFramesPerRound = 40;
constexpr double kGoal = 1.5;

const double* const kK = zqbench::kTofK;
const double* const kD = zqbench::kTofD;

struct SetUp {
    const char* name;
    float binning;
    int x0, y0, x1, y1;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const zqbench::Library lib = zqbench::LoadLibrary();
    zqbench::Frame frame;
    std::vector<uint16_t>& depth = frame.depth;
    std::vector<uint16_t>& amplitude = frame.amplitude;
    const ZqMat depth_mat = frame.depth_mat;
    const ZqMat amplitude_mat = frame.amplitude_mat;
    const ZqMat none{0, 0, 0, 1, nullptr, 0};

    // The baselines' tables, made once like the library's.
    const cv::Matx33d k(kK[0], 0.0, kK[2], 0.0, kK[4], kK[5], 0.0, 0.0, 1.0);
    const cv::Mat d(1, 5, CV_64F, const_cast<double*>(kD));
    cv::Mat map_x, map_y, map_xy, map_frac;
    cv::initUndistortRectifyMap(k, d, cv::noArray(), k, cv::Size(kWidth, kHeight), CV_32FC1, map_x, map_y);
    cv::convertMaps(map_x, map_y, map_xy, map_frac, CV_16SC2);
    const cv::Mat depth_cv(kHeight, kWidth, CV_16UC1, depth.data());
    const cv::Mat amplitude_cv(kHeight, kWidth, CV_16UC1, amplitude.data());
    cv::Mat out_depth, out_amplitude;
    std::vector<uint16_t> copy_depth(depth.size());
    std::vector<uint16_t> copy_amplitude(amplitude.size());

    const SetUp setups[] = {
        {"whole image", 1.0f, 0, 0, 0, 0},
        {"2x2 binning", 0.5f, 0, 0, 0, 0},
        {"region 600x440", 1.0f, 20, 20, 620, 460},
    };
    std::printf("640x480 depth + amplitude, %d rounds of at least %d frames, median per frame\n", rounds,
                kFramesPerRound);
    struct Result {
        std::string what;
        double library_us, remap_us;
    };
    std::vector<Result> results;
    for (int threads : {-1, 0}) {
        cv::setNumThreads(threads);
        std::printf("\nOpenCV threads: %s\n", threads < 0 ? "pool (default)" : "none (calling thread)");
        std::printf("%-16s %10s %10s %10s %10s %9s %9s %9s\n", "set-up", "library", "remap f32", "remap s16", "memcpy",
                    "lib/f32", "lib/s16", "lib/copy");
        for (const SetUp& setup : setups) {
            void* handle = nullptr;
            double kc[9];
            double dc[5];
            std::memcpy(kc, kK, sizeof(double) * 9);
            std::memcpy(dc, kD, sizeof(double) * 5);
            if (lib.InitTofIntri(&handle, kc, dc, kWidth, kHeight) != 0 ||
                lib.InitRoiAndBinning(&handle, IMAGE_SELECT_3D, 1.0f, setup.binning, setup.x0, setup.y0, setup.x1,
                                      setup.y1) != 0) {
                std::fprintf(stderr, "set-up failed\n");
                return 1;
            }
            auto library = [&] {
                ZqMat out_d = none;
                ZqMat out_a = none;
                if (lib.SetSrcImage(handle, depth_mat, amplitude_mat, none) != 0 ||
                    lib.ApplyDepthToZ(handle, 0, 0, 0) != 0 || lib.ApplyRoiAndBinning(handle, IMAGE_SELECT_3D) != 0 ||
                    lib.ApplyUndistort(handle, IMAGE_SELECT_3D) != 0 ||
                    lib.GetDstImage(handle, &out_d, &out_a, nullptr) != 0 || out_d.data == nullptr) {
                    std::fprintf(stderr, "processing failed\n");
                    std::exit(1);
                }
            };
            auto remap_float = [&] {
                cv::remap(depth_cv, out_depth, map_x, map_y, cv::INTER_LINEAR);
                cv::remap(amplitude_cv, out_amplitude, map_x, map_y, cv::INTER_LINEAR);
            };
            auto remap_fixed = [&] {
                cv::remap(depth_cv, out_depth, map_xy, map_frac, cv::INTER_LINEAR);
                cv::remap(amplitude_cv, out_amplitude, map_xy, map_frac, cv::INTER_LINEAR);
            };
            auto memcpy_way = [&] {
                std::memcpy(copy_depth.data(), depth.data(), depth.size() * 2);
                std::memcpy(copy_amplitude.data(), amplitude.data(), amplitude.size() * 2);
            };
            const std::vector<double> t =
                zqbench::Measure({library, remap_float, remap_fixed, memcpy_way}, rounds, kFramesPerRound);
            std::printf("%-16s %8.1fus %8.1fus %8.1fus %8.1fus %8.2fx %8.2fx %8.1fx\n", setup.name, t[0], t[1], t[2],
                        t[3], t[0] / t[1], t[0] / t[2], t[0] / t[3]);
            results.push_back({std::string(setup.name) + (threads < 0 ? ", pool" : ", one thread"), t[0], t[1]});
        }
    }
    std::printf("\n");
    bool met = true;
    for (const Result& result : results) {
        met &= zqbench::ReportGoal("depth to Z, region, undistortion: " + result.what + " / remap (float maps)",
                                   zqbench::Figures(result.library_us, result.remap_us, "us"),
                                   result.library_us / result.remap_us, zqbench::Bound::kAtMost, kGoal);
    }
    return met ? 0 : 2;
}
