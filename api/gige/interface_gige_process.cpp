// The GigE interface's processing set-up: which steps the host performs
// (process_move_up), the processing handles and the camera's calibration in
// them, and the library's region, binning and undistortion set-up with the
// processed sizes and intrinsics it reports back.
#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>

#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/gige/processing_library.h"
#include "api/gige/processing_setup.h"
#include "api/manager/device_types.h"
#include "api/manager/zq_camera_api_names.h"

namespace FQAPI {

namespace {

// The size handed to R6InitHandle is fixed and does not follow the camera's current image size.
constexpr int32_t kSpeckleWidth = 800;
constexpr int32_t kSpeckleHeight = 672;

// A step failure is logged once per run of failures, in the whole process.
std::atomic<bool> g_init_handle_ok{true};
// One flag serves both library calls of init_raw_intr, so it is set back only after the depth and
// the colour step have both succeeded.
std::atomic<bool> g_init_raw_ok{true};
std::atomic<bool> g_init_w9_ok{true};
// Shared by the calibration, region and read-back steps of update_image_process_size, which sets
// it back once a whole pass has succeeded.
std::atomic<bool> g_update_size_ok{true};

// A capability that is not in the map counts as a maximum of 0. The map is read in place, so the
// caller holds capability_mutex_.
int32_t MaxOf(const IntCapabilityMap& ints, int id) {
    const auto found = ints.find(id);
    return found == ints.end() ? 0 : found->second.max_value;
}

}  // namespace

// The camera's settings the set-up reads, with whether every read the
// check names succeeded, and whether the depth image's region is the whole
// sensor.
struct InterfaceGige::SetupSettings {
    unsigned int undistort_3d = 0;
    unsigned int align_mode = 0;
    unsigned int depth_to_z = 0;
    // A mode as the camera reports it; BinningFactor turns it into the factor the library takes.
    unsigned int binning_3d = 0;
    unsigned int offset_x = 0;
    unsigned int offset_y = 0;
    // The region's far corner, compared with the sensor's maximum width and height to tell whether
    // the region is the whole sensor.
    unsigned int roi_brx = 0;
    unsigned int roi_bry = 0;
    unsigned int undistort_2d = 0;
    unsigned int binning_2d = 0;
    // Covers the two undistortion switches, the align mode, the distance-to-Z switch and the
    // colour binning. A failed read of the depth binning, the offsets or the corners leaves it
    // true.
    bool read = true;
    bool full_region = false;

    // Whether the set-up has work on the depth image, on the colour image.
    bool DepthWork(uint32_t word) const {
        // The filter and speckle bits are work by themselves, while the depth-steps bit needs a
        // setting that changes the image. With that bit alone, every setting 0 and the full
        // region, the answer is false; an offset_x of 8 clears full_region and makes it true.
        return (word & kMoveUpDepthFilter) != 0 || (word & kMoveUpSpeckle) != 0 ||
               ((word & kMoveUpDepthSteps) != 0 &&
                (depth_to_z != 0 || align_mode == 1 || undistort_3d != 0 || binning_3d != 0 || !full_region));
    }
    bool ColourWork(uint32_t word) const {
        // Align mode 1 counts as depth work and mode 2 as colour work, so one alignment setting
        // never gives both images work.
        return (word & kMoveUpColourSteps) != 0 && (binning_2d != 0 || undistort_2d != 0 || align_mode == 2);
    }
};

// The library's set-up functions; the speckle handle's is optional.
struct InterfaceGige::SetupFunctions {
    // The lookups run when the struct is constructed, and a function that was not found tests
    // false, so HasRequired must pass before the first six are called.
    DpFunction<decltype(&::GetImageSize)> get_image_size = ZQ_DP_FUNCTION(GetImageSize);
    DpFunction<decltype(&::GetIntrinsicParams)> get_intrinsics = ZQ_DP_FUNCTION(GetIntrinsicParams);
    DpFunction<decltype(&::GetExtrinsicParams)> get_extrinsics = ZQ_DP_FUNCTION(GetExtrinsicParams);
    DpFunction<decltype(&::InitRoiAndBinning)> init_roi = ZQ_DP_FUNCTION(InitRoiAndBinning);
    DpFunction<decltype(&::InitTofIntri)> init_tof = ZQ_DP_FUNCTION(InitTofIntri);
    DpFunction<decltype(&::InitRgbIntri)> init_rgb = ZQ_DP_FUNCTION(InitRgbIntri);
    DpFunction<decltype(&::R6InitHandle)> r6_init = ZQ_DP_FUNCTION(R6InitHandle);

