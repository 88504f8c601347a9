// The process-wide device manager: the registry of open device interfaces by
// handle, the parked (closed) interfaces and the sweep that deletes them, the
// per-handle privilege values and the time-sync masters.  Discovery, open,
// close and force IP live in sibling files (device_manager_*.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/common/thread_safety.h"
#include "api/manager/device_ref.h"
#include "api/manager/device_table_lock.h"
#include "api/manager/device_types.h"
#include "api/manager/interface_base.h"
#include "api/manager/zq_rwlock.h"
#include "include/zq_camera_api.h"

class Ptp;
class SocketUdp;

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

// New network settings and identity of a camera, as SetCameraInfo takes them.
struct CameraSettings {
    std::string ip, netmask, gateway, mac, serial_number, camera_id;
};

// A family's SetCameraInfo: `device` is the open camera's interface, or null
// for a camera that is not open and known only from its discovered `record`
// (for an open camera, `record` is what the interface reports of itself).
using CameraInfoSetter =
    std::function<ZQ_STATE(InterfaceBase* device, const DeviceInfo& record, const CameraSettings& settings)>;

class DeviceManager {
public:
    // An interface parked for longer than this (steady-clock seconds: a step
    // of the wall clock changes nothing) is deleted by the next sweep pass;
    // passes run this often.
    static constexpr int64_t kInactiveLimitSeconds = 120;
    static constexpr int64_t kSweepPeriodSeconds = 120;
    // How long the manager's end waits for calls still in flight on the
    // interfaces it deletes.
    static constexpr int64_t kUnloadWaitSeconds = 10;

    // The one instance, made by the first caller (concurrent first callers
    // wait for it) and destroyed at unload.
    static DeviceManager& GetInstance();

    // Only GetInstance makes the process's manager; tests make their own to
    // watch a whole life cycle.
    DeviceManager();
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // The interface registered under `handle`, or none.  It stays valid for
    // as long as the DeviceRef lives, also when another thread closes it
    // meanwhile: a closed interface is parked, and deleted only once it has
    // been closed for more than kInactiveLimitSeconds and no DeviceRef of
    // any thread names it.
    DeviceRef GetDevice(const uint64_t& handle);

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

    // --- discovery ------------------------------------------------------------

    // Searches every local network (an empty target) or one address from
    // every local address: `selector` 0 both families, 3956 GVCP only, 8088
    // the second family only.  Takes 500 ms; then what was found is the list.
    // One search runs at a time, from its clear to its result: a call that
    // finds one of the same target and selector running takes its result
    // (`clear` only), any other waits for it first (at most
    // kSearchQueueWaitMs, then it leaves the list as it is).
    void MultiThreadSearch(const std::string& target, int selector, std::string& last_error, bool clear);
    // The public list of the last search (at most 100, in handle order) in
    // memory the manager keeps; the count 0 and the list untouched when none.
    // `copy`, when given, receives the records as well.
    void GetDevlist(ZqDeviceInfo** list, int* count, std::vector<ZqDeviceInfo>* copy = nullptr);
    // The receive callback of the search sockets; `user` is the search
    // context text (MakeSearchContext).  A context of default type 0 takes
    // FORCEIP_ACKs of any pending force IP and answers true for a matched one
    // (a force IP's own wait takes only its own, see BroadCastForceIp).
    bool onRecvMessage(const char* ip, const char* data, int& len, SocketUdp* socket, void* user);
    // Waits for every search thread still receiving, and joins them all
    // (the destructor does; so can a caller that wants none left behind).
    void JoinSearchThreads();
    // A DISCOVERY_ACK into `info`, with the warning for a new type code.
    bool deal_dev_search_result_gige(const char* data, int len, DeviceInfo& info, const std::string& local_ip,
                                     int default_type);

    // --- open and close ---------------------------------------------------------

    // Opens the camera at `address` ("ip" or "ip:port") as `type` (0: the
    // discovered record's type, written back) and registers it; `info`
    // receives its record on success.  `error_text` is the open's last-error
    // text.  `picked`: the handle of the list entry the application chose;
    // its record is the one opened, and the open fails when another listed
    // camera answers at the address.
    ZQ_STATE OpenDev(const char* address, ZQ_DEVICE_TYPE& type, std::string& error_text, DeviceInfo& info,
                     std::optional<uint64_t> picked = std::nullopt);
    // Parks the interface, stops its local address's time-sync master and
    // then closes it (out of the table first: an open meanwhile makes a new
    // interface rather than reopen the closing one).  Always 0.
    ZQ_STATE CloseDev(const uint64_t& handle);

    // --- camera network settings ------------------------------------------------

