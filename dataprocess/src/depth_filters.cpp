#include "dataprocess/src/depth_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace zqdp {

namespace {

uint16_t Saturate16(float value) {
    return static_cast<uint16_t>(std::min(std::max(value + 0.5f, 0.0f), 65535.0f));
}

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

// The smallest depth above 0 (0 when there is none).
uint16_t SmallestDepth(const cv::Mat& depth) {
    uint16_t smallest = 0;
    for (int v = 0; v < depth.rows; ++v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            if (d[u] != 0 && (smallest == 0 || d[u] < smallest)) {
                smallest = d[u];
            }
        }
    }
    return smallest;
}

template <typename Body>
void ForRows(const cv::Mat& image, Body&& body) {
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            body(v);
        }
    });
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
    // than half of the others, so the median is one of the valid depths, at
    // the middle of them or one place beside it.
    scratch->create(depth.size(), CV_16UC1);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        uint16_t* s = scratch->ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            s[u] = d[u] != 0 ? d[u] : (((u + v) & 1) != 0 ? 65535 : 0);
        }
    });
    cv::medianBlur(*scratch, *out, 2 * radius + 1);
    ClearWhereNoDepth(depth, out);
}

void RemoveSmallRegions(const cv::Mat& depth, double relative, double absolute, int min_region, cv::Mat* visited,
                        std::vector<int>* region, cv::Mat* out) {
    depth.copyTo(*out);
    if (min_region <= 1) {
        return;
    }
    const int width = depth.cols;
    const int height = depth.rows;
    visited->create(depth.size(), CV_8UC1);
    visited->setTo(0);
    const uint16_t* d = depth.ptr<uint16_t>(0);
    uint8_t* seen = visited->ptr<uint8_t>(0);
    uint16_t* o = out->ptr<uint16_t>(0);
    const float k = static_cast<float>(relative);
    const float b = static_cast<float>(absolute);
    auto together = [&](int p, int q) {
        const float dp = d[p];
        const float dq = d[q];
        return d[q] != 0 && std::fabs(dp - dq) <= k * std::min(dp, dq) + b;
    };
    for (int start = 0; start < width * height; ++start) {
        if (d[start] == 0 || seen[start] != 0) {
            continue;
        }
        // Breadth first; the region's list is its own queue.
        region->clear();
        region->push_back(start);
        seen[start] = 1;
        for (size_t next = 0; next < region->size(); ++next) {
            const int p = (*region)[next];
            const int u = p % width;
            const int neighbours[4] = {u > 0 ? p - 1 : -1, u + 1 < width ? p + 1 : -1, p >= width ? p - width : -1,
                                       p + width < width * height ? p + width : -1};
            for (int q : neighbours) {
                if (q >= 0 && seen[q] == 0 && together(p, q)) {
                    seen[q] = 1;
                    region->push_back(q);
                }
            }
        }
        if (region->size() < static_cast<size_t>(min_region)) {
            for (int p : *region) {
                o[p] = 0;
            }
        }
    }
}

void RemoveFlyingPixels(const cv::Mat& depth, double relative, double absolute, int radius, cv::Mat* out) {
    if (radius <= 0) {
        depth.copyTo(*out);
        return;
    }
    out->create(depth.size(), CV_16UC1);
    const int width = depth.cols;
    const int height = depth.rows;
    const float k = static_cast<float>(relative);
    const float b = static_cast<float>(absolute);
    const int directions[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        uint16_t* o = out->ptr<uint16_t>(v);
        for (int u = 0; u < width; ++u) {
            o[u] = d[u];
            if (d[u] == 0) {
                continue;
            }
            const float here = d[u];
            const float limit = b + k * here;
            for (const auto& direction : directions) {
                const int ua = u - radius * direction[0];
                const int va = v - radius * direction[1];
                const int ub = u + radius * direction[0];
                const int vb = v + radius * direction[1];
                if (ua < 0 || ub >= width || va < 0 || va >= height || vb < 0 || vb >= height) {
                    continue;
                }
                const uint16_t a = depth.ptr<uint16_t>(va)[ua];
                const uint16_t c = depth.ptr<uint16_t>(vb)[ub];
                if (a == 0 || c == 0) {
                    continue;
                }
                const float before = a - here;
                const float after = here - c;
                if ((before > limit && after > limit) || (before < -limit && after < -limit)) {
                    o[u] = 0;
                    break;
                }
            }
        }
    });
}

void BilateralOfValid(const cv::Mat& depth, double sigma_space, double sigma_range, cv::Mat scratch[2],
                      cv::Mat* out) {
    const uint16_t smallest = SmallestDepth(depth);
    if (sigma_space <= 0.0 || sigma_range <= 0.0 || smallest == 0) {
        depth.copyTo(*out);
        return;
    }
    // On ln(depth) a difference of sigma_range percent of the depth is
    // sigma_range / 100.  Pixels without depth sit one unit below the
    // smallest depth, a hundred sigmas off at least: their weight is 0,
    // while the value range (OpenCV's weight table spans it) stays small.
    const float* table = LogTable();
    const float hole = table[smallest] - 1.0f;
    cv::Mat& logs = scratch[0];
    cv::Mat& smooth = scratch[1];
    logs.create(depth.size(), CV_32FC1);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        float* l = logs.ptr<float>(v);
        for (int u = 0; u < depth.cols; ++u) {
            l[u] = d[u] != 0 ? table[d[u]] : hole;
        }
    });
    cv::bilateralFilter(logs, smooth, -1, sigma_range / 100.0, sigma_space);
    cv::exp(smooth, smooth);
    out->create(depth.size(), CV_16UC1);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        const float* s = smooth.ptr<float>(v);
        uint16_t* o = out->ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            o[u] = d[u] != 0 ? Saturate16(s[u]) : 0;
        }
    });
}

