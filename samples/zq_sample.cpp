// A first look at the SDK: find the cameras on every local network, list
// them, open the first camera of the main (GigE) family, show its record,
// receive its frames through the frame callback for a few seconds, write the
// last depth image to "depth.pgm" and close it.  Uses only the public header
// and libZqCameraApi.so.
//
//   zq_sample             list the cameras (discovery broadcasts on every
//                         local network), open the first GigE one, stream
//                         3 seconds, close it
//   zq_sample --version   print the library's version only; sends nothing
//
// Per image type it prints the frames received, the frames lost (gaps in the
// camera's frame numbers and parts the library reported lost) and the frame
// rate.  depth.pgm is a 16-bit PGM (maximum value 65535, samples big-endian
// as the format says) in the working folder.
//
// Exit status: 0 cameras listed (and the first GigE camera opened, streamed
// and closed, when there is one), 1 the search failed, 2 bad arguments, 3 no
// camera answered, 4 the open or close failed, 5 the stream could not start.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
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

constexpr const char* kDepthFile = "depth.pgm";
constexpr int kStreamSeconds = 3;

// Frames of one image type while streaming: counted, and lost ones found
// from the gaps in the camera's frame numbers.
struct FrameCount {
    const char* name;
    long received = 0;
    long lost = 0;
    int32_t last_number = 0;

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

// What the frame callback saw: one call per image part (or per frame set
// with synchronised frames), on a thread of the library.
struct Frames {
    std::mutex mutex;
    FrameCount counts[3] = {{"depth"}, {"amplitude"}, {"colour"}};
    long lost_parts = 0;          // reported lost (frame state -19)
    std::vector<uint16_t> depth;  // the last depth image
    int depth_width = 0;
    int depth_height = 0;
};

void OnFrame(FrameInfo* frame, void* user) {
    Frames& frames = *static_cast<Frames*>(user);
    std::lock_guard<std::mutex> lock(frames.mutex);
    if (frame->frame_state == ZQ_E_FRAME_LOSS) {
        ++frames.lost_parts;
        return;
    }
    const FrameExtInfo* ext = frame->ext_info;
    frames.counts[0].Add(frame->depth_data, ext != nullptr ? ext->depth_leader_word : 0);
    frames.counts[1].Add(frame->amp_data, ext != nullptr ? ext->amp_leader_word : 0);
    frames.counts[2].Add(frame->rgb_data, ext != nullptr ? ext->rgb_leader_word : 0);
    if (frame->depth_data.frame_data != nullptr) {
        // The record is the library's until the next frame: keep a copy.
        const auto* samples = static_cast<const uint16_t*>(frame->depth_data.frame_data);
        frames.depth_width = frame->depth_data.frame_width;
        frames.depth_height = frame->depth_data.frame_height;
        frames.depth.assign(samples, samples + static_cast<size_t>(frames.depth_width) * frames.depth_height);
    }
}

// The depth image as a 16-bit binary PGM; false when it cannot be written.
bool WriteDepthPgm(const Frames& frames, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "P5\n%d %d\n65535\n", frames.depth_width, frames.depth_height);
    std::vector<unsigned char> bytes(frames.depth.size() * 2);
    for (size_t i = 0; i < frames.depth.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(frames.depth[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(frames.depth[i] & 0xFF);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// Prints the 3D size and the frame rate with its range, streams for
// `seconds` through the frame callback and prints what arrived; false when
// the stream does not start.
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
    Frames frames;
    FqRegisterFrameCallback(handle, &OnFrame, &frames);
    const ZQ_STATE started = FqStartStream(handle);
    if (started != ZQ_SUCCESS) {
        std::printf("FqStartStream: %d%s\n", static_cast<int>(started), FqGetErrorString(started));
        FqUnregisterFrameCallback(handle);
        return false;
    }
    std::printf("streaming for %d s\n", seconds);
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    FqStopStream(handle);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    FqUnregisterFrameCallback(handle);

    std::lock_guard<std::mutex> lock(frames.mutex);
    for (const FrameCount& count : frames.counts) {
        if (count.received == 0) {
            continue;
        }
        std::printf("    %-14s%ld frames received, %ld lost, %.1f fps\n", count.name, count.received, count.lost,
                    count.received / elapsed);
    }
    if (frames.lost_parts > 0) {
        std::printf("    %-14s%ld\n", "parts lost", frames.lost_parts);
    }
    std::printf("stopped\n");
    if (!frames.depth.empty()) {
        if (WriteDepthPgm(frames, kDepthFile)) {
            std::printf("last depth image (%d x %d, 16-bit PGM) written to %s\n", frames.depth_width,
                        frames.depth_height, kDepthFile);
        } else {
            std::printf("could not write %s\n", kDepthFile);
        }
    }
    return true;
}

// Opens the listed camera `index`, prints the record the open hands back,
// streams and closes it; 0, 4 when the open or close fails, 5 when the
// stream does not start.
int OpenStreamAndClose(int index) {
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
        return 4;
    }
    std::printf("opened [%d], handle %llu (0x%llx)\n", index, static_cast<unsigned long long>(handle),
                static_cast<unsigned long long>(handle));
    std::printf("    %-14s%d\n", "type", static_cast<int>(opened.dev_type));
    PrintField("serial", opened.serial_number);
    PrintField("firmware", opened.firmware_ver);
    PrintField("algorithm", opened.algor_ver);
    PrintField("mac", opened.mac);
    const bool streamed = ShowAndStream(handle, kStreamSeconds);
    const ZQ_STATE closed = FqCloseDevice(handle);
    if (closed != ZQ_SUCCESS) {
        std::printf("FqCloseDevice: %d%s\n", static_cast<int>(closed), FqGetErrorString(closed));
        return 4;
    }
    std::printf("closed [%d]\n", index);
    return streamed ? 0 : 5;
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
    for (int i = 0; i < count; ++i) {
        if (OpensAsGige(list[i].dev_type)) {
            return OpenStreamAndClose(i);
        }
    }
    std::printf("no GigE camera to open\n");
    return 0;
}
