// The second family's command channel as pure functions: command bytes,
// status replies, the SET_DATE payload, error texts and the retry rule.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "api/common/log_text.h"
#include "api/tovrik/tovrik_commands.h"

namespace {

using FQAPI::TovrikRetry;

// Both bytes start as 0xEE and only the reported size is copied out, so the caller compares length
// and content together: a two-byte result for a small code, or a second byte never written, shows
// up as a mismatch.
std::vector<uint8_t> Encode(int code) {
    uint8_t bytes[2] = {0xEE, 0xEE};
    const size_t size = FQAPI::EncodeTovrikCommand(code, bytes);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// Codes 0 to 44 in this table travel as one byte, the code added to '0': 38 + 0x30 = 0x56, which
// is 'V'. From 256 on, a code takes two bytes with the low one first: 4001 is 0x0FA1 and goes as
// A1 0F.
TEST(TovrikCommands, CommandBytes) {
    const struct {
        int code;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {'0'}},           // NULL, the probe
        {10, {':'}},          // CLOSE
        {38, {'V'}},          // SET_DATE
        {44, {'\\'}},         // the last of the command table
        {256, {0x00, 0x01}},  // the first two-byte code
        {4001, {0xA1, 0x0F}},
        {11008, {0x00, 0x2B}},  // a zero low byte goes like any other
        {13104, {0x30, 0x33}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.code), c.bytes) << c.code;
    }
}

// Success means that the text before the first zero byte is exactly "0". Bytes after that zero are
// ignored, while "00" and "0 x" fail because the whole text is compared, not its first character.
// An empty reply is a failure too.
TEST(TovrikCommands, StatusReplies) {
    const struct {
        std::string reply;
        bool success;
        std::string text;
    } cases[] = {
        {"0", true, "0"},
        {std::string("0\0", 2), true, "0"},
        {std::string("0\0trailing", 10), true, "0"},
        {"00", false, "00"},
        {"1", false, "1"},
        {"0 x", false, "0 x"},
        {"", false, ""},
        {"param error", false, "param error"},
    };
    for (const auto& c : cases) {
        // The explicit size matters, because some replies carry zero bytes inside them.
        const FQAPI::TovrikStatus status = FQAPI::ReadTovrikStatus(c.reply.data(), c.reply.size());
        EXPECT_EQ(status.success, c.success) << c.reply;
        EXPECT_EQ(status.text, c.text) << c.reply;
        EXPECT_FALSE(status.filled);
    }
    // A receive that filled the whole buffer: its first 1023 bytes are judged.
    std::string full(1024, 'e');
    // The last byte differs from the rest, so a text that wrongly included it would not equal 1023
    // times 'e'.
    full[1023] = 'X';
    FQAPI::TovrikStatus status = FQAPI::ReadTovrikStatus(full.data(), full.size());
    EXPECT_TRUE(status.filled);
    EXPECT_EQ(status.text, std::string(1023, 'e'));
    EXPECT_FALSE(status.success);
    // Filling the buffer does not decide the outcome: with a zero byte at index 1 the text is "0",
    // so the same full receive is now a success while `filled` stays true.
    full[0] = '0';
    full[1] = '\0';
    status = FQAPI::ReadTovrikStatus(full.data(), full.size());
    EXPECT_TRUE(status.filled);
    EXPECT_TRUE(status.success);
}

TEST(TovrikCommands, DatePayload) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so the 6 below is July and has to come out
    // as "07".
    local.tm_year = 2024 - 1900;
    local.tm_mon = 6;
    local.tm_mday = 10;
    local.tm_hour = 14;
    local.tm_min = 3;
    local.tm_sec = 59;
    const std::string text = FQAPI::FormatTovrikTime(local);
    EXPECT_EQ(text, "2024/07/10 14:03:59");
    const auto payload = FQAPI::BuildTovrikDatePayload(text);
    EXPECT_EQ(payload.size(), 64u);
    EXPECT_EQ(std::string(payload.data(), 19), text);
    // The 19 characters of the time leave 45 bytes of the 64, which must all be zero rather than
    // leftover memory.
    for (size_t i = 19; i < payload.size(); ++i) {
        EXPECT_EQ(payload[i], '\0') << i;
    }
    EXPECT_EQ(FQAPI::TovrikLocalTimeNow().size(), 19u);
    // A text longer than the payload is cut, never written past it.
    const auto cut = FQAPI::BuildTovrikDatePayload(std::string(100, '9'));
    // With 64 characters kept there is no room for a terminating zero, so the payload has to be
    // read by its size and not as a C string.
    EXPECT_EQ(std::string(cut.data(), cut.size()), std::string(64, '9'));
}

TEST(TovrikCommands, ErrorTexts) {
    EXPECT_EQ(FQAPI::TovrikErrnoText("Send Command NULL", 10054), "Send Command NULL errno[10054]");
    // The errno part brings its own leading space, so a prefix that already ends in one gives two.
    EXPECT_EQ(FQAPI::TovrikErrnoText("Connect: ", 111), "Connect:  errno[111]");
    // Long texts are capped at 127 characters in total, the errno part included.
    EXPECT_EQ(FQAPI::TovrikErrnoText(std::string(300, 'a'), 5).size(), 127u);
    // The flag changes only the spacing before "ms", and callers get one of two exact spellings.
    EXPECT_EQ(FQAPI::TovrikTimeoutSuffix(1503, false), " TIME OUT 1503ms");
    EXPECT_EQ(FQAPI::TovrikTimeoutSuffix(4502, true), " TIME OUT 4502 ms");
}

