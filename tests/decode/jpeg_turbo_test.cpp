// tjpeg2rgb_1 and tjpeg_read_size against JPEG images the test encodes with
// libjpeg itself (4:4:4 at quality 100, so colours survive): pixel order,
// the caller's buffer and its capacity, the size cap, and data that is cut
// off, damaged or not a JPEG at all.
#include "api/decode/jpeg_turbo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/jpeg_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zqtest::EncodeJpeg;

// A smooth picture with every row and column different.
Bytes Gradient(int width, int height) {
    Bytes pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
            p[2] = static_cast<uint8_t>(128 + (x - y) / 4);
        }
    }
    return pixels;
}

int MaxDiff(const uint8_t* a, const uint8_t* b, size_t size) {
    int worst = 0;
    for (size_t i = 0; i < size; ++i) {
        worst = std::max(worst, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
    }
    return worst;
}

std::shared_ptr<unsigned char> NewBuffer(size_t size, uint8_t fill) {
    std::shared_ptr<unsigned char> buffer(new unsigned char[size], std::default_delete<unsigned char[]>());
    std::memset(buffer.get(), fill, size);
    return buffer;
}

TEST(JpegTurbo, TwoByTwoDecodesToTwelveBgrBytesTopRowFirst) {
    // Top left red, top right green, bottom left blue, bottom right white (B, G, R).
    const Bytes pixels = {40, 40, 220, 40, 200, 40, 220, 40, 40, 250, 250, 250};
    Bytes jpeg = EncodeJpeg(pixels, 2, 2);
    std::shared_ptr<unsigned char> buffer;
    int width = 0, height = 0, size = 0;
    ASSERT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, 0, width, height, size), 0);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(size, 12);
    ASSERT_TRUE(buffer);
    EXPECT_LE(MaxDiff(buffer.get(), pixels.data(), 12), 8);
    // Blue, green, red of the top-left pixel come first.
    EXPECT_LT(buffer.get()[0], 90);
    EXPECT_LT(buffer.get()[1], 90);
    EXPECT_GT(buffer.get()[2], 180);
}

TEST(JpegTurbo, AnEmptyPointerGetsABufferAndASetOneIsWrittenInPlace) {
    const Bytes pixels = Gradient(64, 48);
    Bytes jpeg = EncodeJpeg(pixels, 64, 48);
    std::shared_ptr<unsigned char> buffer;
    int width = 0, height = 0, size = 0;
    ASSERT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, 0, width, height, size), 0);
    ASSERT_EQ(size, 64 * 48 * 3);
    EXPECT_LE(MaxDiff(buffer.get(), pixels.data(), pixels.size()), 6);
    unsigned char* first = buffer.get();

    std::memset(first, 0, static_cast<size_t>(size));
    ASSERT_EQ(
        tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, static_cast<size_t>(size), width, height, size),
        0);
    EXPECT_EQ(buffer.get(), first);
    EXPECT_LE(MaxDiff(buffer.get(), pixels.data(), pixels.size()), 6);
}

TEST(JpegTurbo, AnImageLargerThanThePresetBufferFailsWithoutWritingIt) {
    Bytes jpeg = EncodeJpeg(Gradient(64, 48), 64, 48);
    // The buffer the caller made for a 2 x 2 image, and guard bytes behind it.
    constexpr size_t kCapacity = 12;
    constexpr size_t kGuard = 256;
    auto buffer = NewBuffer(kCapacity + kGuard, 0xA5);
    unsigned char* before = buffer.get();
    int width = -1, height = -1, size = -1;
    EXPECT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, kCapacity, width, height, size), -1);
    EXPECT_EQ(buffer.get(), before);
    for (size_t i = 0; i < kCapacity + kGuard; ++i) {
        ASSERT_EQ(buffer.get()[i], 0xA5) << "byte " << i;
    }
    EXPECT_EQ(width, -1);
    EXPECT_EQ(size, -1);
    // One byte short fails too; the exact size fits.
    auto exact = NewBuffer(64 * 48 * 3, 0);
    EXPECT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), exact, 64 * 48 * 3 - 1, width, height, size), -1);
    EXPECT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), exact, 64 * 48 * 3, width, height, size), 0);
}

// Where the scan begins: after the SOS marker FF DA and its header.
size_t ScanStart(const Bytes& jpeg) {
    for (size_t i = 0; i + 3 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            return i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
        }
    }
    return 0;
}

