// The exported per-device functions: each checks its arguments and the
// feature-id band, finds the device interface by handle and calls one
// operation.  Order of checks: arguments and band (-4), lookup (-15), call.
#include <cstring>
#include <string>
#include <vector>

#include "api/common/logging.h"
#include "api/manager/device_manager.h"
#include "api/manager/zq_camera_api_names.h"
#include "api/manager/zq_globals.h"
#include "include/zq_camera_api.h"

namespace {

using FQAPI::DeviceManager;
using FQAPI::InterfaceBase;

// Both ends belong to the band, so 1000 and 1999 pass kIntBand while 2000 fails it. The bands
// below do not overlap, so an id passes the check of one kind of export at most.
struct Band {
    int low;
    int high;
    const char* error_text;  // followed by the id
};

constexpr Band kIntBand{1000, 1999, "input cmd is not int value "};
constexpr Band kFloatBand{2000, 2999, "input cmd is not float value "};
constexpr Band kBoolBand{3000, 3999, "input cmd is not bool value "};
constexpr Band kStringBand{4000, 4999, "input cmd is not string value "};
constexpr Band kCmdBand{5000, 5999, "input cmd is not commond value "};
constexpr Band kPtrBand{6000, 6999, "input cmd is not ptr value "};

// True (after the Error line) when the id lies outside the band.
bool OutOfBand(const Band& band, int id) {
    if (id >= band.low && id <= band.high) {
        return false;
    }
    LOG(ERROR) << band.error_text << id;
    return true;
}

// True (after the Error line) when an output pointer is null.
bool NullOutput(int id, const void* pointer) {
    if (pointer != nullptr) {
        return false;
    }
    // The name is looked up from the id alone, so this line can be written before any device has
    // been found.
    const FQAPI::FeatureName feature(id);
    LOG(ERROR) << feature.text() << " input value is NULL";
    return true;
}

// True (after the Error line) when an argument the export would read
// through is null.
bool NullArgument(const char* export_name, bool any_null) {
    // The caller joins its pointer tests with || into one flag, so the line names the export but
    // not which pointer was null. A new pointer argument has to be added to that expression.
    if (!any_null) {
        return false;
    }
    LOG(ERROR) << export_name << " input param illegal, pointer is NULL";
    return true;
}

// Calls `operation` on the device; -15 when the handle is not open.  The
// device stays alive for the call, also when another thread closes it.
template <typename Operation>
ZQ_STATE OnDevice(uint64_t handle, Operation&& operation) {
    // The handle is looked up afresh on each call and nothing is kept between calls, so a handle
    // closed after one export returned gives -15 in the next.
    const FQAPI::DeviceRef device = DeviceManager::GetInstance().GetDevice(handle);
    if (!device) {
        return ZQ_E_DEVICE_NOT_FOUND;
    }
    return operation(*device);
}

// The same for the exports that answer 0 once the device is found.
template <typename Operation>
ZQ_STATE OnDeviceThenSuccess(uint64_t handle, Operation&& operation) {
    // Capturing by reference is enough because OnDevice runs the lambda before it returns.
    // Anything the operation itself returns is dropped, so ZQ_SUCCESS here says only that the
    // handle was found.
    return OnDevice(handle, [&](InterfaceBase& device) {
        operation(device);
        return ZQ_SUCCESS;
    });
}

// The one body of the reserved exports (and of the interface's ZQ_ERROR
// default): reads nothing, answers ZQ_ERROR.
ZQ_STATE ReservedExport() { return ZQ_ERROR; }

constexpr const char* kPrivilegeCommand = "ZqSetPrivilege";
// Compared only after the band check has passed, so the id must stay within kStringBand for the
// comparison to have an effect.
constexpr int kFilterParamsInnerId = 4109;  // ZQ_STRING_FILTER_PARAMS_INNER: its text is not logged

}  // namespace

// --- typed features ---------------------------------------------------------

ZQ_STATE FqSetIntValue(uint64_t handle, int id, int value) {
    // With id 2001 and a handle that is not open the answer is ZQ_E_INPUT_ILLEGAL, since the
    // lookup is not reached.
    if (OutOfBand(kIntBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) {
        const FQAPI::FeatureName feature(id);
        // Written before the call, so the request shows up in the log even when the device refuses
        // it, but the line cannot tell the result. As a warning it still appears at output level
        // 1, where info lines are off.
        LOG(WARNING) << device.DeviceName() << " Set feature " << feature.text() << " " << value;
        return device.SetIntValue(id, value);
    });
}

