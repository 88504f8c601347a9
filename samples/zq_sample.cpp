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
constexpr auto kStreamTime = std::chrono::seconds(3);

// What the frame callback counted, per image type (depth, amplitude, colour).
struct Counts {
    std::mutex mutex;
    const char* names[3] = {"depth", "amplitude", "colour"};
    long received[3] = {};
    long lost[3] = {};
    long lost_parts = 0;  // reported lost before their type was known
    long failed = 0;      // delivered with another error state
    int32_t last_number[3] = {};
    std::vector<uint16_t> depth;  // the last depth image
    int depth_width = 0;
    int depth_height = 0;
};

void OnFrame(FrameInfo* frame, void* user) {
    Counts& counts = *static_cast<Counts*>(user);
    std::lock_guard<std::mutex> lock(counts.mutex);
    if (frame->frame_state == ZQ_E_FRAME_LOSS) {
        ++counts.lost_parts;
        return;
    }
    const FrameDataInfo* blocks[3] = {&frame->depth_data, &frame->amp_data, &frame->rgb_data};
    const int32_t numbers[3] = {frame->ext_info->depth_leader_word, frame->ext_info->amp_leader_word,
                                frame->ext_info->rgb_leader_word};
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        if (blocks[i]->frame_data == nullptr) {
            continue;
        }
        any = true;
        ++counts.received[i];
        if (counts.last_number[i] != 0 && numbers[i] > counts.last_number[i] + 1) {
            counts.lost[i] += numbers[i] - counts.last_number[i] - 1;
        }
        counts.last_number[i] = numbers[i];
        if (i == 0) {
            const auto* samples = static_cast<const uint16_t*>(blocks[i]->frame_data);
            counts.depth_width = blocks[i]->frame_width;
            counts.depth_height = blocks[i]->frame_height;
            counts.depth.assign(samples, samples + static_cast<size_t>(counts.depth_width) * counts.depth_height);
        }
    }
    if (!any && frame->frame_state != ZQ_SUCCESS) {
        ++counts.failed;
    }
}

// The depth image as a 16-bit binary PGM; false when it cannot be written.
bool WriteDepthPgm(const Counts& counts, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "P5\n%d %d\n65535\n", counts.depth_width, counts.depth_height);
    std::vector<unsigned char> bytes(counts.depth.size() * 2);
    for (size_t i = 0; i < counts.depth.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(counts.depth[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(counts.depth[i] & 0xFF);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// Streams for a few seconds through the frame callback and reports.
bool Stream(uint64_t handle) {
    Counts counts;
    FqRegisterFrameCallback(handle, &OnFrame, &counts);
    const ZQ_STATE started = FqStartStream(handle);
    if (started != ZQ_SUCCESS) {
        std::printf("FqStartStream: %d%s\n", static_cast<int>(started), FqGetErrorString(started));
        FqUnregisterFrameCallback(handle);
        return false;
    }
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kStreamTime);
    FqStopStream(handle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    FqUnregisterFrameCallback(handle);

    std::lock_guard<std::mutex> lock(counts.mutex);
    std::printf("streamed %.1f s\n", seconds);
    for (int i = 0; i < 3; ++i) {
        std::printf("    %-10s received %ld, lost %ld, %.1f frames/s\n", counts.names[i], counts.received[i],
                    counts.lost[i], static_cast<double>(counts.received[i]) / seconds);
    }
    std::printf("    parts reported lost %ld, failed %ld\n", counts.lost_parts, counts.failed);
    if (!counts.depth.empty()) {
        if (WriteDepthPgm(counts, kDepthFile)) {
            std::printf("last depth image (%dx%d, 16-bit) written to %s\n", counts.depth_width, counts.depth_height,
                        kDepthFile);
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
    const bool streamed = Stream(handle);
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
