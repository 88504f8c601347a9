// A writer-preferring reader/writer lock, taken only through scoped guards
// made with std::make_shared.  As soon as a writer waits, no new reader gets
// in; writers are served one after another, then all waiting readers at once.
// Not re-entrant in either mode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace FQAPI {

class ZQ_RWLock {
public:
    ZQ_RWLock() = default;
    ZQ_RWLock(const ZQ_RWLock&) = delete;
    ZQ_RWLock& operator=(const ZQ_RWLock&) = delete;

    void ReadLock();
    void ReadUnlock();
    void WriteLock();
    void WriteUnlock();

    // For tests and diagnostics; a snapshot, not a synchronisation point.
    int32_t ActiveReaders() const { return active_readers_.load(); }
    int32_t Writers() const { return writers_.load(); }
    bool WriterActive() const { return writer_active_.load(); }

private:
    std::atomic<int32_t> active_readers_{0};
    std::atomic<int32_t> writers_{0};  // waiting plus holding
    std::atomic<bool> writer_active_{false};
    std::mutex mutex_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
};

class ZQ_RWGuard {
public:
    // Takes the lock for reading (read true) or writing; held until the
    // last shared pointer to the guard goes.
    ZQ_RWGuard(ZQ_RWLock* lock, bool read);
    ~ZQ_RWGuard();
    ZQ_RWGuard(const ZQ_RWGuard&) = delete;
    ZQ_RWGuard& operator=(const ZQ_RWGuard&) = delete;

private:
    ZQ_RWLock* lock_;
    bool read_;
};

}  // namespace FQAPI
