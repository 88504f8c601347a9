// Streaming on and off, the data thread and the image sizes of the second
// family.  The camera sends no stream: frames are fetched over the command
// channel on request.
#include <new>
#include <string>
#include <vector>

#include "api/common/callback_scope.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

constexpr int kDataTurnMs = 10;

}  // namespace

ZQ_STATE InterfaceTovrik::Start() {
    std::thread previous;
    {
        // Under the API lock, so that a Close comes before or after, never
        // in between: 0 only for an interface that is still open.
        TovrikApiLock api(api_mutex_);
        if (closed_.load()) {
            LOG(ERROR) << DeviceName() << "Start: Not Connected.";
            return ZQ_E_DEVICE_NOT_FOUND;
        }
        PostStatus(2);
        frame_ready_.store(false);
        streaming_.store(true);
        // One data thread at a time: a second Start replaces the first
        // thread, which ends at its next turn (its generation is gone).
        MutexLock lock(data_thread_mutex_);
        previous = std::move(data_thread_);
        const uint64_t generation = data_generation_.fetch_add(1) + 1;
        const ThreadLeases::Lease lease = leases_.Take();
        data_thread_ = std::thread([this, generation, lease] { DataThread(generation); });
        lease.HeldBy(data_thread_.get_id());
        SetThreadName(data_thread_, "zq_tovrik_data");
    }
    // After the API lock: status 2 to its callback, and the thread it
    // replaces, which may be waiting for the lock (released when this Start
    // comes from its own callback).
    DeliverStatus();
    JoinThread(previous);
    if (closed_.load()) {
        return ZQ_E_DEVICE_NOT_FOUND;  // the status callback closed it
    }
    return ZQ_SUCCESS;
}

void InterfaceTovrik::Stop() {
    {
        TovrikApiLock api(api_mutex_);
        std::unique_lock<std::mutex> lease;
        // A closed or reconnecting camera gets no STOP on its socket;
        // streaming ends on the host all the same.
        ZQ_STATE result = Admit(0, lease);
        if (result == ZQ_SUCCESS) {
            result = SendCmd(kTovrikStop);
        }
        if (result == ZQ_SUCCESS) {
            result = RevCmd();
        }
        if (lease.owns_lock()) {
            lease.unlock();
        }
        PostStatus(1);
        streaming_.store(false);
        data_generation_.fetch_add(1);
        if (result != ZQ_SUCCESS) {
            FailurePause();
        }
    }
    // With no lock held: the status callback, then the data thread's end
    // (it takes the API lock; from its own callback it is released).
    DeliverStatus();
    EndDataThread();
}

void InterfaceTovrik::EndDataThread(std::optional<uint64_t> only_generation) {
    std::thread thread;
    {
        MutexLock lock(data_thread_mutex_);
        if (only_generation && data_generation_.load() != *only_generation) {
            return;  // a newer start's, or already ended and joined by whoever ended it
        }
        data_generation_.fetch_add(1);
        thread = std::move(data_thread_);
    }
    JoinThread(thread);  // detaches when called from the frame callback
}

void InterfaceTovrik::DataThread(uint64_t generation) {
    data_running_.fetch_add(1);
    auto running = [&] { return !closed_.load() && streaming_.load() && data_generation_.load() == generation; };
    // The record the callback gets, this thread's own: another reader may
    // refill the device's record while the callback runs.
    DeliveredRecord delivered;
    while (running()) {
        // The thread a second start replaced may still be in its frame
        // callback: nothing is fetched until it has gone, or the images that
        // callback reads would be refilled under it.
        if (data_running_.load() > 1) {
            turns_left_to_replaced_.fetch_add(1);
            Pause(kDataTurnMs);
            continue;
        }
        int32_t trigger_mode = 1;
        {
            TovrikApiLock api(api_mutex_);
            trigger_mode = copies_.trigger_mode;
        }
        if (trigger_mode == 0) {
            (void)SetCmd(ZQ_CMD_GET_NEW_FRAME);
        }
        const bool all_fetched = fetched_[kDepthPart].load() && fetched_[kAmpPart].load() && fetched_[kRgbPart].load();
        if (running() && frame_ready_.load() && !all_fetched && FrameCallback().first != nullptr) {
            CopyFrameRecord(delivered);
            // The callback and the user pointer registered with it.
            const std::pair<ZqFrameCallback, void*> callback = FrameCallback();
            if (callback.first != nullptr) {
                CallbackScope scope(this, &delivered.info);
                callback.first(&delivered.info, callback.second);
            }
            delivered.held.clear();  // last: a resize meanwhile frees what only this record held
        }
        Pause(kDataTurnMs);
    }
    data_running_.fetch_sub(1);
}

