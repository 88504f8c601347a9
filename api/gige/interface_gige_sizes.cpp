// The GigE interface's image geometry: the sizes the camera reports (or the
// receive path finds), the intrinsics, the processing set-up, the depth and
// amplitude receive buffers, the size entries of the capability table, and
// the XYZ buffer with the ray table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "api/common/logging.h"
#include "api/gige/image_part_unpack.h"
#include "api/gige/interface_gige.h"
#include "api/gige/xyz_math.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

// Without pre-read sizes a running stream's parts bring the new size: waited
// for at most this long, looking once a second.
constexpr auto kNewSizeWait = std::chrono::seconds(5);
constexpr auto kNewSizeTurn = std::chrono::seconds(1);
constexpr int kNewSizeFetchMs = 100;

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

// Pixels of an image of the camera's (or the library's) size, within the
// caps of an image part: a size beyond them allocates nothing.
size_t Pixels(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        return 0;
    }
    return ImagePartSamples(static_cast<int>(width), static_cast<int>(height));
}

}  // namespace

ZQ_STATE InterfaceGige::UpdateParams(bool with_raw, int force) {
    if (!device_) {
        return ZQ_SUCCESS;
    }
    const bool preread = device_->get_dev_flags().image_size_preread;
    if (!preread && device_->stream_started()) {
        // Outside the refreshes' turns: the frames this waits for come from
        // the receive path, whose frame callback may itself be refreshing.
        WaitForStreamSize();
    }
    MutexLock geometry(geometry_mutex_);
    ImageSizeInfo sizes = ImageSizes();
    if (preread) {
        if (ReadCameraSizes(sizes, with_raw)) {
            UseCameraSizes(sizes);
        } else {
            UseCapabilitySizes();
        }
    }
    CopyIntrinsics();
    const ZQ_STATE result = update_image_process_size(with_raw, force);
    if (result != ZQ_SUCCESS) {
        LOG(ERROR) << DeviceName() << " update_image_process_size failed";
    }
    GrowReceiveBuffers(sizes);
    // The entries and the ray table of one reading of the output sizes.
    const std::pair<int32_t, int32_t> depth = DepthOutputSize();
    PublishSizeEntries(depth, ColourOutputSize(), sizes);
    RebuildRayTable(depth);
    return result;
}

bool InterfaceGige::ReadCameraSizes(ImageSizeInfo& sizes, bool with_raw) {
    // Read into a copy (the reads are camera requests) and put in place
    // under the lock GetXYZ reads them under.
    const bool read = device_->get_image_size_info(sizes, with_raw);
    {
        MutexLock lock(depth_amp_mutex_);
        image_size_ = sizes;
    }
    if (!read) {
        LOG(ERROR) << DeviceName() << " get current image size from device failed";
    }
    return read;
}

void InterfaceGige::UseCapabilitySizes() {
    MutexLock caps(capability_mutex_);
    {
        MutexLock lock(depth_amp_mutex_);
        depth_width_ = CurrentOf(int_capability_, ZQ_INT_3D_IMAGE_WIDTH);
        depth_height_ = CurrentOf(int_capability_, ZQ_INT_3D_IMAGE_HEIGHT);
    }
    MutexLock lock(colour_mutex_);
    colour_width_ = CurrentOf(int_capability_, ZQ_INT_2D_IMAGE_WIDTH);
    colour_height_ = CurrentOf(int_capability_, ZQ_INT_2D_IMAGE_HEIGHT);
}

void InterfaceGige::UseCameraSizes(const ImageSizeInfo& sizes) {
    // The output sizes, and the received sizes the image parts are checked
    // against, of each kind under its own lock.
    {
        MutexLock lock(depth_amp_mutex_);
        depth_width_ = static_cast<int32_t>(sizes.width_3d);
        depth_height_ = static_cast<int32_t>(sizes.height_3d);
        tof_width_ = depth_width_;
        tof_height_ = depth_height_;
    }
    {
        MutexLock lock(colour_mutex_);
        colour_width_ = static_cast<int32_t>(sizes.width_2d);
        colour_height_ = static_cast<int32_t>(sizes.height_2d);
        rgb_width_ = colour_width_;
        rgb_height_ = colour_height_;
    }
    preread_raw_width_.store(sizes.raw_width);
    preread_raw_height_.store(sizes.raw_height);
    preread_dtof_width_.store(sizes.dtof_width);
    preread_dtof_height_.store(sizes.dtof_height);
    LOG(WARNING) << DeviceName() << " get current image size from device success, tof_width:" << sizes.width_3d
                 << " tof_height:" << sizes.height_3d;
}

void InterfaceGige::WaitForStreamSize() {
    // The receive path resizes the processed depth when parts of a new size
    // arrive.  Timed on the steady clock.
    const std::pair<int32_t, int32_t> before = DepthOutputSize();
    const auto deadline = std::chrono::steady_clock::now() + kNewSizeWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (frame_fetched_.load()) {
            (void)device_->get_one_frame(kNewSizeFetchMs);
        }
        if (DepthOutputSize() != before) {
            break;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kNewSizeTurn, left));
    }
}

void InterfaceGige::CopyIntrinsics() {
    const std::shared_ptr<const DeviceInfo> record = device_->device_info();
    const DeviceInfo& info = *record;
    std::copy(std::begin(info.TOF_Intr), std::end(info.TOF_Intr), intrinsics_);
    std::copy(std::begin(info.RGB_Intr), std::end(info.RGB_Intr), intrinsics_ + 9);
    std::copy(std::begin(info.RD_TD_RGB_Extr), std::end(info.RD_TD_RGB_Extr), intrinsics_ + 18);
}

