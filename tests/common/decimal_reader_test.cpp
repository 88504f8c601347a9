// The bounded decimal reader: atoi's reading without overflow, never past
// the end it is given.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "api/common/decimal_reader.h"

namespace {

using FQAPI::DecimalText;
using FQAPI::ReadDecimal;

// Leading white space and one sign are passed over, then digits are read up to the first other
// character. In the third row four blanks, the sign and two digits make 7 characters used and 2
// digits. Without a digit the end goes back to the very start, even after blanks or a sign. On
// overflow the value stays at the int64 limit, but the remaining digits are still consumed and
// counted.
TEST(ReadDecimal, ReadsAsAtoiDoes) {
    struct Case {
        const char* text;
        int64_t value;
        size_t digits;
        bool overflow;
        size_t used;  // characters up to the end of the number (0: none)
    };
    const Case cases[] = {
        {"0", 0, 1, false, 1},
        {"42", 42, 2, false, 2},
        {"  \t\n-17xyz", -17, 2, false, 7},
        {"+8", 8, 1, false, 2},
        {"007", 7, 3, false, 3},
        {"", 0, 0, false, 0},
        {"   ", 0, 0, false, 0},
        {"-", 0, 0, false, 0},
        {"+-1", 0, 0, false, 0},
        {"x12", 0, 0, false, 0},
        {"12 34", 12, 2, false, 2},
        {"9223372036854775807", INT64_MAX, 19, false, 19},
        {"9223372036854775808", INT64_MAX, 19, true, 19},
        {"-9223372036854775808", INT64_MIN, 19, false, 20},
        {"-9223372036854775809", INT64_MIN, 19, true, 20},
        {"123456789012345678901234567890", INT64_MAX, 30, true, 30},
        {"-123456789012345678901234567890", INT64_MIN, 30, true, 31},
    };
    for (const Case& c : cases) {
        // The result's end points into this string, so it must outlive the checks below.
        const std::string text = c.text;
        const DecimalText read = ReadDecimal(text);
        EXPECT_EQ(read.value, c.value) << '"' << c.text << '"';
        EXPECT_EQ(read.digits, c.digits) << '"' << c.text << '"';
        EXPECT_EQ(read.overflow, c.overflow) << '"' << c.text << '"';
        EXPECT_EQ(read.end, text.data() + c.used) << '"' << c.text << '"';
    }
}

TEST(ReadDecimal, StopsAtTheGivenEnd) {
    // Only "12" is the text: the digits behind it are someone else's bytes.
    const char bytes[] = {'1', '2', '3', '4'};
    EXPECT_EQ(ReadDecimal(bytes, bytes + 2).value, 12);
    EXPECT_EQ(ReadDecimal(bytes, bytes).digits, 0u);
    EXPECT_EQ(ReadDecimal(nullptr, nullptr).digits, 0u);
    // An end that lies before the start counts as an empty range.
    EXPECT_EQ(ReadDecimal(bytes + 2, bytes).digits, 0u);
}

TEST(ReadDecimal, IntFormClampsAndDigitsAreStrict) {
    const std::string big = "99999999999", small = "-99999999999", plain = "-5";
    // 99999999999 fits an int64_t, so this clamp is the one to the narrower int.
    EXPECT_EQ(FQAPI::ReadDecimalInt(big.data(), big.data() + big.size()), INT_MAX);
    EXPECT_EQ(FQAPI::ReadDecimalInt(small.data(), small.data() + small.size()), INT_MIN);
    EXPECT_EQ(FQAPI::ReadDecimalInt(plain.data(), plain.data() + plain.size()), -5);

    struct Case {
        const char* text;
        int64_t limit;
        bool ok;
    };
    // The text must be digits from first to last and its value at most the limit, which is
    // inclusive. Leading zeros do no harm. The last row exceeds int64_t itself and must be
    // refused, not clamped to a limit it would then meet.
    const Case cases[] = {
        {"255", 255, true},
        {"256", 255, false},
        {"0001", 255, true},
        {"", 255, false},
        {" 1", 255, false},
        {"+1", 255, false},
        {"-1", 255, false},
        {"1 ", 255, false},
        {"1x", 255, false},
        {"2147483647", INT32_MAX, true},
        {"2147483648", INT32_MAX, false},
        {"99999999999999999999999", INT64_MAX, false},
    };
    for (const Case& c : cases) {
        // Digits alone cannot give -7, so it shows that a refusal leaves the output alone.
        int64_t value = -7;
        EXPECT_EQ(FQAPI::ReadDigits(c.text, c.limit, &value), c.ok) << '"' << c.text << '"';
        if (!c.ok) {
            EXPECT_EQ(value, -7) << '"' << c.text << '"';
        }
    }
}

}  // namespace
