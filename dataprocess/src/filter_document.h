// The filter document as "ApplyFilter" reads it: the enabled entries of its
// "filter_func" list that this library knows, in order, with their
// parameters range-checked.  Pure functions (no handle, no image).
#pragma once

#include <string>
#include <vector>

namespace zqdp {

enum class FilterKind {
    kMedian,        // "median" {"r"}
    kFloodFill,     // "floodfill" {"distance_k", "distance_b", "threshold"}
    kFlyingPixels,  // "rmFlyPix" {"k0", "k1", "r"}
    kBilateral,     // "bilateral" {"sigma_a", "sigma_d"}
    kKalman,        // "kalman" {"rest_diff"}
    kOverexposure,  // "overexposurefilter" {"overexposure_r", "overexposure_thr"}
    kL1Smooth,      // "L1Smooth" (no parameters)
};

// One enabled filter.  Only the members of its kind are used; a parameter
// the entry leaves out takes the default the SDK completes documents with.
struct FilterStep {
    FilterKind kind = FilterKind::kMedian;
    int radius = 0;          // median "r", rmFlyPix "r", "overexposure_r" (pixels)
    int min_region = 0;      // floodfill "threshold" (pixels)
    double relative = 0.0;   // floodfill "distance_k", rmFlyPix "k1" (fraction of the depth)
    double absolute = 0.0;   // floodfill "distance_b", rmFlyPix "k0" (mm)
    double sigma_space = 0;  // bilateral "sigma_a" (pixels)
    double sigma_range = 0;  // bilateral "sigma_d" (percent of the depth)
    double reset = 0.0;      // kalman "rest_diff" (fraction of the depth)
    int saturation = 0;      // "overexposure_thr" (amplitude)
};

// Reads `text`.  ZQ_DP_OK with the steps (none when the document has no
// function list); ZQ_DP_E_ARGUMENT when it is not JSON or an enabled known
// entry has a parameter of the wrong type or out of range (`error` says
// which).  Entries that are not objects, not enabled ("is_enable" true) or
// of an unknown name are skipped.
int ParseFilterDocument(const char* text, std::vector<FilterStep>* steps, std::string* error);

}  // namespace zqdp
