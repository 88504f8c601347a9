// Marks the application callback that runs on this thread.  A callback may
// call any function for its own device, on the thread that called it; the
// calls it makes look here to learn that they come from inside a callback:
// such a call never waits for another thread to finish a close or a stop
// (that thread may be waiting for this one to return), and a read of the
// frame record hands out the record being delivered instead of fetching and
// delivering another one.
#pragma once

namespace FQAPI {

class CallbackScope {
public:
    // `owner` is the device interface whose callback runs; `frame` the frame
    // record handed to a frame callback (null for the other callbacks).
    explicit CallbackScope(const void* owner, void* frame = nullptr) : owner_(owner), frame_(frame), outer_(current_) {
        current_ = this;
    }
    ~CallbackScope() { current_ = outer_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Whether an application callback (of any device) runs on this thread.
    static bool Inside() { return current_ != nullptr; }
    // The frame record `owner` is delivering to a callback on this thread,
    // or null.
    static void* FrameOf(const void* owner) {
        for (const CallbackScope* scope = current_; scope != nullptr; scope = scope->outer_) {
            if (scope->owner_ == owner && scope->frame_ != nullptr) {
                return scope->frame_;
            }
        }
        return nullptr;
    }

private:
    const void* owner_;
    void* frame_;
    CallbackScope* outer_;
    static inline thread_local CallbackScope* current_ = nullptr;
};

}  // namespace FQAPI
