// The exports of discovery, open and close, and the camera's network
// settings: argument checks and the global last-error text; the work is the
// device manager's.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/common/decimal_reader.h"
#include "api/common/logging.h"
#include "api/manager/device_manager.h"
#include "api/manager/zq_globals.h"
#include "include/zq_camera_api.h"

namespace {

using FQAPI::DeviceManager;

constexpr const char* kIllegalInputText = "input param illegal";
constexpr const char* kLoopbackIp = "127.0.0.1";
// The longest dotted IPv4 text, four groups of three digits and three dots, without the
// terminator.
constexpr size_t kMaxAddressText = 15;

// The library's defaults for what the application has not set before its
// first open.
void ApplyOpenDefaults() {
    // The two settings are tested separately, so an application that set only one keeps it and
    // gets the default for the other.
    if (!FQAPI::GpuSetupDone()) {
        FqSetGpuEnable(false);
    }
    if (!FQAPI::LogSetupDone()) {
        // Level 1 leaves warnings and errors on and turns info and debug lines off; false keeps
        // them off the console. The call marks log setup as done, so later opens skip it.
        FqSetInfoOutput(1, false, "", 0);
    }
}

// Without a colon, find gives npos and substr returns the whole text; "host:8080" gives "host".
std::string BeforeColon(const std::string& text) { return text.substr(0, text.find(':')); }

// The first list entry that `param` names in `mode`, or null.
const ZqDeviceInfo* Match(const std::vector<ZqDeviceInfo>& list, ZQ_OPEN_MODE mode, const std::string& param) {
    if (mode == OPEN_BY_INDEX) {
        // Read like atoi (blanks, a sign, digits), without overflow.
        const int64_t position = FQAPI::ReadDecimal(param.c_str(), param.c_str() + std::strlen(param.c_str())).value;
        // The position counts from 0: in a list of three, "2" names the last entry, while "3" and
        // "-1" give null. Comparing as int64_t keeps a large number from wrapping into the valid
        // range.
        return position >= 0 && position < static_cast<int64_t>(list.size()) ? &list[position] : nullptr;
    }
    for (const ZqDeviceInfo& entry : list) {
        // For an address the port is ignored on both sides; serial number and id must match in
        // full. If several entries match, the first one wins.
        if ((mode == OPEN_BY_IP && BeforeColon(FQAPI::ReadTextField(entry.ip)) == BeforeColon(param)) ||
            (mode == OPEN_BY_SN && FQAPI::ReadTextField(entry.serial_number) == param) ||
            (mode == OPEN_BY_ID && FQAPI::ReadTextField(entry.cameraid) == param)) {
            // Points into the caller's vector, so it holds only while that vector lives unchanged.
            return &entry;
        }
    }
    return nullptr;
}

std::vector<ZqDeviceInfo> CurrentList() {
    std::vector<ZqDeviceInfo> list;
    ZqDeviceInfo* pointer = nullptr;
    int count = 0;
    // The pointer and count are needed for the call but not used; callers work on the vector,
    // which is their own.
    DeviceManager::GetInstance().GetDevlist(&pointer, &count, &list);
    return list;
}

// Opens the camera at `text`; `picked`, the handle of the list entry
// FqOpenDevice chose.  The handle and record are written only on success.
ZQ_STATE OpenAt(const std::string& text, ZQ_DEVICE_TYPE type, std::optional<uint64_t> picked, uint64_t* handle,
                ZqDeviceInfo* info) {
    // The list is looked at only for type 0 and a text without the loopback address. Any other
    // type may be opened with an empty list.
    if (text.find(kLoopbackIp) == std::string::npos && type == 0 && CurrentList().empty()) {
        FQAPI::SetGlobalLastError(kIllegalInputText);
        return ZQ_E_INPUT_ILLEGAL;
    }
    FQAPI::DeviceInfo record;
    std::string error_text;
    const ZQ_STATE result = DeviceManager::GetInstance().OpenDev(text.c_str(), type, error_text, record, picked);
    // Set after success as well, so an earlier error text does not outlive a later open.
    FQAPI::SetGlobalLastError(error_text);
    if (result == ZQ_SUCCESS) {
        ZqDeviceInfo public_record;
        record.ToZqDeviceInfo(&public_record);
        *handle = public_record.handle;
        *info = public_record;
    }
    return result;
}

}  // namespace

ZQ_STATE FqGetDeviceList(ZqDeviceInfo** list, int* count) { return FqGetDeviceList(list, count, ZQ_SERIALS_ALL); }

ZQ_STATE FqGetDeviceList(ZqDeviceInfo** list, int* count, ZQ_DEVICE_SERIALS series) {
    // Handled before the null check, so null outputs are accepted for this series. No search runs
    // and the global last error stays as it was.
    if (series == ZQ_SERIALS_LOCAL_LOOP) {
        LOG(WARNING) << "search local loop device, do noting in FqGetDeviceList";
        if (count != nullptr) {
            *count = 0;
        }
        if (list != nullptr) {
            *list = nullptr;
        }
        return ZQ_SUCCESS;
    }
    if (list == nullptr || count == nullptr) {
        LOG(ERROR) << "devlist or devnum is null, input param illegal";
        return ZQ_E_INPUT_ILLEGAL;
    }
    DeviceManager& manager = DeviceManager::GetInstance();
    std::string last_error;
    // The search must come before GetDevlist below. Its outcome shows only in the error text and
    // the list: finding no camera is still ZQ_SUCCESS, with a count of 0.
    manager.MultiThreadSearch("", 0, last_error, true);
    FQAPI::SetGlobalLastError(last_error);
    int found = 0;
    // The entries handed out can be rewritten by a later look at the list, so a caller that wants
    // to keep one should copy it.
    manager.GetDevlist(list, &found);
    *count = found;
    return ZQ_SUCCESS;
}

