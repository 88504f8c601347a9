#include "api/manager/device_ref.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "api/common/logging.h"
#include "api/common/thread_safety.h"

namespace FQAPI {

namespace {

// For tests (DeviceRef::FailBarrierForTests): 1 fails the expedited
// barrier, 2 the fallback's too.
std::atomic<int> g_failBarrier{0};

long Membarrier(int command) {
    const int fail = g_failBarrier.load(std::memory_order_relaxed);
    if ((command == MEMBARRIER_CMD_PRIVATE_EXPEDITED && fail >= 1) || (command == MEMBARRIER_CMD_GLOBAL && fail >= 2)) {
        errno = EPERM;
        return -1;
    }
    return syscall(__NR_membarrier, command, 0U, 0);
}

// Light marks only where the kernel both offers the expedited private
// barrier and lets this process register for it (an older kernel or a
// seccomp filter may refuse either).
bool ChooseLightMarks() {
    const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
    return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// Chosen once, as the library loads.
const bool g_lightMarksChosen = [] {
    const bool light = ChooseLightMarks();
    g_deviceRefLightMarks.store(light, std::memory_order_seq_cst);
    return light;
}();

// False from just before light marks are turned off until the fallback
// barrier has run after that (EndLightMarks): until then a mark may have
// been a plain store that only a barrier pairs.
std::atomic<bool> g_everyMarkPaired{true};

// Serialises the end of light marks.  Never freed, as Deep() below.
Mutex& EndMutex() {
    static auto* mutex = new Mutex;
    return *mutex;
}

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
// DeviceRef, so its slots are empty.  A thread-specific key, not a
// thread_local object with a destructor: such an object keeps the library
// loaded past dlclose for as long as its thread lives (the application's
// main thread, which made calls, lives to the exit), so the unload would
// neither close the cameras nor stop their threads, and would happen at the
// exit instead, in the middle of the library's own teardown.  The key goes
// at unload, so no thread ending later calls into unloaded code.
void GiveBack(void* record) {
    static_cast<DeviceRefThreadMarks*>(record)->taken.store(false, std::memory_order_release);
    t_deviceRefMarks = nullptr;
}

class GiveBackKey {
public:
    GiveBackKey() { made_.store(pthread_key_create(&key_, &GiveBack) == 0); }
    ~GiveBackKey() {
        if (made_.exchange(false)) {
            pthread_key_delete(key_);
        }
    }
    GiveBackKey(const GiveBackKey&) = delete;
    GiveBackKey& operator=(const GiveBackKey&) = delete;

    // Without a key (the process ran out of them) the record stays taken
    // when the thread ends.
    void Hold(DeviceRefThreadMarks* record) const {
        if (made_.load()) {
            pthread_setspecific(key_, record);
        }
    }

private:
    pthread_key_t key_{};
    std::atomic<bool> made_{false};  // false again once the library's statics go
};
const GiveBackKey g_giveBackKey;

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

// The expedited barrier failed although this process registered for it
// (something the application installed later refuses it, or the kernel
// ran short).  Marks are fenced from here on, and one barrier of every
// thread run after the flag is off pairs every mark (and lookup note,
// DeviceTableLock) made before: a thread reads the flag after it stored
// its mark, so a thread that found it still on read it before that
// barrier reached it, and so stored its mark before too; the barrier makes
// that mark seen by any thread that looks after it.
// (With the flag read before the mark instead, a thread delayed between
// the two would store a plain mark after any number of barriers.)  The
// fallback is the kernel's system-wide barrier, slow (it waits for every
// CPU to pass through a quiescent state) but unregistered.  A page whose
// protection changes (a TLB shoot-down) is no barrier where the CPU
// invalidates remote TLBs without interrupting them, so there is nothing
// sound left if that fails too: stop rather than delete what a call uses.
void EndLightMarks(int error) {
    bool paired = false;
    int fallback_error = 0;
    {
        MutexLock lock(EndMutex());
        if (!g_deviceRefLightMarks.load(std::memory_order_relaxed) &&
            g_everyMarkPaired.load(std::memory_order_relaxed)) {
            return;  // ended by another thread
        }
        g_everyMarkPaired.store(false, std::memory_order_relaxed);
        g_deviceRefLightMarks.store(false, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        paired = Membarrier(MEMBARRIER_CMD_GLOBAL) == 0;
        fallback_error = paired ? 0 : errno;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        g_everyMarkPaired.store(paired, std::memory_order_release);
    }
    if (!paired) {
        LOG(ERROR) << " DeviceRef: the process-wide memory barrier failed (errno " << error
                   << ") and so did the system-wide one (errno " << fallback_error
                   << "): calls in flight cannot be told from ended ones, stopping";
        std::abort();
    }
    LOG(WARNING) << " DeviceRef: the process-wide memory barrier failed (errno " << error
                 << "), every call's mark is fenced from now on";
}

}  // namespace

// Where marks are light, the kernel runs a full barrier on every other
// thread of the process that is running now (one that is not has been
// through the scheduler's, which is one too).  So for every thread that
// stored a mark and then loads what this thread stored before calling this:
// either the mark was stored before that barrier and the loads after this
// call see it, or the thread's loads come after the barrier and see this
// thread's stores.  Where they are not (the flag read off, and every mark
// made while it was on paired by EndLightMarks), every mark is fenced and
// the fence here is the other half.
void DeviceRef::FenceEveryThread() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_deviceRefLightMarks.load(std::memory_order_seq_cst)) {
        if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            return;
        }
        EndLightMarks(errno);
    } else if (!g_everyMarkPaired.load(std::memory_order_acquire)) {
        // Just turned off by another thread, which may still be pairing
        // the marks made before (it cleared this before it turned the flag
        // off): wait for it.
        EndLightMarks(0);
    }
}

void DeviceRef::FailBarrierForTests(bool fallback_too) { g_failBarrier.store(fallback_too ? 2 : 1); }

void DeviceRef::RestoreBarrierForTests() {
    MutexLock lock(EndMutex());
    g_failBarrier.store(0);
    g_deviceRefLightMarks.store(g_lightMarksChosen);
    g_everyMarkPaired.store(true);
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
    t_deviceRefMarks = TakeRecord();
    g_giveBackKey.Hold(t_deviceRefMarks);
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
