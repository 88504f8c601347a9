// Speckle reconstruction of the speckle camera.  Not done by this build yet:
// both calls answer ZQ_DP_E_NOT_SUPPORTED and create no handle.
#include "dataprocess/src/handles.h"

ZQ_STATE R6InitHandle(void** handle, double*, double*, R6InitParams) {
    if (handle == nullptr) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    if (*handle == nullptr) {
        return zqdp::State(ZQ_DP_E_NOT_SUPPORTED);
    }
    return zqdp::OnHandle("R6InitHandle", *handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}

ZQ_STATE R6Recon(void* handle, TofSpeckleReconParam, ZqMat*, ZqMat*) {
    return zqdp::OnHandle("R6Recon", handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}
