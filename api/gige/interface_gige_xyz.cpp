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
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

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
        LOG(ERROR) << DeviceName() << " ray table of " << width << " x " << height << " does not fit its "
                   << table_floats << " floats";
    }
}

void InterfaceGige::PublishProcessedDepth(std::shared_ptr<uint16_t[]> data, size_t samples, int32_t width,
                                          int32_t height) {
    MutexLock lock(depth_amp_mutex_);
    processed_depth_.samples = data ? samples : 0;
    processed_depth_.data = std::move(data);
    processed_depth_.width = width;
    processed_depth_.height = height;
    processed_depth_.channels = 1;
    ++processed_depth_number_;
}

bool InterfaceGige::GetXYZ(float*& points, int& width, int& height, int& count, int datatype,
                           std::vector<float>* copy) {
    if (!device_ || !device_->is_opened()) {
        const std::string text = "GetXYZ " + DeviceName() + (device_ ? "  device not open" : "  device is NULL");
        SetLastError(text);
        if (g_get_xyz_ok.exchange(false)) {
            LOG(ERROR) << text;
        }
        return false;
    }
    if (datatype != kXyzDataType && datatype != kXyzDataTypeToo) {
        LOG(ERROR) << DeviceName() << " not support this datatype:" << datatype;
        return false;
    }

    // The depth image and the sizes it is checked against, under the image
    // lock; the cloud is made under its own lock only, so the next frame's
    // images are not kept waiting.  Held here, the image keeps its bytes: no
    // buffer someone else holds is refilled or rewritten.
    Image16 depth;
    uint64_t depth_number = 0;
    bool received = false;
    ImageSizeInfo sizes;
    {
        MutexLock depth_lock(depth_amp_mutex_);
        width = depth_width_;
        height = depth_height_;
        depth = processed_depth_;
        depth_number = processed_depth_number_;
        received = depth_buffer_.data != nullptr;
        sizes = image_size_;
    }
    if (!TypeTraits().two_sensors && depth.data && depth.width == width && depth.height == height &&
        !device_->get_dev_flags().image_size_preread) {
        RaysForStreamSize({width, height});
    }
    return CloudOf(depth, depth_number, received, sizes, points, width, height, count, copy);
}

bool InterfaceGige::CloudOf(const Image16& depth, uint64_t depth_number, bool received, const ImageSizeInfo& sizes,
                            float*& points, int& width, int& height, int& count, std::vector<float>* copy) {
    unsigned int depth_to_z = 0;
    if (TypeTraits().two_sensors) {
        (void)device_->get_one_param(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, depth_to_z, true);
    }
    MutexLock xyz_lock(xyz_mutex_);
    count = static_cast<int>(std::min<size_t>(xyz_.size(), static_cast<size_t>(INT32_MAX)));
    const bool made_already = cloud_.made && cloud_.depth_number == depth_number && cloud_.depth_to_z == depth_to_z;
    if (!made_already) {
        if (depth_number != cloud_.depth_number) {
            xyz_kept_.clear();  // a newer depth image replaced the clouds they hold
        }
        cloud_ = MadeCloud{};
        cloud_.depth_number = depth_number;
        cloud_.depth_to_z = depth_to_z;
        float* made = nullptr;
        if (!MakeCloud(depth, received, sizes, depth_to_z, made, width, height)) {
            return false;
        }
        if (made == nullptr) {
            // The two-sensor camera before any image size: points stay as
            // they were, the cloud cleared.
            if (copy != nullptr) {
                *copy = xyz_;
            }
            return true;
        }
        cloud_.made = true;
        cloud_.width = width;
        cloud_.height = height;
    }
    // The cloud made of this depth image, untouched since: a reader of a
    // pointer handed out before never sees it cleared or made again.
    width = cloud_.width;
    height = cloud_.height;
    points = xyz_.data();
    if (copy != nullptr) {
        *copy = xyz_;
    }
    return true;
}

