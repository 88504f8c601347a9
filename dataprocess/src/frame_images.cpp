// The frame in and out: "SetSrcImage" and "GetDstImage".
#include "dataprocess/src/handles.h"

ZQ_STATE SetSrcImage(void* handle, ZqMat depth, ZqMat amplitude, ZqMat colour) {
    return zqdp::OnHandle("SetSrcImage", handle, [&](zqdp::Handle& h) {
        // Sizes are not checked here: an image no step uses may have any.
        const bool depth_ok = h.depth.Reset(depth);
        const bool amplitude_ok = h.amplitude.Reset(amplitude);
        const bool colour_ok = h.colour.Reset(colour);
        h.has_frame = true;
        h.depth_planar = false;
        return depth_ok && amplitude_ok && colour_ok ? ZQ_DP_OK : ZQ_DP_E_ARGUMENT;
    });
}

ZQ_STATE GetDstImage(void* handle, ZqMat* depth, ZqMat* amplitude, ZqMat* colour) {
    return zqdp::OnHandle("GetDstImage", handle, [&](zqdp::Handle& h) {
        if (!h.has_frame) {
            return ZQ_DP_E_ORDER;
        }
        if (depth != nullptr) {
            *depth = h.depth.Result();
        }
        if (amplitude != nullptr) {
            *amplitude = h.amplitude.Result();
        }
        if (colour != nullptr) {
            *colour = h.colour.Result();
        }
        return ZQ_DP_OK;
    });
}
