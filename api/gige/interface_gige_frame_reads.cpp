// Reads of the GigE interface's current images: the published depth,
// amplitude and colour images as the last delivery left them and the device
// layer's newest raw and dToF frames.  The point cloud is made in
// interface_gige_xyz.cpp.
#include <algorithm>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

bool InterfaceGige::GetImgData(unsigned char** data, int& width, int& height, int image_type) {
    if (!device_ || data == nullptr) {
        return false;
    }
    if (!frame_fetched_.load()) {
        LOG(ERROR) << device_name_ << " call ZQ_CMD_GET_NEW_FRAME before this function";
        return false;
    }
    std::lock_guard<std::mutex> lock(colour_mutex_);
    if (image_type == 3 || image_type == 7) {
        Data& kept = image_type == 3 ? raw_record_ : dtof_record_;
        Data newest;
        if (device_->get_img_data_ex(image_type, newest)) {
            kept = newest;  // the device hands a frame out once: the last one stays readable
        }
        if (!kept.data) {
            return false;
        }
        *data = kept.data.get();
        width = static_cast<int>(kept.width);
        height = static_cast<int>(kept.height);
        return true;
    }
    if (!colour_buffer_.data) {
        return false;
    }
    *data = colour_buffer_.data.get();
    width = colour_buffer_.width;
    height = colour_buffer_.height;
    return true;
}

bool InterfaceGige::GetImgShortData(unsigned short** data, int& width, int& height, int image_type) {
    if (!device_ || data == nullptr) {
        return false;
    }
    if (!frame_fetched_.load()) {
        LOG(ERROR) << device_name_ << " call ZQ_CMD_GET_NEW_FRAME before this function";
        return false;
    }
    if (image_type != 1 && image_type != 2) {
        LOG(ERROR) << device_name_ << " not support this imgtype:" << image_type;
        return false;
    }
    std::lock_guard<std::mutex> lock(depth_amp_mutex_);
    const Image16& image = image_type == 1 ? depth_buffer_ : amp_buffer_;
    if (!image.data) {
        return false;
    }
    *data = image.data.get();
    width = image.width;
    height = image.height;
    return true;
}

void* InterfaceGige::CurrentImage(int image_type) {
    if (image_type == 4) {
        std::lock_guard<std::mutex> lock(colour_mutex_);
        return colour_buffer_.data.get();
    }
    std::lock_guard<std::mutex> lock(depth_amp_mutex_);
    return (image_type == 1 ? depth_buffer_ : amp_buffer_).data.get();
}

void* InterfaceGige::AvoidanceOutput() {
    std::lock_guard<DeliveryLock> delivery(delivery_mutex_);
    return avoidance_ ? &avoidance_->record : nullptr;
}

void* InterfaceGige::AvoidanceOutputN() {
    std::lock_guard<DeliveryLock> delivery(delivery_mutex_);
    return avoidance_n_ ? &avoidance_n_->record : nullptr;
}

void* InterfaceGige::AlgorithmBuffer() {
    std::lock_guard<DeliveryLock> delivery(delivery_mutex_);
    return algorithm_block_ ? algorithm_block_->data() : nullptr;
}

}  // namespace FQAPI
