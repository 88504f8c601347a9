/*
 * Turns master fields and time stamps into wire messages and reads Delay_Req back out of received
 * bytes. Each packer calls StartMessage with a constant shape, which clears the buffer, writes the
 * common header and returns a writer standing right behind it; the packer then appends its body in
 * wire order. Field positions follow purely from the sequence and widths of the writes, so adding,
 * removing or reordering one shifts everything after it. Reading goes through ByteAt, which does
 * the bounds check for the parsing functions.
 */
#include "api/network/ptp_messages.h"

#include <chrono>
#include <cstring>

namespace {

constexpr int kPtpVersion = 2;
// Tells the receiver that the exact send time of a Sync follows in a separate message.
constexpr uint8_t kTwoStepFlag = 0x02;       // flagField byte 6
constexpr uint8_t kPtpTimescaleFlag = 0x08;  // flagField byte 7
constexpr uint8_t kPriority1 = 0x60;
constexpr uint8_t kPriority2 = 0x5B;
constexpr int64_t kTicksPerSecond = 10000000;  // 100-ns ticks

// The control field values of the 1588 version 1 heritage, by message.
enum ControlField : uint8_t {
    kControlSync = 0x00,
    kControlFollowUp = 0x02,
    kControlDelayResp = 0x03,
    kControlOther = 0x05,
};

// What the common header needs to know of a message type. The length serves twice, as the number
// of bytes cleared and as the messageLength field, so the two cannot differ.
struct HeaderShape {
    PtpMessageType type;
    size_t length;
    uint8_t flags6;
    uint8_t flags7;
    ControlField control;
};

constexpr HeaderShape kSyncShape{kPtpSync, kPtpSyncLength, kTwoStepFlag, 0, kControlSync};
constexpr HeaderShape kFollowUpShape{kPtpFollowUp, kPtpFollowUpLength, 0, 0, kControlFollowUp};
constexpr HeaderShape kDelayRespShape{kPtpDelayResp, kPtpDelayRespLength, kTwoStepFlag, 0, kControlDelayResp};
constexpr HeaderShape kAnnounceShape{kPtpAnnounce, kPtpAnnounceLength, 0, kPtpTimescaleFlag, kControlOther};

// Accepts both cases. Anything else gives 0, including the '\0' that a short MAC leaves in the
// identity text.
uint8_t HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    return 0;
}

// Zeroes the message and writes its 34-byte common header.
PtpBitWriter StartMessage(const PtpMasterFields& master, uint8_t* buffer, const HeaderShape& shape,
                          uint16_t port_number, uint16_t sequence_id) {
    std::memset(buffer, 0, shape.length);
    PtpBitWriter writer(buffer);
    writer.Write(0, 4);  // transportSpecific
    // Shares byte 0 with the four bits before it: an Announce starts with 0x0B, and the next two
    // fields make byte 1 0x02.
    writer.Write(shape.type, 4);
    writer.Write(0, 4);  // reserved
    writer.Write(kPtpVersion, 4);
    writer.Write(shape.length, 16);
    // Lands in byte 4, where PtpDomainMatches looks for it; the domain 10 is written as 0x0A.
    writer.Write(static_cast<uint32_t>(master.domain), 8);
    writer.Write(0, 8);  // reserved
    writer.Write(shape.flags6, 8);
    writer.Write(shape.flags7, 8);
    writer.Write(0, 64);  // correctionField
    writer.Write(0, 32);  // reserved
    uint8_t identity[8];
    PtpClockIdentityBytes(master.clock_identity, identity);
    // The identity fills bytes 20 to 27, the port number 28 and 29, the sequence id 30 and 31.
    // PtpParseDelayReq reads a request at these same offsets.
    for (uint8_t byte : identity) {
        writer.Write(byte, 8);
    }
    writer.Write(port_number, 16);
    writer.Write(sequence_id, 16);
    writer.Write(shape.control, 8);
    writer.Write(static_cast<uint8_t>(master.max_period), 8);  // logMessageInterval
    // The returned copy keeps the write position, bit 272, so the caller's first write goes to
    // byte 34.
    return writer;
}

// Takes 10 bytes, 6 for the seconds and 4 for the nanoseconds, which brings Sync and Follow_Up to
// their 44 bytes.
void WriteTimestamp(PtpBitWriter& writer, const PtpTimestamp& time) {
    writer.Write(static_cast<uint64_t>(time.seconds), 48);
    writer.Write(static_cast<uint32_t>(time.na_seconds), 32);
}

// The test comes before the access, so a null pointer or a zero or negative length reads as 0. The
// cast to unsigned keeps bytes from 0x80 up from turning negative.
uint8_t ByteAt(const char* data, int length, int offset) {
    return data != nullptr && offset < length ? static_cast<uint8_t>(data[offset]) : 0;
}

// Bytes 0x01 0x02 give 0x0102, that is 258. Up to 8 bytes fit the result; bytes past the end enter
// as zeros in the low places.
uint64_t BigEndianAt(const char* data, int length, int offset, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | ByteAt(data, length, offset + i);
    }
    return value;
}

}  // namespace

