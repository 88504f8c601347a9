// Depth-colour alignment.  Not done by this build yet: both steps and the
// geometry after them answer ZQ_DP_E_NOT_SUPPORTED (the host then reports a
// failed step and keeps the unaligned images).
#include "dataprocess/src/alignment.h"

namespace zqdp {

int AlignedGeometry(const Handle&, IMAGE_SELECT, const CameraModel&, CameraModel*) {
    return ZQ_DP_E_NOT_SUPPORTED;
}

}  // namespace zqdp

ZQ_STATE ApplyRgbD(void* handle) {
    return zqdp::OnHandle("ApplyRgbD", handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}

ZQ_STATE ApplyRgbtoD(void* handle) {
    return zqdp::OnHandle("ApplyRgbtoD", handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}
