// Features of the GigE interface: the common write every feature write ends
// in (SetCapability), and the sensor-register and custom-memory access of the
// exports.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

// Each operation's failure line is written once until a call passes its
// checks again (SetCapability: until a write succeeds).
std::atomic<bool> g_set_capability_latch{true};
std::atomic<bool> g_oper_custom_reg_latch{true};
// Shared by OperCustomMem and ReadCustomMem: after one has logged a failed check, the other stays
// quiet too until a call passes.
std::atomic<bool> g_oper_custom_mem_latch{true};

// Refused while the stream runs: they change what the camera streams.
constexpr int kStopStreamFirst[] = {ZQ_INT_3D_BINNING_MODE,
                                    ZQ_INT_3D_FREQ_MODE,
                                    ZQ_INT_2D_BINNING_MODE,
                                    ZQ_INT_2D_ENCODE_TYPE,
                                    ZQ_INT_TRIGGER_MODE,
                                    ZQ_INT_CALCULATE_UP,
                                    ZQ_INT_SAVE_PARAMS_GROUP,
                                    ZQ_INT_RGBD_ALIGN_MODE,
                                    ZQ_INT_TOF_FREQMODE,
                                    ZQ_INT_TOF_CALIB_MODE,
                                    ZQ_BOOL_ENABLE_HDR,
                                    ZQ_BOOL_ENABLE_2D_TO_DEPTH,
                                    ZQ_BOOL_ENABLE_MULTI_MACHINE,
                                    ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR,
                                    ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE};

// After a write of these the image sizes and the processing set-up are redone.
constexpr int kChangesProcessing[] = {
    ZQ_INT_3D_BINNING_MODE,          ZQ_INT_3D_FREQ_MODE, ZQ_INT_2D_BINNING_MODE,      ZQ_INT_3D_UNDISTORT_SCALE,
    ZQ_INT_RGBD_ALIGN_MODE,          ZQ_INT_TOF_FREQMODE, ZQ_INT_2D_UNDISTORT_SCALE,   ZQ_INT_TOF_CALIB_MODE,
    ZQ_BOOL_ENABLE_3D_UNDISTORT,     ZQ_BOOL_ENABLE_HDR,  ZQ_BOOL_ENABLE_2D_UNDISTORT, ZQ_BOOL_ENABLE_2D_TO_DEPTH,
    ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, ZQ_INT_CALCULATE_UP};

// The image sizes themselves, where the camera's document lets the host
// write them: with sizes read in advance, the parts of the new size would be
// dropped as of another size until the sizes are read again (without, the
// stream brings them).  The register read back is the size.
constexpr int kImageSizes[] = {ZQ_INT_3D_IMAGE_WIDTH, ZQ_INT_3D_IMAGE_HEIGHT, ZQ_INT_2D_IMAGE_WIDTH,
                               ZQ_INT_2D_IMAGE_HEIGHT};

// The array is taken by reference so that its length is deduced; a list can grow without a count
// to keep in step.
template <size_t N>
bool Among(const int (&ids)[N], int id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// 0x10E is 0x02 + 0x04 + 0x08 + 0x100. SetCapability treats the four bits as a unit: a request for
// one of them sets them all.
constexpr unsigned int kDepthMoveUpBits = 0x10E;  // bits 1, 2, 3 and 8 of ZQ_INT_CALCULATE_UP
// As a mask it clears bits 0 to 3, so 0x1E becomes 0x10; bits above 15 are cleared as well.
constexpr unsigned int kWithoutDepthSteps = 0xFFF0;
// These two split process_move_up_ into its low and next four bits. A value of 0x30 has no depth
// step and two colour steps, so only the colour size is refreshed.
constexpr uint32_t kDepthSteps = 0x0F;
constexpr uint32_t kColourSteps = 0xF0;

}  // namespace

