// The geometry steps of a frame: "ApplyRoiAndBinning", "ApplyUndistort" and
// "ApplyDepthToZ".  Each checks every image it uses before it changes any, so
// a failing step leaves the frame as it was.
#include "dataprocess/src/geometry.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace zqdp {

int CommonGeometry(const ImageSetup& setup, IMAGE_SELECT image, const std::vector<WorkImage*>& images,
                   CameraModel* geometry) {
    if (!setup.has_camera || images.empty()) {
        return ZQ_DP_E_ORDER;
    }
    *geometry = images.front()->Geometry(setup);
    if (!geometry->SizeUsable()) {
        return ZQ_DP_E_SIZE;
    }
    for (const WorkImage* work : images) {
        if (image == IMAGE_SELECT_3D && (work->ElementType() != ZQ_MAT_TYPE_16U || work->Channels() != 1)) {
            return ZQ_DP_E_ARGUMENT;
        }
        if (work->Geometry(setup) != *geometry || work->Current().cols != geometry->width ||
            work->Current().rows != geometry->height) {
            return ZQ_DP_E_SIZE;
        }
    }
    return ZQ_DP_OK;
}

namespace {

// The images of one kind that this frame holds.
std::vector<WorkImage*> FrameImages(Handle& h, IMAGE_SELECT image) {
    std::vector<WorkImage*> images;
    if (image == IMAGE_SELECT_3D) {
        if (h.depth.Usable()) {
            images.push_back(&h.depth);
        }
        if (h.amplitude.Usable()) {
            images.push_back(&h.amplitude);
        }
    } else if (h.colour.Usable()) {
        images.push_back(&h.colour);
    }
    return images;
}

// n x n mean of the non-zero samples of a 16-bit depth image (0 where a
// block has none): block sums of the depth and of its valid mask by area
// resizing, divided.
void BinValidDepth(const cv::Mat& source, int bin, cv::Mat* scratch, cv::Mat* out) {
    const cv::Size size(source.cols / bin, source.rows / bin);
    source.convertTo(scratch[0], CV_32F);
    cv::threshold(scratch[0], scratch[1], 0.0, 1.0, cv::THRESH_BINARY);
    cv::resize(scratch[0], scratch[2], size, 0.0, 0.0, cv::INTER_AREA);
    cv::resize(scratch[1], scratch[3], size, 0.0, 0.0, cv::INTER_AREA);
    // An empty block has a zero sum: dividing it by a tiny count keeps it 0.
    cv::max(scratch[3], FLT_MIN, scratch[3]);
    cv::divide(scratch[2], scratch[3], *out, 1.0, CV_16U);
}

int RoiAndBinning(Handle& h, IMAGE_SELECT image) {
    const ImageSetup& setup = h.Setup(image);
    const std::vector<WorkImage*> images = FrameImages(h, image);
    CameraModel geometry;
    int result = CommonGeometry(setup, image, images, &geometry);
    if (result != ZQ_DP_OK) {
        return result;
    }
    // The region is in the camera's pixels: an image already cut is not cut again.
    if (geometry.width != setup.camera.width || geometry.height != setup.camera.height) {
        return ZQ_DP_E_SIZE;
    }
    Cut cut;
    result = CutFor(setup, geometry, &cut);
    if (result != ZQ_DP_OK || cut.Identity(geometry)) {
        return result;  // the whole image unbinned: nothing changes
    }
    for (WorkImage* work : images) {
        const cv::Mat source = work->Current()(cut.crop);
        cv::Mat& target = work->Target();
        if (cut.bin == 1) {
            source.copyTo(target);
        } else if (work == &h.depth) {
            BinValidDepth(source, cut.bin, h.scratch, &target);
        } else {
            cv::resize(source, target, cv::Size(cut.output.width, cut.output.height), 0.0, 0.0, cv::INTER_AREA);
        }
        work->Commit(cut.output);
    }
    return ZQ_DP_OK;
}

int Undistort(Handle& h, IMAGE_SELECT image) {
    const ImageSetup& setup = h.Setup(image);
    const std::vector<WorkImage*> images = FrameImages(h, image);
    CameraModel geometry;
    const int result = CommonGeometry(setup, image, images, &geometry);
    if (result != ZQ_DP_OK) {
        return result;
    }
    if (!geometry.Usable()) {
        return ZQ_DP_E_ARGUMENT;  // no intrinsics to undistort with
    }
    const double scale = EffectiveUndistortScale(setup.undistort_scale);
    UndistortTables& tables = image == IMAGE_SELECT_3D ? h.tof_undistort : h.rgb_undistort;
    if (!tables.valid || tables.input != geometry || tables.scale != scale) {
        tables.valid = false;
        tables.input = geometry;
        tables.scale = scale;
        tables.output = UndistortedModel(geometry, scale);
        BuildUndistortMaps(geometry, tables.output, image == IMAGE_SELECT_3D, true, &tables.nearest, &tables.linear_xy,
                           &tables.linear_frac);
        tables.valid = true;
    }
    for (WorkImage* work : images) {
        cv::Mat& target = work->Target();
        if (work == &h.depth) {
            // Nearest sample only: a depth edge never blends into a value
            // that lies on neither side.
            cv::remap(work->Current(), target, tables.nearest, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                      cv::Scalar());
        } else {
            cv::remap(work->Current(), target, tables.linear_xy, tables.linear_frac, cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar());
        }
        work->Commit(tables.output);
    }
    return ZQ_DP_OK;
}

int DepthToZ(Handle& h, int offset, int min_depth, int max_depth) {
    if (!h.depth.Usable()) {
        return ZQ_DP_E_ORDER;
    }
    const std::vector<WorkImage*> images{&h.depth};
    CameraModel geometry;
    const int result = CommonGeometry(h.tof, IMAGE_SELECT_3D, images, &geometry);
    if (result != ZQ_DP_OK) {
        return result;
    }
    if (!geometry.Usable()) {
        return ZQ_DP_E_ARGUMENT;
    }
    DepthToZTable& table = h.depth_to_z;
    if (!table.valid || table.model != geometry) {
        table.valid = false;
        table.model = geometry;
        BuildDepthToZFactors(geometry, &table.factors);
        table.valid = true;
    }
    // Limits on the rounded 16-bit Z; a maximum of 0 or less is no limit.
    const int low = std::min(std::max(min_depth, 0), 65536);
    const int high = max_depth > 0 ? std::min(max_depth, 65535) : 65535;
    const float shift = static_cast<float>(offset);
    const cv::Mat& source = h.depth.Current();
    const cv::Mat& factors = table.factors;
    cv::Mat& target = h.depth.Target();
    target.create(source.rows, source.cols, CV_16UC1);
    cv::parallel_for_(cv::Range(0, source.rows), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            const uint16_t* d = source.ptr<uint16_t>(v);
            const float* factor = factors.ptr<float>(v);
            uint16_t* z = target.ptr<uint16_t>(v);
            for (int u = 0; u < source.cols; ++u) {
                const float planar = std::min(std::max((static_cast<float>(d[u]) + shift) * factor[u], 0.0f), 65535.0f);
                const int value = static_cast<int>(planar + 0.5f);
                z[u] = static_cast<uint16_t>(d[u] != 0 && value >= low && value <= high ? value : 0);
            }
        }
    });
    h.depth.Commit(geometry);
    h.depth_planar = true;
    return ZQ_DP_OK;
}

}  // namespace

}  // namespace zqdp

ZQ_STATE ApplyRoiAndBinning(void* handle, IMAGE_SELECT image) {
    if (!zqdp::ValidImageSelect(image)) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    return zqdp::OnHandle("ApplyRoiAndBinning", handle, [&](zqdp::Handle& h) { return zqdp::RoiAndBinning(h, image); });
}

ZQ_STATE ApplyUndistort(void* handle, IMAGE_SELECT image) {
    if (!zqdp::ValidImageSelect(image)) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    return zqdp::OnHandle("ApplyUndistort", handle, [&](zqdp::Handle& h) { return zqdp::Undistort(h, image); });
}

ZQ_STATE ApplyDepthToZ(void* handle, int offset, int min_depth, int max_depth) {
    return zqdp::OnHandle("ApplyDepthToZ", handle,
                          [&](zqdp::Handle& h) { return zqdp::DepthToZ(h, offset, min_depth, max_depth); });
}
