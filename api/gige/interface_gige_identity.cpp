// The camera's network settings and identity in one call, for the device
// manager's camera settings of an open GigE camera.
#include <string>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

// The camera's MAC, serial-number and camera-id areas are 16 bytes each.
constexpr size_t kIdentityTextMax = 16;

}  // namespace

ZQ_STATE InterfaceGige::SetCameraInfo(std::string ip, std::string mask, std::string gateway, std::string mac,
                                      std::string serial, std::string camera_id) {
    if (!device_) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} SetCameraInfo " << DeviceName() << " device is NULL";
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!device_->is_opened()) {
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NOT_CONNECTED << "} SetCameraInfo " << DeviceName() << " device not open";
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    // Before anything is written: a text its area cannot hold is refused
    // whole, never cut to a prefix that would be reported as set.
    for (const std::string* text : {&mac, &serial, &camera_id}) {
        if (text->size() > kIdentityTextMax) {
            LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} SetCameraInfo " << DeviceName() << " text longer than "
                       << kIdentityTextMax << " bytes:" << *text;
            return ZQ_E_INPUT_ILLEGAL;
        }
    }
    bool ok = true;
    if (!ip.empty() && !mask.empty() && !gateway.empty()) {
        ok = device_->set_camera_ipv4(ip, mask, gateway);
    }
    if (!mac.empty() || !serial.empty() || !camera_id.empty()) {
        ok = device_->set_camera_info(mac, serial, camera_id) && ok;
    }
    return ok ? ZQ_SUCCESS : ZQ_ERROR;
}

}  // namespace FQAPI
