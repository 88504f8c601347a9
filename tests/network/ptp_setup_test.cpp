// The master's set-up and bookkeeping as pure functions: no sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/network/ptp.h"

namespace {

using std::chrono::milliseconds;

// Periods below 2, negative ones included, are raised to 2. From there the waits grow by 500 ms
// until they reach the longest period and stay at it.
TEST(PtpSetup, LongestPeriodAndGrowth) {
    EXPECT_EQ(PtpLongestPeriod(0), 2);
    EXPECT_EQ(PtpLongestPeriod(1), 2);
    EXPECT_EQ(PtpLongestPeriod(-3), 2);
    EXPECT_EQ(PtpLongestPeriod(2), 2);
    EXPECT_EQ(PtpLongestPeriod(5), 5);

    struct {
        int8_t max_period;
        std::vector<int> waits_ms;
    } const cases[] = {
        {5, {500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5000, 5000}},
        {2, {500, 1000, 1500, 2000, 2000, 2000}},
    };
    for (const auto& c : cases) {
        // The period is compared before it grows, so the first entry of a row is the starting
        // period itself.
        milliseconds period = Ptp::kFirstPeriod;
        for (size_t i = 0; i < c.waits_ms.size(); ++i) {
            EXPECT_EQ(period.count(), c.waits_ms[i]) << "max " << int(c.max_period) << " wait " << i;
            period = PtpNextPeriod(period, c.max_period);
        }
    }
}

// The 192.168.100 address wins although it is neither first nor last; without a 192.168 address
// the second of the two is taken, and an empty list gives an empty text.
TEST(PtpSetup, ChoiceOfLocalAddress) {
    EXPECT_EQ(PtpChooseLocalIp({"10.0.0.5", "192.168.100.7", "192.168.1.2"}), "192.168.100.7");
    EXPECT_EQ(PtpChooseLocalIp({"10.0.0.5", "172.16.0.3"}), "172.16.0.3");
    EXPECT_EQ(PtpChooseLocalIp({}), "");
}

// The number is read after the last dot and stops at the first character that does not fit: " 7x"
// gives 7 and "-4" stays negative. No digits or too large a number give 0, while a text without
// dots gives 28.
TEST(PtpSetup, MasterNumber) {
    struct {
        const char* ip;
        int number;
    } const cases[] = {
        {"192.168.1.23", 23}, {"10.0.0.255", 255}, {"192.168.100.5", 5}, {"localhost", 28}, {"", 28},
        {"1.2.3. 7x", 7},     {"1.2.3.-4", -4},    {"1.2.3.", 0},        {"1.2.3.abc", 0},  {"1.2.3.99999999999", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PtpMasterNumber(c.ip), c.number) << c.ip;
    }
}

TEST(PtpSetup, ClockIdentityFromTheAdapterMac) {
    const std::map<std::string, std::vector<std::string>> adapters = {
        {"", {"10.9.9.9"}},
        {"0a:1b:2c:3d:4e:5f", {"192.168.1.23", "10.1.1.1"}},
        {"0a:1b:2c:3d:4e:60", {"10.1.1.1"}},
    };
    EXPECT_EQ(PtpMacForAddress(adapters, "10.1.1.1", Ptp::kDefaultMac), "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(PtpMacForAddress(adapters, "192.168.1.23", Ptp::kDefaultMac), "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(PtpMacForAddress(adapters, "172.16.0.1", Ptp::kDefaultMac), Ptp::kDefaultMac);

    struct {
        std::string mac;
        std::string identity;
    } const cases[] = {
        {"0a:1b:2c:3d:4e:5f", "0a1b2cFFFE3d4e5f"},
        {"0A:1B:2C:3D:4E:5F", "0A1B2CFFFE3D4E5F"},
        {Ptp::kDefaultMac, "025A51FFFE000001"},
        {"", std::string("\0\0\0\0\0\0FFFE\0\0\0\0\0\0", 16)},  // an adapter without a MAC
        {"0a:1b", std::string("0a1b\0\0FFFE\0\0\0\0\0\0", 16)},
        {"0a:1b:2c:3d:4e:5f:70:81", "0a1b2cFFFE3d4e5f"},
    };
    for (const auto& c : cases) {
        char identity[kPtpClockIdentityTextLength];
        // Filling with 'x' shows that all 16 characters are written, also where a short MAC leaves
        // zeros.
        std::fill(std::begin(identity), std::end(identity), 'x');
        PtpClockIdentityFromMac(c.mac, identity);
        // Built with an explicit length, since the identity has no closing zero and may contain
        // zero characters.
        EXPECT_EQ(std::string(identity, sizeof identity), c.identity) << c.mac;
    }
}

DelayReqRecord Request(uint16_t sequence) {
    DelayReqRecord record;
    record.sync_seq_id = sequence;
    return record;
}

// Empties the queue and returns the sequence numbers in the order the callback saw them.
std::vector<uint16_t> Drain(DelayReqQueue& queue) {
    std::vector<uint16_t> sequences;
    queue.drain([&](const DelayReqRecord& r) { sequences.push_back(r.sync_seq_id); });
    return sequences;
}

TEST(PtpSetup, DelayReqQueueKeepsOrderAndCapsAFlood) {
    DelayReqQueue queue(4);
    for (uint16_t i = 1; i <= 3; ++i) {
        queue.push(Request(i));
    }
    EXPECT_EQ(Drain(queue), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(Drain(queue).empty());

    // Full: the oldest make room, and are counted.
    for (uint16_t i = 1; i <= 10; ++i) {
        queue.push(Request(i));
    }
    // Ten pushes into four places: 1 to 6 are dropped and 7 to 10 remain.
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue.dropped(), 6u);
    EXPECT_EQ(Drain(queue), (std::vector<uint16_t>{7, 8, 9, 10}));

    // Wrapped around the ring and still in order.
    queue.push(Request(11));
    queue.push(Request(12));
    EXPECT_EQ(Drain(queue), (std::vector<uint16_t>{11, 12}));
    // Draining does not reset the count of dropped requests.
    EXPECT_EQ(queue.dropped(), 6u);

    DelayReqQueue master_sized(Ptp::kMaxPendingDelayReq);
    for (int i = 0; i < 1000; ++i) {
        master_sized.push(Request(static_cast<uint16_t>(i)));
    }
    EXPECT_EQ(master_sized.size(), Ptp::kMaxPendingDelayReq);
    EXPECT_EQ(master_sized.dropped(), 1000u - Ptp::kMaxPendingDelayReq);
}

}  // namespace