void KalmanStep(const cv::Mat& depth, double reset, KalmanState* state, cv::Mat* out) {
    constexpr float kProcessNoise = 0.05f;  // relative to the measurement noise
    if (state->estimate.size() != depth.size()) {
        state->estimate = cv::Mat::zeros(depth.size(), CV_32FC1);
        state->variance = cv::Mat::zeros(depth.size(), CV_32FC1);
    }
    out->create(depth.size(), CV_16UC1);
    const float limit = static_cast<float>(reset);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        float* x = state->estimate.ptr<float>(v);
        float* p = state->variance.ptr<float>(v);
        uint16_t* o = out->ptr<uint16_t>(v);
        for (int u = 0; u < depth.cols; ++u) {
            if (d[u] == 0) {
                p[u] = 0.0f;
                o[u] = 0;
                continue;
            }
            const float z = d[u];
            if (p[u] == 0.0f || std::fabs(z - x[u]) > limit * x[u]) {
                x[u] = z;
                p[u] = 1.0f;
            } else {
                const float predicted = p[u] + kProcessNoise;
                const float gain = predicted / (predicted + 1.0f);
                x[u] += gain * (z - x[u]);
                p[u] = (1.0f - gain) * predicted;
            }
            o[u] = Saturate16(x[u]);
        }
    });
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

void L1Smooth(const cv::Mat& depth, cv::Mat scratch[4], cv::Mat* out) {
    constexpr int kSteps = 20;
    constexpr float kUnit = 0.01f;  // the working unit: one percent of the depth
    constexpr float kWeight = 1.0f;
    const float tau = 1.0f / std::sqrt(8.0f);  // primal and dual step, tau * sigma * |grad|^2 <= 1
    const float sigma = tau;
    const int width = depth.cols;
    const int height = depth.rows;
    const float* table = LogTable();
    cv::Mat& f = scratch[0];
    cv::Mat& x = scratch[1];
    cv::Mat& bar = scratch[2];
    cv::Mat& dual = scratch[3];
    f.create(depth.size(), CV_32FC1);
    dual.create(depth.size(), CV_32FC2);
    dual.setTo(cv::Scalar::all(0));
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        float* fv = f.ptr<float>(v);
        for (int u = 0; u < width; ++u) {
            fv[u] = d[u] != 0 ? table[d[u]] / kUnit : 0.0f;
        }
    });
    f.copyTo(x);
    f.copyTo(bar);
    // Differences are taken only between two pixels with depth, so pixels
    // without depth lie outside the image for the smoothing.
    for (int step = 0; step < kSteps; ++step) {
        ForRows(depth, [&](int v) {
            const uint16_t* d = depth.ptr<uint16_t>(v);
            const uint16_t* below = v + 1 < height ? depth.ptr<uint16_t>(v + 1) : nullptr;
            const float* b = bar.ptr<float>(v);
            const float* b_below = below != nullptr ? bar.ptr<float>(v + 1) : nullptr;
            cv::Vec2f* p = dual.ptr<cv::Vec2f>(v);
            for (int u = 0; u < width; ++u) {
                if (d[u] == 0) {
                    continue;
                }
                const float gx = u + 1 < width && d[u + 1] != 0 ? b[u + 1] - b[u] : 0.0f;
                const float gy = below != nullptr && below[u] != 0 ? b_below[u] - b[u] : 0.0f;
                const float px = p[u][0] + sigma * gx;
                const float py = p[u][1] + sigma * gy;
                const float norm = std::max(1.0f, std::sqrt(px * px + py * py));
                p[u] = cv::Vec2f(px / norm, py / norm);
            }
        });
        ForRows(depth, [&](int v) {
            const uint16_t* d = depth.ptr<uint16_t>(v);
            const cv::Vec2f* p = dual.ptr<cv::Vec2f>(v);
            const cv::Vec2f* p_above = v > 0 ? dual.ptr<cv::Vec2f>(v - 1) : nullptr;
            const float* fv = f.ptr<float>(v);
            float* xv = x.ptr<float>(v);
            float* b = bar.ptr<float>(v);
            for (int u = 0; u < width; ++u) {
                if (d[u] == 0) {
                    continue;
                }
                // The divergence, the negative adjoint of the difference
                // above (a dual sample stays 0 where no difference is taken).
                const float divergence =
                    p[u][0] - (u > 0 ? p[u - 1][0] : 0.0f) + p[u][1] - (p_above != nullptr ? p_above[u][1] : 0.0f);
                const float moved = xv[u] + tau * divergence;
                const float shrink = tau * kWeight;
                float next = fv[u];
                if (moved - fv[u] > shrink) {
                    next = moved - shrink;
                } else if (moved - fv[u] < -shrink) {
                    next = moved + shrink;
                }
                b[u] = 2.0f * next - xv[u];
                xv[u] = next;
            }
        });
    }
    x.convertTo(f, CV_32F, kUnit);
    cv::exp(f, f);
    out->create(depth.size(), CV_16UC1);
    ForRows(depth, [&](int v) {
        const uint16_t* d = depth.ptr<uint16_t>(v);
        const float* s = f.ptr<float>(v);
        uint16_t* o = out->ptr<uint16_t>(v);
        for (int u = 0; u < width; ++u) {
            o[u] = d[u] != 0 ? Saturate16(s[u]) : 0;
        }
    });
}

}  // namespace zqdp