ZQ_STATE FqGetIntValue(uint64_t handle, int id, ZqIntValueInfo* value) {
    if (OutOfBand(kIntBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) { return device.GetIntValue(id, value, false); });
}

ZQ_STATE FqSetFloatValue(uint64_t handle, int id, float value) {
    if (OutOfBand(kFloatBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    // Unlike the int and bool setters, this one writes no line of its own about the new value.
    return OnDevice(handle, [&](InterfaceBase& device) { return device.SetFloatValue(id, value); });
}

ZQ_STATE FqGetFloatValue(uint64_t handle, int id, ZqFloatValueInfo* value) {
    if (OutOfBand(kFloatBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) { return device.GetFloatValue(id, value, false); });
}

ZQ_STATE FqSetBoolValue(uint64_t handle, int id, bool value) {
    if (OutOfBand(kBoolBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) {
        const FQAPI::FeatureName feature(id);
        // An info line, so FqSetInfoOutput shows it at level 0 only. The value is turned into 1 or
        // 0 so that its form does not depend on how the stream prints a bool.
        LOG(INFO) << device.DeviceName() << " Set feature " << feature.text() << " " << (value ? 1 : 0);
        return device.SetBoolValue(id, value);
    });
}

ZQ_STATE FqGetBoolValue(uint64_t handle, int id, bool* value) {
    if (OutOfBand(kBoolBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    // Id 3005 with a null pointer logs "input cmd is not bool value 3005". An id from 3000 to 3999
    // in that line therefore points to the null output, any other id to the band.
    if (value == nullptr) {  // fails like a bad band, with the same text
        LOG(ERROR) << kBoolBand.error_text << id;
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) { return device.GetBoolValue(id, value, false); });
}

ZQ_STATE FqSetStringValue(uint64_t handle, int id, const char* value) {
    if (OutOfBand(kStringBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) {
        // A null text goes to the operation unchanged, which refuses it.
        const ZQ_STATE result = device.SetStringValue(id, value);
        // The line comes after the call because it carries the result. For the excluded id only
        // the line is left out; the result is returned all the same. A null text also gets this
        // far and is shown as "(null)".
        if (id != kFilterParamsInnerId) {
            const FQAPI::FeatureName feature(id);
            LOG(WARNING) << device.DeviceName() << " Set feature " << feature.text() << " "
                         << (value != nullptr ? value : "(null)") << " sret:" << static_cast<int>(result);
        }
        return result;
    });
}

ZQ_STATE FqGetStringValue(uint64_t handle, int id, char** value) {
    // The band is tested first and || stops there, so a failing call writes one Error line: a
    // wrong id is reported as such even when the output pointer is null too.
    if (OutOfBand(kStringBand, id) || NullOutput(id, value)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) { return device.GetStringValue(id, value); });
}

ZQ_STATE FqSetCmd(uint64_t handle, int id) {
    if (OutOfBand(kCmdBand, id)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) { return device.SetCmd(id); });
}

ZQ_STATE FqGetPtrValue(uint64_t handle, int id, void** value) {
    if (OutOfBand(kPtrBand, id) || NullOutput(id, value)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) { return device.GetPtrValue(id, value); });
}

// --- streams and callbacks --------------------------------------------------

ZQ_STATE FqStartStream(uint64_t handle) {
    // The result of Start reaches the caller, so a failed start can be told from success.
    // FqStopStream answers ZQ_SUCCESS once the handle is found.
    return OnDevice(handle, [](InterfaceBase& device) { return device.Start(); });
}

ZQ_STATE FqStopStream(uint64_t handle) {
    return OnDeviceThenSuccess(handle, [](InterfaceBase& device) { device.Stop(); });
}

ZQ_STATE FqRegisterFrameCallback(uint64_t handle, ZqFrameCallback callback, void* user) {
    // This and the other five callback exports report only whether the handle was found. The user
    // pointer is passed along with the callback and is not read here, so null is allowed at this
    // level.
    return OnDeviceThenSuccess(handle, [&](InterfaceBase& device) { device.RegistCallback(callback, user); });
}

