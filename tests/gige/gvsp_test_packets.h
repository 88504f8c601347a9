// Stream datagrams as the camera sends them, written here from the byte
// layouts (big-endian header of 8 or 20 bytes, then the leader, payload or
// trailer body), apart from the library's own readers.
#pragma once

#include <cstdint>
#include <vector>

namespace gvsptest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

struct Form {
    bool extended = true;
    uint16_t status = 0;
    size_t HeaderBytes() const { return extended ? 20 : 8; }
};

// Packet format codes.
constexpr uint8_t kLeader = 1;
constexpr uint8_t kTrailer = 2;
constexpr uint8_t kPayload = 3;

inline Bytes Header(const Form& form, uint8_t format, uint64_t block, uint64_t packet_id, size_t body_bytes) {
    Bytes b(form.HeaderBytes() + body_bytes, 0);
    Put16(b, 0, form.status);
    if (form.extended) {
        Put32(b, 4, 0x80000000u | (uint32_t{format} << 24));
        Put32(b, 8, static_cast<uint32_t>(block >> 32));
        Put32(b, 12, static_cast<uint32_t>(block));
        Put32(b, 16, static_cast<uint32_t>(packet_id));
    } else {
        Put16(b, 2, static_cast<uint32_t>(block));
        Put32(b, 4, (uint32_t{format} << 24) | static_cast<uint32_t>(packet_id & 0xFFFFFF));
    }
    return b;
}

// What an image leader carries.
struct Image {
    uint16_t image_type = 1;
    uint16_t payload_type = 1;
    uint32_t seconds = 7;
    uint32_t nanoseconds = 250000;
    uint32_t pixel_format = 0x01100005;  // Mono12 in two bytes
    uint32_t width = 64;
    uint32_t height = 8;
    uint32_t frame_number = 1;  // leader word 24
    uint32_t interference = 0;
};

inline Bytes ImageLeader(const Form& form, uint64_t block, const Image& image, size_t body_bytes = 36) {
    Bytes b = Header(form, kLeader, block, 0, body_bytes);
    const size_t h = form.HeaderBytes();
    const uint32_t words[] = {image.seconds, image.nanoseconds,  image.pixel_format, image.width,
                              image.height,  image.frame_number, image.interference};
    if (body_bytes >= 4) {
        Put16(b, h, image.image_type);
        Put16(b, h + 2, image.payload_type);
    }
    for (size_t i = 0; i < 7 && h + 4 + 4 * i + 4 <= b.size(); ++i) {
        Put32(b, h + 4 + 4 * i, words[i]);
    }
    return b;
}

// A leader of `body_bytes` bytes: the first bytes of its form's full body.
inline Bytes WithBody(const Form& form, uint64_t block, const Bytes& full, size_t body_bytes) {
    Bytes b = Header(form, kLeader, block, 0, body_bytes);
    for (size_t i = 0; i < body_bytes && i < full.size(); ++i) {
        b[form.HeaderBytes() + i] = full[i];
    }
    return b;
}

// JPEG leader: time at 4/8, 64-bit size at 12/16, frame number at 20.
inline Bytes JpegLeader(const Form& form, uint64_t block, uint16_t payload_type, uint64_t size, uint32_t frame_number,
                        size_t body_bytes = 24) {
    Bytes full(24, 0);
    Put16(full, 2, payload_type);
    Put32(full, 4, 3);
    Put32(full, 8, 5000);
    Put32(full, 12, static_cast<uint32_t>(size >> 32));
    Put32(full, 16, static_cast<uint32_t>(size));
    Put32(full, 20, frame_number);
    return WithBody(form, block, full, body_bytes);
}

// Encoded colour leader: 64-bit size at 4/8.
inline Bytes EncodedLeader(const Form& form, uint64_t block, uint16_t payload_type, uint64_t size,
                           size_t body_bytes = 12) {
    Bytes full(12, 0);
    Put16(full, 2, payload_type);
    Put32(full, 4, static_cast<uint32_t>(size >> 32));
    Put32(full, 8, static_cast<uint32_t>(size));
    return WithBody(form, block, full, body_bytes);
}

// Algorithm data leader: time at 4/8, 32-bit size at 12.
inline Bytes AlgorithmLeader(const Form& form, uint64_t block, uint16_t payload_type, uint32_t size,
                             size_t body_bytes = 16) {
    Bytes full(16, 0);
    Put16(full, 2, payload_type);
    Put32(full, 4, 9);
    Put32(full, 8, 1000);
    Put32(full, 12, size);
    return WithBody(form, block, full, body_bytes);
}

inline Bytes Payload(const Form& form, uint64_t block, uint64_t packet_id, const uint8_t* bytes, size_t size) {
    Bytes b = Header(form, kPayload, block, packet_id, size);
    for (size_t i = 0; i < size; ++i) {
        b[form.HeaderBytes() + i] = bytes[i];
    }
    return b;
}

inline Bytes Trailer(const Form& form, uint64_t block, uint64_t packet_id, uint16_t end_payload_type) {
    Bytes b = Header(form, kTrailer, block, packet_id, 8);
    Put16(b, form.HeaderBytes() + 2, end_payload_type);
    return b;
}

// The deterministic pixel bytes of frame `frame`.
inline Bytes Pattern(size_t size, uint32_t frame) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + i / 251 + frame * 13);
    }
    return b;
}

// A whole frame's datagrams: leader, the payload cut into packets of
// (usable - header) bytes (the encoded kinds' packets carry an 8-byte time
// prefix first), trailer with id last payload + 1.
inline std::vector<Bytes> Frame(const Form& form, uint64_t block, const Bytes& leader, const Bytes& payload,
                                uint16_t payload_type, int usable, bool encoded_prefix = false) {
    std::vector<Bytes> out{leader};
    const size_t per_packet = static_cast<size_t>(usable) - form.HeaderBytes() - (encoded_prefix ? 8 : 0);
    uint64_t id = 1;
    for (size_t at = 0; at < payload.size(); at += per_packet, ++id) {
        const size_t n = payload.size() - at < per_packet ? payload.size() - at : per_packet;
        if (!encoded_prefix) {
            out.push_back(Payload(form, block, id, payload.data() + at, n));
            continue;
        }
        Bytes body(8 + n, 0);
        Put32(body, 4, 11);  // sensor seconds
        for (size_t i = 0; i < n; ++i) {
            body[8 + i] = payload[at + i];
        }
        // The nanoseconds word (body bytes 8-11) is the image's first word.
        out.push_back(Payload(form, block, id, body.data(), body.size()));
    }
    out.push_back(Trailer(form, block, id, payload_type));
    return out;
}

}  // namespace gvsptest
