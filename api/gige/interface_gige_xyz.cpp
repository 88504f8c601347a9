// The GigE interface's point cloud: the ray table built from the depth
// camera's intrinsics at each geometry refresh, and the XYZ of the processed
// depth image (through the library's "W9GetPointCloud" on the two-sensor
// camera).
#include <algorithm>
#include <atomic>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/gige/processing_library.h"
#include "api/gige/xyz_math.h"

namespace FQAPI {

namespace {

constexpr int32_t kTwoSensorCamera = 4002;
constexpr int kXyzDataType = 0;
constexpr int kXyzDataTypeToo = 8;  // the same cloud

// Set after every successful single-sensor cloud, cleared by a failure for a
// missing or closed device (or buffers that do not match the depth image):
// a run of failures is logged once, in the whole process.
std::atomic<bool> g_get_xyz_ok{true};

}  // namespace

void InterfaceGige::UndistortRayTable(float* table, size_t table_floats, int width, int height,
                                      const float* intrinsics) {
    if (intrinsics == nullptr ||
        !FQAPI::UndistortRayTable(table, table_floats, width, height,
                                  reinterpret_cast<const float(&)[kIntrinsicCount]>(*intrinsics))) {
        LOG(ERROR) << device_name_ << " ray table of " << width << " x " << height << " does not fit its "
                   << table_floats << " floats";
    }
}

void InterfaceGige::PublishProcessedDepth(std::shared_ptr<uint16_t[]> data, size_t samples) {
    MutexLock lock(depth_amp_mutex_);
    processed_depth_.samples = data ? samples : 0;
    processed_depth_.data = std::move(data);
}

bool InterfaceGige::GetXYZ(float*& points, int& width, int& height, int& count, int datatype) {
    if (!device_ || !device_->is_opened()) {
        const std::string text = "GetXYZ " + device_name_ + (device_ ? "  device not open" : "  device is NULL");
        SetLastError(text);
        if (g_get_xyz_ok.exchange(false)) {
            LOG(ERROR) << text;
        }
        return false;
    }
    if (datatype != kXyzDataType && datatype != kXyzDataTypeToo) {
        LOG(ERROR) << device_name_ << " not support this datatype:" << datatype;
        return false;
    }

    MutexLock depth_lock(depth_amp_mutex_);
    MutexLock xyz_lock(xyz_mutex_);
    width = depth_width_;
    height = depth_height_;
    count = static_cast<int>(std::min<size_t>(xyz_.size(), static_cast<size_t>(INT32_MAX)));
    std::fill(xyz_.begin(), xyz_.end(), 0.0f);

    if (device_type_ == kTwoSensorCamera) {
        const auto point_cloud = ZQ_DP_FUNCTION(W9GetPointCloud);
        if (!point_cloud) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20)) LOG(ERROR) << device_name_
                                      << "  [20] get func W9GetPointCloud failed from dll when process w9 image";
            return false;
        }
        unsigned int depth_to_z = 0;
        (void)device_->get_one_param(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, depth_to_z, true);
        if (!depth_buffer_.data) {
            return true;  // no image size yet: the cloud stays cleared
        }
        const size_t tof_pixels = static_cast<size_t>(image_size_.width_3d) * image_size_.height_3d;
        if (!processed_depth_.data || processed_depth_.samples < tof_pixels) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20)) LOG(ERROR) << device_name_ << "  [20] W9 GetPointCloud without a depth image of "
                                      << image_size_.width_3d << " x " << image_size_.height_3d;
            return false;
        }
        ZqMat source{static_cast<int32_t>(image_size_.height_3d), static_cast<int32_t>(image_size_.width_3d),
                     ZQ_MAT_TYPE_16U, 1, processed_depth_.data.get(), 0};
        ZqMat result = source;
        REALTIME_W9ALGO_PARAMS params{static_cast<int32_t>(depth_to_z), 1};
        const int r = point_cloud(w9_handle_, source, &result, params);
        if (r != 0) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20)) LOG(ERROR) << device_name_ << "  [20] W9 GetPointCloud failed iret:" << r;
            return false;
        }
        // The library's cloud must hold what is copied from it.
        const size_t result_floats =
            result.rows > 0 && result.cols > 0 && result.channels > 0 && result.type == ZQ_MAT_TYPE_32F
                ? static_cast<size_t>(result.rows) * static_cast<size_t>(result.cols) *
                      static_cast<size_t>(result.channels)
                : 0;
        if (result.data == nullptr || result_floats < xyz_.size()) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20)) LOG(ERROR) << device_name_ << "  [20] W9 GetPointCloud gave " << result_floats
                                      << " floats for " << xyz_.size();
            return false;
        }
        std::copy_n(static_cast<const float*>(result.data), xyz_.size(), xyz_.begin());
        points = xyz_.data();
        return true;
    }

    if (!processed_depth_.data) {
        return false;
    }
    // Only what every buffer holds: until the next UpdateParams rebuilds them
    // a depth image of another size gives no cloud.
    const size_t pixels = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
    const size_t done =
        DepthTimesRays(processed_depth_.data.get(), processed_depth_.samples, ray_table_.data(), ray_table_.size(), xyz_.data(),
                       xyz_.size());
    if (done < pixels || xyz_.size() < kRayFloats * pixels) {
        if (g_get_xyz_ok.exchange(false)) {
            LOG(ERROR) << device_name_ << " GetXYZ: the depth image of " << width << " x " << height << " holds "
                       << processed_depth_.samples << " samples, the XYZ buffer " << xyz_.size() << " floats";
        }
        std::fill(xyz_.begin(), xyz_.end(), 0.0f);
        return false;
    }
    points = xyz_.data();
    g_get_xyz_ok.store(true);
    return true;
}

}  // namespace FQAPI
