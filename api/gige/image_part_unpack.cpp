/*
 * Every conversion passes CheckUnpack before a byte moves, so the unpack helpers carry no checks
 * of their own and rely on their caller. UnpackMono12Samples sends the packed formats through the
 * AVX2 loop where the processor has it and the rest through the portable path. The vector loop
 * reports how many samples it finished, and the scalar loop continues from that index to the end.
 * ReadAlgorithmPart works apart from this: it walks a record from count to count and hands out
 * pointers into the part. No state is kept between calls.
 */
#include "api/gige/image_part_unpack.h"

#include <cstdint>
#include <cstring>

#include "api/common/byte_order.h"
#include "api/common/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Says only that the vector code can be compiled. The function carries its own AVX2 target
// attribute, so whether it runs is decided at run time by ProcessorHasAvx2.
#define ZQ_UNPACK_AVX2 1
#endif

namespace FQAPI {

namespace {

// Two samples from one group of three bytes, as each packed form defines them.
inline void UnpackPackedPair(const uint8_t* b, uint16_t* out) {
    // The middle byte holds the low four bits of both samples: bytes AB 3C DE (hex) give 0xABC and
    // 0xDE3.
    out[0] = static_cast<uint16_t>((b[0] << 4) | (b[1] & 0x0F));
    out[1] = static_cast<uint16_t>((b[2] << 4) | (b[1] >> 4));
}

inline void UnpackPPair(const uint8_t* b, uint16_t* out) {
    // Here the middle byte's low half is the top of the first sample: bytes AB 3C DE (hex) give
    // 0xCAB and 0xDE3.
    out[0] = static_cast<uint16_t>(b[0] | ((b[1] & 0x0F) << 8));
    out[1] = static_cast<uint16_t>((b[2] << 4) | (b[1] >> 4));
}

// From sample `first` (even) to the end; the odd last sample reads only the
// first two bytes of its group.
template <bool kGigeVisionPacking>
void UnpackPairsFrom(const uint8_t* part, size_t first, size_t samples, uint16_t* out) {
    // An odd start would break the pairing: i / 2 * 3 rounds down to a group's first byte, so the
    // group's first sample would land in the second one's place.
    size_t i = first;
    for (; i + 2 <= samples; i += 2) {
        if (kGigeVisionPacking) {
            UnpackPackedPair(part + i / 2 * 3, out + i);
        } else {
            UnpackPPair(part + i / 2 * 3, out + i);
        }
    }
    // The pair helpers would read b[2], which a part of exact size does not have. With 5 samples,
    // i is 4 and the group starts at byte 6, of a part that ends after byte 7.
    if (i < samples) {
        const uint8_t* b = part + i / 2 * 3;
        out[i] = kGigeVisionPacking ? static_cast<uint16_t>((b[0] << 4) | (b[1] & 0x0F))
                                    : static_cast<uint16_t>(b[0] | ((b[1] & 0x0F) << 8));
    }
}

void UnpackMono12(const uint8_t* part, size_t samples, uint16_t* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A byte copy also works when the part starts at an odd address, which reading through a
    // uint16_t pointer would not allow.
    std::memcpy(out, part, samples * 2);  // the wire order is the host's
#else
    for (size_t i = 0; i < samples; ++i) {
        out[i] = ReadLe16(part + 2 * i);
    }
#endif
}

#ifdef ZQ_UNPACK_AVX2
// 16 samples from 24 bytes per step: each 128-bit half holds four groups of
// three bytes, shuffled so that every 16-bit lane holds the two bytes its
// sample needs, then one shift and two masks finish both samples of a pair.
// Reads 28 bytes per step (the second half's load ends 4 bytes past its
// groups), so the loop stops while those bytes are still part of the part.
template <bool kGigeVisionPacking>
__attribute__((target("avx2"))) size_t UnpackPairsAvx2(const uint8_t* part, size_t part_bytes, size_t samples,
                                                       uint16_t* out) {
    // Mono12Packed: even lane (b1, b0), odd lane (b1, b2); Mono12p: (b0, b1) and (b1, b2).
    const __m256i shuffle = kGigeVisionPacking ? _mm256_setr_epi8(1, 0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11, 1,
                                                                  0, 1, 2, 4, 3, 4, 5, 7, 6, 7, 8, 10, 9, 10, 11)
                                               : _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0,
                                                                  1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    // Packed: even = ((lane >> 4) & 0x0FF0) | (lane & 0x000F), odd = lane >> 4.
    // p:      even = lane & 0x0FFF,                          odd = lane >> 4.
    const short shifted_even = kGigeVisionPacking ? 0x0FF0 : 0;
    const short plain_even = kGigeVisionPacking ? 0x000F : 0x0FFF;
    // Each 32-bit lane is one pair, the even sample in its low half. The odd half keeps all of the
    // shifted value and nothing of the plain one. For Mono12Packed bytes AB 3C DE (hex) the even
    // lane is 0xAB3C: shifted and masked 0x0AB0, plain 0x000C, together 0x0ABC.
    const __m256i shifted_mask = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u | static_cast<uint16_t>(shifted_even)));
    const __m256i plain_mask = _mm256_set1_epi32(static_cast<uint16_t>(plain_even));
    size_t i = 0;
    size_t in = 0;
    // With 32 samples in exactly 48 bytes, the second step would need bytes up to 52, so the loop
    // stops at 16 and leaves the other 16 to the scalar code.
    for (; i + 16 <= samples && in + 28 <= part_bytes; i += 16, in += 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part + in));
        // The byte shuffle cannot move bytes between the 128-bit halves, so the second half is
        // loaded from byte 12, where its own first group starts.
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part + in + 12));
        const __m256i lanes =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), shuffle);
        const __m256i result = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lanes, 4), shifted_mask),
                                               _mm256_and_si256(lanes, plain_mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), result);
    }
    // A multiple of 16, hence even, as UnpackPairsFrom requires of its start.
    return i;
}

