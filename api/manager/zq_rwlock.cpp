#include "api/manager/zq_rwlock.h"

namespace FQAPI {

// Every export routed by handle takes the open-device lock for reading, from
// any number of threads at once, so a reader that finds no writer neither
// takes the mutex nor waits: it counts itself in with one atomic add and
// checks that no writer came meanwhile.  The writer's side is the same pair
// in the other order (count itself, then read the readers), and all four
// accesses are sequentially consistent, so one of the two sees the other: a
// writer never gets in beside a reader, and a reader that sees a writer
// counts itself out again and waits behind it as before.

void ZQ_RWLock::ReadLock() {
    if (writers_.load() <= 0) {
        active_readers_.fetch_add(1);
        if (writers_.load() <= 0) {
            return;
        }
        LeaveAsReader();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    readers_cv_.wait(lock, [this] { return writers_.load() <= 0; });
    active_readers_.fetch_add(1);
}

void ZQ_RWLock::ReadUnlock() { LeaveAsReader(); }

void ZQ_RWLock::LeaveAsReader() {
    // The value before the subtraction: 1 means the last reader left.  A
    // writer that counted itself in before this subtraction is woken under
    // the mutex, so it is either still before its check of the readers (and
    // sees 0) or already waiting (and gets the wake-up); one that counted
    // itself in after it sees 0 in its check.
    if (active_readers_.fetch_sub(1) == 1 && writers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        writers_cv_.notify_one();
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
