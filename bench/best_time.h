// The best of several timed runs of a body, for the plain timing programs
// whose figures are a best case (hot caches, no contention).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace zqbench {

template <typename Body>
double BestMicroseconds(int rounds, Body&& body) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best =
            std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The best time of each of two bodies, timed in turns (`rounds` turns of
// `runs` runs each), so both see the same load on a shared machine.
template <typename First, typename Second>
std::pair<double, double> BestMicrosecondsInTurns(int rounds, int runs, First&& first, Second&& second) {
    std::pair<double, double> best{1e30, 1e30};
    for (int round = 0; round < rounds; ++round) {
        best.first = std::min(best.first, BestMicroseconds(runs, first));
        best.second = std::min(best.second, BestMicroseconds(runs, second));
    }
    return best;
}

inline volatile float g_xyz_sink;  // keeps the timed reads

// A per-frame XYZ product beside its baseline, a memcpy of the XYZ buffer
// it writes, in turns: {memcpy, product} best microseconds.
template <typename Product>
std::pair<double, double> XyzProductBesideMemcpy(const std::vector<float>& xyz, Product&& product) {
    std::vector<float> copy(xyz.size());
    return BestMicrosecondsInTurns(
        8, 50,
        [&] {
            std::memcpy(copy.data(), xyz.data(), xyz.size() * sizeof(float));
            g_xyz_sink = copy[copy.size() / 2];
        },
        [&] {
            product();
            g_xyz_sink = xyz[xyz.size() / 2];
        });
}

}  // namespace zqbench
