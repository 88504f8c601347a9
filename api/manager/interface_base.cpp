/*
 * Supplies the behaviour a device object has until a family overrides it: most operations refuse
 * or do nothing, while the name, error text, parameter path and status reporting work as they
 * stand. Names, error text and path each have their own mutex, and no method here holds two of
 * them at once. Status changes go through status_, where a call is first queued and then
 * delivered; the state told at registration is worked out from is_connected_ and the virtual
 * IsStarted and IsOpened.
 */
#include "api/manager/interface_base.h"

#include <algorithm>
#include <cstring>

namespace FQAPI {

InterfaceBase::InterfaceBase() {
    // An empty name goes in first, so device_name_ points at a real string before the first rename
    // and DeviceName never dereferences null.
    device_names_.push_back(std::make_unique<const std::string>());
    device_name_.store(device_names_.front().get());
}

InterfaceBase::~InterfaceBase() = default;

void InterfaceBase::SetDeviceName(const std::string& name) {
    std::unique_ptr<const std::string> oldest;  // freed after the lock
    MutexLock lock(device_names_mutex_);
    // The pointer changes only under this mutex, so a relaxed load is enough to see the current
    // name.
    if (*device_name_.load(std::memory_order_relaxed) == name) {
        return;
    }
    auto kept = std::find_if(device_names_.begin(), device_names_.end(),
                             [&name](const std::unique_ptr<const std::string>& old) { return *old == name; });
    if (kept != device_names_.end()) {
        // With A, B, C kept and B given again, the order becomes A, C, B: the same string object
        // is reused, and the list holds no duplicate.
        std::rotate(kept, kept + 1, device_names_.end());
    } else {
        device_names_.push_back(std::make_unique<const std::string>(name));
    }
    // Release pairs with the acquire load in DeviceName, so a reader that gets the new pointer
    // sees a fully built string.
    device_name_.store(device_names_.back().get(), std::memory_order_release);
    if (device_names_.size() > kKeptDeviceNames) {
        // Reached only when a push made 17 names. The pointer already names the last entry, so the
        // front one can leave the list.
        oldest = std::move(device_names_.front());
        device_names_.erase(device_names_.begin());
    }
}

size_t InterfaceBase::KeptDeviceNameCount() {
    MutexLock lock(device_names_mutex_);
    return device_names_.size();
}

bool InterfaceBase::GetDeviceInfo(DeviceInfo&) { return false; }
ZQ_STATE InterfaceBase::OpenDevice(std::string&, int&, ZQ_DEVICE_TYPE&, std::string&, bool, int) { return ZQ_ERROR; }
void InterfaceBase::Close() {}
ZQ_STATE InterfaceBase::Start() { return ZQ_ERROR; }
void InterfaceBase::Stop() {}
bool InterfaceBase::IsOpened() { return false; }
bool InterfaceBase::IsStarted() { return false; }
ZQ_STATE InterfaceBase::SetIntValue(int, int) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::GetIntValue(int, ZqIntValueInfo*, bool) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::SetFloatValue(int, float) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::GetFloatValue(int, ZqFloatValueInfo*, bool) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::SetBoolValue(int, bool) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::GetBoolValue(int, bool*, bool) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::SetStringValue(int, const char*) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::GetStringValue(int, char**) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::GetPtrValue(int, void**) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::SetCmd(int) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::SetRoIOffset(int, int, int, int, int) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::SpecialControl(const std::string&, void*) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::OperCustomReg(int, int, unsigned int&, unsigned int&) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::OperCustomMem(int, unsigned int, unsigned char**, unsigned int&, bool) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::UpLoadFiles(const std::vector<std::string>&, ZQ_UPLOAD_FILE_TYPE) { return ZQ_ERROR; }
ZQ_STATE InterfaceBase::SaveXYZ(const std::string&, int) { return ZQ_ERROR; }
bool InterfaceBase::RegistCallback(ZqFrameCallback, void*) { return false; }
void InterfaceBase::UnRegistCallback() {}
void InterfaceBase::RegisterStatusCallback(ZqCameraStatusCallback, void*) {}
void InterfaceBase::UnRegisterStatusCallback() {}
bool InterfaceBase::RegisterIotDataCallback(ZqIotDataCallback, void*) { return false; }
void InterfaceBase::UnRegisterIotDataCallback() {}
bool InterfaceBase::SaveJsonConf() { return false; }
bool InterfaceBase::IsConnected() { return is_connected_.load(); }
int InterfaceBase::GetDeviceType() { return device_type_; }
std::string InterfaceBase::GetLastError() {
    MutexLock lock(last_error_mutex_);
    return last_error_;
}

void InterfaceBase::SetLastError(const std::string& text) {
    MutexLock lock(last_error_mutex_);
    last_error_ = text;
}
int InterfaceBase::GetLastErrorCode() { return 0; }
int64_t InterfaceBase::GetInactiveTime() { return inactive_time_.load(); }

ZQ_STATE InterfaceBase::SetParamPath(const std::string& path) {
    MutexLock lock(param_path_mutex_);
    // Passing param_path_ itself skips the assignment and still succeeds.
    if (&path != &param_path_) {
        param_path_ = path;
    }
    return ZQ_SUCCESS;
}

void InterfaceBase::SetDeviceInfo(const std::string&, const std::string&, uint64_t) {}

ZQ_STATE InterfaceBase::ReadCustomMem(unsigned int start_addr, unsigned char* data, unsigned int data_size,
                                      bool user_area) {
    unsigned int size = data_size;
    unsigned char* buffer = data;
    // The pointer starts at the caller's memory, so an override may fill that in place or point it
    // at a buffer of its own; only the second case needs the copy. With data_size 100, a returned
    // size of 40 copies 40 bytes and one of 256 copies 100.
    const ZQ_STATE result = OperCustomMem(0, start_addr, &buffer, size, user_area);
    // Never more than the caller's buffer holds, whatever size comes back.
    if (result == ZQ_SUCCESS && buffer != nullptr && buffer != data) {
        std::memcpy(data, buffer, size < data_size ? size : data_size);
    }
    return result;
}

int InterfaceBase::CurrentStatus() {
    // A lost connection outranks the rest: a device still started gives 3, not 2. is_connected_
    // begins true, so with the defaults here the result is 0.
    if (!is_connected_.load()) {
        return 3;
    }
    if (IsStarted()) {
        return 2;
    }
    return IsOpened() ? 1 : 0;
}

int InterfaceBase::StatusForRegistration() { return CurrentStatus(); }

void InterfaceBase::ReportStatus(int state) {
    status_.Post(state);
    status_.Deliver();
}

void InterfaceBase::StoreStatusCallback(ZqCameraStatusCallback callback, void* user) {
    // The lambda runs with the mutex of status_ held, so an override of StatusForRegistration must
    // not post to or query status_.
    status_.Register(callback, user, [this] { return StatusForRegistration(); });
    status_.Deliver();
}

void InterfaceBase::ClearStatusCallback() {
    // Dropping first means no further call can be queued for the old callback, so the wait that
    // follows covers the last of them.
    status_.Drop();
    status_.Settle();
}

}  // namespace FQAPI
