// libFuzzer entry for the colour pictures a camera sends: a JPEG's header
// and size (tjpeg_read_size), its decoding (tjpeg2rgb_1) into a buffer the
// decoder makes and into one of a given capacity, and the 8-byte prefix of
// an encoded colour payload packet.  Byte 0 picks the capacity (a fraction
// of what the image needs, or all of it) and the payload type; the rest is
// the picture, and the same bytes are read as a payload packet's body.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/decode/jpeg_turbo.h"
#include "api/gige/gvsp_packets.h"
#include "api/gige/image_part_unpack.h"
#include "fuzz/fuzz_input.h"

namespace {

// Decoding is bounded by the harness, not by the decoder: pictures larger
// than this are only sized.
constexpr int64_t kMostPixels = 1 << 20;
constexpr uint16_t kPayloadTypes[] = {1, 6, 7, 8, 0x8000, 0x8001, 0x4006, 0x4008};

void Decode(const uint8_t* data, int length, size_t capacity_eighths) {
    int width = 0;
    int height = 0;
    if (tjpeg_read_size(data, length, width, height) != 0) {
        return;
    }
    if (width < 1 || height < 1 || width > kJpegMaxSide || height > kJpegMaxSide) {
        __builtin_trap();  // a size the reader should have refused
    }
    if (static_cast<int64_t>(width) * height > kMostPixels) {
        return;
    }
    const size_t need = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    std::shared_ptr<unsigned char> made;
    int w = 0;
    int h = 0;
    int size = 0;
    if (tjpeg2rgb_1(data, length, made, 0, w, h, size) == 0) {
        if (size != w * h * 3 || !made) {
            __builtin_trap();
        }
        zqfuzz::TouchBytes(made.get(), static_cast<size_t>(size));
    }
    // A buffer of the caller's: an image that does not fit is refused
    // before a byte is written.
    const size_t capacity = need * capacity_eighths / 8;
    std::unique_ptr<unsigned char[]> room(new unsigned char[capacity + 1]);
    std::shared_ptr<unsigned char> given(room.get(), [](unsigned char*) {});
    if (tjpeg2rgb_1(data, length, given, capacity, w, h, size) == 0 && static_cast<size_t>(size) > capacity) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t settings = data[0];
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    Decode(body, static_cast<int>(length), (settings & 7) + 2);

    // As the body of a colour payload packet: the prefix is skipped and its
    // time read; what is left is the picture's next piece.
    FQAPI::GvspPayload payload;
    const uint16_t type = kPayloadTypes[(settings >> 3) & 7];
    if (FQAPI::ParseGvspPayload(length == 0 ? nullptr : body, length, type, &payload)) {
        if (payload.size > length || (payload.size > 0 && payload.bytes + payload.size > body + length)) {
            __builtin_trap();
        }
        zqfuzz::TouchBytes(payload.bytes, payload.size);
        if (FQAPI::IsEncodedColourPayload(type) && payload.size > 0) {
            Decode(payload.bytes, static_cast<int>(payload.size), 8);
        }
    }
    return 0;
}
