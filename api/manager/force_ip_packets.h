// The GVCP FORCEIP_CMD the library broadcasts to give a camera a new
// address, and the acknowledgement it waits for.  Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "api/manager/gvcp_header.h"

namespace FQAPI {

constexpr size_t kForceIpCmdSize = 64;
constexpr uint16_t kForceIpPayloadLength = 56;
constexpr size_t kForceIpAckMinSize = 8;

// 64 bytes: the header, the camera's MAC at 10-15, the new IP at 28-31, the
// netmask at 44-47 and the gateway at 60-63 (addresses in host byte order
// here, big-endian on the wire); the rest zero.
std::array<uint8_t, kForceIpCmdSize> BuildForceIpCmd(const GvcpHeader& header, uint16_t mac_high, uint32_t mac_low,
                                                     uint32_t ip, uint32_t netmask, uint32_t gateway);

// A FORCEIP_ACK: at least 8 bytes, status 0, command 0x0005; its
// acknowledge id (bytes 6-7) in `request_id`.
bool ParseForceIpAck(const uint8_t* data, size_t size, uint16_t& request_id);

}  // namespace FQAPI
