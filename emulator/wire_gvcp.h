// The camera's side of the GVCP datagrams on UDP 3956: requests it parses,
// acknowledgements it builds.  Pure functions, no sockets; multi-byte
// fields big-endian unless said otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/camera_model.h"

namespace zqemu {

constexpr uint16_t kGvcpPort = 3956;
constexpr uint8_t kGvcpKey = 0x42;
constexpr uint8_t kGvcpFlagBroadcastAck = 0x10;
constexpr uint16_t kDiscoveryCmd = 0x0002;
constexpr uint16_t kDiscoveryAck = 0x0003;
constexpr uint16_t kForceIpCmd = 0x0004;
constexpr uint16_t kForceIpAck = 0x0005;
constexpr size_t kDiscoveryAckSize = 256;
constexpr size_t kForceIpCmdSize = 64;
constexpr size_t kFfPrefixSize = 8;
constexpr size_t kFfBlockSize = 256;
constexpr size_t kFfKpzuOffset = 520;  // datagram offset of the "kpzu" tag: block offset 512

// The 8-byte header of every request: key 0x42, flags, command, payload
// length, request id.
struct GvcpCommand {
    uint8_t flags = 0;
    uint16_t command = 0;
    uint16_t length = 0;
    uint16_t req_id = 0;
};
// Nothing when the datagram is shorter than 8 bytes or its key is not 0x42.
std::optional<GvcpCommand> ParseGvcpCommand(const uint8_t* data, size_t size);

// The 8-byte acknowledgement header: status, acknowledge command, payload
// length, acknowledge id.
std::array<uint8_t, 8> BuildGvcpAckHeader(uint16_t status, uint16_t ack_command, uint16_t payload_length,
                                          uint16_t ack_id);

// DISCOVERY_ACK, 256 bytes: status 0, command 0x0003, payload 248.
std::array<uint8_t, kDiscoveryAckSize> BuildDiscoveryAck(const Identity& identity, uint16_t ack_id);

// Exchanges the halves of every 4-byte group: b0 b1 b2 b3 -> b2 b3 b0 b1.
// Its own inverse.  `size` is a multiple of 4.
void HalfSwap(uint8_t* block, size_t size);

// The 0xFF-prefixed reply: eight 0xFF bytes, the 256-byte block stored
// half-swapped, block bytes 256-261 (the end of the 8-byte id) plain, and
// the "kpzu" extension at datagram byte 520 when the identity has one.
std::vector<uint8_t> BuildFfReply(const Identity& identity);

// FORCEIP_CMD: MAC at bytes 10-15, new IP at 28, netmask at 44, gateway at 60.
struct ForceIpCommand {
    uint16_t req_id = 0;
    Mac mac{};
    uint32_t ip = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
};
// Nothing unless the datagram is a FORCEIP_CMD of at least 64 bytes.
std::optional<ForceIpCommand> ParseForceIp(const uint8_t* data, size_t size);

// FORCEIP_ACK: the 8-byte header, status 0, command 0x0005, no payload.
std::array<uint8_t, 8> BuildForceIpAck(uint16_t ack_id);

}  // namespace zqemu
