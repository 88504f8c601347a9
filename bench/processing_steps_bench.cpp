// The processing library's filters and alignments per frame, as the SDK
// drives them (SetSrcImage, the step, GetDstImage), against the same OpenCV
// primitives called directly in the same run:
//   - each filter of the filter document on a 640x480 depth (and amplitude)
//     frame, and the chain of a typical document (median, floodfill,
//     rmFlyPix, bilateral) and of one with every filter but L1Smooth; the
//     goal is at most 1.5x for each; L1Smooth, which has no counterpart, at
//     most 1.5x the library's typical chain;
//   - ApplyRgbD: 640x480 depth and amplitude into a 1280x960 colour camera,
//     against cv::rgbd::registerDepth (with its 2x2 dilation, as the colour
//     camera has twice the resolution);
//   - ApplyRgbtoD: a 1280x960 colour image into the 640x480 depth camera,
//     against the map made with cv::transform and cv::projectPoints and
//     then cv::remap.
// Each runs with OpenCV's thread pool and on one thread.
// Prints a goal line for each (bench/bench_goal.h) and exits 2 when one is
// missed.
//   processing_steps_bench [rounds]      (default 15; each round at least 20 frames, about 5 ms, per way)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/rgbd/depth.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_goal.h"
#include "bench/processing_bench_util.h"
#include "dataprocess/include/zq_data_process.h"

namespace {

using zqbench::kHeight;
using zqbench::kWidth;

// Lower bound on the frames of a way in one round. Measure raises it for fast ways: one that takes
// 100 us runs 5000 / 100 = 50 frames, while one of 1 ms would need only 5 and so stays at 20.
constexpr int kFramesPerRound = 20;
constexpr double kGoal = 1.5;
constexpr int kColourWidth = 1280;
constexpr int kColourHeight = 960;

// Ends the program with status 1, so a failed call never yields a timing and stays distinct from
// status 2, a missed goal.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// Pastes params in unquoted, so it must already be a JSON value: an object, or null as for
// L1Smooth. Entry("median", {"r":2}) gives
// {"func_name":"median","func_param":{"r":2},"is_enable":true}.
std::string Entry(const char* name, const char* params) {
    return std::string(R"({"func_name":")") + name + R"(","func_param":)" + params + R"(,"is_enable":true})";
}

// Joins the entries in the order given, with a comma before each one but the first; the entries
// must come from Entry or be JSON objects themselves.
std::string Document(const std::vector<std::string>& entries) {
    std::string text = R"({"filter_mode":2,"motion_blur_tolerance":1000,"filter_func":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i == 0 ? "" : ",") + entries[i];
    }
    return text + "]}";
}

// The SDK's defaults.
const std::string kMedian = Entry("median", R"({"r":2})");
const std::string kFloodFill = Entry("floodfill", R"({"distance_b":10,"distance_k":0.02,"threshold":20})");
const std::string kFlyingPixels = Entry("rmFlyPix", R"({"k0":20,"k1":0.04,"r":2})");
const std::string kBilateral = Entry("bilateral", R"({"sigma_a":1,"sigma_d":1})");
const std::string kKalman = Entry("kalman", R"({"rest_diff":0.01})");
const std::string kOverexposure = Entry("overexposurefilter", R"({"overexposure_r":10,"overexposure_thr":1800})");
const std::string kL1Smooth = Entry("L1Smooth", "null");

// The primitives a direct OpenCV program would call for each filter.
struct Primitives {
    // depth and amplitude are set once by main and wrap the test frame's pixels without a copy.
    // The steps below only read them, so each call and each way sees the same input.
    cv::Mat depth;
    cv::Mat amplitude;
    cv::Mat out;
    cv::Mat s16;
    cv::Mat f32;
    cv::Mat g32;
    cv::Mat mask;
    // Holds the 16-bit gradient in Gradient and the grown 8-bit mask in Saturation; each writes it
    // before reading it.
    cv::Mat wide;
    cv::Mat buffer;
    // The only state carried from one call to the next; see Running.
    cv::Mat running;

