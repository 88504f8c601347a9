// The 8-byte header that opens every GVCP request the library sends
// (discovery, force IP, every control-channel request).
#pragma once

#include <cstdint>

#include "api/common/byte_order.h"

namespace FQAPI {

constexpr uint8_t kGvcpKey = 0x42;
constexpr uint16_t kGvcpDiscoveryCmd = 0x0002;
constexpr uint16_t kGvcpDiscoveryAck = 0x0003;
constexpr uint16_t kGvcpForceIpCmd = 0x0004;
constexpr uint16_t kGvcpForceIpAck = 0x0005;
constexpr uint16_t kGvcpReadRegCmd = 0x0080;
constexpr uint16_t kGvcpWriteRegCmd = 0x0082;
constexpr uint16_t kGvcpReadMemCmd = 0x0084;
constexpr uint16_t kGvcpWriteMemCmd = 0x0086;
constexpr uint8_t kGvcpFlagAckRequired = 0x01;
constexpr uint8_t kGvcpFlagAllowBroadcastAck = 0x10;

// The header bytes in wire order: key, flags, command, payload length and
// request id, multi-byte fields big-endian.  Eight bytes, returned by value.
struct GvcpHeader {
    uint8_t bytes[8];

    uint16_t RequestId() const { return ReadBe16(bytes + 6); }
};
static_assert(sizeof(GvcpHeader) == 8, "the header is 8 bytes");

// Builds a header with the next request id of the process-wide counter:
// 1..65534 and then 1 again; never 0 or 0xFFFF.  Lock-free.
GvcpHeader MakeGvcpHeader(uint16_t command, uint16_t length, uint8_t flags);

// The next request id alone (what MakeGvcpHeader puts in bytes 6-7).
uint16_t NextGvcpRequestId();

}  // namespace FQAPI
