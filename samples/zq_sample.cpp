// A first look at the SDK: find the cameras on every local network, list
// them, open the first camera of the main (GigE) family, show its record and
// close it.  Uses only the public header and libZqCameraApi.so.  Later it
// streams and saves a point cloud.
//
//   zq_sample             list the cameras (discovery broadcasts on every
//                         local network), open and close the first GigE one
//   zq_sample --version   print the library's version only; sends nothing
//
// Exit status: 0 cameras listed (and the first GigE camera opened and closed,
// when there is one), 1 the search failed, 2 bad arguments, 3 no camera
// answered, 4 the open or close failed.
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
            return OpenAndClose(i) ? 0 : 4;
        }
    }
    std::printf("no GigE camera to open\n");
    return 0;
}
