// The host's processing of a received frame: the received depth, amplitude
// and colour images are published first (each with its own size), then the
// processing library does the steps the camera leaves to the host, and its
// results replace the published images only once every step has succeeded
// and each result has the processed size.  The library reads the receive
// buffers in place; each result is copied once, into the interface's own
// buffer of it, since the library rewrites its memory at the next frame
// while a frame callback's record may still point at the last result.
//
// Locks: the caller holds the delivery lock (the receive buffers change
// under it only); the depth/amplitude and colour locks are taken only to
// read a buffer or set a published image, never around a library call or a
// result's copy (made into a buffer no image shares, then published).
#include <atomic>
#include <cstring>
#include <string>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/held_buffers.h"
#include "api/gige/interface_gige.h"
#include "api/gige/processing_library.h"
#include "api/gige/processing_setup.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

constexpr ZqMat kEmptyMat{0, 0, 0, 1, nullptr, 0};

// Set by every fully processed frame of a single-sensor camera; the
// two-sensor camera's is never set again (its first failure is logged once).
std::atomic<bool> g_process_image_ok{true};
std::atomic<bool> g_process_w9_ok{true};

// One call site, so both pipelines count towards the same every-20th line.
void LogMissingFunctions(const std::string& device_name) {
    if (ZQ_LOG_EVERY_N(20)) {
        LOG(ERROR) << device_name << " get func failed from dll when process image";
    }
}

// The speckle reconstruction's fixed parameters; every byte not named is 0.
TofSpeckleReconParam SpeckleReconParams() {
    TofSpeckleReconParam p;
    std::memset(&p, 0, sizeof p);
    p.b0 = true;
    p.min_depth = 200.0f;
    p.max_depth = 10000.0f;
    p.i12 = 0;
    p.i16 = 3;
    p.i20 = 0;
    p.i24 = 8;
    p.i28 = 2;
    p.i32 = 0;
    p.f36 = 0.95f;
    p.i40 = 4000;
    p.i44 = 250;
    p.i48 = 2;
    p.b52 = false;
    p.f56 = 0.2f;
    p.median_size = 5;
    p.speckle_window = 600;
    p.speckle_range = 3;
    p.uniqueness_ratio = 10;
    p.i76 = 3;
    p.i80 = 3;
    p.i84 = 0;
    p.i88 = 0;
    return p;
}

size_t MatElements(const ZqMat& mat) {
    if (mat.rows <= 0 || mat.cols <= 0 || mat.channels <= 0) {
        return 0;
    }
    return static_cast<size_t>(mat.rows) * static_cast<size_t>(mat.cols) * static_cast<size_t>(mat.channels);
}

// A 16-bit image of the expected size (the element type too: a block of
// other samples would be read past its end).
bool DepthLike(const ZqMat& mat, int32_t width, int32_t height) {
    return mat.data != nullptr && mat.rows == height && mat.cols == width && mat.type == ZQ_MAT_TYPE_16U &&
           mat.channels >= 1;
}

}  // namespace

template <typename T>
void InterfaceGige::CopyResult(const void* data, size_t elements, std::shared_ptr<T[]>& own, size_t& capacity) {
    // No image counts as the interface's own reference: one that shares the
    // buffer could be read while it is written.
    ReadyToWrite(own, capacity, elements, std::shared_ptr<T[]>(), std::shared_ptr<T[]>());
    if (before_result_copy_) {
        before_result_copy_();
    }
    std::memcpy(own.get(), data, elements * sizeof(T));
}

