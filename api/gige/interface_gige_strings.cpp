// The string features of the GigE interface: reads hand out texts the
// interface (or its device) keeps; writes name an operation on a text or a
// file: the filter and algorithm documents, the custom id, firmware, imports
// and exports.
#include <atomic>
#include <string>
#include <utility>

#include "api/common/common_json.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

// One flag for the whole process, not one per interface. It is handed to the checks and to
// LogFailure, and set to true again once a call has passed both the checks and the null test. It
// is atomic because reads on several interfaces may run at once.
std::atomic<bool> g_get_string_latch{true};
std::atomic<bool> g_set_string_latch{true};

// Counted in bytes without the terminator: an id of 128 bytes is sent, one of 129 is refused with
// ZQ_E_INPUT_ILLEGAL.
constexpr size_t kCustomIdMax = 128;

}  // namespace

// Writes *value only together with ZQ_SUCCESS; on an error the caller's pointer keeps what it
// held. The caller must not free or write through the pointer, although its type would allow it.
ZQ_STATE InterfaceGige::GetStringValue(int id, char** value) {
    const ZQ_STATE checked = OperationChecks(g_get_string_latch, "GetStringValue", false);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    if (value == nullptr) {
        LogFailure(g_get_string_latch, ZQ_E_INPUT_ILLEGAL, "GetStringValue", " input string value is NULL");
        return ZQ_E_INPUT_ILLEGAL;
    }
    g_get_string_latch.store(true);
    const FeatureName feature(id);
    // The texts stay the interface's; the caller reads them in place until
    // their feature changes.
    auto hand_out = [value](const char* text) {
        *value = const_cast<char*>(text);
        return ZQ_SUCCESS;
    };
    // The memory-read text of `id` as the kept texts hold it now.
    auto kept_text = [this](int kept_id) {
        // The lock covers the lookup only. The pointer is used after it is released, so it lasts
        // just as long as the kept text is not replaced.
        MutexLock lock(kept_texts_mutex_);
        return KeptText(kept_id)->c_str();
    };
    switch (id) {
        case ZQ_STRING_DEVICE_VERSION: {
            // The record may be replaced by a reconnect: the text handed out is a copy of the interface's.
            const std::string version = device_->device_info()->firmware_version;
            // Tested before KeepText, so an empty version fails the call without touching the text
            // handed out earlier.
            if (version.empty()) {
                LOG(ERROR) << DeviceName() << " get device's version empty " << feature.text();
                return ZQ_E_GET_DEVICEINFO_ERROR;
            }
            // Held over both the keeping and the hand-out, so that no other reader can replace the
            // text between the two steps.
            MutexLock lock(kept_texts_mutex_);
            return hand_out(KeepText(firmware_text_, version));
        }
        case ZQ_STRING_FILTER_PARAMS:
        case ZQ_STRING_FILTER_PARAMS_INNER: {
            // SetFilterDocument replaces both texts under this same lock, so the choice and the
            // empty test see a complete text.
            MutexLock lock(capability_mutex_);
            // The inner id gives the whole kept document, the plain id the filter-function text
            // that SetFilterDocument derives from it.
            const bool inner = id == ZQ_STRING_FILTER_PARAMS_INNER;
            const std::string& text = inner ? json_conf_ : filter_func_text_;
            if (text.empty()) {
                LOG(ERROR) << DeviceName()
                           << (inner ? " get device's fileter json file empty "
                                     : " get device's func fileter json file empty ")
                           << feature.text();
                return ZQ_E_GET_DEVICEINFO_ERROR;
            }
            return hand_out(text.c_str());
        }
        case ZQ_STRING_ALGORITHM_PARAMS:
        case ZQ_STRING_ALGORITHM_VERSION:
        case ZQ_STRING_LOCATION_MAP_NAME: {
            ZqIntValueInfo mode{};
            const ZQ_STATE result = GetIntValue(ZQ_INT_ALGORITHM_MODE, &mode, false);
            if (result != ZQ_SUCCESS) {
                return result;
            }
            // These texts belong to a running algorithm. With mode 0 the call ends here, before
            // the camera is asked for any file.
            if (mode.cur_value == 0) {
                LOG(ERROR) << DeviceName() << " current algor has close, please switch ZQ_INT_ALGORITHM_MODE first "
                           << feature.text();
                return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
            }
            (void)GetFileFromDeviceByMem(id);
            // An empty read does not fail the call here, unlike the OS version below: the caller
            // gets whatever the kept texts hold for this id.
            return hand_out(kept_text(id));
        }
        case ZQ_STRING_DEVICE_OS_VERSION: {
            // The returned text is only tested for being empty. The pointer handed out comes from
            // the kept texts, which outlive this call.
            if (GetFileFromDeviceByMem(id).empty()) {
                if (ZQ_LOG_FIRST_N(2)) {
                    LOG(WARNING) << DeviceName() << " get device's os image version empty " << feature.text();
                }
                return ZQ_E_GET_DEVICEINFO_ERROR;
            }
            return hand_out(kept_text(id));
        }
        case ZQ_STRING_CUSTOM_ID: {
            if (!FunctionListed(id)) {
                LOG(WARNING) << DeviceName() << " not support this type:" << feature.text();
                return ZQ_E_NOT_SUPPORT;
            }
            std::string text;
            if (!device_->get_custom_id(text)) {
                // Not the camera's id: the text handed out before stays as it was.
                LOG(ERROR) << DeviceName() << " get custom id failed, the camera did not answer " << feature.text();
                return ZQ_E_NETWORK_ERROR;
            }
            // Taken only after the camera has answered, so a slow answer does not hold up readers
            // of the other kept texts.
            MutexLock lock(kept_texts_mutex_);
            return hand_out(KeepText(custom_id_text_, text));
        }
        default:
            LOG(WARNING) << DeviceName() << "{ ZQ_E_NOT_SUPPORT } not support get " << feature.text();
            return ZQ_E_NOT_SUPPORT;
    }
}

