// Streams of FQAPI::DeviceGige: stop, and the hooks of the frame stores.
//
// Thin for now: no stream is ever started here, so stop has nothing to do,
// and there are no frame stores yet.  Stream start and stop and the frame
// stores replace these bodies; their callers (close, the feature writes,
// the frame rates) stay as they are.
#include "api/gige/device_gige.h"

namespace FQAPI {

bool DeviceGige::stop_stream() {
    if (!stream_started_.load() || !opened_.load()) {
        return true;
    }
    stream_started_.store(false);
    return true;
}

void DeviceGige::reset_frame_ring(int /*image_type*/) {}

bool DeviceGige::frame_store_fps(int /*image_type*/, float& /*fps*/) const { return false; }

}  // namespace FQAPI
