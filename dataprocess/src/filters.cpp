// The depth filters of the filter document.  Not done by this build yet:
// "ApplyFilter" answers ZQ_DP_E_NOT_SUPPORTED and leaves the images as they are.
#include "dataprocess/src/handles.h"

ZQ_STATE ApplyFilter(void* handle, const char*, bool) {
    return zqdp::OnHandle("ApplyFilter", handle, [](zqdp::Handle&) { return ZQ_DP_E_NOT_SUPPORTED; });
}
