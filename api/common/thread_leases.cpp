#include "api/common/thread_leases.h"

namespace FQAPI {

ThreadLeases::Lease ThreadLeases::Take() {
    auto* entry = new Entry;
    entry->owner.store(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->serial = taken_++;
        held_.insert(entry);
    }
    Lease lease;
    lease.entry_ = std::shared_ptr<Entry>(entry, &ThreadLeases::Release);
    return lease;
}

ThreadLeases::~ThreadLeases() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry* entry : held_) {
        entry->owner.store(nullptr);
    }
}

void ThreadLeases::Release(Entry* entry) {
    if (ThreadLeases* owner = entry->owner.load()) {
        owner->Give(entry);
    } else {
        delete entry;
    }
}

void ThreadLeases::Lease::HeldBy(std::thread::id holder) const {
    ThreadLeases* owner = entry_ ? entry_->owner.load() : nullptr;
    if (owner != nullptr) {
        // A wait may have begun before: the holder may be the thread waiting
        // (ended from its first callback), whose wait leaves this lease out now.
        std::lock_guard<std::mutex> lock(owner->mutex_);
        entry_->holder = holder;
        owner->given_.notify_all();
    }
}

void ThreadLeases::Give(Entry* entry) {
    // Notified under the lock: the waiter may destroy this object as soon as
    // it sees the lease gone, and this is the thread's last touch of it.
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(entry);
    delete entry;
    given_.notify_all();
}

void ThreadLeases::Wait() { WaitTakenBefore(UINT64_MAX); }

uint64_t ThreadLeases::Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

void ThreadLeases::WaitTakenBefore(uint64_t mark) {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    given_.wait(lock, [&] {
        for (const Entry* entry : held_) {
            if (entry->serial < mark && entry->holder != me) {
                return false;
            }
        }
        return true;
    });
}

std::size_t ThreadLeases::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

}  // namespace FQAPI
