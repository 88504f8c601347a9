// The threads that may still touch an object: each of its threads holds a
// lease until its last touch of the object.  A thread told to end from its
// own callback (the application stops or closes its device there) cannot
// join itself; it is detached instead and keeps running to the end of its
// body, so the object's destructor waits for its lease before anything of
// the object goes.  The wait leaves out the leases of the thread that runs
// the destructor (an application that ends the process from a callback:
// that thread never comes back to the object).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace FQAPI {

class ThreadLeases {
    struct Entry;

public:
    // One lease; its copies share it, and it is given back when the last
    // copy goes.  Copies may live in function objects a thread runs.
    class Lease {
    public:
        Lease() = default;
        // The thread that holds the lease (called by the thread that starts
        // it, once the thread exists).
        void HeldBy(std::thread::id holder) const;

    private:
        friend class ThreadLeases;
        std::shared_ptr<Entry> entry_;
    };

    ThreadLeases() = default;
    // Leases still held then are the destroying thread's own (see Wait):
    // they are let go of, and given back to nobody.
    ~ThreadLeases();
    ThreadLeases(const ThreadLeases&) = delete;
    ThreadLeases& operator=(const ThreadLeases&) = delete;

    // A new lease, counted until its last copy goes.
    Lease Take();
    // Waits until every lease is given back but those the calling thread holds.
    void Wait();
    // What Take has handed out so far; WaitTakenBefore(Mark()) waits for
    // those leases only (as Wait does), not for any taken later.
    uint64_t Mark();
    void WaitTakenBefore(uint64_t mark);
    // Leases not given back yet.
    std::size_t Count();

private:
    struct Entry {
        std::atomic<ThreadLeases*> owner{nullptr};  // null once the owner is gone
        std::thread::id holder;                     // under the owner's mutex_
        uint64_t serial = 0;                        // from 0, in the order taken
    };
    static void Release(Entry* entry);
    void Give(Entry* entry);

    std::mutex mutex_;
    std::condition_variable given_;
    std::set<Entry*> held_;  // under mutex_
    uint64_t taken_ = 0;     // under mutex_
};

}  // namespace FQAPI
