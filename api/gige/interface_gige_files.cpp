// Files, firmware and configuration of the GigE interface: the uploads, the
// firmware upgrade and the downloads go to the device object with the
// interface's checks; the texts of the memory-read windows, the filter and
// algorithm-parameter documents, the configuration file and the parameter
// folder with the two calibration files.
#include <atomic>
#include <string>
#include <utility>

#include "api/common/config.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/gige/memory_documents.h"

namespace FQAPI {

namespace {

// Each latched operation's refusal is logged once until a call passes its
// checks again (SetJsonString: until a write succeeds).
std::atomic<bool> g_download_latch{true};
std::atomic<bool> g_set_json_latch{true};
std::atomic<bool> g_config_json_latch{true};

// The memory-read ids, their windows, and their place among the kept texts.
struct MemoryRead {
    // Key that FindMemoryRead compares with the caller's id.
    int id;
    // Device memory address handed to operate_file_from_devmem for this text.
    uint32_t window;
};
// A row's position is also its index in kept_texts_, so adding a row needs room for one more text
// there.
constexpr MemoryRead kMemoryReads[] = {
    {ZQ_STRING_ALGORITHM_PARAMS, kAlgorithmParamsAddr},
    {ZQ_STRING_ALGORITHM_VERSION, 0x1000A528},  // ALGOR_VER_ADDR
    {ZQ_STRING_DEVICE_OS_VERSION, 0x1002B178},  // DEV_OS_IMG_VER_ADDR
    {ZQ_STRING_LOCATION_MAP_NAME, 0x1002BDF0},  // reloc_map_name_addr
};

// Linear search; null means the id has no memory window, and callers test for it before using the
// row.
const MemoryRead* FindMemoryRead(int id) {
    for (const auto& read : kMemoryReads) {
        if (read.id == id) {
            return &read;
        }
    }
    return nullptr;
}

}  // namespace

// The pointer difference gives the row number: ZQ_STRING_DEVICE_OS_VERSION is the third row, so
// its text is kept_texts_[2]. No lock is taken here; callers hold kept_texts_mutex_ while they
// read or change the string.
std::string* InterfaceGige::KeptText(int id) {
    const MemoryRead* read = FindMemoryRead(id);
    return read == nullptr ? nullptr : &kept_texts_[read - kMemoryReads];
}

ZQ_STATE InterfaceGige::UpLoadFiles(const std::vector<std::string>& files, ZQ_UPLOAD_FILE_TYPE type) {
    if (!device_) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} UpLoadFiles " << DeviceName() << " device is NULL";
        return ZQ_E_INPUT_ILLEGAL;
    }
    return device_->upload_files(files, static_cast<int>(type));
}

