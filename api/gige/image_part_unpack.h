// The byte movers of the GigE image parts, as pure functions over the part's
// bytes: 12-bit depth and amplitude samples to 16-bit samples, the size and
// colour limits a part is checked against, and the layout of the algorithm
// parts.  Every function is told how many bytes it may read and write and
// never goes past them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FQAPI {

// Pixel format codes of the stream leader (GenICam naming).
constexpr uint32_t kPixelFormatMono8 = 0x01080001;
constexpr uint32_t kPixelFormatMono12 = 0x01100005;        // one sample in two bytes, low byte first
constexpr uint32_t kPixelFormatMono12Packed = 0x010C0006;  // two in three bytes, GigE Vision packing
constexpr uint32_t kPixelFormatMono12p = 0x010C0047;       // two in three bytes, least significant bits first

// The largest depth, amplitude, raw or dToF part accepted: 8192 x 8192
// pixels and 64 MiB of 16-bit samples.
constexpr int kImagePartMaxSide = 8192;
constexpr size_t kImagePartMaxBytes = size_t{64} << 20;

// width x height when both are 1 to kImagePartMaxSide and the samples fit in
// kImagePartMaxBytes at two bytes each; 0 otherwise.
size_t ImagePartSamples(int width, int height);

// The bytes that `samples` samples take in `pixel_format` (with an odd count,
// the last pair of a packed format is its first two bytes); 0 for a format
// that is not one of the three 12-bit forms.
size_t Mono12PartBytes(uint32_t pixel_format, size_t samples);

enum class UnpackStatus {
    kOk = 0,
    kUnsupportedFormat,  // not Mono12, Mono12Packed or Mono12p
    kShortPart,          // the part holds fewer bytes than the samples need
    kOutputTooSmall,     // more samples than the output holds
};

// Converts `samples` samples of `pixel_format` from the part (`part_bytes`
// bytes) into `out` (room for `out_capacity` samples):
//   Mono12:        s[i] = b[2i] + 256 b[2i+1]
//   Mono12Packed:  per pair, bytes b0 b1 b2: s[i] = 16 b0 + (b1 & 0x0F), s[i+1] = 16 b2 + (b1 >> 4)
//   Mono12p:       s[i] = b0 + 256 (b1 & 0x0F), s[i+1] = 16 b2 + (b1 >> 4)
// With an odd count the last pair gives only its first sample.  Nothing is
// written unless the result is kOk.
UnpackStatus UnpackMono12Samples(uint32_t pixel_format, const uint8_t* part, size_t part_bytes, size_t samples,
                                 uint16_t* out, size_t out_capacity);

// Whether a part of `pixel_format` already holds the samples as this host
// stores 16-bit values (Mono12 on a little-endian host): such a part is
// read where it lies instead of being converted.
bool PartHoldsHostSamples(uint32_t pixel_format);

// The same conversion without the vector paths (every machine runs it; the
// tests hold the two against each other).
UnpackStatus UnpackMono12SamplesPortable(uint32_t pixel_format, const uint8_t* part, size_t part_bytes, size_t samples,
                                         uint16_t* out, size_t out_capacity);

// Stream payload types of the image parts.
bool IsUncompressedPayload(uint16_t payload_type);  // 1, 0x4001
bool IsJpegPayload(uint16_t payload_type);          // 6, 7, 0x4006, 0x4007

// The most bytes a colour part may have: channels x width x height of the
// received colour size, twice that for an uncompressed payload; 0 for a
// negative argument.
uint64_t ColourPartLimit(int channels, int width, int height, uint16_t payload_type);

// ---- algorithm parts ---------------------------------------------------------

constexpr uint16_t kPayloadAlgorithmMode1 = 0x8002;  // record ZqAvoidanceOutput
constexpr uint16_t kPayloadAlgorithmMode4 = 0x8005;  // record ZqAvoidanceOutputN
constexpr size_t kAlgorithmHeaderBytes = 16;
constexpr size_t kAlgorithmFirstEntryBytes = 16;
constexpr size_t kAlgorithmSecondEntryBytesMode1 = 120;
constexpr size_t kAlgorithmSecondEntryBytesMode4 = 1688;
constexpr size_t kAlgorithmTrailerBytes = 4096;  // mode 4 only

// Where the fields of an algorithm part lie inside the part's bytes.  With a
// first word other than 0 the record holds only that word and every other
// field is 0 or null.
struct AlgorithmPartLayout {
    uint32_t first_word = 0;
    const uint8_t* header = nullptr;       // kAlgorithmHeaderBytes
    uint32_t first_count = 0;              // A
    const uint8_t* first_list = nullptr;   // A x 16 bytes; null when A is 0
    uint32_t second_count = 0;             // B
    const uint8_t* second_list = nullptr;  // B entries; null when B is 0
    size_t second_entry_bytes = 0;
    const uint8_t* trailer = nullptr;  // mode 4: kAlgorithmTrailerBytes, also when B is 0
};

enum class AlgorithmPartStatus {
    kOk = 0,
    kNotAlgorithmRecord,  // a payload type other than 0x8002 and 0x8005
    kShortPart,           // the counts announce more than the part holds
};

// Reads the layout of a 0x8002 or 0x8005 part of `part_bytes` bytes:
//   0 first word | 4 header (16) | 20 A | 24 A x 16 | 24+16A B | 28+16A B entries | mode 4: 4096 trailer bytes
// All offsets are computed in 64 bits and checked against the part before
// any is used, so hostile counts give kShortPart and nothing else.
AlgorithmPartStatus ReadAlgorithmPart(uint16_t payload_type, const uint8_t* part, size_t part_bytes,
                                      AlgorithmPartLayout* layout);

}  // namespace FQAPI
