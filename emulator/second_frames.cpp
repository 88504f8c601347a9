/*
 * Builds the answers to image and record requests as byte vectors, with test patterns that can be
 * computed from position and frame number. AnswerSecondFrame picks the case by code, checks the
 * sizes with ImageBytes, and then calls an image builder, which fills its buffer row by row from a
 * per-pixel function. The frame number is new_frames, read but never advanced here, so requests
 * made between two changes of it show the same frame. The builders for depth, amplitude and raw
 * images do no bounds check of their own and rely on that earlier step.
 */
#include "emulator/second_frames.h"

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zqemu {

namespace {

void PutLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void PutBe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// The bytes of an image of `width` x `height` pixels of `per_pixel` bytes,
// when the camera makes one of these sizes.
std::optional<size_t> ImageBytes(int width, int height, int per_pixel) {
    // Bounding each factor first keeps the product far below the 64-bit limit: 8192 x 8192 x 16 is
    // 2^30. Zero passes and gives an empty image.
    if (width < 0 || height < 0 || per_pixel < 0 || width > kSecondMaxSide || height > kSecondMaxSide ||
        per_pixel > 16) {
        return std::nullopt;
    }
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * uint64_t(per_pixel);
    // The sides alone do not decide: 8192 x 8192 at 1 byte is exactly the limit and passes, while
    // at 4 bytes it is refused.
    if (bytes > kSecondMaxImageBytes) {
        return std::nullopt;
    }
    return static_cast<size_t>(bytes);
}

constexpr const char* kSizeRefusal = "image size error";

}  // namespace

float SecondDepthAt(int x, int y, uint64_t frame) {
    if (x == 0) {
        return 0.0f;
    }
    if (x == 1) {
        return 1.0f;
    }
    if (x == 2) {
        return 1.5f;
    }
    // Taking the frame modulo 1000 keeps the sum small enough for a float to hold exactly. Column
    // 10, row 5, frame 1003 gives 1000 + 20 + 5 + 3 = 1028.
    return 1000.0f + 2.0f * static_cast<float>(x) + static_cast<float>(y) + static_cast<float>(frame % 1000);
}

uint8_t SecondAmplitudeAt(int x, int y, int channel, uint64_t frame) {
    // The cast keeps the sum modulo 256, so the pattern wraps: x 100, y 50, channel 2, frame 300
    // gives 100 + 150 + 80 + 44 = 374, stored as 118.
    return static_cast<uint8_t>(x + 3 * y + 40 * channel + static_cast<int>(frame % 256));
}

uint8_t SecondRawAt(int x, int y, uint64_t frame) {
    return static_cast<uint8_t>(7 * x + y + static_cast<int>(frame % 256));
}

std::array<uint8_t, 3> SecondColourAt(int x, int y, int width, int height, uint64_t frame) {
    static const std::array<uint8_t, 3> kColours[4] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 60}};
    // Numbers the quadrants 0 and 1 above, 2 and 3 below. With an odd side the right or lower half
    // gets the extra pixel.
    const int quadrant = (x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0);
    // Adding the frame moves the colours on by one quadrant per frame, repeating after four:
    // quadrant 3 in frame 2 takes entry 5 % 4 = 1.
    return kColours[(quadrant + frame) % 4];
}

std::vector<uint8_t> SecondDepthImage(int width, int height, uint64_t frame) {
    // Widening the first factor makes the whole product a size_t, so it is not computed in int.
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    size_t k = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float d = SecondDepthAt(x, y, frame);
            uint32_t bits = 0;
            std::memcpy(&bits, &d, sizeof(bits));
            // k counts pixels, not bytes, hence the factor of 4; it follows the loops, so pixel
            // (x, y) starts at byte 4 * (y * width + x).
            PutLe32(&bytes[4 * k++], bits);
        }
    }
    return bytes;
}

// The camera interleaves the channels of each pixel.
std::vector<uint8_t> SecondAmplitudeImage(int width, int height, int channels, uint64_t frame) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * channels);
    size_t k = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Channel c of pixel (x, y) lands at (y * width + x) * channels + c, which depends
                // on the channel loop being the innermost.
                bytes[k++] = SecondAmplitudeAt(x, y, c, frame);
            }
        }
    }
    return bytes;
}

std::vector<uint8_t> SecondRawImage(int width, int height, uint64_t frame) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height);
    size_t k = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bytes[k++] = SecondRawAt(x, y, frame);
        }
    }
    return bytes;
}

