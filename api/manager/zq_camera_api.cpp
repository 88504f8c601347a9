// The exported functions of the library's boundary.
#include "include/zq_camera_api.h"

#include <cstring>

#include "api/common/logging.h"
#include "api/manager/zq_camera_api_names.h"

const char* FqGetApiVersion(void) { return FQAPI::kApiVersion; }

const char* FqGetErrorString(ZQ_STATE state) { return FQAPI::StateText(static_cast<int>(state)); }

const char* FqGetErrorStateString(ZQ_STATE state) { return FQAPI::StateName(static_cast<int>(state)); }

const char* GetFeatureString(int id) {
    const char* name = FQAPI::FindFeatureName(id);
    if (name != nullptr) {
        return name;
    }
    LOG(WARNING) << "Not found this cmd:" << FQAPI::FeatureLookupId(id);
    return FQAPI::kUnknownFeatureText;
}

ZqTime& ZqTime::operator=(const ZqTime& other) {
    if (this != &other) {
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ZqTime));
    }
    return *this;
}

static_assert(sizeof(ZqTime) == 8, "ZqTime is an 8-byte value");
