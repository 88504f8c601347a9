// What the tests of the GigE interface's lifecycle, heartbeat and typed
// features share: small streams on one channel, the open of an interface
// on a profile camera, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/image_part_unpack.h"
#include "api/gige/interface_gige.h"
#include "tests/gige/gige_camera.h"

namespace gigetest {

// Small images at 20 frame sets a second, depth and amplitude on one
// channel, no colour, raw or algorithm data, free-running, frames not
// synchronised.
inline void ConfigureSmallStreams(zqemu::CameraModel& model) {
    model.WriteRegister(0x0904, 1);
    model.WriteRegister(0x10002004, 96);  // 3D width and height
    model.WriteRegister(0x10002008, 40);
    model.WriteRegister(0x1000202C, 20);  // 3D frame rate
    model.WriteRegister(0x10000024, 1);   // depth
    model.WriteRegister(0x10000020, 1);   // amplitude
    model.WriteRegister(0x10000028, 0);   // colour
    model.WriteRegister(0x1000001C, 0);   // raw
    model.WriteRegister(0x1000005C, 0);   // algorithm mode
    model.WriteRegister(0x10000054, 0);   // trigger mode
    model.WriteRegister(0x10000090, 0);   // synchronised frames
}

// One depth part into `gige` as the device layer
// delivers it with synchronised frames off (the interface needs a frame
// callback for it); the samples are copied as a part's bytes would be.
inline void DeliverDepthPart(FQAPI::InterfaceGige& gige, std::vector<uint16_t> depth, int width, int height) {
    FQAPI::frame_in_data_info info;
    info.img_type = 1;
    info.payload_type = 1;
    info.width = width;
    info.height = height;
    info.data_size = FQAPI::kPixelFormatMono12;
    info.data = reinterpret_cast<uint8_t*>(depth.data());
    FQAPI::InterfaceGige::newframe_func(0, &info, &gige);
}

// Opens `gige` on the camera through the host address.
inline ZQ_STATE OpenInterface(FQAPI::InterfaceGige& gige, ProfileCamera& camera, ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5) {
    std::string ip = camera.CameraIp();
    int port = -1;
    std::string local = camera.HostIp();
    return gige.OpenDevice(ip, port, type, local, false, 0);
}

}  // namespace gigetest