// Tests only that the id is in the table, not its support bits. It takes capability_mutex_ itself,
// so both callers use it without holding that lock.
bool InterfaceGige::FunctionListed(int id) {
    MutexLock lock(capability_mutex_);
    return bool_cmd_support_.count(id) != 0;
}

// What the value means depends on the id: a JSON document, the custom id itself, or a file path.
// The OS, firmware and algorithm versions can be read but not written, so they end in the default
// case.
ZQ_STATE InterfaceGige::SetStringValue(int id, const char* value) {
    const ZQ_STATE checked = OperationChecks(g_set_string_latch, "SetStringValue", false);
    if (checked != ZQ_SUCCESS) {
        return checked;
    }
    if (value == nullptr) {
        LogFailure(g_set_string_latch, ZQ_E_INPUT_ILLEGAL, "SetStringValue", " input string value is NULL");
        return ZQ_E_INPUT_ILLEGAL;
    }
    g_set_string_latch.store(true);
    const FeatureName feature(id);
    // Must stay below the null test, since building a std::string from a null pointer is
    // undefined.
    const std::string text(value);
    switch (id) {
        case ZQ_STRING_FILTER_PARAMS:
        case ZQ_STRING_FILTER_PARAMS_INNER:
            return SetFilterDocument(text);
        case ZQ_STRING_ALGORITHM_PARAMS: {
            ZqIntValueInfo mode{};
            const ZQ_STATE result = GetIntValue(ZQ_INT_ALGORITHM_MODE, &mode, false);
            if (result != ZQ_SUCCESS) {
                return result;
            }
            if (mode.cur_value == 0) {
                LOG(ERROR) << DeviceName() << " please set ZQ_INT_ALGORITHM_MODE first " << feature.text();
                return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
            }
            return SetConfigJsonParams(id, text) ? ZQ_SUCCESS : ZQ_ERROR;
        }
        case ZQ_STRING_CUSTOM_ID:
            if (!FunctionListed(id)) {
                LOG(WARNING) << DeviceName() << " not support this type:" << feature.text();
                return ZQ_E_NOT_SUPPORT;
            }
            // Only the upper bound is tested: an empty id passes and is sent.
            if (text.size() > kCustomIdMax) {
                return ZQ_E_INPUT_ILLEGAL;
            }
            // The kept custom id text is not updated here; the next GetStringValue asks the camera
            // for it again.
            return device_->set_custom_id(text) ? ZQ_SUCCESS : ZQ_ERROR;
        case ZQ_STRING_FIRMWARE_NAME:
        case ZQ_STRING_DEVICE_LOG_NAME:
        case ZQ_STRING_APP_ALGOR_LOG_NAME:
        case ZQ_STRING_APD_CALIB_NAME:
        case ZQ_STRING_LOCATION_MAP_FILE:
        case ZQ_STRING_BUILD_MAP_FILE:
        case ZQ_STRING_RAW_IMAGE:
        case ZQ_STRING_EXPORT_PARAMS_TO_FILE:
        case ZQ_STRING_IMPORT_PARAMS_FROM_FILE:
            return StringFileOperation(id, text);
        default:
            LOG(WARNING) << DeviceName() << "{" << FqGetErrorStateString(ZQ_E_NOT_SUPPORT) << "} not support "
                         << feature.text();
            return ZQ_E_NOT_SUPPORT;
    }
}

