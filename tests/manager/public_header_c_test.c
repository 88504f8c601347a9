/* The public header compiled as C: the records have the same layout as
 * under C++, and C sees no C++-only declaration. */
#include <stddef.h>

#include "include/zq_camera_api.h"

_Static_assert(sizeof(ZqDeviceInfo) == 496, "ZqDeviceInfo");
_Static_assert(offsetof(ZqDeviceInfo, gateway) == 268, "gateway");
_Static_assert(sizeof(ZqIntValueInfo) == 32 && sizeof(ZqFloatValueInfo) == 32, "value records");
_Static_assert(sizeof(FrameInfo) == 184 && offsetof(FrameInfo, ext_info) == 176, "FrameInfo");
_Static_assert(sizeof(FrameDataInfo) == 40 && sizeof(FrameExtInfo) == 40, "image blocks");
_Static_assert(sizeof(CameraStatus) == 16 && offsetof(CameraStatus, timestamp) == 8, "CameraStatus");
_Static_assert(ZQ_PTR_FRAME_DATA == 6009 && ZQ_INI_RELOC_DEBUG_MODE == 1522, "feature ids");
_Static_assert(ZQ_W_LOAD_DATAPROCESSLIB_ERROR == 25 && ZQ_E_FRAME_MULTI_MACHINE == -29, "states");

#ifdef __cplusplus
#error "this file must be compiled as C"
#endif

size_t zq_c_record_sizes(size_t* sizes, size_t count);

/* Sizes as C sees them, compared with C++'s view by the C++ test. */
size_t zq_c_record_sizes(size_t* sizes, size_t count) {
    const size_t mine[] = {sizeof(ZqDeviceInfo), sizeof(ZqIntValueInfo), sizeof(ZqFloatValueInfo),
                           sizeof(FrameInfo),    sizeof(FrameDataInfo),  sizeof(FrameExtInfo),
                           sizeof(CameraStatus), offsetof(ZqDeviceInfo, info), offsetof(FrameInfo, app_data)};
    size_t n = sizeof(mine) / sizeof(mine[0]);
    size_t i;
    for (i = 0; i < n && i < count; ++i) {
        sizes[i] = mine[i];
    }
    /* Plain-C call of an export: the declaration links as a C symbol. */
    return FqGetApiVersion() != NULL ? n : 0;
}
