#include "emulator/wire_second_tcp.h"

#include <algorithm>

namespace zqemu {

namespace {

bool IsOneByte(uint8_t byte) { return byte >= '0' && byte <= '0' + kSecondOneByteMax; }
bool WaitsForNoReply(uint8_t byte) { return byte == '0' + kSecondNull || byte == '0' + kSecondClose; }
// The codes the host sends in two bytes: feature ids, and 10000 + a feature id.
bool IsTwoByteCode(int code) { return (code >= 1000 && code < 7000) || (code >= 11000 && code < 17000); }

}  // namespace

std::vector<uint8_t> EncodeSecondCommand(int code) {
    if (code >= 0 && code < 256) {
        return {static_cast<uint8_t>('0' + code)};
    }
    return {static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>((code >> 8) & 0xFF)};
}

size_t DecodeSecondCommand(const uint8_t* data, size_t size, int& code) {
    if (size == 0) {
        return 0;
    }
    const uint8_t first = data[0];
    if (!IsOneByte(first)) {
        if (size < 2) {
            return 0;
        }
        code = first | (data[1] << 8);
        return 2;
    }
    if (size == 1) {
        code = first - '0';
        return 1;
    }
    const uint8_t second = data[1];
    const int pair = first | (second << 8);
    // NULL or CLOSE in front of more bytes is a command of its own; so is a
    // byte pair that is no two-byte code.  Anything else is one two-byte code
    // (13104, the read of 3104, is the bytes "03").
    bool one_byte = (size > 2 && WaitsForNoReply(first)) || (WaitsForNoReply(first) && WaitsForNoReply(second)) ||
                    !IsTwoByteCode(pair);
    if (one_byte) {
        code = first - '0';
        return 1;
    }
    code = pair;
    return 2;
}

std::string SecondDateText(const uint8_t* data, size_t size) {
    const uint8_t* end = std::find(data, data + size, 0);
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(end - data));
}

}  // namespace zqemu
