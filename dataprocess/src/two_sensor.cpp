// The two-sensor camera's set-up, depth to Z and point cloud.  Not done by
// this build yet: each call answers ZQ_DP_E_NOT_SUPPORTED and creates no handle.
#include "dataprocess/src/handles.h"

ZQ_STATE InitW9Params_JsonString(void** handle, const char*, const char*, INIT_W9ALGO_PARAMS) {
    if (handle == nullptr) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    if (*handle == nullptr) {
        return zqdp::State(ZQ_DP_E_NOT_SUPPORTED);
    }
    return zqdp::OnHandle("InitW9Params_JsonString", *handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}

ZQ_STATE W9DepthtoZ(void* handle, ZqMat, ZqMat*, REALTIME_W9ALGO_PARAMS) {
    return zqdp::OnHandle("W9DepthtoZ", handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}

ZQ_STATE W9GetPointCloud(void* handle, ZqMat, ZqMat*, REALTIME_W9ALGO_PARAMS) {
    return zqdp::OnHandle("W9GetPointCloud", handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}
