// Streaming on and off and the image sizes of the second family.  The camera
// sends no stream: frames are fetched over the command channel on request.
#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

ZQ_STATE InterfaceTovrik::Start() {
    ReportStatus(2);
    frame_ready_.store(false);
    streaming_.store(true);
    return ZQ_SUCCESS;
}

void InterfaceTovrik::Stop() {
    std::lock_guard<std::recursive_mutex> api(api_mutex_);
    std::unique_lock<std::mutex> lease;
    // A closed or reconnecting camera gets no STOP on its socket; streaming
    // ends on the host all the same.
    ZQ_STATE result = Admit(0, lease);
    if (result == ZQ_SUCCESS) {
        result = SendCmd(kTovrikStop);
    }
    if (result == ZQ_SUCCESS) {
        result = RevCmd();
    }
    if (lease.owns_lock()) {
        lease.unlock();
    }
    ReportStatus(1);
    streaming_.store(false);
    if (result != ZQ_SUCCESS) {
        Pause(kFailurePauseMs);
    }
}

void InterfaceTovrik::update_size() {
    std::lock_guard<std::recursive_mutex> api(api_mutex_);
    ZqIntValueInfo info{};
    // Each read refreshes its local copy (a value below 1 becomes the default).
    for (const int id : {ZQ_INT_3D_IMAGE_WIDTH, ZQ_INT_3D_IMAGE_HEIGHT, ZQ_INT_2D_IMAGE_WIDTH, ZQ_INT_2D_IMAGE_HEIGHT,
                         ZQ_INT_RAW_WIDTH, ZQ_INT_RAW_HEIGHT}) {
        (void)GetIntValue(id, &info, false);
    }
    // The next use fetches depth again, in the current size.
    fetched_[kDepthPart].store(false);
    LOG(WARNING) << device_name_ << "width:" << copies_.width << " height:" << copies_.height
                 << " rgb_width:" << copies_.rgb_width << " rgb_height:" << copies_.rgb_height
                 << " raw_width:" << copies_.raw_width << " raw_height:" << copies_.raw_height;
}

ZQ_STATE InterfaceTovrik::FirmwareUpgrade(const char*) {
    // The transfer of a firmware file is not built yet: the camera is not asked.
    LOG(ERROR) << device_name_ << "firmware upgrade is not available";
    return ZQ_E_NOT_SUPPORT;
}

}  // namespace FQAPI
