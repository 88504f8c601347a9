// The colour-decoding thread of FQAPI::DeviceGige.
//
// Thin for now: the thread starts with the first open and ends with the
// close, looking at its stop flag every 10 ms.  The decoding of the encoded
// colour queue replaces this body; the open and the close that start and
// join it stay as they are.
#include <chrono>
#include <thread>

#include "api/common/logging.h"
#include "api/gige/device_gige.h"

namespace FQAPI {

void DeviceGige::thread_process_h264() {
    while (!h264_stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LOG(INFO) << Tag() << " encode exit";
}

// The stream set-up's hooks into the colour path, thin as the thread: no
// decoder is made, and the newest colour frame is the colour store's
// uncompressed or JPEG frame.  The colour decoding replaces them.
bool DeviceGige::set_h264_param() { return true; }

bool DeviceGige::get_rgb_data(H264Data** out, bool /*keep*/) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return false;
}

void DeviceGige::clear_h264_queue() { stream_shared_.encoded.Clear(); }

}  // namespace FQAPI