    // Leaves out r6_init, which InitSpeckleHandle tests itself because only speckle cameras need
    // it.
    bool HasRequired() const {
        return get_image_size && get_intrinsics && get_extrinsics && init_roi && init_tof && init_rgb;
    }
};

// Works out the word of host-side steps and, when the processing library is not loaded, withdraws
// the features those steps would have served. The rest of the set-up reads the stored word, so
// this has to run before update_image_process_size for a new word to count.
ZQ_STATE InterfaceGige::update_process_mv_up() {
    unsigned int calculate_up = 0;
    // No device or a failed read counts as 0 and does not end the update, since the word also
    // depends on the supported commands and the device type.
    if (!device_ || !device_->get_one_param(ZQ_INT_CALCULATE_UP, calculate_up, false)) {
        calculate_up = 0;
    }
    uint32_t word = 0;
    {
        // Held from the calculation to the last withdrawal, so that another holder of the lock
        // never sees the capabilities half withdrawn.
        MutexLock lock(capability_mutex_);
        word = ProcessMoveUpWord(bool_cmd_support_, calculate_up, device_type_);
        if (!DataProcessLoaded()) {
            // Switches the entry off but keeps it, so its limits stay readable; an id the camera
            // never had is not added.
            auto withdraw_int = [this](int id) REQUIRES(capability_mutex_) {
                const auto found = int_capability_.find(id);
                if (found != int_capability_.end()) {
                    found->second.is_enable = false;
                }
            };
            // These steps were to run on the host, which cannot do them without the library, so
            // the matching settings must no longer be offered.
            if ((word & kMoveUpDepthSteps) != 0) {
                bool_cmd_support_[ZQ_BOOL_ENABLE_TOF_DISTANCETOZ] = 0;
                bool_cmd_support_[ZQ_BOOL_ENABLE_3D_UNDISTORT] = 0;
                bool_cmd_support_[ZQ_BOOL_ENABLE_2D_TO_DEPTH] = 0;
                withdraw_int(ZQ_INT_RGBD_ALIGN_MODE);
                withdraw_int(ZQ_INT_3D_BINNING_MODE);
            }
            // Alignment can belong to either group of steps, so 2D-to-depth and the align mode are
            // withdrawn here as well as in the depth branch.
            if ((word & kMoveUpColourSteps) != 0) {
                bool_cmd_support_[ZQ_BOOL_ENABLE_2D_UNDISTORT] = 0;
                bool_cmd_support_[ZQ_BOOL_ENABLE_2D_TO_DEPTH] = 0;
                withdraw_int(ZQ_INT_RGBD_ALIGN_MODE);
                withdraw_int(ZQ_INT_2D_BINNING_MODE);
            }
            LOG(WARNING) << DeviceName() << " old_process_move_up:" << word
                         << " but load dataprocesslib failed, so update process_move_up 0";
            // With a word of 0, update_image_process_size returns before it looks for library
            // functions.
            word = 0;
        }
    }
    process_move_up_.store(word);
    LOG(WARNING) << DeviceName() << " process_move_up:" << word;
    return ZQ_SUCCESS;
}

// Has the library fill process_handle_, which the later set-up calls pass by address and the
// read-back calls by value.
ZQ_STATE InterfaceGige::init_data_process_handle() {
    if (!DataProcessLoaded()) {
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    const auto get_handle = ZQ_DP_FUNCTION(GetHandle);
    if (!get_handle) {
        LOG(ERROR) << DeviceName() << "{" << ZQ_W_LOAD_DATAPROCESSLIB_ERROR
                   << "} load function from DataProcess failed";
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    if (get_handle(&process_handle_) != 0) {
        return StepFailure(g_init_handle_ok, "GetHandle");
    }
    return ZQ_SUCCESS;
}

// Gives the library the calibration for the raw image sizes, depth camera first, then colour with
// the transform between the two. InitDeviceCalibration tests the same block and leaves out an
// image whose raw size is present.
ZQ_STATE InterfaceGige::init_raw_intr() {
    if (!DataProcessLoaded()) {
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    const auto init_tof = ZQ_DP_FUNCTION(InitTofIntri);
    const auto init_rgb = ZQ_DP_FUNCTION(InitRgbIntri);
    if (!init_tof || !init_rgb) {
        LOG(ERROR) << DeviceName() << "{" << ZQ_W_LOAD_DATAPROCESSLIB_ERROR
                   << "} load function from DataProcess failed";
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    const RawSizeBlock raw = ReadRawSizeBlock(ImageSizes().raw_size_info);
    {
        std::ostringstream line;
        line << DeviceName() << " device_tof_raw_width:" << raw.tof_width << " device_tof_raw_height:" << raw.tof_height
             << " device_rgb_raw_width:" << raw.rgb_width << " device_rgb_raw_height:" << raw.rgb_height
             << " device_tof_raw_intr:";
        for (double value : raw.tof) {
            line << value << " ";
        }
        line << " device_rgb_raw_intr:";
        for (double value : raw.rgb) {
            line << value << " ";
        }
        line << " device_raw_extr:";
        for (double value : raw.extrinsics) {
            line << value << " ";
        }
        LOG(WARNING) << line.str();
    }
    // Both raw sizes are required: with either one absent, nothing is passed to the library and
    // the handle stays as it was.
    if (!raw.HasTof() || !raw.HasRgb()) {
        LOG(INFO) << DeviceName() << " no raw image size ";
        return ZQ_E_DEVICE_NEED_UPDATE;
    }
    double k[9];
    double d[5];
    // Splits the record's flat list into the nine matrix entries and five distortion values the
    // library takes separately.
    CameraArrays(raw.tof, k, d);
    if (init_tof(&process_handle_, k, d, static_cast<int>(raw.tof_width), static_cast<int>(raw.tof_height)) != 0) {
        return StepFailure(g_init_raw_ok, "InitTofIntri");
    }
    double r[9];
    double t[3];
    // Of the twelve extrinsic values, 0 to 8 are the rotation and 9 to 11 the translation.
    std::copy(raw.extrinsics, raw.extrinsics + 9, r);
    std::copy(raw.extrinsics + 9, raw.extrinsics + 12, t);
    // Overwrites the depth camera's k and d, so it has to stay after the InitTofIntri call.
    CameraArrays(raw.rgb, k, d);
    if (init_rgb(&process_handle_, k, d, r, t, static_cast<int>(raw.rgb_width), static_cast<int>(raw.rgb_height)) !=
        0) {
        return StepFailure(g_init_raw_ok, "InitRgbIntri");
    }
    g_init_raw_ok.store(true);
    return ZQ_SUCCESS;
}

// Sets up w9_handle_, a handle separate from process_handle_, from the two calibration texts in
// the device record.
ZQ_STATE InterfaceGige::init_w9_intr() {
    if (!DataProcessLoaded()) {
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    const auto init_w9 = ZQ_DP_FUNCTION(InitW9Params_JsonString);
    if (!init_w9 || !device_) {
        LOG(ERROR) << DeviceName() << "{" << ZQ_W_LOAD_DATAPROCESSLIB_ERROR
                   << "} load function from DataProcess failed";
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    // Holding the shared pointer keeps the record alive for as long as the reference below is
    // used.
    const std::shared_ptr<const DeviceInfo> record = device_->device_info();
    const DeviceInfo& info = *record;
    const std::string first = info.intrinsics_json;
    const std::string second = info.intrinsics_json2;
    // The texts come from the device, so they are escaped before they reach the log.
    LOG(INFO) << "device_info.tof2_calib_string.c_str()" << EscapeForLog(second) << "\n";
    LOG(INFO) << "device_info.tof1_calib_string.c_str()" << EscapeForLog(first) << "\n";
    const ImageSizeInfo sizes = ImageSizes();
    INIT_W9ALGO_PARAMS params;
    params.width = static_cast<int32_t>(sizes.width_3d);
    // The library takes half the depth image's height: 480 gives 240, and an odd height is rounded
    // down.
    params.half_height = static_cast<int32_t>(sizes.height_3d / 2);
    // The second calibration text goes in ahead of the first; swapping them would assign each
    // sensor the other's calibration.
    if (init_w9(&w9_handle_, second.c_str(), first.c_str(), params) != 0) {
        return StepFailure(g_init_w9_ok, "InitW9Params_JsonString");
    }
    return ZQ_SUCCESS;
}

// Passes the camera's calibration and regions to the library, then reads back the sizes and
// intrinsics of the processed images. With reinit the init functions run first, even if the host
// has no steps to do. A non-zero force skips only the no-work test: a word of 0 or a camera that
// calibrates depth itself still ends the call with success.
ZQ_STATE InterfaceGige::update_image_process_size(bool reinit, int force) {
    if (!device_) {
        return ZQ_SUCCESS;
    }
    if (reinit) {
        RunInitFunctions();
    }
    const uint32_t word = process_move_up_.load();
    if (CameraCalibratesDepth() || word == 0) {
        return ZQ_SUCCESS;
    }
    const SetupSettings s = ReadSetupSettings();
    const bool depth_work = s.DepthWork(word);
    const bool colour_work = s.ColourWork(word);
    if (!depth_work && !colour_work && force == 0) {
        return ZQ_SUCCESS;
    }
    // Tested only after the work check, so a missing library is no error for a camera that needs
    // nothing from it.
    if (!DataProcessLoaded()) {
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    const SetupFunctions functions;
    if (!functions.HasRequired()) {
        LOG(ERROR) << DeviceName() << "{" << StateName(ZQ_W_LOAD_DATAPROCESSLIB_ERROR)
                   << "} load function from DataProcess failed";
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
    }
    const std::shared_ptr<const DeviceInfo> record = device_->device_info();
    // The order matters: this step raises the refresh flags, InitRegions acts on them, and the
    // read-back then asks for sizes that reflect both.
    ZQ_STATE state = InitDeviceCalibration(functions, *record);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    state = InitRegions(functions, s);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    // A forced pass without work gets this far, but reads nothing back for an image that has no
    // work.
    state = ReadBackProcessedGeometry(word, s, *record, depth_work, colour_work);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    g_update_size_ok.store(true);
    return ZQ_SUCCESS;
}

// Two-sensor devices get the W9 set-up and a processing handle, all others the raw calibration.
// The results are dropped, so a failure here does not stop the size update.
void InterfaceGige::RunInitFunctions() {
    if (TypeTraits().two_sensors) {
        (void)init_w9_intr();
        (void)init_data_process_handle();
    } else {
        (void)init_raw_intr();
    }
}

// A failed read counts as no, which leaves the set-up to the host.
bool InterfaceGige::CameraCalibratesDepth() {
    unsigned int depth_calibration = 0;
    return device_->get_one_param(ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, depth_calibration, true) && depth_calibration != 0;
}

InterfaceGige::SetupSettings InterfaceGige::ReadSetupSettings() {
    SetupSettings s;
    // Leaves 0 in the value on failure, even if the device call wrote something before it failed.
    auto get = [this](int id, unsigned int& value) {
        value = 0;
        if (!device_->get_one_param(id, value, true)) {
            value = 0;
            return false;
        }
        return true;
    };
    s.read = get(ZQ_BOOL_ENABLE_3D_UNDISTORT, s.undistort_3d);
    // The read stands before s.read on purpose: the other way round, one failure would
    // short-circuit the remaining reads and leave their settings at 0.
    s.read = get(ZQ_INT_RGBD_ALIGN_MODE, s.align_mode) && s.read;
    s.read = get(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, s.depth_to_z) && s.read;
    get(ZQ_INT_3D_BINNING_MODE, s.binning_3d);
    get(ZQ_INT_3D_IMAGE_OFFSET_X, s.offset_x);
    get(ZQ_INT_3D_IMAGE_OFFSET_Y, s.offset_y);
    get(TOF_Roi_brx, s.roi_brx);
    get(TOF_Roi_bry, s.roi_bry);
    s.read = get(ZQ_BOOL_ENABLE_2D_UNDISTORT, s.undistort_2d) && s.read;
    s.read = get(ZQ_INT_2D_BINNING_MODE, s.binning_2d) && s.read;
    {
        MutexLock lock(capability_mutex_);
        // With a maximum of 640 by 480, offsets of 0 and a corner of (640, 480) are the full
        // region, while a corner of (639, 480) is not. A corner that could not be read is 0 and so
        // differs from any non-zero maximum, which makes the region count as partial.
        s.full_region = s.offset_x == 0 && s.offset_y == 0 &&
                        static_cast<int32_t>(s.roi_brx) == MaxOf(int_capability_, ZQ_INT_3D_IMAGE_WIDTH) &&
                        static_cast<int32_t>(s.roi_bry) == MaxOf(int_capability_, ZQ_INT_3D_IMAGE_HEIGHT);
    }
    // Only logged: the set-up goes on with 0 for each setting that failed.
    if (!s.read) {
        LOG(ERROR) << DeviceName() << " get internal undistort or rgbd failed before get new image size";
    }
    return s;
}

ZQ_STATE InterfaceGige::InitDeviceCalibration(const SetupFunctions& functions, const DeviceInfo& info) {
    // The calibration the camera keeps in its device record, for each image
    // the raw block has none for; the speckle camera's handle besides.
    const ImageSizeInfo sizes = ImageSizes();
    // The choice is made per image: a raw size in the block means its calibration is not replaced
    // from the device record here.
    const RawSizeBlock raw = ReadRawSizeBlock(sizes.raw_size_info);
    double k[9];
    double d[5];
    if (!raw.HasTof()) {
        CameraArrays(info.TOF_Intr, k, d);
        // The record's calibration goes in with the current image size, where init_raw_intr uses
        // the raw size.
        if (functions.init_tof(&process_handle_, k, d, static_cast<int>(sizes.width_3d),
                               static_cast<int>(sizes.height_3d)) != 0) {
            return StepFailure(g_update_size_ok, "InitTofIntri");
        }
        // Makes InitRegions send the depth region again, so that it is applied on top of the
        // calibration just set.
        refresh_depth_size_.store(true);
    }
    if (TypeTraits().speckle_pattern) {
        const ZQ_STATE state = InitSpeckleHandle(functions, info);
        if (state != ZQ_SUCCESS) {
            return state;
        }
    }
    // The extrinsics go in with the colour camera, in the same nine-and-three split as in
    // init_raw_intr.
    if (!raw.HasRgb()) {
        double r[9];
        double t[3];
        std::copy(info.RD_TD_RGB_Extr, info.RD_TD_RGB_Extr + 9, r);
        std::copy(info.RD_TD_RGB_Extr + 9, info.RD_TD_RGB_Extr + 12, t);
        CameraArrays(info.RGB_Intr, k, d);
        if (functions.init_rgb(&process_handle_, k, d, r, t, static_cast<int>(sizes.width_2d),
                               static_cast<int>(sizes.height_2d)) != 0) {
            return StepFailure(g_update_size_ok, "InitRgbIntri");
        }
        refresh_colour_size_.store(true);
    }
    return ZQ_SUCCESS;
}

// Adds the speckle set-up to process_handle_, using the depth calibration and two file paths
// derived from the camera id.
ZQ_STATE InterfaceGige::InitSpeckleHandle(const SetupFunctions& functions, const DeviceInfo& info) {
    if (!functions.r6_init) {
        LOG(ERROR) << DeviceName() << "{" << StateName(ZQ_W_LOAD_DATAPROCESSLIB_ERROR)
                   << "} load function R6InitHandle from DataProcess failed";
        // The function is optional, so its absence is logged and the rest of the set-up continues.
        return ZQ_SUCCESS;
    }
    double k[9];
    double d[5];
    CameraArrays(info.TOF_Intr, k, d);
    // The paths stay below "data/" whatever the camera calls itself.
    std::string config_path;
    std::string reference_path;
    if (!SpeckleFilePaths(info.camera_id, config_path, reference_path)) {
        // Tested before StepFailure is called with the same flag, so that the camera id is logged
        // only for the first failure of a run.
        if (g_update_size_ok.load()) {
            LOG(ERROR) << DeviceName()
                       << " camera id unfit for a data folder, no speckle set-up: " << EscapeForLog(info.camera_id);
        }
        return StepFailure(g_update_size_ok, "R6InitHandle");
    }
    R6InitParams params{};
    params.width = kSpeckleWidth;
    params.height = kSpeckleHeight;
    params.flags = 0;
    // The struct only borrows these pointers, so both strings must stay alive and unchanged until
    // r6_init has returned.
    params.config_path = config_path.c_str();
    params.reference_path = reference_path.c_str();
    params.reserved = 0;
    if (functions.r6_init(&process_handle_, k, d, params) != 0) {
        return StepFailure(g_update_size_ok, "R6InitHandle");
    }
    return ZQ_SUCCESS;
}

// Works through the refresh flags. Each is cleared only after the library accepted the values, so
// a failed image is tried again on the next pass.
ZQ_STATE InterfaceGige::InitRegions(const SetupFunctions& functions, const SetupSettings& s) {
    // Only for an image whose region, binning or scale changed since.
    if (refresh_depth_size_.load()) {
        unsigned int scale = 0;
        (void)device_->get_one_param(ZQ_INT_3D_UNDISTORT_SCALE, scale, true);
        // The scale is set in hundredths: 50 becomes 0.5, and a failed read becomes 0.
        const float scale_f = static_cast<float>(scale / 100.0);
        if (functions.init_roi(&process_handle_, IMAGE_SELECT_3D, scale_f, BinningFactor(s.binning_3d),
                               static_cast<int>(s.offset_x), static_cast<int>(s.offset_y), static_cast<int>(s.roi_brx),
                               static_cast<int>(s.roi_bry)) != 0) {
            return StepFailure(g_update_size_ok, "InitRoiAndBinning");
        }
        refresh_depth_size_.store(false);
    }
    if (refresh_colour_size_.load()) {
        unsigned int binning = 0;
        unsigned int scale = 0;
        (void)device_->get_one_param(ZQ_INT_2D_BINNING_MODE, binning, true);
        if (!device_->get_one_param(ZQ_INT_2D_UNDISTORT_SCALE, scale, true)) {
            LOG(ERROR) << DeviceName() << " get rgb undistort scale failed";
            scale = 0;
        }
        const float scale_f = static_cast<float>(scale / 100.0);
        // The four region values are 0 for the colour image; only its scale and binning are
        // passed.
        if (functions.init_roi(&process_handle_, IMAGE_SELECT_2D, scale_f, BinningFactor(binning), 0, 0, 0, 0) != 0) {
            return StepFailure(g_update_size_ok, "InitRoiAndBinning");
        }
        refresh_colour_size_.store(false);
    }
    return ZQ_SUCCESS;
}

// Builds one step mask per image and reads its geometry back, only while the device is open and
// that sensor's status is 0. A depth failure returns before the colour image is read.
ZQ_STATE InterfaceGige::ReadBackProcessedGeometry(uint32_t word, const SetupSettings& s, const DeviceInfo& info,
                                                  bool depth_work, bool colour_work) {
    // The mask names the steps the host performs on each image.
    const bool opened = device_->is_opened();
    if (opened && info.tofsensor_status == 0 && depth_work) {
        // The region bit follows the word alone, the others need their setting too. With all three
        // steps in the word, undistortion on and align mode 1, the mask is 1 + 2 + 4 = 7.
        const int mask = ((word & kMoveUpDepthRoiBinning) != 0 ? 1 : 0) +
                         ((word & kMoveUpDepthUndistort) != 0 && s.undistort_3d != 0 ? 2 : 0) +
                         ((word & kMoveUpAlignToColour) != 0 && s.align_mode == 1 ? 4 : 0);
        const ZQ_STATE r = ReadBackGeometry(IMAGE_SELECT_3D, mask);
        if (r != ZQ_SUCCESS) {
            return r;
        }
    }
    if (opened && info.rgbsensor_status == 0 && colour_work) {
        // Alignment has its own bit here, 8 where the depth image has 4: region and alignment
        // without undistortion give 1 + 8 = 9.
        const int mask = ((word & kMoveUpColourRoiBinning) != 0 ? 1 : 0) +
                         ((word & kMoveUpColourUndistort) != 0 && s.undistort_2d != 0 ? 2 : 0) +
                         ((word & kMoveUpAlignToDepth) != 0 && s.align_mode == 2 ? 8 : 0);
        const ZQ_STATE r = ReadBackGeometry(IMAGE_SELECT_2D, mask);
        if (r != ZQ_SUCCESS) {
            return r;
        }
    }
    return ZQ_SUCCESS;
}

// Stores the processed size in the image's width and height members and the intrinsics in
// intrinsics_, the array whose addresses GetPtrValue hands out. A caller that kept such a pointer
// therefore sees the new values in place.
ZQ_STATE InterfaceGige::ReadBackGeometry(int image, int mask) {
    // The host changes nothing on this image, so the stored size and intrinsics stay.
    if (mask == 0) {
        return ZQ_SUCCESS;
    }
    const auto get_image_size = ZQ_DP_FUNCTION(GetImageSize);
    const auto get_intrinsics = ZQ_DP_FUNCTION(GetIntrinsicParams);
    const auto get_extrinsics = ZQ_DP_FUNCTION(GetExtrinsicParams);
    if (!get_image_size || !get_intrinsics || !get_extrinsics) {
        return ZQ_W_LOAD_DATAPROCESSLIB_ERROR;  // looked up and reported by the caller
    }
    const bool depth = image == IMAGE_SELECT_3D;
    const IMAGE_SELECT select = depth ? IMAGE_SELECT_3D : IMAGE_SELECT_2D;
    ZQ_STATE r = ZQ_SUCCESS;
    int32_t new_width = 0;
    int32_t new_height = 0;
    // Each size under its own lock.
    const auto read_size = [&](int32_t& width, int32_t& height) {
        // The library writes straight into the members, hence the lock around the call; the copies
        // let the log line below run without it.
        r = get_image_size(process_handle_, select, &width, &height, mask);
        new_width = width;
        new_height = height;
    };
    if (depth) {
        MutexLock lock(depth_amp_mutex_);
        read_size(depth_width_, depth_height_);
    } else {
        MutexLock lock(colour_mutex_);
        read_size(colour_width_, colour_height_);
    }
    if (r != ZQ_SUCCESS) {
        // The library's -3 becomes the interface's image size error; other codes are returned as
        // they came.
        r = r == -3 ? ZQ_E_IMAGE_SIZE_ERROR : r;
        LOG(ERROR) << DeviceName() << "{" << StateName(r) << "} GetImageSize of " << (depth ? "tof" : "rgb")
                   << " failed";
        return r;
    }
    LOG(WARNING) << DeviceName() << " update " << (depth ? "tof" : "rgb") << " image size from DataProcess["
                 << new_width << "," << new_height << "]";
    double fxy[4];
    double dist[5];
    if (get_intrinsics(process_handle_, select, fxy, dist, mask) != 0) {
        return StepFailure(g_update_size_ok, "GetIntrinsicParams");
    }
    // Depth fills entries 0 to 8 and colour 9 to 17, each as four camera values followed by five
    // distortion values. GetPtrValue relies on these offsets.
    float* record = intrinsics_ + (depth ? 0 : 9);
    for (int i = 0; i < 4; ++i) {
        record[i] = static_cast<float>(fxy[i]);
    }
    for (int i = 0; i < 5; ++i) {
        record[4 + i] = static_cast<float>(dist[i]);
    }
    // The extrinsics are read with the depth image only, so a pass with colour work alone leaves
    // entries 18 to 29 as they were.
    if (!depth) {
        return ZQ_SUCCESS;
    }
    double rotation[9];
    double translation[3];
    if (get_extrinsics(process_handle_, rotation, translation) != 0) {
        return StepFailure(g_update_size_ok, "GetExtrinsicParams");
    }
    for (int i = 0; i < 9; ++i) {
        // The rotation takes entries 18 to 26 and the translation 27 to 29, the block that
        // kExtrinsicsPtr points to.
        intrinsics_[18 + i] = static_cast<float>(rotation[i]);
    }
    for (int i = 0; i < 3; ++i) {
        intrinsics_[27 + i] = static_cast<float>(translation[i]);
    }
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