#endif

UnpackStatus CheckUnpack(uint32_t pixel_format, const uint8_t* part, size_t part_bytes, size_t samples,
                         const uint16_t* out, size_t out_capacity) {
    // The format must be tested first: Mono12PartBytes gives 0 for an unknown one, and that would
    // pass the size test below for any part.
    if (pixel_format != kPixelFormatMono12 && pixel_format != kPixelFormatMono12Packed &&
        pixel_format != kPixelFormatMono12p) {
        return UnpackStatus::kUnsupportedFormat;
    }
    if (Mono12PartBytes(pixel_format, samples) > part_bytes || (samples > 0 && part == nullptr)) {
        return UnpackStatus::kShortPart;
    }
    if (samples > out_capacity || (samples > 0 && out == nullptr)) {
        return UnpackStatus::kOutputTooSmall;
    }
    return UnpackStatus::kOk;
}

}  // namespace

size_t ImagePartSamples(int width, int height) {
    if (width < 1 || height < 1 || width > kImagePartMaxSide || height > kImagePartMaxSide) {
        return 0;
    }
    const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Both sides at the maximum still fail here: 8192 x 8192 needs 128 MiB, while 8192 x 4096
    // needs exactly 64 MiB and is accepted.
    return samples * 2 <= kImagePartMaxBytes ? samples : 0;
}

size_t Mono12PartBytes(uint32_t pixel_format, size_t samples) {
    // Beyond this count the doubling below would wrap to a small size, and CheckUnpack would
    // accept a part far too short.
    if (samples > SIZE_MAX / 2) {
        return pixel_format == kPixelFormatMono12 || pixel_format == kPixelFormatMono12Packed ||
                       pixel_format == kPixelFormatMono12p
                   ? SIZE_MAX  // more than any part holds
                   : 0;
    }
    switch (pixel_format) {
        case kPixelFormatMono12:
            return samples * 2;
        case kPixelFormatMono12Packed:
        case kPixelFormatMono12p:
            // 5 samples take 2 x 3 + 2 = 8 bytes.
            return samples / 2 * 3 + (samples % 2) * 2;
        default:
            return 0;
    }
}

UnpackStatus UnpackMono12SamplesPortable(uint32_t pixel_format, const uint8_t* part, size_t part_bytes, size_t samples,
                                         uint16_t* out, size_t out_capacity) {
    const UnpackStatus status = CheckUnpack(pixel_format, part, part_bytes, samples, out, out_capacity);
    // Zero samples end here with kOk, since the pointers may then be null and must not reach
    // memcpy.
    if (status != UnpackStatus::kOk || samples == 0) {
        return status;
    }
    if (pixel_format == kPixelFormatMono12) {
        UnpackMono12(part, samples, out);
    } else if (pixel_format == kPixelFormatMono12Packed) {
        UnpackPairsFrom<true>(part, 0, samples, out);
    } else {
        UnpackPairsFrom<false>(part, 0, samples, out);
    }
    return UnpackStatus::kOk;
}

