/*
 * Rewrites a byte sequence as printable ASCII, one byte at a time, so that the result fits on one
 * line.
 */
#include "api/common/log_text.h"

namespace FQAPI {

std::string EscapeForLog(const char* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        // Doubled so that a backslash in the input cannot pass for the start of an escape.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte <= 0x7E) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace FQAPI
