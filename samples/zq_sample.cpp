// A first look at the SDK: find the cameras on every local network, list
// them, open the first camera of the main (GigE) family, show its record and
// stream from it for a few seconds (frames received, lost and the measured
// rate per image type), save the last frame's point cloud as "cloud.ply"
// (for a point-cloud viewer), write its last depth image to "depth.pgm" (the
// data, 16 bits per pixel in millimetres) and a colour picture of it to
// "depth_preview.ppm" (for any image viewer) and close it; then open each
// second-family device (type 5001), fetch one frame, print its image sizes,
// let it stream through the frame callback for two seconds and close it.
// Uses only the public header and libZqCameraApi.so.
//
//   zq_sample             list the cameras (discovery broadcasts on every
//                         local network), open the first GigE one, stream
//                         from it, save its files and close it, a frame and
//                         a callback stream of each type 5001
//   zq_sample --version   print the library's version only; sends nothing
//
// Exit status: 0 cameras listed (and the first GigE camera opened, streamed,
// its point cloud saved and closed, when there is one, and a frame and
// callback frames of each second-family device), 1 the search failed, 2 bad
// arguments, 3 no camera answered, 4 an open, the stream, the point cloud, a
// close, a frame or the callback stream failed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "zq_camera_api.h"

namespace {

// A 32-byte text field of a device record (no terminating zero when full).
void PrintField(const char* label, const char (&field)[ZQ_TEXT_FIELD_SIZE]) {
    std::printf("    %-14s%.*s\n", label, ZQ_TEXT_FIELD_SIZE, field);
}

// The types the library opens as GigE cameras: not the second family
// (5001), and not the three it refuses (1002, 3002, 4001).
bool OpensAsGige(int type) { return type != 5001 && type != 1002 && type != 3002 && type != 4001; }

// Frames of one image type while streaming: counted, and lost ones found
// from the gaps in the camera's frame numbers.
struct FrameCount {
    const char* name;
    long received;
    long lost;
    int32_t last_number;

