// The depth filters, as pure functions on images: each reads a 16-bit depth
// image (0: no depth) and writes its result into `out`, another image
// (sized here).  No filter ever gives depth to a pixel that has none, and
// none lets a pixel without depth count as a distance.
#pragma once

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "dataprocess/src/step_state.h"

namespace zqdp {

// The median of the valid depths over the (2 radius + 1)^2 square (0 to 4).
// Up to radius 2 this is OpenCV's median with the pixels without depth set
// below and above every depth in a checkerboard: always one of the square's
// valid depths, their median where its holes fall evenly on both colours of
// the board, as many places from it as they do not (a pixel whose holes are
// only its four diagonal neighbours gets the least of the other five).
void MedianOfValid(const cv::Mat& depth, int radius, cv::Mat* scratch, cv::Mat* out);

// Removes the connected regions of fewer than `min_region` pixels.  Two
// 4-neighbours belong together when their depths differ by at most
// relative * the nearer depth + absolute.
void RemoveSmallRegions(const cv::Mat& depth, double relative, double absolute, int min_region, cv::Mat* padded,
                        std::vector<std::pair<int, int>>* region, cv::Mat* out);

// Removes flying pixels: a pixel whose depth lies between the depths
// `radius` pixels to either side of it in one of four directions (along the
// row, the column or a diagonal), more than absolute + relative * its depth
// from each, hangs in the air between two surfaces.
void RemoveFlyingPixels(const cv::Mat& depth, double relative, double absolute, int radius, cv::Mat* out);

// Bilateral smoothing: Gaussian weights of sigma_space pixels in the image
// and of sigma_range percent of the depth between depths (on the logarithm
// of the depth); pixels without depth take no part.
void BilateralOfValid(const cv::Mat& depth, double sigma_space, double sigma_range, cv::Mat scratch[2], cv::Mat* out);

// One frame of the temporal filter: a scalar Kalman filter per pixel (its
// process noise a twentieth of its measurement noise).  A pixel starts
// again from its measurement when it had no estimate or the measurement
// differs from it by more than `reset` times the estimate; a pixel without
// depth has none and forgets its estimate.  A new image size starts every
// pixel again.  (The rows: KalmanRow.)
void KalmanStep(const cv::Mat& depth, double reset, KalmanState* state, cv::Mat* out);

// No depth within `radius` pixels (a square) of an amplitude of
// `saturation` or more.
void RemoveNearSaturation(const cv::Mat& depth, const cv::Mat& amplitude, int radius, int saturation,
                          cv::Mat scratch[2], cv::Mat* out);

// Edge-preserving L1 smoothing: total variation with an L1 data term
// (TV-L1, 20 primal-dual steps, weight 1) on the logarithm of the depth,
// over the pixels with depth only.  Flattens noise and removes specks of up
// to about two pixels; steps keep their place and height.
void L1Smooth(const cv::Mat& depth, cv::Mat scratch[5], cv::Mat* out);

}  // namespace zqdp
