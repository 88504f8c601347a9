// Speckle reconstruction of the speckle camera: "R6InitHandle" reads the
// camera's reference pair, "R6Recon" rebuilds depth from a speckle image by
// block matching along the rows against the reference.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "dataprocess/src/depth_filters.h"
#include "dataprocess/src/handles.h"
#include "dataprocess/src/pattern_files.h"

namespace zqdp {

namespace {

constexpr size_t kConfigLimit = 64 * 1024;
// A multiple of 16, so rounding the count up in Recon cannot push it past this cap.
constexpr int kMaxDisparities = 256;

// Every speckle image, the reference included, is matched as 8 bits with
// its mean at 64, so a scene's brightness does not matter.
void Normalise(const cv::Mat& image, cv::Mat* out) {
    // The gain is 64 / mean: with a mean of 1000, a sample of 2000 becomes 128, while one of 5000
    // would be 320 and saturates at 255. A nearly black image keeps a gain of 1, which avoids
    // dividing by about zero.
    const double mean = cv::mean(image)[0];
    image.convertTo(*out, CV_8U, mean > 0.5 ? 64.0 / mean : 1.0);
}

void LogRefused(const std::string& text) {
    // One counter for the whole process, shared by the different refusals and atomic because
    // handles may be set up on several threads.
    static std::atomic<unsigned> refused{0};
    LogLimited(refused, kLogWarning, "ZqDataProcess " + text);
}

int LoadSetup(const double* k, const R6InitParams& params, SpeckleSetup* setup) {
    if (!std::isfinite(k[0]) || params.config_path == nullptr || params.reference_path == nullptr ||
        params.config_path[0] == '\0' || params.reference_path[0] == '\0' || params.width < 1 || params.height < 1 ||
        !SizeFits(params.width, params.height)) {
        return ZQ_DP_E_ARGUMENT;
    }
    std::string error;
    std::vector<uint8_t> bytes;
    SpeckleConfig config;
    // Each later step runs only while `result` is still ZQ_DP_OK, so `error` and the code returned
    // belong to the first failure.
    int result = ReadWholeFile(params.config_path, kConfigLimit, &bytes, &error);
    if (result == ZQ_DP_OK) {
        result = ParseSpeckleConfig(std::string(bytes.begin(), bytes.end()), &config, &error);
    }
    cv::Mat reference;
    if (result == ZQ_DP_OK) {
        // Two bytes per sample, the widest a PGM can have, plus 4096 for the header and its
        // comments: 640 x 480 gives 618496.
        const size_t limit = 4096 + size_t(2) * static_cast<size_t>(params.width) * static_cast<size_t>(params.height);
        result = ReadWholeFile(params.reference_path, limit, &bytes, &error);
    }
    if (result == ZQ_DP_OK) {
        result = ParsePgm(bytes, &reference, &error);
    }
    if (result != ZQ_DP_OK) {
        LogRefused("R6InitHandle: " + error);
        return result;
    }
    // The sizes must agree here because Recon compares each speckle image with the set-up alone
    // before matching it against this reference.
    if (config.width != params.width || config.height != params.height || reference.cols != params.width ||
        reference.rows != params.height) {
        LogRefused("R6InitHandle: the configuration, the reference image and the set-up differ in size");
        return ZQ_DP_E_SIZE;
    }
    // The configuration's focal length wins, and k[0] stands in when it gave none. The bound of
    // 1e5 below matters for k[0], which has had no range check yet; Recon's limit on fb depends on
    // it.
    setup->focal_length = config.focal_length > 0.0 ? config.focal_length : k[0];
    if (!(setup->focal_length > 0.0 && setup->focal_length <= 1e5)) {
        LogRefused("R6InitHandle: no focal length");
        return ZQ_DP_E_ARGUMENT;
    }
    setup->width = params.width;
    setup->height = params.height;
    setup->baseline = config.baseline;
    setup->reference_distance = config.reference_distance;
    setup->block_size = config.block_size;
    setup->texture_threshold = config.texture_threshold;
    // Done once at set-up, so a frame pays only for its own normalisation.
    Normalise(reference, &setup->reference);
    return ZQ_DP_OK;
}

// A min_depth of at least 1 bounds the reciprocal that Recon takes, and 65535 is the largest depth
// its 16-bit output holds. Median sizes 0 and 1 both mean no median. NaN fails the isfinite tests.
bool ParamsUsable(const TofSpeckleReconParam& p) {
    return std::isfinite(p.min_depth) && std::isfinite(p.max_depth) && p.min_depth >= 1.0f &&
           p.max_depth > p.min_depth && p.max_depth <= 65535.0f &&
           (p.median_size == 0 || p.median_size == 1 || p.median_size == 3 || p.median_size == 5) &&
           p.speckle_window >= 0 && p.speckle_window <= (1 << 20) && p.speckle_range >= 0 && p.speckle_range <= 1000 &&
           p.uniqueness_ratio >= 0 && p.uniqueness_ratio <= 100;
}

int Recon(Handle& h, const TofSpeckleReconParam& params, const ZqMat* amplitude, ZqMat* depth) {
    SpeckleState& state = h.speckle;
    if (!state.ready) {
        return ZQ_DP_E_ORDER;
    }
    if (amplitude == nullptr) {
        return ZQ_DP_E_ARGUMENT;  // no speckle image to rebuild from
    }
    // Tested ahead of the image and the parameters, so a call without a depth output succeeds
    // without either being checked.
    if (depth == nullptr) {
        return ZQ_DP_OK;  // nobody wants the depth
    }
    const SpeckleSetup& setup = state.setup;
    if (amplitude->data == nullptr || amplitude->channels != 1 ||
        (amplitude->type != ZQ_MAT_TYPE_16U && amplitude->type != ZQ_MAT_TYPE_8U) || !SamplesAligned(*amplitude) ||
        !ParamsUsable(params)) {
        return ZQ_DP_E_ARGUMENT;
    }
    if (amplitude->rows != setup.height || amplitude->cols != setup.width) {
        return ZQ_DP_E_SIZE;
    }
    // A block at column u of the image shows the reference's pattern at
    // column u - s: 1 / Z = 1 / Z0 + s / (f b).
    const double fb = setup.focal_length * setup.baseline;
    // Worked numbers for the steps below: fb = 30000, Z0 = 1000, depths 700 to 1600, width 640 and
    // block 11. The shifts run from floor(-11.25) = -12 to ceil(12.86) = 13. Rounding outwards
    // keeps both ends of the depth range inside the search.
    const double z0 = setup.reference_distance;
    // Bounded: fb / min_depth is at most 1e9 (f, b and min_depth are checked).
    const long long lowest_shift = static_cast<long long>(std::floor(fb * (1.0 / params.max_depth - 1.0 / z0)));
    long long highest_shift = static_cast<long long>(std::ceil(fb * (1.0 / params.min_depth - 1.0 / z0)));
    highest_shift = std::min(highest_shift, lowest_shift + kMaxDisparities - 1);  // the nearest depths unsearched
    // StereoBM demands a multiple of 16, so the count is rounded up: the 26 shifts of the example
    // become 32.
    const int count = static_cast<int>((highest_shift - lowest_shift + 1 + 15) / 16 * 16);
    const long long half = setup.block_size / 2;
    // Columns whose every candidate lies inside the reference.
    const long long first = std::max(0LL, lowest_shift + count - 1 + half);
    const long long last = std::min(static_cast<long long>(setup.width) - 1, setup.width - 1 + lowest_shift - half);
    // The matcher's disparities are 16-bit fixed point with 4 fraction bits.
    constexpr long long kMaxShift = 2000;
    // 2000 * 16 = 32000 stays within int16_t, and so does the invalid mark one step below the
    // lowest shift.
    if (first > last || lowest_shift < -kMaxShift || lowest_shift + count > kMaxShift) {
        return ZQ_DP_E_ARGUMENT;  // the depth range needs more shift than the image holds
    }
    const int lowest = static_cast<int>(lowest_shift);
    // The matcher lives in the handle and is reused between frames. Its settings are therefore
    // written on every call, as the parameters may differ from the last one.
    if (state.matcher.empty()) {
        state.matcher = cv::StereoBM::create(count, setup.block_size);
    }
    state.matcher->setNumDisparities(count);
    state.matcher->setBlockSize(setup.block_size);
    state.matcher->setMinDisparity(lowest);
    state.matcher->setUniquenessRatio(params.uniqueness_ratio);
    state.matcher->setTextureThreshold(setup.texture_threshold);
    state.matcher->setSpeckleWindowSize(0);  // filtered below, with known units

    // Borrows the caller's pixels without a copy; Normalise writes to state.speckle, so the input
    // stays unchanged.
    const cv::Mat speckle(amplitude->rows, amplitude->cols, amplitude->type == ZQ_MAT_TYPE_16U ? CV_16UC1 : CV_8UC1,
                          amplitude->data);
    Normalise(speckle, &state.speckle);
    // The speckle image takes the left place and the reference the right, which makes a disparity
    // s mean reference column u - s. Swapping them would reverse the sign the depth formula
    // expects.
    state.matcher->compute(state.speckle, setup.reference, state.disparity);
    // The value StereoBM gives to pixels without a match, one whole step below the lowest
    // disparity: -208 in the example.
    const int invalid = (lowest - 1) * 16;
    if (params.speckle_window > 0) {
        // The allowed difference is in the disparity's own sixteenths, hence the factor 16.
        // Rejected patches receive the same invalid mark, so the loop below needs a single test.
        cv::filterSpeckles(state.disparity, invalid, params.speckle_window, params.speckle_range * 16,
                           state.scratch[1]);
    }

    cv::Mat& rebuilt = state.depth[0];
    rebuilt.create(setup.height, setup.width, CV_16UC1);
    const float min_depth = params.min_depth;
    const float max_depth = params.max_depth;
    // Each band writes only its own rows and otherwise just reads, so the bands need no locking.
    cv::parallel_for_(cv::Range(0, setup.height), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            const int16_t* s = state.disparity.ptr<int16_t>(v);
            uint16_t* z = rebuilt.ptr<uint16_t>(v);
            for (int u = 0; u < setup.width; ++u) {
                z[u] = 0;
                if (s[u] <= invalid || u < first || u > last) {
                    continue;
                }
                const double shift = s[u] / 16.0;
                // The relation above solved for depth: Z = fb * Z0 / (fb + s * Z0). A raw 160 is a
                // shift of 10, and 3e7 / 40000 gives 750. A denominator of 0 or less would put the
                // point at infinity or behind the camera, so the pixel stays 0.
                const double denominator = fb + shift * z0;
                if (denominator <= 0.0) {
                    continue;
                }
                const float value = static_cast<float>(fb * z0 / denominator);
                // Checked again because the search is wider than the request: shift 13 in the
                // example gives about 698, nearer than the minimum of 700.
                if (value >= min_depth && value <= max_depth) {
                    z[u] = static_cast<uint16_t>(std::min(value + 0.5f, 65535.0f));
                }
            }
        }
    });
    // `depth` will point into the handle's own buffers, not at a copy, so the next reconstruction
    // on the same handle overwrites it.
    cv::Mat* answer = &rebuilt;
    if (params.median_size >= 3) {
        // Passes half the size as the radius, 1 for 3 and 2 for 5, and writes to a second buffer
        // so that the source stays intact while it is read.
        MedianOfValid(rebuilt, params.median_size / 2, &state.scratch[0], &state.depth[1]);
        answer = &state.depth[1];
    }
    *depth = ZqMat{answer->rows, answer->cols, ZQ_MAT_TYPE_16U, 1, answer->data, 0};
    return ZQ_DP_OK;
}

}  // namespace

}  // namespace zqdp

