// What the GigE interface's lifecycle and pointer reads call of the frame
// pipeline, thin for now: a frame set is taken over as the device fetched it
// (no splitting of combined parts, no processing, no per-part delivery to
// the application), the point cloud is the depth image times the lens's rays.
// The frame delivery replaces this file whole; its callers (Start, SetCmd,
// GetPtrValue, RegistCallback) stay as they are.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "api/common/logging.h"
#include "api/gige/frame_store.h"
#include "api/gige/interface_gige.h"
#include "api/gige/xyz_math.h"

namespace FQAPI {

namespace {

// A fetched part's bytes into a current image; false when the part is empty.
template <typename T>
bool CopyPart(const Data& part, std::vector<T>& image) {
    // A length beyond the buffer's own size is refused, as the copy below would read past its end.
    // The image is untouched on this path and keeps its previous samples.
    if (!part.data || part.data_len == 0 || part.data_len > part.buf_size) {
        return false;
    }
    // Whole elements only: 7 bytes into 16-bit samples give 3 elements, and the copy takes 6
    // bytes. A single byte gives none, which leaves the image empty and returns false.
    image.resize(part.data_len / sizeof(T));
    std::memcpy(image.data(), part.data.get(), image.size() * sizeof(T));
    return !image.empty();
}

}  // namespace

// Copies no image; it only raises the flag that GetImgData and GetImgShortData test. A code other
// than success leaves the flag as it was.
void InterfaceGige::newframe_func(int code, frame_in_data_info* /*info*/, void* /*owner*/) {
    if (code == ZQ_SUCCESS) {
        frame_fetched_.store(true);
    }
}

// Needs a device: both callers test device_ first. The presence flags are cleared up front, so a
// kind missing from this fetch counts as absent even though its older samples stay in the vector.
bool InterfaceGige::TakeFetchedParts() {
    bool any = false;
    Data part;
    for (auto& present : part_present_) {
        present.store(false);
    }
    {
        // The readers of depth and amplitude take this same mutex. Its scope ends before the
        // colour mutex is taken, so the two are not held together here.
        std::lock_guard<std::mutex> lock(depth_amp_mutex_);
        if (device_->get_img_data_ex(1, part)) {
            part_present_[0].store(CopyPart(part, current_depth_));
            // Stored whenever the device hands over a part, even one that CopyPart refuses.
            frame_ext_info_.depth_leader_word = part.leader_word24;
            any = any || part_present_[0].load();
        }
        if (device_->get_img_data_ex(2, part)) {
            part_present_[1].store(CopyPart(part, current_amplitude_));
            frame_ext_info_.amp_leader_word = part.leader_word24;
            any = any || part_present_[1].load();
        }
    }
    std::lock_guard<std::mutex> lock(colour_mutex_);
    if (device_->get_img_data_ex(4, part)) {
        part_present_[2].store(CopyPart(part, current_colour_));
        frame_ext_info_.rgb_leader_word = part.leader_word24;
        any = any || part_present_[2].load();
    }
    // The size changes only together with the bytes, so the raw width and height describe the
    // image held.
    if (device_->get_img_data_ex(3, part) && CopyPart(part, current_raw_)) {
        raw_width_ = static_cast<int32_t>(part.width);
        raw_height_ = static_cast<int32_t>(part.height);
        any = true;
    }
    if (device_->get_img_data_ex(7, part) && CopyPart(part, current_dtof_)) {
        dtof_width_ = static_cast<int32_t>(part.width);
        dtof_height_ = static_cast<int32_t>(part.height);
        any = true;
    }
    return any;
}

bool InterfaceGige::partitionData() {
    if (!device_) {
        return false;
    }
    // The result is dropped: true from this method means a device exists, not that a part arrived.
    TakeFetchedParts();
    return true;
}

ZQ_STATE InterfaceGige::GetNewFrame(int timeout_ms) {
    if (!device_) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!device_->is_opened()) {
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    // Lowered before the fetch, so after a timeout the two image getters refuse rather than return
    // the previous frame.
    frame_fetched_.store(false);
    const ZQ_STATE fetched = device_->get_one_frame(timeout_ms);
    // The two codes beside success still have their parts taken, and the caller gets the code
    // itself. The flag goes up after the copying, so a reader that sees it finds the new images in
    // place.
    if (fetched == ZQ_SUCCESS || fetched == ZQ_E_FRAME_ID_NOT_MATCH || fetched == ZQ_E_FRAME_MULTI_MACHINE) {
        TakeFetchedParts();
        frame_fetched_.store(true);
    }
    return fetched;
}

bool InterfaceGige::GetImgData(unsigned char** data, int& width, int& height, int image_type) {
    if (!device_) {
        return false;
    }
    if (!frame_fetched_.load()) {
        LOG(ERROR) << device_name_ << " call ZQ_CMD_GET_NEW_FRAME before this function";
        return false;
    }
    // The lock ends with the call, while the returned pointer aims into the member vector: it
    // holds only until a later fetch refills that image.
    std::lock_guard<std::mutex> lock(colour_mutex_);
    // Colour is the default for a type other than 3 or 7.
    std::vector<uint8_t>* image = &current_colour_;
    width = colour_width_;
    height = colour_height_;
    if (image_type == 3) {
        image = &current_raw_;
        width = raw_width_;
        height = raw_height_;
    } else if (image_type == 7) {
        image = &current_dtof_;
        width = dtof_width_;
        height = dtof_height_;
    }
    if (image->empty()) {
        return false;
    }
    *data = image->data();
    return true;
}

bool InterfaceGige::GetImgShortData(unsigned short** data, int& width, int& height, int image_type) {
    if (!device_) {
        return false;
    }
    if (!frame_fetched_.load()) {
        LOG(ERROR) << device_name_ << " call ZQ_CMD_GET_NEW_FRAME before this function";
        return false;
    }
    // The choice below treats whatever is not 1 as amplitude, so other types must stop here.
    if (image_type != 1 && image_type != 2) {
        LOG(ERROR) << device_name_ << " not support this imgtype:" << image_type;
        return false;
    }
    std::lock_guard<std::mutex> lock(depth_amp_mutex_);
    std::vector<uint16_t>& image = image_type == 1 ? current_depth_ : current_amplitude_;
    if (image.empty()) {
        return false;
    }
    *data = image.data();
    width = depth_width_;
    height = depth_height_;
    return true;
}

// Computes the points afresh on each call, holding the depth lock so that a fetch cannot swap the
// image midway. It does not test the fetched flag.
bool InterfaceGige::GetXYZ(float** points, int& width, int& height, int& channels, int data_type) {
    if (!device_ || !device_->is_opened() || data_type != 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(depth_amp_mutex_);
    // Clamped before the cast, since a negative size would turn into a huge unsigned one; it gives
    // zero pixels and a false return instead.
    const size_t pixels = static_cast<size_t>(std::max(depth_width_, 0)) * static_cast<size_t>(std::max(depth_height_, 0));
    std::vector<float> rays(pixels * kRayFloats);
    if (pixels == 0 || !UndistortRayTable(rays.data(), rays.size(), depth_width_, depth_height_, intrinsics_)) {
        return false;
    }
    // Three floats per pixel: 640 x 480 gives 307200 pixels and 921600 floats. Zeroing drops the
    // points of an earlier call.
    current_points_.assign(pixels * 3, 0.0f);
    DepthTimesRays(current_depth_.data(), current_depth_.size(), rays.data(), rays.size(), current_points_.data(),
                   current_points_.size());
    *points = current_points_.data();
    width = depth_width_;
    height = depth_height_;
    channels = 3;
    return true;
}

// Null means no samples are held; a type other than 4 or 1 reads amplitude.
void* InterfaceGige::CurrentImage(int image_type) {
    if (image_type == 4) {
        std::lock_guard<std::mutex> lock(colour_mutex_);
        return current_colour_.empty() ? nullptr : current_colour_.data();
    }
    std::lock_guard<std::mutex> lock(depth_amp_mutex_);
    std::vector<uint16_t>& image = image_type == 1 ? current_depth_ : current_amplitude_;
    return image.empty() ? nullptr : image.data();
}

void* InterfaceGige::AvoidanceOutput() { return nullptr; }
void* InterfaceGige::AvoidanceOutputN() { return nullptr; }
void* InterfaceGige::AlgorithmBuffer() { return nullptr; }

}  // namespace FQAPI
