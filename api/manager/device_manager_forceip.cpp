// Camera network settings: an open camera gets them through its family's
// SetCameraInfo; a camera that is not open gets a GVCP FORCEIP_CMD broadcast
// from every local address (the second family a "TRSET").
#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "api/manager/device_manager.h"
#include "api/manager/discovery_replies.h"
#include "api/manager/force_ip_packets.h"
#include "api/network/socket_udp.h"
#include "api/tovrik/interface_tovrik.h"
#include "api/tovrik/tovrik_ip_change.h"

namespace FQAPI {

namespace {

constexpr unsigned kForceIpWaitMs = 1000;
constexpr const char* kDefaultNetmask = "255.255.0.0";
constexpr size_t kCameraIdLength = 16;

// The second family's default: its "TRSET" exchange.  An open camera's own
// record names it; one that is not open is reached from the address through
// which discovery found it (the first host address when the record has
// none), so the request goes out on the camera's network.
ZQ_STATE SecondFamilySetCameraInfo(InterfaceBase* device, const DeviceInfo& record, const CameraSettings& settings) {
    // An open camera's interface sends it itself, under its own lock, from
    // the address it reaches the camera through.  A closed one knows only
    // where its last open found the camera.
    auto* tovrik = dynamic_cast<InterfaceTovrik*>(device);
    if (tovrik != nullptr && tovrik->IsOpened()) {
        return tovrik->SetCameraInfo(settings.ip, settings.netmask, settings.gateway, settings.mac,
                                     settings.serial_number, settings.camera_id);
    }
    const bool opened = device != nullptr && device->IsOpened();
    TovrikIpChange change;
    change.device_name = device != nullptr ? device->DeviceName() : record.GetCameraTag(false);
    change.camera_id = opened ? record.camera_id : settings.camera_id;
    change.local_ip = record.local_ip;
    if (change.local_ip.empty()) {
        std::vector<std::string> locals;
        getLocalIpList(locals);
        if (!locals.empty()) {
            change.local_ip = locals.front();
        }
    }
    change.current_ip = record.ip;
    change.new_ip = settings.ip;
    std::string error_text;
    return TovrikSetCameraInfo(change, opened, error_text);
}

// An open GigE camera: its interface writes the settings.
ZQ_STATE GigeSetCameraInfo(InterfaceBase* device, const DeviceInfo& record, const CameraSettings& settings) {
    auto* gige = dynamic_cast<InterfaceGige*>(device);
    if (gige == nullptr) {
        LOG(ERROR) << (device != nullptr ? device->DeviceName() : record.GetCameraTag(false))
                   << " SetCameraInfo not supported by this device";
        return ZQ_E_NOT_SUPPORT;
    }
    return gige->SetCameraInfo(settings.ip, settings.netmask, settings.gateway, settings.mac, settings.serial_number,
                               settings.camera_id);
}

std::mutex g_settersMutex;
CameraInfoSetter& SetterStorage(int family) {
    static CameraInfoSetter second = SecondFamilySetCameraInfo;
    static CameraInfoSetter gige = GigeSetCameraInfo;
    return family == kFamilySecond ? second : gige;
}

CameraInfoSetter FamilySetter(int family) {
    std::lock_guard<std::mutex> lock(g_settersMutex);
    return SetterStorage(family);
}

std::string WithoutSeparators(std::string mac) {
    mac.erase(std::remove_if(mac.begin(), mac.end(), [](char c) { return c == ':' || c == '-'; }), mac.end());
    return mac;
}

std::string DottedText(uint32_t address) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &raw, text, sizeof(text));
    return text;
}

// Counts a running force IP for the searches, on every way out.
class ForceIpRun {
public:
    explicit ForceIpRun(std::atomic<int>& running) : running_(running) { running_.fetch_add(1); }
    ~ForceIpRun() { running_.fetch_sub(1); }
    ForceIpRun(const ForceIpRun&) = delete;
    ForceIpRun& operator=(const ForceIpRun&) = delete;

private:
    std::atomic<int>& running_;
};

}  // namespace

CameraInfoSetter DeviceManager::SetCameraInfoSetter(int family, CameraInfoSetter setter) {
    std::lock_guard<std::mutex> lock(g_settersMutex);
    CameraInfoSetter& slot = SetterStorage(family);
    CameraInfoSetter previous = std::move(slot);
    if (setter) {
        slot = std::move(setter);
    } else {
        slot =
            family == kFamilySecond ? CameraInfoSetter(SecondFamilySetCameraInfo) : CameraInfoSetter(GigeSetCameraInfo);
    }
    return previous;
}

