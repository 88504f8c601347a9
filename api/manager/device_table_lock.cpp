#include "api/manager/device_table_lock.h"

#include <thread>

namespace FQAPI {

void DeviceTableLock::WriteLock() NO_THREAD_SAFETY_ANALYSIS {
    lock_.WriteLock();
    // Lookups that begin from here on take lock_ and wait; those already
    // noted end within a map lookup.
    changing_.store(true, std::memory_order_seq_cst);
    DeviceRef::FenceEveryThread();
    while (DeviceRef::LookingUp(this)) {
        std::this_thread::yield();
    }
}

void DeviceTableLock::WriteUnlock() NO_THREAD_SAFETY_ANALYSIS {
    // Release: a lookup that finds the change over sees the table it left.
    changing_.store(false, std::memory_order_release);
    lock_.WriteUnlock();
}

}  // namespace FQAPI
