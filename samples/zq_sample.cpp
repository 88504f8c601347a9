// A first look at the SDK: find the cameras on every local network, list
// them, and open each second-family device (type 5001) to fetch one frame
// and print its image sizes.  Uses only the public header and
// libZqCameraApi.so.
//
//   zq_sample             list the cameras (discovery broadcasts on every
//                         local network), then a frame of each type 5001
//   zq_sample --version   print the library's version only; sends nothing
//
// Exit status: 0 cameras listed (and frames fetched), 1 the search failed,
// 2 bad arguments, 3 no camera answered, 4 a second-family device could not
// be opened or gave no frame.
#include <cstdio>
#include <cstring>

#include "zq_camera_api.h"

namespace {

constexpr int kMaxDevices = 100;  // the longest list the library gives

// A 32-byte text field of a device record (no terminating zero when full).
void PrintField(const char* label, const char (&field)[ZQ_TEXT_FIELD_SIZE]) {
    std::printf("    %-14s%.*s\n", label, ZQ_TEXT_FIELD_SIZE, field);
}

void PrintBlock(const char* label, const FrameDataInfo& block) {
    std::printf("    %-14s%d x %d x %d, type %d%s\n", label, static_cast<int>(block.frame_width),
                static_cast<int>(block.frame_height), static_cast<int>(block.frame_channel),
                static_cast<int>(block.frame_data_type), block.frame_data != nullptr ? "" : " (not received)");
}

// Opens the device at `index` of the list, asks for a new frame, fetches it
// and prints its sizes; closes it again.
bool FetchOneFrame(int index) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", index);
    uint64_t handle = 0;
    ZqDeviceInfo info;
    std::memset(&info, 0, sizeof(info));
    ZQ_STATE state = FqOpenDevice(OPEN_BY_INDEX, text, &handle, &info);
    if (state != ZQ_SUCCESS) {
        std::printf("FqOpenDevice [%d]: %d%s\n", index, static_cast<int>(state), FqGetErrorString(state));
        return false;
    }
    std::printf("opened [%d] %.*s, firmware %.*s\n", index, ZQ_TEXT_FIELD_SIZE, info.info, ZQ_TEXT_FIELD_SIZE,
                info.firmware_ver);
    void* value = nullptr;
    state = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
    if (state == ZQ_SUCCESS) {
        state = FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &value);
    }
    const FrameInfo* frame = static_cast<const FrameInfo*>(value);
    if (state != ZQ_SUCCESS || frame == nullptr) {
        std::printf("no frame: %d%s\n", static_cast<int>(state), FqGetErrorString(state));
        FqCloseDevice(handle);
        return false;
    }
    std::printf("frame, state %d\n", static_cast<int>(frame->frame_state));
    PrintBlock("depth", frame->depth_data);
    PrintBlock("amplitude", frame->amp_data);
    PrintBlock("colour", frame->rgb_data);
    FqCloseDevice(handle);
    return true;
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
    // The list's indices first: it belongs to the library.
    int second[kMaxDevices];
    int seconds = 0;
    for (int i = 0; i < count && seconds < kMaxDevices; ++i) {
        if (list[i].dev_type == ZQ_DEVICE_TR) {
            second[seconds++] = i;
        }
    }
    bool frames = true;
    for (int k = 0; k < seconds; ++k) {
        frames = FetchOneFrame(second[k]) && frames;
    }
    return frames ? 0 : 4;
}