int DeviceManager::GetDeviceFamily(InterfaceBase* device) {
    if (device == nullptr) {
        return kFamilyGige;
    }
    return DeviceTypeTraitsOf(device->GetDeviceType()).family;
}

ZQ_STATE DeviceManager::SetCameraProp(const uint64_t& handle, ZqDeviceInfo& values, std::string /*text*/,
                                      bool /*flag*/) {
    if (LibraryEnded()) {
        return ZQ_E_DEVICE_NOT_FOUND;
    }
    const std::string address = ReadTextField(values.ip);
    CameraSettings settings;
    settings.ip = address.substr(0, address.find(':'));
    settings.netmask = ReadTextField(values.netmask);
    settings.gateway = ReadTextField(values.gateway);
    settings.mac = ReadTextField(values.mac);
    settings.camera_id = ReadTextField(values.cameraid);
    settings.serial_number = ReadTextField(values.serial_number);

    if (!settings.netmask.empty() && !CheckNetmaskValid(settings.netmask)) {
        LOG(ERROR) << "netmask not valid, input netmask:" << settings.netmask
                   << " zq_ret:" << FqGetErrorStateString(ZQ_E_INPUT_ILLEGAL);
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!settings.ip.empty()) {
        const size_t last_dot = settings.ip.rfind('.');
        if (last_dot == std::string::npos) {
            return ZQ_E_INPUT_ILLEGAL;
        }
        if (settings.netmask.empty()) {
            settings.netmask = kDefaultNetmask;
        }
        if (settings.gateway.empty()) {
            settings.gateway = settings.ip.substr(0, last_dot) + ".1";
        }
    }

    const DeviceRef device = GetDevice(handle);
    if (!device) {
        return BroadCastForceIp(handle, settings.ip, settings.netmask, settings.gateway);
    }
    const int family = GetDeviceFamily(device.get());
    if (family == kFamilyRefused) {
        return ZQ_ERROR;
    }
    // The family is handed only an address the camera can take: never a
    // name, nor a short form ("10.1.2" is 10.1.0.2) the resolver would take.
    if (!settings.ip.empty() && !IsDottedIpv4(settings.ip)) {
        LOG(ERROR) << device->DeviceName() << " SetCameraProp ip not an address:" << settings.ip
                   << " zq_ret:" << FqGetErrorStateString(ZQ_E_INPUT_ILLEGAL);
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!settings.camera_id.empty() && settings.camera_id.size() != kCameraIdLength) {
        LOG(ERROR) << "cameraid length illegal " << settings.camera_id.size() << "!=" << kCameraIdLength
                   << " zq_ret:" << FqGetErrorStateString(ZQ_E_INPUT_ILLEGAL);
        return ZQ_E_INPUT_ILLEGAL;
    }
    settings.mac = WithoutSeparators(settings.mac);
    DeviceInfo found;
    if (family == kFamilySecond && !device->IsOpened() && FoundRecord(handle, found) &&
        DeviceTypeTraitsOf(found.device_type).family == kFamilySecond) {
        // Closed (and not yet parked): a camera known only from discovery,
        // where the last search saw it (maybe no longer where the last open
        // found it).
        return BroadCastForceIp(handle, settings.ip, settings.netmask, settings.gateway);
    }
    DeviceInfo record;
    device->GetDeviceInfo(record);
    return FamilySetter(family)(device.get(), record, settings);
}

bool DeviceManager::FoundRecord(const uint64_t& handle, DeviceInfo& record) {
    ReaderLock lock(search_mutex_);
    auto found = found_devices_.find(handle);
    if (found == found_devices_.end()) {
        return false;
    }
    record = found->second;
    return true;
}

