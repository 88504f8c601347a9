// The pointer reads of the GigE interface: addresses of the current frame's
// images, point cloud and algorithm output, of the calibration arrays, and
// of the interface's frame record, which ZQ_PTR_FRAME_DATA also fills (and,
// with synchronised frames on, hands to the frame callback).
#include <atomic>
#include <mutex>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

std::atomic<bool> g_get_ptr_latch{true};

constexpr int kExtrinsicsPtr = 6007;  // ZQ_PTR_EXTRINSICS: the feature-name table has no name for it

// The frame record's data type codes of the algorithm output, by mode.
constexpr int32_t kAvoidanceOutputType = 0x10;
constexpr int32_t kBufferOutputMode2Type = 0x11;
constexpr int32_t kBufferOutputMode3Type = 0x12;
constexpr int32_t kAvoidanceOutputNType = 0x13;

// What a pointer id needs of the current frame; null when it needs none.
const char* FrameNeededMessage(int id) {
    switch (id) {
        case ZQ_PTR_2D_IMAGE_DATA:
            return " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_2D_IMAGE_DATA";
        case ZQ_PTR_3D_AMP_DATA:
            return " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_3D_AMP_DATA";
        case ZQ_PTR_3D_DEPTH_DATA:
            return " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_3D_DEPTH_DATA";
        case ZQ_PTR_ALGORITHM_OUTPUT:
            return " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_ALGORITHM_OUTPUT";
        case ZQ_PTR_RAW_DATA:
            return " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_RAW_DATA";
        case ZQ_PTR_DTOF_DATA:
            return " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_DTOF_DATA";
        case ZQ_PTR_FRAME_DATA:
            return " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_FRAME_DATA";
        default:
            return nullptr;
    }
}

bool Dispatched(int id) {
    return (id >= ZQ_PTR_2D_IMAGE_DATA && id <= ZQ_PTR_FRAME_DATA) || id == ZQ_PTR_RAW_DATA || id == ZQ_PTR_DTOF_DATA;
}

// A getter's answer: false leaves the caller's pointer, a null pointer is
// handed out but fails.
template <typename T>
ZQ_STATE Handed(bool got, T* pointer, void** value) {
    if (!got) {
        return ZQ_ERROR;
    }
    *value = pointer;
    return pointer != nullptr ? ZQ_SUCCESS : ZQ_ERROR;
}

}  // namespace

void* InterfaceGige::AlgorithmOutput(int32_t mode, int32_t& data_type) {
    switch (mode) {
        case 1:
            data_type = kAvoidanceOutputType;
            return AvoidanceOutput();
        case 4:
            data_type = kAvoidanceOutputNType;
            return AvoidanceOutputN();
        case 2:
            data_type = kBufferOutputMode2Type;
            return AlgorithmBuffer();
        case 3:
            data_type = kBufferOutputMode3Type;
            return AlgorithmBuffer();
        default:
            LOG(ERROR) << DeviceName() << " not found matched algorithm, set ZQ_INT_ALGORITHM_MODE first " << mode;
            return nullptr;
    }
}

ZQ_STATE InterfaceGige::GetPtrValue(int id, void** value) {
    const ZQ_STATE checked = FeatureChecks(g_get_ptr_latch, "GetPtrValue", true);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    if (!Dispatched(id)) {
        LogNotSupported(id);
        return ZQ_E_NOT_SUPPORT;
    }
    if (value == nullptr) {
        // The export checks this; the frame thread never passes one.
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (const char* message = FrameNeededMessage(id)) {
        if (!frame_fetched_.load()) {
            LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} GetPtrValue " << DeviceName() << message;
            return ZQ_E_INPUT_ILLEGAL;
        }
    }
    switch (id) {
        case ZQ_PTR_2D_IMAGE_DATA: {
            unsigned char* data = nullptr;
            int width = 0;
            int height = 0;
            const bool got = GetImgData(&data, width, height, 4);
            return Handed(got, data, value);
        }
        case ZQ_PTR_3D_AMP_DATA:
        case ZQ_PTR_3D_DEPTH_DATA: {
            unsigned short* data = nullptr;
            int width = 0;
            int height = 0;
            const bool got = GetImgShortData(&data, width, height, id == ZQ_PTR_3D_DEPTH_DATA ? 1 : 2);
            return Handed(got, data, value);
        }
        case ZQ_PTR_XYZ_DATA: {
            float* points = nullptr;
            int width = 0;
            int height = 0;
            int count = 0;
            // GetXYZ takes the depth/amplitude and XYZ locks itself.
            const bool got = GetXYZ(points, width, height, count, 0);
            return Handed(got, points, value);
        }
        case ZQ_PTR_2D_INTRIC_PARAM:
            *value = intrinsics_ + 9;
            return ZQ_SUCCESS;
        case ZQ_PTR_3D_INTRIC_PARAM:
            *value = intrinsics_;
            return ZQ_SUCCESS;
        case kExtrinsicsPtr:
            *value = intrinsics_ + 18;
            return ZQ_SUCCESS;
        case ZQ_PTR_ALGORITHM_OUTPUT: {
            const int32_t mode = algorithm_mode_.load();
            int32_t data_type = 0;
            void* output = AlgorithmOutput(mode, data_type);
            if (mode < 1 || mode > 4) {
                return ZQ_ERROR;  // no output of that mode: the caller's pointer stays
            }
            *value = output;
            return output != nullptr ? ZQ_SUCCESS : ZQ_ERROR;
        }
        case ZQ_PTR_RAW_DATA:
        case ZQ_PTR_DTOF_DATA: {
            const bool raw = id == ZQ_PTR_RAW_DATA;
            unsigned int enabled = 0;
            if (!device_->get_one_param(raw ? ZQ_BOOL_ENABLE_GRAY_DATA : ZQ_BOOL_ENABLE_DTOF_STREAM, enabled, true)) {
                enabled = 0;
            }
            if (enabled == 0) {
                if (raw) {
                    if (ZQ_LOG_FIRST_N(2)) {
                        LOG(ERROR) << DeviceName() << " current not enable raw image";
                    }
                } else if (ZQ_LOG_FIRST_N(2)) {
                    LOG(ERROR) << DeviceName() << " current not enable dtof image";
                } else if (ZQ_LOG_EVERY_N(300)) {
                    LOG(ERROR) << DeviceName() << "[300] current not enable dtof image";
                }
                return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
            }
            unsigned char* data = nullptr;
            int width = 0;
            int height = 0;
            const bool got = GetImgData(&data, width, height, raw ? 3 : 7);
            return Handed(got, data, value);
        }
        case ZQ_PTR_FRAME_DATA:
            // The frame delivery fills the record and, with synchronised
            // frames on, hands it to the frame callback.
            return GetFrameData(value);
        default:
            break;
    }
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
