// The camera's side of the GVSP stream datagrams (from camera port 3959):
// the packet header in its extended-id (20-byte) and standard (8-byte)
// forms, the leader body of each image kind, the trailer, and the
// deterministic pixel patterns the tests compare delivered frames with.
// Pure functions, no sockets; every field big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqemu {

constexpr uint16_t kGvspPort = 3959;
constexpr size_t kGvspExtendedHeaderSize = 20;
constexpr size_t kGvspStandardHeaderSize = 8;
constexpr uint16_t kGvspResendStatus = 0x0100;
constexpr uint8_t kGvspLeaderFormat = 1;
constexpr uint8_t kGvspTrailerFormat = 2;
constexpr uint8_t kGvspPayloadFormat = 3;
// An encoded colour payload packet starts with 8 bytes whose 4-7 hold the
// sensor time's seconds; its image bytes start at body byte 8 (so their first
// word is read as the nanoseconds).
constexpr size_t kGvspEncodedPrefixSize = 8;
// IP and UDP headers: the usable datagram is the packet size minus these.
constexpr uint32_t kIpUdpHeaderSize = 28;

// Pixel formats the emulator sends.
constexpr uint32_t kPixMono8 = 0x01080001;
constexpr uint32_t kPixMono12 = 0x01100005;
constexpr uint32_t kPixMono16 = 0x01100007;
constexpr uint32_t kPixMono12Packed = 0x010C0006;
constexpr uint32_t kPixMono12p = 0x010C0047;
constexpr uint32_t kPixYuv422 = 0x02100032;

// What a camera streams.  The image type codes of the leaders: depth 1,
// amplitude 2, raw 3, colour 4 (also JPEG and encoded colour), algorithm
// data 5, dToF 7.
enum class GvspKind {
    kDepth,
    kAmplitude,
    kRaw,
    kColour,   // uncompressed colour, an image leader of type 4
    kJpeg,     // JPEG colour
    kEncoded,  // H.264, HEVC or MJPEG colour
    kAlgorithm,
    kDtof,
};
const char* GvspKindName(GvspKind kind);
std::optional<GvspKind> ParseGvspKind(const std::string& name);
uint16_t GvspImageType(GvspKind kind);

// The header of one packet.  The standard form keeps the low 16 bits of the
// block id and the low 24 bits of the packet id.
void WriteGvspHeader(uint8_t* out, bool extended, uint16_t status, uint8_t format, uint64_t block_id,
                     uint32_t packet_id);
inline size_t GvspHeaderSize(bool extended) { return extended ? kGvspExtendedHeaderSize : kGvspStandardHeaderSize; }

// An image leader body (32 bytes: type, payload type, time, pixel format,
// width, height, frame number, interference word).
struct ImageLeaderFields {
    uint16_t image_type = 1;
    uint16_t payload_type = 1;
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    uint32_t pixel_format = kPixMono16;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frame_number = 0;
    uint32_t interference = 0;
};
constexpr size_t kImageLeaderBodySize = 32;
void WriteImageLeaderBody(uint8_t* out, const ImageLeaderFields& fields);

// JPEG leader body (24 bytes): time at 4 and 8, 64-bit size at 12, frame
// number at 20.
constexpr size_t kJpegLeaderBodySize = 24;
void WriteJpegLeaderBody(uint8_t* out, uint16_t payload_type, uint32_t seconds, uint32_t nanoseconds, uint64_t size,
                         uint32_t frame_number);
// Encoded colour leader body (12 bytes): 64-bit size at 4.
constexpr size_t kEncodedLeaderBodySize = 12;
void WriteEncodedLeaderBody(uint8_t* out, uint16_t payload_type, uint64_t size);
// Algorithm data leader body (16 bytes): time at 4 and 8, 32-bit size at 12.
constexpr size_t kAlgorithmLeaderBodySize = 16;
void WriteAlgorithmLeaderBody(uint8_t* out, uint16_t payload_type, uint32_t seconds, uint32_t nanoseconds,
                              uint32_t size);
// Trailer body (8 bytes): the end payload type at 2.
constexpr size_t kTrailerBodySize = 8;
void WriteTrailerBody(uint8_t* out, uint16_t end_payload_type);

// Monochrome samples on the wire (depth, amplitude, raw), little-endian:
//   Mono8:         one byte a sample
//   Mono12, Mono16, and any other format: two bytes a sample, low byte first
//   Mono12Packed:  two samples s0, s1 in three bytes: s0 >> 4, (s0 & 0x0F) | (s1 & 0x0F) << 4, s1 >> 4
//   Mono12p:       two samples in three bytes: s0 & 0xFF, s0 >> 8 | (s1 & 0x0F) << 4, s1 >> 4
// An odd last sample of a packed form takes the first two bytes of its
// group.  A sample above what its form holds (255 for Mono8, 4095 for the
// packed forms) is sent as that largest value.
size_t MonoImageBytes(uint32_t pixel_format, size_t samples);
// Writes `count` samples into `out`, which holds MonoImageBytes of them.
void WriteMonoSamples(uint32_t pixel_format, const uint16_t* samples, size_t count, uint8_t* out);

// The bytes a frame of `kind` carries, `size` of them, for frame number
// `frame`: a pattern that differs per byte, kind and frame, so a misplaced
// packet shows.  JPEG frames begin with 0xFF 0xD8 and end with 0xFF 0xD9;
// algorithm data begins with the record layout of an empty result (first
// word 0, a 16-byte header, no entries; mode 4 keeps its 4096 trailer bytes).
void FillGvspPattern(GvspKind kind, uint32_t frame, uint8_t* out, size_t size);
std::vector<uint8_t> GvspPattern(GvspKind kind, uint32_t frame, size_t size);

}  // namespace zqemu