    // Aperture 5 reaches two pixels to each side, matching "r":2 in the median entry. medianBlur
    // takes 16-bit images only with apertures 3 and 5.
    void Median() { cv::medianBlur(depth, out, 5); }
    void Speckles() {
        // filterSpeckles takes 8-bit or signed 16-bit images and works in place, hence the
        // converted copy. The test depths end at 1200 + 639 + 800 + 7 = 2646, well inside the
        // signed range.
        depth.convertTo(s16, CV_16S);
        // Sets connected blobs of at most 20 pixels to 0, where neighbours belong together if they
        // differ by at most 40. Passing buffer lets the call reuse its work space between frames.
        cv::filterSpeckles(s16, 0, 20, 40, buffer);
    }
    // The nearest primitive to flying pixels: a morphological gradient
    // above a limit removes the pixels at depth jumps.
    void Gradient() {
        // The gradient is the maximum minus the minimum of the 5x5 window. On the test slope that
        // is at most 4 + 7 = 11, which is kept; a window across the step at column 400, or one
        // that holds a hole, goes far above 80 and its centre is cleared.
        cv::morphologyEx(depth, wide, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
        cv::compare(wide, 80, mask, cv::CMP_GT);
        depth.copyTo(out);
        out.setTo(0, mask);
    }
    void Bilateral() {
        // bilateralFilter takes 8-bit or float images and cannot work in place, so the depth goes
        // to float, through a second image and back to 16 bits.
        depth.convertTo(f32, CV_32F);
        // A negative diameter makes OpenCV derive the window from the spatial sigma: 1.0 gives a
        // radius of 2, a 5x5 window. The 15.0 is the sigma of the depth differences.
        cv::bilateralFilter(f32, g32, -1, 15.0, 1.0);
        g32.convertTo(out, CV_16U);
    }
    void Running() {
        // accumulateWeighted needs an existing float image of the source's size, so the first call
        // seeds the average with the depth itself. The average then lives on through later rounds
        // and both thread set-ups.
        if (running.empty()) {
            depth.convertTo(running, CV_32F);
        }
        // New average = 0.8 * old + 0.2 * depth. As the same frame comes every time, a pixel of
        // 1500 stays at 1500; only the cost matters here.
        cv::accumulateWeighted(depth, running, 0.2);
        running.convertTo(out, CV_16U);
    }
    void Saturation() {
        // In the test frame only the spots of 4000 reach 1800; the other amplitudes lie between
        // 300 and 999.
        cv::compare(amplitude, 1800, mask, cv::CMP_GE);
        // A 21x21 rectangle grows the mask by 10 pixels to each side, matching
        // "overexposure_r":10, so a 3x3 spot clears 23x23 pixels of depth away from the border.
        cv::dilate(mask, wide, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(21, 21)));
        depth.copyTo(out);
        out.setTo(0, wide);
    }
};

// One table row: the document for the library and the OpenCV calls timed against it. direct takes
// the Primitives as an argument so that all rows share one set of images.
struct FilterWay {
    const char* name;
    std::string document;
    std::function<void(Primitives&)> direct;
    const char* counterpart;
};

// The goal line of one ratio; `mode` names the thread set-up.
bool Goal(const std::string& what, const char* mode, double figure, double baseline, const char* against) {
    // The ratio is the figure over the baseline: 120 us against 100 us is 1.2 and within kGoal.
    return zqbench::ReportGoal(what + ", " + mode + " / " + against, zqbench::Figures(figure, baseline, "us"),
                               figure / baseline, zqbench::Bound::kAtMost, kGoal);
}

// Times each filter document against its primitives, prints the table, then the goal lines. met is
// only ever lowered, so the caller must set it to true first.
void FilterTable(const zqbench::Library& lib, const ZqMat& depth, const ZqMat& amplitude, Primitives& p, int rounds,
                 const char* mode, bool* met) {
    const ZqMat none{0, 0, 0, 1, nullptr, 0};
    const std::vector<FilterWay> ways = {
        {"median r 2", Document({kMedian}), [](Primitives& q) { q.Median(); }, "medianBlur"},
        {"floodfill", Document({kFloodFill}), [](Primitives& q) { q.Speckles(); }, "filterSpeckles"},
        {"rmFlyPix", Document({kFlyingPixels}), [](Primitives& q) { q.Gradient(); }, "morphological gradient"},
        {"bilateral", Document({kBilateral}), [](Primitives& q) { q.Bilateral(); }, "bilateralFilter"},
        {"kalman", Document({kKalman}), [](Primitives& q) { q.Running(); }, "accumulateWeighted"},
        {"overexposure", Document({kOverexposure}), [](Primitives& q) { q.Saturation(); }, "compare + dilate"},
        {"typical chain", Document({kMedian, kFloodFill, kFlyingPixels, kBilateral}),
         [](Primitives& q) {
             // Each primitive starts from the untouched depth and not from the result of the one
             // before, so this is the summed cost of four separate steps on the same input.
             q.Median();
             q.Speckles();
             q.Gradient();
             q.Bilateral();
         },
         "the four primitives"},
        {"all but L1Smooth", Document({kMedian, kFloodFill, kFlyingPixels, kBilateral, kKalman, kOverexposure}),
         [](Primitives& q) {
             q.Median();
             q.Speckles();
             q.Gradient();
             q.Bilateral();
             q.Running();
             q.Saturation();
         },
         "the six primitives"},
    };
    std::printf("%-18s %10s %10s %9s\n", "filters", "library", "OpenCV", "ratio");
    // The pointers refer to elements of ways, which must therefore outlive results and not change.
    std::vector<std::pair<const FilterWay*, std::vector<double>>> results;
    double chain_us = 0;
    for (const FilterWay& way : ways) {
        // A handle of its own for each row, so nothing kept in a handle can pass from one document
        // to the next.
        void* handle = nullptr;
        Check(lib.GetHandle(&handle) == 0, "GetHandle");
        auto library = [&] {
            // Starts with a null data pointer each frame, so the check below proves that
            // GetDstImage delivered an image this time.
            ZqMat out = none;
            Check(lib.SetSrcImage(handle, depth, amplitude, none) == 0 &&
                      lib.ApplyFilter(handle, way.document.c_str(), false) == 0 &&
                      lib.GetDstImage(handle, &out, nullptr, nullptr) == 0 && out.data != nullptr,
                  way.name);
        };
        auto direct = [&] { way.direct(p); };
        const std::vector<double> t = zqbench::Measure({library, direct}, rounds, kFramesPerRound);
        std::printf("%-18s %8.1fus %8.1fus %8.2fx\n", way.name, t[0], t[1], t[0] / t[1]);
        // Must match the row's name above: otherwise chain_us stays 0 and the L1Smooth ratio has
        // no baseline.
        if (std::strcmp(way.name, "typical chain") == 0) {
            chain_us = t[0];
        }
        results.emplace_back(&way, t);
    }
    void* handle = nullptr;
    Check(lib.GetHandle(&handle) == 0, "GetHandle");
    const std::string l1 = Document({kL1Smooth});
    auto library = [&] {
        ZqMat out = none;
        Check(lib.SetSrcImage(handle, depth, amplitude, none) == 0 && lib.ApplyFilter(handle, l1.c_str(), false) == 0 &&
                  lib.GetDstImage(handle, &out, nullptr, nullptr) == 0,
              "L1Smooth");
    };
    const double l1_us = zqbench::Measure({library}, rounds, kFramesPerRound)[0];
    std::printf("%-18s %8.1fus %10s %9s\n", "L1Smooth", l1_us, "-", "(none)");
    // &= does not short-circuit, so every goal line is printed even after one was missed.
    for (const auto& result : results) {
        *met &= Goal(result.first->name, mode, result.second[0], result.second[1], result.first->counterpart);
    }
    *met &= Goal("L1Smooth", mode, l1_us, chain_us, "the library's typical chain");
}

// The colour camera: twice the ToF camera's resolution, 25 mm aside, turned
// by a degree.
struct Rig {
    double tof_k[9] = {525.0, 0.0, 319.5, 0.0, 527.0, 241.0, 0.0, 0.0, 1.0};
    double tof_d[5] = {};  // the depth as undistortion leaves it
    double rgb_k[9] = {1050.0, 0.0, 639.5, 0.0, 1052.0, 479.5, 0.0, 0.0, 1.0};
    double rgb_d[5] = {0.08, -0.12, 0.0005, -0.0004, 0.0};
    double r[9];
    double t[3] = {25.0, -1.0, 0.5};

