// The shared camera model, its cuts and undistortion, and the tables built
// from it once per set-up.
#include "dataprocess/src/camera_model.h"

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace zqdp {

// Turns the host's camera matrix and distortion into a model, derives the models that cutting,
// binning and undistorting leave, and builds per-pixel tables from them. MakeCut and
// UndistortedModel fill a separate output model, so one step's output can be the next step's
// input. Both ray tables come from ForEachRowOfRays, which inverts what Project computes forward.
// FromHost copies without checking, so Usable has to pass before a model reaches code that divides
// by its focal lengths.
CameraModel CameraModel::FromHost(const double* k, const double* d, int width, int height) {
    CameraModel model;
    model.width = width;
    model.height = height;
    model.fx = k[0];
    model.cx = k[2];
    model.fy = k[4];
    model.cy = k[5];
    for (size_t i = 0; i < model.d.size(); ++i) {
        model.d[i] = d[i];
    }
    return model;
}

bool SizeFits(int width, int height) {
    // The pixel limit is tighter than the two side limits together: 8192 x 2048 just fits, 8192 x
    // 2049 does not.
    return width >= 0 && height >= 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           static_cast<long>(width) * height <= kMaxImagePixels;
}

bool CameraModel::SizeUsable() const { return width >= 1 && height >= 1 && SizeFits(width, height); }

bool CameraModel::Usable() const {
    if (!SizeUsable()) {
        return false;
    }
    if (!(std::isfinite(fx) && std::isfinite(fy) && fx > 0.0 && fy > 0.0 && std::isfinite(cx) && std::isfinite(cy))) {
        return false;
    }
    // A NaN coefficient would also make the model unequal to itself, so a table cached by model,
    // as in RaysFor, would be rebuilt on every call.
    for (double value : d) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

bool CameraModel::HasDistortion() const {
    for (double value : d) {
        if (value != 0.0) {
            return true;
        }
    }
    return false;
}

cv::Matx33d CameraModel::K() const { return cv::Matx33d(fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0); }

// The Mat constructor wants a non-const pointer and only wraps the array; the clone gives the
// result its own data, so it may outlive this model.
cv::Mat CameraModel::D() const { return cv::Mat(1, 5, CV_64F, const_cast<double*>(d.data())).clone(); }

cv::Point2d CameraModel::Project(double x, double y) const {
    // k3 comes last, after the tangential pair. This is OpenCV's order too, so D() can hand the
    // array over unchanged.
    const double k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4];
    const double r2 = x * x + y * y;
    const double c = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double xd = c * x + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    const double yd = c * y + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
    return {fx * xd + cx, fy * yd + cy};
}

// Compares exactly, without tolerance: RaysFor keeps its table only while every parameter is the
// same.
bool CameraModel::operator==(const CameraModel& other) const {
    return width == other.width && height == other.height && fx == other.fx && fy == other.fy && cx == other.cx &&
           cy == other.cy && d == other.d;
}

int BinningDivisor(float factor) {
    if (!std::isfinite(factor) || factor <= 0.0f || factor > 1.0f) {
        return 0;
    }
    const int n = static_cast<int>(std::lround(1.0 / factor));
    // Rounding alone would accept factors that are no 1/n: 0.333 rounds to n = 3, but 0.333 * 3
    // misses 1 by 0.001 and is refused, while 0.33333 passes.
    if (n < 1 || n > 16 || std::fabs(static_cast<double>(factor) * n - 1.0) > 1e-4) {
        return 0;
    }
    return n;
}

bool MakeCut(const CameraModel& input, const Region& region, int bin, Cut* cut) {
    if (bin < 1) {
        return false;
    }
    cv::Rect rect(0, 0, input.width, input.height);
    if (!region.Whole()) {
        if (region.x0 < 0 || region.y0 < 0 || region.x1 <= region.x0 || region.y1 <= region.y0 ||
            region.x1 > input.width || region.y1 > input.height) {
            return false;
        }
        rect = cv::Rect(region.x0, region.y0, region.x1 - region.x0, region.y1 - region.y0);
    }
    // The origin stays put, so the remainder is lost at the right and bottom: 641 columns binned
    // by 2 read 640.
    rect.width -= rect.width % bin;
    rect.height -= rect.height % bin;
    if (rect.width < bin || rect.height < bin) {
        return false;
    }
    // Written only once all checks have passed, so a refused cut leaves the caller's value as it
    // was.
    cut->crop = rect;
    cut->bin = bin;
    CameraModel& out = cut->output;
    // Distortion carries over unchanged because it acts on normalised coordinates, which cropping
    // and binning do not alter.
    out = input;
    out.width = rect.width / bin;
    out.height = rect.height / bin;
    // Output pixel j covers input pixels bin*j .. bin*j + bin - 1 of the
    // crop, so its centre is at bin*j + (bin - 1) / 2.
    out.fx = input.fx / bin;
    out.fy = input.fy / bin;
    // With cx = 319.5, a crop starting at 100 and bin 2, this gives (319.5 - 100 + 0.5) / 2 - 0.5
    // = 109.5.
    out.cx = (input.cx - rect.x + 0.5) / bin - 0.5;
    out.cy = (input.cy - rect.y + 0.5) / bin - 0.5;
    return true;
}

double EffectiveUndistortScale(double scale) { return std::isfinite(scale) && scale > 0.0 ? scale : 1.0; }

CameraModel UndistortedModel(const CameraModel& input, double scale) {
    CameraModel out = input;
    const double s = EffectiveUndistortScale(scale);
    // A scale of 2 halves the focal lengths, so the same image size spans twice the range of
    // normalised coordinates.
    out.fx = input.fx / s;
    out.fy = input.fy / s;
    out.d.fill(0.0);
    return out;
}

void BuildUndistortMaps(const CameraModel& input, const CameraModel& output, bool nearest, bool linear,
                        cv::Mat* nearest_map, cv::Mat* linear_xy, cv::Mat* linear_frac) {
    cv::Mat map_x;
    cv::Mat map_y;
    cv::initUndistortRectifyMap(input.K(), input.D(), cv::noArray(), output.K(), cv::Size(output.width, output.height),
                                CV_32FC1, map_x, map_y);
    // Each output pointer is dereferenced only when its table is asked for.
    if (nearest) {
        // Rounded to the nearest source pixel: depth is never interpolated.
        cv::convertMaps(map_x, map_y, *nearest_map, cv::noArray(), CV_16SC2, true);
    }
    if (linear) {
        cv::convertMaps(map_x, map_y, *linear_xy, *linear_frac, CV_16SC2, false);
    }
}

namespace {

// Calls `row(v, rays)` for every row v of `model` with the undistorted
// normalised rays (x, y) of its pixels.
template <typename Row>
void ForEachRowOfRays(const CameraModel& model, Row&& row) {
    const cv::Matx33d k = model.K();
    const cv::Mat d = model.D();
    const bool distorted = model.HasDistortion();
    // A row at a time: the temporaries stay small at any image size.
    std::vector<cv::Point2d> pixels(static_cast<size_t>(model.width));
    std::vector<cv::Point2d> rays(pixels.size());
    for (int v = 0; v < model.height; ++v) {
        for (int u = 0; u < model.width; ++u) {
            pixels[static_cast<size_t>(u)] = cv::Point2d(u, v);
        }
        // Without a new camera matrix, undistortPoints returns normalised coordinates, the same
        // kind the plain division below gives.
        if (distorted) {
            // Iterated well past the host's ray table, so both sides meet the
            // exact inverse of the forward model.
            cv::undistortPoints(pixels, rays, k, d, cv::noArray(), cv::noArray(),
                                cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-6));
        } else {
            for (size_t i = 0; i < pixels.size(); ++i) {
                rays[i] = {(pixels[i].x - model.cx) / model.fx, (pixels[i].y - model.cy) / model.fy};
            }
        }
        // The vector is reused for the next row, so the callback has to copy out what it keeps.
        row(v, rays);
    }
}

}  // namespace

void BuildDepthToZFactors(const CameraModel& model, cv::Mat* factors) {
    factors->create(model.height, model.width, CV_32FC1);
    ForEachRowOfRays(model, [&](int v, const std::vector<cv::Point2d>& rays) {
        float* out = factors->ptr<float>(v);
        for (size_t u = 0; u < rays.size(); ++u) {
            // For the ray (0.75, 0) the factor is 1 / sqrt(1.5625) = 0.8, so a distance of 1000
            // becomes Z = 800.
            out[u] = static_cast<float>(1.0 / std::sqrt(rays[u].x * rays[u].x + rays[u].y * rays[u].y + 1.0));
        }
    });
}

void BuildRays(const CameraModel& model, cv::Mat* rays) {
    rays->create(model.height, model.width, CV_32FC2);
    ForEachRowOfRays(model, [&](int v, const std::vector<cv::Point2d>& row) {
        cv::Vec2f* out = rays->ptr<cv::Vec2f>(v);
        for (size_t u = 0; u < row.size(); ++u) {
            out[u] = cv::Vec2f(static_cast<float>(row[u].x), static_cast<float>(row[u].y));
        }
    });
}

}  // namespace zqdp
