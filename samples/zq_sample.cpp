// A first look at the SDK: find the cameras on every local network and list
// them.  Uses only the public header and libZqCameraApi.so.  Later it opens
// one, streams and saves a point cloud.
//
//   zq_sample             list the cameras (discovery broadcasts on every
//                         local network)
//   zq_sample --version   print the library's version only; sends nothing
//
// Exit status: 0 cameras listed, 1 the search failed, 2 bad arguments,
// 3 no camera answered.
#include <cstdio>
#include <cstring>

#include "zq_camera_api.h"

namespace {

// A 32-byte text field of a device record (no terminating zero when full).
void PrintField(const char* label, const char (&field)[ZQ_TEXT_FIELD_SIZE]) {
    std::printf("    %-14s%.*s\n", label, ZQ_TEXT_FIELD_SIZE, field);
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
    return 0;
}