// Works in three steps: the document is tidied, sent, and then the two kept texts are brought up
// to date. A failure in either of the first two returns before this method changes a kept text.
ZQ_STATE InterfaceGige::SetFilterDocument(const std::string& text) {
    std::string document = text;
    std::string key = "filter_func";
    bool newer_format = false;
    {
        MutexLock lock(capability_mutex_);
        // Copied out so that the tidying below runs without holding the capability lock.
        newer_format = filter_format_flag_;
    }
    std::string unused;
    // The filter-function output of this call is dropped; the one that is kept comes from the
    // second call, after the send.
    const ZQ_STATE tidied = OperateFilterStringValue(document, key, unused, false, newer_format);
    if (tidied != ZQ_SUCCESS) {
        return tidied;
    }
    // The send and the filter-function text taken from what was kept, together.
    MutexLock filter(filter_mutex_);
    // Sent under filter_mutex_ but before this method takes capability_mutex_. WriteFilterKey
    // takes the two locks in the same order; the reverse order elsewhere could deadlock.
    if (!SendFilterDocument(document)) {
        return ZQ_E_NETWORK_ERROR;
    }
    MutexLock lock(capability_mutex_);
    std::string kept = json_conf_;
    std::string filter_func = filter_func_text_;
    // GetStringValue hands out pointers into json_conf_ and filter_func_text_, so the work is done
    // on copies, which then go through ReplaceIfChanged instead of being edited in place.
    OperateFilterStringValue(kept, key, filter_func, true, filter_format_flag_);
    ReplaceIfChanged(json_conf_, std::move(kept));
    ReplaceIfChanged(filter_func_text_, std::move(filter_func));
    return ZQ_SUCCESS;
}

// The string features that move files: the firmware, the camera's log, map,
// calibration and raw files, and the parameter export and import.
ZQ_STATE InterfaceGige::StringFileOperation(int id, const std::string& path) {
    constexpr int kExportedParamsRequest = 15;  // the file the camera exports its parameters as
    constexpr int kImportParamsFileType = 14;
    switch (id) {
        case ZQ_STRING_FIRMWARE_NAME:
            return FirmwareUpgrade(path);
        // Export has its own request number, 15; the ids in the default case are passed on as they
        // are.
        case ZQ_STRING_EXPORT_PARAMS_TO_FILE:
            return GetFileFromDeviceByTcp(kExportedParamsRequest, path.c_str());
        case ZQ_STRING_IMPORT_PARAMS_FROM_FILE:
            break;
        default:
            return GetFileFromDeviceByTcp(id, path.c_str());
    }
    // Only the import has this test here; it comes before the upload, so a refused import sends
    // nothing.
    if (device_->stream_started()) {
        LOG(ERROR) << DeviceName() << " stop stream first ";
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    const ZQ_STATE uploaded = device_->upload_tcp_file(path.c_str(), kImportParamsFileType, 0);
    if (uploaded != ZQ_SUCCESS) {
        return uploaded;
    }
    // The import may change what the interface has cached, so the extended info is read again
    // first, then both sizes are marked for refresh, and update_deviceinfo runs last.
    if (!device_->get_device_info_extend(false)) {
        LOG(ERROR) << DeviceName() << " update device extend param failed after ZQ_STRING_IMPORT_PARAMS_FROM_FILE";
        return ZQ_E_GET_DEVICEINFO_ERROR;
    }
    refresh_depth_size_.store(true);
    refresh_colour_size_.store(true);
    const ZQ_STATE refreshed = update_deviceinfo();
    // The library warning is not logged as a failed update, but it is still returned. A caller can
    // therefore get a result other than ZQ_SUCCESS although the parameters were uploaded.
    if (refreshed != ZQ_SUCCESS && refreshed != ZQ_W_LOAD_DATAPROCESSLIB_ERROR) {
        LOG(ERROR) << DeviceName() << " update device info failed after ZQ_STRING_IMPORT_PARAMS_FROM_FILE";
    }
    return refreshed;
}

}  // namespace FQAPI
