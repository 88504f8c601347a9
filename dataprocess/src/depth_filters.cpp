#include "dataprocess/src/depth_filters.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "dataprocess/src/row_kernels.h"

namespace zqdp {

namespace {

// ln(d) of every 16-bit depth (ln 0 taken as 0; callers skip it).
const float* LogTable() {
    static const std::vector<float> table = [] {
        std::vector<float> values(65536);
        for (size_t d = 1; d < values.size(); ++d) {
            values[d] = static_cast<float>(std::log(static_cast<double>(d)));
        }
        return values;
    }();
    return table.data();
}

// The smallest depth above 0 (0 when there is none): 0 - 1 wraps to the
// largest value, so a plain minimum skips the pixels without depth.
uint16_t SmallestDepth(const cv::Mat& depth) {
    uint16_t smallest = 0xFFFF;
    for (int v = 0; v < depth.rows; ++v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            smallest = std::min(smallest, static_cast<uint16_t>(d[u] - 1));
        }
    }
    return static_cast<uint16_t>(smallest + 1);
}

// Rows in stripes of about this many pixels: a pass over a frame takes a
// tenth of a millisecond or so, and waking every thread of the pool for it
// costs more than the pass on a busy machine.
constexpr double kPixelsPerStripe = 65536.0;
// A pass cheaper than waking any thread of the pool: on the calling thread.
constexpr double kCallingThread = 1e30;

template <typename Body>
void ForRows(const cv::Mat& image, Body&& body, double pixels_per_stripe = kPixelsPerStripe) {
    const double stripes = static_cast<double>(image.total()) / pixels_per_stripe;
    auto rows_of = [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            body(v);
        }
    };
    if (stripes <= 1.0) {
        rows_of(cv::Range(0, image.rows));
        return;
    }
    cv::parallel_for_(cv::Range(0, image.rows), rows_of, stripes);
}

// Writes `value` where the depth is 0, leaves the other samples.
void ClearWhereNoDepth(const cv::Mat& depth, cv::Mat* out) {
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        uint16_t* o = out->ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            o[u] = d[u] == 0 ? 0 : o[u];
        }
    });
}

// `smooth` rounded to 16 bits where `depth` has depth, 0 elsewhere.
void WhereDepthWas(const cv::Mat& depth, const cv::Mat& smooth, cv::Mat* out) {
    out->create(depth.size(), CV_16UC1);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        const float* s = smooth.ptr<float>(v);
        uint16_t* o = out->ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            const uint16_t rounded = Saturate16(s[u]);  // read whatever the depth, so no branch is needed
            o[u] = d[u] != 0 ? rounded : 0;
        }
    });
}

void MedianOfValidWide(const cv::Mat& depth, int radius, cv::Mat* out) {
    out->create(depth.size(), CV_16UC1);
    cv::parallel_for_(cv::Range(0, depth.rows), [&](const cv::Range& rows) {
        std::vector<uint16_t> values(static_cast<size_t>((2 * radius + 1) * (2 * radius + 1)));
        for (int v = rows.start; v < rows.end; ++v) {
            const uint16_t* d = depth.ptr<uint16_t>(v);
            uint16_t* o = out->ptr<uint16_t>(v);
            const int v0 = std::max(0, v - radius);
            const int v1 = std::min(depth.rows - 1, v + radius);
            for (int u = 0; u < depth.cols; ++u) {
                if (d[u] == 0) {
                    o[u] = 0;
                    continue;
                }
                const int u0 = std::max(0, u - radius);
                const int u1 = std::min(depth.cols - 1, u + radius);
                size_t n = 0;
                for (int j = v0; j <= v1; ++j) {
                    const uint16_t* row = depth.ptr<uint16_t>(j);
                    for (int i = u0; i <= u1; ++i) {
                        if (row[i] != 0) {
                            values[n++] = row[i];
                        }
                    }
                }
                std::nth_element(values.begin(), values.begin() + n / 2, values.begin() + n);
                o[u] = values[n / 2];
            }
        }
    });
}

}  // namespace

void MedianOfValid(const cv::Mat& depth, int radius, cv::Mat* scratch, cv::Mat* out) {
    if (radius <= 0) {
        depth.copyTo(*out);
        return;
    }
    if (radius > 2) {
        MedianOfValidWide(depth, radius, out);  // beyond OpenCV's 16-bit median
        return;
    }
    // Pixels without depth become 0 and 65535 in a checkerboard.  In a 3 x 3
    // or 5 x 5 square around a pixel with depth, neither kind fills more
    // than half of the others, so the median is one of the valid depths:
    // their middle, shifted by half the difference of the two kinds' counts.
    scratch->create(depth.size(), CV_16UC1);
    std::vector<uint16_t> checker(static_cast<size_t>(depth.cols) + 1);
    for (size_t i = 0; i < checker.size(); ++i) {
        checker[i] = (i & 1) != 0 ? 65535 : 0;
    }
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        const uint16_t* fill = checker.data() + (v & 1);
        uint16_t* s = scratch->ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            const uint16_t hole = fill[u];  // read whatever the depth, so no branch is needed
            s[u] = d[u] != 0 ? d[u] : hole;
        }
    });
    cv::medianBlur(*scratch, *out, 2 * radius + 1);
    ClearWhereNoDepth(depth, out);
}