    Rig() {
        cv::Mat rotation;
        // The vector's length is the angle: about 0.0176 rad, or 1.0 degree. Rodrigues returns a
        // 3x3 matrix of doubles here, stored row by row, which the memcpy relies on.
        cv::Rodrigues(cv::Vec3d(0.004, 0.017, -0.002), rotation);
        std::memcpy(r, rotation.ptr<double>(), sizeof r);
    }
};

// Times both alignments against OpenCV with one handle and one rig. The Mats and descriptors only
// wrap the pixel vectors, so these must not be resized while it runs.
void AlignmentTable(const zqbench::Library& lib, std::vector<uint16_t>& depth_pixels,
                    std::vector<uint16_t>& amplitude_pixels, int rounds, const char* mode, bool* met) {
    Rig rig;
    const ZqMat none{0, 0, 0, 1, nullptr, 0};
    const ZqMat depth{kHeight, kWidth, ZQ_MAT_TYPE_16U, 1, depth_pixels.data(), 0};
    const ZqMat amplitude{kHeight, kWidth, ZQ_MAT_TYPE_16U, 1, amplitude_pixels.data(), 0};
    std::vector<uint8_t> colour_pixels(size_t(kColourWidth) * kColourHeight * 3);
    for (size_t i = 0; i < colour_pixels.size(); ++i) {
        // A cheap pattern that varies along and between rows; the cast keeps the low byte, so i =
        // 512 gives 3584 ^ 1 = 3585 and is stored as 1.
        colour_pixels[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
    }
    const ZqMat colour{kColourHeight, kColourWidth, ZQ_MAT_TYPE_8U, 3, colour_pixels.data(), 0};
    void* handle = nullptr;
    // Both calls work on the same handle; && keeps the colour camera from being set after a failed
    // ToF set-up.
    Check(lib.InitTofIntri(&handle, rig.tof_k, rig.tof_d, kWidth, kHeight) == 0 &&
              lib.InitRgbIntri(&handle, rig.rgb_k, rig.rgb_d, rig.r, rig.t, kColourWidth, kColourHeight) == 0,
          "alignment set-up");

    const cv::Mat depth_cv(kHeight, kWidth, CV_16UC1, depth_pixels.data());
    const cv::Mat colour_cv(kColourHeight, kColourWidth, CV_8UC3, colour_pixels.data());
    const cv::Matx33d tof_k(rig.tof_k);
    const cv::Matx33d rgb_k(rig.rgb_k);
    const cv::Mat rgb_d(1, 5, CV_64F, rig.rgb_d);
    // registerDepth gets no lens distortion; only projectPoints below uses rgb_d.
    const cv::Mat no_d = cv::Mat::zeros(1, 5, CV_64F);
    cv::Matx44d rt = cv::Matx44d::eye();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            rt(i, j) = rig.r[i * 3 + j];
        }
        rt(i, 3) = rig.t[i] / 1000.0;  // registerDepth works in metres
    }
    cv::Mat registered;
    // The depth's rays, made once like the library's tables.
    cv::Mat rays(kHeight, kWidth, CV_32FC2);
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            // The pixel's position at depth 1, with no distortion term because tof_d is zero:
            // column 0 gives (0 - 319.5) / 525 = -0.609. Times the depth it is the point in
            // millimetres.
            rays.at<cv::Vec2f>(v, u) =
                cv::Vec2f(float((u - rig.tof_k[2]) / rig.tof_k[0]), float((v - rig.tof_k[5]) / rig.tof_k[4]));
        }
    }
    cv::Mat points(kHeight * kWidth, 1, CV_32FC3);
    cv::Mat projected;
    cv::Mat map;
    cv::Mat sampled;
    cv::Mat rvec;
    cv::Rodrigues(cv::Matx33d(rig.r), rvec);
    const cv::Vec3d tvec(rig.t[0], rig.t[1], rig.t[2]);

    auto rgbd_library = [&] {
        ZqMat out = none;
        ZqMat out_amplitude = none;
        // The width check tells an aligned result, on the colour camera's 1280 columns, from the
        // 640-column source.
        Check(lib.SetSrcImage(handle, depth, amplitude, none) == 0 && lib.ApplyRgbD(handle) == 0 &&
                  lib.GetDstImage(handle, &out, &out_amplitude, nullptr) == 0 && out.cols == kColourWidth,
              "ApplyRgbD");
    };
    auto rgbd_direct = [&] {
        cv::rgbd::registerDepth(tof_k, rgb_k, no_d, rt, depth_cv, cv::Size(kColourWidth, kColourHeight), registered,
                                true);
    };
    auto rgb_to_d_library = [&] {
        ZqMat out = none;
        Check(lib.SetSrcImage(handle, depth, none, colour) == 0 && lib.ApplyRgbtoD(handle) == 0 &&
                  lib.GetDstImage(handle, nullptr, nullptr, &out) == 0 && out.cols == kWidth,
              "ApplyRgbtoD");
    };
    auto rgb_to_d_direct = [&] {
        cv::Vec3f* p = points.ptr<cv::Vec3f>();
        for (int v = 0; v < kHeight; ++v) {
            const uint16_t* d = depth_cv.ptr<uint16_t>(v);
            const cv::Vec2f* ray = rays.ptr<cv::Vec2f>(v);
            for (int u = 0; u < kWidth; ++u) {
                // A hole gives the point (0, 0, 0), which the translation moves to (25, -1, 0.5).
                // That projects far outside the colour image, where BORDER_CONSTANT yields black.
                const float z = d[u];
                *p++ = cv::Vec3f(ray[u][0] * z, ray[u][1] * z, z);
            }
        }
        cv::projectPoints(points, rvec, tvec, rgb_k, rgb_d, projected);
        // Views the list of 307200 float pairs as 480 rows of 640 without copying, the layout
        // remap expects: for each depth pixel, where to sample the colour image.
        map = projected.reshape(2, kHeight);
        cv::remap(colour_cv, sampled, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    };
    std::printf("%-18s %10s %10s %9s\n", "alignment", "library", "OpenCV", "ratio");
    // The four ways take turns within each round, and t follows their order here: 0 and 1 are
    // ApplyRgbD, 2 and 3 ApplyRgbtoD.
    const std::vector<double> t =
        zqbench::Measure({rgbd_library, rgbd_direct, rgb_to_d_library, rgb_to_d_direct}, rounds, kFramesPerRound);
    std::printf("%-18s %8.1fus %8.1fus %8.2fx   (registerDepth)\n", "ApplyRgbD", t[0], t[1], t[0] / t[1]);
    std::printf("%-18s %8.1fus %8.1fus %8.2fx   (projectPoints + remap)\n", "ApplyRgbtoD", t[2], t[3], t[2] / t[3]);
    *met &= Goal("ApplyRgbD", mode, t[0], t[1], "registerDepth");
    *met &= Goal("ApplyRgbtoD", mode, t[2], t[3], "projectPoints + remap");
}

}  // namespace