bool InterfaceGige::MakeCloud(const Image16& depth, bool received, const ImageSizeInfo& sizes, uint32_t depth_to_z,
                              float*& points, int& width, int& height) {
    std::fill(xyz_.begin(), xyz_.end(), 0.0f);

    if (TypeTraits().two_sensors) {
        const auto point_cloud = ZQ_DP_FUNCTION(W9GetPointCloud);
        if (!point_cloud) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20))
                LOG(ERROR) << DeviceName() << "  [20] get func W9GetPointCloud failed from dll when process w9 image";
            return false;
        }
        if (!received) {
            return true;  // no image size yet: the cloud stays cleared
        }
        // The ToF frame's size as the last refresh read it, under the lock
        // the refresh writes it under; the library is told that the depth
        // image is of that size, so it must be.
        const int32_t tof_width = static_cast<int32_t>(sizes.width_3d);
        const int32_t tof_height = static_cast<int32_t>(sizes.height_3d);
        const size_t tof_pixels = static_cast<size_t>(sizes.width_3d) * sizes.height_3d;
        if (!depth.data || depth.samples < tof_pixels || depth.width != tof_width || depth.height != tof_height) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20)) {
                LOG(ERROR) << DeviceName() << "  [20] W9 GetPointCloud without a depth image of " << tof_width << " x "
                           << tof_height;
            }
            return false;
        }
        ZqMat source{tof_height, tof_width, ZQ_MAT_TYPE_16U, 1, depth.data.get(), 0};
        ZqMat result = source;
        REALTIME_W9ALGO_PARAMS params{static_cast<int32_t>(depth_to_z), 1};
        const int r = point_cloud(w9_handle_, source, &result, params);
        if (r != 0) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20))
                LOG(ERROR) << DeviceName() << "  [20] W9 GetPointCloud failed iret:" << r;
            return false;
        }
        // The library's cloud must hold what is copied from it.
        const size_t result_floats =
            result.rows > 0 && result.cols > 0 && result.channels > 0 && result.type == ZQ_MAT_TYPE_32F
                ? static_cast<size_t>(result.rows) * static_cast<size_t>(result.cols) *
                      static_cast<size_t>(result.channels)
                : 0;
        if (result.data == nullptr || result_floats < xyz_.size()) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 20))
                LOG(ERROR) << DeviceName() << "  [20] W9 GetPointCloud gave " << result_floats << " floats for "
                           << xyz_.size();
            return false;
        }
        std::copy_n(static_cast<const float*>(result.data), xyz_.size(), xyz_.begin());
        points = xyz_.data();
        return true;
    }

    if (!depth.data) {
        return false;
    }
    // A cloud only of a depth image of the ray table's geometry: after a
    // failed processing step, a size error or without the library the
    // published image is the received one at its own size, whose rows the
    // rays of another width would scramble.  Until the next UpdateParams
    // rebuilds the table a depth image of another size gives no cloud.
    const size_t pixels = static_cast<size_t>(ray_width_) * static_cast<size_t>(ray_height_);
    const bool fits = depth.width == ray_width_ && depth.height == ray_height_ && depth.samples >= pixels &&
                      ray_table_.size() >= kRayFloats * pixels && xyz_.size() >= kRayFloats * pixels;
    if (!fits) {
        if (g_get_xyz_ok.exchange(false)) {
            LOG(ERROR) << DeviceName() << " GetXYZ: the depth image of " << depth.width << " x " << depth.height << " ("
                       << depth.samples << " samples) is not of the ray table's " << ray_width_ << " x " << ray_height_;
        }
        return false;
    }
    (void)DepthTimesRays(depth.data.get(), pixels, ray_table_.data(), ray_table_.size(), xyz_.data(), xyz_.size());
    width = ray_width_;
    height = ray_height_;
    points = xyz_.data();
    g_get_xyz_ok.store(true);
    return true;
}

}  // namespace FQAPI
