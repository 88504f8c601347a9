// What a delivery publishes of the received images.  For now the images are
// published as received: the processed depth, amplitude and colour images
// are the receive buffers themselves, each with the size of the part last
// copied into it.  The host-side processing replaces this file.
#include "api/gige/interface_gige.h"

namespace FQAPI {

ZQ_STATE InterfaceGige::ProcessFrame() {
    {
        std::lock_guard<std::mutex> lock(depth_amp_mutex_);
        depth_image_ = depth_buffer_;
        amp_image_ = amp_buffer_;
    }
    std::lock_guard<std::mutex> lock(colour_mutex_);
    colour_image_ = colour_buffer_;
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
