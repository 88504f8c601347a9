#include "dataprocess/src/row_kernels.h"

#include <algorithm>
#include <cmath>

#include "api/common/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZQ_DP_AVX2 1
#define ZQ_DP_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace zqdp {

namespace {

constexpr float kProcessNoise = 0.05f;  // relative to the measurement noise

// Whether `here` lies between `a` and `c`, more than `limit` from each (0 on
// either side: no verdict).
inline bool Between(float here, uint16_t a, uint16_t c, float limit) {
    const float before = static_cast<float>(a) - here;
    const float after = here - static_cast<float>(c);
    return (a != 0) & (c != 0) & (((before > limit) & (after > limit)) | ((before < -limit) & (after < -limit)));
}

// The smoothing's loops, written once and compiled both for the baseline
// and for AVX2 (the vectoriser does the rest; no contraction into fused
// multiply-adds, so both give the same bits).
__attribute__((always_inline)) inline void DualStep(float* px, float* py, float gx, float gy, float step) {
    const float ax = *px + step * gx;
    const float ay = *py + step * gy;
    const float norm = std::max(1.0f, std::sqrt(ax * ax + ay * ay));
    *px = ax / norm;
    *py = ay / norm;
}

__attribute__((always_inline)) inline void DualRowBody(const uint16_t* d, const uint16_t* d_below, const float* b,
                                                       const float* b_below, bool last_row, float* __restrict px,
                                                       float* __restrict py, int columns, float step) {
    auto down = [&](int u) {
        const float gy = b_below[u] - b[u];
        return (d[u] != 0) & (d_below[u] != 0) & !last_row ? gy : 0.0f;
    };
    for (int u = 0; u + 1 < columns; ++u) {
        const float gx = b[u + 1] - b[u];
        DualStep(px + u, py + u, (d[u] != 0) & (d[u + 1] != 0) ? gx : 0.0f, down(u), step);
    }
    DualStep(px + columns - 1, py + columns - 1, 0.0f, down(columns - 1), step);  // nothing to the right
}

__attribute__((always_inline)) inline void PrimalRowBody(const float* px, const float* py, const float* py_above,
                                                         const float* f, float* __restrict x, float* __restrict b,
                                                         int columns, float step, float shrink) {
    for (int u = 0; u < columns; ++u) {
        // The divergence, the negative adjoint of the difference taken in
        // the dual step (a dual sample stays 0 where none is taken).
        const float moved = x[u] + step * (px[u] - px[u - 1] + py[u] - py_above[u]);
        const float offset = moved - f[u];
        const float next = offset > shrink ? moved - shrink : (offset < -shrink ? moved + shrink : f[u]);
        b[u] = 2.0f * next - x[u];
        x[u] = next;
    }
}

#ifdef ZQ_DP_AVX2

// Eight pixels per step, over the row's whole sixteens.  The limit test alone
// restarts a pixel without depth (its estimate is above 0, or 0 already),
// which holds while the limit is below 1; a pixel whose estimate is 0 then
// keeps it whatever its gain.  The rounding to 16 bits is a second loop over
// the row's estimates while they are still in the first-level cache: inside
// the filter's loop, which waits on memory, it made the row about a tenth
// slower.
ZQ_DP_TARGET_AVX2 int KalmanRowAvx2(const uint16_t* depth, float* estimate, float* variance, uint16_t* out, int count,
                                    float limit) {
    const __m256 noise = _mm256_set1_ps(kProcessNoise);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 limits = _mm256_set1_ps(limit);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const int whole = count / 16 * 16;
    for (int u = 0; u < whole; u += 8) {
        float* x = estimate + u;
        float* p = variance + u;
        const __m256 z =
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + u))));
        const __m256 xs = _mm256_loadu_ps(x);
        const __m256 difference = _mm256_sub_ps(z, xs);
        const __m256 restart =
            _mm256_cmp_ps(_mm256_and_ps(difference, magnitude), _mm256_mul_ps(limits, xs), _CMP_GT_OQ);
        const __m256 predicted = _mm256_add_ps(_mm256_loadu_ps(p), noise);
        const __m256 blended = _mm256_div_ps(predicted, _mm256_add_ps(predicted, one));
        const __m256 gain = _mm256_blendv_ps(blended, one, restart);
        _mm256_storeu_ps(x, _mm256_add_ps(xs, _mm256_mul_ps(gain, difference)));
        _mm256_storeu_ps(p, gain);
    }
    for (int u = 0; u < whole; u += 16) {
        // The estimate stays within the depths' range, so truncating it
        // plus a half and the pack's saturation round as Saturate16.
        const __m256i low = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_loadu_ps(estimate + u), half));
        const __m256i high = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_loadu_ps(estimate + u + 8), half));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + u), packed);
    }
    return whole;
}

