// libFuzzer entry for the control channel's acknowledgement readers.  Every
// input is read as the reply to each of the four requests, once with the
// request id and command the reply itself claims (so the header check passes
// and the payload readers run) and once against a fixed request; the memory
// reader is asked for the address the reply carries and a count taken from
// the input.
#include <cstddef>
#include <cstdint>

#include "api/gige/gvcp_packets.h"

namespace {

uint16_t Be16At(const uint8_t* data, size_t size, size_t at) {
    return at + 2 <= size ? static_cast<uint16_t>((data[at] << 8) | data[at + 1]) : 0;
}

uint32_t Be32At(const uint8_t* data, size_t size, size_t at) {
    return at + 4 <= size ? (static_cast<uint32_t>(Be16At(data, size, at)) << 16) | Be16At(data, size, at + 2) : 0;
}

void ReadAs(const uint8_t* data, size_t size, uint16_t command, uint16_t req_id) {
    FQAPI::GvcpAck ack;
    if (!FQAPI::AckIsOurs(FQAPI::CheckGvcpAck(data, size, command, req_id, ack))) {
        return;
    }
    size_t values = 0;
    uint32_t last = 0;
    uint16_t received = 0;
    const uint8_t* bytes = nullptr;
    uint16_t index = 0;
    switch (command) {
        case 0x0080:
            if (FQAPI::ReadRegAckValues(data, size, ack, values, last) == FQAPI::GvcpDataCheck::kPassed && values > 0 &&
                8 + 4 * values > size) {
                __builtin_trap();  // a value past the datagram was claimed as read
            }
            break;
        case 0x0084: {
            const uint16_t count = static_cast<uint16_t>(Be16At(data, size, size >= 2 ? size - 2 : 0) | 1);
            if (FQAPI::ReadMemAckData(data, size, ack, Be32At(data, size, 8), count, received, bytes) ==
                FQAPI::GvcpDataCheck::kPassed) {
                if (received > count || bytes + received > data + size) {
                    __builtin_trap();
                }
                volatile uint8_t sink = 0;
                for (uint16_t i = 0; i < received; ++i) {
                    sink = sink ^ bytes[i];  // every byte handed out must be inside the datagram
                }
            }
            break;
        }
        case 0x0086:
            (void)FQAPI::WriteMemAckIndex(data, size, static_cast<uint16_t>(Be16At(data, size, 4)), index);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint16_t own_id = Be16At(data, size, 6);
    for (uint16_t command : {0x0080, 0x0082, 0x0084, 0x0086}) {
        ReadAs(data, size, command, own_id);
        ReadAs(data, size, command, 0x1234);
    }
    (void)FQAPI::IsOneDatagramAddress(Be32At(data, size, 8));
    return 0;
}
