// libFuzzer entry for what a second-family camera answers on its command
// channel.  An input is a sequence of records (fuzz_input.h), each one
// answer as the interface receives it; the answers build on each other as
// they do in the interface: the documents fill the tables whose maxima bound
// the sizes, the sizes decide which images are fetched and how many bytes
// they take, the calibration doubles make the ray table the depth is turned
// into points with.
//
//   tag % 15:  0 greeting or status reply (one receive, at most 1024 bytes)
//              1 the version text             2 the parameter capabilities
//              3 the function capabilities    4 an int value: 4 bytes, then
//              the byte that picks the size it sets (kSizes)
//              5 a float value                6 GET_TEMP's 4 bytes
//              7 the 3D intrinsics (9 doubles)   8 a depth block
//              9 an amplitude block          10 a raw block
//              11 the colour JPEG's length   12 the JPEG
//              13 an image information block (48 bytes)
//              14 the algorithm version text (64 bytes)
//
// Blocks shorter than what the camera announced are padded with zeros, as a
// receive of exactly that many bytes would hold them.  The harness fetches a
// block only while the image stays small (kMostPixels), so each input runs
// fast; the checks in front of a fetch run whatever the sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/decode/jpeg_turbo.h"
#include "api/tovrik/tovrik_capabilities.h"
#include "api/tovrik/tovrik_commands.h"
#include "api/tovrik/tovrik_frames.h"
#include "fuzz/fuzz_input.h"
#include "include/zq_camera_api.h"

namespace {

constexpr int64_t kMostPixels = 1 << 16;
constexpr uint64_t kMostJpeg = 1 << 20;
const std::string kName = "camera_TR_10.0.0.90_8088 ";

// What the interface keeps of the camera's sizes; a value below 1 becomes
// the default, as the interface's local copies take it.
struct Sizes {
    int64_t width = 1280, height = 1024, amp_channels = 3;
    int64_t rgb_width = 1920, rgb_height = 1080, rgb_channels = 3;
    int64_t raw_width = 1280, raw_height = 13312;
};

struct SizeRow {
    int id;
    int64_t Sizes::*value;
    int64_t fallback;
};
constexpr SizeRow kSizes[] = {
    {ZQ_INT_3D_IMAGE_WIDTH, &Sizes::width, 1280},
    {ZQ_INT_3D_IMAGE_HEIGHT, &Sizes::height, 1024},
    {ZQ_INT_3D_AMPLITUDE_CHANNEL, &Sizes::amp_channels, 3},
    {ZQ_INT_2D_IMAGE_WIDTH, &Sizes::rgb_width, 1920},
    {ZQ_INT_2D_IMAGE_HEIGHT, &Sizes::rgb_height, 1080},
    {ZQ_INT_2D_IMAGE_CHANNEL, &Sizes::rgb_channels, 3},
    {ZQ_INT_RAW_WIDTH, &Sizes::raw_width, 1280},
    {ZQ_INT_RAW_HEIGHT, &Sizes::raw_height, 13312},
};

struct Camera {
    FQAPI::TovrikIntMap ints;
    FQAPI::TovrikFloatMap floats;
    FQAPI::TovrikSupportMap support;
    Sizes sizes;
    float intrinsics[FQAPI::kTovrikIntrinsicsCount] = {};
    std::vector<float> rays;
    bool rays_ready = false;
    int32_t jpeg_length = 0;