ZQ_STATE InterfaceGige::ProcessFrame() {
    // The received images are published until a pipeline replaces them.
    {
        MutexLock lock(depth_amp_mutex_);
        const int32_t channels = channels_3d_.load();
        for (Image16* published : {&processed_depth_, &processed_amp_}) {
            const Image16& received = published == &processed_depth_ ? depth_buffer_ : amp_buffer_;
            *published = received;
            const size_t pixels = size_t(received.width) * size_t(received.height);
            published->channels = channels >= 1 && pixels * size_t(channels) <= received.samples ? channels : 1;
        }
        ++processed_depth_number_;
    }
    {
        MutexLock lock(colour_mutex_);
        processed_colour_ = colour_buffer_;
    }
    // Nothing for the host when the camera calibrates depth itself.
    if (Cached(ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE) != 0) {
        return ZQ_SUCCESS;
    }
    if (!DataProcessLoaded()) {
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    return TypeTraits().two_sensors ? ProcessW9Image() : ProcessImage();
}

// The camera's settings a frame is processed with, read once per frame.
struct InterfaceGige::FrameSettings {
    uint32_t steps = 0;  // process_move_up
    bool depth_on = false;
    bool amp_on = false;
    bool colour_on = false;
    bool undistort_3d = false;
    uint32_t align_mode = 0;
    bool depth_to_z = false;
    bool undistort_2d = false;
    uint32_t binning_2d = 0;
    bool all_read = true;  // every counted setting could be read

    bool Has(uint32_t step) const { return (steps & step) != 0; }
    // Whether any step would change the frame.
    bool AnyWork() const {
        const bool depth_steps =
            Has(kMoveUpDepthSteps) && (depth_on || amp_on) && (depth_to_z || align_mode != 0 || undistort_3d);
        const bool colour_steps =
            Has(kMoveUpColourSteps) && colour_on && (undistort_2d || align_mode != 0 || binning_2d != 0);
        return (Has(kMoveUpDepthToZ) && depth_on) || (Has(kMoveUpDepthFilter) && depth_on) || depth_steps ||
               colour_steps || Has(kMoveUpSpeckle);
    }
};

// The library's functions a frame uses; the alignments and the speckle
// reconstruction are optional.
struct InterfaceGige::FrameFunctions {
    DpFunction<decltype(&::SetSrcImage)> set_source = ZQ_DP_FUNCTION(SetSrcImage);
    DpFunction<decltype(&::GetDstImage)> get_result = ZQ_DP_FUNCTION(GetDstImage);
    DpFunction<decltype(&::ApplyRoiAndBinning)> roi_binning = ZQ_DP_FUNCTION(ApplyRoiAndBinning);
    DpFunction<decltype(&::ApplyUndistort)> undistort = ZQ_DP_FUNCTION(ApplyUndistort);
    DpFunction<decltype(&::ApplyRgbD)> rgb_d = ZQ_DP_FUNCTION(ApplyRgbD);
    DpFunction<decltype(&::ApplyRgbtoD)> rgb_to_d = ZQ_DP_FUNCTION(ApplyRgbtoD);
    DpFunction<decltype(&::ApplyDepthToZ)> to_z = ZQ_DP_FUNCTION(ApplyDepthToZ);
    DpFunction<decltype(&::ApplyFilter)> filter = ZQ_DP_FUNCTION(ApplyFilter);
    DpFunction<decltype(&::R6Recon)> speckle = ZQ_DP_FUNCTION(R6Recon);

    bool HasRequired() const { return set_source && get_result && roi_binning && undistort && to_z && filter; }
};

// The images handed to the library, each with the receive buffer it points
// into: holding the buffers here means a resize meanwhile cannot free them.
struct InterfaceGige::FrameImages {
    ZqMat depth = kEmptyMat;
    ZqMat amp = kEmptyMat;
    ZqMat colour = kEmptyMat;
    std::shared_ptr<uint16_t[]> depth_source;
    std::shared_ptr<uint16_t[]> amp_source;
    std::shared_ptr<uint8_t[]> colour_source;
    int32_t colour_channels = 0;
};

ZQ_STATE InterfaceGige::ProcessImage() {
    const FrameSettings settings = ReadFrameSettings();
    if (!settings.AnyWork()) {
        return ZQ_SUCCESS;
    }
    const FrameFunctions functions;
    if (!functions.HasRequired()) {
        LogMissingFunctions(DeviceName());
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    FrameImages images;
    TakeReceivedImages(settings, images);
    ZQ_STATE state = ReconstructSpeckle(settings, functions, images);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    (void)functions.set_source(process_handle_, images.depth, images.amp, images.colour);
    state = DepthToZAndFilter(settings, functions);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    const bool device_ready = device_ && device_->is_opened();
    state = RunDepthSteps(settings, functions, device_ready);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    state = RunColourSteps(settings, functions, device_ready);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    (void)functions.get_result(process_handle_, &images.depth, &images.amp, &images.colour);
    state = PublishDepthResults(settings, images);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    state = PublishColourResult(settings, images);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    g_process_image_ok.store(true);
    return ZQ_SUCCESS;
}

InterfaceGige::FrameSettings InterfaceGige::ReadFrameSettings() {
    FrameSettings s;
    s.steps = process_move_up_.load();
    auto setting = [this, &s](int id, bool counted) {
        bool read = false;
        const uint32_t value = Cached(id, &read);
        s.all_read = s.all_read && (read || !counted);
        return value;
    };
    s.depth_on = setting(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, false) != 0;
    s.amp_on = setting(ZQ_BOOL_ENABLE_3D_AMP_STREAM, false) != 0;
    s.colour_on = setting(ZQ_BOOL_ENABLE_2D_STREAM, false) != 0;
    s.undistort_3d = setting(ZQ_BOOL_ENABLE_3D_UNDISTORT, true) != 0;
    s.align_mode = setting(ZQ_INT_RGBD_ALIGN_MODE, true);
    s.depth_to_z = setting(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, true) != 0;
    s.undistort_2d = setting(ZQ_BOOL_ENABLE_2D_UNDISTORT, true) != 0;
    s.binning_2d = setting(ZQ_INT_2D_BINNING_MODE, true);
    // Per frame: limited, a camera without one of these would fill the log.
    if (!s.all_read && ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
        LOG(ERROR) << DeviceName() << " get internal undistort or rgbd failed before get new image size";
    }
    return s;
}

void InterfaceGige::TakeReceivedImages(const FrameSettings& settings, FrameImages& images) {
    // Each image only when its buffer holds the received size.
    {
        MutexLock lock(depth_amp_mutex_);
        const size_t pixels = tof_width_ > 0 && tof_height_ > 0 ? size_t(tof_width_) * size_t(tof_height_) : 0;
        if (settings.depth_on && depth_buffer_.data && pixels > 0 && depth_buffer_.samples >= pixels) {
            images.depth_source = depth_buffer_.data;
            images.depth = ZqMat{tof_height_, tof_width_, ZQ_MAT_TYPE_16U, 1, images.depth_source.get(), 0};
        }
        if (settings.amp_on && amp_buffer_.data && pixels > 0 && amp_buffer_.samples >= pixels) {
            images.amp_source = amp_buffer_.data;
            images.amp = ZqMat{tof_height_, tof_width_, ZQ_MAT_TYPE_16U, 1, images.amp_source.get(), 0};
        }
    }
    const int32_t colour_channels = colour_channels_.load();
    images.colour_channels = colour_channels;
    {
        MutexLock lock(colour_mutex_);
        const size_t bytes = rgb_width_ > 0 && rgb_height_ > 0 && colour_channels > 0
                                 ? size_t(rgb_width_) * size_t(rgb_height_) * size_t(colour_channels)
                                 : 0;
        if (settings.colour_on && colour_buffer_.data && bytes > 0 && colour_buffer_.bytes >= bytes) {
            images.colour_source = colour_buffer_.data;
            images.colour =
                ZqMat{rgb_height_, rgb_width_, ZQ_MAT_TYPE_8U, colour_channels, images.colour_source.get(), 0};
        }
    }
}

ZQ_STATE InterfaceGige::ReconstructSpeckle(const FrameSettings& settings, const FrameFunctions& functions,
                                           FrameImages& images) {
    // Before the frame goes in: the library takes the rebuilt depth.
    if (!settings.Has(kMoveUpSpeckle)) {
        return ZQ_SUCCESS;
    }
    if (!functions.speckle) {
        if (ZQ_LOG_EVERY_N(20)) {
            LOG(ERROR) << DeviceName() << " get func R6Recon failed from dll when process image";
        }
        return ZQ_SUCCESS;
    }
    if (functions.speckle(process_handle_, SpeckleReconParams(), settings.amp_on ? &images.amp : nullptr,
                          settings.depth_on ? &images.depth : nullptr) != 0) {
        return StepFailure(g_process_image_ok, "R6Recon");
    }
    // The rebuilt depth sets the processed size (without a depth image
    // there is none to take it from).
    if (settings.depth_on) {
        MutexLock lock(depth_amp_mutex_);
        depth_width_ = images.depth.cols;
        depth_height_ = images.depth.rows;
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::DepthToZAndFilter(const FrameSettings& settings, const FrameFunctions& functions) {
    if (settings.Has(kMoveUpDepthToZ) && settings.depth_on && (settings.depth_to_z || settings.align_mode == 1)) {
        const int offset = static_cast<int>(Cached(ZQ_INT_TOF_GLOBAL_OFFSET));
        const int min_depth = static_cast<int>(Cached(ZQ_INT_MIN_DEPTH));
        const int max_depth = static_cast<int>(Cached(ZQ_INT_MAX_DEPTH));
        if (functions.to_z(process_handle_, offset, min_depth, max_depth) != 0) {
            return StepFailure(g_process_image_ok, "ApplyDepthToZ");
        }
    }
    if (settings.Has(kMoveUpDepthFilter) && settings.depth_on) {
        // A copy taken under the capability lock: a write of the document
        // meanwhile cannot change the text under the library.
        const std::string document = FilterText();
        (void)functions.filter(process_handle_, document.c_str(), false);
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::RunDepthSteps(const FrameSettings& settings, const FrameFunctions& functions,
                                      bool device_ready) {
    // Region and binning, undistortion, alignment to the colour image.
    if (!device_ready || device_->device_info()->tofsensor_status != 0 || !(settings.depth_on || settings.amp_on)) {
        return ZQ_SUCCESS;
    }
    void* const handle = process_handle_;
    if (settings.Has(kMoveUpDepthRoiBinning) && functions.roi_binning(handle, IMAGE_SELECT_3D) != 0) {
        return StepFailure(g_process_image_ok, "ApplyRoiAndBinning");
    }
    if (settings.undistort_3d && settings.Has(kMoveUpDepthUndistort) &&
        functions.undistort(handle, IMAGE_SELECT_3D) != 0) {
        return StepFailure(g_process_image_ok, "ApplyUndistort");
    }
    if (settings.align_mode == 1 && settings.Has(kMoveUpAlignToColour) && functions.rgb_d &&
        functions.rgb_d(handle) != 0) {
        return StepFailure(g_process_image_ok, "ApplyRgbD");
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::RunColourSteps(const FrameSettings& settings, const FrameFunctions& functions,
                                       bool device_ready) {
    // Aligned to the depth image, or else region, binning and undistortion.
    if (!device_ready || device_->device_info()->rgbsensor_status != 0 || !settings.colour_on) {
        return ZQ_SUCCESS;
    }
    void* const handle = process_handle_;
    if (settings.align_mode == 2 && settings.Has(kMoveUpAlignToDepth) && functions.rgb_to_d) {
        if (functions.rgb_to_d(handle) != 0) {
            return StepFailure(g_process_image_ok, "ApplyRgbToD");
        }
        return ZQ_SUCCESS;
    }
    if (settings.binning_2d != 0 && settings.Has(kMoveUpColourRoiBinning) &&
        functions.roi_binning(handle, IMAGE_SELECT_2D) != 0) {
        return StepFailure(g_process_image_ok, "ApplyRoiAndBinning");
    }
    if ((settings.undistort_2d || settings.align_mode == 1) && settings.Has(kMoveUpColourUndistort) &&
        functions.undistort(handle, IMAGE_SELECT_2D) != 0) {
        return StepFailure(g_process_image_ok, "ApplyUndistort");
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::PublishDepthResults(const FrameSettings& settings, const FrameImages& images) {
    // Each result only once it has the processed size.
    int32_t width = 0;
    int32_t height = 0;
    {
        MutexLock lock(depth_amp_mutex_);
        width = depth_width_;
        height = depth_height_;
    }
    for (const bool is_depth : {true, false}) {
        if (!(is_depth ? settings.depth_on : settings.amp_on)) {
            continue;
        }
        const ZqMat& mat = is_depth ? images.depth : images.amp;
        if (!DepthLike(mat, width, height)) {
            LOG(ERROR) << (is_depth ? "depth" : "amp") << " image size not match. real size [" << mat.cols << " "
                       << mat.rows << "]!=[" << width << " " << height << "]";
            return ZQ_E_IMAGE_SIZE_ERROR;
        }
        if (mat.data == (is_depth ? images.depth_source : images.amp_source).get()) {
            continue;  // handed back unchanged: the received image stays, with its owner
        }
        Image16& own = is_depth ? depth_result_ : amp_result_;
        const size_t samples = MatElements(mat);
        CopyResult(mat.data, samples, own.data, own.samples);
        MutexLock lock(depth_amp_mutex_);
        Image16& published = is_depth ? processed_depth_ : processed_amp_;
        published.data = own.data;
        published.samples = samples;
        published.width = mat.cols;
        published.height = mat.rows;
        published.channels = mat.channels;
        processed_depth_number_ += is_depth ? 1 : 0;
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::PublishColourResult(const FrameSettings& settings, const FrameImages& images) {
    if (!settings.colour_on) {
        return ZQ_SUCCESS;
    }
    const ZqMat& colour = images.colour;
    const std::pair<int32_t, int32_t> size = ColourOutputSize();
    if (colour.data == nullptr || colour.rows != size.second || colour.cols != size.first) {
        LOG(ERROR) << "rgb image size not match. real size [" << colour.cols << " " << colour.rows << " "
                   << colour.channels << "]!=[" << size.first << " " << size.second << " " << images.colour_channels
                   << "]";
        return ZQ_E_IMAGE_SIZE_ERROR;
    }
    // A colour image handed back unchanged stays the received one.
    if (colour.data != images.colour_source.get()) {
        const size_t bytes = MatElements(colour) * (colour.type == ZQ_MAT_TYPE_16U ? 2 : 1);
        CopyResult(colour.data, bytes, colour_result_.data, colour_result_.bytes);
        MutexLock lock(colour_mutex_);
        processed_colour_.data = colour_result_.data;
        processed_colour_.bytes = bytes;
        processed_colour_.width = colour.cols;
        processed_colour_.height = colour.rows;
        processed_colour_.channels = colour.channels;
        processed_colour_.element_type = colour.type;
    }
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceGige::ProcessW9Image() {
    const auto set_source = ZQ_DP_FUNCTION(SetSrcImage);
    const auto get_result = ZQ_DP_FUNCTION(GetDstImage);
    const auto filter = ZQ_DP_FUNCTION(ApplyFilter);
    const auto to_z = ZQ_DP_FUNCTION(W9DepthtoZ);
    if (!set_source || !get_result || !filter || !to_z) {
        LogMissingFunctions(DeviceName());
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    auto failed = [](const char* name) { return StepFailure(g_process_w9_ok, name); };
    const uint32_t depth_on = Cached(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM);
    const uint32_t depth_to_z = Cached(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ);

    // The whole received ToF frame (both sensors' halves), when the buffer
    // holds it; else no data, which the library refuses.
    ZqMat depth = kEmptyMat;
    std::shared_ptr<uint16_t[]> depth_source;
    {
        MutexLock lock(depth_amp_mutex_);
        const size_t pixels = tof_width_ > 0 && tof_height_ > 0 ? size_t(tof_width_) * size_t(tof_height_) : 0;
        if (depth_buffer_.data && depth_buffer_.samples >= pixels) {
            depth_source = depth_buffer_.data;
        }
        depth = ZqMat{tof_height_, tof_width_, ZQ_MAT_TYPE_16U, 1, depth_source.get(), 0};
    }
    if (depth_on == 1) {
        if (set_source(process_handle_, depth, kEmptyMat, kEmptyMat) != 0) {
            return failed("SetSrcImage");
        }
        const std::string document = FilterText();
        if (filter(process_handle_, document.c_str(), false) != 0) {
            return failed("ApplyFilter");
        }
        ZqMat amp = kEmptyMat;
        ZqMat colour = kEmptyMat;
        if (get_result(process_handle_, &depth, &amp, &colour) != 0) {
            return failed("GetDstImage");
        }
    }
    // Also with depth off: then on the unfiltered receive buffer.
    const ZqMat source = depth;
    if (to_z(w9_handle_, source, &depth, REALTIME_W9ALGO_PARAMS{static_cast<int32_t>(depth_to_z), 1}) != 0) {
        return failed("W9DepthtoZ");
    }
    // No size is compared; the published image carries the result's own,
    // and a result without data (or the receive buffer itself) leaves the
    // received image.
    if (depth.data != nullptr && depth.data != depth_source.get() && MatElements(depth) > 0) {
        const size_t samples = MatElements(depth);
        CopyResult(depth.data, samples, depth_result_.data, depth_result_.samples);
        MutexLock lock(depth_amp_mutex_);
        processed_depth_.data = depth_result_.data;
        processed_depth_.samples = samples;
        processed_depth_.width = depth.cols;
        processed_depth_.height = depth.rows;
        processed_depth_.channels = depth.channels;
        ++processed_depth_number_;
    }
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