    void Add(const FrameDataInfo& block, int32_t number) {
        if (block.frame_data == nullptr) {
            return;
        }
        ++received;
        if (last_number != 0 && number > last_number + 1) {
            lost += number - last_number - 1;
        }
        last_number = number;
    }
};

constexpr const char* kDepthFile = "depth.pgm";
constexpr const char* kPreviewFile = "depth_preview.ppm";
constexpr const char* kCloudFile = "cloud.ply";

// A depth image as a 16-bit binary PGM (samples big-endian, as the format
// says); false when it cannot be written.
bool WriteDepthPgm(const std::vector<uint16_t>& depth, int width, int height, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "P5\n%d %d\n65535\n", width, height);
    std::vector<unsigned char> bytes(depth.size() * 2);
    for (size_t i = 0; i < depth.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(depth[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(depth[i] & 0xFF);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// The preview's colour scale, near to far: red, yellow, green, cyan, blue.
void ScaleColour(double at, unsigned char rgb[3]) {
    static const unsigned char kStops[5][3] = {{255, 0, 0}, {255, 255, 0}, {0, 255, 0}, {0, 255, 255}, {0, 0, 255}};
    const double scaled = at * 4;
    const int stop = scaled >= 4 ? 3 : static_cast<int>(scaled);
    const double part = scaled - stop;
    for (int c = 0; c < 3; ++c) {
        rgb[c] = static_cast<unsigned char>(kStops[stop][c] + part * (kStops[stop + 1][c] - kStops[stop][c]) + 0.5);
    }
}

// The depth image as an 8-bit binary PPM an image viewer shows: the nearest
// depth red, the farthest blue (*near and *far, in the image's unit), no
// depth (0) black; false when it cannot be written.
bool WriteDepthPreview(const std::vector<uint16_t>& depth, int width, int height, const char* path, int* near,
                       int* far) {
    *near = 0;
    *far = 0;
    for (uint16_t d : depth) {
        if (d != 0 && (*near == 0 || d < *near)) {
            *near = d;
        }
        if (d > *far) {
            *far = d;
        }
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "P6\n%d %d\n255\n", width, height);
    std::vector<unsigned char> bytes(depth.size() * 3, 0);
    for (size_t i = 0; i < depth.size(); ++i) {
        if (depth[i] != 0) {
            ScaleColour(*far > *near ? static_cast<double>(depth[i] - *near) / (*far - *near) : 0, &bytes[3 * i]);
        }
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// The point count a PLY file's header gives ("element vertex N"); -1 when
// the file or the line is missing.
long PlyVertexCount(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    long count = -1;
    char line[128];
    while (count < 0 && std::fgets(line, sizeof line, file) != nullptr && std::strcmp(line, "end_header\n") != 0) {
        if (std::sscanf(line, "element vertex %ld", &count) != 1) {
            count = -1;
        }
    }
    std::fclose(file);
    return count;
}

// Saves the point cloud of the frame fetched last as a PLY file (a new frame
// first when the last fetch failed); FqSaveXYZ's result.
ZQ_STATE SaveLastCloud(uint64_t handle, bool have_frame) {
    for (int tries = 0; !have_frame && tries < 3; ++tries) {
        have_frame = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME) == ZQ_SUCCESS;
    }
    return FqSaveXYZ(handle, kCloudFile);
}

// Prints the 3D size and the frame rate with its range, streams for
// `seconds` (fetching each frame), saves the last frame's point cloud and
// prints what arrived; false when the stream does not start or the point
// cloud cannot be saved.
bool ShowAndStream(uint64_t handle, int seconds) {
    ZqIntValueInfo width;
    ZqIntValueInfo height;
    ZqIntValueInfo rate;
    std::memset(&width, 0, sizeof width);
    std::memset(&height, 0, sizeof height);
    std::memset(&rate, 0, sizeof rate);
    if (FqGetIntValue(handle, ZQ_INT_3D_IMAGE_WIDTH, &width) == ZQ_SUCCESS &&
        FqGetIntValue(handle, ZQ_INT_3D_IMAGE_HEIGHT, &height) == ZQ_SUCCESS) {
        std::printf("    %-14s%d x %d (at most %d x %d)\n", "3D size", width.cur_value, height.cur_value,
                    width.max_value, height.max_value);
    }
    if (FqGetIntValue(handle, ZQ_INT_TOF_FPS, &rate) == ZQ_SUCCESS) {
        std::printf("    %-14s%d fps (%d to %d)\n", "frame rate", rate.cur_value, rate.min_value, rate.max_value);
    }
    const ZQ_STATE started = FqStartStream(handle);
    if (started != ZQ_SUCCESS) {
        std::printf("FqStartStream: %d%s\n", static_cast<int>(started), FqGetErrorString(started));
        return false;
    }
    std::printf("streaming for %d s\n", seconds);
    FrameCount counts[] = {{"depth", 0, 0, 0}, {"amplitude", 0, 0, 0}, {"colour", 0, 0, 0}};
    std::vector<uint16_t> depth;  // the last depth image
    int depth_width = 0;
    int depth_height = 0;
    bool have_frame = false;  // the last fetch gave a frame
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        have_frame = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME) == ZQ_SUCCESS;
        if (!have_frame) {
            continue;  // no complete frame within 1 s: try again until the time is up
        }
        void* pointer = nullptr;
        if (FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &pointer) != ZQ_SUCCESS || pointer == nullptr) {
            continue;
        }
        const FrameInfo* frame = static_cast<const FrameInfo*>(pointer);
        const FrameExtInfo* ext = frame->ext_info;
        counts[0].Add(frame->depth_data, ext != nullptr ? ext->depth_leader_word : 0);
        counts[1].Add(frame->amp_data, ext != nullptr ? ext->amp_leader_word : 0);
        counts[2].Add(frame->rgb_data, ext != nullptr ? ext->rgb_leader_word : 0);
        const FrameDataInfo& block = frame->depth_data;
        if (block.frame_data != nullptr && block.frame_width > 0 && block.frame_height > 0) {
            // The record is the library's until the next frame: keep a copy.
            const auto* samples = static_cast<const uint16_t*>(block.frame_data);
            depth_width = block.frame_width;
            depth_height = block.frame_height;
            depth.assign(samples, samples + static_cast<size_t>(depth_width) * static_cast<size_t>(depth_height));
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The cloud of the frame the library holds now, while the camera still streams.
    const ZQ_STATE saved = SaveLastCloud(handle, have_frame);
    FqStopStream(handle);
    for (const FrameCount& count : counts) {
        if (count.received == 0) {
            continue;
        }
        std::printf("    %-14s%ld frames received, %ld lost, %.1f fps\n", count.name, count.received, count.lost,
                    count.received / elapsed);
    }
    std::printf("stopped\n");
    if (!depth.empty()) {
        if (WriteDepthPgm(depth, depth_width, depth_height, kDepthFile)) {
            std::printf("last depth image (%d x %d, 16-bit PGM) written to %s\n", depth_width, depth_height,
                        kDepthFile);
        } else {
            std::printf("could not write %s\n", kDepthFile);
        }
        int near = 0;
        int far = 0;
        if (WriteDepthPreview(depth, depth_width, depth_height, kPreviewFile, &near, &far)) {
            std::printf("its preview (8-bit PPM: %d mm red to %d mm blue, no depth black) written to %s\n", near, far,
                        kPreviewFile);
        } else {
            std::printf("could not write %s\n", kPreviewFile);
        }
    }
    if (saved != ZQ_SUCCESS) {
        std::printf("FqSaveXYZ %s: %d%s\n", kCloudFile, static_cast<int>(saved), FqGetErrorString(saved));
        return false;
    }
    std::printf("point cloud of the last frame (%ld points, PLY) written to %s\n", PlyVertexCount(kCloudFile),
                kCloudFile);
    return true;
}

// Closes the device opened as `index` of the list; false when that fails.
bool CloseDevice(uint64_t handle, int index) {
    const ZQ_STATE closed = FqCloseDevice(handle);
    if (closed != ZQ_SUCCESS) {
        std::printf("FqCloseDevice: %d%s\n", static_cast<int>(closed), FqGetErrorString(closed));
        return false;
    }
    std::printf("closed [%d]\n", index);
    return true;
}

// Opens the listed camera `index`, prints the record the open hands back,
// streams from it and closes it; false when any of them fails.
bool OpenStreamAndClose(int index) {
    char parameter[16];
    std::snprintf(parameter, sizeof parameter, "%d", index);
    uint64_t handle = 0;
    ZqDeviceInfo opened;
    std::memset(&opened, 0, sizeof opened);
    const ZQ_STATE state = FqOpenDevice(OPEN_BY_INDEX, parameter, &handle, &opened);
    if (state != ZQ_SUCCESS) {
        char text[256] = {0};
        FqGetLastError(text, sizeof text, 0);
        std::printf("FqOpenDevice [%d]: %d%s (%s)\n", index, static_cast<int>(state), FqGetErrorString(state), text);
        return false;
    }
    std::printf("opened [%d], handle %llu (0x%llx)\n", index, static_cast<unsigned long long>(handle),
                static_cast<unsigned long long>(handle));
    std::printf("    %-14s%d\n", "type", static_cast<int>(opened.dev_type));
    PrintField("serial", opened.serial_number);
    PrintField("firmware", opened.firmware_ver);
    PrintField("algorithm", opened.algor_ver);
    PrintField("mac", opened.mac);
    const bool streamed = ShowAndStream(handle, 3);
    return CloseDevice(handle, index) && streamed;
}

void PrintBlock(const char* label, const FrameDataInfo& block) {
    std::printf("    %-14s%d x %d x %d, type %d%s\n", label, static_cast<int>(block.frame_width),
                static_cast<int>(block.frame_height), static_cast<int>(block.frame_channel),
                static_cast<int>(block.frame_data_type), block.frame_data != nullptr ? "" : " (not received)");
}

// The parts the frame callback received; it runs on the library's thread.
struct CallbackCounts {
    std::atomic<long> parts[3];

    static void OnFrame(FrameInfo* frame, void* user) {
        CallbackCounts* self = static_cast<CallbackCounts*>(user);
        const FrameDataInfo* blocks[3] = {&frame->depth_data, &frame->amp_data, &frame->rgb_data};
        for (int i = 0; i < 3; ++i) {
            if (blocks[i]->frame_data != nullptr) {
                ++self->parts[i];
            }
        }
    }
};

// Lets an open second-family device stream through the frame callback for
// `seconds` and prints the parts received; false when none arrived.
bool StreamThroughCallback(uint64_t handle, int index, int seconds) {
    // A second-family camera sends nothing by itself: the library's own
    // thread asks it for frames for the callback, but only while its trigger
    // mode is 0 (free running), and the library takes it as 1 until it is
    // read or written.  In any other mode only the frames the application
    // asks for (ZQ_CMD_GET_NEW_FRAME) reach the callback.
    ZQ_STATE state = FqSetIntValue(handle, ZQ_INT_TRIGGER_MODE, 0);
    // Static: it must outlive any call the library's thread may still be making.
    static CallbackCounts counts;
    for (std::atomic<long>& part : counts.parts) {
        part = 0;
    }
    if (state == ZQ_SUCCESS) {
        FqRegisterFrameCallback(handle, &CallbackCounts::OnFrame, &counts);
        state = FqStartStream(handle);
    }
    if (state != ZQ_SUCCESS) {
        std::printf("no callback stream from [%d]: %d%s\n", index, static_cast<int>(state), FqGetErrorString(state));
        FqUnregisterFrameCallback(handle);
        return false;
    }
    std::printf("trigger mode 0, frames through the callback for %d s\n", seconds);
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    FqUnregisterFrameCallback(handle);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    FqStopStream(handle);
    const char* names[3] = {"depth", "amplitude", "colour"};
    long total = 0;
    for (int i = 0; i < 3; ++i) {
        const long received = counts.parts[i];
        total += received;
        std::printf("    %-14s%ld frames received, %.1f fps\n", names[i], received, received / elapsed);
    }
    return total > 0;
}

// Opens the second-family device `index` of the list, asks for a new frame,
// fetches it, prints its sizes, streams through the frame callback and
// closes the device; false when a step fails.
bool FetchOneFrame(int index) {
    char parameter[16];
    std::snprintf(parameter, sizeof parameter, "%d", index);
    uint64_t handle = 0;
    ZqDeviceInfo opened;
    std::memset(&opened, 0, sizeof opened);
    ZQ_STATE state = FqOpenDevice(OPEN_BY_INDEX, parameter, &handle, &opened);
    if (state != ZQ_SUCCESS) {
        std::printf("FqOpenDevice [%d]: %d%s\n", index, static_cast<int>(state), FqGetErrorString(state));
        return false;
    }
    void* value = nullptr;
    state = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
    if (state == ZQ_SUCCESS) {
        state = FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &value);
    }
    const FrameInfo* frame = static_cast<const FrameInfo*>(value);
    if (state != ZQ_SUCCESS || frame == nullptr) {
        std::printf("no frame from [%d]: %d%s\n", index, static_cast<int>(state), FqGetErrorString(state));
        FqCloseDevice(handle);
        return false;
    }
    std::printf("frame of [%d] %.*s (firmware %.*s), state %d\n", index, ZQ_TEXT_FIELD_SIZE, opened.info,
                ZQ_TEXT_FIELD_SIZE, opened.firmware_ver, static_cast<int>(frame->frame_state));
    PrintBlock("depth", frame->depth_data);
    PrintBlock("amplitude", frame->amp_data);
    PrintBlock("colour", frame->rgb_data);
    const bool streamed = StreamThroughCallback(handle, index, 2);
    return CloseDevice(handle, index) && streamed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool version_only = argc == 2 && std::strcmp(argv[1], "--version") == 0;
    if (argc > 1 && !version_only) {
        std::fprintf(stderr, "usage: %s [--version]\n", argv[0]);
        return 2;
    }
    std::printf("ZqCameraApi %s\n", FqGetApiVersion());
    if (version_only) {
        return 0;
    }
    // The library's log goes to ./log/zq_camera.log instead of the console.
    FqSetInfoOutput(1, false, "", 0);

    ZqDeviceInfo* list = nullptr;
    int count = 0;
    const ZQ_STATE state = FqGetDeviceList(&list, &count);
    if (state != ZQ_SUCCESS) {
        std::printf("FqGetDeviceList: %d%s\n", static_cast<int>(state), FqGetErrorString(state));
        return 1;
    }
    std::printf("%d device%s found\n", count, count == 1 ? "" : "s");
    if (count == 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "no camera answered on any local network\n");
        return 3;
    }
    for (int i = 0; i < count; ++i) {
        const ZqDeviceInfo& device = list[i];
        std::printf("[%d] handle %llu (0x%llx), type %d\n", i, static_cast<unsigned long long>(device.handle),
                    static_cast<unsigned long long>(device.handle), static_cast<int>(device.dev_type));
        PrintField("ip", device.ip);
        PrintField("serial", device.serial_number);
        PrintField("camera id", device.cameraid);
        PrintField("tag", device.info);
    }
    // The list's indices and types first: the list belongs to the library.
    constexpr int kMaxDevices = 100;  // the longest list the library gives
    int types[kMaxDevices];
    const int listed = count < kMaxDevices ? count : kMaxDevices;
    for (int i = 0; i < listed; ++i) {
        types[i] = list[i].dev_type;
    }
    bool good = true;
    int gige = -1;
    for (int i = 0; i < listed && gige < 0; ++i) {
        gige = OpensAsGige(types[i]) ? i : -1;
    }
    if (gige >= 0) {
        good = OpenStreamAndClose(gige);
    } else {
        std::printf("no GigE camera to open\n");
    }
    for (int i = 0; i < listed; ++i) {
        if (types[i] == 5001) {
            good = FetchOneFrame(i) && good;
        }
    }
    return good ? 0 : 4;
}
