// libFuzzer entry for what reaches the socket of a second-family camera's
// address change ("TRSET", UDP 8088) while the host waits for an objection.
// Byte 0 picks the sender (the camera's address, its new one, another
// host's); the rest is the datagram as the receive holds it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/common/log_text.h"
#include "api/tovrik/tovrik_ip_change.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char* const kSenders[] = {"10.0.0.90", "10.0.0.91", "10.0.0.7"};
    FQAPI::TovrikIpChange change;
    change.device_name = "camera_TR_10.0.0.90_8088";
    change.local_ip = "10.0.0.1";
    change.camera_id = "TR0123456789";
    change.current_ip = kSenders[0];
    change.new_ip = kSenders[1];
    const char* answer = reinterpret_cast<const char*>(data + 1);
    const size_t got = size - 1 < FQAPI::kTrsetBufferSize - 1 ? size - 1 : FQAPI::kTrsetBufferSize - 1;
    const FQAPI::TrsetAnswer kind = FQAPI::ReadTrsetAnswer(change, kSenders[data[0] % 3], answer, got);
    if (kind == FQAPI::TrsetAnswer::kObjection) {
        // What the log line and the last-error text get of it.
        const std::string text = FQAPI::EscapeForLog(answer, got);
        for (const char c : text) {
            if (c < 0x20 || c > 0x7E) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
