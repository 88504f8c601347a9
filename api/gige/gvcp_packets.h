// The control channel's datagrams: READREG, WRITEREG, READMEM and WRITEMEM
// requests and the readers of their acknowledgements.  Pure functions over
// byte spans, no sockets and no logging: FQAPI::DeviceGige sends, waits and
// decides; the tests and the fuzzer call these directly.  Every field is
// big-endian.  A reader looks only at the bytes the datagram holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace FQAPI {

// Acknowledge commands: the request's command + 1.
constexpr uint16_t kGvcpReadRegAck = 0x0081;
constexpr uint16_t kGvcpWriteRegAck = 0x0083;
constexpr uint16_t kGvcpReadMemAck = 0x0085;
constexpr uint16_t kGvcpWriteMemAck = 0x0087;

// Both count as success; every other status is a failure.
constexpr uint16_t kGvcpStatusSuccess = 0x0000;
constexpr uint16_t kGvcpStatusSuccessToo = 0x8001;

constexpr size_t kGvcpHeaderBytes = 8;
constexpr size_t kGvcpReadRegBytes = 12;
constexpr size_t kGvcpWriteRegBytes = 16;
constexpr size_t kGvcpReadMemBytes = 16;
constexpr size_t kGvcpRegListMaxPairs = 67;
constexpr size_t kGvcpRegListBytes = 544;  // the header and 67 pairs, whatever the count
constexpr size_t kGvcpWriteMemMaxData = 3072;
constexpr size_t kGvcpWriteMemMaxBytes = kGvcpWriteMemMaxData + 12;
constexpr size_t kGvcpReplyBytes = 1472;    // the reply buffer of every exchange but one-datagram reads
constexpr size_t kGvcpReadMemAckHead = 12;  // header and the returned address

// A request in wire order, with the id MakeGvcpHeader drew for it.  Big
// enough for the largest request (a WRITEMEM of 3072 bytes).
struct GvcpRequest {
    uint8_t bytes[kGvcpWriteMemMaxBytes];
    size_t size = 0;
    uint16_t command = 0;
    uint16_t req_id = 0;
};

// Each builder draws one new request id.  READREG of one register (12 bytes).
void BuildReadRegRequest(uint32_t address, GvcpRequest& out);
// WRITEREG of one register (16 bytes).
void BuildWriteRegRequest(uint32_t address, uint32_t value, GvcpRequest& out);
// WRITEREG of every pair of the map, in its (ascending) order, in a 544-byte
// datagram whose payload length is 8 * pairs; false (nothing drawn) for more
// than 67 pairs.
bool BuildWriteRegListRequest(const std::map<uint32_t, uint32_t>& registers, GvcpRequest& out);
// READMEM of `count` bytes (16 bytes: address, reserved 0, count).
void BuildReadMemRequest(uint32_t address, uint16_t count, GvcpRequest& out);
// WRITEMEM of 1..3072 bytes (length + 12); false (nothing drawn) for any
// other length or no data.
bool BuildWriteMemRequest(uint32_t address, const void* data, size_t length, GvcpRequest& out);

// The acknowledgement header (its first 8 bytes).
struct GvcpAck {
    uint16_t status = 0;
    uint16_t command = 0;
    uint16_t length = 0;  // payload length
    uint16_t ack_id = 0;
};

// The header check, in the order the channel applies it; the values are the
// channel's failure codes.
enum class GvcpAckCheck : int {
    kPassed = 0,
    kShort = -1,         // under 8 bytes, or no reply at all
    kWrongId = -2,       // acknowledge id other than the request id
    kBadStatus = -3,     // status other than 0 and 0x8001
    kWrongCommand = -4,  // acknowledge command other than the request's + 1
};

// Reads the header of `size` bytes into `ack` (when there are 8) and checks
// it against the request: short, then command, then id, then status.
GvcpAckCheck CheckGvcpAck(const uint8_t* reply, size_t size, uint16_t request_command, uint16_t req_id, GvcpAck& ack);

// True for a header that passed the command and id checks (its status is the
// camera's answer to this very request).
inline bool AckIsOurs(GvcpAckCheck check) {
    return check == GvcpAckCheck::kPassed || check == GvcpAckCheck::kBadStatus;
}

// The payload checks after a passed header.
enum class GvcpDataCheck {
    kPassed,
    kBadLength,     // READREG: payload length not a multiple of 4; READMEM: payload length under 4
    kTruncated,     // the payload length claims more bytes than the datagram holds
    kWrongAddress,  // READMEM: another address came back
    kTooLong,       // READMEM: more data than requested
    kShortAck,      // WRITEMEM: under 12 bytes, no index field
    kBadIndex,      // WRITEMEM: the camera claims to have written more than was sent
};

// READREG_ACK: payload-length / 4 values from byte 8.  `values` is the
// count, `last` the last value (untouched when there is none).
GvcpDataCheck ReadRegAckValues(const uint8_t* reply, size_t size, const GvcpAck& ack, size_t& values, uint32_t& last);

// READMEM_ACK: `received` := payload length - 4 (0 when the payload length
// is under 4) whenever the header passed; on kPassed, `data` points at the
// `received` bytes from byte 12 (at most `count`, all inside the datagram).
GvcpDataCheck ReadMemAckData(const uint8_t* reply, size_t size, const GvcpAck& ack, uint32_t address, uint16_t count,
                             uint16_t& received, const uint8_t*& data);

// WRITEMEM_ACK: the index (bytes 10-11) must be at most the length sent.
// `index` is set when the datagram holds it.
GvcpDataCheck WriteMemAckIndex(const uint8_t* reply, size_t size, uint16_t length, uint16_t& index);

// Whether a READMEM of this address is answered in one datagram of count + 12
// bytes (the large blocks kept in camera memory), beside reads that ask for
// it themselves.
bool IsOneDatagramAddress(uint32_t address);

}  // namespace FQAPI
