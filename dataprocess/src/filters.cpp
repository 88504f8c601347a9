// "ApplyFilter": the enabled filters of the filter document, in its order,
// on the frame's depth (the amplitude only judges saturation).
#include <atomic>
#include <string>

#include "dataprocess/src/depth_filters.h"
#include "dataprocess/src/filter_document.h"
#include "dataprocess/src/handles.h"

namespace zqdp {

namespace {

bool NeedsAmplitude(const std::vector<FilterStep>& steps) {
    for (const FilterStep& step : steps) {
        if (step.kind == FilterKind::kOverexposure) {
            return true;
        }
    }
    return false;
}

// The steps of `text`, parsed once for as long as the host sends the same text.
int StepsOf(Handle& h, const char* text, const std::vector<FilterStep>** steps, std::string* error) {
    FilterChainCache& cache = h.filter_chain;
    if (text == nullptr || !cache.valid || cache.text != text) {
        cache.valid = false;
        const int result = ParseFilterDocument(text, &cache.steps, error);
        if (result != ZQ_DP_OK) {
            return result;
        }
        cache.text = text;
        cache.valid = true;
    }
    *steps = &cache.steps;
    return ZQ_DP_OK;
}

void RunStep(Handle& h, const FilterStep& step, const cv::Mat* amplitude, const cv::Mat& depth, cv::Mat* out) {
    FilterScratch& scratch = h.filter_scratch;
    switch (step.kind) {
        case FilterKind::kMedian:
            MedianOfValid(depth, step.radius, &scratch.image[0], out);
            break;
        case FilterKind::kFloodFill:
            RemoveSmallRegions(depth, step.relative, step.absolute, step.min_region, &scratch.image[0], &scratch.region,
                               out);
            break;
        case FilterKind::kFlyingPixels:
            RemoveFlyingPixels(depth, step.relative, step.absolute, step.radius, out);
            break;
        case FilterKind::kBilateral:
            BilateralOfValid(depth, step.sigma_space, step.sigma_range, scratch.image, out);
            break;
        case FilterKind::kKalman:
            KalmanStep(depth, step.reset, &h.kalman, out);
            break;
        case FilterKind::kOverexposure:
            RemoveNearSaturation(depth, *amplitude, step.radius, step.saturation, scratch.image, out);
            break;
        case FilterKind::kL1Smooth:
            L1Smooth(depth, scratch.image, out);
            break;
    }
}

// `refused` receives why a document was refused.
int Filter(Handle& h, const char* text, bool restart, std::string* refused) {
    const std::vector<FilterStep>* steps = nullptr;
    const int parsed = StepsOf(h, text, &steps, refused);
    if (parsed != ZQ_DP_OK) {
        return parsed;
    }
    if (restart) {
        h.kalman = KalmanState();
    }
    if (steps->empty()) {
        return ZQ_DP_OK;
    }
    WorkImage& depth = h.depth;
    if (!depth.Usable()) {
        return ZQ_DP_E_ORDER;
    }
    if (depth.ElementType() != ZQ_MAT_TYPE_16U || depth.Channels() != 1) {
        return ZQ_DP_E_ARGUMENT;
    }
    // The one step whose image no set-up sizes: held to the library's bounds,
    // which keep every temporary and every pixel index in range.
    if (!SizeFits(depth.Current().cols, depth.Current().rows)) {
        return ZQ_DP_E_SIZE;
    }
    // Without an amplitude image the saturation filter has nothing to judge
    // by and is left out; one that is there must fit the depth.
    const cv::Mat* amplitude = nullptr;
    if (NeedsAmplitude(*steps) && h.amplitude.Usable()) {
        if (h.amplitude.ElementType() != ZQ_MAT_TYPE_16U || h.amplitude.Channels() != 1) {
            return ZQ_DP_E_ARGUMENT;
        }
        if (h.amplitude.Current().size() != depth.Current().size()) {
            return ZQ_DP_E_SIZE;
        }
        amplitude = &h.amplitude.Current();
    }
    const CameraModel geometry = depth.Geometry(h.tof);
    for (const FilterStep& step : *steps) {
        if (step.kind == FilterKind::kOverexposure && amplitude == nullptr) {
            continue;
        }
        cv::Mat& target = depth.Target();
        RunStep(h, step, amplitude, depth.Current(), &target);
        depth.Commit(geometry);
    }
    return ZQ_DP_OK;
}

}  // namespace

}  // namespace zqdp

ZQ_STATE ApplyFilter(void* handle, const char* filter, bool restart) {
    std::string refused;
    const ZQ_STATE result = zqdp::OnHandle("ApplyFilter", handle,
                                           [&](zqdp::Handle& h) { return zqdp::Filter(h, filter, restart, &refused); });
    if (!refused.empty()) {
        // Told once the handle is free again: the log callback may call it.
        static std::atomic<unsigned> count{0};
        zqdp::LogLimited(count, zqdp::kLogWarning, "ZqDataProcess ApplyFilter: " + refused);
    }
    return result;
}