ZQ_STATE R6InitHandle(void** handle, double* k, double* d, R6InitParams params) {
    if (handle == nullptr || k == nullptr || d == nullptr) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    // Read before the handle is touched: a failure keeps the set-up it had.
    zqdp::SpeckleSetup setup;
    // std::bad_alloc derives from std::exception, so its handler has to come first or the general
    // one would take it.
    try {
        const int result = zqdp::LoadSetup(k, params, &setup);
        if (result != ZQ_DP_OK) {
            return zqdp::State(result);
        }
    } catch (const std::bad_alloc&) {
        return zqdp::InternalFailure("R6InitHandle", "out of memory");
    } catch (const std::exception& error) {
        return zqdp::InternalFailure("R6InitHandle", error.what());
    }
    return zqdp::OnNewOrExistingHandle("R6InitHandle", handle, [&](zqdp::Handle& h) {
        h.speckle.setup = std::move(setup);
        // Until this is set, Recon answers ZQ_DP_E_ORDER. It stays set when a later R6InitHandle
        // fails, and the earlier set-up remains in use.
        h.speckle.ready = true;
        return ZQ_DP_OK;
    });
}

// Needs a handle that R6InitHandle has set up successfully; the checks and the work are in Recon.
ZQ_STATE R6Recon(void* handle, TofSpeckleReconParam params, ZqMat* amplitude, ZqMat* depth) {
    return zqdp::OnHandle("R6Recon", handle, [&](zqdp::Handle& h) { return zqdp::Recon(h, params, amplitude, depth); });
}
