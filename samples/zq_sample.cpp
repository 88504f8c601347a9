// A first look at the SDK: its version and the texts of its results.
#include <cstdio>

#include "zq_camera_api.h"

int main() {
    std::printf("ZqCameraApi %s\n", FqGetApiVersion());
    const ZQ_STATE states[] = {ZQ_SUCCESS,          ZQ_ERROR,          ZQ_E_NETWORK_ERROR,
                               ZQ_E_INPUT_ILLEGAL,  ZQ_E_DEVICE_NOT_FOUND, ZQ_E_TIME_OUT,
                               ZQ_E_IPAPPDR_UNREACHABLE_ERROR, ZQ_W_LOAD_DATAPROCESSLIB_ERROR};
    for (ZQ_STATE state : states) {
        std::printf("%4d%-34s%s\n", static_cast<int>(state), FqGetErrorStateString(state), FqGetErrorString(state));
    }
    return 0;
}