ZQ_STATE FqUnregisterFrameCallback(uint64_t handle) {
    return OnDeviceThenSuccess(handle, [](InterfaceBase& device) { device.UnRegistCallback(); });
}

ZQ_STATE FqRegisterCameraStatusCallback(uint64_t handle, ZqCameraStatusCallback callback, void* user) {
    return OnDeviceThenSuccess(handle, [&](InterfaceBase& device) { device.RegisterStatusCallback(callback, user); });
}

ZQ_STATE FqUnregisterCameraStatusCallback(uint64_t handle) {
    return OnDeviceThenSuccess(handle, [](InterfaceBase& device) { device.UnRegisterStatusCallback(); });
}

ZQ_STATE FqRegisterIotDataCallback(uint64_t handle, ZqIotDataCallback callback, void* user) {
    return OnDeviceThenSuccess(handle, [&](InterfaceBase& device) { device.RegisterIotDataCallback(callback, user); });
}

ZQ_STATE FqUnregisterIotDataCallback(uint64_t handle) {
    return OnDeviceThenSuccess(handle, [](InterfaceBase& device) { device.UnRegisterIotDataCallback(); });
}

// --- registers and device memory ---------------------------------------------

ZQ_STATE FqOperCustomReg(uint64_t handle, int rgb_or_tof, int write_or_read, unsigned int* addr, unsigned int* value) {
    // Both pointers are dereferenced in the call below, so this check has to stay ahead of it.
    if (NullArgument("FqOperCustomReg", addr == nullptr || value == nullptr)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(
        handle, [&](InterfaceBase& device) { return device.OperCustomReg(rgb_or_tof, write_or_read, *addr, *value); });
}

ZQ_STATE FqOperCustomMem(uint64_t handle, int write_or_read, unsigned int start_addr, unsigned char** data,
                         unsigned int* data_size) {
    if (NullArgument("FqOperCustomMem", data == nullptr || data_size == nullptr)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) {
        // The address of the caller's pointer is passed on, which lets the interface replace the
        // pointer itself. The last argument is false here and true in the two user-data exports.
        return device.OperCustomMem(write_or_read, start_addr, data, *data_size, false);
    });
}

ZQ_STATE FqWriteUserData(uint64_t handle, unsigned int start_addr, unsigned char* data, unsigned int data_size) {
    if (NullArgument("FqWriteUserData", data == nullptr)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) {
        // The interface takes a pointer to a pointer, so it is given local copies: if it changes
        // the pointer or the size, the caller's own values stay as they were. The leading 1 stands
        // where FqOperCustomMem passes write_or_read.
        unsigned char* local_data = data;
        unsigned int local_size = data_size;
        return device.OperCustomMem(1, start_addr, &local_data, local_size, true);
    });
}

