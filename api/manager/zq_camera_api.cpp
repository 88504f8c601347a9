// The exported functions of the library's boundary: version, names and the
// GPU switch.  Per-device exports: zq_camera_api_device.cpp; logging:
// zq_camera_api_log.cpp.
#include "include/zq_camera_api.h"

#include <cstring>

#include "api/common/lib_manager.h"
#include "api/manager/zq_camera_api_names.h"
#include "api/manager/zq_globals.h"

const char* FqGetApiVersion(void) { return FQAPI::kApiVersion; }

const char* FqGetErrorString(ZQ_STATE state) { return FQAPI::StateText(static_cast<int>(state)); }

const char* FqGetErrorStateString(ZQ_STATE state) { return FQAPI::StateName(static_cast<int>(state)); }

const char* GetFeatureString(int id) {
    const FQAPI::FeatureName name(id);
    return name.text();  // a text of the table's, not of the object
}

ZqTime& ZqTime::operator=(const ZqTime& other) {
    if (this != &other) {
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ZqTime));
    }
    return *this;
}

static_assert(sizeof(ZqTime) == 8, "ZqTime is an 8-byte value");

// --- the processing library's GPU switch --------------------------------------

ZQ_STATE FqSetGpuEnable(bool enable) {
    FQAPI::MarkGpuSetupDone();
    if (FQAPI::DataProcessLoaded()) {
        auto set_gpu = FQAPI::g_libManager->GetFunction<decltype(&::SetEnableGpu)>("SetEnableGpu");
        if (set_gpu) {
            set_gpu(enable);
        }
    }
    return ZQ_SUCCESS;
}

ZQ_STATE FqGetGpuEnable(bool* enable) {
    if (enable == nullptr) {
        return ZQ_SUCCESS;
    }
    *enable = false;
    if (FQAPI::DataProcessLoaded()) {
        auto get_gpu = FQAPI::g_libManager->GetFunction<decltype(&::GetGpuEnable)>("GetGpuEnable");
        if (get_gpu) {
            *enable = get_gpu();
        }
    }
    return ZQ_SUCCESS;
}