TEST(TovrikCommands, RetryRule) {
    // The rows fix an order of checks: elapsed time, then a closed connection, then the error
    // code. EINTR and EAGAIN are retried either way, ETIMEDOUT only when `retry_time_out` is set,
    // and other errors end the attempt. With that flag, ETIMEDOUT at 1500 of 4000 ms retries, but
    // at 4500 the limit wins.
    const struct {
        int64_t elapsed, limit;
        bool closed;
        int error;
        bool retry_time_out;
        TovrikRetry expected;
    } cases[] = {
        {1500, 1000, false, ETIMEDOUT, false, TovrikRetry::kTimedOut},  // the limit comes first
        {1500, 1000, true, 0, false, TovrikRetry::kTimedOut},
        {10, 1000, true, 0, false, TovrikRetry::kClosed},
        {10, 1000, false, EINTR, false, TovrikRetry::kRetry},
        {10, 1000, false, EAGAIN, false, TovrikRetry::kRetry},
        {10, 1000, false, EWOULDBLOCK, false, TovrikRetry::kRetry},
        {10, 1000, false, ETIMEDOUT, false, TovrikRetry::kFail},
        {1500, 4000, false, ETIMEDOUT, true, TovrikRetry::kRetry},
        {4500, 4000, false, ETIMEDOUT, true, TovrikRetry::kTimedOut},
        {10, 1000, false, ECONNRESET, true, TovrikRetry::kFail},
        {10, 1000, false, EPIPE, false, TovrikRetry::kFail},
        {10, 1000, false, ECANCELED, true, TovrikRetry::kFail},  // a close cuts every wait
        {10, 1000, false, 0, false, TovrikRetry::kFail},         // a send that sent nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FQAPI::DecideTovrikRetry(c.elapsed, c.limit, c.closed, c.error, c.retry_time_out), c.expected)
            << c.elapsed << "/" << c.limit << " closed " << c.closed << " error " << c.error;
    }
}

// A newline becomes the four characters \x0a, which keeps a camera's text on one log line. The
// backslash itself is doubled, otherwise a text that literally contains \x0a would look the same
// as an escaped newline.
TEST(LogText, CameraTextsCannotForgeLines) {
    EXPECT_EQ(FQAPI::EscapeForLog("plain text 0"), "plain text 0");
    EXPECT_EQ(FQAPI::EscapeForLog("bad\n2024-01-01 ERROR forged"), "bad\\x0a2024-01-01 ERROR forged");
    // The length of 10 is needed because the text has a zero byte at index 1, where a plain C
    // string would end.
    EXPECT_EQ(FQAPI::EscapeForLog(std::string("a\0b\x1b[31m\xff\\", 10)), "a\\x00b\\x1b[31m\\xff\\\\");
    EXPECT_EQ(FQAPI::EscapeForLog(""), "");
}

TEST(TovrikCommands, FeatureValues) {
    using Bytes4 = std::array<char, 4>;
    // Integers go low byte first whatever the host's own order, and negative ones in two's
    // complement.
    EXPECT_EQ(FQAPI::EncodeTovrikInt(0x01020304), (Bytes4{4, 3, 2, 1}));
    EXPECT_EQ(FQAPI::EncodeTovrikInt(-2), (Bytes4{'\xfe', '\xff', '\xff', '\xff'}));
    EXPECT_EQ(FQAPI::DecodeTovrikInt("\xfe\xff\xff\xff"), -2);
    EXPECT_EQ(FQAPI::EncodeTovrikFloat(1.0f), (Bytes4{0, 0, '\x80', '\x3f'}));
    EXPECT_EQ(FQAPI::DecodeTovrikFloat("\x00\x00\x20\xc1"), -10.0f);

    // A8 61 D4 30: sensor 25000 / 1000, device 2 * 12500 / 1000.
    const FQAPI::TovrikTemperatures t = FQAPI::DecodeTovrikTemperatures("\xA8\x61\xD4\x30");
    EXPECT_EQ(t.sensor, 25.0f);
    EXPECT_EQ(t.device, 25.0f);
    // Both words are unsigned: 0xFFFF is 65535, not -1. The doubled device value, 131070 / 1000,
    // no longer fits 16 bits and must not wrap before the division.
    const FQAPI::TovrikTemperatures hot = FQAPI::DecodeTovrikTemperatures("\xff\xff\xff\xff");
    EXPECT_EQ(hot.sensor, 65.535f);
    EXPECT_EQ(hot.device, 131.07f);

    // The region goes as its offset and its far corner.
    const auto region = FQAPI::BuildTovrikRegionPayload(10, 20, 320, 240);
    // The far corner is offset plus size: 10 + 320 = 330 = 0x014A and 20 + 240 = 260 = 0x0104,
    // each as four bytes, low byte first.
    const std::array<char, 16> expected = {10, 0, 0, 0, 20, 0, 0, 0, 0x4A, 0x01, 0, 0, 0x04, 0x01, 0, 0};
    EXPECT_EQ(region, expected);
    // A corner beyond the int range wraps as the camera reads 32 bits.
    const auto wrapped = FQAPI::BuildTovrikRegionPayload(1, 0, 2147483647, -1);
    // 1 + 2147483647 is 2^31, which read as a signed 32-bit value is the minimum. Adding in plain
    // int would be undefined behaviour, so the sum needs a wider or unsigned type.
    EXPECT_EQ(FQAPI::DecodeTovrikInt(wrapped.data() + 8), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(FQAPI::DecodeTovrikInt(wrapped.data() + 12), -1);
}

}  // namespace