ZQ_DP_TARGET_AVX2 inline __m256i Load16(const uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// One direction of sixteen flying-pixel verdicts on 16-bit lanes: nonzero
// where the larger of `a` and `c` lies above `high` and the smaller has
// depth and lies at or below `low_last`.
ZQ_DP_TARGET_AVX2 inline __m256i FlyingDirection(__m256i a, __m256i c, __m256i high, __m256i low_last) {
    const __m256i larger = _mm256_max_epu16(a, c);
    const __m256i smaller = _mm256_min_epu16(a, c);
    const __m256i above = _mm256_min_epu16(_mm256_subs_epu16(larger, high), smaller);
    const __m256i below = _mm256_cmpeq_epi16(_mm256_subs_epu16(smaller, low_last), _mm256_setzero_si256());
    return _mm256_and_si256(above, below);
}

// Sixteen pixels per step, in whole numbers: a difference of depths (a whole
// number) exceeds the limit exactly when it exceeds the limit's whole part,
// so "a - here > limit" becomes "a > here + floor(limit)" and "here - c >
// limit" becomes "c <= here - floor(limit) - 1", both with saturation.  The
// limit must not be below 0.
ZQ_DP_TARGET_AVX2 int FlyingPixelSpanAvx2(const FlyingPixelRows& rows, int from, int to, float relative, float absolute,
                                          uint16_t* out) {
    const __m256 k = _mm256_set1_ps(relative);
    const __m256 b = _mm256_set1_ps(absolute);
    const __m256 top = _mm256_set1_ps(65535.0f);
    const __m256i one = _mm256_set1_epi16(1);
    const int r = rows.radius;
    const uint16_t* d = rows.row;
    int u = from;
    for (; u + 16 <= to; u += 16) {
        const __m256i here = Load16(d + u);
        const __m256 low_here = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(here)));
        const __m256 high_here = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(here, 1)));
        const __m256i low_limit = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_add_ps(b, _mm256_mul_ps(k, low_here)), top));
        const __m256i high_limit =
            _mm256_cvttps_epi32(_mm256_min_ps(_mm256_add_ps(b, _mm256_mul_ps(k, high_here)), top));
        const __m256i limit = _mm256_permute4x64_epi64(_mm256_packus_epi32(low_limit, high_limit), 0xD8);
        const __m256i high = _mm256_adds_epu16(here, limit);
        const __m256i low_last = _mm256_subs_epu16(here, _mm256_adds_epu16(limit, one));
        __m256i flying = FlyingDirection(Load16(d + u - r), Load16(d + u + r), high, low_last);
        if (rows.above != nullptr) {
            const uint16_t* above = rows.above;
            const uint16_t* below = rows.below;
            flying = _mm256_or_si256(flying, FlyingDirection(Load16(above + u), Load16(below + u), high, low_last));
            flying =
                _mm256_or_si256(flying, FlyingDirection(Load16(above + u - r), Load16(below + u + r), high, low_last));
            flying =
                _mm256_or_si256(flying, FlyingDirection(Load16(below + u - r), Load16(above + u + r), high, low_last));
        }
        const __m256i keep = _mm256_cmpeq_epi16(flying, _mm256_setzero_si256());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + u), _mm256_and_si256(here, keep));
    }
    return u;
}

ZQ_DP_TARGET_AVX2 void L1DualRowAvx2(const uint16_t* d, const uint16_t* d_below, const float* b, const float* b_below,
                                     bool last_row, float* px, float* py, int columns, float step) {
    DualRowBody(d, d_below, b, b_below, last_row, px, py, columns, step);
}

ZQ_DP_TARGET_AVX2 void L1PrimalRowAvx2(const float* px, const float* py, const float* py_above, const float* f,
                                       float* x, float* b, int columns, float step, float shrink) {
    PrimalRowBody(px, py, py_above, f, x, b, columns, step, shrink);
}

#endif

}  // namespace

bool RowKernelsUseAvx2() { return FQAPI::ProcessorHasAvx2(); }

void KalmanRowPortable(const uint16_t* depth, float* estimate, float* variance, uint16_t* out, int count, float limit) {
    for (int u = 0; u < count; ++u) {
        // Without branches, so the loop runs on vectors.  Predicting adds
        // the process noise, the gain is P / (P + 1) and the new variance
        // equals the gain.
        const float z = depth[u];
        const float x = estimate[u];
        const bool restart = (z == 0.0f) | (std::fabs(z - x) > limit * x);
        const float predicted = variance[u] + kProcessNoise;
        const float blended = predicted / (predicted + 1.0f);
        const float gain = restart ? 1.0f : blended;
        const float next = x + gain * (z - x);
        estimate[u] = next;
        variance[u] = gain;
        out[u] = Saturate16(next);
    }
}

