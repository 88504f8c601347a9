// Writer preference of the reader/writer guard.  Every wait is bounded;
// ordering is shown with latches and the lock's own counters, not sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "api/manager/zq_rwlock.h"

namespace {

using FQAPI::ZQ_ReadGuard;
using FQAPI::ZQ_RWLock;
using FQAPI::ZQ_WriteGuard;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;

// Spins (bounded) until `condition` holds.
template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Guards a test can hand to another thread or let go early.
std::shared_ptr<void> Read(ZQ_RWLock& lock) { return std::make_shared<ZQ_ReadGuard<>>(lock); }
std::shared_ptr<void> Write(ZQ_RWLock& lock) { return std::make_shared<ZQ_WriteGuard<>>(lock); }

TEST(RWGuard, TwoReadersTogetherAndAWriterWaitsForBoth) {
    ZQ_RWLock lock;
    auto first = Read(lock);
    auto second = Read(lock);
    EXPECT_EQ(lock.ActiveReaders(), 2);

    std::atomic<bool> writer_in{false};
    auto writer = std::async(std::launch::async, [&] {
        auto guard = Write(lock);
        writer_in = true;
    });
    ASSERT_TRUE(WaitFor([&] { return lock.Writers() == 1; }));
    first.reset();
    EXPECT_FALSE(writer_in.load());  // one reader still holds it
    second.reset();
    ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(writer_in.load());
}

TEST(RWGuard, PendingWriterHoldsOffNewReaders) {
    ZQ_RWLock lock;
    auto reader = Read(lock);
    std::promise<void> writer_has_lock;
    std::promise<void> release_writer;
    auto writer = std::async(std::launch::async, [&] {
        auto guard = Write(lock);
        writer_has_lock.set_value();
        release_writer.get_future().wait();
    });
    ASSERT_TRUE(WaitFor([&] { return lock.Writers() == 1; }));

    std::atomic<bool> late_reader_in{false};
    auto late_reader = std::async(std::launch::async, [&] {
        auto guard = Read(lock);
        late_reader_in = true;
    });
    // The late reader blocks although the lock is only read-held.
    EXPECT_EQ(late_reader.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(late_reader_in.load());

    reader.reset();
    ASSERT_EQ(writer_has_lock.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(late_reader_in.load());  // still behind the writer
    release_writer.set_value();
    ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(late_reader.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(late_reader_in.load());
}

TEST(RWGuard, WritersQueueAndReadersFollowTogether) {
    ZQ_RWLock lock;
    auto first_writer = Write(lock);

    std::promise<void> second_in;
    std::promise<void> release_second;
    auto second_writer = std::async(std::launch::async, [&] {
        auto guard = Write(lock);
        second_in.set_value();
        release_second.get_future().wait();
    });
    ASSERT_TRUE(WaitFor([&] { return lock.Writers() == 2; }));

    constexpr int kReaders = 4;
    std::atomic<int> readers_in{0};
    std::atomic<int> readers_together{0};
    std::vector<std::future<void>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::async(std::launch::async, [&] {
            auto guard = Read(lock);
            readers_in.fetch_add(1);
            // All readers are let in at once: each sees the others arrive.
            if (WaitFor([&] { return readers_in.load() == kReaders; })) {
                readers_together.fetch_add(1);
            }
        }));
    }
    auto second_future = second_in.get_future();
    EXPECT_EQ(second_future.wait_for(30ms), std::future_status::timeout);

    first_writer.reset();
    ASSERT_EQ(second_future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(readers_in.load(), 0);  // readers wait for the second writer too
    release_second.set_value();
    ASSERT_EQ(second_writer.wait_for(kWait), std::future_status::ready);
    for (auto& r : readers) {
        ASSERT_EQ(r.wait_for(kWait), std::future_status::ready);
    }
    EXPECT_EQ(readers_together.load(), kReaders);
}

TEST(RWGuard, ManyCyclesLeaveTheLockIdle) {
    ZQ_RWLock lock;
    std::atomic<long> shared_value{0};
    long plain_value = 0;  // written only under the write guard
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 4 == 0) {
                    auto guard = Write(lock);
                    ++plain_value;
                } else {
                    auto guard = Read(lock);
                    shared_value.fetch_add(plain_value >= 0 ? 1 : 0);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(plain_value, 8 * 500);
    EXPECT_EQ(lock.ActiveReaders(), 0);
    EXPECT_EQ(lock.Writers(), 0);
    EXPECT_FALSE(lock.WriterActive());
}

// Readers that meet no writer take no mutex (zq_rwlock.cpp): every hold is
// checked against the others, so a reader let in beside a writer, or two
// writers together, is counted whether or not a sanitizer watches.
TEST(RWGuard, ReadersNeverMeetAWriter) {
    ZQ_RWLock lock;
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        const bool writer = t < 4;
        threads.emplace_back([&, writer] {
            for (int i = 0; i < 100000; ++i) {
                if (writer) {
                    auto guard = Write(lock);
                    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) {
                        overlaps.fetch_add(1);
                    }
                    writers_inside.fetch_sub(1);
                } else {
                    auto guard = Read(lock);
                    readers_inside.fetch_add(1);
                    if (writers_inside.load() != 0) {
                        overlaps.fetch_add(1);
                    }
                    readers_inside.fetch_sub(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(lock.ActiveReaders(), 0);
    EXPECT_EQ(lock.Writers(), 0);
    EXPECT_FALSE(lock.WriterActive());
}

}  // namespace
