// XYZ and the point-cloud files of the second family: the camera's float
// depth times the pinhole ray of each pixel.
#include "api/common/logging.h"
#include "api/common/point_cloud_files.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

ZQ_STATE InterfaceTovrik::GetXYZ(float** value) {
    if (value == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    TovrikApiLock api(api_mutex_);
    // Without intrinsics the rays are unknown: no cloud of zeros.
    if (!rays_ready_) {
        LOG(ERROR) << DeviceName() << "GetXYZ: no 3D intrinsics received";
        return ZQ_ERROR;
    }
    if (copies_.width != sized_width_ || copies_.height != sized_height_) {
        LOG(ERROR) << DeviceName() << "GetXYZ: image " << copies_.width << " x " << copies_.height
                   << " is not the buffers' " << sized_width_ << " x " << sized_height_;
        return ZQ_E_IMAGE_SIZE_ERROR;
    }
    // A depth fetched in an earlier frame (its stream off, so the new frame
    // left it marked fetched) is fetched again: no cloud of an old frame.
    if (!fetched_[kDepthPart].load() || part_frame_[kDepthPart] != frame_serial_) {
        void* depth = nullptr;
        const ZQ_STATE result = GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, &depth);
        if (result != ZQ_SUCCESS) {
            FailurePause();
            return result;
        }
    } else if (depth_result_ != ZQ_SUCCESS) {
        // This frame's depth was asked for and did not come: the buffer
        // holds an earlier frame's, or part of one.
        LOG(ERROR) << DeviceName() << "GetXYZ: the depth of this frame was not received";
        return depth_result_;
    }
    if (!images_->cloud_made) {
        const size_t points = static_cast<size_t>(sized_width_ * sized_height_);
        TovrikDepthToXyz(images_->depth.data(), images_->rays.data(), points, images_->xyz.data());
        images_->cloud_made = true;
    }
    images_->handed_out = true;
    *value = images_->xyz.data();
    LOG(INFO) << DeviceName() << "GetXYZ done ";
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceTovrik::SaveXYZ(const std::string& path, int) {
    TovrikApiLock api(api_mutex_);
    // The type is decided and the cloud computed before anything is opened:
    // a refused name or a failed cloud leaves any file as it was.
    PointCloudFileType type = PointCloudFileType::kTxt;
    const PointCloudFileStatus named = PointCloudFileTypeOf(path, &type);
    if (named == PointCloudFileStatus::kNoDot) {
        SetLastErrorText("Error Filename");
        LOG(ERROR) << DeviceName() << "Error Filename";
        return ZQ_E_FILE_INVALID;
    }
    if (named != PointCloudFileStatus::kOk) {
        return ZQ_E_NOT_SUPPORT;
    }
    float* xyz = nullptr;
    const ZQ_STATE result = GetXYZ(&xyz);
    if (result != ZQ_SUCCESS) {
        return result;
    }
    const PointCloudWriteResult written =
        WritePointCloudFile(path, type, PointCloudFamily::kTovrik, images_->xyz.data(), images_->xyz.size(),
                            static_cast<int>(sized_width_), static_cast<int>(sized_height_));
    switch (written.status) {
        case PointCloudFileStatus::kOk:
            return ZQ_SUCCESS;
        case PointCloudFileStatus::kOpenFailed:
            SetLastErrorText("Open File Error");
            LOG(ERROR) << DeviceName() << "Open File Error";
            return ZQ_E_FILE_INVALID;
        case PointCloudFileStatus::kWriteFailed:
            SetLastErrorText("Write File Error");
            LOG(ERROR) << DeviceName() << "Write File Error errno[" << written.error_number << "]";
            return ZQ_E_FILE_INVALID;
        default:
            return ZQ_ERROR;
    }
}

}  // namespace FQAPI