void RemoveSmallRegions(const cv::Mat& depth, double relative, double absolute, int min_region, cv::Mat* padded,
                        std::vector<std::pair<int, int>>* region, cv::Mat* out) {
    depth.copyTo(*out);
    if (min_region <= 1) {
        return;
    }
    // A copy with a border of pixels without depth, so no neighbour needs a
    // bounds check.  A pixel taken into a region is cleared in the copy (its
    // depth goes with it into the region's list), so "not 0" means "with
    // depth and not yet in a region".
    const int stride = depth.cols + 2;
    cv::copyMakeBorder(depth, *padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    uint16_t* d = padded->ptr<uint16_t>(0);
    const float k = static_cast<float>(relative);
    const float b = static_cast<float>(absolute);
    const int offsets[4] = {-1, 1, -stride, stride};
    uint16_t* o = out->ptr<uint16_t>(0);
    const size_t out_step = out->step1();
    for (int v = 1; v <= depth.rows; ++v) {
        for (int start = v * stride + 1; start < v * stride + 1 + depth.cols; ++start) {
            if (d[start] == 0) {
                continue;
            }
            // Breadth first; the region's list is its own queue.
            region->clear();
            region->emplace_back(start, d[start]);
            d[start] = 0;
            for (size_t next = 0; next < region->size(); ++next) {
                const int p = (*region)[next].first;
                const float dp = static_cast<float>((*region)[next].second);
                const float limit_p = k * dp + b;
                for (int offset : offsets) {
                    const int q = p + offset;
                    const float dq = d[q];
                    // The limit of the nearer depth: the smaller of the two.
                    if (d[q] != 0 && std::fabs(dp - dq) <= std::min(limit_p, k * dq + b)) {
                        region->emplace_back(q, d[q]);
                        d[q] = 0;
                    }
                }
            }
            if (region->size() < static_cast<size_t>(min_region)) {
                for (const auto& pixel : *region) {
                    const int p = pixel.first;
                    o[static_cast<size_t>(p / stride - 1) * out_step + static_cast<size_t>(p % stride - 1)] = 0;
                }
            }
        }
    }
}

void RemoveFlyingPixels(const cv::Mat& depth, double relative, double absolute, int radius, cv::Mat* out) {
    const int width = depth.cols;
    const int height = depth.rows;
    if (radius <= 0 || (2 * radius >= width && 2 * radius >= height)) {
        depth.copyTo(*out);  // no pixel has neighbours that far on both sides
        return;
    }
    out->create(depth.size(), CV_16UC1);
    const float k = static_cast<float>(relative);
    const float b = static_cast<float>(absolute);
    const int r = radius;
    ForRows(depth, [&](int v) {
        // The rows r above and below, where they exist.
        const bool rows = v >= r && v + r < height;
        const FlyingPixelRows around{depth.ptr<uint16_t>(v), rows ? depth.ptr<uint16_t>(v - r) : nullptr,
                                     rows ? depth.ptr<uint16_t>(v + r) : nullptr, r};
        FlyingPixelRow(around, width, k, b, out->ptr<uint16_t>(v));
    });
}

void BilateralOfValid(const cv::Mat& depth, double sigma_space, double sigma_range, cv::Mat scratch[2], cv::Mat* out) {
    const uint16_t smallest = SmallestDepth(depth);
    // OpenCV weighs by exp(-d^2 / (2 range^2)): a range whose square is no
    // normal number turns that into 0 / 0 (every depth lost) or, at 0, into
    // its own default range.  So small a range weighs no other depth at all.
    const double range = sigma_range / 100.0;
    if (sigma_space <= 0.0 || !(range * range >= DBL_MIN) || smallest == 0) {
        depth.copyTo(*out);
        return;
    }
    // On ln(depth) a difference of sigma_range percent of the depth is
    // sigma_range / 100.  Pixels without depth sit ten sigmas (one unit at
    // least) below the smallest depth: their weight is below e^-50, while
    // the value range (OpenCV's weight table spans it) stays small.
    const float* table = LogTable();
    const float hole = table[smallest] - static_cast<float>(std::max(1.0, 10.0 * range));
    cv::Mat& logs = scratch[0];
    cv::Mat& smooth = scratch[1];
    logs.create(depth.size(), CV_32FC1);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        float* l = logs.ptr<float>(v);
        for (int u = 0; u < depth.cols; ++u) {
            const float logarithm = table[d[u]];  // table[0] is there: read whatever the depth
            l[u] = d[u] != 0 ? logarithm : hole;
        }
    });
    cv::bilateralFilter(logs, smooth, -1, range, sigma_space);
    cv::exp(smooth, smooth);
    WhereDepthWas(depth, smooth, out);
}

