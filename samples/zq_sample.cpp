// A first look at the SDK: find the cameras on every local network, list
// them, open the first camera of the main (GigE) family, show its record and
// close it; then open each second-family device (type 5001), fetch one frame
// and print its image sizes.  Uses only the public header and
// libZqCameraApi.so.
//
//   zq_sample             list the cameras (discovery broadcasts on every
//                         local network), open and close the first GigE one,
//                         a frame of each type 5001
//   zq_sample --version   print the library's version only; sends nothing
//
// Exit status: 0 cameras listed (and the first GigE camera opened and closed,
// when there is one, and a frame of each second-family device), 1 the search
// failed, 2 bad arguments, 3 no camera answered, 4 an open, a close or a
// frame failed.
#include <cstdio>
#include <cstring>

#include "zq_camera_api.h"

namespace {

// A 32-byte text field of a device record (no terminating zero when full).
void PrintField(const char* label, const char (&field)[ZQ_TEXT_FIELD_SIZE]) {
    std::printf("    %-14s%.*s\n", label, ZQ_TEXT_FIELD_SIZE, field);
}

// The types the library opens as GigE cameras: not the second family
// (5001), and not the three it refuses (1002, 3002, 4001).
bool OpensAsGige(int type) { return type != 5001 && type != 1002 && type != 3002 && type != 4001; }

// Opens the listed camera `index`, prints the record the open hands back and
// closes it; false when either fails.
bool OpenAndClose(int index) {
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
    const ZQ_STATE closed = FqCloseDevice(handle);
    if (closed != ZQ_SUCCESS) {
        std::printf("FqCloseDevice: %d%s\n", static_cast<int>(closed), FqGetErrorString(closed));
        return false;
    }
    std::printf("closed [%d]\n", index);
    return true;
}

void PrintBlock(const char* label, const FrameDataInfo& block) {
    std::printf("    %-14s%d x %d x %d, type %d%s\n", label, static_cast<int>(block.frame_width),
                static_cast<int>(block.frame_height), static_cast<int>(block.frame_channel),
                static_cast<int>(block.frame_data_type), block.frame_data != nullptr ? "" : " (not received)");
}

// Opens the second-family device `index` of the list, asks for a new frame,
// fetches it, prints its sizes and closes the device; false when a step fails.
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
    return FqCloseDevice(handle) == ZQ_SUCCESS;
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
        good = OpenAndClose(gige);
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
