// Files kept on the camera, for FQAPI::DeviceGige: the fetch of one camera
// file over the TCP file channel (the documents of the memory windows are in
// device_gige_documents.cpp).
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

}  // namespace FQAPI
