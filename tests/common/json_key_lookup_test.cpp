/*
 * Exercises findJsonValueByKey on small JSON texts built in each test and checks three results
 * together: the returned flag, the output variable and the captured log. Output variables start at
 * a sentinel such as 77 or 42, so a write on a failed or presence-only lookup shows up. A fresh
 * LogCapture is made before the calls whose lines it counts. LogHead rebuilds the fixed start of
 * the error line, and OneLine or NoLine compares the capture with it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/common/common_json.h"
#include "tests/common/log_expect.h"
#include "tests/support/log_capture.h"

namespace {

using FQAPI::findJsonValueByKey;
using zqtest::LogCapture;
using zqtest::NoLine;
using zqtest::OneLine;

// Text and key are joined without a separator, as the logged line has them, so a change to that
// format has to be made here too.
std::string LogHead(const std::string& text, const std::string& key) {
    return "json:" + text + "key:" + key + "json pasrse rec exception: ";
}

TEST(JsonKeyLookup, FindsTopLevelMembersOnly) {
    const std::string text = R"({"unified_depth":true,"inner":{"x":1.5},"list":[{"x":2}]})";
    LogCapture capture;
    bool flag = false;
    EXPECT_TRUE(findJsonValueByKey(text, "unified_depth", &flag, false));
    EXPECT_TRUE(flag);

    flag = false;
    // Key comparison is case-sensitive: a capital U makes this a different key, and a missing key
    // is reported by the return value without a log line.
    EXPECT_FALSE(findJsonValueByKey(text, "Unified_depth", &flag, false));
    double x = -1;
    EXPECT_FALSE(findJsonValueByKey(text, "x", &x, false));
    // An array or a bare number at the top has no members, so the lookup is a quiet false, even
    // when only presence is asked for.
    EXPECT_FALSE(findJsonValueByKey(std::string(R"([{"x":1}])"), "x", &x, false));
    EXPECT_FALSE(findJsonValueByKey(std::string("3"), "x", &x, true));
    EXPECT_FALSE(flag);
    EXPECT_EQ(x, -1);
    EXPECT_TRUE(NoLine(capture));
}

TEST(JsonKeyLookup, PresenceOnlyLeavesTheValueAlone) {
    const std::string text = R"({"StartBuildMap":null,"SetOdom":{"x":1},"timestamp":"now"})";
    LogCapture capture;
    // Presence ignores the member's type: null, an object and a string are each found through an
    // int64_t pointer, with no conversion tried and no error logged.
    for (const char* key : {"StartBuildMap", "SetOdom", "timestamp"}) {
        int64_t value = 77;
        EXPECT_TRUE(findJsonValueByKey(text, key, &value, true)) << key;
        EXPECT_EQ(value, 77);
    }
    // With the last argument true the output pointer may be null; the template argument is then
    // spelled out, since nullptr gives nothing to deduce it from.
    EXPECT_TRUE(findJsonValueByKey<bool>(text, "SetOdom", nullptr, true));
    EXPECT_FALSE(findJsonValueByKey<bool>(text, "StopBuildMap", nullptr, true));
    EXPECT_TRUE(NoLine(capture));
}

TEST(JsonKeyLookup, ConversionsTable) {
    // Integers are cut toward zero, so -2.9 gives -2. The largest unsigned 64-bit value keeps its
    // bits and reads back as -1.
    const struct {
        const char* member;
        bool has_double;
        double as_double;
        bool has_int;
        int64_t as_int;
    } cases[] = {
        {"3", true, 3.0, true, 3},
        {"-2.9", true, -2.9, true, -2},
        {"2.9", true, 2.9, true, 2},
        {"1720000000123", true, 1720000000123.0, true, 1720000000123},
        {"-9223372036854775808", true, -9223372036854775808.0, true, INT64_MIN},
        {"18446744073709551615", true, 18446744073709551615.0, true, -1},
        {"1e300", true, 1e300, true, INT64_MAX},
        {"true", false, 0, false, 0},
        {"\"3\"", false, 0, false, 0},
        {"null", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const std::string text = std::string(R"({"x":)") + c.member + "}";
        LogCapture capture;
        double as_double = 42.0;
        EXPECT_EQ(findJsonValueByKey(text, "x", &as_double, false), c.has_double);
        EXPECT_EQ(as_double, c.has_double ? c.as_double : 42.0);
        int64_t as_int = 42;
        EXPECT_EQ(findJsonValueByKey(text, "x", &as_int, false), c.has_int);
        if (c.member != std::string("1e300")) {  // out of range: any value will do
            EXPECT_EQ(as_int, c.has_int ? c.as_int : 42);
        }
        bool as_bool = false;
        EXPECT_EQ(findJsonValueByKey(text, "x", &as_bool, false), c.member == std::string("true"));
        EXPECT_EQ(as_bool, c.member == std::string("true"));
        // Each failed conversion logs one line: "3" fails only as bool and gives 1, "true" fails
        // as double and as integer and gives 2, and null fails all three.
        EXPECT_EQ(capture.Count(el::Level::Error, LogHead(text, "x")),
                  (c.has_double ? 0 : 1) + (c.has_int ? 0 : 1) + (c.member == std::string("true") ? 0 : 1))
            << capture.Dump();
    }
}

TEST(JsonKeyLookup, TypeFailuresNameTheType) {
    const std::string one = R"({"unified_depth":1})";
    {
        LogCapture capture;
        // Starts as true because the member is the number 1: neither a conversion nor a reset to
        // false could pass unnoticed.
        bool flag = true;
        EXPECT_FALSE(findJsonValueByKey(one, "unified_depth", &flag, false));
        EXPECT_TRUE(flag);
        EXPECT_TRUE(
            OneLine(capture, el::Level::Error, LogHead(one, "unified_depth"), "type must be boolean, but is number"));
    }
    const std::string yes = R"({"x":true})";
    {
        LogCapture capture;
        double x = 5;
        EXPECT_FALSE(findJsonValueByKey(yes, "x", &x, false));
        EXPECT_EQ(x, 5);
        EXPECT_TRUE(OneLine(capture, el::Level::Error, LogHead(yes, "x"), "type must be number, but is boolean"));
    }
}

TEST(JsonKeyLookup, WholeTextMustBeOneValue) {
    const struct {
        std::string text;
        bool found;
    } cases[] = {
        {"{\"theta\":0.5} \n\t", true},
        {"{\"theta\":0.5}x", false},
        {"{\"theta\":0.5}{}", false},
        {"{\"theta\":0.5 /* no comments */}", false},
        {"", false},
        {"{\"theta\":", false},
    };
    // Trailing white space is accepted, but anything else after the value rejects the whole text,
    // even though "theta" was already complete.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture capture;
        double theta = -7;
        EXPECT_EQ(findJsonValueByKey(c.text, "theta", &theta, false), c.found);
        EXPECT_EQ(theta, c.found ? 0.5 : -7);
        if (c.found) {
            EXPECT_TRUE(NoLine(capture));
        } else {
            // No tail is given, so the parser's own wording, which differs between these inputs,
            // is left open.
            EXPECT_TRUE(OneLine(capture, el::Level::Error, LogHead(c.text, "theta")));
        }
    }
}

}  // namespace
