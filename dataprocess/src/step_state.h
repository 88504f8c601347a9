// What the filter, alignment, speckle and two-sensor steps keep on a handle
// between calls: their set-up, their tables (rebuilt when needed again) and
// their temporaries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "dataprocess/src/camera_model.h"
#include "dataprocess/src/filter_document.h"

namespace zqdp {

// The filter document last parsed, kept so a frame with the same text is
// not parsed again.
struct FilterChainCache {
    bool valid = false;
    std::string text;
    std::vector<FilterStep> steps;
};

// The temporal filter's per-pixel estimate (0: none) and its variance
// relative to the measurement's.
struct KalmanState {
    cv::Mat estimate;  // CV_32F
    cv::Mat variance;  // CV_32F
};

// Temporaries of the filters, kept to avoid per-frame allocation.
struct FilterScratch {
    cv::Mat image[5];
    std::vector<std::pair<int, int>> region;  // one connected region: (place, depth) of its pixels
};

// Undistorted viewing rays (x, y) of every pixel of one geometry, and how
// far apart they lie from the neighbours' (the pixel's size, dx and dy).
struct RayTable {
    bool valid = false;
    CameraModel model;
    cv::Mat rays;     // CV_32FC2
    cv::Mat spacing;  // CV_32FC2
};

// Where one depth pixel lands in the colour image ("ApplyRgbD"): columns
// i0..i1 and rows j0..j1, with depth z (0: nowhere).
struct Splat {
    int16_t i0;
    int16_t i1;
    int16_t j0;
    int16_t j1;
    uint16_t z;
};

// The speckle camera's set-up (the rig and the reference image, normalised
// as every speckle image is), and the matcher with its temporaries and the
// rebuilt depth, in the library's memory.
struct SpeckleSetup {
    int width = 0;
    int height = 0;
    double focal_length = 0.0;        // pixels
    double baseline = 0.0;            // mm
    double reference_distance = 0.0;  // mm
    int block_size = 11;
    int texture_threshold = 10;
    cv::Mat reference;  // CV_8UC1
};

struct SpeckleState {
    bool ready = false;  // R6InitHandle succeeded
    SpeckleSetup setup;
    cv::Ptr<cv::StereoBM> matcher;
    cv::Mat speckle;     // the frame's speckle image, normalised
    cv::Mat disparity;   // CV_16S, 1/16 pixel
    cv::Mat depth[2];    // before and after the median; R6Recon answers one
    cv::Mat scratch[2];  // the median's and the speckle filter's
};

// One sensor of the two-sensor camera: its model at its half's size and its
// motion into the first sensor's frame.
struct SensorSetup {
    CameraModel camera;
    cv::Matx33d r_to_first = cv::Matx33d::eye();
    cv::Vec3d t_to_first;
};

struct TwoSensorState {
    bool ready = false;  // InitW9Params_JsonString succeeded
    int width = 0;
    int half_height = 0;
    SensorSetup sensors[2];
    cv::Mat factors[2];  // radial-to-planar factors of each half (tables)
    cv::Mat rays[2];     // viewing rays of each half (tables)
    cv::Mat depth;       // W9DepthtoZ's answer
    cv::Mat cloud;       // W9GetPointCloud's answer (CV_32FC3)
};

}  // namespace zqdp
