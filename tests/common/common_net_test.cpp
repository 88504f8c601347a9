// Address checks and the wall clock: no sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/common/common_net.h"

namespace {

TEST(CheckIpFormat, AcceptsFourDottedParts) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The value of a part is limited, not its number of digits, so "0001" passes and "256" does
    // not. 4294967297 is 2^32 + 1 and would pass as 1 if the sum wrapped at 32 bits. Blanks and
    // signs are refused, unlike in the netmask check.
    const Case cases[] = {
        {"1.2.3.4", true},    {"0.0.0.0", true},    {"01.002.3.4", true},        {"255.255.255.255", true},
        {"0001.2.3.4", true}, {"1.2.3.4.", false},  {".1.2.3.4", false},         {"1.2..3.4", false},
        {"1.2.3", false},     {"1.2.3.4.5", false}, {"256.1.1.1", false},        {"1.2.3.999", false},
        {"a.1.2.3", false},   {" 1.2.3.4", false},  {"1.2.3.4 ", false},         {"", false},
        {"1.2.3.-4", false},  {"+1.2.3.4", false},  {"4294967297.1.1.1", false}, {"1.2.3.0x1", false},
        {"...", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FQAPI::CheckIpFormat(c.text), c.valid) << '"' << c.text << '"';
    }
    // A null pointer is a valid argument and counts as a malformed address.
    EXPECT_FALSE(FQAPI::CheckIpFormat(nullptr));
}

TEST(CheckNetmaskValid, AcceptsOnlyContiguousMasks) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The one bits must be unbroken from the top: 254 is 11111110 and passes as the last part,
    // while 1 is 00000001 and leaves a gap. All zeros and all ones are both accepted. The
    // twenty-digit part exceeds 64 bits and must be refused, not wrapped into range.
    const Case cases[] = {
        {"255.255.255.0", true},
        {"255.255.240.0", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"128.0.0.0", true},
        {"255.255.255.254", true},
        {"255.0.255.0", false},
        {"0.255.255.255", false},
        {"255.255.255", false},
        {"255.255.255.0.0", false},
        {"256.255.255.0", false},
        {"255.255.255.-1", false},
        {"255..255.0", false},
        {"255.255.x.0", false},
        {"", false},
        {"255.255.255.0.", false},
        {"99999999999999999999.0.0.0", false},
        // Read as strtol reads: blanks and one sign before, anything after the number.
        {" 255.255.255.0", true},
        {"255 .255.255.0", true},
        {"+255.255.255.0x", true},
        {"255.255.255.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FQAPI::CheckNetmaskValid(c.text), c.valid) << '"' << c.text << '"';
    }
}

// Names other than "localhost" are resolved only inside a test namespace
// (common_net_netns_test.cpp): the lookup would leave the machine.
TEST(ParseIpv4, TextsAndLocalhost) {
    // A recognisable start value, to show that a failed parse does not write to the integer.
    uint32_t address = 0x11111111;
    EXPECT_FALSE(FQAPI::ParseIpv4("", address));
    EXPECT_EQ(address, 0x11111111u);
    ASSERT_TRUE(FQAPI::ParseIpv4("10.0.0.5", address));
    // The first octet is in the highest byte: 10 is 0x0A and 5 is 0x05. The value is in host
    // order, not network order.
    EXPECT_EQ(address, 0x0A000005u);
    ASSERT_TRUE(FQAPI::ParseIpv4("localhost", address));
    EXPECT_EQ(address, 0x7F000001u);
}

TEST(WallClock, MillisecondsAndMicrosecondsAgreeAndCountFrom1970) {
    const int64_t before =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Read between two samples of the system clock, microseconds first. As ms is taken later, it
    // cannot be below us / 1000, provided the clock is not set back during the test.
    const int64_t us = get_time_us();
    const int64_t ms = get_time_ms();
    const int64_t after =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_GE(us, before);
    EXPECT_LE(us, after);
    EXPECT_GE(ms, us / 1000);
    EXPECT_LE(ms, after / 1000);
    // 2020-01-01 in milliseconds: a count since the start of the process would be far smaller.
    EXPECT_GT(ms, int64_t{1577836800000});
}

TEST(CheckIsSmoothNetWork, LoopbackCameraChoosesLoopbackWhateverTheAdapters) {
    for (const char* camera : {"127.0.0.1", "x127.0.0.1:3956"}) {
        std::string local = "10.1.2.3";
        EXPECT_TRUE(FQAPI::CheckIsSmoothNetWork(local, camera, "255.0.0.0")) << camera;
        EXPECT_EQ(local, "127.0.0.1");
    }
}

}  // namespace
