// Depth-colour alignment with the extrinsics from the ToF camera to the
// colour camera (X_rgb = R X_tof + T).  Both steps work on the depth image's
// current geometry; a depth that went through ApplyDepthToZ in this frame is
// Z, any other is the distance along the ray, as the camera measures it.
#include "dataprocess/src/alignment.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "dataprocess/src/geometry.h"

namespace zqdp {

namespace {

const RayTable& RaysFor(Handle& h, const CameraModel& model) {
    RayTable& table = h.alignment_rays;
    if (!table.valid || table.model != model) {
        table.valid = false;
        table.model = model;
        BuildRays(model, &table.rays);
        // Half the distance between the two neighbours' rays (one-sided at
        // the border): through a lens the pixels' sizes vary.  An image one
        // pixel across has no neighbour that way: the pinhole's spacing.
        const cv::Mat& rays = table.rays;
        table.spacing.create(rays.size(), CV_32FC2);
        const float pinhole_x = static_cast<float>(1.0 / model.fx);
        const float pinhole_y = static_cast<float>(1.0 / model.fy);
        for (int v = 0; v < rays.rows; ++v) {
            const cv::Vec2f* up = rays.ptr<cv::Vec2f>(std::max(v - 1, 0));
            const cv::Vec2f* down = rays.ptr<cv::Vec2f>(std::min(v + 1, rays.rows - 1));
            const cv::Vec2f* row = rays.ptr<cv::Vec2f>(v);
            cv::Vec2f* out = table.spacing.ptr<cv::Vec2f>(v);
            const int rows_apart = std::min(v + 1, rays.rows - 1) - std::max(v - 1, 0);
            for (int u = 0; u < rays.cols; ++u) {
                const int left = std::max(u - 1, 0);
                const int right = std::min(u + 1, rays.cols - 1);
                out[u] = cv::Vec2f(
                    right > left ? std::fabs(row[right][0] - row[left][0]) / static_cast<float>(right - left)
                                 : pinhole_x,
                    rows_apart > 0 ? std::fabs(down[u][1] - up[u][1]) / static_cast<float>(rows_apart) : pinhole_y);
            }
        }
        table.valid = true;
    }
    return table;
}

// The depth image and its geometry, with intrinsics to find its rays by.
int DepthGeometry(Handle& h, bool with_amplitude, CameraModel* geometry) {
    if (!h.depth.Usable()) {
        return ZQ_DP_E_ORDER;
    }
    std::vector<WorkImage*> images{&h.depth};
    if (with_amplitude && h.amplitude.Usable()) {
        images.push_back(&h.amplitude);
    }
    const int result = CommonGeometry(h.tof, IMAGE_SELECT_3D, images, geometry);
    if (result != ZQ_DP_OK) {
        return result;
    }
    return geometry->Usable() ? ZQ_DP_OK : ZQ_DP_E_ARGUMENT;
}

// A depth pixel in the colour camera's frame.
struct Mover {
    cv::Matx33f r;
    cv::Vec3f t;
    bool planar;

