#include "api/manager/device_manager.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/common/wsa_manager.h"
#include "api/gige/interface_gige.h"
#include "api/platform/win_firewall.h"
#include "api/tovrik/interface_tovrik.h"

namespace FQAPI {

std::atomic<bool> g_firewallEnabled{false};
std::atomic<bool> g_userIsAdmin{false};

namespace {

int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The families' interfaces: the second family's, and the GigE family's for
// every other type (the ones refused at open never get this far).
std::unique_ptr<InterfaceBase> MakeFamilyInterface(ZQ_DEVICE_TYPE type) {
    if (DeviceTypeTraitsOf(type).family == kFamilySecond) {
        return std::make_unique<InterfaceTovrik>();
    }
    return std::make_unique<InterfaceGige>();
}

std::mutex g_factoryMutex;
InterfaceFactory& FactoryStorage() {
    static InterfaceFactory factory = MakeFamilyInterface;
    return factory;
}

std::string NotFoundText(uint64_t handle) {
    return "not found device, please check, uniqueid:" + std::to_string(handle);
}

}  // namespace

std::string PrivilegeForLog(int value) {
    char low[8];
    std::snprintf(low, sizeof(low), "%04x", static_cast<unsigned>(value) & 0xFFFFu);
    return std::string("(set, low 16 bits 0x") + low + ")";
}

namespace {
// Set in a child made by fork() once the manager exists: its tables name the
// parent's cameras, and the threads its members name are not the child's.
std::atomic<bool> g_inheritedByChild{false};
Mutex g_adoptMutex;

void InheritedByChild() {
    g_inheritedByChild.store(true);  // an atomic store: all a child of many threads may do here
}

// The process's one manager (GetInstance's): only its end is the library's.
std::atomic<const DeviceManager*> g_theInstance{nullptr};
}  // namespace

DeviceManager& DeviceManager::GetInstance() {
    static DeviceManager* const instance = [] {
        static DeviceManager made;
        g_theInstance.store(&made);
        pthread_atfork(nullptr, nullptr, &InheritedByChild);  // dropped again by the unload
        return &made;
    }();
    if (g_inheritedByChild.load(std::memory_order_acquire)) {
        instance->AdoptAfterFork();
    }
    return *instance;
}

void DeviceManager::AdoptAfterFork() {
    MutexLock lock(g_adoptMutex);
    if (!g_inheritedByChild.load()) {
        return;  // another thread of the child did it
    }
    // The parent's cameras stay the parent's: nothing is sent to them.  No
    // sweep is started here (a thread made in the child of many threads is
    // beyond what fork() promises): interfaces the child closes are deleted
    // at its end.
    LeaveEverything();
    g_inheritedByChild.store(false, std::memory_order_release);
}

DeviceManager::DeviceManager() {
    ptp_servers_.max_load_factor(1.0f);
    ptp_servers_.rehash(8);
    if (LibraryEnded()) {
        return;  // first asked for after the end (g_wsaManager may be gone): it does nothing
    }
    if (!g_wsaManager) {
        g_wsaManager = std::make_shared<WSAmanager>();
    }

    WinFirewall firewall;
    bool enabled = false;
    g_firewallEnabled.store(firewall.IsFirewallOn(enabled) && enabled);
    g_userIsAdmin.store(firewall.IsUserAdmin());
    std::string exe_name;
    firewall.GetExeName(exe_name);
    LOG(WARNING) << "current user privilege:" << (g_userIsAdmin.load() ? " admin user" : " general user")
                 << ", current windows firewall status:" << (g_firewallEnabled.load() ? "open" : "close");
    if (g_userIsAdmin.load() && !firewall.AddApplication(exe_name, exe_name)) {
        LOG(ERROR) << " use admin privilege user add exe to whitelist failed, current exename:" << exe_name;
    }

    dev_list_.reset(new ZqDeviceInfo[kSmallListSize]());
    dev_list_capacity_ = kSmallListSize;

    stop_.store(false);
    inactive_thread_ = std::thread(&DeviceManager::check_inactive_thread, this);
}

DeviceManager::~DeviceManager() {
    if (g_inheritedByChild.load() && g_theInstance.load() == this) {
        // A child made by fork() that made no call: the threads the members
        // name are not this process's and the cameras are the parent's.
        // Nothing is closed, joined or deleted.
        LeaveEverything();
        MarkLibraryEnded();
        return;
    }
    {
        MutexLock lock(stop_mutex_);
        stop_.store(true);
    }
    stop_cv_.notify_all();
    JoinThread(inactive_thread_);
    // A search still receiving files into this object: wait for it.
    JoinSearchThreads();

    // Take everything out under the guards, then close and delete outside
    // them: closing can call back into the application.
    std::map<uint64_t, std::unique_ptr<InterfaceBase>> open;
    {
        ZQ_WriteGuard guard(dev_lock_);
        open.swap(open_devices_);
    }
    std::vector<std::unique_ptr<InterfaceBase>> all;
    for (auto& entry : open) {
        if (entry.second->IsOpened()) {
            entry.second->Close();
        }
        all.push_back(std::move(entry.second));
    }
    {
        ZQ_WriteGuard guard(closed_lock_);
        for (Parked& parked : closed_devices_) {
            all.push_back(std::move(parked.device));
        }
        closed_devices_.clear();
    }
    DeleteWhenUnused(all);
    // A call after this (from the application's atexit handler or static
    // destructor) finds no device and starts nothing: the object is gone.
    if (g_theInstance.load() == this) {
        MarkLibraryEnded();
    }
}

void DeviceManager::LeaveEverything() {
    struct Left {
        std::thread sweep;
        std::map<std::string, std::thread> searches;
        std::map<uint64_t, std::unique_ptr<InterfaceBase>> open;
        std::list<Parked> parked;
        std::unordered_map<std::string, std::shared_ptr<Ptp>> masters;
    };
    // Never freed (destroying it would join or close), and kept where a leak
    // check finds it.
    static Left* left = nullptr;
    left = new Left;
    left->sweep = std::move(inactive_thread_);
    {
        MutexLock lock(search_threads_mutex_);
        left->searches.swap(search_threads_);
    }
    {
        ZQ_WriteGuard guard(dev_lock_);
        left->open.swap(open_devices_);
    }
    {
        ZQ_WriteGuard guard(closed_lock_);
        left->parked.swap(closed_devices_);
    }
    {
        ZQ_WriteGuard guard(ptp_lock_);
        left->masters.swap(ptp_servers_);
    }
    // The parent's sweep (and any search that waited its turn) was waiting on
    // these: the copies count waiters that will never leave, and destroying
    // them would wait for those forever.  Made anew over the old ones.
    new (&stop_cv_) std::condition_variable;
    new (&search_turn_cv_) std::condition_variable;
}

void DeviceManager::DeleteWhenUnused(std::vector<std::unique_ptr<InterfaceBase>>& devices) {
    // A call another thread began before the end (the close has ended its
    // waits) finishes first.  One that runs on past the limit (a callback
    // that does not return) keeps its interface: the process is ending, and
    // a leak there is better than a call on freed memory.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kUnloadWaitSeconds);
    bool told = false;
    while (true) {
        std::size_t in_use = 0;
        for (auto& device : devices) {
            if (device != nullptr && !DeviceRef::InUse(device.get(), true)) {
                device.reset();
            }
            in_use += device != nullptr ? 1 : 0;
        }
        if (in_use == 0) {
            return;
        }
        if (std::chrono::steady_clock::now() >= limit) {
            LOG(ERROR) << " DeviceManager end: " << in_use << " interfaces still have calls in flight, not deleted";
            for (auto& device : devices) {
                (void)device.release();
            }
            return;
        }
        if (!told) {
            LOG(WARNING) << " DeviceManager end waits for calls in flight on " << in_use << " interfaces";
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DeviceRef DeviceManager::GetDevice(const uint64_t& handle) {
    if (LibraryEnded()) {
        return DeviceRef(nullptr);
    }
    ZQ_ReadGuard guard(dev_lock_);
    auto found = open_devices_.find(handle);
    // Marked while the guard is held: a park waits for the guard, so a sweep
    // after it sees the mark.
    return DeviceRef(found == open_devices_.end() ? nullptr : found->second.get());
}

void DeviceManager::SetPrivilege(const uint64_t& handle, int value) {
    if (LibraryEnded()) {
        return;
    }
    {
        MutexLock lock(privilege_mutex_);
        privileges_[handle] = value;
    }
    LOG(INFO) << "handle:" << handle << " privilege value " << PrivilegeForLog(value);
}

bool DeviceManager::GetPrivilege(const uint64_t& handle, int& value) {
    MutexLock lock(privilege_mutex_);
    auto found = privileges_.find(handle);
    if (found == privileges_.end()) {
        return false;
    }
    value = found->second;
    return true;
}

std::string DeviceManager::GetDevLastError(const uint64_t& handle) {
    const DeviceRef device = GetDevice(handle);
    return device ? device->GetLastError() : NotFoundText(handle);
}

ZQ_STATE DeviceManager::GetDevLastErrorCode(const uint64_t& handle, int* code) {
    if (code == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    const DeviceRef device = GetDevice(handle);
    if (!device) {
        LOG(ERROR) << NotFoundText(handle);
        return ZQ_E_DEVICE_NOT_FOUND;
    }
    *code = device->GetLastErrorCode();
    return ZQ_SUCCESS;
}

std::unique_ptr<InterfaceBase> DeviceManager::CreateInterface(ZQ_DEVICE_TYPE type) {
    InterfaceFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = FactoryStorage();
    }
    return factory(type);
}

InterfaceFactory DeviceManager::SetInterfaceFactory(InterfaceFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    InterfaceFactory previous = std::move(FactoryStorage());
    FactoryStorage() = factory ? std::move(factory) : InterfaceFactory(MakeFamilyInterface);
    return previous;
}

bool DeviceManager::RegisterDevice(const uint64_t& handle, std::unique_ptr<InterfaceBase>& device) {
    if (!device) {
        return false;
    }
    ZQ_WriteGuard guard(dev_lock_);
    // try_emplace: a handle already registered leaves `device` untouched
    // (emplace may move it into a node it then destroys).
    return open_devices_.try_emplace(handle, std::move(device)).second;
}

bool DeviceManager::ParkDevice(const uint64_t& handle, const InterfaceBase* expected, bool closing) {
    std::unique_ptr<InterfaceBase> device;
    {
        ZQ_WriteGuard guard(dev_lock_);
        auto found = open_devices_.find(handle);
        if (found == open_devices_.end() || (expected != nullptr && found->second.get() != expected)) {
            return false;
        }
        device = std::move(found->second);
        open_devices_.erase(found);
    }
    // Another thread may still be inside an export on this object: the sweep
    // deletes it only once it has been parked long enough, by the steady
    // clock, and no call is in flight on it.  The wall-clock stamp is only
    // reported.
    device->SetInactiveTime(WallSeconds());
    const auto since = std::chrono::steady_clock::now();
    ZQ_WriteGuard guard(closed_lock_);
    closed_devices_.push_back(Parked{std::move(device), since, handle, closing ? 1 : 0});
    return true;
}

DeviceRef DeviceManager::GetClosing(const uint64_t& handle) {
    ZQ_ReadGuard guard(closed_lock_);
    for (auto it = closed_devices_.rbegin(); it != closed_devices_.rend(); ++it) {
        if (it->handle == handle && it->closes > 0 && it->device != nullptr) {
            // Marked while the guard is held: a sweep, which takes it for
            // writing, sees the mark.
            return DeviceRef(it->device.get());
        }
    }
    return DeviceRef(nullptr);
}

void DeviceManager::EndParkedClose(const InterfaceBase* device) {
    ZQ_WriteGuard guard(closed_lock_);
    for (Parked& parked : closed_devices_) {
        if (parked.device.get() == device && parked.closes > 0) {
            --parked.closes;
            return;
        }
    }
}

std::size_t DeviceManager::SweepOnce(std::chrono::steady_clock::time_point now) {
    std::vector<std::unique_ptr<InterfaceBase>> expired;
    {
        ZQ_WriteGuard guard(closed_lock_);
        for (auto it = closed_devices_.begin(); it != closed_devices_.end();) {
            InterfaceBase* device = it->device.get();
            if (device != nullptr && !device->IsOpened() &&
                now - it->since > std::chrono::seconds(kInactiveLimitSeconds) && !DeviceRef::InUse(device)) {
                expired.push_back(std::move(it->device));
                it = closed_devices_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Deleted outside the guard: a destructor may call back into the application.
    const std::size_t count = expired.size();
    expired.clear();
    return count;
}

std::size_t DeviceManager::ParkedCount() {
    ZQ_ReadGuard guard(closed_lock_);
    return closed_devices_.size();
}

std::size_t DeviceManager::OpenCount() {
    ZQ_ReadGuard guard(dev_lock_);
    return open_devices_.size();
}

void DeviceManager::check_inactive_thread() {
    const auto period = std::chrono::seconds(kSweepPeriodSeconds);
    auto next_pass = std::chrono::steady_clock::now() + period;
    while (true) {
        {
            MutexLock lock(stop_mutex_);
            if (stop_cv_.wait_until(lock.native(), next_pass, [this] { return stop_.load(); })) {
                break;
            }
        }
        // Each pass is due one period after the previous one began.
        next_pass += period;
        SweepOnce(std::chrono::steady_clock::now());
    }
    LOG(INFO) << " DeviceManager check_inactive_thread exit";
}

}  // namespace FQAPI
