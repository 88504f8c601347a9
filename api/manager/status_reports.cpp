/*
 * Queues a device's status calls and makes them one at a time, on whichever thread enters Deliver
 * while no other is delivering. One mutex guards the queue, the state and the counters posted_ and
 * made_count_, which Settle compares to know when to return.
 */
#include "api/manager/status_reports.h"

#include <chrono>

#include "api/common/callback_scope.h"

namespace FQAPI {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void StatusReports::PostLocked() {
    // Without a callback nothing is numbered, so Settle never waits for a report that has no
    // receiver.
    if (callback_ == nullptr) {
        return;
    }
    Call call;
    call.number = ++posted_;
    call.callback = callback_;
    call.user = user_;
    call.status.camera_state = state_;
    call.status.timestamp = stamp_;
    calls_.push_back(call);
}

void StatusReports::Post(int state) {
    MutexLock lock(mutex_);
    state_ = state;
    if (callback_ != nullptr) {
        stamp_ = NowMs();
    }
    PostLocked();
}

void StatusReports::PostCurrent() {
    MutexLock lock(mutex_);
    if (callback_ != nullptr) {
        stamp_ = NowMs();
    }
    PostLocked();
}

void StatusReports::SetQuietly(int state) {
    MutexLock lock(mutex_);
    state_ = state;
}

void StatusReports::Drop() {
    MutexLock lock(mutex_);
    callback_ = nullptr;
    user_ = nullptr;
}

int StatusReports::State() {
    MutexLock lock(mutex_);
    return state_;
}

void StatusReports::Deliver() {
    MutexLock lock(mutex_);
    if (delivering_) {
        return;  // that thread makes these calls too, after the one it is in
    }
    delivering_ = true;
    while (!calls_.empty()) {
        const Call call = calls_.front();
        calls_.pop_front();
        record_ = call.status;
        // The callback may itself post or drop, which needs this mutex. delivering_ stays true
        // meanwhile, so record_ keeps a single writer.
        lock.unlock();
        {
            CallbackScope scope(owner_);
            call.callback(&record_, call.user);
        }
        lock.lock();
        made_count_ = call.number;
        made_.notify_all();
    }
    delivering_ = false;
    made_.notify_all();
}

void StatusReports::Settle() {
    Deliver();
    // Waiting here could block on the very call this thread is making.
    if (CallbackScope::Inside()) {
        return;
    }
    MutexLock lock(mutex_);
    // With 5 posted and 3 made, this waits for calls 4 and 5; posts that come later do not extend
    // the wait.
    const uint64_t target = posted_;
    made_.wait(lock.native(), [&]() REQUIRES(mutex_) { return made_count_ >= target; });
}

}  // namespace FQAPI
