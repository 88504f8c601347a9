/*
 * Checks the builder of GVCP command headers: the byte layout, the sequence of request ids and
 * their uniqueness across threads. The ids come from one counter shared by the whole process, so a
 * test that needs exact values runs in a fresh child process, and the others accept whatever id
 * comes next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "api/manager/gvcp_header.h"

namespace {

using FQAPI::MakeGvcpHeader;

TEST(GvcpHeader, Layout) {
    // The arguments are the command, the payload length and the flag byte. Command and length are
    // stored high byte first. The id in bytes 6 and 7 depends on earlier calls, so just the first
    // six bytes are compared with fixed values.
    const FQAPI::GvcpHeader write = MakeGvcpHeader(0x0082, 8, 0x01);
    const uint8_t expected[6] = {0x42, 0x01, 0x00, 0x82, 0x00, 0x08};
    EXPECT_TRUE(std::equal(expected, expected + 6, write.bytes));
    EXPECT_EQ(write.RequestId(), (write.bytes[6] << 8) | write.bytes[7]);

    const FQAPI::GvcpHeader force = MakeGvcpHeader(0x0004, 56, 0x01);
    EXPECT_EQ(force.bytes[4], 0x00);
    EXPECT_EQ(force.bytes[5], 0x38);
    // 40 pairs of 8 bytes make 320, or 0x0140, which shows that the high length byte is filled.
    const FQAPI::GvcpHeader pairs = MakeGvcpHeader(0x0082, 40 * 8, 0x01);
    EXPECT_EQ(pairs.bytes[4], 0x01);
    EXPECT_EQ(pairs.bytes[5], 0x40);
}

// Run in a re-executed child, so the process-wide counter is fresh.
TEST(GvcpHeaderDeathTest, IdsRunFromOneAndWrapPastZeroAndFFFF) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (MakeGvcpHeader(0x0002, 0, 0x01).RequestId() != 1) {
                // A different exit code for each check tells which one failed in the child.
                std::exit(1);
            }
            for (int expected = 2; expected <= 65534; ++expected) {
                if (MakeGvcpHeader(0x0080, 4, 0x01).RequestId() != expected) {
                    std::exit(2);
                }
            }
            for (int round = 0; round < 3; ++round) {
                // A round takes 65534 ids, 1 and then 2 to 65534, so the next round has to start
                // at 1 again.
                if (MakeGvcpHeader(0x0080, 4, 0x01).RequestId() != 1) {
                    std::exit(3);
                }
                for (int i = 2; i <= 65534; ++i) {
                    const uint16_t id = MakeGvcpHeader(0x0080, 4, 0x01).RequestId();
                    if (id == 0 || id == 0xFFFF) {
                        std::exit(4);
                    }
                }
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GvcpHeader, ConcurrentCallersNeverShareAnId) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 6000;  // 48000 ids: less than one pass of the counter
    std::vector<std::vector<uint16_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            // Each thread fills its own vector, so no lock is needed.
            ids[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(MakeGvcpHeader(0x0080, 4, 0x01).RequestId());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<uint16_t> seen;
    for (const auto& list : ids) {
        for (uint16_t id : list) {
            EXPECT_NE(id, 0);
            EXPECT_NE(id, 0xFFFF);
            seen.insert(id);
        }
    }
    // A wrap inside the run could repeat ids only if more than 65534 were taken.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