void KalmanStep(const cv::Mat& depth, double reset, KalmanState* state, cv::Mat* out) {
    if (state->estimate.size() != depth.size()) {
        // Not cv::Mat::zeros: its expression goes through a helper OpenCV
        // makes on first use and then reads without synchronisation, a race
        // between two handles starting their filters on two threads.
        state->estimate.create(depth.size(), CV_32FC1);
        state->estimate.setTo(0);
        state->variance.create(depth.size(), CV_32FC1);
        state->variance.setTo(0);
    }
    out->create(depth.size(), CV_16UC1);
    const float limit = static_cast<float>(reset);
    // About a tenth of a millisecond a frame, near what reading and writing
    // its bytes takes: the pool would only add its wake-ups.
    ForRows(
        depth,
        [&](int v) {
            KalmanRow(depth.ptr<uint16_t>(v), state->estimate.ptr<float>(v), state->variance.ptr<float>(v),
                      out->ptr<uint16_t>(v), depth.cols, limit);
        },
        kCallingThread);
}

void RemoveNearSaturation(const cv::Mat& depth, const cv::Mat& amplitude, int radius, int saturation,
                          cv::Mat scratch[2], cv::Mat* out) {
    cv::compare(amplitude, cv::Scalar(saturation), scratch[0], cv::CMP_GE);
    const cv::Mat* mask = &scratch[0];
    if (radius > 0) {
        cv::dilate(scratch[0], scratch[1],
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1)));
        mask = &scratch[1];
    }
    depth.copyTo(*out);
    out->setTo(0, *mask);
}

void L1Smooth(const cv::Mat& depth, cv::Mat scratch[5], cv::Mat* out) {
    constexpr int kSteps = 20;
    constexpr float kUnit = 0.01f;  // the working unit: one percent of the depth
    constexpr float kWeight = 1.0f;
    const float tau = 1.0f / std::sqrt(8.0f);  // primal and dual step, tau * sigma * |grad|^2 <= 1
    const float sigma = tau;
    const float shrink = tau * kWeight;
    const int width = depth.cols;
    const int height = depth.rows;
    const float* table = LogTable();
    cv::Mat& f = scratch[0];
    cv::Mat& x = scratch[1];
    cv::Mat& bar = scratch[2];
    // The dual field, x and y parts; each with a border of zeros (a column
    // on the left, a row on top) for the divergence at the image's edge.
    cv::Mat& dual_x = scratch[3];
    cv::Mat& dual_y = scratch[4];
    f.create(depth.size(), CV_32FC1);
    dual_x.create(height, width + 1, CV_32FC1);
    dual_y.create(height + 1, width, CV_32FC1);
    dual_x.setTo(0);
    dual_y.setTo(0);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        float* fv = f.ptr<float>(v);
        for (int u = 0; u < width; ++u) {
            const float logarithm = table[d[u]] / kUnit;
            fv[u] = d[u] != 0 ? logarithm : 0.0f;
        }
    });
    f.copyTo(x);
    f.copyTo(bar);
    // Differences are taken only between two pixels with depth, so pixels
    // without depth lie outside the image for the smoothing; theirs stay 0.
    for (int step = 0; step < kSteps; ++step) {
        ForRows(depth, [&](int v) {
            const bool last_row = v + 1 == height;
            const int below = last_row ? v : v + 1;
            L1DualRow(depth.ptr<uint16_t>(v), depth.ptr<uint16_t>(below), bar.ptr<float>(v), bar.ptr<float>(below),
                      last_row, dual_x.ptr<float>(v) + 1, dual_y.ptr<float>(v + 1), width, sigma);
        });
        ForRows(depth, [&](int v) {
            // px[-1] is the zero border, and the row above the first the zero row.
            L1PrimalRow(dual_x.ptr<float>(v) + 1, dual_y.ptr<float>(v + 1), dual_y.ptr<float>(v), f.ptr<float>(v),
                        x.ptr<float>(v), bar.ptr<float>(v), width, tau, shrink);
        });
    }
    x.convertTo(f, CV_32F, kUnit);
    cv::exp(f, f);
    WhereDepthWas(depth, f, out);
}

}  // namespace zqdp
