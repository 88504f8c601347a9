// Initialisation after the greeting: what the camera says of itself (its
// version and its two capability documents) fills the device record and the
// feature tables; a few settings are read back; old firmware gets the date.
#include <vector>

#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

bool InterfaceTovrik::ReadDocument(int code, std::string& document) {
    std::vector<char> buffer(kTovrikDocumentSize, '\0');
    // The document comes at once, without a status before it.
    if (!InStep() || SendCmd(code) != ZQ_SUCCESS ||
        RevData(buffer.data(), static_cast<long>(buffer.size()), kDataLimitMs) != ZQ_SUCCESS) {
        return false;
    }
    document = TovrikReceivedText(buffer.data(), buffer.size());
    return true;
}

void InterfaceTovrik::init_params_capility() {
    ParseTovrikParamCapabilities(DeviceName(), param_capability_json_, int_capability_, float_capability_);
}

void InterfaceTovrik::init_func_capility() {
    ParseTovrikFuncCapabilities(DeviceName(), func_capability_json_, bool_cmd_support_);
}

ZQ_STATE InterfaceTovrik::InitParams() {
    TovrikApiLock api(api_mutex_);
    SetLastErrorText("");

    // The version text, no status first; it ends where the camera falls quiet.
    char version[kTovrikReplySize + 1] = {};
    if (InStep() && SendCmd(ZQ_STRING_DEVICE_VERSION) == ZQ_SUCCESS &&
        RevData(version, 0, kDataLimitMs) == ZQ_SUCCESS) {
        const TovrikVersion parts = SplitTovrikVersion(TovrikReceivedText(version, kTovrikReplySize));
        record_.firmware_version = parts.firmware;
        if (parts.algorithm) {
            record_.algorithm_version = *parts.algorithm;
        }
    }

    if (ReadDocument(kTovrikGetParamCapability, param_capability_json_)) {
        LOG(INFO) << DeviceName() << " m_cap_file:" << EscapeForLog(param_capability_json_);
        init_params_capility();
    }
    if (ReadDocument(kTovrikGetFuncCapability, func_capability_json_)) {
        LOG(INFO) << DeviceName() << " m_func_cap_file:" << EscapeForLog(func_capability_json_);
        init_func_capility();
    }

    // Read from the camera, so the channel counts, the sizes and the
    // stream switches the interface keeps are the camera's.
    ZqIntValueInfo channels{};
    (void)GetIntValue(ZQ_INT_3D_AMPLITUDE_CHANNEL, &channels, false);
    (void)GetIntValue(ZQ_INT_2D_IMAGE_CHANNEL, &channels, false);
    (void)update_size();  // a refusal is logged and is the last-error text; the open goes on
    for (const int id : {ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, ZQ_BOOL_ENABLE_3D_AMP_STREAM, ZQ_BOOL_ENABLE_2D_STREAM}) {
        bool on = false;
        (void)GetBoolValue(id, &on, false);
    }

    // Firmware that keeps no clock of its own is told the date; no reply
    // follows the payload, and a failure here is ignored.
    if (TovrikVersionValue(record_.firmware_version) < kTovrikOwnClockVersion) {
        if (InStep() && SendCmd(kTovrikSetDate) == ZQ_SUCCESS && RevCmd() == ZQ_SUCCESS) {
            const auto payload = BuildTovrikDatePayload(GetCurrentTime());
            (void)SendData(payload.data(), static_cast<long>(payload.size()));
        }
    }

    StampTraffic();
    if (!kept_greeting_.empty()) {
        SetLastErrorText(kept_greeting_);
        return ZQ_E_DEVICE_INIT_FAILED;
    }
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
