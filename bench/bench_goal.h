// How every benchmark states what it measured against its goal: one line
// per goal, the figure and the baseline it was measured beside in the same
// run, their ratio, the goal and whether the ratio meets it.  scripts/bench
// gathers these lines of every benchmark into one table:
//   goal | <what is compared> | <figure> / <baseline> | <ratio> | <at most|at least> <limit> | met|NOT met
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zqbench {

enum class Bound { kAtMost, kAtLeast };

// Prints the goal line and returns whether the goal is met.  `figures` says
// what the ratio is made of, e.g. "118.4 us / 289.6 us".
inline bool ReportGoal(const std::string& what, const std::string& figures, double ratio, Bound bound, double limit) {
    const bool met = bound == Bound::kAtMost ? ratio <= limit : ratio >= limit;
    // A ratio too small for two decimals, but not 0, is shown as it is.
    char shown[32];
    std::snprintf(shown, sizeof shown, ratio != 0 && ratio < 0.005 && ratio > -0.005 ? "%.2g" : "%.2f", ratio);
    std::printf("goal | %s | %s | %s | %s %.2f | %s\n", what.c_str(), figures.c_str(), shown,
                bound == Bound::kAtMost ? "at most" : "at least", limit, met ? "met" : "NOT met");
    std::fflush(stdout);
    return met;
}

// "<a> <unit> / <b> <unit>" with one decimal.
inline std::string Figures(double figure, double baseline, const char* unit) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f %s / %.1f %s", figure, unit, baseline, unit);
    return text;
}

// The median of the values (of an even count, the mean of the middle two; 0
// of none).
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace zqbench
