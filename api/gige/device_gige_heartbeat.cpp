// The heartbeat thread of FQAPI::DeviceGige.
//
// Thin for now: the thread starts with the open and ends with the close,
// looking at its stop flag every 10 ms.  The heartbeat itself (the
// privilege and heartbeat-time registers, the temperatures, the stream watch
// and the start of the reconnect thread) replaces this body; the open and
// the close that start and join it stay as they are.
#include <chrono>
#include <thread>

#include "api/common/logging.h"
#include "api/gige/device_gige.h"

namespace FQAPI {

void DeviceGige::thread_work() {
    while (!heart_stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LOG(WARNING) << Tag() << " heart exit";
}

}  // namespace FQAPI
