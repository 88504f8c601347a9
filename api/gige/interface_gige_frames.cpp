// The GigE interface's frame thread.
//
// Thin for now: the thread starts with a successful open and ends with the
// close (or the next open), doing nothing but wait for its stop flag.  The
// frame pipeline (fetching synchronised frame sets, splitting and processing
// them, calling the frame callback) replaces the body of sync_frame_work;
// the open and close that start and stop the thread stay as they are.
#include <system_error>

#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

void InterfaceGige::sync_frame_work() {
    std::unique_lock<std::mutex> lock(frame_thread_mutex_);
    frame_thread_wake_.wait(lock, [this] { return frame_thread_stop_; });
}

void InterfaceGige::StartFrameThread() {
    StopFrameThread();
    {
        std::lock_guard<std::mutex> lock(frame_thread_mutex_);
        frame_thread_stop_ = false;
    }
    try {
        frame_thread_ = std::thread([this] { sync_frame_work(); });
        SetThreadName(frame_thread_, "zq_frame");
    } catch (const std::system_error& error) {
        LOG(ERROR) << device_name_ << " start sync_frame_thread failed: " << error.what();
    }
}

void InterfaceGige::StopFrameThread() {
    {
        std::lock_guard<std::mutex> lock(frame_thread_mutex_);
        frame_thread_stop_ = true;
    }
    frame_thread_wake_.notify_all();
    try {
        JoinThread(frame_thread_);
    } catch (const std::system_error&) {
        LOG(ERROR) << device_name_ << "occur sync_frame_thread exception";
    }
}

bool InterfaceGige::frame_thread_running() const { return frame_thread_.joinable(); }

}  // namespace FQAPI