    // The point of depth d seen along ray (x, y); false when it does not lie
    // in front of the colour camera.
    bool Move(float d, const cv::Vec2f& ray, cv::Vec3f* point, float* z_tof) const {
        const float z = planar ? d : d / std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1.0f);
        *point = r * cv::Vec3f(ray[0] * z, ray[1] * z, z) + t;
        *z_tof = z;
        return (*point)[2] > 1e-3f;
    }
};

// Floor and ceiling to int without a library call (the values are small).
inline int FloorInt(float x) {
    const int i = static_cast<int>(x);
    return i - (x < static_cast<float>(i));
}
inline int CeilInt(float x) {
    const int i = static_cast<int>(x);
    return i + (x > static_cast<float>(i));
}

Mover MoverOf(const Handle& h) {
    Mover mover;
    const auto& e = h.extrinsics;
    mover.r = cv::Matx33f(static_cast<float>(e.r[0]), static_cast<float>(e.r[1]), static_cast<float>(e.r[2]),
                          static_cast<float>(e.r[3]), static_cast<float>(e.r[4]), static_cast<float>(e.r[5]),
                          static_cast<float>(e.r[6]), static_cast<float>(e.r[7]), static_cast<float>(e.r[8]));
    mover.t = cv::Vec3f(static_cast<float>(e.t[0]), static_cast<float>(e.t[1]), static_cast<float>(e.t[2]));
    mover.planar = h.depth_planar;
    return mover;
}

int RgbD(Handle& h) {
    CameraModel geometry;
    int result = DepthGeometry(h, true, &geometry);
    if (result != ZQ_DP_OK) {
        return result;
    }
    if (!h.has_extrinsics) {
        return ZQ_DP_E_ORDER;
    }
    CameraModel target;
    result = AlignedGeometry(h, IMAGE_SELECT_3D, geometry, &target);
    if (result != ZQ_DP_OK) {
        return result;
    }
    const RayTable& table = RaysFor(h, geometry);
    const Mover mover = MoverOf(h);
    const cv::Mat& depth = h.depth.Current();
    const bool with_amplitude = h.amplitude.Usable();
    cv::Mat& z_out = h.depth.Target();
    z_out.create(target.height, target.width, CV_16UC1);
    z_out.setTo(0);
    cv::Mat* a_out = nullptr;
    if (with_amplitude) {
        a_out = &h.amplitude.Target();
        a_out->create(target.height, target.width, CV_16UC1);
        a_out->setTo(0);
    }
    const float fx = static_cast<float>(target.fx);
    const float fy = static_cast<float>(target.fy);
    const float cx = static_cast<float>(target.cx);
    const float cy = static_cast<float>(target.cy);
    // First, on OpenCV's pool, where each depth pixel lands.  A depth pixel
    // of ray spacing (dx, dy) covers about fx_rgb dx Z_tof / Z_rgb colour
    // pixels across (at most 16 each way): it fills the colour pixels whose
    // centres its footprint holds, at least the nearest one.
    std::vector<Splat>& splats = h.alignment_splats;
    splats.resize(static_cast<size_t>(depth.rows) * depth.cols);
    // Per depth row, the colour rows its splats reach (first > last: none).
    std::vector<std::pair<int, int>>& reach = h.alignment_reach;
    reach.resize(static_cast<size_t>(depth.rows));
    constexpr float kMostHalf = 16.0f;
    cv::parallel_for_(cv::Range(0, depth.rows), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            const uint16_t* d = depth.ptr<uint16_t>(v);
            const cv::Vec2f* ray = table.rays.ptr<cv::Vec2f>(v);
            const cv::Vec2f* spacing = table.spacing.ptr<cv::Vec2f>(v);
            Splat* out = splats.data() + static_cast<size_t>(v) * depth.cols;
            int reach_first = target.height;
            int reach_last = -1;
            for (int u = 0; u < depth.cols; ++u) {
                out[u].z = 0;  // lands nowhere
                cv::Vec3f p;
                float z_tof = 0.0f;
                if (d[u] == 0 || !mover.Move(d[u], ray[u], &p, &z_tof)) {
                    continue;
                }
                const float value = mover.planar ? p[2] : std::sqrt(p.dot(p));
                const float uc = fx * p[0] / p[2] + cx;
                const float vc = fy * p[1] / p[2] + cy;
                if (!(value <= 65535.0f && uc > -kMostHalf - 1.0f && uc < target.width + kMostHalf &&
                      vc > -kMostHalf - 1.0f && vc < target.height + kMostHalf)) {
                    continue;
                }
                const float half_x = std::min(kMostHalf, 0.5f * fx * spacing[u][0] * z_tof / p[2]);
                const float half_y = std::min(kMostHalf, 0.5f * fy * spacing[u][1] * z_tof / p[2]);
                int i0 = CeilInt(uc - half_x);
                int i1 = CeilInt(uc + half_x) - 1;
                int j0 = CeilInt(vc - half_y);
                int j1 = CeilInt(vc + half_y) - 1;
                if (i1 < i0) {
                    i0 = i1 = FloorInt(uc + 0.5f);
                }
                if (j1 < j0) {
                    j0 = j1 = FloorInt(vc + 0.5f);
                }
                i0 = std::max(i0, 0);
                j0 = std::max(j0, 0);
                i1 = std::min(i1, target.width - 1);
                j1 = std::min(j1, target.height - 1);
                if (i0 > i1 || j0 > j1) {
                    continue;
                }
                out[u] = Splat{static_cast<int16_t>(i0), static_cast<int16_t>(i1), static_cast<int16_t>(j0),
                               static_cast<int16_t>(j1), static_cast<uint16_t>(std::max(1.0f, value + 0.5f))};
                reach_first = std::min(reach_first, j0);
                reach_last = std::max(reach_last, j1);
            }
            reach[static_cast<size_t>(v)] = {reach_first, reach_last};
        }
    });
    // Then the nearest depth wins each colour pixel, in the depth image's
    // order (so equal depths always resolve the same way).  Each of OpenCV's
    // threads takes a band of colour rows and every splat's part in it,
    // looking only at the depth rows that reach the band.
    const cv::Mat* amplitude = with_amplitude ? &h.amplitude.Current() : nullptr;
    const int bands = std::max(1, std::min(cv::getNumThreads(), target.height));
    cv::parallel_for_(
        cv::Range(0, bands),
        [&](const cv::Range& range) {
            for (int band = range.start; band < range.end; ++band) {
                const int first = static_cast<int>(static_cast<long>(target.height) * band / bands);
                const int last = static_cast<int>(static_cast<long>(target.height) * (band + 1) / bands) - 1;
                for (int v = 0; v < depth.rows; ++v) {
                    if (reach[static_cast<size_t>(v)].second < first || reach[static_cast<size_t>(v)].first > last) {
                        continue;
                    }
                    const Splat* row = splats.data() + static_cast<size_t>(v) * depth.cols;
                    const uint16_t* a = amplitude != nullptr ? amplitude->ptr<uint16_t>(v) : nullptr;
                    for (int u = 0; u < depth.cols; ++u) {
                        const Splat& splat = row[u];
                        if (splat.z == 0 || splat.j1 < first || splat.j0 > last) {
                            continue;
                        }
                        for (int j = std::max<int>(splat.j0, first); j <= std::min<int>(splat.j1, last); ++j) {
                            uint16_t* zr = z_out.ptr<uint16_t>(j);
                            uint16_t* ar = a_out != nullptr ? a_out->ptr<uint16_t>(j) : nullptr;
                            for (int i = splat.i0; i <= splat.i1; ++i) {
                                if (zr[i] == 0 || splat.z < zr[i]) {
                                    zr[i] = splat.z;
                                    if (ar != nullptr) {
                                        ar[i] = a[u];
                                    }
                                }
                            }
                        }
                    }
                }
            }
        },
        bands);
    h.depth.Commit(target);
    if (with_amplitude) {
        h.amplitude.Commit(target);
    }
    return ZQ_DP_OK;
}

