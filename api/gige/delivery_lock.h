// The GigE interface's delivery lock: recursive, and a waiter may give up
// (a receive thread whose device is being closed by the lock's holder).
// Built on a plain mutex and a condition variable, so every sanitizer sees
// what it does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace FQAPI {

class DeliveryLock {
public:
    // Waits for the lock, asking `give_up` every 10 ms while another thread
    // holds it; false (not locked) once it says so.
    template <typename GiveUp>
    bool lock_unless(GiveUp give_up) {
        std::unique_lock<std::mutex> guard(mutex_);
        const std::thread::id me = std::this_thread::get_id();
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            return true;
        }
        while (depth_ > 0) {
            if (give_up()) {
                return false;
            }
            released_.wait_for(guard, std::chrono::milliseconds(10));
        }
        owner_ = me;
        depth_ = 1;
        return true;
    }
    void lock() {
        lock_unless([] { return false; });
    }
    void unlock() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            guard.unlock();
            released_.notify_one();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;  // under mutex_
    int depth_ = 0;
};

}  // namespace FQAPI