ZQ_STATE FqOpenDevice(ZQ_OPEN_MODE mode, const char* param, uint64_t* handle, ZqDeviceInfo* info) {
    // Comes before the argument check, so even a call refused for a null pointer leaves the
    // defaults in place.
    ApplyOpenDefaults();
    if (param == nullptr || handle == nullptr || info == nullptr) {
        FQAPI::SetGlobalLastError(kIllegalInputText);
        return ZQ_E_INPUT_ILLEGAL;
    }
    const std::string text = param;
    // Found anywhere in the text and in any mode. The constant is passed on instead of the text,
    // so a port after the address is dropped, and the list is not consulted.
    if (text.find(kLoopbackIp) != std::string::npos) {
        return FqOpenDevice_(kLoopbackIp, ZQ_DEVICE_K7, handle, info);
    }
    std::vector<ZqDeviceInfo> list = CurrentList();
    // Only an open by address can start a search, and only while the list is empty. The other
    // modes rely on an earlier search; an address absent from a filled list ends in the mismatch
    // error below.
    if (list.empty() && mode == OPEN_BY_IP) {
        std::string last_error;
        DeviceManager::GetInstance().MultiThreadSearch(BeforeColon(text), 0, last_error, true);
        FQAPI::SetGlobalLastError(last_error);
        list = CurrentList();
    }
    if (list.empty()) {
        FQAPI::SetGlobalLastError(" not found any device");
        return ZQ_E_DEVICE_NOT_FOUND;
    }
    const ZqDeviceInfo* entry = Match(list, mode, text);
    if (entry == nullptr) {
        const std::string error = "Not Found Matched Device " + text;
        FQAPI::SetGlobalLastError(error);
        LOG(ERROR) << error;
        return ZQ_E_INPUT_ILLEGAL;
    }
    const std::string address = FQAPI::ReadTextField(entry->ip);
    // The entry's handle goes along with the address, so the manager is told which list entry was
    // meant. The vector holding the entry must live until this call has its arguments.
    return OpenAt(address, static_cast<ZQ_DEVICE_TYPE>(entry->dev_type), entry->handle, handle, info);
}

ZQ_STATE FqOpenDevice_(const char* address, ZQ_DEVICE_TYPE type, uint64_t* handle, ZqDeviceInfo* info) {
    if (address == nullptr || handle == nullptr || info == nullptr) {
        FQAPI::SetGlobalLastError(kIllegalInputText);
        // Null arguments give ZQ_ERROR here but ZQ_E_INPUT_ILLEGAL in FqOpenDevice, so callers
        // have to expect both codes.
        return ZQ_ERROR;
    }
    // Copied first: the address may be a list entry's field, which the
    // look at the list below rewrites.
    const std::string text = address;
    return OpenAt(text, type, std::nullopt, handle, info);
}

ZQ_STATE FqCloseDevice(uint64_t handle) { return DeviceManager::GetInstance().CloseDev(handle); }

ZQ_STATE FqSetCameraIp(uint64_t handle, const char* ip, const char* netmask, const char* gateway) {
    // The empty text is no address: on an open camera it would change nothing
    // and still answer success.
    if (ip == nullptr || ip[0] == '\0' || strnlen(ip, kMaxAddressText + 1) > kMaxAddressText) {
        LOG(ERROR) << " ip illegal when FqSetCameraIp";
        return ZQ_E_INPUT_ILLEGAL;
    }
    ZqDeviceInfo values;
    // Fields not filled in below stay zero, so a netmask or gateway passed as null reaches the
    // manager as an empty field.
    std::memset(static_cast<void*>(&values), 0, sizeof(values));
    FQAPI::WriteTextField(values.ip, ip);
    if (netmask != nullptr) {
        // strnlen stops after 16 characters, enough to tell 15 from too long without reading
        // further.
        if (strnlen(netmask, kMaxAddressText + 1) > kMaxAddressText) {
            LOG(ERROR) << " netmask illegal when FqSetCameraIp";
            return ZQ_E_INPUT_ILLEGAL;
        }
        FQAPI::WriteTextField(values.netmask, netmask);
    }
    if (gateway != nullptr) {
        if (strnlen(gateway, kMaxAddressText + 1) > kMaxAddressText) {
            LOG(ERROR) << " gateway illegal when FqSetCameraIp";
            return ZQ_E_INPUT_ILLEGAL;
        }
        FQAPI::WriteTextField(values.gateway, gateway);
    }
    // Reached only when all three texts have passed, so a bad gateway cannot leave a new address
    // half applied.
    return FqSetCameraProp(handle, &values, nullptr, false);
}

ZQ_STATE FqSetCameraProp(uint64_t handle, ZqDeviceInfo* values, const char* text, bool flag) {
    if (values == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    // A null text becomes an empty string here, since the std::string cannot be built from null.
    return DeviceManager::GetInstance().SetCameraProp(handle, *values, text != nullptr ? text : "", flag);
}
