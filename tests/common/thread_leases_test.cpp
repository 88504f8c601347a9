#include "api/common/thread_leases.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/within.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::ThreadLeases;

// True once the thread whose id `tid` receives sleeps (state S in /proc),
// false when that has not happened within 10 s.
bool SleepsSoon(const std::atomic<pid_t>& tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (tid.load() != 0) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t name_end = text.rfind(')');
            if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') {
                return true;
            }
        }
        std::this_thread::yield();
    }
    return false;
}

// A thread may wait for the leases before the thread that started it has
// named it the holder of its own (its object ended from its first
// callback): naming it wakes the wait, which now leaves that lease out.
TEST(ThreadLeases, NamingTheHolderWakesAWaitThatNowLeavesItsLeaseOut) {
    ThreadLeases leases;
    ThreadLeases::Lease lease = leases.Take();
    std::atomic<pid_t> tid{0};
    std::promise<void> waited;
    std::future<void> done = waited.get_future();
    std::thread holder([&leases, &tid, &waited, lease] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        leases.Wait();
        waited.set_value();
    });
    const bool waiting = SleepsSoon(tid);  // in the wait, its own lease not yet named its own
    lease.HeldBy(holder.get_id());
    const bool woke = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!woke) {
        leases.Take();  // a lease given back wakes the wait too: the way out when naming did not
    }
    done.wait();
    holder.join();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(woke);
}

TEST(ThreadLeases, WaitTakenBeforeAMarkLeavesLaterLeases) {
    // Left behind when the wait hangs: its thread still uses them.
    auto leases = std::make_shared<ThreadLeases>();
    auto before = std::make_shared<ThreadLeases::Lease>(leases->Take());
    const uint64_t mark = leases->Mark();
    auto after = std::make_shared<ThreadLeases::Lease>(leases->Take());
    EXPECT_EQ(leases->Mark(), mark + 1);
    std::thread giver([before]() mutable { *before = ThreadLeases::Lease(); });
    giver.join();
    before.reset();
    const bool returned = zqtest::Within(10s, [leases, mark] { leases->WaitTakenBefore(mark); });
    if (!returned) {
        ADD_FAILURE() << "waited for a lease taken after the mark";
        new std::shared_ptr<ThreadLeases>(leases);
        return;
    }
    EXPECT_EQ(leases->Count(), 1u);
    after.reset();
    EXPECT_EQ(leases->Count(), 0u);
    leases->Wait();
}

}  // namespace
