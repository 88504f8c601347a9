#include "api/manager/zq_rwlock.h"

namespace FQAPI {

void ZQ_RWLock::ReadLock() {
    std::unique_lock<std::mutex> lock(mutex_);
    readers_cv_.wait(lock, [this] { return writers_.load() <= 0; });
    active_readers_.fetch_add(1);
}

void ZQ_RWLock::ReadUnlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_readers_.load() > 0) {
        // The value before the subtraction: 1 means the last reader left.
        if (active_readers_.fetch_sub(1) == 1 && writers_.load() > 0) {
            writers_cv_.notify_one();
        }
    }
}

void ZQ_RWLock::WriteLock() {
    std::unique_lock<std::mutex> lock(mutex_);
    writers_.fetch_add(1);
    writers_cv_.wait(lock, [this] { return active_readers_.load() == 0 && !writer_active_.load(); });
    writer_active_.store(true);
}

void ZQ_RWLock::WriteUnlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writers_.load() >= 1) {
        if (writers_.fetch_sub(1) == 1) {
            readers_cv_.notify_all();
        } else {
            writers_cv_.notify_one();
        }
        writer_active_.store(false);
    }
}

}  // namespace FQAPI