    int64_t Max(int id) const {
        const auto found = ints.find(id);
        return found == ints.end() ? 0 : found->second.max_value;
    }
    bool DepthSides() const {
        return FQAPI::TovrikSideUsable(sizes.width, Max(ZQ_INT_3D_IMAGE_WIDTH)) &&
               FQAPI::TovrikSideUsable(sizes.height, Max(ZQ_INT_3D_IMAGE_HEIGHT));
    }
    uint64_t Points() const {
        return DepthSides() && FQAPI::TovrikImageBytes(sizes.width, sizes.height, 12) != 0
                   ? FQAPI::TovrikImageBytes(sizes.width, sizes.height, 1)
                   : 0;
    }
};

// `wanted` bytes of a block: the record's, then zeros.
std::vector<uint8_t> Block(const uint8_t* bytes, size_t size, size_t wanted) {
    std::vector<uint8_t> block(wanted, 0);
    std::memcpy(block.data(), bytes, std::min(size, wanted));
    return block;
}

std::string Text(const uint8_t* bytes, size_t size, size_t buffer) {
    const std::vector<uint8_t> block = Block(bytes, size, buffer);
    return FQAPI::TovrikReceivedText(reinterpret_cast<const char*>(block.data()), block.size());
}

void Resize(Camera& camera) {
    const uint64_t points = camera.Points();
    camera.rays_ready = false;
    if (points == 0 || points > static_cast<uint64_t>(kMostPixels)) {
        camera.rays.clear();
        return;
    }
    camera.rays.assign(static_cast<size_t>(points) * 2, 0.0f);
    camera.rays_ready = FQAPI::BuildTovrikRayTable(camera.rays.data(), camera.rays.size(), camera.sizes.width,
                                                   camera.sizes.height, camera.intrinsics);
}

void Depth(Camera& camera, const uint8_t* bytes, size_t size) {
    const uint64_t need = camera.DepthSides() ? FQAPI::TovrikImageBytes(camera.sizes.width, camera.sizes.height, 4) : 0;
    if (need == 0 || need > static_cast<uint64_t>(kMostPixels) * 4) {
        return;
    }
    const std::vector<uint8_t> block = Block(bytes, size, static_cast<size_t>(need));
    std::vector<float> depth(static_cast<size_t>(need / 4));
    std::memcpy(depth.data(), block.data(), block.size());
    if (camera.rays_ready && camera.rays.size() == depth.size() * 2) {
        std::vector<float> xyz(depth.size() * 3);
        FQAPI::TovrikDepthToXyz(depth.data(), camera.rays.data(), depth.size(), xyz.data());
        zqfuzz::TouchBytes(xyz.data(), xyz.size() * sizeof(float));
    }
}

void Plain(const uint8_t* bytes, size_t size, bool sides, uint64_t need) {
    if (!sides || need == 0 || need > static_cast<uint64_t>(kMostPixels) * FQAPI::kTovrikMaxAmpChannels) {
        return;
    }
    const std::vector<uint8_t> block = Block(bytes, size, static_cast<size_t>(need));
    zqfuzz::TouchBytes(block.data(), block.size());
}

void Jpeg(Camera& camera, const uint8_t* bytes, size_t size) {
    const int32_t length = camera.jpeg_length;
    const Sizes& s = camera.sizes;
    if (length < 1 || static_cast<uint64_t>(length) > FQAPI::TovrikJpegLimit(s.rgb_width, s.rgb_height) ||
        static_cast<uint64_t>(length) > kMostJpeg) {
        return;
    }
    const std::vector<uint8_t> jpeg = Block(bytes, size, static_cast<size_t>(length));
    int width = 0;
    int height = 0;
    if (tjpeg_read_size(jpeg.data(), length, width, height) != 0 || width != s.rgb_width || height != s.rgb_height) {
        return;
    }
    const uint64_t capacity = FQAPI::TovrikImageBytes(width, height, 3);
    if (capacity == 0 || capacity > static_cast<uint64_t>(kMostPixels) * 3) {
        return;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    std::shared_ptr<unsigned char> target(buffer.get(), [](unsigned char*) {});
    int out_size = 0;
    if (tjpeg2rgb_1(jpeg.data(), length, target, static_cast<size_t>(capacity), width, height, out_size) == 0) {
        zqfuzz::TouchBytes(buffer.get(), static_cast<size_t>(out_size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zqfuzz::FuzzInput in(data, size);
    Camera camera;
    FQAPI::ApplyTovrikParamDefaults(camera.ints);
    uint8_t tag = 0;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    while (in.Record(tag, bytes, length)) {
        const Sizes& s = camera.sizes;
        switch (tag % 15) {
            case 0: {
                const FQAPI::TovrikStatus status = FQAPI::ReadTovrikStatus(reinterpret_cast<const char*>(bytes),
                                                                           std::min(length, FQAPI::kTovrikReplySize));
                zqfuzz::TouchBytes(status.text.data(), status.text.size());
                break;
            }
            case 1: {
                const FQAPI::TovrikVersion version =
                    FQAPI::SplitTovrikVersion(Text(bytes, length, FQAPI::kTovrikReplySize));
                (void)FQAPI::TovrikVersionValue(version.firmware);
                break;
            }
            case 2:
                FQAPI::ParseTovrikParamCapabilities(kName, Text(bytes, length, FQAPI::kTovrikDocumentSize), camera.ints,
                                                    camera.floats);
                Resize(camera);
                break;
            case 3:
                FQAPI::ParseTovrikFuncCapabilities(kName, Text(bytes, length, FQAPI::kTovrikDocumentSize),
                                                   camera.support);
                break;
            case 4: {
                const std::vector<uint8_t> value = Block(bytes, length, FQAPI::kTovrikNumberSize + 1);
                const int32_t number = FQAPI::DecodeTovrikInt(reinterpret_cast<const char*>(value.data()));
                const SizeRow& row = kSizes[value[FQAPI::kTovrikNumberSize] % std::size(kSizes)];
                camera.sizes.*row.value = number > 0 ? number : row.fallback;
                Resize(camera);
                break;
            }
            case 5: {
                const std::vector<uint8_t> value = Block(bytes, length, FQAPI::kTovrikNumberSize);
                (void)FQAPI::DecodeTovrikFloat(reinterpret_cast<const char*>(value.data()));
                break;
            }
            case 6: {
                const std::vector<uint8_t> value = Block(bytes, length, FQAPI::kTovrikNumberSize);
                (void)FQAPI::DecodeTovrikTemperatures(reinterpret_cast<const char*>(value.data()));
                break;
            }
            case 7: {
                const std::vector<uint8_t> doubles = Block(bytes, length, 8 * FQAPI::kTovrikIntrinsicsCount);
                FQAPI::DecodeTovrikDoubles(reinterpret_cast<const char*>(doubles.data()), FQAPI::kTovrikIntrinsicsCount,
                                           camera.intrinsics);
                Resize(camera);
                break;
            }
            case 8:
                Depth(camera, bytes, length);
                break;
            case 9:
                Plain(bytes, length, camera.DepthSides() && FQAPI::TovrikChannelsUsable(s.amp_channels),
                      FQAPI::TovrikImageBytes(s.width, s.height, s.amp_channels));
                break;
            case 10:
                Plain(bytes, length,
                      FQAPI::TovrikSideUsable(s.raw_width, camera.Max(ZQ_INT_RAW_WIDTH)) &&
                          FQAPI::TovrikSideUsable(s.raw_height, camera.Max(ZQ_INT_RAW_HEIGHT)),
                      FQAPI::TovrikImageBytes(s.raw_width, s.raw_height, 1));
                break;
            case 11: {
                const std::vector<uint8_t> value = Block(bytes, length, FQAPI::kTovrikNumberSize);
                camera.jpeg_length = FQAPI::DecodeTovrikInt(reinterpret_cast<const char*>(value.data()));
                break;
            }
            case 12:
                Jpeg(camera, bytes, length);
                break;
            case 13: {
                const std::vector<uint8_t> info = Block(bytes, length, FQAPI::kTovrikImageInfoSize);
                (void)FQAPI::TovrikSensorTimeUs(FQAPI::ReadTovrikImageInfo(reinterpret_cast<const char*>(info.data())));
                break;
            }
            default: {
                const std::string text = Text(bytes, length, FQAPI::kTovrikTextSize);
                zqfuzz::TouchBytes(text.data(), text.size());
                break;
            }
        }
    }
    return 0;
}