ZQ_STATE FqReadUserData(uint64_t handle, unsigned int start_addr, unsigned char* data, unsigned int* data_size) {
    if (NullArgument("FqReadUserData", data == nullptr || data_size == nullptr)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    // Here the data pointer goes by value, so the caller must supply the buffer; the interface has
    // no way to hand back another one. The size is read through the pointer, so it must be set
    // before the call.
    return OnDevice(handle,
                    [&](InterfaceBase& device) { return device.ReadCustomMem(start_addr, data, *data_size, true); });
}

// --- files, parameters, special controls --------------------------------------

ZQ_STATE FqUpLoadFiles(uint64_t handle, const std::vector<std::string>& files, ZQ_UPLOAD_FILE_TYPE type) {
    // Standard library types cross the export here, so the application must be built with a
    // compiler and C++ library whose vector and string layouts match.
    return OnDevice(handle, [&](InterfaceBase& device) { return device.UpLoadFiles(files, type); });
}

ZQ_STATE FqSetParamPath(uint64_t handle, const char* folder) {
    if (NullArgument("FqSetParamPath", folder == nullptr)) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    // Building a std::string from a null pointer is undefined, hence the check above. An empty
    // folder passes it and is left to the device.
    return OnDevice(handle, [&](InterfaceBase& device) { return device.SetParamPath(std::string(folder)); });
}

ZQ_STATE FqSaveJsonConf(uint64_t handle) {
    return OnDeviceThenSuccess(handle, [](InterfaceBase& device) { device.SaveJsonConf(); });
}

ZQ_STATE FqSaveXYZ(uint64_t handle, const char* path) {
    if (path == nullptr) {
        // The parts are joined without blanks: handle 7 gives "handle : 7FqSaveXYZinput param
        // illegal". Unlike the checks made with NullArgument, this one also sets the global last
        // error, which FqGetLastError reads for handle 0.
        const std::string text = "handle : " + std::to_string(handle) + "FqSaveXYZ" + "input param illegal";
        FQAPI::SetGlobalLastError(text);
        LOG(ERROR) << text;
        return ZQ_E_INPUT_ILLEGAL;
    }
    return OnDevice(handle, [&](InterfaceBase& device) { return device.SaveXYZ(std::string(path), 0); });
}

ZQ_STATE FqSpecialControl(uint64_t handle, const char* command, void* value) {
    if (command == nullptr || value == nullptr) {
        LOG(ERROR) << "  SpecialControl input command or value is NULL";
        return ZQ_E_INPUT_ILLEGAL;
    }
    // Compared before the lookup, and the match is exact, upper and lower case included. Any other
    // command goes to the device and needs an open handle.
    if (std::strcmp(command, kPrivilegeCommand) == 0) {
        // Stored for the next open of the handle; the device need not be open.
        int privilege = 0;
        // Reads exactly sizeof(int) bytes, so the caller must point to at least that many. Copying
        // the bytes means the pointer need not be aligned for an int.
        std::memcpy(&privilege, value, sizeof(privilege));
        DeviceManager::GetInstance().SetPrivilege(handle, privilege);
        return ZQ_SUCCESS;
    }
    // The value travels as an untyped pointer with no size, so caller and device must agree on its
    // type for each command.
    return OnDevice(handle, [&](InterfaceBase& device) { return device.SpecialControl(std::string(command), value); });
}

ZQ_STATE FqSetROI(uint64_t handle, int offset_x, int offset_y, int width, int height, int fifth) {
    // The four sizes and offsets and the fifth value are passed on in the given order; no range is
    // checked at this level.
    return OnDevice(
        handle, [&](InterfaceBase& device) { return device.SetRoIOffset(offset_x, offset_y, width, height, fifth); });
}

// --- errors -------------------------------------------------------------------

ZQ_STATE FqGetLastError(char* err, int max_size, uint64_t handle) {
    // Handle 0 selects the global text, which the open and search exports set; any other handle
    // selects the text the manager holds for that device.
    const std::string text =
        handle == 0 ? FQAPI::GetGlobalLastError() : DeviceManager::GetInstance().GetDevLastError(handle);
    // A failure here is itself recorded as the global last error, so a later call with handle 0
    // reports this one.
    if (err == nullptr || max_size < 1) {
        static const char kIllegal[] = "call FqGetLastError error, input param:err or max_size is illegal";
        LOG(ERROR) << kIllegal;
        FQAPI::SetGlobalLastError(kIllegal);
        return ZQ_E_INPUT_ILLEGAL;
    }
    // One byte is kept for the terminator. With max_size 8 and a text of 20 characters, room is 7
    // and 7 characters are copied; with max_size 1 nothing is copied. The check above keeps the
    // subtraction from wrapping.
    const std::size_t room = static_cast<std::size_t>(max_size) - 1;
    const std::size_t count = text.size() < room ? text.size() : room;
    // Clears all max_size bytes, not just the part used, so the buffer must really be that large.
    // The zeros also end the copied text. A shortened text still counts as success.
    std::memset(err, 0, static_cast<std::size_t>(max_size));
    std::memcpy(err, text.data(), count);
    return ZQ_SUCCESS;
}

ZQ_STATE FqGetLastErrorCode(uint64_t handle, int* code) {
    // Does not go through OnDevice, so the answer for an unknown handle is the manager's own.
    return DeviceManager::GetInstance().GetDevLastErrorCode(handle, code);
}

// --- reserved -------------------------------------------------------------------

ZQ_STATE FqGetRays(uint64_t, void*) { return ReservedExport(); }
// The reserved exports do no lookup, so a handle that is not open gets ZQ_ERROR too, not -15.
ZQ_STATE FqGetFrequency(uint64_t, void*) { return ReservedExport(); }
ZQ_STATE FqGetMDepthAmp(uint64_t, void*) { return ReservedExport(); }
ZQ_STATE FqSetRegister(uint64_t, void*) { return ReservedExport(); }
