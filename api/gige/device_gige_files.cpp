// Files and documents kept on the camera, for FQAPI::DeviceGige: the fetch
// of one camera file over the TCP file channel, and the calibration
// documents of the two sensors.
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/network/socket_tcp.h"

namespace FQAPI {

namespace {

constexpr int kFileChannelPort = 9900;
constexpr int kConnectMs = 3000;

}  // namespace

bool DeviceGige::fetch_files(const char* path, int file_type) {
    SocketTcp socket;
    int local_port = 0;
    int remote_port = kFileChannelPort;
    if (!socket.InitWithBindConn(device_info_.local_ip, device_info_.ip, local_port, remote_port, kConnectMs)) {
        LOG(ERROR) << Tag() << " init tcp_file_socket error";
        return false;
    }
    // The file layer logs its own failures and removes a partial file.
    return socket.RecvFile(path, file_type, 0) == 0;
}

// Thin for now: the documents in camera memory (reading them, filling the
// sensor's calibration arrays, writing them back) replace this body; the
// device-information reader that calls it stays as it is.  Until then no
// document is read, and the reader logs nothing for the sensors.
ZQ_STATE DeviceGige::operate_camera_intr(std::string& /*text*/, int sensor, bool /*read*/) {
    if (sensor != 0 && sensor != 1) {
        LOG(ERROR) << Tag() << " operate_camera_intr failed, not support camera_index:" << sensor;
        return ZQ_E_INPUT_ILLEGAL;
    }
    return ZQ_E_NOT_SUPPORT;
}

}  // namespace FQAPI
