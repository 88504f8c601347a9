/*
 * Turns command codes, numbers, times and regions into the bytes sent to the camera, and turns
 * reply bytes back into status texts, numbers and temperatures. The functions share no state, and
 * their results follow from their arguments, except that the local time comes from the host clock.
 * That time goes through the formatter, and its text is what the date payload carries.
 */
#include "api/tovrik/tovrik_commands.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/common/byte_order.h"

namespace FQAPI {

// Codes outside 0 to 255, negative ones included, take the two-byte form, which keeps just the low
// 16 bits: 10034 is 0x2732 and goes out as 32 27.
std::size_t EncodeTovrikCommand(int code, uint8_t (&out)[2]) {
    if (code >= 0 && code < 256) {
        out[0] = static_cast<uint8_t>('0' + code);
        return 1;
    }
    const auto value = static_cast<uint32_t>(code);
    out[0] = static_cast<uint8_t>(value & 0xFFu);
    out[1] = static_cast<uint8_t>((value >> 8) & 0xFFu);
    return 2;
}

TovrikStatus ReadTovrikStatus(const char* data, std::size_t size) {
    TovrikStatus status;
    if (data == nullptr) {
        return status;
    }
    // A full buffer gives up its last byte, so at most 1023 bytes are searched and copied. The
    // reply needs no terminator, since size bounds the search.
    if (size >= kTovrikReplySize) {
        status.filled = true;
        size = kTovrikReplySize - 1;
    }
    const void* zero = std::memchr(data, '\0', size);
    const std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : size;
    status.text.assign(data, length);
    status.success = status.text == "0";
    return status;
}

std::string FormatTovrikTime(const std::tm& local) {
    char text[kTovrikDatePayloadSize] = {};
    std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

std::string TovrikLocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return FormatTovrikTime(local);
}

std::array<char, kTovrikDatePayloadSize> BuildTovrikDatePayload(const std::string& time_text) {
    // Zero-filled first, so the usual 19 characters are followed by 45 zero bytes; a text of 64 or
    // more fills the payload without a terminator.
    std::array<char, kTovrikDatePayloadSize> payload{};
    std::memcpy(payload.data(), time_text.data(), std::min(time_text.size(), payload.size()));
    return payload;
}

std::string TovrikErrnoText(const std::string& what, int code) {
    char text[128];
    std::snprintf(text, sizeof(text), "%s errno[%d]", what.c_str(), code);
    return text;
}

std::string TovrikTimeoutSuffix(int64_t elapsed_ms, bool blank_before_ms) {
    char text[64];
    std::snprintf(text, sizeof(text), " TIME OUT %" PRId64 "%s", elapsed_ms, blank_before_ms ? " ms" : "ms");
    return text;
}

// The limit outranks a retryable error: with a limit of 1000, EINTR retries at 999 ms and times
// out at 1000. A close is judged before the error code, which an orderly close does not set.
TovrikRetry DecideTovrikRetry(int64_t elapsed_ms, int64_t limit_ms, bool closed, int error, bool retry_time_out) {
    if (elapsed_ms >= limit_ms) {
        return TovrikRetry::kTimedOut;
    }
    if (closed) {
        return TovrikRetry::kClosed;
    }
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || (retry_time_out && error == ETIMEDOUT)) {
        return TovrikRetry::kRetry;
    }
    return TovrikRetry::kFail;
}

std::array<char, kTovrikNumberSize> EncodeTovrikInt(int32_t value) {
    std::array<char, kTovrikNumberSize> bytes{};
    WriteLe32(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(value));
    return bytes;
}

int32_t DecodeTovrikInt(const char* data) {
    return static_cast<int32_t>(ReadLe32(reinterpret_cast<const uint8_t*>(data)));
}

std::array<char, kTovrikNumberSize> EncodeTovrikFloat(float value) {
    uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(value), "float is 32 bits");
    std::memcpy(&bits, &value, sizeof(bits));
    std::array<char, kTovrikNumberSize> bytes{};
    WriteLe32(reinterpret_cast<uint8_t*>(bytes.data()), bits);
    return bytes;
}

float DecodeTovrikFloat(const char* data) {
    const uint32_t bits = ReadLe32(reinterpret_cast<const uint8_t*>(data));
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

TovrikTemperatures DecodeTovrikTemperatures(const char* data) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    TovrikTemperatures temperatures;
    temperatures.sensor = static_cast<float>(ReadLe16(bytes) / 1000.0);
    // A raw 20000 gives 40 degrees; the product is formed in double, so doubling cannot overflow.
    temperatures.device = static_cast<float>(2.0 * ReadLe16(bytes + 2) / 1000.0);
    return temperatures;
}

std::array<char, kTovrikRegionSize> BuildTovrikRegionPayload(int offset_x, int offset_y, int width, int height) {
    // Added as unsigned because signed overflow is undefined. Offset 100, 50 with size 640 x 480
    // sends 100, 50, 740, 530.
    const uint32_t values[4] = {
        static_cast<uint32_t>(offset_x),
        static_cast<uint32_t>(offset_y),
        static_cast<uint32_t>(offset_x) + static_cast<uint32_t>(width),
        static_cast<uint32_t>(offset_y) + static_cast<uint32_t>(height),
    };
    std::array<char, kTovrikRegionSize> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        WriteLe32(reinterpret_cast<uint8_t*>(bytes.data()) + 4 * i, values[i]);
    }
    return bytes;
}

}  // namespace FQAPI
