// Processing handles: what the host set up, the frame in flight and the
// tables built from the set-up, one lock per handle; and the registry that
// owns every handle until the library is unloaded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <opencv2/core.hpp>

#include "dataprocess/include/zq_data_process.h"
#include "dataprocess/src/camera_model.h"
#include "dataprocess/src/data_process_log.h"
#include "dataprocess/src/step_state.h"

namespace zqdp {

inline ZQ_STATE State(int code) { return static_cast<ZQ_STATE>(code); }

// Whether the samples of `image` may be read as its element type: 16-bit
// samples at an odd address cannot (reading them so is undefined).
inline bool SamplesAligned(const ZqMat& image) {
    return image.type != ZQ_MAT_TYPE_16U || reinterpret_cast<uintptr_t>(image.data) % alignof(uint16_t) == 0;
}

// What the host set up for one image kind.
struct ImageSetup {
    bool has_camera = false;  // InitTofIntri / InitRgbIntri was called
    CameraModel camera;       // the camera at the size of the images it sends
    Region region;            // InitRoiAndBinning, whole image until then
    int bin = 1;
    double undistort_scale = 1.0;
};

// One image of the frame in flight.  Until a step touches it, it is the
// host's memory as SetSrcImage gave it; each step writes into the one of two
// library buffers the image does not live in, so a step never reads what it
// writes and no frame allocates once the sizes are settled.
class WorkImage {
public:
    // The new frame's image: kept as given, usable by a step when it is
    // well-formed and holds data.  False when it is malformed.
    bool Reset(const ZqMat& given);

    bool Usable() const { return usable_; }
    bool Touched() const { return touched_; }
    // What the next step reads, and its geometry: the set-up's camera until
    // a step changed it.
    const cv::Mat& Current() const { return current_; }
    const CameraModel& Geometry(const ImageSetup& setup) const { return touched_ ? geometry_ : setup.camera; }
    int ElementType() const { return given_.type; }
    int Channels() const { return given_.channels; }

    // The buffer the next step writes (sized by the step), then made current.
    cv::Mat& Target();
    void Commit(const CameraModel& geometry);
    // The image as GetDstImage answers it.
    ZqMat Result() const;

    // Frees the buffer that holds no answer (the answer stays valid).
    void ReleaseSpare();

private:
    ZqMat given_{0, 0, 0, 1, nullptr, 0};
    bool usable_ = false;
    bool touched_ = false;
    cv::Mat current_;
    CameraModel geometry_;
    cv::Mat buffers_[2];
    int target_ = 0;
};

// Undistortion tables of one image kind, for one input geometry and scale.
struct UndistortTables {
    bool valid = false;
    CameraModel input;
    double scale = 1.0;
    CameraModel output;
    cv::Mat nearest;  // depth
    cv::Mat linear_xy;
    cv::Mat linear_frac;  // amplitude and colour
};

// Radial-to-planar factors of one depth geometry.
struct DepthToZTable {
    bool valid = false;
    CameraModel model;
    cv::Mat factors;
};

struct Handle {
    std::mutex mutex;  // held for the whole of every call on the handle

    ImageSetup tof;
    ImageSetup rgb;
    bool has_extrinsics = false;
    Extrinsics extrinsics;  // ToF to colour

    bool has_frame = false;     // SetSrcImage was called
    bool depth_planar = false;  // the frame's depth went through ApplyDepthToZ
    WorkImage depth;
    WorkImage amplitude;
    WorkImage colour;

    UndistortTables tof_undistort;
    UndistortTables rgb_undistort;
    DepthToZTable depth_to_z;
    cv::Mat scratch[4];  // per-step temporaries, kept to avoid per-frame allocation

    FilterChainCache filter_chain;
    KalmanState kalman;
    FilterScratch filter_scratch;
    RayTable alignment_rays;  // of the depth image's geometry
    cv::Mat alignment_maps[2];
    std::vector<Splat> alignment_splats;
    std::vector<std::pair<int, int>> alignment_reach;
    SpeckleState speckle;
    TwoSensorState two_sensor;

    // The registry's count of created handles at this handle's last call,
    // and when that call began.
    uint64_t last_use = 0;
    std::chrono::steady_clock::time_point last_call = std::chrono::steady_clock::now();

    ImageSetup& Setup(IMAGE_SELECT image) { return image == IMAGE_SELECT_2D ? rgb : tof; }
    // Tables and temporaries are rebuilt when a step needs them again; the
    // images GetDstImage answered stay.
    bool HasTables() const;
    void DropTables();
    // The frame and every image the handle answered (depth, speckle depth,
    // two-sensor depth and cloud) go too: the set-up stays, and the next
    // frame must be given again.
    bool HoldsImages() const;
    void DropImages();
};

// Every handle the library made; they live until the library is unloaded.
class HandleRegistry {
public:
    static HandleRegistry& Get();

    // A new handle.  The host never releases one and forgets its handles at
    // each open, so a creation also drops the tables of every handle not
    // called since the creation before (they are rebuilt if it is called
    // again), and the images too of those not called for ImagesKeptIdle():
    // forgotten handles keep only their set-up.
    Handle* Create();
    // The handle `key` points at, or null when the library did not make it
    // (a stale or foreign pointer is never dereferenced).
    Handle* Find(const void* key) const;
    uint64_t Creations() const { return creations_.load(std::memory_order_relaxed); }

    // How long a handle's answers stay valid once it is neither called nor
    // the last one made: far longer than the host takes to copy them out.
    // ZQ_TEST_DP_IMAGES_KEPT_MS, read at load, shortens it for tests.
    static std::chrono::milliseconds ImagesKeptIdle();

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<const void*, std::unique_ptr<Handle>> handles_;
    std::atomic<uint64_t> creations_{0};
};

// Logs an internal failure of `function` (rate-limited) and answers ZQ_DP_E_FAILED.
ZQ_STATE InternalFailure(const char* function, const char* what);

// Logs `text` at `level` the first 20 times and then every 1000th time
// `counter` (one per call site) counts: a failing frame path must not flood
// the host's log.
void LogLimited(std::atomic<unsigned>& counter, int level, const std::string& text);

// Runs `body(Handle&)` under the handle's lock.  A null or unknown handle
// answers ZQ_DP_E_ARGUMENT; no exception leaves the library.
template <typename Body>
ZQ_STATE OnHandle(const char* function, void* key, Body&& body) {
    try {
        Handle* handle = HandleRegistry::Get().Find(key);
        if (handle == nullptr) {
            return State(ZQ_DP_E_ARGUMENT);
        }
        std::lock_guard<std::mutex> lock(handle->mutex);
        handle->last_use = HandleRegistry::Get().Creations();
        handle->last_call = std::chrono::steady_clock::now();
        return State(body(*handle));
    } catch (const std::bad_alloc&) {
        return InternalFailure(function, "out of memory");
    } catch (const std::exception& error) {
        return InternalFailure(function, error.what());
    }
}

// The same for the functions taking void**: a null *key gets a new handle,
// written back before `body` runs.
template <typename Body>
ZQ_STATE OnNewOrExistingHandle(const char* function, void** key, Body&& body) {
    if (key == nullptr) {
        return State(ZQ_DP_E_ARGUMENT);
    }
    try {
        if (*key == nullptr) {
            *key = HandleRegistry::Get().Create();
        }
    } catch (const std::exception&) {
        return InternalFailure(function, "out of memory");
    }
    return OnHandle(function, *key, std::forward<Body>(body));
}

}  // namespace zqdp
