/*
 * Writes the pieces of GVSP stream packets into buffers the caller provides, and generates the
 * test pictures they carry. A packet is a header followed by a leader body, a trailer body or
 * payload bytes; the writers take no buffer size, so the caller must reserve the size constants or
 * MonoImageBytes beforehand. One table ties each stream kind to its name and leader code. The
 * patterns depend only on kind, frame and size, so a receiver can regenerate the expected bytes
 * and compare.
 */
#include "emulator/wire_gvsp.h"

#include <algorithm>
#include <cstring>

namespace zqemu {

namespace {

// Keeps the low 16 bits of v and drops the rest.
void Be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct KindName {
    GvspKind kind;
    const char* name;
    uint16_t image_type;
};
// The three lookups below search this table, so a new GvspKind needs a row here. Three kinds share
// code 4, which means a code alone does not identify the kind.
constexpr KindName kKinds[] = {
    {GvspKind::kDepth, "depth", 1},         {GvspKind::kAmplitude, "amp", 2}, {GvspKind::kRaw, "raw", 3},
    {GvspKind::kColour, "colour", 4},       {GvspKind::kJpeg, "jpeg", 4},     {GvspKind::kEncoded, "encoded", 4},
    {GvspKind::kAlgorithm, "algorithm", 5}, {GvspKind::kDtof, "dtof", 7},
};

}  // namespace

const char* GvspKindName(GvspKind kind) {
    for (const KindName& k : kKinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

// The match is exact, including case; an unknown name gives nothing.
std::optional<GvspKind> ParseGvspKind(const std::string& name) {
    for (const KindName& k : kKinds) {
        if (name == k.name) {
            return k.kind;
        }
    }
    return std::nullopt;
}

uint16_t GvspImageType(GvspKind kind) {
    for (const KindName& k : kKinds) {
        if (k.kind == kind) {
            return k.image_type;
        }
    }
    // No row uses 0, so it marks a kind missing from the table.
    return 0;
}

void WriteGvspHeader(uint8_t* out, bool extended, uint16_t status, uint8_t format, uint64_t block_id,
                     uint32_t packet_id) {
    Be16(out, status);
    if (extended) {
        Be16(out + 2, 0);
        // The top bit marks the extended form and the low half of that byte holds the format:
        // format 3 gives 0x83000000. The packet id has a word of its own at 16.
        Be32(out + 4, 0x80000000u | (uint32_t{format} & 0x0F) << 24);
        Be32(out + 8, static_cast<uint32_t>(block_id >> 32));
        Be32(out + 12, static_cast<uint32_t>(block_id));
        Be32(out + 16, packet_id);
    } else {
        Be16(out + 2, static_cast<uint32_t>(block_id & 0xFFFF));
        // Format and packet id share one word, with the top bit clear: format 3 and packet 5 give
        // 0x03000005. The mask keeps a large packet id from spilling into the format.
        Be32(out + 4, (uint32_t{format} & 0x0F) << 24 | (packet_id & 0x00FFFFFFu));
    }
}

void WriteImageLeaderBody(uint8_t* out, const ImageLeaderFields& f) {
    Be16(out, f.image_type);
    Be16(out + 2, f.payload_type);
    Be32(out + 4, f.seconds);
    Be32(out + 8, f.nanoseconds);
    Be32(out + 12, f.pixel_format);
    Be32(out + 16, f.width);
    Be32(out + 20, f.height);
    Be32(out + 24, f.frame_number);
    Be32(out + 28, f.interference);
}

void WriteJpegLeaderBody(uint8_t* out, uint16_t payload_type, uint32_t seconds, uint32_t nanoseconds, uint64_t size,
                         uint32_t frame_number) {
    // The literal repeats the code kKinds holds for JPEG, so the two must change together; the
    // encoded and algorithm leaders do the same.
    Be16(out, 4);
    Be16(out + 2, payload_type);
    Be32(out + 4, seconds);
    Be32(out + 8, nanoseconds);
    Be32(out + 12, static_cast<uint32_t>(size >> 32));
    Be32(out + 16, static_cast<uint32_t>(size));
    Be32(out + 20, frame_number);
}

void WriteEncodedLeaderBody(uint8_t* out, uint16_t payload_type, uint64_t size) {
    Be16(out, 4);
    Be16(out + 2, payload_type);
    Be32(out + 4, static_cast<uint32_t>(size >> 32));
    Be32(out + 8, static_cast<uint32_t>(size));
}

void WriteAlgorithmLeaderBody(uint8_t* out, uint16_t payload_type, uint32_t seconds, uint32_t nanoseconds,
                              uint32_t size) {
    Be16(out, 5);
    Be16(out + 2, payload_type);
    Be32(out + 4, seconds);
    Be32(out + 8, nanoseconds);
    Be32(out + 12, size);
}

void WriteTrailerBody(uint8_t* out, uint16_t end_payload_type) {
    // Clears the caller's buffer first, because only bytes 2-3 are set afterwards.
    std::memset(out, 0, kTrailerBodySize);
    Be16(out + 2, end_payload_type);
}

size_t MonoImageBytes(uint32_t pixel_format, size_t samples) {
    switch (pixel_format) {
        case kPixMono8:
            return samples;
        case kPixMono12Packed:
        case kPixMono12p:
            // Each pair takes 3 bytes and an odd last sample 2: five samples need 2 * 3 + 2 = 8
            // bytes.
            return samples / 2 * 3 + (samples % 2) * 2;
        default:
            return samples * 2;
    }
}

void WriteMonoSamples(uint32_t pixel_format, const uint16_t* samples, size_t count, uint8_t* out) {
    // Limiting to 12 bits must come before the packing, or the high bits of s0 would spill into
    // the half byte that belongs to s1.
    auto twelve = [](uint16_t sample) -> unsigned { return std::min<unsigned>(sample, 0x0FFF); };
    switch (pixel_format) {
        case kPixMono8:
            for (size_t i = 0; i < count; ++i) {
                out[i] = static_cast<uint8_t>(std::min<unsigned>(samples[i], 0xFF));
            }
            return;
        case kPixMono12Packed:
        case kPixMono12p: {
            const bool lsb_first = pixel_format == kPixMono12p;
            for (size_t i = 0; i < count; i += 2) {
                const unsigned s0 = twelve(samples[i]);
                const unsigned s1 = i + 1 < count ? twelve(samples[i + 1]) : 0;
                uint8_t* group = out + i / 2 * 3;
                group[0] = static_cast<uint8_t>(lsb_first ? s0 & 0xFF : s0 >> 4);
                // The middle byte is shared, with the low four bits of s1 in its upper half. For
                // s0 = 0xABC and s1 = 0x123 the group is AB 3C 12 in the Packed form and BC 3A 12
                // in Mono12p.
                group[1] = static_cast<uint8_t>((lsb_first ? s0 >> 8 : s0 & 0x0F) | (s1 & 0x0F) << 4);
                // An odd last sample has only two bytes reserved by MonoImageBytes, so a third
                // would land past the end of out.
                if (i + 1 < count) {
                    group[2] = static_cast<uint8_t>(s1 >> 4);
                }
            }
            return;
        }
        default:
            for (size_t i = 0; i < count; ++i) {
                out[2 * i] = static_cast<uint8_t>(samples[i]);
                out[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
            }
            return;
    }
}

// Fills whole blocks, then the remainder, and finally overwrites a few bytes for the kinds that
// need a recognisable structure. The seed is kept to 8 bits, so for one kind the pattern repeats
// after 256 frames.
void FillGvspPattern(GvspKind kind, uint32_t frame, uint8_t* out, size_t size) {
    // Byte i is the low byte of i ^ (i >> 8) ^ (i >> 16) ^ seed.  Within a
    // block of 256 only the first term changes, so whole blocks are an XOR
    // of 0..255 with one value (a loop the compiler turns into vector code:
    // the sender fills every frame anew).
    const uint8_t seed = static_cast<uint8_t>(frame * 31u + static_cast<uint32_t>(kind) * 17u);
    size_t i = 0;
    for (; i + 256 <= size; i += 256) {
        // For kRaw (2) and frame 2 the seed is 62 + 34 = 96; in the block at 256 this gives 1 ^ 0
        // ^ 96 = 97, so byte 259 is 3 ^ 97 = 98.
        const uint8_t k = static_cast<uint8_t>((i >> 8) ^ (i >> 16) ^ seed);
        uint8_t* block = out + i;
        for (unsigned j = 0; j < 256; ++j) {
            block[j] = static_cast<uint8_t>(j ^ k);
        }
    }
    // The last, incomplete block uses the full formula, giving the same values as the fast loop
    // would.
    for (; i < size; ++i) {
        out[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ seed);
    }
    // From 4 bytes on, the start and end markers do not overlap; a shorter frame keeps the plain
    // pattern.
    if (kind == GvspKind::kJpeg && size >= 4) {
        out[0] = 0xFF;
        out[1] = 0xD8;
        out[size - 2] = 0xFF;
        out[size - 1] = 0xD9;
    }
    // 28 bytes is the least that holds the words cleared at 20-27. Bytes 4-19 and everything from
    // 28 on keep the pattern.
    if (kind == GvspKind::kAlgorithm && size >= 28) {
        std::memset(out, 0, 4);       // first word: a result follows
        std::memset(out + 20, 0, 8);  // no entries of either list
    }
}

std::vector<uint8_t> GvspPattern(GvspKind kind, uint32_t frame, size_t size) {
    std::vector<uint8_t> bytes(size);
    FillGvspPattern(kind, frame, bytes.data(), size);
    return bytes;
}

}  // namespace zqemu
