// The leases an object's threads hold: a wait for those taken before a mark
// leaves the later ones alone.
#include "api/common/thread_leases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/within.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::ThreadLeases;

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
