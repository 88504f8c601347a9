/*
 * Decodes camera stream datagrams from big-endian bytes and works out how many packets a frame
 * should take, keeping no state between calls. The header comes first: its format picks the
 * leader, payload or trailer reader, and its header_bytes marks where the body starts. The
 * leader's payload type must then be carried along by the caller, because it decides how later
 * payload bodies are laid out and how much room a packet has. Sizes taken from the leader feed the
 * expected packet count.
 */
#include "api/gige/gvsp_packets.h"

#include "api/common/byte_order.h"
#include "api/gige/image_part_unpack.h"

namespace FQAPI {

namespace {

constexpr uint32_t kExtendedIdFlag = 0x80000000u;

// Needs eight readable bytes: a seconds word, then a nanoseconds word. Both are widened before the
// arithmetic, since seconds times a million would wrap in 32 bits. The division drops the
// remainder: 2 s and 1999 ns give 2000001.
uint64_t SensorTimeUs(const uint8_t* seconds_word) {
    const uint64_t seconds = ReadBe32(seconds_word);
    const uint64_t nanoseconds = ReadBe32(seconds_word + 4);
    return seconds * 1000000u + nanoseconds / 1000u;
}

// Image leaders of these types open a frame in a store.
bool ImageLeaderOpensFrame(int image_type) {
    // Algorithm frames are opened by their own leader form, so an image leader carrying that type,
    // like one of an unknown type, counts as opening nothing.
    const std::optional<ImageKind> kind = ImageKindOfWire(image_type);
    return kind && *kind != ImageKind::kAlgorithm;
}

}  // namespace

bool ParseGvspHeader(const uint8_t* datagram, size_t size, GvspHeader* header) {
    if (datagram == nullptr || size < kGvspStandardHeaderBytes) {
        return false;
    }
    // Both header forms keep this word at bytes 4-7, so it can be read before the form is known.
    const uint32_t word = ReadBe32(datagram + 4);
    GvspHeader h;
    h.status = ReadBe16(datagram);
    h.extended = (word & kExtendedIdFlag) != 0;
    // The mask drops the extended flag and bits 28-30. A word of 0x83000000 therefore gives format
    // code 3 with extended set.
    h.format_code = static_cast<uint8_t>((word >> 24) & 0x0F);
    switch (h.format_code) {
        case 1:
            h.format = GvspFormat::kLeader;
            break;
        case 2:
            h.format = GvspFormat::kTrailer;
            break;
        case 3:
            h.format = GvspFormat::kPayload;
            break;
        default:
            h.format = GvspFormat::kOther;
            break;
    }
    if (h.extended) {
        // The flag is known only now, hence a second length check. Returning here leaves the
        // caller's header untouched, because the result is built in a local.
        if (size < kGvspExtendedHeaderBytes) {
            return false;
        }
        h.block_id = ReadBe64(datagram + 8);
        h.packet_id = ReadBe32(datagram + 16);
        h.header_bytes = kGvspExtendedHeaderBytes;
    } else {
        h.block_id = ReadBe16(datagram + 2);
        // The upper byte holds the flag and format, so it must be cut off: 0x03000005 is payload
        // packet 5.
        h.packet_id = word & 0x00FFFFFFu;
        h.header_bytes = kGvspStandardHeaderBytes;
    }
    *header = h;
    return true;
}

bool IsEncodedColourPayload(uint16_t payload_type) {
    return payload_type == 8 || payload_type == 0x4008 || payload_type == 0x8000 || payload_type == 0x8001;
}

bool IsAlgorithmPayload(uint16_t payload_type) { return payload_type >= 0x8002 && payload_type <= 0x8005; }

// The image form is the fallback, so a payload type that matches no list is read as an image
// leader.
GvspLeaderForm LeaderFormOf(uint16_t payload_type) {
    if (IsJpegPayload(payload_type)) {
        return GvspLeaderForm::kJpeg;
    }
    if (IsEncodedColourPayload(payload_type)) {
        return GvspLeaderForm::kEncoded;
    }
    if (IsAlgorithmPayload(payload_type)) {
        return GvspLeaderForm::kAlgorithm;
    }
    return GvspLeaderForm::kImage;
}

bool ImageTypeHasStore(int image_type) { return ImageKindOfWire(image_type).has_value(); }

// The result is written on failure too: a null or under 4-byte body gives a default leader, and a
// later failure keeps the types found so far. Callers must go by the status, not by the fields.
GvspLeaderStatus ParseGvspLeader(const uint8_t* body, size_t size, GvspLeader* leader) {
    GvspLeader l;
    if (body == nullptr || size < 4) {
        *leader = l;
        return GvspLeaderStatus::kShortBody;
    }
    l.payload_type = ReadBe16(body + 2);
    l.form = LeaderFormOf(l.payload_type);
    GvspLeaderStatus status = GvspLeaderStatus::kOk;
    switch (l.form) {
        case GvspLeaderForm::kJpeg:
            // Set before the length check, so that a short leader still tells which store it was
            // meant for.
            l.image_type = WireImageType(ImageKind::kColour);
            if (size < kJpegLeaderBodyBytes) {
                status = GvspLeaderStatus::kShortBody;
                break;
            }
            l.has_sensor_time = true;
            l.sensor_time_us = SensorTimeUs(body + 4);
            l.frame_bytes = ReadBe64(body + 12);
            l.has_leader_word = true;
            l.leader_word24 = static_cast<int32_t>(ReadBe32(body + 20));
            break;
        case GvspLeaderForm::kEncoded:
            l.image_type = WireImageType(ImageKind::kColour);
            if (size < kEncodedLeaderBodyBytes) {
                status = GvspLeaderStatus::kShortBody;
                break;
            }
            l.frame_bytes = ReadBe64(body + 4);
            break;
        case GvspLeaderForm::kAlgorithm:
            l.image_type = WireImageType(ImageKind::kAlgorithm);
            if (size < kAlgorithmLeaderBodyBytes) {
                status = GvspLeaderStatus::kShortBody;
                break;
            }
            l.has_sensor_time = true;
            l.sensor_time_us = SensorTimeUs(body + 4);
            l.frame_bytes = ReadBe32(body + 12);
            break;
        case GvspLeaderForm::kImage: {
            l.image_type = ReadBe16(body);
            // Depth leaders read one more word, up to byte 31, so 28 bytes are enough for other
            // types but not for depth.
            const size_t needed =
                l.image_type == WireImageType(ImageKind::kDepth) ? kDepthLeaderBodyBytes : kImageLeaderBodyBytes;
            if (size < needed) {
                status = GvspLeaderStatus::kShortBody;
                break;
            }
            l.has_sensor_time = true;
            l.sensor_time_us = SensorTimeUs(body + 4);
            l.pixel_format = ReadBe32(body + 12);
            l.width = ReadBe32(body + 16);
            l.height = ReadBe32(body + 20);
            l.has_leader_word = true;
            l.leader_word24 = static_cast<int32_t>(ReadBe32(body + 24));
            if (l.image_type == WireImageType(ImageKind::kDepth)) {
                l.multi_machine_flag = static_cast<int32_t>(ReadBe32(body + 28));
            }
            // Widening the first factor makes the whole product 64-bit; in 32 bits, 65536 x 65536
            // would wrap to 0.
            l.frame_bytes = uint64_t{l.width} * l.height * 2;
            if (!ImageLeaderOpensFrame(l.image_type)) {
                break;  // nothing is stored, so nothing to cap
            }
            // Zero sides get their own status. The side limits are tested before ImagePartSamples,
            // so the casts to int never see a value that would turn negative.
            if (l.width == 0 || l.height == 0) {
                status = GvspLeaderStatus::kNoPixels;
            } else if (l.width > static_cast<uint32_t>(kImagePartMaxSide) ||
                       l.height > static_cast<uint32_t>(kImagePartMaxSide) ||
                       ImagePartSamples(static_cast<int>(l.width), static_cast<int>(l.height)) == 0) {
                status = GvspLeaderStatus::kTooLarge;
            }
            break;
        }
    }
    // Image leaders were judged above by their sides; the other forms announce a byte count, which
    // is capped here. Testing for kOk first keeps a short body from being reported as too large.
    if (status == GvspLeaderStatus::kOk && l.form != GvspLeaderForm::kImage && l.frame_bytes > kImagePartMaxBytes) {
        status = GvspLeaderStatus::kTooLarge;
    }
    *leader = l;
    return status;
}

uint64_t GvspPacketPayloadBytes(int usable_datagram, size_t header_bytes, uint16_t payload_type) {
    const size_t overhead = header_bytes + (IsEncodedColourPayload(payload_type) ? kEncodedPayloadPrefixBytes : 0);
    // The sign is checked before the cast, and the overhead before the subtraction, which would
    // otherwise wrap to a huge count. With 1472 usable bytes, an 8-byte header and an encoded
    // payload, 1456 remain.
    if (usable_datagram <= 0 || static_cast<size_t>(usable_datagram) <= overhead) {
        return 0;
    }
    return static_cast<uint64_t>(usable_datagram) - overhead;
}

// For a packed format, 5 x 1 pixels give 8 bytes on the wire, while frame_bytes would be 10.
uint64_t GvspFramePayloadBytes(uint32_t pixel_format, uint32_t width, uint32_t height, uint64_t frame_bytes) {
    // The packed part's own size: an odd last sample takes two bytes of its
    // group, which rounding down would leave out.
    return pixel_format == kPixelFormatMono12Packed || pixel_format == kPixelFormatMono12p
               ? Mono12PartBytes(pixel_format, uint64_t{width} * height)
               : frame_bytes;
}

uint64_t ExpectedPacketIds(uint32_t pixel_format, uint32_t width, uint32_t height, uint64_t frame_bytes,
                           int usable_datagram, size_t header_bytes, uint16_t payload_type) {
    const uint64_t per_packet = GvspPacketPayloadBytes(usable_datagram, header_bytes, payload_type);
    if (per_packet == 0) {
        return 0;
    }
    const uint64_t n = GvspFramePayloadBytes(pixel_format, width, height, frame_bytes);
    // Two ids go to the leader and trailer, and a third to a partly filled last packet. With
    // 614400 bytes at 1456 a packet, 421 are full and 1424 bytes remain, so the result is 424.
    return n / per_packet + (n % per_packet > 0 ? 3 : 2);
}

int ImageTypeOfPayload(uint16_t payload_type) {
    switch (LeaderFormOf(payload_type)) {
        case GvspLeaderForm::kJpeg:
        case GvspLeaderForm::kEncoded:
            return WireImageType(ImageKind::kColour);
        case GvspLeaderForm::kAlgorithm:
            return WireImageType(ImageKind::kAlgorithm);
        case GvspLeaderForm::kImage:
            break;
    }
    // Zero is no kind's wire number, so it cannot be mistaken for a real type.
    return 0;
}

// The result points into body and copies nothing, so it is valid only as long as the datagram's
// buffer is.
bool ParseGvspPayload(const uint8_t* body, size_t size, uint16_t payload_type, GvspPayload* payload) {
    GvspPayload p;
    if (!IsEncodedColourPayload(payload_type)) {
        p.bytes = body;
        p.size = size;
        *payload = p;
        return true;
    }
    if (size < kEncodedPayloadPrefixBytes) {
        return false;
    }
    // A body of exactly the prefix length succeeds with zero image bytes.
    p.bytes = body + kEncodedPayloadPrefixBytes;
    p.size = size - kEncodedPayloadPrefixBytes;
    // The nanoseconds word (bytes 8-11) is also the first word of the image
    // bytes; a last packet shorter than that carries no time.
    if (size >= kEncodedPayloadPrefixBytes + 4) {
        p.has_sensor_time = true;
        p.sensor_time_us = SensorTimeUs(body + 4);
    }
    *payload = p;
    return true;
}

// On failure the caller's end_payload_type keeps its old value.
bool ParseGvspTrailer(const uint8_t* body, size_t size, uint16_t* end_payload_type) {
    if (body == nullptr || size < 4) {
        return false;
    }
    *end_payload_type = ReadBe16(body + 2);
    return true;
}

}  // namespace FQAPI
