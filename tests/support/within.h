// A step of a test that may hang on a faulty library: run on a thread of its
// own and waited for with a deadline, so that the case fails instead of
// hanging the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zqtest {

// Runs `step` on a thread of its own; false when it has not returned within
// `limit`.  The thread is then left to itself, and so must be everything it
// uses: the caller leaves those objects behind (never destroys them).
inline bool Within(std::chrono::milliseconds limit, const std::function<void()>& step) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread runner([done, step] {
        step();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    if (!done->cv.wait_for(lock, limit, [&] { return done->done; })) {
        runner.detach();
        return false;
    }
    lock.unlock();
    runner.join();
    return true;
}

}  // namespace zqtest
