// Opening and closing devices: the discovered record, the local address that
// reaches the camera, the family's interface, registration under the
// handle, and the time-sync master of the local address.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/common/callback_scope.h"
#include "api/common/common_net.h"
#include "api/common/decimal_reader.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/manager/device_manager.h"
#include "api/manager/zq_globals.h"
#include "api/network/ptp.h"

namespace FQAPI {

namespace {

constexpr int kDefaultOpenPort = 9800;
constexpr int8_t kPtpLongestPeriod = 5;
constexpr const char* kIllegalInputText = "input param illegal";

// "ip" or "ip:port"; false when the part after ':' is not a decimal number
// of int range.
bool SplitAddress(const std::string& address, std::string& ip, int& port) {
    const size_t colon = address.find(':');
    ip = address.substr(0, colon);
    if (colon == std::string::npos) {
        return true;
    }
    int64_t value = 0;
    if (!ReadDigits(address.substr(colon + 1), INT32_MAX, &value)) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

}  // namespace

ZQ_STATE DeviceManager::OpenDev(const char* address, ZQ_DEVICE_TYPE& type, std::string& error_text, DeviceInfo& info,
                                std::optional<uint64_t> picked) {
    if (LibraryEnded()) {
        error_text = kEndedText;
        return ZQ_ERROR;
    }
    error_text = kNoErrorText;
    std::string ip;
    int port = kDefaultOpenPort;
    if (address == nullptr || !SplitAddress(address, ip, port)) {
        error_text = kIllegalInputText;
        LOG(ERROR) << "OpenDev address illegal:" << (address != nullptr ? address : "null");
        return ZQ_E_INPUT_ILLEGAL;
    }

    DeviceInfo found;
    bool listed = false;
    {
        ReaderLock lock(search_mutex_);
        // Cameras may share an address (each on its own link): the entry the
        // application picked is the one opened, else the first at the address.
        auto at_address = [&](const std::pair<const uint64_t, DeviceInfo>& entry) {
            return entry.second.ip == ip && entry.second.control_port == port;
        };
        auto chosen = found_devices_.end();
        if (picked) {
            chosen = found_devices_.find(*picked);
            if (chosen != found_devices_.end() && !at_address(*chosen)) {
                chosen = found_devices_.end();
            }
        }
        if (chosen == found_devices_.end()) {
            chosen = std::find_if(found_devices_.begin(), found_devices_.end(), at_address);
        }
        if (chosen != found_devices_.end()) {
            if (type == 0) {
                type = static_cast<ZQ_DEVICE_TYPE>(chosen->second.device_type);
            }
            found = chosen->second;
            found.handle = chosen->first;
            listed = true;
        }
    }
    const bool picked_listed = listed && picked && found.handle == *picked;
    // A camera the last list lacks (opened by its address, or missing from a
    // later search) may be open here already: that interface answers, and
    // no second one contends for the camera.
    bool known = listed;
    if (!listed) {
        if (const std::optional<uint64_t> open = OpenHandleAt(ip, port)) {
            found.handle = *open;
            known = true;
        }
    }

    std::string local_ip = found.local_ip;
    if (!CheckIsSmoothNetWork(local_ip, ip, found.netmask)) {
        LOG(ERROR) << " IP not correct";
        return ZQ_E_IPAPPDR_UNREACHABLE_ERROR;
    }
    int privilege = 0;
    GetPrivilege(found.handle, privilege);
    LOG(INFO) << "begin "
              << "OpenDev"
              << " device ip:" << ip << ", device port:" << port << ", device type:" << static_cast<int>(type)
              << " use localip:" << local_ip;

    // Neither listed nor open here, the camera has no handle yet: the 0 of
    // its empty record may name another camera's interface (a second-family
    // camera opened unlisted is registered under 0).
    if (known) {
        const DeviceRef device = GetDevice(found.handle);
        if (device) {
            return OpenRegistered(device.get(), ip, port, type, local_ip, found, privilege, picked_listed, error_text,
                                  info);
        }
    }
    return OpenNew(ip, port, type, local_ip, found, privilege, picked_listed, error_text, info);
}

std::optional<uint64_t> DeviceManager::OpenHandleAt(const std::string& ip, int port) {
    std::vector<uint64_t> handles;
    {
        ZQ_ReadGuard guard(dev_lock_);
        handles.reserve(open_devices_.size());
        for (const auto& entry : open_devices_) {
            handles.push_back(entry.first);
        }
    }
    // Each asked outside the table's lock, held by its own DeviceRef.
    for (const uint64_t handle : handles) {
        const DeviceRef device = GetDevice(handle);
        DeviceInfo record;
        if (!device || !device->IsOpened() || !device->GetDeviceInfo(record) || record.ip != ip) {
            continue;
        }
        // A GigE camera's control port is 3956 whatever the address says.
        if (record.control_port == port || GetDeviceFamily(device.get()) != kFamilySecond) {
            return handle;
        }
    }
    return std::nullopt;
}

ZQ_STATE DeviceManager::OpenRegistered(InterfaceBase* device, const std::string& ip, int port, ZQ_DEVICE_TYPE& type,
                                       std::string& local_ip, const DeviceInfo& found, int privilege, bool picked,
                                       std::string& error_text, DeviceInfo& info) {
    if (device->IsOpened() && device->GetDeviceInfo(info)) {
        LOG(WARNING) << "OpenDev"
                     << " success, device has opened before, devuniqueid:" << info.handle
                     << ", devstringid:" << info.GetCameraTag(false);
        return ZQ_SUCCESS;
    }
    std::string tag;
    int tag_port = port;
    MakeCameraTag(ip, tag_port, type, tag);
    std::string open_ip = ip;
    int open_port = port;
    const ZQ_STATE result = device->OpenDevice(open_ip, open_port, type, local_ip, found.open_flag, privilege);
    if (result != ZQ_SUCCESS && result != ZQ_W_LOAD_DATAPROCESSLIB_ERROR) {
        error_text = device->GetLastError();
        LOG(ERROR) << "Find device, reopen it failed, err:" << EscapeForLog(error_text) << " device string id:" << tag;
        return result;
    }
    if (GetDevice(found.handle).get() != device) {
        // A close took it out of the table while it opened: no call can reach
        // it any more, so it closes again and the camera gets an interface of
        // its own, as after that close.
        LOG(WARNING) << "Find device, closed while it reopened, open it anew, device string id:" << tag;
        device->Close();
        return OpenNew(ip, port, type, local_ip, found, privilege, picked, error_text, info);
    }
    StartTimeSync(local_ip, ip, privilege);
    LOG(WARNING) << "Find device, reopen it ok, device string id:" << tag;
    if (!device->GetDeviceInfo(info)) {
        return ZQ_E_GET_DEVICEINFO_ERROR;
    }
    return result;
}

ZQ_STATE DeviceManager::OpenNew(const std::string& ip, int port, ZQ_DEVICE_TYPE& type, std::string& local_ip,
                                const DeviceInfo& found, int privilege, bool picked, std::string& error_text,
                                DeviceInfo& info) {
    const DeviceTypeTraits traits = DeviceTypeTraitsOf(type);
    if (traits.refused_at_open) {
        return ZQ_ERROR;
    }
    std::unique_ptr<InterfaceBase> device = CreateInterface(type);
    if (!device) {
        error_text = "no device interface for type " + std::to_string(static_cast<int>(type));
        LOG(ERROR) << "OpenDev"
                   << " failed, ip:" << ip << ", port:" << port << ", " << error_text;
        return ZQ_E_NOT_SUPPORT;
    }
    std::string open_ip = ip;
    int open_port = port;
    ZQ_STATE result = device->OpenDevice(open_ip, open_port, type, local_ip, found.open_flag, privilege);
    // The second family learns its identity from the discovered record.
    if (traits.family == kFamilySecond && result == ZQ_SUCCESS) {
        device->SetDeviceInfo(found.camera_id, found.mac, found.handle);
    }
    if ((result == ZQ_SUCCESS || result == ZQ_W_LOAD_DATAPROCESSLIB_ERROR) && !device->GetDeviceInfo(info)) {
        result = ZQ_E_GET_DEVICEINFO_ERROR;
    }
    if (result != ZQ_SUCCESS && result != ZQ_W_LOAD_DATAPROCESSLIB_ERROR) {
        error_text = device->GetLastError();
        LOG(ERROR) << "OpenDev"
                   << " failed, ip:" << ip << ", port:" << port << ", type:" << static_cast<int>(type)
                   << " device version:" << EscapeForLog(info.firmware_version) << " ret:" << FqGetErrorString(result);
        return result;
    }

    // The host reaches a shared address over one link only, so the camera
    // that answered may be another entry of the list than the one picked.
    if (picked && info.handle != found.handle && ListedOtherThan(info.handle, found.handle)) {
        device->Close();
        error_text = "another camera of the list answers at " + ip + " (handle " + std::to_string(info.handle) +
                     "), not the one picked (handle " + std::to_string(found.handle) + ")";
        LOG(ERROR) << "OpenDev failed, " << error_text;
        return ZQ_E_IPAPPDR_UNREACHABLE_ERROR;
    }
    const uint64_t handle = info.handle;
    InterfaceBase* opened = device.get();
    if (!RegisterDevice(handle, device)) {
        // Another open of this camera registered first: this interface goes,
        // and the call answers as for a device that is already open.
        opened->Close();
        device.reset();
        const DeviceRef winner = GetDevice(handle);
        const DeviceInfo mine = info;
        if (!winner || !winner->GetDeviceInfo(info)) {
            return ZQ_E_GET_DEVICEINFO_ERROR;
        }
        // Or another camera holds the handle (second-family cameras opened
        // unlisted all take 0): its handle and record are not this one's.
        if (info.ip != mine.ip || info.control_port != mine.control_port) {
            error_text = "handle " + std::to_string(handle) + " is taken by the open camera " + info.ip + ":" +
                         std::to_string(info.control_port) + ": list the cameras before opening " + mine.ip + ":" +
                         std::to_string(mine.control_port);
            LOG(ERROR) << "OpenDev failed, " << error_text;
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        LOG(WARNING) << "OpenDev"
                     << " success, device has opened before, devuniqueid:" << info.handle
                     << ", devstringid:" << info.GetCameraTag(false);
        return ZQ_SUCCESS;
    }
    StartTimeSync(local_ip, ip, privilege);
    LOG(WARNING) << "OpenDev"
                 << " success, device string id:" << info.GetCameraTag(true)
                 << " device version:" << EscapeForLog(info.firmware_version);
    return result;
}

bool DeviceManager::ListedOtherThan(uint64_t handle, uint64_t picked) {
    ReaderLock lock(search_mutex_);
    return handle != picked && found_devices_.count(handle) != 0;
}

ZQ_STATE DeviceManager::CloseDev(const uint64_t& handle) {
    if (LibraryEnded()) {
        return ZQ_SUCCESS;  // the end closed every device
    }
    const DeviceRef device = GetDevice(handle);
    if (!device) {
        LOG(WARNING) << "CloseDev"
                     << " not find this uniqueid:" << handle << " maybe it had been close before, ignore it...";
        // Another thread's close took it out of the table and closes it
        // still: as when both had found it open, this close waits for that
        // one (the family's Close does).  From inside a callback it does
        // not wait: that close may be waiting for the callback.
        if (!CallbackScope::Inside()) {
            if (const DeviceRef closing = GetClosing(handle)) {
                closing->Close();
            }
        }
        return ZQ_SUCCESS;
    }
    LOG(INFO) << "DeviceManager::CloseDev " << static_cast<const void*>(device.get()) << " " << device->DeviceName();
    // Out of the table before it closes: an open of this camera from now on
    // (the close's own status report may make one) gets an interface of its
    // own instead of reopening this one, which would then be parked open.
    // Before anything that waits for the interface, too: another thread
    // that keeps calling on the handle meanwhile is refused by the table
    // and cannot hold the close off.  The master stops before the close
    // for the same reason as the table: a reopen through this address
    // starts its own.  Another close that parked it first stops the master
    // itself; this one only waits for the close.
    const bool parked = ParkDevice(handle, device.get(), true);
    if (parked) {
        DeviceInfo record;
        device->GetDeviceInfo(record);
        StopTimeSync(record.local_ip);
    }
    device->Close();
    // From inside a callback the family's Close leaves the threads its
    // callbacks released running: the close stays marked under way, so a
    // close of the handle from outside waits for them as well.
    if (parked && !CallbackScope::Inside()) {
        EndParkedClose(device.get());
    }
    LOG(WARNING) << "CloseDev"
                 << " success, uniqueid:" << handle;
    return ZQ_SUCCESS;
}

void DeviceManager::StartTimeSync(const std::string& local_ip, const std::string& camera_ip, int privilege) {
    if (local_ip.find("127.0.0.1") != std::string::npos || camera_ip.find("127.0.0.1") != std::string::npos) {
        return;
    }
    ZQ_WriteGuard guard(ptp_lock_);
    if (ptp_servers_.count(local_ip) != 0) {
        return;
    }
    if (privilege != 0) {
        LOG(WARNING) << " Don't start ptp server, current open with privilege, authority:"
                     << PrivilegeForLog(privilege);
        return;
    }
    ptp_servers_[local_ip] = std::make_shared<Ptp>(local_ip, kPtpLongestPeriod);
}

void DeviceManager::StopTimeSync(const std::string& local_ip) {
    ZQ_WriteGuard guard(ptp_lock_);
    auto found = ptp_servers_.find(local_ip);
    if (found == ptp_servers_.end()) {
        return;
    }
    found->second->stop();
    ptp_servers_.erase(found);
}

std::shared_ptr<Ptp> DeviceManager::GetPtpServer(const std::string& local_ip) {
    ZQ_ReadGuard guard(ptp_lock_);
    auto found = ptp_servers_.find(local_ip);
    return found == ptp_servers_.end() ? nullptr : found->second;
}

}  // namespace FQAPI
