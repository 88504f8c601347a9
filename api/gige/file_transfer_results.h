// What a result of the TCP file channel (SocketTcp's transfers) means for
// the device layer: the text of its log line and its ZQ_STATE.  Every
// transfer of the device layer reports its result through this one table.
#pragma once

#include "include/zq_camera_api.h"

namespace FQAPI {

struct FileTransferReport {
    const char* text;  // the Error line after the camera tag (the file type follows); null: no line
    ZQ_STATE state;
};

// `download`: a failed receive (-2) is worded as one.
FileTransferReport FileTransferResult(int tcp_result, bool download);

}  // namespace FQAPI
