// The lock of the device manager's open-device table, which every routed
// call reads and only an open, a close or the end changes.  A lookup takes
// it with plain stores: the thread notes the table in its own DeviceRef
// record, and a change waits for every lookup so noted.  Where the kernel
// has no process-wide barrier (DeviceRef::FenceEveryThread), or it failed
// once, lookups take the reader/writer lock underneath, as changes always
// do.  Taken through ZQ_ReadGuard and ZQ_WriteGuard.
#pragma once

#include <atomic>

#include "api/common/thread_safety.h"
#include "api/manager/device_ref.h"
#include "api/manager/zq_rwlock.h"

namespace FQAPI {

class CAPABILITY("rwlock") DeviceTableLock {
public:
    DeviceTableLock() = default;
    DeviceTableLock(const DeviceTableLock&) = delete;
    DeviceTableLock& operator=(const DeviceTableLock&) = delete;

    // Not taken twice by one thread (as the lock underneath, which prefers
    // a waiting writer, could not be either).
    // A thread that has no record yet (it has not marked an interface)
    // takes the lock underneath: a record is given back only when its
    // thread ends, which would keep the library from being unloaded while
    // a thread that only asked for handles not open lives on.
    void ReadLock() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        DeviceRefThreadMarks* marks = t_deviceRefMarks;
        if (marks != nullptr && marks->looking_up.load(std::memory_order_relaxed) == nullptr) {
            // A store then a load here, a store (changing_) then a load (the
            // notes) in WriteLock, which fences every thread between its two:
            // either it sees this note, or this sees the change begun.  The
            // flag is read after the note, as a mark reads it (DeviceRef).
            marks->looking_up.store(this, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (g_deviceRefLightMarks.load(std::memory_order_seq_cst) && !changing_.load(std::memory_order_acquire)) {
                return;
            }
            marks->looking_up.store(nullptr, std::memory_order_release);
        }
        lock_.ReadLock();
    }
    void ReadUnlock() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        DeviceRefThreadMarks* marks = t_deviceRefMarks;
        if (marks != nullptr && marks->looking_up.load(std::memory_order_relaxed) == this) {
            // Release: the lookup's reads (and the mark it made) come before
            // the change that finds the note gone.
            marks->looking_up.store(nullptr, std::memory_order_release);
            return;
        }
        lock_.ReadUnlock();
    }
    void WriteLock() ACQUIRE();
    void WriteUnlock() RELEASE();

    // For tests: a change holds the lock underneath and turns lookups to it.
    bool Changing() const { return changing_.load(); }

private:
    ZQ_RWLock lock_;  // changes, and lookups that found one begun
    std::atomic<bool> changing_{false};
};

}  // namespace FQAPI