    ZQ_STATE SetCameraProp(const uint64_t& handle, ZqDeviceInfo& values, std::string text, bool flag);
    // Force IP of a camera that is not open, from its discovered record.
    ZQ_STATE BroadCastForceIp(const uint64_t& handle, std::string ip, std::string netmask, std::string gateway);
    // The last completed search's record of `handle`; false, `record` as it
    // was, when that search did not find it.
    bool FoundRecord(const uint64_t& handle, DeviceInfo& record) EXCLUDES(search_mutex_);
    // The family of the device's type (kFamilyGige without a device).
    static int GetDeviceFamily(InterfaceBase* device);

    // --- for open and close -------------------------------------------------

    // A new, closed interface for the device type from the current factory.
    std::unique_ptr<InterfaceBase> CreateInterface(ZQ_DEVICE_TYPE type);
    // Enters `device` under `handle` and takes it; false (device left with
    // the caller) when the handle is already registered.
    bool RegisterDevice(const uint64_t& handle, std::unique_ptr<InterfaceBase>& device);
    // Moves the interface of `handle` from the open table to the parked list,
    // noting the steady clock for the sweep and stamping the wall clock as
    // its inactive time (what callers are told).  The caller closes it
    // (after parking it; the sweep spares an interface still open).
    // False when the handle is not registered (or, with `expected`,
    // registered to another object).  With `closing`, the caller's close of
    // it counts as under way until EndParkedClose.
    bool ParkDevice(const uint64_t& handle, const InterfaceBase* expected = nullptr, bool closing = false);

    // --- seams --------------------------------------------------------------

    // Replaces the process-wide factory (null restores the families');
    // returns the one in place before.
    static InterfaceFactory SetInterfaceFactory(InterfaceFactory factory);
    // Replaces a family's SetCameraInfo (kFamilyGige or kFamilySecond; null
    // restores the default); returns the one in place before.  The second
    // family's default sends "TRSET" (api/tovrik/tovrik_ip_change.h); the
    // GigE family's answers -2 until its interface provides one.
    static CameraInfoSetter SetCameraInfoSetter(int family, CameraInfoSetter setter);
    // The time-sync master of a local address, or null.
    std::shared_ptr<Ptp> GetPtpServer(const std::string& local_ip);
    // The records of the last search, and a way to set them without one.
    std::map<uint64_t, DeviceInfo> FoundDevices();
    void SetFoundDevices(std::map<uint64_t, DeviceInfo> devices);
    // How many force IPs run now.
    int ForceIpsRunning() const { return force_ips_running_.load(); }
    // One sweep pass as of `now` on the steady clock: deletes the parked
    // interfaces that report themselves closed, were parked more than
    // kInactiveLimitSeconds before it and have no call in flight (those go
    // at a later pass).  Returns how many.
    std::size_t SweepOnce(std::chrono::steady_clock::time_point now);
    std::size_t ParkedCount();
    std::size_t OpenCount();

    static constexpr int kMaxListedDevices = 100;
    static constexpr int kSmallListSize = 50;
    // Records a search files at most: replies of further devices are dropped
    // and counted, so any sender can cost only this much memory.  Well above
    // kMaxListedDevices, so a list of more than 100 is still told apart.
    static constexpr std::size_t kMaxSearchRecords = 1024;
    // How long a search waits for the ones under way (each about 530 ms).
    static constexpr int64_t kSearchQueueWaitMs = 3000;

private:
    // A force IP waiting for its acknowledgement.
    struct PendingForceIp {
        uint16_t request_id = 0;  // of the last FORCEIP_CMD sent; 0 before the first
        std::string old_ip, new_ip;
        bool acknowledged = false;
    };

