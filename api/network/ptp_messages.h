// The PTP (IEEE 1588-2008, version 2) messages of the time-sync master, as
// pure functions: build a message into a buffer, read a received one.  No
// sockets, no clocks except PtpNow(), no state.
#pragma once

#include <cstddef>
#include <cstdint>

// A time stamp of the master: whole seconds since 1970-01-01 00:00 UTC and
// nanoseconds within that second, from the host's wall clock.
struct PtpTimestamp {
    int64_t seconds = 0;
    int32_t na_seconds = 0;
};

// One received Delay_Req waiting for its Delay_Resp.
struct DelayReqRecord {
    uint16_t sync_seq_id = 0;   // the request's sequenceId
    uint16_t req_id = 0;        // the requester's portNumber
    uint64_t req_identify = 0;  // the requester's clockIdentity, big-endian
    PtpTimestamp t4;            // when the request arrived
};

enum PtpMessageType : uint8_t {
    kPtpSync = 0x0,
    kPtpDelayReq = 0x1,
    kPtpFollowUp = 0x8,
    kPtpDelayResp = 0x9,
    kPtpAnnounce = 0xB,
};

constexpr size_t kPtpSyncLength = 44;
constexpr size_t kPtpFollowUpLength = 44;
constexpr size_t kPtpDelayRespLength = 54;
constexpr size_t kPtpAnnounceLength = 64;
constexpr size_t kPtpClockIdentityTextLength = 16;

// What every message takes from its master; fixed once the master is built.
struct PtpMasterFields {
    int32_t domain = 10;
    int32_t clock_quality = 0;                              // the last octet of the local address
    int8_t max_period = 2;                                  // the longest send period in seconds
    char clock_identity[kPtpClockIdentityTextLength] = {};  // 16 hex digits, no terminator
};

// Writes fields most significant bit first, one after the other, from byte 0
// of the buffer on; a field takes the low `bits` bits of its value, so every
// field lands big-endian whatever the host's byte order.
class PtpBitWriter {
public:
    explicit PtpBitWriter(uint8_t* buffer) : buffer_(buffer) {}
    void Write(uint64_t value, int bits);

private:
    uint8_t* buffer_;
    size_t position_ = 0;  // in bits
};

// The wall clock as a time stamp: read as 100-ns ticks since 1970, so the
// nanoseconds are always a multiple of 100.
PtpTimestamp PtpNow();
PtpTimestamp PtpTimestampFromTicks(int64_t ticks_100ns);

// The 8 bytes of a 16-character hex identity text; a character that is not a
// hex digit counts as 0.
void PtpClockIdentityBytes(const char (&text)[kPtpClockIdentityTextLength], uint8_t (&bytes)[8]);

// Each packer zeroes exactly its message's length of `buffer` and fills it;
// bytes after that length are left alone.
void PtpPackSync(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                 const PtpTimestamp& origin);
void PtpPackFollowUp(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                     const PtpTimestamp& precise_origin);
void PtpPackDelayResp(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                      uint16_t requester_port, uint64_t requester_identity, const PtpTimestamp& receive_time);
void PtpPackAnnounce(const PtpMasterFields& master, uint8_t* buffer, uint16_t port_number, uint16_t sequence_id,
                     const PtpTimestamp& origin);
// `value` big-endian into the 4 bytes at `buffer`.
void PtpWriteBits32(uint8_t* buffer, int32_t value);

// The receive side.  A datagram is read only within `length` bytes; bytes
// beyond it read as zero, so a short datagram counts as padded with zeros.
// True when `data` is not null and byte 4, as a signed byte, equals `domain`.
bool PtpDomainMatches(const char* data, int length, int32_t domain);
// The messageType: the low four bits of byte 0.
uint8_t PtpMessageTypeOf(const char* data, int length);
// True for a Delay_Req of `domain`; then fills everything of `record` but t4.
bool PtpParseDelayReq(const char* data, int length, int32_t domain, DelayReqRecord* record);
