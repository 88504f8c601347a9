// The host's processing of the received images.  For now there is none: the
// received depth, amplitude and colour images are published unchanged (the
// receive buffers are the processed images, each with the size of the part
// last copied into it), and the received depth is what the point cloud is
// made from.  The host-side processing replaces this file.
#include "api/gige/interface_gige.h"

namespace FQAPI {

ZQ_STATE InterfaceGige::ProcessFrame() {
    std::lock_guard<std::mutex> lock(depth_amp_mutex_);
    processed_depth_ = depth_buffer_;
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
