// The process-wide device manager: the registry of open device interfaces by
// handle, the parked (closed) interfaces and the sweep that deletes them, the
// per-handle privilege values and the time-sync masters.  Discovery, open,
// close and force IP live in sibling files (device_manager_*.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "api/manager/interface_base.h"
#include "api/manager/zq_rwlock.h"
#include "include/zq_camera_api.h"

class Ptp;

namespace FQAPI {

// Written once by the manager's constructor; the GigE stream receiver reads
// them to explain empty stream data.
extern std::atomic<bool> g_firewallEnabled;
extern std::atomic<bool> g_userIsAdmin;

// Makes the device interface of a camera family, closed; null when no family
// is available for the type.
using InterfaceFactory = std::function<std::unique_ptr<InterfaceBase>(ZQ_DEVICE_TYPE type)>;

// A privilege value as it may appear in a log line: its upper bits carry a
// switch-over key, so only the low 16 bits are shown.
std::string PrivilegeForLog(int value);

class DeviceManager {
public:
    // An interface parked for longer than this (wall-clock seconds) is deleted
    // by the next sweep pass; passes run this often (steady clock).
    static constexpr int64_t kInactiveLimitSeconds = 120;
    static constexpr int64_t kSweepPeriodSeconds = 120;

    // The one instance, made by the first caller (concurrent first callers
    // wait for it) and destroyed at unload.
    static DeviceManager& GetInstance();

    // Only GetInstance makes the process's manager; tests make their own to
    // watch a whole life cycle.
    DeviceManager();
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // The interface registered under `handle`, or null.  The pointer stays
    // valid after the lookup: a closed interface is parked, and only deleted
    // when it has been closed for more than kInactiveLimitSeconds.
    InterfaceBase* GetDevice(const uint64_t& handle);

    // Stores the control-privilege value for a handle (open or not); the
    // next open of that handle uses it.
    void SetPrivilege(const uint64_t& handle, int value);
    // The stored value; false when none was set.
    bool GetPrivilege(const uint64_t& handle, int& value);

    // The device's last-error text, or "not found device, please check,
    // uniqueid:" + handle.
    std::string GetDevLastError(const uint64_t& handle);
    // -4 for a null code, -15 (logged) for a handle that is not open, else 0
    // with the device's last error code in *code.
    ZQ_STATE GetDevLastErrorCode(const uint64_t& handle, int* code);

    // --- for open and close -------------------------------------------------

    // A new, closed interface for the device type from the current factory.
    std::unique_ptr<InterfaceBase> CreateInterface(ZQ_DEVICE_TYPE type);
    // Enters `device` under `handle` and takes it; false (device left with
    // the caller) when the handle is already registered.
    bool RegisterDevice(const uint64_t& handle, std::unique_ptr<InterfaceBase>& device);
    // Moves the interface of `handle` from the open table to the parked list,
    // stamped with the current time as its inactive time.  The caller has
    // closed it.  False when the handle is not registered.
    bool ParkDevice(const uint64_t& handle);

    // --- seams --------------------------------------------------------------

    // Replaces the process-wide factory (null restores the families');
    // returns the one in place before.
    static InterfaceFactory SetInterfaceFactory(InterfaceFactory factory);
    // One sweep pass as of `now_seconds` (seconds since 1970): deletes the
    // parked interfaces that report themselves closed and whose inactive time
    // lies more than kInactiveLimitSeconds before it.  Returns how many.
    std::size_t SweepOnce(int64_t now_seconds);
    std::size_t ParkedCount();
    std::size_t OpenCount();

private:
    void check_inactive_thread();

    ZQ_RWLock dev_lock_;
    std::map<uint64_t, std::unique_ptr<InterfaceBase>> open_devices_;
    ZQ_RWLock closed_lock_;
    std::list<std::unique_ptr<InterfaceBase>> closed_devices_;
    std::mutex privilege_mutex_;
    std::map<uint64_t, int32_t> privileges_;
    std::atomic<bool> stop_{false};
    std::mutex stop_mutex_;  // with stop_cv_: wakes the sweep at once on stop
    std::condition_variable stop_cv_;
    std::thread inactive_thread_;
    ZQ_RWLock ptp_lock_;
    std::unordered_map<std::string, std::shared_ptr<Ptp>> ptp_servers_;
};

}  // namespace FQAPI