int main(int argc, char** argv) {
    // At least 3 rounds; text that is no number reads as 0 and so gives 3 as well.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const zqbench::Library lib = zqbench::LoadLibrary();
    zqbench::Frame frame;
    std::vector<uint16_t>& depth = frame.depth;
    std::vector<uint16_t>& amplitude = frame.amplitude;
    const ZqMat depth_mat = frame.depth_mat;
    const ZqMat amplitude_mat = frame.amplitude_mat;
    Primitives primitives;
    primitives.depth = cv::Mat(kHeight, kWidth, CV_16UC1, depth.data());
    primitives.amplitude = cv::Mat(kHeight, kWidth, CV_16UC1, amplitude.data());

    std::printf("640x480 depth + amplitude (colour 1280x960), %d rounds of at least %d frames, median per frame\n",
                rounds, kFramesPerRound);
    bool met = true;
    for (int threads : {-1, 0}) {
        // For OpenCV a negative count restores the default pool and 0 runs everything on the
        // calling thread.
        cv::setNumThreads(threads);
        const char* mode = threads < 0 ? "pool" : "one thread";
        std::printf("\nOpenCV threads: %s\n", threads < 0 ? "pool (default)" : "none (calling thread)");
        FilterTable(lib, depth_mat, amplitude_mat, primitives, rounds, mode, &met);
        AlignmentTable(lib, depth, amplitude, rounds, mode, &met);
    }
    std::printf(
        "\nevery filter and alignment at most %.1fx its OpenCV counterpart, L1Smooth at most %.1fx the "
        "typical chain: %s\n",
        kGoal, kGoal, met ? "met" : "NOT met");
    return met ? 0 : 2;
}
