// Saving a 640 x 480 point cloud: the library's writer against a plain
// fprintf("%g %g %g\n") loop over the same points, in the same run,
// alternating so both see the same page cache; the two ".txt" files must be
// byte for byte the same.
//   point_cloud_bench [folder] [rounds]      (defaults: /tmp, 9)
// Prints the median times and their ratio (goal: each file type at most the
// fprintf loop's time).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/common/point_cloud_files.h"
#include "bench/bench_goal.h"

namespace {

constexpr double kGoal = 1.0;

using Clock = std::chrono::steady_clock;
using FQAPI::PointCloudFamily;
using FQAPI::PointCloudFileType;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A depth camera's cloud in millimetres: one pixel in seven without depth.
std::vector<float> Cloud() {
    // The fixed seed gives the same cloud on every run, so times of separate runs stay comparable.
    std::mt19937 random(42);
    std::uniform_real_distribution<float> lateral(-2500.0f, 2500.0f);
    std::uniform_real_distribution<float> depth(300.0f, 6000.0f);
    std::vector<float> xyz;
    for (int i = 0; i < kWidth * kHeight; ++i) {
        // Pixels 0, 7, 14 and so on become (0, 0, 0) and draw nothing from the generator. Of the
        // 307200 points, 43886 are empty and 263314 have depth.
        const bool valid = i % 7 != 0;
        xyz.push_back(valid ? lateral(random) : 0.0f);
        xyz.push_back(valid ? lateral(random) : 0.0f);
        xyz.push_back(valid ? depth(random) : 0.0f);
    }
    return xyz;
}

// The baseline writer: one text line per point that has depth. Its output is also the reference
// for the library's ".txt" file, so both its format and its choice of points must agree with the
// library's.
bool PlainFprintf(const std::string& path, const std::vector<float>& xyz) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    for (size_t i = 0; i < xyz.size(); i += 3) {
        // Points without depth are left out, which drops every seventh pixel of the test cloud. A
        // NaN depth would be dropped as well, because the comparison is then false.
        if (static_cast<double>(xyz[i + 2]) >= 0.0001) {
            std::fprintf(file, "%g %g %g\n", static_cast<double>(xyz[i]), static_cast<double>(xyz[i + 1]),
                         static_cast<double>(xyz[i + 2]));
        }
    }
    // fclose flushes what stdio still buffers, so a late write error shows up here, and the cost
    // of that last flush falls inside the timed span.
    return std::fclose(file) == 0;
}

// The size passed is the number of floats, three per point: 921600 for this cloud, not 307200.
bool Library(const std::string& path, PointCloudFileType type, const std::vector<float>& xyz) {
    return FQAPI::WritePointCloudFile(path, type, PointCloudFamily::kGige, xyz.data(), xyz.size(), kWidth, kHeight)
               .status == FQAPI::PointCloudFileStatus::kOk;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes a copy to sort, leaving the caller's vector alone. The vector must not be empty, which the
// minimum of one round in main ensures; 9 rounds give index 4.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times one complete write, from opening the file to closing it. A failed write ends the program
// with code 1, so its time never enters a median.
template <typename Body>
double TimedMs(Body&& body) {
    const Clock::time_point start = Clock::now();
    if (!body()) {
        std::fprintf(stderr, "write failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    // The process id in the name keeps runs that go on at the same time in one folder from
    // overwriting each other's files.
    const std::string stem = folder + "/zq_bench_cloud_" + std::to_string(getpid());
    const std::string plain_path = stem + "_plain.txt", txt_path = stem + ".txt", ply_path = stem + ".ply",
                      pcd_path = stem + ".pcd";
    const std::vector<float> xyz = Cloud();

    std::vector<double> plain_ms, txt_ms, ply_ms, pcd_ms;
    // Every round writes all four files in turn, so a slow spell of the machine tends to touch
    // each writer rather than just one.
    for (int round = 0; round < rounds; ++round) {
        plain_ms.push_back(TimedMs([&] { return PlainFprintf(plain_path, xyz); }));
        txt_ms.push_back(TimedMs([&] { return Library(txt_path, PointCloudFileType::kTxt, xyz); }));
        ply_ms.push_back(TimedMs([&] { return Library(ply_path, PointCloudFileType::kPly, xyz); }));
        pcd_ms.push_back(TimedMs([&] { return Library(pcd_path, PointCloudFileType::kPcd, xyz); }));
    }
    // Read back after all timing is done, and before the files are removed below. The plain file
    // is truncated on each open, so it holds the last round's output only.
    const std::string plain_text = ReadFile(plain_path);
    const bool same = plain_text == ReadFile(txt_path);
    for (const std::string& path : {plain_path, txt_path, ply_path, pcd_path}) {
        std::remove(path.c_str());
    }

    const double plain = Median(plain_ms);
    std::printf("cloud: %d x %d points, %.1f MB of text, rounds: %d, \".txt\" identical to fprintf: %s\n", kWidth,
                kHeight, static_cast<double>(plain_text.size()) / 1e6, rounds, same ? "yes" : "NO");
    std::printf("fprintf(\"%%g %%g %%g\\n\") loop: %7.1f ms (median)\n", plain);
    const struct {
        const char* name;
        // A reference, so the rows read the vectors filled above without copying them.
        const std::vector<double>& ms;
    } rows[] = {{"\".txt\"", txt_ms}, {"\".ply\"", ply_ms}, {"\".pcd\"", pcd_ms}};
    bool met = true;
    for (const auto& row : rows) {
        const double ms = Median(row.ms);
        // The two figures are inverses: 20 ms against a plain 80 ms prints a ratio of 0.250 and
        // 4.0x faster.
        std::printf("WritePointCloudFile %-6s    %7.1f ms, ratio to fprintf %.3f (%.1fx faster)\n", row.name, ms,
                    ms / plain, plain / ms);
        // &= does not short-circuit, so every file type gets its goal line even after an earlier
        // one has missed.
        met &= zqbench::ReportGoal(std::string("640x480 cloud saved as ") + row.name + " / the fprintf loop",
                                   zqbench::Figures(ms, plain, "ms"), ms / plain, zqbench::Bound::kAtMost, kGoal);
    }
    // Differing text outranks the goal: the exit code is 1 even if all the times were good enough,
    // and the figures have been printed by then.
    if (!same) {
        return 1;
    }
    return met ? 0 : 2;
}
