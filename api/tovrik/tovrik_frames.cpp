#include "api/tovrik/tovrik_frames.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/common/byte_order.h"

namespace FQAPI {

bool TovrikSideUsable(int64_t side, int64_t capability_max) {
    return side >= 1 && side <= std::max(capability_max, kTovrikSideFloor);
}

bool TovrikChannelsUsable(int64_t channels) { return channels >= 1 && channels <= kTovrikMaxAmpChannels; }

uint64_t TovrikImageBytes(int64_t width, int64_t height, int64_t per_pixel) {
    if (width < 1 || height < 1 || per_pixel < 1) {
        return 0;
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(width), static_cast<uint64_t>(height), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<uint64_t>(per_pixel), &bytes)) {
        return 0;
    }
    return bytes;
}

uint64_t TovrikJpegLimit(int64_t width, int64_t height) {
    return std::min(TovrikImageBytes(width, height, 3), kTovrikJpegCeiling);
}

bool TovrikBufferBudget::Grant(uint64_t bytes, const char* kind) {
    if (bytes == 0) {
        return false;
    }
    if (bytes > cap_ - total_) {
        refused_ += refused_.empty() ? kind : std::string(" ") + kind;
        return false;
    }
    total_ += bytes;
    return true;
}

bool TovrikBufferBudget::Grant3d(uint64_t points) {
    const bool fits = points <= cap_ / kTovrik3dBytesPerPixel;
    return Grant(fits ? points * kTovrik3dBytesPerPixel : std::numeric_limits<uint64_t>::max(), "3d");
}

void DecodeTovrikDoubles(const char* data, size_t count, float* out) {
    for (size_t i = 0; i < count; ++i) {
        const uint64_t bits = ReadLe64(reinterpret_cast<const uint8_t*>(data) + 8 * i);
        double value = 0;
        std::memcpy(&value, &bits, sizeof(value));
        out[i] = static_cast<float>(value);
    }
}

TovrikImageInfo ReadTovrikImageInfo(const char* data) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    TovrikImageInfo info;
    info.seconds = ReadBe32(bytes + 4);
    info.nanoseconds = ReadBe32(bytes + 8);
    std::memcpy(&info.word, bytes + 12, sizeof(info.word));
    return info;
}

uint64_t TovrikSensorTimeUs(const TovrikImageInfo& info) {
    return static_cast<uint64_t>(info.seconds) * 1000000u + info.nanoseconds / 1000u;
}

bool BuildTovrikRayTable(float* rays, size_t ray_floats, int64_t width, int64_t height, const float* intrinsics) {
    const uint64_t floats = TovrikImageBytes(width, height, 2);
    if (rays == nullptr || intrinsics == nullptr || floats == 0 || floats > ray_floats) {
        return false;
    }
    const float fx = intrinsics[0];
    const float fy = intrinsics[1];
    const float cx = intrinsics[2];
    const float cy = intrinsics[3];
    size_t k = 0;
    for (int64_t v = 0; v < height; ++v) {
        const float y = (static_cast<float>(v) - cy) / fy;
        for (int64_t u = 0; u < width; ++u) {
            rays[k++] = (static_cast<float>(u) - cx) / fx;
            rays[k++] = y;
        }
    }
    return true;
}

void TovrikDepthToXyz(const float* depth, const float* rays, size_t points, float* xyz) {
    for (size_t k = 0; k < points; ++k) {
        const float d = depth[k];
        const bool valid = d > 1.0f;
        xyz[3 * k] = valid ? d * rays[2 * k] : 0.0f;
        xyz[3 * k + 1] = valid ? d * rays[2 * k + 1] : 0.0f;
        xyz[3 * k + 2] = valid ? d : 0.0f;
    }
}

bool TovrikFirmwareExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return extension == ".bin" || extension == ".zip";
}

std::string TovrikDisplayPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace FQAPI
