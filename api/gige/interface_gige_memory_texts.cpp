// The texts the GigE interface keeps of documents in camera memory windows:
// the algorithm parameters, the algorithm and OS image versions and the
// location-map names, each refreshed by a read of its window, and the two
// documents the interface sends (filter and algorithm parameters).
//
// The string features and the special controls use these; the interface's
// file operations are built beside them with the same names, and a merge
// keeps one copy.
#include <atomic>
#include <string>

#include "api/common/config.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/gige/memory_documents.h"

namespace FQAPI {

namespace {

std::atomic<bool> g_set_json_string_latch{true};
std::atomic<bool> g_set_config_json_latch{true};

constexpr uint32_t kAlgorithmVersionWindow = 0x1000A528;  // ALGOR_VER_ADDR
constexpr uint32_t kOsImageVersionWindow = 0x1002B178;    // DEV_OS_IMG_VER_ADDR
constexpr uint32_t kMapNameWindow = 0x1002BDF0;           // reloc_map_name_addr

}  // namespace

std::string* InterfaceGige::MemoryText(int id, uint32_t& window) {
    switch (id) {
        case ZQ_STRING_ALGORITHM_PARAMS:
            window = kAlgorithmParamsAddr;
            return &algorithm_params_text_;
        case ZQ_STRING_ALGORITHM_VERSION:
            window = kAlgorithmVersionWindow;
            return &algorithm_version_text_;
        case ZQ_STRING_DEVICE_OS_VERSION:
            window = kOsImageVersionWindow;
            return &os_version_text_;
        case ZQ_STRING_LOCATION_MAP_NAME:
            window = kMapNameWindow;
            return &map_name_text_;
        default:
            return nullptr;
    }
}

// The checks SetJsonString and SetConfigJsonParams share: false without an
// open device, logged once per run of refusals and kept as the last error.
bool InterfaceGige::DocumentSendChecks(std::atomic<bool>& latch, const char* op) {
    const char* reason = !device_ ? " device is NULL" : !device_->is_opened() ? " device not open" : nullptr;
    if (reason == nullptr) {
        return true;
    }
    const std::string text = std::string(op) + " " + device_name_ + reason;
    if (latch.exchange(false)) {
        LOG(ERROR) << text;
    }
    SetLastError(text);
    return false;
}

std::string& InterfaceGige::GetFileFromDeviceByMem(int id) {
    uint32_t window = 0;
    std::string* kept = MemoryText(id, window);
    if (kept == nullptr) {
        LOG(ERROR) << device_name_ << " not support this cmd:" << GetFeatureString(id) << " when GetFileFromDeviceByMem";
        SetLastError("");
        unsupported_text_.clear();
        return unsupported_text_;
    }
    if (device_ && device_->is_opened()) {
        std::string text;
        if (device_->operate_file_from_devmem(window, text, true)) {
            *kept = std::move(text);
        } else {
            LOG(ERROR) << device_name_ << " GetFileFromDeviceByMem err, cmd:" << GetFeatureString(id);
        }
    }
    return *kept;
}

bool InterfaceGige::SetJsonString(const std::string& document) {
    if (!DocumentSendChecks(g_set_json_string_latch, "SetJsonString")) {
        return false;
    }
    if (!Config::GetInstance()->OnlyCheckJsonFile(document)) {
        return false;
    }
    std::string text = document;
    if (!device_->operate_file_from_devmem(kFilterDocumentAddr, text, false)) {
        LOG(ERROR) << device_name_ << " set filterfile to devmem err!";
        return false;
    }
    g_set_json_string_latch.store(true);
    std::lock_guard<std::recursive_mutex> lock(capability_mutex_);
    json_conf_ = document;
    return true;
}

bool InterfaceGige::SetConfigJsonParams(int id, const std::string& document) {
    if (!DocumentSendChecks(g_set_config_json_latch, "SetConfigJsonParams")) {
        return false;
    }
    g_set_config_json_latch.store(true);
    if (!Config::GetInstance()->OnlyCheckJsonFile(document)) {
        return false;
    }
    if (id != ZQ_STRING_ALGORITHM_PARAMS) {
        return true;
    }
    std::string text = document;
    if (!device_->operate_file_from_devmem(kAlgorithmParamsAddr, text, false)) {
        LOG(ERROR) << device_name_ << " operate_file_from_devmem err, cmd:" << GetFeatureString(id);
        return false;
    }
    algorithm_params_text_ = document;
    return true;
}

}  // namespace FQAPI