std::vector<uint8_t> SecondColourJpeg(int width, int height, uint64_t frame) {
    if (width < 1 || height < 1) {
        return {};
    }
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager has to be in place before jpeg_create_compress, which reports its own
    // failures through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // A null buffer makes jpeg_mem_dest allocate one and enlarge it as needed; it belongs to this
    // function, which frees it after the copy.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&info, &out, &out_size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set before; the quality comes
    // after, because the defaults would overwrite its tables.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop. One row buffer is
    // reused for the whole image.
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < width; ++x) {
            const auto rgb = SecondColourAt(x, y, width, height, frame);
            std::memcpy(&row[3 * static_cast<size_t>(x)], rgb.data(), 3);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    // The buffer and its size are final only after jpeg_finish_compress, which writes out what is
    // still pending.
    std::vector<uint8_t> bytes(out, out + out_size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

// The record mixes byte orders: 1700000000 seconds go out as 65 53 F1 00, while a word of 1 goes
// out as 01 00 00 00.
std::vector<uint8_t> SecondImageInfo(uint32_t seconds, uint32_t nanoseconds, int32_t word) {
    std::vector<uint8_t> bytes(kSecondImageInfoSize, 0);
    PutBe32(&bytes[4], seconds);
    PutBe32(&bytes[8], nanoseconds);
    PutLe32(&bytes[12], static_cast<uint32_t>(word));
    return bytes;
}

// The frame is cut to its low byte so that it cannot run into the digit: code 6107 in frame 300
// gives 7 * 256 + 44 = 1836.
int32_t SecondInfoWord(int code, uint64_t frame) { return static_cast<int32_t>((code % 10) * 0x100 + frame % 0x100); }

std::vector<uint8_t> SecondDoubles(const double* values, size_t count) {
    std::vector<uint8_t> bytes(8 * count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof(bits));
        for (int b = 0; b < 8; ++b) {
            bytes[8 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
    return bytes;
}

SecondFrameAnswer AnswerSecondFrame(int code, const SecondImageSizes& sizes, const SecondFrameState& frames) {
    SecondFrameAnswer answer;
    const uint64_t frame = frames.new_frames;
    // Set for all codes here and taken back in the default case, so a new case counts as handled
    // without further work.
    answer.handled = true;
    switch (code) {
        case kSecondDepth:
            if (ImageBytes(sizes.width, sizes.height, 4)) {
                answer.after_status = SecondDepthImage(sizes.width, sizes.height, frame);
            } else {
                answer.refusal = kSizeRefusal;
            }
            break;
        case kSecondAmplitude:
            if (ImageBytes(sizes.width, sizes.height, sizes.amp_channels)) {
                answer.after_status = SecondAmplitudeImage(sizes.width, sizes.height, sizes.amp_channels, frame);
            } else {
                answer.refusal = kSizeRefusal;
            }
            break;
        case kSecondRaw:
            if (ImageBytes(sizes.raw_width, sizes.raw_height, 1)) {
                answer.after_status = SecondRawImage(sizes.raw_width, sizes.raw_height, frame);
            } else {
                answer.refusal = kSizeRefusal;
            }
            break;
        case kSecondColour: {
            // A configured jpeg_size takes the place of the feature sizes, but still has to pass
            // ImageBytes; jpeg_bytes skips both the sizes and the encoder.
            const auto size = frames.jpeg_size.value_or(std::make_pair(sizes.rgb_width, sizes.rgb_height));
            std::vector<uint8_t> jpeg;
            if (frames.jpeg_bytes) {
                jpeg = *frames.jpeg_bytes;
            } else if (ImageBytes(size.first, size.second, 3)) {
                jpeg = SecondColourJpeg(size.first, size.second, frame);
            }
            std::vector<uint8_t> length(4);
            // jpeg_length changes the announced number alone, never the bytes that follow; -1 is
            // announced as FF FF FF FF. The size is read here, before the JPEG is moved into the
            // answer.
            PutLe32(length.data(),
                    static_cast<uint32_t>(frames.jpeg_length.value_or(static_cast<int32_t>(jpeg.size()))));
            answer.direct = std::move(length);
            answer.after_status = std::move(jpeg);
            break;
        }
        case kSecondDepthInfo:
        case kSecondAmpInfo:
        case kSecondColourInfo:
            // The last digit of the code tells the three records of one frame apart: with the
            // default time, 6107 in frame 5 carries 1700000005 seconds and 250000007 nanoseconds.
            answer.after_status = SecondImageInfo(frames.info_seconds + static_cast<uint32_t>(frame),
                                                  frames.info_nanoseconds + static_cast<uint32_t>(code % 10),
                                                  SecondInfoWord(code, frame));
            break;
        case kSecondIntrinsics2d:
            // Calibration goes out as direct bytes with no part after the status: 9 doubles make
            // 72 bytes, and the 12 of the extrinsics make 96.
            answer.direct = SecondDoubles(frames.intrinsics_2d.data(), frames.intrinsics_2d.size());
            break;
        case kSecondIntrinsics3d:
            answer.direct = SecondDoubles(frames.intrinsics_3d.data(), frames.intrinsics_3d.size());
            break;
        case kSecondExtrinsics:
            answer.direct = SecondDoubles(frames.extrinsics.data(), frames.extrinsics.size());
            break;
        default:
            answer.handled = false;
            break;
    }
    return answer;
}

}  // namespace zqemu
