// Image sizes and the processing set-up of the GigE interface.
//
// Thin for now: UpdateParams takes the image sizes the device reports (or,
// when it cannot, those of the capability tables), copies the device's
// intrinsics and writes the sizes into the capability entries; it does no
// processing set-up, sizes no buffer and builds no ray table.
// update_process_mv_up leaves every step to the camera.  The frame
// pipeline's processing replaces both bodies; their callers (the refresh
// after open and reconnect, the feature writes) stay as they are.
#include <algorithm>
#include <iterator>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

int32_t CurrentOf(const IntCapabilityMap& ints, int id) {
    const auto found = ints.find(id);
    return found == ints.end() ? 0 : found->second.cur_value;
}

// Only entries the tables hold: a new one would be a feature of support 0.
void SetCurrent(IntCapabilityMap& ints, int id, uint32_t value) {
    const auto found = ints.find(id);
    if (found != ints.end()) {
        found->second.cur_value = static_cast<int32_t>(value);
    }
}

}  // namespace

ZQ_STATE InterfaceGige::UpdateParams(bool with_raw, int /*force*/) {
    if (!device_) {
        return ZQ_SUCCESS;
    }
    if (device_->get_dev_flags().image_size_preread) {
        if (!device_->get_image_size_info(image_size_, with_raw)) {
            LOG(ERROR) << device_name_ << " get current image size from device failed";
            std::lock_guard<std::recursive_mutex> caps(capability_mutex_);
            {
                std::lock_guard<std::mutex> lock(depth_amp_mutex_);
                depth_width_ = CurrentOf(int_capability_, ZQ_INT_3D_IMAGE_WIDTH);
                depth_height_ = CurrentOf(int_capability_, ZQ_INT_3D_IMAGE_HEIGHT);
            }
            std::lock_guard<std::mutex> lock(colour_mutex_);
            colour_width_ = CurrentOf(int_capability_, ZQ_INT_2D_IMAGE_WIDTH);
            colour_height_ = CurrentOf(int_capability_, ZQ_INT_2D_IMAGE_HEIGHT);
        } else {
            {
                std::lock_guard<std::mutex> lock(depth_amp_mutex_);
                depth_width_ = static_cast<int32_t>(image_size_.width_3d);
                depth_height_ = static_cast<int32_t>(image_size_.height_3d);
            }
            {
                std::lock_guard<std::mutex> lock(colour_mutex_);
                colour_width_ = static_cast<int32_t>(image_size_.width_2d);
                colour_height_ = static_cast<int32_t>(image_size_.height_2d);
            }
            {
                // The received sizes the image parts are checked against.
                std::lock_guard<std::mutex> lock(depth_amp_mutex_);
                tof_width_ = static_cast<int32_t>(image_size_.width_3d);
                tof_height_ = static_cast<int32_t>(image_size_.height_3d);
            }
            {
                std::lock_guard<std::mutex> lock(colour_mutex_);
                rgb_width_ = static_cast<int32_t>(image_size_.width_2d);
                rgb_height_ = static_cast<int32_t>(image_size_.height_2d);
            }
            preread_raw_width_.store(image_size_.raw_width);
            preread_raw_height_.store(image_size_.raw_height);
            LOG(WARNING) << device_name_ << " get current image size from device success, tof_width:"
                         << image_size_.width_3d << " tof_height:" << image_size_.height_3d;
        }
    }

    const DeviceInfo& info = device_->device_info();
    std::copy(std::begin(info.TOF_Intr), std::end(info.TOF_Intr), intrinsics_);
    std::copy(std::begin(info.RGB_Intr), std::end(info.RGB_Intr), intrinsics_ + 9);
    std::copy(std::begin(info.RD_TD_RGB_Extr), std::end(info.RD_TD_RGB_Extr), intrinsics_ + 18);

    const std::pair<int32_t, int32_t> depth = DepthOutputSize();
    const std::pair<int32_t, int32_t> colour = ColourOutputSize();
    std::lock_guard<std::recursive_mutex> caps(capability_mutex_);
    SetCurrent(int_capability_, ZQ_INT_3D_IMAGE_WIDTH, static_cast<uint32_t>(depth.first));
    SetCurrent(int_capability_, ZQ_INT_3D_IMAGE_HEIGHT, static_cast<uint32_t>(depth.second));
    SetCurrent(int_capability_, ZQ_INT_2D_IMAGE_WIDTH, static_cast<uint32_t>(colour.first));
    SetCurrent(int_capability_, ZQ_INT_2D_IMAGE_HEIGHT, static_cast<uint32_t>(colour.second));
    SetCurrent(int_capability_, ZQ_INT_RAW_WIDTH, image_size_.raw_width);
    SetCurrent(int_capability_, ZQ_INT_RAW_HEIGHT, image_size_.raw_height);
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::update_process_mv_up() {
    process_move_up_.store(0);
    LOG(WARNING) << device_name_ << " process_move_up:" << process_move_up_.load();
    return ZQ_SUCCESS;
}

std::pair<int32_t, int32_t> InterfaceGige::DepthOutputSize() {
    std::lock_guard<std::mutex> lock(depth_amp_mutex_);
    return {depth_width_, depth_height_};
}

std::pair<int32_t, int32_t> InterfaceGige::ColourOutputSize() {
    std::lock_guard<std::mutex> lock(colour_mutex_);
    return {colour_width_, colour_height_};
}

}  // namespace FQAPI
