// The best of several timed runs of a body, for the plain timing programs
// whose figures are a best case (hot caches, no contention).
#pragma once

#include <algorithm>
#include <chrono>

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

}  // namespace zqbench