    void check_inactive_thread();
    // Deletes each interface once no other thread's call is in flight on it;
    // at most kUnloadWaitSeconds, then leaves the rest undeleted.
    void DeleteWhenUnused(std::vector<std::unique_ptr<InterfaceBase>>& devices);
    // In a child made by fork(): the parent's threads, interfaces and
    // time-sync masters are moved out and never destroyed (destroying them
    // would join threads that are not there or close the parent's cameras).
    void LeaveEverything();
    // LeaveEverything, once, on the child's first use of the manager (the
    // child has no sweep).
    void AdoptAfterFork();
    // The turn of one search: false when the call took the result of the
    // search under way (or found no turn in time, told in `last_error`) and
    // runs none itself.
    bool BeginSearch(const std::string& target, int selector, bool clear, std::string& last_error);
    void EndSearch();
    void RunSearch(const std::string& target, int selector, bool clear);
    void search_thread(std::string local_ip, std::string adapter_value, std::string target, int selector);
    void FileFound(DeviceInfo& info);
    // Marks the pending force IP a FORCEIP_ACK answers; true when that is
    // `own` (any, for null).
    bool OnForceIpAck(const char* ip, const uint8_t* data, size_t size, const PendingForceIp* own);
    // Starts the time-sync master of `local_ip` unless there is one, the
    // address is a loopback one or the open carries a privilege value.
    void StartTimeSync(const std::string& local_ip, const std::string& camera_ip, int privilege);
    void StopTimeSync(const std::string& local_ip);
    // The handle of an open interface whose camera is at `ip` (and `port`,
    // for the second family), if any.
    std::optional<uint64_t> OpenHandleAt(const std::string& ip, int port);
    ZQ_STATE OpenRegistered(InterfaceBase* device, const std::string& ip, int port, ZQ_DEVICE_TYPE& type,
                            std::string& local_ip, const DeviceInfo& found, int privilege, bool picked,
                            std::string& error_text, DeviceInfo& info);
    ZQ_STATE OpenNew(const std::string& ip, int port, ZQ_DEVICE_TYPE& type, std::string& local_ip,
                     const DeviceInfo& found, int privilege, bool picked, std::string& error_text, DeviceInfo& info);
    // True when another record of the last search than `picked` has `handle`.
    bool ListedOtherThan(uint64_t handle, uint64_t picked);

    // Discovery: search_mutex_ guards found_devices_, search_devices_,
    // search_dropped_, force_ip_pending_, dev_num_ and dev_list_.
    const int local_port_ = 9800;
    SharedMutex search_mutex_;
    std::map<uint64_t, DeviceInfo> found_devices_ GUARDED_BY(search_mutex_);   // the last completed search
    std::map<uint64_t, DeviceInfo> search_devices_ GUARDED_BY(search_mutex_);  // filed by the running search
    uint64_t search_dropped_ GUARDED_BY(search_mutex_) = 0;                    // replies dropped at kMaxSearchRecords
    std::list<PendingForceIp> force_ip_pending_ GUARDED_BY(search_mutex_);
    std::atomic<int> force_ips_running_{0};
    int dev_num_ GUARDED_BY(search_mutex_) = 0;
    std::shared_ptr<ZqDeviceInfo[]> dev_list_ GUARDED_BY(search_mutex_);
    int dev_list_capacity_ GUARDED_BY(search_mutex_) = 0;
    // One search at a time: its target and selector, and the searches begun
    // and ended (a call that takes a running search's result waits for its
    // number to end).
    Mutex search_turn_mutex_;
    std::condition_variable search_turn_cv_;
    bool search_running_ GUARDED_BY(search_turn_mutex_) = false;
    std::string running_target_ GUARDED_BY(search_turn_mutex_);
    int running_selector_ GUARDED_BY(search_turn_mutex_) = 0;
    uint64_t searches_begun_ GUARDED_BY(search_turn_mutex_) = 0;
    uint64_t searches_ended_ GUARDED_BY(search_turn_mutex_) = 0;
    Mutex search_threads_mutex_;  // from the lookup of a thread to the storing of its successor
    std::map<std::string, std::thread> search_threads_ GUARDED_BY(search_threads_mutex_);

    DeviceTableLock dev_lock_;
    std::map<uint64_t, std::unique_ptr<InterfaceBase>> open_devices_ GUARDED_BY(dev_lock_);
    struct Parked {
        std::unique_ptr<InterfaceBase> device;
        std::chrono::steady_clock::time_point since;
        uint64_t handle = 0;
        int closes = 0;  // 1 while the close that parked it runs (for good when made inside a callback)
    };
    // The interface a close of `handle` parked and still closes, or none;
    // a close of the handle that comes meanwhile closes it as well, so that
    // it waits for that close as one that found it open does.
    DeviceRef GetClosing(const uint64_t& handle);
    void EndParkedClose(const InterfaceBase* device);
    ZQ_RWLock closed_lock_;
    std::list<Parked> closed_devices_ GUARDED_BY(closed_lock_);
    Mutex privilege_mutex_;
    std::map<uint64_t, int32_t> privileges_ GUARDED_BY(privilege_mutex_);
    std::atomic<bool> stop_{false};
    Mutex stop_mutex_;  // with stop_cv_: wakes the sweep at once on stop
    std::condition_variable stop_cv_;
    std::thread inactive_thread_;
    ZQ_RWLock ptp_lock_;
    std::unordered_map<std::string, std::shared_ptr<Ptp>> ptp_servers_ GUARDED_BY(ptp_lock_);
};

}  // namespace FQAPI