// The buffer's size is not known here, so the caller must provide room for all fields. Writing 44
// in 16 bits at a byte boundary takes the first loop twice and stores 0x00, then 0x2C.
void PtpBitWriter::Write(uint64_t value, int bits) {
    // Whole bytes from a byte boundary: the same bits, eight at a time.
    for (; bits >= 8 && position_ % 8 == 0; position_ += 8) {
        bits -= 8;
        buffer_[position_ / 8] = static_cast<uint8_t>(value >> bits);
    }
    // Handles what is left: fields narrower than a byte, or starting inside one. Bits are both set
    // and cleared, so the result does not depend on what the buffer held.
    for (int bit = bits - 1; bit >= 0; --bit, ++position_) {
        uint8_t& byte = buffer_[position_ / 8];
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (position_ % 8));
        if ((value >> bit) & 1u) {
            byte |= mask;
        } else {
            byte &= static_cast<uint8_t>(~mask);
        }
    }
}

// 12345678 ticks give 1 second and 2345678 * 100 = 234567800 ns. The remainder stays below one
// second, so the product fits 32 bits.
PtpTimestamp PtpTimestampFromTicks(int64_t ticks_100ns) {
    PtpTimestamp time;
    time.seconds = ticks_100ns / kTicksPerSecond;
    time.na_seconds = static_cast<int32_t>((ticks_100ns % kTicksPerSecond) * 100);
    return time;
}

PtpTimestamp PtpNow() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
    return PtpTimestampFromTicks(
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Two characters make one byte, the first being the high half: '5' and 'A' give 0x5A. Exactly 16
// characters are read, since the text has no terminator.
void PtpClockIdentityBytes(const char (&text)[kPtpClockIdentityTextLength], uint8_t (&bytes)[8]) {
    for (size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
    }
}

void PtpPackSync(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                 const PtpTimestamp& origin) {
    PtpBitWriter writer = StartMessage(master, buffer, kSyncShape, port_number, sequence_id);
    WriteTimestamp(writer, origin);
}

void PtpPackFollowUp(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                     const PtpTimestamp& precise_origin) {
    PtpBitWriter writer = StartMessage(master, buffer, kFollowUpShape, port_number, sequence_id);
    WriteTimestamp(writer, precise_origin);
}

// The body is 10 bytes of time, 8 of identity and 2 of port, 54 with the header. Identity and port
// are the requester's, while the header carries the master's, so each camera can tell which answer
// is its own.
void PtpPackDelayResp(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                      uint16_t requester_port, uint64_t requester_identity, const PtpTimestamp& receive_time) {
    PtpBitWriter writer = StartMessage(master, buffer, kDelayRespShape, port_number, sequence_id);
    WriteTimestamp(writer, receive_time);
    writer.Write(requester_identity, 64);
    writer.Write(requester_port, 16);
}

// The body fields add up to 30 bytes after the 34-byte header. The fields written as 0 are still
// needed to move the writer on to the next one.
void PtpPackAnnounce(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                     const PtpTimestamp& origin) {
    PtpBitWriter writer = StartMessage(master, buffer, kAnnounceShape, port_number, sequence_id);
    WriteTimestamp(writer, origin);
    writer.Write(0, 16);  // currentUtcOffset
    writer.Write(0, 8);   // reserved
    writer.Write(kPriority1, 8);
    writer.Write(static_cast<uint32_t>(master.clock_quality), 32);  // grandmasterClockQuality
    writer.Write(kPriority2, 8);
    // grandmasterIdentity: the master's number widened with its sign.
    writer.Write(static_cast<uint64_t>(static_cast<int64_t>(master.clock_quality)), 64);
    writer.Write(0, 16);  // stepsRemoved
    writer.Write(0, 8);   // timeSource
}

// The value is written in two's complement: -2 becomes FF FF FF FE.
void PtpWriteBits32(uint8_t* buffer, int32_t value) {
    std::memset(buffer, 0, 4);
    PtpBitWriter(buffer).Write(static_cast<uint32_t>(value), 32);
}

// Null is tested separately because ByteAt would report it as 0, which would match domain 0. The
// byte is compared as signed, so 0xFF equals -1.
bool PtpDomainMatches(const char* data, int length, int32_t domain) {
    return data != nullptr && static_cast<int8_t>(ByteAt(data, length, 4)) == domain;
}

// The mask removes the high half of the byte, which holds transportSpecific and may be set by
// other senders.
uint8_t PtpMessageTypeOf(const char* data, int length) { return ByteAt(data, length, 0) & 0x0F; }

// `record` is untouched when the result is false. There is no minimum length beyond what type and
// domain need: a matching datagram of 30 bytes is accepted with sequence id 0.
bool PtpParseDelayReq(const char* data, int length, int32_t domain, DelayReqRecord* record) {
    if (!PtpDomainMatches(data, length, domain) || PtpMessageTypeOf(data, length) != kPtpDelayReq) {
        return false;
    }
    record->req_identify = BigEndianAt(data, length, 20, 8);
    record->req_id = static_cast<uint16_t>(BigEndianAt(data, length, 28, 2));
    record->sync_seq_id = static_cast<uint16_t>(BigEndianAt(data, length, 30, 2));
    return true;
}
