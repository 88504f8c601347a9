// The camera's stream datagrams, read as pure functions: the packet header in
// its standard (8-byte) and extended-id (20-byte) forms, the leader bodies of
// every payload kind, the payload's image bytes and the trailer.  Each reader
// is told how many bytes it has and reads nothing past them; every size a
// leader announces is computed in 64 bits and held against the part caps
// before anyone allocates for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/gige/image_kind.h"

namespace FQAPI {

constexpr size_t kGvspStandardHeaderBytes = 8;
constexpr size_t kGvspExtendedHeaderBytes = 20;
// Status of a packet the camera sent again.
constexpr uint16_t kGvspStatusResend = 0x0100;

enum class GvspFormat : uint8_t {
    kLeader = 1,
    kTrailer = 2,
    kPayload = 3,
    kOther = 0,  // any other format code: ignored
};

struct GvspHeader {
    uint16_t status = 0;
    bool extended = false;  // packet word bit 31
    GvspFormat format = GvspFormat::kOther;
    uint8_t format_code = 0;  // bits 24-27 as sent
    uint64_t block_id = 0;    // 16 bits (standard) or 64 bits (extended)
    uint64_t packet_id = 0;   // 24 bits (standard) or 32 bits (extended)
    size_t header_bytes = 0;  // where the body begins: 8 or 20
};

// Reads the header of a datagram of `size` bytes.  False when it is shorter
// than its own form (8 bytes, 20 with the extended-id flag).
bool ParseGvspHeader(const uint8_t* datagram, size_t size, GvspHeader* header);

// The leader forms, chosen by the payload type at body bytes 2-3.
enum class GvspLeaderForm : uint8_t {
    kImage,      // depth, amplitude, raw, uncompressed colour, dToF (and types without a store)
    kJpeg,       // 6, 7, 0x4006, 0x4007
    kEncoded,    // 8, 0x4008, 0x8000, 0x8001: H.264, HEVC or MJPEG
    kAlgorithm,  // 0x8002 to 0x8005
};
GvspLeaderForm LeaderFormOf(uint16_t payload_type);
bool IsEncodedColourPayload(uint16_t payload_type);
bool IsAlgorithmPayload(uint16_t payload_type);

// Body bytes each form reads (a depth image leader also reads its
// interference word at 28-31).
constexpr size_t kImageLeaderBodyBytes = 28;
constexpr size_t kDepthLeaderBodyBytes = 32;
constexpr size_t kJpegLeaderBodyBytes = 24;
constexpr size_t kEncodedLeaderBodyBytes = 12;
constexpr size_t kAlgorithmLeaderBodyBytes = 16;
// The encoded colour payload's prefix before the image bytes.
constexpr size_t kEncodedPayloadPrefixBytes = 8;

struct GvspLeader {
    GvspLeaderForm form = GvspLeaderForm::kImage;
    uint16_t image_type = 0;  // image form: body bytes 0-1; else the store's type (4 or 5)
    uint16_t payload_type = 0;
    bool has_sensor_time = false;
    uint64_t sensor_time_us = 0;  // seconds x 1,000,000 + nanoseconds / 1000
    uint32_t pixel_format = 0;    // image form only
    uint32_t width = 0;           // image form only
    uint32_t height = 0;
    bool has_leader_word = false;
    int32_t leader_word24 = 0;       // the camera's frame number (image: byte 24, JPEG: byte 20)
    int32_t multi_machine_flag = 0;  // depth image leaders only
    uint64_t frame_bytes = 0;        // the buffer the frame needs: width x height x 2, or the announced size
};

enum class GvspLeaderStatus {
    kOk = 0,
    kShortBody,  // the body ends before a field its form reads
    kTooLarge,   // beyond 8192 x 8192 pixels or 64 MiB
    kNoPixels,   // an image leader of a stored type with width or height 0
};

// Reads a leader body of `size` bytes (the datagram after its header).  The
// caps apply to the frame the leader opens: an image leader of a type that
// has a store (1, 2, 3, 4, 7) must have 1 to 8192 pixels each way and a
// 16-bit buffer of at most 64 MiB; JPEG, encoded colour and algorithm data at
// most 64 MiB.  On any status but kOk the fields read so far are filled.
GvspLeaderStatus ParseGvspLeader(const uint8_t* body, size_t size, GvspLeader* leader);

// True for the image types that have a frame store: those of an ImageKind.
bool ImageTypeHasStore(int image_type);

// Image bytes one payload packet carries: the usable datagram size less the
// header and, for the encoded colour kinds, their 8-byte prefix.  0 when no
// image byte fits.
uint64_t GvspPacketPayloadBytes(int usable_datagram, size_t header_bytes, uint16_t payload_type);

// Image bytes a frame's payload packets carry in all: w x h x 3 / 2 for the
// two 12-bit packed formats, rounded up (an odd last sample takes two bytes;
// their buffer keeps two bytes a pixel), else frame_bytes.
uint64_t GvspFramePayloadBytes(uint32_t pixel_format, uint32_t width, uint32_t height, uint64_t frame_bytes);

// Packet ids a frame uses (the leader, the payload packets, the trailer),
// counted for the header form the leader itself came in and the frame's
// payload kind: GvspFramePayloadBytes in packets of GvspPacketPayloadBytes.
// 0 when no image byte fits in a packet.
uint64_t ExpectedPacketIds(uint32_t pixel_format, uint32_t width, uint32_t height, uint64_t frame_bytes,
                           int usable_datagram, size_t header_bytes, uint16_t payload_type);

// The image type a payload type names by itself (4 for JPEG and encoded
// colour, 5 for algorithm data); 0 for the uncompressed image kinds, which
// any image type may carry.
int ImageTypeOfPayload(uint16_t payload_type);

// A payload packet's image bytes: where they start in the body and how many
// there are (the encoded colour kinds skip their 8-byte prefix, whose bytes
// 4-11 carry the sensor time).
struct GvspPayload {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    bool has_sensor_time = false;
    uint64_t sensor_time_us = 0;
};
// False when an encoded colour body is shorter than its prefix.
bool ParseGvspPayload(const uint8_t* body, size_t size, uint16_t payload_type, GvspPayload* payload);

// The trailer's end payload type (body bytes 2-3); false when the body is
// shorter than 4 bytes.
bool ParseGvspTrailer(const uint8_t* body, size_t size, uint16_t* end_payload_type);

}  // namespace FQAPI
