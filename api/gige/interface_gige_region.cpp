// The depth image's region of interest: checked against the camera's state,
// clipped and aligned against the binned depth image's largest size, written
// through the device, then the host's sizes and processing redone.
#include <algorithm>
#include <atomic>
#include <string>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

// Shared by all interfaces in the process, as it is not a member.
std::atomic<bool> g_set_roi_latch{true};

constexpr int kRegionAlignment = 8;

// Rounds up to a multiple of 8: 13 leaves a rest of 5 and becomes 16, while 16 stays 16. Callers
// pass values of 0 or more, as a negative rest would break the sum.
int AlignUp(int value) {
    const int rest = value % kRegionAlignment;
    return rest == 0 ? value : value + (kRegionAlignment - rest);
}

}  // namespace

// The region is written only after every check has passed, so a refusal leaves it as it was. Width
// and height become a second corner, which is what gets aligned, clipped and sent.
ZQ_STATE InterfaceGige::SetRoIOffset(int offset_x, int offset_y, int width, int height, int fifth) {
    // The stream comes between the open and the connected checks.
    ZQ_STATE checked = OperationChecks(g_set_roi_latch, "SetRoIOffset", false);
    // The device is only asked once the first check has passed.
    if (checked == ZQ_SUCCESS && device_->stream_started()) {
        LogFailure(g_set_roi_latch, ZQ_E_FUNCTION_CALL_LOGIC_ERROR, "SetRoIOffset",
                   " device has start stream, please stop it before set roi ");
        checked = ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    if (checked == ZQ_SUCCESS) {
        checked = OperationChecks(g_set_roi_latch, "SetRoIOffset", true);
    }
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    // Later refusals do not go through the latch, so they are logged on each call.
    g_set_roi_latch.store(true);

    ZqIntValueInfo work_mode{};
    // Only a mode that was read and is not 0 refuses the call; a failed read lets it go on.
    if (GetIntValue(ZQ_INT_WORK_MODE, &work_mode, true) == ZQ_SUCCESS && work_mode.cur_value != 0) {
        LOG(ERROR) << DeviceName() << " switch ZQ_INT_WORK_MODE to KEEP_HEARTBEAT first";
        return ZQ_E_SETTING_NOT_ALLOWED;
    }
    unsigned int depth_calibration = 0;
    device_->get_one_param(ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, depth_calibration, true);
    if (depth_calibration != 0) {
        LOG(ERROR) << DeviceName() << " please disenable ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE first";
        return ZQ_E_SETTING_NOT_ALLOWED;
    }
    unsigned int binning = 0;
    device_->get_one_param(ZQ_INT_3D_BINNING_MODE, binning, true);
    int width_limit = 0;
    int height_limit = 0;
    {
        // The table holds the maximum before binning, since GetIntValue divides only the caller's
        // copy. A missing entry gives 0, which makes the range check below refuse any offset.
        MutexLock lock(capability_mutex_);
        auto found = int_capability_.find(ZQ_INT_3D_IMAGE_WIDTH);
        width_limit = found != int_capability_.end() ? found->second.max_value : 0;
        found = int_capability_.find(ZQ_INT_3D_IMAGE_HEIGHT);
        height_limit = found != int_capability_.end() ? found->second.max_value : 0;
    }
    // A maximum of 640 becomes 320 in mode 1 and 160 in mode 2.
    const int divisor = binning == 1 ? 2 : binning == 2 ? 4 : 1;
    width_limit /= divisor;
    height_limit /= divisor;

    if (fifth != 0) {
        return ZQ_E_NOT_SUPPORT;
    }
    // The corners in 64 bits: the caller's width and height are not checked
    // here, and their sum must not wrap.
    long long brx = static_cast<long long>(offset_x) + width;
    long long bry = static_cast<long long>(offset_y) + height;
    // An oversized width or height is not refused here but clipped below.
    if (offset_x < 0 || offset_y < 0 || offset_x >= width_limit || offset_y >= height_limit || width < 0 ||
        height < 0) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} input param illegal, offsetx:" << offset_x
                   << " offsety:" << offset_y << " width:" << width << " height:" << height
                   << " depth_width_max:" << width_limit << " depth_height_max:" << height_limit;
        return ZQ_E_INPUT_ILLEGAL;
    }
    // The corners are rounded, not the size: offset 5 with width 100 gives 8 and 112, so 104
    // columns. The cap is itself a multiple of 8, so rounding cannot overflow an int.
    if (!TypeTraits().unaligned_region) {
        offset_x = AlignUp(offset_x);
        offset_y = AlignUp(offset_y);
        brx = AlignUp(static_cast<int>(std::min<long long>(brx, 0x7FFFFFF0)));
        bry = AlignUp(static_cast<int>(std::min<long long>(bry, 0x7FFFFFF0)));
    }
    // Clipped after aligning, because rounding can pass the limit: with a limit of 100, corner 98
    // becomes 104, then 100.
    brx = std::min<long long>(brx, width_limit);
    bry = std::min<long long>(bry, height_limit);
    const int corner_x = static_cast<int>(brx);
    const int corner_y = static_cast<int>(bry);

    const bool written = device_->set_roi_offset(offset_x, offset_y, corner_x, corner_y);
    if (!written) {
        LOG(ERROR) << " SetRoIOffset failed, offsetx:" << offset_x << " offsety:" << offset_y << " brx:" << corner_x
                   << " bry:" << corner_y << " set width:" << width << " set height:" << height;
        return ZQ_E_NETWORK_ERROR;
    }
    // The library's 3D region is set up again before the next frame.
    refresh_depth_size_.store(true);
    // The camera already has the new region here, so an error returned from this step does not
    // undo it.
    const ZQ_STATE updated = UpdateParams(false, 1);
    if (updated != ZQ_SUCCESS) {
        return updated;
    }
    LOG(WARNING) << " SetRoIOffset offsetx:" << offset_x << " offsety:" << offset_y << " brx:" << corner_x
                 << " bry:" << corner_y << " bret:" << written;
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