ZQ_STATE InterfaceGige::FirmwareUpgrade(const std::string& path) {
    if (!device_) {
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NOT_CONNECTED << "} FirmwareUpgrade " << DeviceName() << " device is NULL";
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    // A device object can exist while its connection is down, so this state gets its own code,
    // apart from the null device above.
    if (!is_connected_.load()) {
        LOG(ERROR) << "{" << ZQ_E_RECONNECTING << "} FirmwareUpgrade " << DeviceName() << " device is reconnecting";
        return ZQ_E_RECONNECTING;
    }
    return device_->firmwareupgrade(path);
}

ZQ_STATE InterfaceGige::GetFileFromDeviceByTcp(int id, const char* path) {
    if (!device_) {
        LogFailure(g_download_latch, ZQ_E_INPUT_ILLEGAL, "GetFileFromDeviceByTcp", " device is NULL");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!device_->is_opened()) {
        LogFailure(g_download_latch, ZQ_E_DEVICE_NOT_CONNECTED, "GetFileFromDeviceByTcp", " device not open");
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    // Re-armed before the transfer, so the download's own result has no effect on whether the next
    // refusal is logged.
    g_download_latch.store(true);
    return device_->download_file(path, id, 0);
}

// Reads the text afresh when the device is open and otherwise falls back on the last one kept, so
// a caller cannot tell from the result alone whether the read succeeded.
std::string InterfaceGige::GetFileFromDeviceByMem(int id) {
    const MemoryRead* read = FindMemoryRead(id);
    if (read == nullptr) {
        const FeatureName feature(id);
        LOG(ERROR) << DeviceName() << " not support this cmd:" << feature.text() << " when GetFileFromDeviceByMem";
        SetLastError("");
        return std::string();
    }
    std::string* kept = KeptText(id);
    if (device_ && device_->is_opened()) {
        std::string text;
        // Reads into a local string without holding the lock: other readers are not held up by the
        // device, and a failed read leaves the kept text as it was.
        if (device_->operate_file_from_devmem(read->window, text, true)) {
            MutexLock lock(kept_texts_mutex_);
            (void)KeepText(*kept, text);
        } else {
            const FeatureName feature(id);
            LOG(ERROR) << DeviceName() << " GetFileFromDeviceByMem err, cmd:" << feature.text();
        }
    }
    // Reached after a failed or skipped read too. The returned copy is made before the lock is
    // released.
    MutexLock lock(kept_texts_mutex_);
    return *kept;
}

// The returned pointer belongs to kept and holds only until that string is next changed.
const char* InterfaceGige::KeepText(std::string& kept, const std::string& fresh) {
    ReplaceIfChanged(kept, fresh);
    return kept.c_str();
}

// An equal text is not assigned, so pointers from an earlier KeepText stay valid when the same
// content arrives again.
void InterfaceGige::ReplaceIfChanged(std::string& kept, std::string fresh) {
    if (kept != fresh) {
        kept = std::move(fresh);
    }
}

bool InterfaceGige::DocumentWriteChecks(std::atomic<bool>& latch, const char* op) {
    // The null test comes first, since is_opened is called through the pointer.
    const char* reason = !device_ ? " device is NULL" : !device_->is_opened() ? " device not open" : nullptr;
    if (reason == nullptr) {
        return true;
    }
    const std::string text = std::string(op) + " " + DeviceName() + reason;
    // Set on every refusal, even when the latch keeps the log silent.
    SetLastError(text);
    // exchange returns the old value, so of several threads refused at once only one logs.
    if (latch.exchange(false)) {
        LOG(ERROR) << text;
    }
    return false;
}

// filter_mutex_ spans check, device write and kept copy, so two writers cannot leave json_conf_
// holding a different document from the one last sent.
bool InterfaceGige::SetJsonString(const std::string& document) {
    MutexLock filter(filter_mutex_);
    return SendFilterDocument(document);
}

bool InterfaceGige::SendFilterDocument(const std::string& document) {
    if (!DocumentWriteChecks(g_set_json_latch, "SetJsonString")) {
        return false;
    }
    if (!Config::GetInstance()->OnlyCheckJsonFile(document)) {
        return false;
    }
    // The same call fills its text argument when reading, so it needs a modifiable string; the
    // copy leaves document untouched.
    std::string text = document;
    if (!device_->operate_file_from_devmem(kFilterDocumentAddr, text, false)) {
        LOG(ERROR) << DeviceName() << " set filterfile to devmem err!";
        return false;
    }
    g_set_json_latch.store(true);
    MutexLock lock(capability_mutex_);
    // Updated only after the device took the document; a refused or failed write leaves the
    // previous one in json_conf_.
    ReplaceIfChanged(json_conf_, document);
    return true;
}

bool InterfaceGige::SetConfigJsonParams(int id, const std::string& document) {
    if (!DocumentWriteChecks(g_config_json_latch, "SetConfigJsonParams")) {
        return false;
    }
    // Unlike in SendFilterDocument, passing the device checks is enough to re-arm, even if the
    // document is rejected below.
    g_config_json_latch.store(true);
    if (!Config::GetInstance()->OnlyCheckJsonFile(document)) {
        return false;
    }
    if (id != ZQ_STRING_ALGORITHM_PARAMS) {
        return true;
    }
    std::string text = document;
    if (!device_->operate_file_from_devmem(kAlgorithmParamsAddr, text, false)) {
        const FeatureName feature(id);
        LOG(ERROR) << DeviceName() << " operate_file_from_devmem err, cmd:" << feature.text();
        return false;
    }
    MutexLock lock(kept_texts_mutex_);
    (void)KeepText(*KeptText(id), document);
    return true;
}

bool InterfaceGige::SaveJsonConf() {
    if (!device_) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} SaveJsonConf " << DeviceName() << " device is NULL";
        return false;
    }
    std::string path = device_->device_info()->device_text;
    if (path.empty()) {
        LOG(ERROR) << DeviceName() << " SaveJsonConf failed, no configuration file path";
        return false;
    }
    // Held until the file is written, so a new filter document cannot replace json_conf_ in
    // between.
    MutexLock lock(capability_mutex_);
    std::string text = json_conf_;
    // The file layer logs a file it cannot write.
    return Config::GetInstance()->OperateFileString(text, path, true) == 0;
}

ZQ_STATE InterfaceGige::SetParamPath(const std::string& folder) {
    if (!device_) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} SetParamPath " << DeviceName() << " device is NULL";
        return ZQ_E_INPUT_ILLEGAL;
    }
    // One at a time: the folder and the two files it gets stay together.
    MutexLock lock(param_path_mutex_);
    // The caller may pass param_path_ itself, in which case there is nothing to copy.
    if (&folder != &param_path_) {
        param_path_ = folder;
    }
    // Both calibrations are read before either file is written, so a failed read of the second
    // sensor leaves both files untouched. The new folder stays set even then.
    std::string texts[2];
    for (int sensor = 0; sensor < 2; ++sensor) {
        if (device_->operate_camera_intr(texts[sensor], sensor, true) != ZQ_SUCCESS) {
            return ZQ_E_GET_DEVICEINFO_ERROR;
        }
    }
    // The folder text is used as it stands: it must end with a separator.
    std::string paths[2] = {folder + "tof1.json", folder + "tof2.json"};
    bool written = true;
    for (int sensor = 0; sensor < 2; ++sensor) {
        // The write stands left of the &&, so tof2.json is still attempted after tof1.json fails;
        // written then stays false and the call returns ZQ_E_FILE_INVALID.
        written = Config::GetInstance()->OperateFileString(texts[sensor], paths[sensor], true) == 0 && written;
    }
    return written ? ZQ_SUCCESS : ZQ_E_FILE_INVALID;
}

}  // namespace FQAPI
