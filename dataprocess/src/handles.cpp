// The handle registry, the images in flight and "GetHandle".
#include "dataprocess/src/handles.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace zqdp {

namespace {

// Owns the processing handles and tracks which memory holds each image of a frame. A frame image
// starts as a header over the host's memory; each step asks for a target buffer, writes it and
// commits it, and the answer points at the last committed buffer. Creating a handle also sweeps
// the others under the registry lock, freeing tables and later images of idle ones. Lookups share
// that lock and release it before the handle's own lock is taken.
int CvDepth(int type) { return type == ZQ_MAT_TYPE_16U ? CV_16U : CV_8U; }

// Read once, as the library is loaded.
const std::chrono::milliseconds g_imagesKeptIdle = [] {
    const char* text = std::getenv("ZQ_TEST_DP_IMAGES_KEPT_MS");
    char* end = nullptr;
    const long value = text != nullptr ? std::strtol(text, &end, 10) : -1;
    // Trailing characters or a negative number fall back to one minute: "250" gives 250 ms,
    // "250ms" gives 60000.
    return std::chrono::milliseconds(text != nullptr && *end == '\0' && value >= 0 ? value : 60000);
}();

}  // namespace

bool WorkImage::Reset(const ZqMat& given) {
    given_ = given;
    touched_ = false;
    usable_ = false;
    current_ = cv::Mat();
    const bool well_formed = given.rows >= 0 && given.cols >= 0 && given.channels >= 1 && given.channels <= 4 &&
                             (given.type == ZQ_MAT_TYPE_8U || given.type == ZQ_MAT_TYPE_16U) && SamplesAligned(given);
    // Tested before the format, so an absent image may carry any type or channel count; negative
    // sizes still fail.
    if (given.data == nullptr || given.rows == 0 || given.cols == 0) {
        // No image of this kind in the frame: not an error.
        return given.rows >= 0 && given.cols >= 0;
    }
    if (!well_formed) {
        return false;
    }
    // Wraps the host's samples without copying, so that memory must stay alive while steps read
    // it.
    current_ = cv::Mat(given.rows, given.cols, CV_MAKETYPE(CvDepth(given.type), given.channels), given.data);
    usable_ = true;
    return true;
}

cv::Mat& WorkImage::Target() {
    // Host memory selects buffer 0, then steps alternate 1, 0, 1, because a step must not
    // overwrite its own source.
    target_ = (current_.data != nullptr && current_.data == buffers_[0].data) ? 1 : 0;
    return buffers_[target_];
}

void WorkImage::Commit(const CameraModel& geometry) {
    // Shares the buffer by reference count; relies on the index chosen by the preceding Target
    // call.
    current_ = buffers_[target_];
    geometry_ = geometry;
    touched_ = true;
}

ZqMat WorkImage::Result() const {
    if (!touched_) {
        return given_;
    }
    // Type and channels come from the given image, so a step must write the same element format it
    // read.
    return ZqMat{current_.rows, current_.cols, given_.type, given_.channels, current_.data, 0};
}

void WorkImage::ReleaseSpare() {
    for (cv::Mat& buffer : buffers_) {
        // For an untouched image neither buffer matches, so both are freed.
        if (buffer.data != current_.data) {
            buffer.release();
        }
    }
}

HandleRegistry& HandleRegistry::Get() {
    // Destroyed when the library is unloaded, with every handle in it.
    static HandleRegistry registry;
    return registry;
}

bool Handle::HasTables() const {
    return tof_undistort.valid || rgb_undistort.valid || depth_to_z.valid || !scratch[0].empty() ||
           !kalman.estimate.empty() || !filter_scratch.image[0].empty() || alignment_rays.valid ||
           !alignment_maps[0].empty() || !alignment_splats.empty() || !speckle.matcher.empty() ||
           !speckle.speckle.empty() || !two_sensor.factors[0].empty() || !two_sensor.rays[0].empty();
}