void InterfaceTovrik::CopyFrameRecord(DeliveredRecord& delivered) {
    TovrikApiLock api(api_mutex_);
    void* frame = nullptr;
    (void)GetPtrValue(ZQ_PTR_FRAME_DATA, &frame);
    delivered.info = frame_info_;
    delivered.ext_info = frame_ext_info_;
    // Parts fetched before a resize point into retired buffers.
    delivered.held.assign(retired_images_.begin(), retired_images_.end());
    delivered.held.push_back(images_);
    if (delivered.info.ext_info != nullptr) {
        delivered.info.ext_info = &delivered.ext_info;
    }
}

namespace {

// A buffer of `count` zeroed elements; empty when it cannot be had.  The old
// storage goes first, so a size change never holds both.
template <typename T>
bool Size(std::vector<T>& buffer, uint64_t count) {
    std::vector<T>().swap(buffer);
    try {
        buffer.assign(static_cast<size_t>(count), T{});
        return true;
    } catch (const std::bad_alloc&) {
        buffer.clear();
        return false;
    } catch (const std::length_error&) {
        buffer.clear();
        return false;
    }
}

std::string SizeText(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

}  // namespace

void InterfaceTovrik::RetireImages() {
    std::shared_ptr<ImageStore> old = std::move(images_);
    if (old->handed_out) {
        // No pointer goes out into the ray table or the JPEG.
        std::vector<float>().swap(old->rays);
        std::vector<uint8_t>().swap(old->jpeg);
        // Resizes with a fetch between and no frame would keep a set each:
        // the oldest goes (a frame callback running keeps its own share).
        if (retired_images_.size() >= kTovrikKeptImageSets) {
            retired_images_.erase(retired_images_.begin());
        }
        retired_images_.push_back(std::move(old));
    }
    // Anything else goes before the new buffers are made (unless a frame
    // callback still holds it), so a resize holds both only when it must.
    old.reset();
    images_ = std::make_shared<ImageStore>();
}

ZQ_STATE InterfaceTovrik::update_size() {
    TovrikApiLock api(api_mutex_);
    TovrikBufferBudget budget;
    std::string refused_sizes;
    ZqIntValueInfo info{};
    // Each read refreshes its local copy (a value below 1 becomes the default).
    (void)GetIntValue(ZQ_INT_3D_IMAGE_WIDTH, &info, false);
    (void)GetIntValue(ZQ_INT_3D_IMAGE_HEIGHT, &info, false);
    const int64_t width = copies_.width;
    const int64_t height = copies_.height;
    uint64_t points = 0;
    // The XYZ buffer's 12 bytes per pixel are the most: when they can be
    // counted, every other buffer's size can too.
    if (TovrikSideUsable(width, CapabilityMax(ZQ_INT_3D_IMAGE_WIDTH)) &&
        TovrikSideUsable(height, CapabilityMax(ZQ_INT_3D_IMAGE_HEIGHT)) && TovrikImageBytes(width, height, 12) != 0) {
        points = TovrikImageBytes(width, height, 1);
    } else {
        LOG(ERROR) << DeviceName() << "image size " << width << " x " << height << " refused, no buffers";
    }
    if (points != 0 && !budget.Grant3d(points)) {
        refused_sizes += " 3d " + SizeText(width, height);
        points = 0;
    }
    RetireImages();
    ImageStore& images = *images_;
    if (!Size(images.amp, points * kTovrikMaxAmpChannels) || !Size(images.depth, points) ||
        !Size(images.xyz, points * 3) || !Size(images.rays, points * 2)) {
        LOG(ERROR) << DeviceName() << "no memory for " << width << " x " << height << " images";
        images.amp.clear();
        images.depth.clear();
        images.xyz.clear();
        images.rays.clear();
        points = 0;
    }
    sized_width_ = points != 0 ? width : 0;
    sized_height_ = points != 0 ? height : 0;
    rays_ready_ = false;
    if (points != 0) {
        void* intrinsics = nullptr;
        if (GetPtrValue(ZQ_PTR_3D_INTRIC_PARAM, &intrinsics) == ZQ_SUCCESS && intrinsics != nullptr) {
            rays_ready_ = BuildTovrikRayTable(images.rays.data(), images.rays.size(), width, height,
                                              static_cast<const float*>(intrinsics));
        }
    }

    (void)GetIntValue(ZQ_INT_2D_IMAGE_WIDTH, &info, false);
    (void)GetIntValue(ZQ_INT_2D_IMAGE_HEIGHT, &info, false);
    const bool rgb_sides = TovrikSideUsable(copies_.rgb_width, CapabilityMax(ZQ_INT_2D_IMAGE_WIDTH)) &&
                           TovrikSideUsable(copies_.rgb_height, CapabilityMax(ZQ_INT_2D_IMAGE_HEIGHT)) &&
                           TovrikChannelsUsable(copies_.rgb_channels);
    uint64_t rgb_bytes = rgb_sides ? TovrikImageBytes(copies_.rgb_width, copies_.rgb_height, copies_.rgb_channels) : 0;
    // The JPEG buffer grows with the images it takes, up to this size's limit.
    const uint64_t jpeg_limit = TovrikJpegLimit(copies_.rgb_width, copies_.rgb_height);
    if (rgb_bytes != 0 &&
        !budget.Grant(rgb_bytes > kTovrikImageBufferCap ? rgb_bytes : rgb_bytes + jpeg_limit, "colour")) {
        refused_sizes += " colour " + SizeText(copies_.rgb_width, copies_.rgb_height);
        rgb_bytes = 0;
    }
    if (!Size(images.rgb, rgb_bytes)) {
        LOG(ERROR) << DeviceName() << "no memory for the colour image";
    }
    (void)GetIntValue(ZQ_INT_RAW_WIDTH, &info, false);
    (void)GetIntValue(ZQ_INT_RAW_HEIGHT, &info, false);
    const bool raw_sides = TovrikSideUsable(copies_.raw_width, CapabilityMax(ZQ_INT_RAW_WIDTH)) &&
                           TovrikSideUsable(copies_.raw_height, CapabilityMax(ZQ_INT_RAW_HEIGHT));
    uint64_t raw_bytes = raw_sides ? TovrikImageBytes(copies_.raw_width, copies_.raw_height, 1) : 0;
    if (raw_bytes != 0 && !budget.Grant(raw_bytes, "raw")) {
        refused_sizes += " raw " + SizeText(copies_.raw_width, copies_.raw_height);
        raw_bytes = 0;
    }
    if (!Size(images.raw, raw_bytes)) {
        LOG(ERROR) << DeviceName() << "no memory for the raw image";
    }
    // The next use fetches depth again, in the current size.
    fetched_[kDepthPart].store(false);
    LOG(WARNING) << DeviceName() << "width:" << copies_.width << " height:" << copies_.height
                 << " rgb_width:" << copies_.rgb_width << " rgb_height:" << copies_.rgb_height
                 << " raw_width:" << copies_.raw_width << " raw_height:" << copies_.raw_height;
    if (!budget.Refused().empty()) {
        const std::string text =
            "Image Buffers Over " + std::to_string(kTovrikImageBufferCap >> 20) + " MiB, refused:" + refused_sizes;
        SetLastErrorText(text);
        LOG(ERROR) << DeviceName() << text;
        return ZQ_E_IMAGE_SIZE_ERROR;
    }
    return ZQ_SUCCESS;
}

size_t InterfaceTovrik::KeptImageSets() {
    TovrikApiLock api(api_mutex_);
    return retired_images_.size();
}

InterfaceTovrik::BufferSizes InterfaceTovrik::GetBufferSizes() {
    TovrikApiLock api(api_mutex_);
    BufferSizes sizes;
    const ImageStore& images = *images_;
    sizes.amp = images.amp.size();
    sizes.depth = images.depth.size() * sizeof(float);
    sizes.xyz = images.xyz.size() * sizeof(float);
    sizes.rays = images.rays.size() * sizeof(float);
    sizes.rgb = images.rgb.size();
    sizes.raw = images.raw.size();
    sizes.jpeg = images.jpeg.size();
    return sizes;
}

bool InterfaceTovrik::RayTableReady() {
    TovrikApiLock api(api_mutex_);
    return rays_ready_;
}

}  // namespace FQAPI
