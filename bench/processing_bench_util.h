// What the processing library's benchmarks share: the library loaded by
// path and its functions looked up by name (as the SDK does), a 640x480
// test frame, and a timer that runs several ways in turns.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/bench_goal.h"
#include "dataprocess/include/zq_data_process.h"

namespace zqbench {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

inline void* OpenProcessingLibrary() {
    void* module = dlopen(ZQ_BENCH_DATAPROCESS_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", ZQ_BENCH_DATAPROCESS_PATH, dlerror());
        std::exit(1);
    }
    return module;
}

// The functions the benchmarks call, by their exported names.
// clang-format off
#define ZQ_BENCH_FUNCTIONS(X) \
    X(GetHandle) \
    X(InitTofIntri) \
    X(InitRgbIntri) \
    X(InitRoiAndBinning) \
    X(SetSrcImage) \
    X(ApplyDepthToZ) \
    X(ApplyRoiAndBinning) \
    X(ApplyUndistort) \
    X(ApplyFilter) \
    X(ApplyRgbD) \
    X(ApplyRgbtoD) \
    X(GetDstImage)
// clang-format on

struct Library {
#define ZQ_BENCH_MEMBER_(name) decltype(&::name) name = nullptr;
    ZQ_BENCH_FUNCTIONS(ZQ_BENCH_MEMBER_)
#undef ZQ_BENCH_MEMBER_
};

inline Library LoadLibrary() {
    void* module = OpenProcessingLibrary();
    Library lib;
#define ZQ_BENCH_FIND_(name)                                              \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(module, #name)); \
    if (lib.name == nullptr) {                                            \
        std::fprintf(stderr, "missing %s\n", #name);                      \
        std::exit(1);                                                     \
    }
    ZQ_BENCH_FUNCTIONS(ZQ_BENCH_FIND_)
#undef ZQ_BENCH_FIND_
    return lib;
}

// A typical ToF lens at 640x480.
constexpr double kTofK[9] = {525.0, 0.0, 319.5, 0.0, 527.0, 241.0, 0.0, 0.0, 1.0};
constexpr double kTofD[5] = {-0.27, 0.085, 0.0011, -0.0007, -0.011};

// A scene with a slope, a step and scattered holes, and an amplitude with a
// few saturated spots.
inline void MakeFrame(std::vector<uint16_t>* depth, std::vector<uint16_t>* amplitude) {
    depth->resize(kWidth * kHeight);
    amplitude->resize(kWidth * kHeight);
    uint32_t x = 12345;
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            x = x * 1664525u + 1013904223u;
            const size_t i = size_t(v) * kWidth + u;
            (*depth)[i] = (x >> 28) == 0 ? 0 : uint16_t(1200 + u + (u > 400 ? 800 : 0) + ((x >> 8) & 7));
            (*amplitude)[i] = uint16_t(300 + (u * v) % 700);
            if ((u / 40 + v / 40) % 7 == 0 && u % 40 < 3 && v % 40 < 3) {
                (*amplitude)[i] = 4000;
            }
        }
    }
}

// The test frame with its descriptors.
struct Frame {
    std::vector<uint16_t> depth;
    std::vector<uint16_t> amplitude;
    ZqMat depth_mat{0, 0, 0, 1, nullptr, 0};
    ZqMat amplitude_mat{0, 0, 0, 1, nullptr, 0};

    Frame() {
        MakeFrame(&depth, &amplitude);
        depth_mat = ZqMat{kHeight, kWidth, ZQ_MAT_TYPE_16U, 1, depth.data(), 0};
        amplitude_mat = ZqMat{kHeight, kWidth, ZQ_MAT_TYPE_16U, 1, amplitude.data(), 0};
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
};

// Median microseconds per frame of each way, the ways taking turns within
// every round so all see the same machine load.  Each way runs at least
// `frames` frames a round and, for a way of a tenth of a millisecond, as
// many more as fill about 5 ms, so one moment of load on a shared machine
// cannot decide a round.
inline std::vector<double> Measure(const std::vector<std::function<void()>>& ways, int rounds, int frames) {
    using Clock = std::chrono::steady_clock;
    constexpr double kRoundUs = 5000.0;
    std::vector<std::vector<double>> times(ways.size());
    std::vector<int> per_round(ways.size(), frames);
    for (size_t w = 0; w < ways.size(); ++w) {
        ways[w]();  // warm: tables built, buffers sized, caches hot
        const auto start = Clock::now();
        ways[w]();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        per_round[w] = std::max(frames, std::min(1000, static_cast<int>(kRoundUs / std::max(us, 1.0))));
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t w = 0; w < ways.size(); ++w) {
            const auto start = Clock::now();
            for (int f = 0; f < per_round[w]; ++f) {
                ways[w]();
            }
            times[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_round[w]);
        }
    }
    std::vector<double> medians;
    for (const auto& t : times) {
        medians.push_back(Median(t));
    }
    return medians;
}

}  // namespace zqbench
