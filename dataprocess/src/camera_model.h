// The camera model every step shares: the pinhole with five-coefficient
// Brown-Conrady distortion at one image size, and what region, binning and
// undistortion make of it.  Pure value types and functions (no handle, no lock).
#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace zqdp {

// Largest image side and pixel count a set-up may describe: bounds every
// buffer and table the library allocates.
constexpr int kMaxImageSide = 8192;
constexpr long kMaxImagePixels = 4096L * 4096L;

// A size within those bounds (0 x 0, no image, included).
bool SizeFits(int width, int height);

struct CameraModel {
    int width = 0;
    int height = 0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::array<double, 5> d{};  // k1, k2, p1, p2, k3

    // From K (fx, 0, cx, 0, fy, cy, 0, 0, 1) and D as the host lays them out.
    static CameraModel FromHost(const double* k, const double* d, int width, int height);

    // At least one pixel, within the bounds.
    bool SizeUsable() const;
    // A model the steps can work with: a usable size, positive and finite
    // focal lengths, finite everything else.
    bool Usable() const;
    bool HasDistortion() const;

    cv::Matx33d K() const;
    cv::Mat D() const;  // 1x5 CV_64F

    // Forward model: the pixel of the normalised, undistorted point (x, y).
    cv::Point2d Project(double x, double y) const;

    bool operator==(const CameraModel& other) const;
    bool operator!=(const CameraModel& other) const { return !(*this == other); }
};

// Extrinsics from the ToF camera to the colour camera: X_rgb = R X_tof + T.
struct Extrinsics {
    std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> t{};
};

// Region [x0, x1) x [y0, y1); all four 0 is the whole image.
struct Region {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;

    bool Whole() const { return x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0; }
};

// A region and a binning on one image: which pixels are read and what the
// output model is.
struct Cut {
    cv::Rect crop;  // within the input image, a multiple of bin on each side
    int bin = 1;
    CameraModel output;

    bool Identity(const CameraModel& input) const {
        return bin == 1 && crop == cv::Rect(0, 0, input.width, input.height);
    }
};

// n for a binning factor of 1/n (1 <= n <= 16), or 0 when `factor` is none.
int BinningDivisor(float factor);

// The output of cutting `region` out of an image of model `input` and
// binning it n x n.  False when the region does not lie inside the image or
// leaves less than one output pixel.
bool MakeCut(const CameraModel& input, const Region& region, int bin, Cut* cut);

// The undistortion scale the host asked for, 0 or less (or not a number)
// taken as 1.
double EffectiveUndistortScale(double scale);

// The model of `input` undistorted at `scale`: same size and principal
// point, focal lengths divided by the scale, no distortion.
CameraModel UndistortedModel(const CameraModel& input, double scale);

// Tables built once per set-up.
// Remap tables from the undistorted output (model `output`) into the image
// of model `input`: `nearest` a CV_16SC2 table rounded to whole pixels, and
// `linear_xy` / `linear_frac` the fixed-point pair of bilinear remapping.
void BuildUndistortMaps(const CameraModel& input, const CameraModel& output, bool nearest, bool linear,
                        cv::Mat* nearest_map, cv::Mat* linear_xy, cv::Mat* linear_frac);

// Per pixel of `model`, 1 / sqrt(x^2 + y^2 + 1) for the undistorted
// normalised coordinates (x, y) of its ray: radial distance times this is Z.
void BuildDepthToZFactors(const CameraModel& model, cv::Mat* factors);

// Per pixel of `model`, the undistorted normalised coordinates (x, y) of
// its ray (the ray is (x, y, 1)): CV_32FC2.
void BuildRays(const CameraModel& model, cv::Mat* rays);

}  // namespace zqdp
