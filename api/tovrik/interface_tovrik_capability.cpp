// Initialisation after the greeting.
#include "api/tovrik/interface_tovrik.h"

namespace FQAPI {

ZQ_STATE InterfaceTovrik::InitParams() {
    SetLastErrorText("");
    // The version text, the capability documents and the camera clock are
    // not read yet; the connection counts as fresh traffic.
    StampTraffic();
    if (!kept_greeting_.empty()) {
        SetLastErrorText(kept_greeting_);
        return ZQ_E_DEVICE_INIT_FAILED;
    }
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