void InterfaceGige::GrowReceiveBuffers(const ImageSizeInfo& sizes) {
    MutexLock lock(depth_amp_mutex_);
    const size_t n = std::max(Pixels(depth_width_, depth_height_), Pixels(sizes.width_3d, sizes.height_3d));
    const bool short_buffer =
        !depth_buffer_.data || !amp_buffer_.data || depth_buffer_.samples < n || amp_buffer_.samples < n;
    if (!short_buffer) {
        return;
    }
    LOG(INFO) << " realloc depth & amp, depth width * depth height: " << n;
    for (Image16* buffer : {&depth_buffer_, &amp_buffer_}) {
        buffer->data = std::shared_ptr<uint16_t[]>(new uint16_t[n]());
        buffer->samples = n;
        buffer->width = 0;  // no part copied into it yet
        buffer->height = 0;
    }
    // The processed image is of the old geometry: the next frame publishes
    // it again.
    processed_depth_ = Image16{};
}

void InterfaceGige::PublishSizeEntries(std::pair<int32_t, int32_t> depth, std::pair<int32_t, int32_t> colour,
                                       const ImageSizeInfo& sizes) {
    MutexLock caps(capability_mutex_);
    SetCurrent(int_capability_, ZQ_INT_3D_IMAGE_WIDTH, static_cast<uint32_t>(depth.first));
    SetCurrent(int_capability_, ZQ_INT_3D_IMAGE_HEIGHT, static_cast<uint32_t>(depth.second));
    SetCurrent(int_capability_, ZQ_INT_2D_IMAGE_WIDTH, static_cast<uint32_t>(colour.first));
    SetCurrent(int_capability_, ZQ_INT_2D_IMAGE_HEIGHT, static_cast<uint32_t>(colour.second));
    SetCurrent(int_capability_, ZQ_INT_RAW_WIDTH, sizes.raw_width);
    SetCurrent(int_capability_, ZQ_INT_RAW_HEIGHT, sizes.raw_height);
}

void InterfaceGige::RebuildRayTable(std::pair<int32_t, int32_t> depth) {
    const size_t floats = kRayFloats * Pixels(depth.first, depth.second);
    const int32_t width = floats != 0 ? depth.first : 0;
    const int32_t height = floats != 0 ? depth.second : 0;
    MutexLock lock(xyz_mutex_);
    std::vector<float> rays(floats, 0.0f);
    UndistortRayTable(rays.data(), rays.size(), depth.first, depth.second, intrinsics_);
    const bool resized = xyz_.size() != floats || ray_table_.size() != floats;
    // A refresh that leaves the rays as they were leaves the cloud made of
    // them too: every feature write while streaming refreshes, and a cloud
    // moved aside by each would free the one handed out at the fifth.  The
    // two-sensor camera's cloud is the library's, whose set-up the refresh
    // has just redone.
    if (!resized && !TypeTraits().two_sensors && width == ray_width_ && height == ray_height_ && rays == ray_table_) {
        return;
    }
    if (cloud_.made) {
        // A pointer to this cloud may be out, valid until the next frame:
        // the cloud of the new rays goes into a new buffer.
        if (xyz_kept_.size() == kKeptXyzBuffers) {
            xyz_kept_.erase(xyz_kept_.begin());
        }
        xyz_kept_.push_back(std::move(xyz_));
        std::vector<float>(floats, 0.0f).swap(xyz_);
    } else if (resized) {
        std::vector<float>(floats, 0.0f).swap(xyz_);
    }
    ray_table_.swap(rays);
    ray_width_ = width;
    ray_height_ = height;
    cloud_.made = false;  // made again of the new rays
}

void InterfaceGige::RaysForStreamSize(std::pair<int32_t, int32_t> depth) {
    {
        MutexLock lock(xyz_mutex_);
        if (ray_width_ == depth.first && ray_height_ == depth.second) {
            return;
        }
    }
    // Not waited for: a refresh may hold the lock for seconds of camera requests.
    if (geometry_mutex_.try_lock()) {
        RebuildRayTable(depth);
        geometry_mutex_.unlock();
    }
}

std::pair<int32_t, int32_t> InterfaceGige::DepthOutputSize() {
    MutexLock lock(depth_amp_mutex_);
    return {depth_width_, depth_height_};
}

std::pair<int32_t, int32_t> InterfaceGige::ColourOutputSize() {
    MutexLock lock(colour_mutex_);
    return {colour_width_, colour_height_};
}

size_t InterfaceGige::DepthReceiveSamples() {
    MutexLock lock(depth_amp_mutex_);
    return depth_buffer_.data ? depth_buffer_.samples : 0;
}

size_t InterfaceGige::AmpReceiveSamples() {
    MutexLock lock(depth_amp_mutex_);
    return amp_buffer_.data ? amp_buffer_.samples : 0;
}

size_t InterfaceGige::XyzFloatCount() {
    MutexLock lock(xyz_mutex_);
    return xyz_.size();
}

std::vector<float> InterfaceGige::RayTableCopy() {
    MutexLock lock(xyz_mutex_);
    return ray_table_;
}

ImageSizeInfo InterfaceGige::ImageSizes() {
    MutexLock lock(depth_amp_mutex_);
    return image_size_;
}

std::vector<float> InterfaceGige::IntrinsicsRecord() const {
    MutexLock lock(geometry_mutex_);
    return std::vector<float>(std::begin(intrinsics_), std::end(intrinsics_));
}

}  // namespace FQAPI
