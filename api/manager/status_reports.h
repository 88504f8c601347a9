// The status callback of one device and the reports made to it, in order
// and with no lock held while the callback runs.
//
// A report is posted to a queue under a short mutex; the thread that finds
// nobody delivering delivers it, and with it whatever other threads post
// meanwhile, each with no lock held.  A report posted while another thread
// delivers (or from inside the callback itself) is made by that thread right
// after the call it is in, so reports keep the order they were posted in and
// no report waits for a callback.  Only the removal of the callback waits:
// it returns once the calls posted to it have been made, unless it comes
// from inside an application callback (which may be what those calls wait
// for).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "api/common/thread_safety.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

class StatusReports {
public:
    // `owner` is the device interface (what CallbackScope names).
    explicit StatusReports(const void* owner) : owner_(owner) {}
    StatusReports(const StatusReports&) = delete;
    StatusReports& operator=(const StatusReports&) = delete;

    // Records `state`; with a callback registered, stamps the time and posts
    // the call.  Any lock may be held; Deliver makes the call.
    void Post(int state);
    // The state as it stands, stamped now, to the callback registered now.
    void PostCurrent();
    // Records `state` without a call.
    void SetQuietly(int state);
    // Replaces the callback and posts one call to it with the state
    // `state_now()` gives (asked under the queue's mutex, so that no report
    // falls between the asking and the posting: the callback is never left
    // with a state older than the last one reported) and the time of the
    // last report.
    template <typename StateNow>
    void Register(ZqCameraStatusCallback callback, void* user, StateNow state_now) {
        MutexLock lock(mutex_);
        callback_ = callback;
        user_ = user;
        state_ = state_now();
        PostLocked();
    }
    // Removes the callback: later posts call nothing.  Calls already posted
    // are still made.
    void Drop();
    // Makes the posted calls unless another thread is making them.  Call it
    // holding no library lock.
    void Deliver();
    // Deliver, then wait until every call posted so far has been made, unless
    // this thread runs an application callback.
    void Settle();
    // The last state recorded.
    int State();

private:
    struct Call {
        uint64_t number = 0;
        ZqCameraStatusCallback callback = nullptr;
        void* user = nullptr;
        CameraStatus status{};
    };
    void PostLocked() REQUIRES(mutex_);

    const void* owner_;
    Mutex mutex_;
    std::condition_variable made_;
    ZqCameraStatusCallback callback_ GUARDED_BY(mutex_) = nullptr;
    void* user_ GUARDED_BY(mutex_) = nullptr;
    int state_ GUARDED_BY(mutex_) = 0;
    int64_t stamp_ GUARDED_BY(mutex_) = 0;  // of the last report made with a callback registered
    std::deque<Call> calls_ GUARDED_BY(mutex_);
    uint64_t posted_ GUARDED_BY(mutex_) = 0;  // calls posted and made so far, numbered from 1
    uint64_t made_count_ GUARDED_BY(mutex_) = 0;
    bool delivering_ GUARDED_BY(mutex_) = false;
    // The record handed to the callback: written only by the delivering
    // thread, before each call.
    CameraStatus record_{};
};

}  // namespace FQAPI