UnpackStatus UnpackMono12Samples(uint32_t pixel_format, const uint8_t* part, size_t part_bytes, size_t samples,
                                 uint16_t* out, size_t out_capacity) {
#ifdef ZQ_UNPACK_AVX2
    // Mono12 has no pairs to take apart, so it goes to the portable path, which does its own
    // check.
    if (pixel_format != kPixelFormatMono12 && ProcessorHasAvx2()) {
        const UnpackStatus status = CheckUnpack(pixel_format, part, part_bytes, samples, out, out_capacity);
        if (status != UnpackStatus::kOk || samples == 0) {
            return status;
        }
        if (pixel_format == kPixelFormatMono12Packed) {
            // The inner call runs first and its result is the scalar loop's start. It may be 0
            // even for 16 samples or more: 18 samples fill only 27 bytes, one short of a vector
            // step.
            UnpackPairsFrom<true>(part, UnpackPairsAvx2<true>(part, part_bytes, samples, out), samples, out);
        } else {
            UnpackPairsFrom<false>(part, UnpackPairsAvx2<false>(part, part_bytes, samples, out), samples, out);
        }
        return UnpackStatus::kOk;
    }
#endif
    return UnpackMono12SamplesPortable(pixel_format, part, part_bytes, samples, out, out_capacity);
}

bool PartHoldsHostSamples(uint32_t pixel_format) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Must stay in step with the memcpy branch of UnpackMono12, which relies on the same byte
    // order.
    return pixel_format == kPixelFormatMono12;
#else
    (void)pixel_format;
    return false;
#endif
}

bool IsUncompressedPayload(uint16_t payload_type) { return payload_type == 1 || payload_type == 0x4001; }

bool IsJpegPayload(uint16_t payload_type) {
    return payload_type == 6 || payload_type == 7 || payload_type == 0x4006 || payload_type == 0x4007;
}

uint64_t ColourPartLimit(int channels, int width, int height, uint16_t payload_type) {
    // A negative value cast to 64 unsigned bits would turn into a huge limit.
    if (channels < 0 || width < 0 || height < 0) {
        return 0;
    }
    const uint64_t limit =
        static_cast<uint64_t>(channels) * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // 3 channels at 1920 x 1080 give 6,220,800 bytes, or 12,441,600 when uncompressed.
    return IsUncompressedPayload(payload_type) ? limit * 2 : limit;
}

AlgorithmPartStatus ReadAlgorithmPart(uint16_t payload_type, const uint8_t* part, size_t part_bytes,
                                      AlgorithmPartLayout* layout) {
    size_t entry_bytes = 0;
    uint64_t trailer_bytes = 0;
    if (payload_type == kPayloadAlgorithmMode1) {
        entry_bytes = kAlgorithmSecondEntryBytesMode1;
    } else if (payload_type == kPayloadAlgorithmMode4) {
        entry_bytes = kAlgorithmSecondEntryBytesMode4;
        trailer_bytes = kAlgorithmTrailerBytes;
    } else {
        return AlgorithmPartStatus::kNotAlgorithmRecord;
    }
    if (part == nullptr || part_bytes < 4) {
        return AlgorithmPartStatus::kShortPart;
    }
    // Filled locally and copied out only with kOk, so the caller's layout stays untouched on every
    // failure.
    AlgorithmPartLayout read;
    read.first_word = ReadLe32(part);
    if (read.first_word != 0) {
        *layout = read;
        return AlgorithmPartStatus::kOk;
    }
    // Every end offset below is under 2^44: no overflow in 64 bits.
    const uint64_t bytes = part_bytes;
    constexpr uint64_t kFirstCountAt = 4 + kAlgorithmHeaderBytes;
    // Each count is read only after the part is known to reach past it, because the position of
    // everything later depends on it.
    if (bytes < kFirstCountAt + 4) {
        return AlgorithmPartStatus::kShortPart;
    }
    read.first_count = ReadLe32(part + kFirstCountAt);
    // With A = 2 and B = 1, the second count is at 24 + 32 = 56 and its list at 60. Mode 1 then
    // needs 60 + 120 = 180 bytes, mode 4 needs 60 + 1688 + 4096 = 5844.
    const uint64_t second_count_at = kFirstCountAt + 4 + uint64_t{kAlgorithmFirstEntryBytes} * read.first_count;
    if (bytes < second_count_at + 4) {
        return AlgorithmPartStatus::kShortPart;
    }
    read.second_count = ReadLe32(part + second_count_at);
    const uint64_t second_list_at = second_count_at + 4;
    const uint64_t trailer_at = second_list_at + uint64_t{entry_bytes} * read.second_count;
    // A longer part is accepted and its extra bytes are ignored.
    if (bytes < trailer_at + trailer_bytes) {
        return AlgorithmPartStatus::kShortPart;
    }
    // These pointers refer to the part itself, nothing is copied: they are good only while the
    // caller keeps that buffer.
    read.header = part + 4;
    read.first_list = read.first_count > 0 ? part + kFirstCountAt + 4 : nullptr;
    read.second_list = read.second_count > 0 ? part + second_list_at : nullptr;
    read.second_entry_bytes = entry_bytes;
    read.trailer = trailer_bytes > 0 ? part + trailer_at : nullptr;
    *layout = read;
    return AlgorithmPartStatus::kOk;
}

}  // namespace FQAPI
