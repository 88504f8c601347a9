// The one reader of decimal numbers in texts the library is handed (network
// replies, application arguments, address texts).  It never reads past the
// end it is given and never overflows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FQAPI {

struct DecimalText {
    int64_t value = 0;          // saturated at the int64 limits
    size_t digits = 0;          // digits read; 0 when the text holds no number
    bool overflow = false;      // the number did not fit and was saturated
    const char* end = nullptr;  // the first character after the number (begin when none)
};

// Reads [begin, end) as atoi and strtol read a decimal number: leading
// blanks, an optional sign, then digits up to the first other character.
DecimalText ReadDecimal(const char* begin, const char* end);
DecimalText ReadDecimal(const std::string& text);

// ReadDecimal's value, clamped to the int range.
int ReadDecimalInt(const char* begin, const char* end);

// True when `text` is nothing but 1 or more digits (no blank, no sign) whose
// value is at most `limit`; the value goes to *value.
bool ReadDigits(const std::string& text, int64_t limit, int64_t* value);

}  // namespace FQAPI