// Refusals come first, then the write to the camera, then the host's own state is brought in line
// with it. Nothing on the host is changed before the camera has accepted the value, so a refused
// write leaves the stored mode, shapes and sizes as they were.
ZQ_STATE InterfaceGige::SetCapability(int id, unsigned int value) {
    if (!device_) {
        LogFailure(g_set_capability_latch, ZQ_E_INPUT_ILLEGAL, "SetCapability", " device is NULL");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!device_->is_opened()) {
        LogFailure(g_set_capability_latch, ZQ_E_DEVICE_NOT_CONNECTED, "SetCapability", " device not open");
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    if (!is_connected_.load()) {
        LogFailure(g_set_capability_latch, ZQ_E_RECONNECTING, "SetCapability", " device is reconnecting");
        return ZQ_E_RECONNECTING;
    }
    const bool streaming = device_->stream_started();
    // Tested before the write so that the running stream is not disturbed. Ids outside the list
    // may be written while streaming.
    if (streaming && Among(kStopStreamFirst, id)) {
        LOG(ERROR) << DeviceName() << " stop stream first ";
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    // The requested value may be altered here, and the altered one is what gets written and
    // logged. With 3D binning in the function table, 0x02 becomes 0x10E; without it, 0x02 becomes
    // 0.
    if (!streaming && id == ZQ_INT_CALCULATE_UP && (value & kDepthMoveUpBits) != 0) {
        bool binning = false;
        {
            // The inner block lets the lock go before the device write, and only the answer is
            // carried out of it.
            MutexLock lock(capability_mutex_);
            binning = bool_cmd_support_.count(ZQ_INT_3D_BINNING_MODE) != 0;
        }
        if (binning) {
            value |= kDepthMoveUpBits;
        } else {
            value &= kWithoutDepthSteps;
            LOG(WARNING)
                << DeviceName()
                << " device feature capility has no ZQ_INT_3D_BINNING_MODE node, not support tof algor move up";
        }
    }

    // The point of no return: later failures are reported with the new value already in the
    // camera.
    const bool written = device_->enabled_capability(id, value);
    if (!written) {
        LOG(ERROR) << DeviceName() << " SetCapability, type:" << id << " value:" << value << " bret:" << written;
        return ZQ_E_DEVICE_ERROR;
    }

    if (id == ZQ_BOOL_ENABLE_TOF_DISTANCETOZ) {
        // This call takes the capability lock itself, so it is made without holding it.
        UpdateDepthDataTypeCapability();
    } else if (id == ZQ_INT_ALGORITHM_MODE) {
        algorithm_mode_.store(static_cast<int32_t>(value));
    } else if (id == ZQ_INT_2D_ENCODE_TYPE) {
        // The shape is derived from the encoding in the device's record after the write, not from
        // value, so it follows what the device reports.
        const ColourImageShape shape =
            ColourShapeOfEncoding(static_cast<int32_t>(device_->device_info()->rgb_enc_type));
        colour_channels_.store(shape.channels);
        colour_element_type_.store(shape.element_type);
        // Only the map needs the lock; the two values stored just above are atomics.
        MutexLock lock(capability_mutex_);
        PutColourShapeCapabilities(int_capability_, shape);
    } else if (id == ZQ_INT_CALCULATE_UP) {
        // Has to run before the tests below, which read process_move_up_ as it stands after the
        // write.
        update_process_mv_up();
        if ((process_move_up_.load() & kDepthSteps) != 0) {
            refresh_depth_size_.store(true);
        }
        if ((process_move_up_.load() & kColourSteps) != 0) {
            refresh_colour_size_.store(true);
        }
    }
    // A written image size matters only where the sizes are read in advance; otherwise this stays
    // false and no refresh follows from it.
    const bool sizes_read_again = Among(kImageSizes, id) && device_->get_dev_flags().image_size_preread;
    if (Among(kChangesProcessing, id) || sizes_read_again) {
        // With no step moved up, the refresh flags are left alone, but UpdateParams still runs.
        // The flags are raised before that call, so it starts with them in place.
        if (process_move_up_.load() != 0) {
            if (id == ZQ_INT_3D_BINNING_MODE || id == ZQ_INT_3D_UNDISTORT_SCALE) {
                refresh_depth_size_.store(true);
            } else if (id == ZQ_INT_2D_BINNING_MODE || id == ZQ_INT_2D_UNDISTORT_SCALE) {
                refresh_colour_size_.store(true);
            }
        }
        const ZQ_STATE refreshed = UpdateParams(false, 0);
        if (refreshed != ZQ_SUCCESS) {
            // An early return skips the success line and leaves the latch as it was. The caller
            // gets the refresh error although the write itself went through.
            return refreshed;
        }
    }
    const FeatureName feature(id);
    LOG(WARNING) << DeviceName() << " Set type:" << feature.text() << " value:" << value << " success";
    g_set_capability_latch.store(true);
    return ZQ_SUCCESS;
}

// Unlike SetCapability, this does not test for reconnecting, so an opened device passes during a
// reconnect. The latch is set as soon as the checks pass, whatever the access itself then gives.
ZQ_STATE InterfaceGige::CustomAccessChecks(std::atomic<bool>& latch, const char* op) {
    if (!device_) {
        // Only the missing device is also recorded as the last error; a device that is not open is
        // reported by code and log alone.
        SetLastError(std::string(op) + " " + DeviceName() + " device is NULL");
        LogFailure(latch, ZQ_E_INPUT_ILLEGAL, op, " device is NULL");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!device_->is_opened()) {
        LogFailure(latch, ZQ_E_DEVICE_NOT_CONNECTED, op, " device not open");
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    latch.store(true);
    return ZQ_SUCCESS;
}

// The address and value are passed on by reference, so the device call can write to the caller's
// variables. Its false result becomes the general ZQ_ERROR.
ZQ_STATE InterfaceGige::OperCustomReg(int rgb_or_tof, int write_or_read, unsigned int& addr, unsigned int& value) {
    const ZQ_STATE checked = CustomAccessChecks(g_oper_custom_reg_latch, "OperCustomReg");
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    return device_->oper_custom_reg(rgb_or_tof, write_or_read, addr, value) ? ZQ_SUCCESS : ZQ_ERROR;
}

// The data pointer and the size go through by reference, so the device call can change both for
// the caller; ReadCustomMem passes a plain buffer and a fixed size instead.
ZQ_STATE InterfaceGige::OperCustomMem(int write_or_read, unsigned int start_addr, unsigned char** data,
                                      unsigned int& data_size, bool user_area) {
    const ZQ_STATE checked = CustomAccessChecks(g_oper_custom_mem_latch, "OperCustomMem");
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    return device_->oper_custom_mem(write_or_read, start_addr, data, data_size, user_area) ? ZQ_SUCCESS : ZQ_ERROR;
}

// The caller supplies the buffer, which must have room for data_size bytes. Failed checks are
// logged under the name OperCustomMem, since both functions use that operation's latch.
ZQ_STATE InterfaceGige::ReadCustomMem(unsigned int start_addr, unsigned char* data, unsigned int data_size,
                                      bool user_area) {
    const ZQ_STATE checked = CustomAccessChecks(g_oper_custom_mem_latch, "OperCustomMem");
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    return device_->read_custom_mem(start_addr, data, data_size, user_area) ? ZQ_SUCCESS : ZQ_ERROR;
}

}  // namespace FQAPI