ZQ_STATE DeviceManager::BroadCastForceIp(const uint64_t& handle, std::string ip, std::string netmask,
                                         std::string gateway) {
    DeviceInfo record;
    FoundRecord(handle, record);
    const std::string tag = record.GetCameraTag(false);
    auto log_failure = [&tag](const std::string& text) {
        LOG(ERROR) << "{" << ZQ_E_INPUT_ILLEGAL << "} "
                   << "BroadCastForceIp"
                   << " " << tag << text;
    };
    uint32_t new_ip = 0;
    uint32_t new_mask = 0;
    uint32_t new_gateway = 0;
    if (!IsDottedIpv4(ip) || !ParseIpv4(ip, new_ip)) {
        log_failure(" BroadCastForceIp failed, ip param illegal");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!ParseIpv4(netmask, new_mask)) {
        log_failure(" BroadCastForceIp failed, mask param illegal");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!ParseIpv4(gateway, new_gateway)) {
        log_failure(" BroadCastForceIp failed, getway param illegal");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (DeviceTypeTraitsOf(record.device_type).family == kFamilySecond) {
        CameraSettings settings{ip, netmask, gateway, record.mac, record.serial_number, record.camera_id};
        return FamilySetter(kFamilySecond)(nullptr, record, settings);
    }

    std::vector<std::string> local_ips;
    getLocalIpList(local_ips);
    const std::string new_ip_text = DottedText(new_ip);
    // Before anything is sent: a camera must not take an address of this host.
    for (const std::string& local_ip : local_ips) {
        if (local_ip == ip || local_ip == new_ip_text) {
            log_failure(" BroadCastForceIp error, modify dst ip:" + ip + " is same as local host ip:" + local_ip);
            return ZQ_E_INPUT_ILLEGAL;
        }
    }

    ForceIpRun run(force_ips_running_);
    std::list<PendingForceIp>::iterator pending;
    {
        WriterLock lock(search_mutex_);
        PendingForceIp entry;
        entry.old_ip = record.ip;
        entry.new_ip = new_ip_text;
        pending = force_ip_pending_.insert(force_ip_pending_.end(), entry);
    }
    // Only this call's own acknowledgement ends its wait and decides it.
    const PendingForceIp* own = &*pending;
    auto on_datagram = [this, own](const char* ip, const char* data, int& len, SocketUdp*, void*) {
        return ip != nullptr && data != nullptr && len > 0 &&
               OnForceIpAck(ip, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), own);
    };
    for (const std::string& local_ip : local_ips) {
        auto socket = std::make_shared<SocketUdp>();
        int remote_port = kGvcpControlPort;
        if (!socket->InitSock("", remote_port, 1000)) {
            LOG(ERROR) << "udp_client InitSock error, remoteip:"
                       << ""
                       << " remoteport:" << kGvcpControlPort;
            continue;
        }
        // A port of its own (the system's choice; the camera answers to the
        // sender's port): with one shared port, concurrent force IPs each saw
        // the others' acknowledgements and missed their own.
        int local_port = 0;
        if (!socket->BindSock(local_ip, local_port)) {
            LOG(ERROR) << "udp_client BindSock error, localip:" << local_ip << " mLocalPort:" << local_port;
            continue;
        }
        const GvcpHeader header = MakeGvcpHeader(kGvcpForceIpCmd, kForceIpPayloadLength, kGvcpFlagAckRequired);
        const auto command = BuildForceIpCmd(header, record.mac_high, record.mac_low, new_ip, new_mask, new_gateway);
        {
            WriterLock lock(search_mutex_);
            pending->request_id = header.RequestId();
        }
        if (!socket->Send(reinterpret_cast<const char*>(command.data()), command.size())) {
            LOG(ERROR) << "udp_client Send cmd error, localip:" << local_ip;
            continue;
        }
        socket->StartAsyncRecvCharMsg(kForceIpWaitMs, on_datagram, nullptr);
    }
    bool acknowledged = false;
    {
        WriterLock lock(search_mutex_);
        acknowledged = pending->acknowledged;
        force_ip_pending_.erase(pending);
    }
    if (!acknowledged) {
        LOG(ERROR) << " send all broadcast forceip failed, local_ips size:" << local_ips.size()
                   << " src_ip:" << record.ip << " dst_ip:" << ip << " dst_mask:" << netmask
                   << " dst_getway:" << gateway;
        return ZQ_E_NETWORK_ERROR;
    }
    LOG(WARNING) << "BroadCastForceIp success. " << record.ip << " => " << ip << " mask:" << netmask
                 << " getway:" << gateway;
    return ZQ_SUCCESS;
}

bool DeviceManager::OnForceIpAck(const char* ip, const uint8_t* data, size_t size, const PendingForceIp* own) {
    uint16_t request_id = 0;
    if (!ParseForceIpAck(data, size, request_id)) {
        return false;
    }
    WriterLock lock(search_mutex_);
    for (PendingForceIp& pending : force_ip_pending_) {
        if (pending.request_id != request_id || pending.request_id == 0) {
            continue;
        }
        // Every host on the segment sees the request id in the broadcast:
        // only the camera itself, at its old or its new address, answers.
        if (ip != pending.old_ip && ip != pending.new_ip) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
                LOG(WARNING) << "[100] ignore FORCEIP_ACK from " << ip << ", camera ip:" << pending.old_ip
                             << " new ip:" << pending.new_ip;
            }
            continue;
        }
        // Another call's acknowledgement is still marked for it, but ends
        // only the wait it belongs to.
        pending.acknowledged = true;
        return own == nullptr || own == &pending;
    }
    return false;
}

}  // namespace FQAPI
