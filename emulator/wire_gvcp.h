// The camera's side of the GVCP datagrams on UDP 3956: requests it parses,
// acknowledgements it builds.  Pure functions, no sockets; multi-byte
// fields big-endian unless said otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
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

// --- The control channel: register and memory access ---------------------
constexpr uint16_t kReadRegCmd = 0x0080;
constexpr uint16_t kReadRegAck = 0x0081;
constexpr uint16_t kWriteRegCmd = 0x0082;
constexpr uint16_t kWriteRegAck = 0x0083;
constexpr uint16_t kReadMemCmd = 0x0084;
constexpr uint16_t kReadMemAck = 0x0085;
constexpr uint16_t kWriteMemCmd = 0x0086;
constexpr uint16_t kWriteMemAck = 0x0087;
inline bool IsControlCommand(uint16_t command) {
    return command == kReadRegCmd || command == kWriteRegCmd || command == kReadMemCmd || command == kWriteMemCmd;
}

// The camera's answer codes.
constexpr uint16_t kStatusSuccess = 0x0000;
constexpr uint16_t kStatusInvalidParameter = 0x8002;
constexpr uint16_t kStatusAccessDenied = 0x8006;
constexpr uint16_t kStatusInvalidAddress = 0x800B;

// The payload of a request holds `length` bytes by its header; only those
// the datagram carries count.
// READREG: payload-length / 4 register addresses.
std::vector<uint32_t> ParseReadReg(const uint8_t* data, size_t size);
// WRITEREG: payload-length / 8 pairs of address and value (a list write
// arrives in 544 bytes whatever its count: the rest is padding).
std::vector<std::pair<uint32_t, uint32_t>> ParseWriteReg(const uint8_t* data, size_t size);
// READMEM: address, reserved u16, count u16.  Nothing when the payload is
// shorter than 8 bytes.
struct ReadMemRequest {
    uint32_t address = 0;
    uint16_t count = 0;
};
std::optional<ReadMemRequest> ParseReadMem(const uint8_t* data, size_t size);
// WRITEMEM: address, then payload-length - 4 data bytes.  Nothing when the
// payload is shorter than 4 bytes.
struct WriteMemRequest {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};
std::optional<WriteMemRequest> ParseWriteMem(const uint8_t* data, size_t size);

// READREG_ACK: one u32 value per address read.
std::vector<uint8_t> BuildReadRegAck(uint16_t status, uint16_t ack_id, const std::vector<uint32_t>& values);
// WRITEREG_ACK: payload reserved u16 and index u16 (the registers written).
std::vector<uint8_t> BuildWriteRegAck(uint16_t status, uint16_t ack_id, uint16_t index);
// READMEM_ACK: the address, then the data.
std::vector<uint8_t> BuildReadMemAck(uint16_t status, uint16_t ack_id, uint32_t address,
                                     const std::vector<uint8_t>& bytes);
// WRITEMEM_ACK, 12 bytes: reserved u16 and index u16 (the bytes written).
std::vector<uint8_t> BuildWriteMemAck(uint16_t status, uint16_t ack_id, uint16_t index);

// Overwrites fields of a built acknowledgement (each only when the datagram
// holds it).
void SetAckStatus(std::vector<uint8_t>& ack, uint16_t status);
void SetAckCommand(std::vector<uint8_t>& ack, uint16_t command);
void SetAckLength(std::vector<uint8_t>& ack, uint16_t payload_length);
void SetAckId(std::vector<uint8_t>& ack, uint16_t ack_id);
void SetAckWord(std::vector<uint8_t>& ack, size_t offset, uint16_t value);
void SetAckLong(std::vector<uint8_t>& ack, size_t offset, uint32_t value);

}  // namespace zqemu
