#include "api/manager/device_ref.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "api/common/thread_safety.h"

namespace FQAPI {

namespace {

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0U, 0); }

// Chosen once, as the library loads: light marks only where the kernel both
// offers the expedited private barrier and lets this process register for
// it (an older kernel or a seccomp filter may refuse either).
const bool g_lightMarksChosen = [] {
    const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
    const bool light = commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                       Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    g_deviceRefLightMarks.store(light, std::memory_order_seq_cst);
    return light;
}();

std::atomic<DeviceRefThreadMarks*> g_threads{nullptr};

// Marks of calls nested deeper than a thread's slots, with their thread.
// Heap-held and never freed, so calls made while the process's statics are
// destroyed still find it.
struct DeepMarks {
    Mutex mutex;
    std::vector<std::pair<const DeviceRefThreadMarks*, const InterfaceBase*>> marks GUARDED_BY(mutex);
};
DeepMarks& Deep() {
    static DeepMarks* deep = new DeepMarks;
    return *deep;
}

// Gives the thread's record back when the thread ends; by then it holds no
// DeviceRef, so its slots are empty.
struct GiveBackAtThreadExit {
    ~GiveBackAtThreadExit() {
        if (t_deviceRefMarks != nullptr) {
            t_deviceRefMarks->taken.store(false, std::memory_order_release);
            t_deviceRefMarks = nullptr;
        }
    }
};

DeviceRefThreadMarks* TakeRecord() {
    for (DeviceRefThreadMarks* marks = g_threads.load(std::memory_order_acquire); marks != nullptr;
         marks = marks->next) {
        bool expected = false;
        if (!marks->taken.load(std::memory_order_relaxed) &&
            marks->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return marks;
        }
    }
    auto* marks = new DeviceRefThreadMarks;
    marks->next = g_threads.load(std::memory_order_relaxed);
    while (!g_threads.compare_exchange_weak(marks->next, marks, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return marks;
}

}  // namespace

// Where marks are light, the kernel runs a full barrier on every other
// thread of the process that is running now (one that is not has been
// through the scheduler's, which is one too).  So for every thread that
// stored a mark and then loads what this thread stored before calling this:
// either the mark was stored before that barrier and the loads after this
// call see it, or the thread's loads come after the barrier and see this
// thread's stores.  The flag is read after those stores: a thread that
// found it set when it marked is then seen to have, as the flag only ever
// goes from false to true.
void DeviceRef::FenceEveryThread() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_deviceRefLightMarks.load(std::memory_order_seq_cst)) {
        (void)Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

bool DeviceRef::LookingUp(const void* table) {
    const DeviceRefThreadMarks* self = t_deviceRefMarks;
    for (const DeviceRefThreadMarks* marks = g_threads.load(std::memory_order_acquire); marks != nullptr;
         marks = marks->next) {
        if (marks != self && marks->looking_up.load(std::memory_order_acquire) == table) {
            return true;
        }
    }
    return false;
}

DeviceRefThreadMarks* DeviceRef::AttachThisThread() {
    static thread_local GiveBackAtThreadExit give_back;
    (void)give_back;
    t_deviceRefMarks = TakeRecord();
    return t_deviceRefMarks;
}

void DeviceRef::MarkDeep() {
    DeepMarks& deep = Deep();
    MutexLock lock(deep.mutex);
    deep.marks.emplace_back(marks_, device_);
}

void DeviceRef::UnmarkDeep() {
    DeepMarks& deep = Deep();
    MutexLock lock(deep.mutex);
    const auto mark =
        std::make_pair(static_cast<const DeviceRefThreadMarks*>(marks_), static_cast<const InterfaceBase*>(device_));
    const auto found = std::find(deep.marks.rbegin(), deep.marks.rend(), mark);
    if (found != deep.marks.rend()) {
        deep.marks.erase(std::next(found).base());
    }
}

bool DeviceRef::InUse(const InterfaceBase* device, bool except_this_thread) {
    FenceEveryThread();
    const DeviceRefThreadMarks* skipped = except_this_thread ? t_deviceRefMarks : nullptr;
    for (const DeviceRefThreadMarks* marks = g_threads.load(std::memory_order_acquire); marks != nullptr;
         marks = marks->next) {
        if (marks == skipped) {
            continue;
        }
        for (const auto& slot : marks->slots) {
            if (slot.load(std::memory_order_seq_cst) == device) {
                return true;
            }
        }
    }
    DeepMarks& deep = Deep();
    MutexLock lock(deep.mutex);
    return std::any_of(deep.marks.begin(), deep.marks.end(), [&](const auto& mark) {
        return mark.second == device && (skipped == nullptr || mark.first != skipped);
    });
}

}  // namespace FQAPI