void KalmanRow(const uint16_t* depth, float* estimate, float* variance, uint16_t* out, int count, float limit) {
    int done = 0;
#ifdef ZQ_DP_AVX2
    if (RowKernelsUseAvx2() && limit < 1.0f) {
        done = KalmanRowAvx2(depth, estimate, variance, out, count, limit);
    }
#endif
    KalmanRowPortable(depth + done, estimate + done, variance + done, out + done, count - done, limit);
}

namespace {

// Columns [from, to), which have neighbours `radius` away along the row.
void FlyingPixelSpanPortable(const FlyingPixelRows& rows, int from, int to, float relative, float absolute,
                             uint16_t* out) {
    const uint16_t* d = rows.row;
    const uint16_t* above = rows.above;
    const uint16_t* below = rows.below;
    const int r = rows.radius;
    // Two loops without branches (the vectoriser's form): with the rows
    // above and below, and near the top and bottom without them.
    if (above != nullptr) {
        for (int u = from; u < to; ++u) {
            const float here = d[u];
            const float limit = absolute + relative * here;
            const bool flying = Between(here, d[u - r], d[u + r], limit) | Between(here, above[u], below[u], limit) |
                                Between(here, above[u - r], below[u + r], limit) |
                                Between(here, below[u - r], above[u + r], limit);
            out[u] = flying ? 0 : d[u];
        }
    } else {
        for (int u = from; u < to; ++u) {
            const float here = d[u];
            out[u] = Between(here, d[u - r], d[u + r], absolute + relative * here) ? 0 : d[u];
        }
    }
}

// Columns [from, to) with neighbours that far only vertically.
void FlyingPixelColumnsOnly(const FlyingPixelRows& rows, int from, int to, float relative, float absolute,
                            uint16_t* out) {
    const uint16_t* d = rows.row;
    for (int i = from; i < to; ++i) {
        const bool flying =
            rows.above != nullptr && Between(d[i], rows.above[i], rows.below[i], absolute + relative * d[i]);
        out[i] = flying ? 0 : d[i];
    }
}

// The first and last r columns, or the whole row when it is no wider than 2 r.
// True when that was the whole row.
bool FlyingPixelEdges(const FlyingPixelRows& rows, int width, float relative, float absolute, uint16_t* out) {
    const int r = rows.radius;
    if (2 * r >= width) {
        FlyingPixelColumnsOnly(rows, 0, width, relative, absolute, out);
        return true;
    }
    FlyingPixelColumnsOnly(rows, 0, r, relative, absolute, out);
    FlyingPixelColumnsOnly(rows, width - r, width, relative, absolute, out);
    return false;
}

}  // namespace

void FlyingPixelRowPortable(const FlyingPixelRows& rows, int width, float relative, float absolute, uint16_t* out) {
    if (FlyingPixelEdges(rows, width, relative, absolute, out)) {
        return;
    }
    FlyingPixelSpanPortable(rows, rows.radius, width - rows.radius, relative, absolute, out);
}

void FlyingPixelRow(const FlyingPixelRows& rows, int width, float relative, float absolute, uint16_t* out) {
    if (FlyingPixelEdges(rows, width, relative, absolute, out)) {
        return;
    }
    int done = rows.radius;
#ifdef ZQ_DP_AVX2
    if (RowKernelsUseAvx2() && relative >= 0.0f && absolute >= 0.0f) {
        done = FlyingPixelSpanAvx2(rows, done, width - rows.radius, relative, absolute, out);
    }
#endif
    FlyingPixelSpanPortable(rows, done, width - rows.radius, relative, absolute, out);
}

void L1DualRowPortable(const uint16_t* depth, const uint16_t* depth_below, const float* bar, const float* bar_below,
                       bool last_row, float* px, float* py, int columns, float step) {
    DualRowBody(depth, depth_below, bar, bar_below, last_row, px, py, columns, step);
}

void L1DualRow(const uint16_t* depth, const uint16_t* depth_below, const float* bar, const float* bar_below,
               bool last_row, float* px, float* py, int columns, float step) {
#ifdef ZQ_DP_AVX2
    if (RowKernelsUseAvx2()) {
        L1DualRowAvx2(depth, depth_below, bar, bar_below, last_row, px, py, columns, step);
        return;
    }
#endif
    L1DualRowPortable(depth, depth_below, bar, bar_below, last_row, px, py, columns, step);
}

void L1PrimalRowPortable(const float* px, const float* py, const float* py_above, const float* f, float* x, float* bar,
                         int columns, float step, float shrink) {
    PrimalRowBody(px, py, py_above, f, x, bar, columns, step, shrink);
}

void L1PrimalRow(const float* px, const float* py, const float* py_above, const float* f, float* x, float* bar,
                 int columns, float step, float shrink) {
#ifdef ZQ_DP_AVX2
    if (RowKernelsUseAvx2()) {
        L1PrimalRowAvx2(px, py, py_above, f, x, bar, columns, step, shrink);
        return;
    }
#endif
    L1PrimalRowPortable(px, py, py_above, f, x, bar, columns, step, shrink);
}

}  // namespace zqdp
