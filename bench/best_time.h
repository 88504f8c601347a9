// The best of several timed runs of a body, for the plain timing programs
// whose figures are a best case (hot caches, no contention).
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

namespace zqbench {

template <typename Body>
double BestMicroseconds(int rounds, Body&& body) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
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

}  // namespace zqbench
