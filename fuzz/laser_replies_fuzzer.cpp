// libFuzzer entry for the camera's answers on the laser channel (UDP 9700):
// each input is one answer as the receive holds it (at most one piece's
// size), read as the head's, the values' and each piece's answer are.
#include <cstddef>
#include <cstdint>

#include "api/gige/laser_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t got = size < FQAPI::kLaserPieceBytes ? size : FQAPI::kLaserPieceBytes;
    const bool ok = FQAPI::LaserReplyOk(size == 0 ? nullptr : data, got);
    bool zero = got >= 16;
    for (size_t i = 8; zero && i < 16; ++i) {
        zero = data[i] == 0;
    }
    if (ok != zero) {
        __builtin_trap();  // only an answer of 16 bytes or more with a zero result is accepted
    }
    return 0;
}