void Handle::DropTables() {
    tof_undistort = UndistortTables();
    rgb_undistort = UndistortTables();
    depth_to_z = DepthToZTable();
    for (cv::Mat& temporary : scratch) {
        temporary.release();
    }
    // A forgotten handle's temporal filter starts again if it is ever called.
    kalman = KalmanState();
    filter_scratch = FilterScratch();
    alignment_rays = RayTable();
    for (cv::Mat& map : alignment_maps) {
        map.release();
    }
    // Swapping with an empty vector gives back the capacity, which clear() would keep.
    std::vector<Splat>().swap(alignment_splats);
    std::vector<std::pair<int, int>>().swap(alignment_reach);
    // The speckle set-up and the last rebuilt depth stay; the matcher and its
    // temporaries are made again.
    speckle.matcher.reset();
    speckle.speckle.release();
    speckle.disparity.release();
    speckle.scratch[0].release();
    speckle.scratch[1].release();
    for (int i = 0; i < 2; ++i) {
        two_sensor.factors[i].release();
        two_sensor.rays[i].release();
    }
    depth.ReleaseSpare();
    amplitude.ReleaseSpare();
    colour.ReleaseSpare();
}

bool Handle::HoldsImages() const {
    return has_frame || !speckle.depth[0].empty() || !speckle.depth[1].empty() || !two_sensor.depth.empty() ||
           !two_sensor.cloud.empty();
}

void Handle::DropImages() {
    has_frame = false;
    depth_planar = false;
    depth = WorkImage();
    amplitude = WorkImage();
    colour = WorkImage();
    // Forces the next filter call to parse its document again.
    filter_chain = FilterChainCache();
    speckle.depth[0].release();
    speckle.depth[1].release();
    two_sensor.depth.release();
    two_sensor.cloud.release();
}

std::chrono::milliseconds HandleRegistry::ImagesKeptIdle() { return g_imagesKeptIdle; }

Handle* HandleRegistry::Create() {
    auto handle = std::make_unique<Handle>();
    Handle* key = handle.get();
    int dropped = 0;
    int forgotten = 0;
    {
        // Handle locks are only tried while this is held, so a long-running call cannot stall
        // creation.
        std::unique_lock<std::shared_mutex> lock(mutex_);
        const uint64_t previous = creations_.fetch_add(1, std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        for (auto& entry : handles_) {
            Handle& other = *entry.second;
            // A handle busy in a call is in use: skip it.
            std::unique_lock<std::mutex> other_lock(other.mutex, std::try_to_lock);
            // With 5 creations counted, a call stores 5. The next creation sees previous = 5 and
            // spares the handle; the one after sees 6 and sweeps it if it was not called
            // meanwhile.
            if (!other_lock.owns_lock() || other.last_use >= previous) {
                continue;
            }
            if (other.HasTables()) {
                other.DropTables();
                ++dropped;
            }
            if (now - other.last_call >= ImagesKeptIdle() && other.HoldsImages()) {
                other.DropImages();
                ++forgotten;
            }
        }
        key->last_use = previous + 1;
        handles_.emplace(key, std::move(handle));
    }
    // Logged after the registry lock is released, since a log callback may call back into the
    // library.
    if (dropped > 0) {
        Log(kLogInfo, "ZqDataProcess: released the tables of " + std::to_string(dropped) + " idle handle(s)");
    }
    if (forgotten > 0) {
        Log(kLogInfo, "ZqDataProcess: released the images of " + std::to_string(forgotten) + " forgotten handle(s)");
    }
    return key;
}

Handle* HandleRegistry::Find(const void* key) const {
    if (key == nullptr) {
        return nullptr;
    }
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto found = handles_.find(key);
    // The pointer outlives the lock because entries are never erased before unload.
    return found == handles_.end() ? nullptr : found->second.get();
}

void LogLimited(std::atomic<unsigned>& counter, int level, const std::string& text) {
    // fetch_add returns the earlier count, so calls 1 to 20, 1001 and 2001 are logged.
    const unsigned count = counter.fetch_add(1, std::memory_order_relaxed);
    if (count < 20 || count % 1000 == 0) {
        Log(level, text);
    }
}

ZQ_STATE InternalFailure(const char* function, const char* what) {
    // One counter serves all functions, so frequent failures in one also limit the messages of
    // others.
    static std::atomic<unsigned> failures{0};
    LogLimited(failures, kLogError, std::string("ZqDataProcess ") + function + " failed: " + what);
    return State(ZQ_DP_E_FAILED);
}

}  // namespace zqdp

ZQ_STATE GetHandle(void** handle) {
    // The empty body still refreshes an existing handle's last use, which protects its tables from
    // the next sweep.
    return zqdp::OnNewOrExistingHandle("GetHandle", handle, [](zqdp::Handle&) { return ZQ_DP_OK; });
}