int RgbToD(Handle& h) {
    if (!h.colour.Usable()) {
        return ZQ_DP_E_ORDER;
    }
    std::vector<WorkImage*> colour_images{&h.colour};
    CameraModel colour;
    int result = CommonGeometry(h.rgb, IMAGE_SELECT_2D, colour_images, &colour);
    if (result != ZQ_DP_OK) {
        return result;
    }
    if (!colour.Usable()) {
        return ZQ_DP_E_ARGUMENT;
    }
    CameraModel geometry;
    result = DepthGeometry(h, false, &geometry);
    if (result != ZQ_DP_OK) {
        return result;
    }
    if (!h.has_extrinsics) {
        return ZQ_DP_E_ORDER;
    }
    const cv::Mat& rays = RaysFor(h, geometry).rays;
    const Mover mover = MoverOf(h);
    const cv::Mat& depth = h.depth.Current();
    cv::Mat& map_x = h.alignment_maps[0];
    cv::Mat& map_y = h.alignment_maps[1];
    map_x.create(depth.size(), CV_32FC1);
    map_y.create(depth.size(), CV_32FC1);
    // Only points whose pinhole image lies near the colour image are
    // projected through its distortion, which folds back far outside.
    const double margin_x = 0.5 * colour.width;
    const double margin_y = 0.5 * colour.height;
    constexpr float kOutside = -16.0f;  // the remap's border: black
    cv::parallel_for_(cv::Range(0, depth.rows), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            const uint16_t* d = depth.ptr<uint16_t>(v);
            const cv::Vec2f* ray = rays.ptr<cv::Vec2f>(v);
            float* mx = map_x.ptr<float>(v);
            float* my = map_y.ptr<float>(v);
            for (int u = 0; u < depth.cols; ++u) {
                mx[u] = kOutside;
                my[u] = kOutside;
                cv::Vec3f p;
                float z_tof = 0.0f;
                if (d[u] == 0 || !mover.Move(d[u], ray[u], &p, &z_tof)) {
                    continue;
                }
                const double x = p[0] / p[2];
                const double y = p[1] / p[2];
                const double pu = colour.fx * x + colour.cx;
                const double pv = colour.fy * y + colour.cy;
                if (pu < -margin_x || pu > colour.width + margin_x || pv < -margin_y || pv > colour.height + margin_y) {
                    continue;
                }
                const cv::Point2d at = colour.Project(x, y);
                mx[u] = static_cast<float>(at.x);
                my[u] = static_cast<float>(at.y);
            }
        }
    });
    cv::Mat& out = h.colour.Target();
    cv::remap(h.colour.Current(), out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    h.colour.Commit(geometry);
    return ZQ_DP_OK;
}

}  // namespace

int AlignedGeometry(const Handle& handle, IMAGE_SELECT image, const CameraModel&, CameraModel* out) {
    if (!handle.has_extrinsics) {
        return ZQ_DP_E_ORDER;
    }
    // Depth moved into colour lands in the colour image as region, binning
    // and undistortion leave it; colour moved into depth in the depth image
    // as region, binning and undistortion leave that.
    const IMAGE_SELECT into = image == IMAGE_SELECT_3D ? IMAGE_SELECT_2D : IMAGE_SELECT_3D;
    return OutputGeometry(handle, into, ZQ_DP_STEP_ROI_BINNING | ZQ_DP_STEP_UNDISTORT, out);
}

}  // namespace zqdp

ZQ_STATE ApplyRgbD(void* handle) {
    return zqdp::OnHandle("ApplyRgbD", handle, [](zqdp::Handle& h) { return zqdp::RgbD(h); });
}

ZQ_STATE ApplyRgbtoD(void* handle) {
    return zqdp::OnHandle("ApplyRgbtoD", handle, [](zqdp::Handle& h) { return zqdp::RgbToD(h); });
}
