// libFuzzer entry for the FORCEIP_ACK a camera sends back after a force IP
// (UDP 3956): every input is one datagram as the receive loop hands it on.
#include <cstddef>
#include <cstdint>

#include "api/manager/force_ip_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t request_id = 0;
    const bool taken = FQAPI::ParseForceIpAck(size == 0 ? nullptr : data, size, request_id);
    if (taken && (size < FQAPI::kForceIpAckMinSize || request_id != ((data[6] << 8) | data[7]))) {
        __builtin_trap();  // an acknowledgement is read only within its 8 bytes
    }
    return 0;
}
