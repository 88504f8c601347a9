// Stand-ins of the lifecycle's start, stop, frame-callback registration,
// new-frame command and frame-record read, only as far as frame delivery
// needs them to be reached through the public functions.  The lifecycle's
// own members replace this file whole (and the group of their declarations
// in interface_gige.h); they call BindFrameDelivery, partitionData,
// GetNewFrame and GetFrameData as these do.
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

void InterfaceGige::SetFrameCallback(ZqFrameCallback callback, void* user) {
    std::lock_guard<std::mutex> lock(frame_callback_mutex_);
    frame_callback_ = callback;
    frame_user_ = user;
}

std::pair<ZqFrameCallback, void*> InterfaceGige::FrameCallback() {
    std::lock_guard<std::mutex> lock(frame_callback_mutex_);
    return {frame_callback_, frame_user_};
}

bool InterfaceGige::RegistCallback(ZqFrameCallback callback, void* user) {
    SetFrameCallback(callback, user);
    BindFrameDelivery();
    return true;
}

ZQ_STATE InterfaceGige::Start() {
    if (!device_) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    const ZQ_STATE started = device_->start_stream();
    if (started != ZQ_SUCCESS) {
        return started;
    }
    if (!partitionData()) {
        LOG(ERROR) << device_name_ << " start stream success, but partitionData failed";
    }
    ReportStatus(2);
    return ZQ_SUCCESS;
}

void InterfaceGige::Stop() {
    if (device_) {
        device_->stop_stream();
        ReportStatus(1);
    }
}

ZQ_STATE InterfaceGige::SetCmd(int id) {
    if (id == ZQ_CMD_GET_NEW_FRAME) {
        return GetNewFrame(1000);
    }
    return ZQ_ERROR;
}

ZQ_STATE InterfaceGige::GetPtrValue(int id, void** value) {
    if (id == ZQ_PTR_FRAME_DATA) {
        return GetFrameData(value);
    }
    return ZQ_ERROR;
}

}  // namespace FQAPI
