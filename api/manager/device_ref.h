// A device interface found by handle, held for the length of one call.
// While a DeviceRef lives, the calling thread marks its interface as in use,
// and neither the sweep of parked interfaces nor the manager's end deletes
// it: a call begun before another thread's close may outlast the parking
// time (a long file transfer, a callback run inside the call).
//
// The marks are per thread (a few slots, one per nested call, in a record
// the thread owns), so a routed call writes only its own cache line; the
// rare side that deletes reads every thread's record.
#pragma once

#include <atomic>

#include "api/manager/interface_base.h"

namespace FQAPI {

// One thread's marks, on cache lines of its own (every calling thread writes
// its own at once; two lines, as the adjacent-line prefetch pairs them).  Records are never freed: a thread that ends
// gives its record back for a later thread to take, so the list (device_ref.cpp) is as long as the most threads that
// ever made calls at once.
struct alignas(128) DeviceRefThreadMarks {
    // Calls one thread nests (a call made from inside a callback that runs
    // inside a call, ...) before the deeper ones go to a shared list.
    static constexpr int kSlots = 8;
    std::atomic<const InterfaceBase*> slots[kSlots] = {};
    // The table this thread looks an interface up in without its lock
    // (DeviceTableLock), or null.
    std::atomic<const void*> looking_up{nullptr};
    int depth = 0;  // read and written by the owning thread only
    std::atomic<bool> taken{true};
    DeviceRefThreadMarks* next = nullptr;  // set before the record is published, then fixed
};

// The calling thread's record, null until its first mark.  Inline and
// constant-initialised, so reading it needs no per-access init check.
inline thread_local DeviceRefThreadMarks* t_deviceRefMarks = nullptr;

// Whether a mark may be a plain store: chosen as the library loads, where
// the kernel runs the process-wide barrier for this process
// (DeviceRef::FenceEveryThread), and turned off for good should that
// barrier ever fail.  While it is off every mark is fenced and every
// lookup in the open-device table takes its lock.
inline std::atomic<bool> g_deviceRefLightMarks{false};

class DeviceRef {
public:
    ~DeviceRef() {
        if (device_ == nullptr) {
            return;
        }
        marks_->depth = depth_;
        if (depth_ < DeviceRefThreadMarks::kSlots) {
            // Release: the call's last use of the device comes before
            // whoever then finds the slot empty deletes it.
            marks_->slots[depth_].store(nullptr, std::memory_order_release);
        } else {
            UnmarkDeep();
        }
    }
    // Tied to the thread and the nesting depth it was made at.
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;

    InterfaceBase* get() const { return device_; }
    InterfaceBase* operator->() const { return device_; }
    InterfaceBase& operator*() const { return *device_; }
    explicit operator bool() const { return device_ != nullptr; }

    // True while a DeviceRef of any thread (but the caller's, with
    // `except_this_thread`) names `device`.  Exact for an interface no new
    // DeviceRef can reach any more (taken out of the open-device table
    // before the question); for one still reachable, it answers for the
    // calls marked before the question (an interface asks it after it
    // replaced what those calls may still be using).
    static bool InUse(const InterfaceBase* device, bool except_this_thread = false);

    // For the open-device table's lock, which notes its lookups in the same
    // records (t_deviceRefMarks): the heavy half of the fence the lookups'
    // light stores pair with (InUse issues it first too); whether a thread
    // but the caller is looking an interface up in `table`.
    static void FenceEveryThread();
    static bool LookingUp(const void* table);

    // For tests: from now on the process-wide barrier fails, as it would
    // under a filter an application installs after the library loaded
    // (with `fallback_too`, so does the one run when light marks end);
    // Restore goes back to the choice made at load, once no other thread
    // marks or looks up.
    static void FailBarrierForTests(bool fallback_too = false);
    static void RestoreBarrierForTests();

private:
    friend class DeviceManager;
    // Marks `device` (may be null) as in use by this thread.  Made while the
    // open-device lock is held, so whoever takes the device out of the table
    // afterwards and then asks InUse sees the mark.
    explicit DeviceRef(InterfaceBase* device) : device_(device) {
        if (device_ == nullptr) {
            return;
        }
        marks_ = t_deviceRefMarks != nullptr ? t_deviceRefMarks : AttachThisThread();
        depth_ = marks_->depth++;
        if (depth_ < DeviceRefThreadMarks::kSlots) {
            // The call's reads of what the interface publishes must come
            // after the mark, so that a thread that replaces what a call may
            // read (an interface's device object) and then asks InUse either
            // sees the mark or the call reads the replacement: a store then
            // a load here, a store then a load there.  Each side needs a full
            // fence between the two.  With the kernel's barrier, InUse has it
            // run on every running thread of the process, so the mark is a
            // plain store and only the compiler is kept from moving the
            // call's loads above it; without, the mark is fenced here.  The
            // flag is read after the mark (EndLightMarks says why).
            // Release: a later InUse that reads this slot (this mark, or the
            // next one) sees the thread's earlier calls ended.
            marks_->slots[depth_].store(device_, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!g_deviceRefLightMarks.load(std::memory_order_seq_cst)) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
            }
        } else {
            MarkDeep();
        }
    }
    // The rare paths, out of line.
    static DeviceRefThreadMarks* AttachThisThread();
    void MarkDeep();
    void UnmarkDeep();

    InterfaceBase* device_ = nullptr;
    DeviceRefThreadMarks* marks_ = nullptr;
    int depth_ = 0;  // this call's slot in marks_
};

}  // namespace FQAPI