TEST(JpegTurbo, DamagedOrForeignDataFails) {
    Bytes jpeg = EncodeJpeg(Gradient(64, 48), 64, 48);
    Bytes progressive = EncodeJpeg(Gradient(64, 48), 64, 48, false, true);
    size_t scan = ScanStart(jpeg);
    ASSERT_GT(scan, 0u);
    std::mt19937 random(7);
    Bytes noise(2000);
    for (uint8_t& byte : noise) {
        byte = static_cast<uint8_t>(random());
    }
    Bytes wrong_marker = jpeg;
    wrong_marker[1] = 0xD9;  // SOI turned into EOI
    const struct {
        const char* what;
        Bytes data;
    } cases[] = {
        {"cut in the middle of the scan",
         Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>((scan + jpeg.size()) / 2))},
        {"cut right after the scan header", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(scan))},
        {"cut inside the header", Bytes(jpeg.begin(), jpeg.begin() + 20)},
        {"progressive, cut in half",
         Bytes(progressive.begin(), progressive.begin() + static_cast<long>(progressive.size() / 2))},
        {"not a JPEG", noise},
        {"no start of image", wrong_marker},
        {"two bytes", Bytes{0xFF, 0xD8}},
    };
    for (const auto& c : cases) {
        std::shared_ptr<unsigned char> buffer;
        int width = 0, height = 0, size = 0;
        EXPECT_EQ(tjpeg2rgb_1(c.data.data(), static_cast<int>(c.data.size()), buffer, 0, width, height, size), -1)
            << c.what;
    }
    std::shared_ptr<unsigned char> buffer;
    int width = 0, height = 0, size = 0;
    EXPECT_EQ(tjpeg2rgb_1(nullptr, 10, buffer, 0, width, height, size), -1);
    EXPECT_EQ(tjpeg2rgb_1(jpeg.data(), 0, buffer, 0, width, height, size), -1);
    EXPECT_FALSE(buffer);
}

// Scan data damaged in the camera or on its way: libjpeg goes on past it
// with a warning and makes up the rest of the picture (grey blocks), which
// is no image of the camera's.
TEST(JpegTurbo, ScanDataThatEndsEarlyOrHoldsAForeignMarkerFails) {
    Bytes jpeg = EncodeJpeg(Gradient(64, 48), 64, 48);
    const size_t scan = ScanStart(jpeg);
    ASSERT_GT(scan, 0u);
    const size_t middle = (scan + jpeg.size()) / 2;
    Bytes cut_then_end(jpeg.begin(), jpeg.begin() + static_cast<long>(middle));
    cut_then_end.insert(cut_then_end.end(), {0xFF, 0xD9});
    Bytes restart_marker = jpeg;  // no restart interval was defined
    restart_marker[middle] = 0xFF;
    restart_marker[middle + 1] = 0xD3;
    Bytes end_marker_early = jpeg;
    end_marker_early[middle] = 0xFF;
    end_marker_early[middle + 1] = 0xD9;
    const struct {
        const char* what;
        Bytes data;
    } cases[] = {
        {"cut in the middle of the scan, then the end of image", cut_then_end},
        {"a restart marker inside the scan", restart_marker},
        {"the end of image in the middle of the scan", end_marker_early},
    };
    for (const auto& c : cases) {
        std::shared_ptr<unsigned char> buffer;
        int width = 0, height = 0, size = 0;
        EXPECT_EQ(tjpeg2rgb_1(c.data.data(), static_cast<int>(c.data.size()), buffer, 0, width, height, size), -1)
            << c.what;
    }
}

// Restart markers in their order are part of the scan; one out of order
// loses the blocks up to the next.
TEST(JpegTurbo, RestartMarkersDecodeAndOneOutOfOrderFails) {
    const Bytes pixels = Gradient(64, 48);
    Bytes jpeg = EncodeJpeg(pixels, 64, 48, false, false, nullptr, 1);
    std::shared_ptr<unsigned char> buffer;
    int width = 0, height = 0, size = 0;
    ASSERT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, 0, width, height, size), 0);
    EXPECT_LE(MaxDiff(buffer.get(), pixels.data(), pixels.size()), 6);
    const uint8_t second_restart[] = {0xFF, 0xD1};
    const auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(second_restart), std::end(second_restart));
    ASSERT_NE(at, jpeg.end());
    at[1] = 0xD5;
    buffer.reset();
    EXPECT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, 0, width, height, size), -1);
}

TEST(JpegTurbo, ProgressiveAndGreyImagesDecode) {
    const Bytes pixels = Gradient(40, 30);
    Bytes progressive = EncodeJpeg(pixels, 40, 30, false, true);
    Bytes grey_pixels(40 * 30);
    for (size_t i = 0; i < grey_pixels.size(); ++i) {
        grey_pixels[i] = static_cast<uint8_t>(i % 200 + 20);
    }
    Bytes grey = EncodeJpeg(grey_pixels, 40, 30, true);

    std::shared_ptr<unsigned char> buffer;
    int width = 0, height = 0, size = 0;
    ASSERT_EQ(tjpeg2rgb_1(progressive.data(), static_cast<int>(progressive.size()), buffer, 0, width, height, size), 0);
    EXPECT_LE(MaxDiff(buffer.get(), pixels.data(), pixels.size()), 6);

    buffer.reset();
    ASSERT_EQ(tjpeg2rgb_1(grey.data(), static_cast<int>(grey.size()), buffer, 0, width, height, size), 0);
    ASSERT_EQ(size, 40 * 30 * 3);
    for (size_t i = 0; i < grey_pixels.size(); ++i) {
        const unsigned char* p = buffer.get() + i * 3;
        ASSERT_EQ(p[0], p[1]);
        ASSERT_EQ(p[1], p[2]);
        ASSERT_LE(std::abs(p[0] - grey_pixels[i]), 3) << "pixel " << i;
    }
}

