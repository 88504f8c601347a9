// The 12-bit depth and amplitude parts unpacked to 16-bit samples, each
// beside a plain memcpy of the same part bytes in the same run.  Plain
// program: prints microseconds per part (best of many) and the ratio (goal:
// at most 2.5x, as the packed forms write a third more bytes than they read
// and shift and mask every sample; the plain form is a copy).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/gige/image_part_unpack.h"
#include "bench/bench_goal.h"
#include "bench/best_time.h"

namespace {

volatile uint16_t g_sink;
constexpr double kGoal = 2.5;

}  // namespace

int main() {
    const struct {
        const char* name;
        uint32_t format;
    } formats[] = {
        {"Mono12", FQAPI::kPixelFormatMono12},
        {"Mono12Packed", FQAPI::kPixelFormatMono12Packed},
        {"Mono12p", FQAPI::kPixelFormatMono12p},
    };
    const struct { int width, height; } sizes[] = {{640, 480}, {1280, 1024}};

    std::printf("%-14s %-10s %12s %12s %8s %14s %8s\n", "format", "size", "memcpy us", "unpack us", "ratio",
                "portable us", "ratio");
    struct Result {
        std::string what;
        double unpack_us, copy_us;
    };
    std::vector<Result> results;
    for (const auto& size : sizes) {
        const size_t samples = FQAPI::ImagePartSamples(size.width, size.height);
        for (const auto& f : formats) {
            const size_t bytes = FQAPI::Mono12PartBytes(f.format, samples);
            std::vector<uint8_t> part(bytes);
            for (size_t i = 0; i < bytes; ++i) {
                part[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
            }
            std::vector<uint8_t> copy(bytes);
            std::vector<uint16_t> out(samples);
            const double copy_us = zqbench::BestMicroseconds(400, [&] {
                std::memcpy(copy.data(), part.data(), bytes);
                g_sink = copy[bytes / 2];
            });
            const double unpack_us = zqbench::BestMicroseconds(400, [&] {
                FQAPI::UnpackMono12Samples(f.format, part.data(), bytes, samples, out.data(), out.size());
                g_sink = out[samples / 2];
            });
            const double portable_us = zqbench::BestMicroseconds(400, [&] {
                FQAPI::UnpackMono12SamplesPortable(f.format, part.data(), bytes, samples, out.data(), out.size());
                g_sink = out[samples / 2];
            });
            char dims[24];
            std::snprintf(dims, sizeof dims, "%dx%d", size.width, size.height);
            std::printf("%-14s %-10s %12.1f %12.1f %8.2f %14.1f %8.2f\n", f.name, dims, copy_us, unpack_us,
                        unpack_us / copy_us, portable_us, portable_us / copy_us);
            results.push_back({std::string(f.name) + " " + dims, unpack_us, copy_us});
        }
    }
    bool met = true;
    for (const Result& result : results) {
        met &= zqbench::ReportGoal(result.what + " part unpacked / a memcpy of its bytes",
                                   zqbench::Figures(result.unpack_us, result.copy_us, "us"),
                                   result.unpack_us / result.copy_us, zqbench::Bound::kAtMost, kGoal);
    }
    return met ? 0 : 2;
}
