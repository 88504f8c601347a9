/*
 * Turns decimal text into a 64-bit number that saturates instead of overflowing, and reports how
 * many digits it read and where it stopped. The pointer form of ReadDecimal does the scanning; the
 * string, int and digits-only forms build on its result.
 */
#include "api/common/decimal_reader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>

namespace FQAPI {

DecimalText ReadDecimal(const char* begin, const char* end) {
    DecimalText result;
    result.end = begin;
    if (begin == nullptr || end == nullptr || end < begin) {
        return result;
    }
    const char* p = begin;
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Accumulated as a negative number: its range holds INT64_MIN as well.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        ++result.digits;
        if (result.overflow) {
            // Digits past the limit are still consumed, so that `end` lies behind the whole
            // number.
            continue;
        }
        // The division rounds toward zero and gives the lowest value that can still take this
        // digit. For -922337203685477580 a next digit 8 gives exactly INT64_MIN, while 9 raises
        // the bound to -922337203685477579 and counts as overflow.
        if (value < (kMin + digit) / 10) {
            result.overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (result.digits == 0) {
        return result;  // nothing read: `end` stays at the start
    }
    result.end = p;
    if (negative) {
        result.value = result.overflow ? kMin : value;
    } else if (result.overflow || value == kMin) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is an
        // overflow too.
        result.overflow = true;
        result.value = std::numeric_limits<int64_t>::max();
    } else {
        result.value = -value;
    }
    return result;
}

DecimalText ReadDecimal(const std::string& text) { return ReadDecimal(text.data(), text.data() + text.size()); }

int ReadDecimalInt(const char* begin, const char* end) {
    return static_cast<int>(std::clamp<int64_t>(ReadDecimal(begin, end).value, INT_MIN, INT_MAX));
}

bool ReadDigits(const std::string& text, int64_t limit, int64_t* value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    const DecimalText read = ReadDecimal(text);
    if (read.end != text.data() + text.size() || read.overflow || read.value > limit) {
        return false;
    }
    if (value != nullptr) {
        *value = read.value;
    }
    return true;
}

}  // namespace FQAPI