// A progressive script for three components: the DC coefficients in one
// scan (or two, first and refined), then each component's AC coefficients in
// `bands` scans of their own: 1 + 3 x bands scans (one more when refined).
std::vector<jpeg_scan_info> ScanScript(int bands, bool refine_dc) {
    std::vector<jpeg_scan_info> script;
    script.push_back({3, {0, 1, 2, 0}, 0, 0, 0, refine_dc ? 1 : 0});
    if (refine_dc) {
        script.push_back({3, {0, 1, 2, 0}, 0, 0, 1, 0});
    }
    for (int component = 0; component < 3; ++component) {
        for (int band = 0; band < bands; ++band) {
            const int first = 1 + band * 63 / bands;
            const int last = (band + 1) * 63 / bands;
            script.push_back({1, {component, 0, 0, 0}, first, last, 0, 0});
        }
    }
    return script;
}

// Each progressive scan costs a walk over the whole image: an image of more
// than kJpegMaxScans scans fails, one of exactly that many decodes.
TEST(JpegTurbo, ProgressiveImagesOfMoreScansThanTheLimitFail) {
    const Bytes pixels = Gradient(64, 48);
    const struct {
        std::vector<jpeg_scan_info> script;
        int result;
    } cases[] = {
        {ScanScript(33, false), 0},  // 100 scans
        {ScanScript(33, true), -1},  // 101
        {ScanScript(63, true), -1},  // 191, every AC coefficient a scan of its own
    };
    static_assert(kJpegMaxScans == 100, "the scripts count on the limit");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.size());
        const Bytes jpeg = EncodeJpeg(pixels, 64, 48, false, true, &c.script);
        std::shared_ptr<unsigned char> buffer;
        int width = 0, height = 0, size = 0;
        ASSERT_EQ(tjpeg_read_size(jpeg.data(), static_cast<int>(jpeg.size()), width, height), 0);
        ASSERT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, 0, width, height, size), c.result);
        if (c.result == 0) {
            EXPECT_LE(MaxDiff(buffer.get(), pixels.data(), pixels.size()), 6);
        }
    }
}

// Rewrites the frame header's height and width (the SOF0 marker FF C0).
void SetFrameSize(Bytes& jpeg, int width, int height) {
    for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            return;
        }
    }
    ADD_FAILURE() << "no SOF0 marker";
}

TEST(JpegTurbo, HeaderGivesTheSizeFirstAndSidesAboveTheCapAreRefused) {
    Bytes jpeg = EncodeJpeg(Gradient(64, 48), 64, 48);
    int width = 0, height = 0;
    ASSERT_EQ(tjpeg_read_size(jpeg.data(), static_cast<int>(jpeg.size()), width, height), 0);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);

    const struct {
        int width;
        int height;
        int result;
    } sizes[] = {{8192, 8, 0}, {8, 8192, 0}, {8193, 8, -1}, {9000, 16, -1}, {16, 65535, -1}, {0, 16, -1}};
    for (const auto& s : sizes) {
        Bytes patched = jpeg;
        SetFrameSize(patched, s.width, s.height);
        int w = -1, h = -1;
        EXPECT_EQ(tjpeg_read_size(patched.data(), static_cast<int>(patched.size()), w, h), s.result)
            << s.width << "x" << s.height;
        if (s.result != 0) {
            // Refused before anything is allocated: the pointer stays empty.
            std::shared_ptr<unsigned char> buffer;
            int size = 0;
            EXPECT_EQ(tjpeg2rgb_1(patched.data(), static_cast<int>(patched.size()), buffer, 0, w, h, size), -1);
            EXPECT_FALSE(buffer);
        }
    }
    EXPECT_EQ(tjpeg_read_size(jpeg.data(), 30, width, height), -1);
}

TEST(JpegTurbo, ThreadsDecodeAtOnce) {
    const Bytes pixels = Gradient(160, 120);
    const Bytes jpeg = EncodeJpeg(pixels, 160, 120);
    std::shared_ptr<unsigned char> reference;
    int width = 0, height = 0, size = 0;
    ASSERT_EQ(tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), reference, 0, width, height, size), 0);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::shared_ptr<unsigned char> buffer;
                int w = 0, h = 0, s = 0;
                if (tjpeg2rgb_1(jpeg.data(), static_cast<int>(jpeg.size()), buffer, 0, w, h, s) != 0 || s != size ||
                    std::memcmp(buffer.get(), reference.get(), static_cast<size_t>(s)) != 0) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
