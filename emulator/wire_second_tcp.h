// The second family's command channel on TCP 8088 as the camera reads and
// writes it.  Pure functions, no sockets.
//
// The host writes each command with one send: a code below 256 as the one
// byte '0' + code (NULL "0", CLOSE ":", SET_DATE "V"), any other code as two
// bytes, low byte first.  There is no length and no terminator, so what one
// receive brings is split by these rules; a receive normally holds exactly
// one command, and only the commands that wait for no reply (NULL, CLOSE) can
// run into the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zqemu {

constexpr int kSecondNull = 0;
constexpr int kSecondClose = 10;
constexpr int kSecondSetDate = 38;
constexpr int kSecondOneByteMax = 44;  // the highest code this family sends in one byte
constexpr size_t kSecondDatePayloadSize = 64;

// The host's bytes for a code (for tests that play the host).
std::vector<uint8_t> EncodeSecondCommand(int code);

// The first command in data[0, size): its code, and how many bytes it took;
// 0 when the bytes do not yet hold a whole command (a lone byte that can only
// begin a two-byte code).
size_t DecodeSecondCommand(const uint8_t* data, size_t size, int& code);

// The text of a SET_DATE payload: its bytes up to the first zero.
std::string SecondDateText(const uint8_t* data, size_t size);

}  // namespace zqemu
