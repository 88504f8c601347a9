// A writer-preferring reader/writer lock, taken only through its scoped
// guards.  As soon as a writer waits, no new reader gets
// in; writers are served one after another, then all waiting readers at once.
// Not re-entrant in either mode.  Writers and waiting readers change the
// counters under the mutex; a reader that meets no writer changes only the
// readers' count, without the mutex (see zq_rwlock.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "api/common/thread_safety.h"

namespace FQAPI {

class CAPABILITY("rwlock") ZQ_RWLock {
public:
    ZQ_RWLock() = default;
    ZQ_RWLock(const ZQ_RWLock&) = delete;
    ZQ_RWLock& operator=(const ZQ_RWLock&) = delete;

    void ReadLock() ACQUIRE_SHARED();
    void ReadUnlock() RELEASE_SHARED();
    void WriteLock() ACQUIRE();
    void WriteUnlock() RELEASE();

    // For tests and diagnostics; a snapshot, not a synchronisation point.
    int32_t ActiveReaders() const { return active_readers_.load(); }
    int32_t Writers() const { return writers_.load(); }
    bool WriterActive() const { return writer_active_.load(); }

private:
    // Counts the calling reader out and wakes a writer waiting for the last.
    void LeaveAsReader();

    std::atomic<int32_t> active_readers_{0};
    std::atomic<int32_t> writers_{0};  // waiting plus holding
    std::atomic<bool> writer_active_{false};
    std::mutex mutex_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
};

// The scoped guards: held from construction to destruction.  Of any lock
// with these four calls (the open-device table's too).
template <typename Lock = ZQ_RWLock>
class SCOPED_CAPABILITY ZQ_ReadGuard {
public:
    explicit ZQ_ReadGuard(Lock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.ReadLock(); }
    ~ZQ_ReadGuard() RELEASE() { lock_.ReadUnlock(); }
    ZQ_ReadGuard(const ZQ_ReadGuard&) = delete;
    ZQ_ReadGuard& operator=(const ZQ_ReadGuard&) = delete;

private:
    Lock& lock_;
};

template <typename Lock = ZQ_RWLock>
class SCOPED_CAPABILITY ZQ_WriteGuard {
public:
    explicit ZQ_WriteGuard(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.WriteLock(); }
    ~ZQ_WriteGuard() RELEASE() { lock_.WriteUnlock(); }
    ZQ_WriteGuard(const ZQ_WriteGuard&) = delete;
    ZQ_WriteGuard& operator=(const ZQ_WriteGuard&) = delete;

private:
    Lock& lock_;
};

}  // namespace FQAPI
