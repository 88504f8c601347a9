// The second family's command channel on TCP 8088, as pure functions: the
// command bytes, the status reply, the SET_DATE payload, the error texts and
// the rule that decides whether a failed send or receive is tried again.
// No sockets here; FQAPI::InterfaceTovrik sends, receives and waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace FQAPI {

constexpr int kTovrikCommandPort = 8088;

// Command codes sent by number (indices of the command-name table); feature
// ids, and 10000 + a feature id for a read, are sent as codes too.
constexpr int kTovrikNull = 0;
constexpr int kTovrikGetParamCapability = 7;
constexpr int kTovrikGetFuncCapability = 8;
constexpr int kTovrikStop = 9;
constexpr int kTovrikClose = 10;
constexpr int kTovrikSetImageSize = 23;
constexpr int kTovrikGetExtraImage = 30;
constexpr int kTovrikGetTemp = 34;
constexpr int kTovrikSetDate = 38;

// One receive of a status reply or a greeting takes at most this many bytes.
constexpr std::size_t kTovrikReplySize = 1024;
constexpr std::size_t kTovrikDatePayloadSize = 64;

// The bytes of a command: a code below 256 is the one byte '0' + code (NULL
// "0", CLOSE ":", SET_DATE "V"); any other code two bytes, low byte first
// (11008 is 00 2B).  Returns how many bytes of `out` hold it.
std::size_t EncodeTovrikCommand(int code, uint8_t (&out)[2]);

// A status reply as one receive brought it (`size` bytes, at most
// kTovrikReplySize).  A receive that filled the whole buffer keeps its first
// 1023 bytes; the text ends at the first zero byte.  Success is exactly "0"
// ("0" followed by a zero byte and anything counts as "0").
struct TovrikStatus {
    std::string text;
    bool success = false;
    bool filled = false;  // the receive filled all kTovrikReplySize bytes
};
TovrikStatus ReadTovrikStatus(const char* data, std::size_t size);

// "%Y/%m/%d %H:%M:%S" of a local time, 19 characters.
std::string FormatTovrikTime(const std::tm& local);
// The host's local time now, in that form.
std::string TovrikLocalTimeNow();
// SET_DATE's payload: the text, then zero bytes up to 64 (a longer text is cut).
std::array<char, kTovrikDatePayloadSize> BuildTovrikDatePayload(const std::string& time_text);

// The failure text of a step: `what` (label and command name) and the error
// code as "%s errno[%d]", at most 127 characters.
std::string TovrikErrnoText(const std::string& what, int code);
// Appended when a step ran out of time: " TIME OUT <ms>ms" (with
// `blank_before_ms`, " TIME OUT <ms> ms", the long status wait's form).
std::string TovrikTimeoutSuffix(int64_t elapsed_ms, bool blank_before_ms);
constexpr const char* kTovrikServerClosed = "Server Closed. ";

// What follows a failed send or receive, decided in this order: the time
// limit, an orderly close by the camera (receives only), an error code that
// is tried again, else failure.  Every step tries again on an interrupted
// call and on "would block"; with `retry_time_out` (the long status wait and
// data blocks) also on a receive time-out (ETIMEDOUT).
enum class TovrikRetry { kTimedOut, kClosed, kRetry, kFail };
TovrikRetry DecideTovrikRetry(int64_t elapsed_ms, int64_t limit_ms, bool closed, int error, bool retry_time_out);

// --- feature values -------------------------------------------------------
// A feature is read with the code 10000 + id and written with the id; the
// value travels as 4 bytes for an int (little-endian) or a float (IEEE 754
// single precision, little-endian), 1 byte for a bool (any non-zero byte
// reads as true, a write sends 0 or 1) and 64 zero-padded bytes for a text.
constexpr int kTovrikReadBase = 10000;
constexpr std::size_t kTovrikNumberSize = 4;
constexpr std::size_t kTovrikBoolSize = 1;
constexpr std::size_t kTovrikTextSize = 64;

std::array<char, kTovrikNumberSize> EncodeTovrikInt(int32_t value);
int32_t DecodeTovrikInt(const char* data);
std::array<char, kTovrikNumberSize> EncodeTovrikFloat(float value);
float DecodeTovrikFloat(const char* data);

// GET_TEMP's 4 bytes: the sensor value (bytes 0-1) and the device value
// (bytes 2-3), unsigned 16-bit little-endian; the sensor reads s / 1000
// degrees, the device 2 * d / 1000.
struct TovrikTemperatures {
    float sensor = 0.0f;
    float device = 0.0f;
};
TovrikTemperatures DecodeTovrikTemperatures(const char* data);

// SET_IMAGE_SIZE's 16 bytes: offset x, offset y and the far corner
// (offset + size) of the region, four i32 little-endian.  The corner is
// computed with 32-bit wrap-around, as the camera reads it: its status
// reply judges the values.
constexpr std::size_t kTovrikRegionSize = 16;
std::array<char, kTovrikRegionSize> BuildTovrikRegionPayload(int offset_x, int offset_y, int width, int height);

}  // namespace FQAPI
