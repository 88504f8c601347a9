// The filters' per-row loops whose time goes into arithmetic rather than
// memory: each has a portable form, written branch-free for the vectoriser,
// and a form for processors with AVX2 that gives the same bits.  The plain
// names pick the AVX2 form when the processor has it; the tests compare the
// two forms directly.  Pure functions over row pointers: no OpenCV, no state.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zqdp {

// A value rounded to the nearest 16-bit sample, halves up.
inline uint16_t Saturate16(float value) {
    return static_cast<uint16_t>(std::min(std::max(value + 0.5f, 0.0f), 65535.0f));
}

// One row of the temporal filter (a scalar Kalman filter per pixel, its
// process noise a twentieth of its measurement noise, the measurement's
// variance the unit).  A pixel starts again from its measurement when it has
// no depth, when its estimate is 0 (it has none) or when the measurement
// differs from the estimate by more than `limit` times the estimate; a pixel
// without depth is left with an estimate of 0, and its variance, which is
// then never read, is not defined.  `out` is the estimate rounded to 16 bits.
void KalmanRow(const uint16_t* depth, float* estimate, float* variance, uint16_t* out, int count, float limit);
void KalmanRowPortable(const uint16_t* depth, float* estimate, float* variance, uint16_t* out, int count, float limit);

// The rows a flying-pixel verdict reads: the pixel's own and those `radius`
// rows above and below it (both null near the top and bottom, where only
// the row's own neighbours count).
struct FlyingPixelRows {
    const uint16_t* row;
    const uint16_t* above;
    const uint16_t* below;
    int radius;  // 1 or more
};

// One row of `width` pixels: each pixel's depth, or 0 when it lies between
// the depths `radius` pixels to either side of it in one of the four
// directions (row, column, both diagonals; in the first and last `radius`
// columns, and in a row no wider than 2 radius, the column only), more than
// absolute + relative * its depth from each; a pixel without depth on either
// side gives no verdict.
void FlyingPixelRow(const FlyingPixelRows& rows, int width, float relative, float absolute, uint16_t* out);
void FlyingPixelRowPortable(const FlyingPixelRows& rows, int width, float relative, float absolute, uint16_t* out);

// One row of the edge-preserving smoothing's dual step: with `bar` the
// primal image over depth, each dual sample (px, py; `columns` of each)
// moves by `step` times the differences to the right and down, taken only
// between two pixels with depth (none to the right of the last column, none
// down from the last row), and is brought back into the unit disc.
void L1DualRow(const uint16_t* depth, const uint16_t* depth_below, const float* bar, const float* bar_below,
               bool last_row, float* px, float* py, int columns, float step);
void L1DualRowPortable(const uint16_t* depth, const uint16_t* depth_below, const float* bar, const float* bar_below,
                       bool last_row, float* px, float* py, int columns, float step);

// One row of its primal step: `x` moves by `step` times the dual field's
// divergence (px[-1] and py_above are the samples to the left and above),
// is shrunk towards the data `f` by at most `shrink`, and `bar` becomes the
// over-relaxed 2 x_new - x_old.
void L1PrimalRow(const float* px, const float* py, const float* py_above, const float* f, float* x, float* bar,
                 int columns, float step, float shrink);
void L1PrimalRowPortable(const float* px, const float* py, const float* py_above, const float* f, float* x, float* bar,
                         int columns, float step, float shrink);

// Whether the AVX2 forms run on this processor.
bool RowKernelsUseAvx2();

}  // namespace zqdp
