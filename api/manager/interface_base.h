// The abstract per-camera device interface behind every exported per-device
// call.  One object per open camera; the device manager owns it, parks it at
// close and deletes it later.  Each family overrides what it supports; the
// rest keeps the defaults (ZQ_ERROR, false, or nothing).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/thread_safety.h"
#include "api/manager/device_info.h"
#include "api/manager/status_reports.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

class InterfaceBase {
public:
    InterfaceBase();
    InterfaceBase(const InterfaceBase&) = delete;
    InterfaceBase& operator=(const InterfaceBase&) = delete;

    // Operations in slot order.
    virtual ~InterfaceBase();
    virtual bool GetDeviceInfo(DeviceInfo& info);
    virtual ZQ_STATE OpenDevice(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip, bool flag,
                                int privilege);
    virtual void Close();
    virtual ZQ_STATE Start();
    virtual void Stop();
    virtual bool IsOpened();
    virtual bool IsStarted();
    virtual ZQ_STATE SetIntValue(int id, int value);
    virtual ZQ_STATE GetIntValue(int id, ZqIntValueInfo* value, bool option);
    virtual ZQ_STATE SetFloatValue(int id, float value);
    virtual ZQ_STATE GetFloatValue(int id, ZqFloatValueInfo* value, bool option);
    virtual ZQ_STATE SetBoolValue(int id, bool value);
    virtual ZQ_STATE GetBoolValue(int id, bool* value, bool option);
    virtual ZQ_STATE SetStringValue(int id, const char* value);
    virtual ZQ_STATE GetStringValue(int id, char** value);
    virtual ZQ_STATE GetPtrValue(int id, void** value);
    virtual ZQ_STATE SetCmd(int id);
    virtual ZQ_STATE SetRoIOffset(int offset_x, int offset_y, int width, int height, int fifth);
    virtual ZQ_STATE SpecialControl(const std::string& command, void* value);
    virtual ZQ_STATE OperCustomReg(int rgb_or_tof, int write_or_read, unsigned int& addr, unsigned int& value);
    virtual ZQ_STATE OperCustomMem(int write_or_read, unsigned int start_addr, unsigned char** data,
                                   unsigned int& data_size, bool user_area);
    virtual ZQ_STATE UpLoadFiles(const std::vector<std::string>& files, ZQ_UPLOAD_FILE_TYPE type);
    virtual ZQ_STATE SaveXYZ(const std::string& path, int option);
    virtual bool RegistCallback(ZqFrameCallback callback, void* user);
    virtual void UnRegistCallback();
    virtual void RegisterStatusCallback(ZqCameraStatusCallback callback, void* user);
    virtual void UnRegisterStatusCallback();
    virtual bool RegisterIotDataCallback(ZqIotDataCallback callback, void* user);
    virtual void UnRegisterIotDataCallback();
    virtual bool SaveJsonConf();
    virtual bool IsConnected();
    virtual int GetDeviceType();
    // A copy: other threads may be writing the text meanwhile.
    virtual std::string GetLastError();
    virtual int GetLastErrorCode();
    virtual int64_t GetInactiveTime();
    virtual ZQ_STATE SetParamPath(const std::string& path);
    // After a successful open the device manager hands the family the
    // discovered camera id, MAC text and handle (empty and 0 for a camera
    // that was not discovered).  Only the second family keeps them; the
    // default does nothing.
    virtual void SetDeviceInfo(const std::string& camera_id, const std::string& mac, uint64_t handle);
    // FqReadUserData: `data_size` bytes of a custom area into the caller's
    // `data`, written only on success.  The default copies out of the buffer
    // OperCustomMem hands out; a family whose buffer another thread's read
    // may replace meanwhile copies under its own lock instead.
    virtual ZQ_STATE ReadCustomMem(unsigned int start_addr, unsigned char* data, unsigned int data_size,
                                   bool user_area);

    // The camera tag every log line about this device begins with.  Read
    // without a lock on every path, the per-frame ones too: a name is never
    // changed (a rename points at a string of its own), and freed only once
    // kKeptDeviceNames other names were given after it.  So the reference is
    // for the statement that reads it (a log line, a copy); keep a copy
    // for longer.
    const std::string& DeviceName() const { return *device_name_.load(std::memory_order_acquire); }
    // The names kept for readers: the current one and those given last
    // before it (the name may come from the camera, which can change it at
    // every reconnect).
    static constexpr size_t kKeptDeviceNames = 16;

    // Not virtual: the device manager records when the object was closed,
    // so its sweep deletes only objects closed long enough ago.
    void SetInactiveTime(int64_t seconds_since_1970) { inactive_time_.store(seconds_since_1970); }

protected:
    // The status callback and its reports (status_reports.h: in order, the
    // callback run with no lock held).
    // Every change of the camera's state: recorded and, with a callback set,
    // stamped and made.  Call it holding no library lock.
    void ReportStatus(int state);
    // The same in steps, for a family that records a change under its own
    // lock: PostStatus (and DropStatusCallback) there, then, once every lock
    // is let go, DeliverStatus (or SettleStatus after a drop).
    void PostStatus(int state) { status_.Post(state); }
    void DeliverStatus() { status_.Deliver(); }
    void DropStatusCallback() { status_.Drop(); }
    void SettleStatus() { status_.Settle(); }
    // Stores the callback and tells it the state StatusForRegistration gives,
    // asked so that no report falls in between.
    void StoreStatusCallback(ZqCameraStatusCallback callback, void* user);
    // Removes the callback; returns once the calls already posted to it are
    // made (at once from inside an application callback).
    void ClearStatusCallback();
    // The state a newly registered status callback is told (3 reconnecting,
    // 2 streaming, 1 open, 0 closed).  Asked while reports wait: it must take
    // no lock a report may be made under.
    virtual int StatusForRegistration();
    // The same state, asked anywhere.
    int CurrentStatus();
    // The text GetLastError hands out; written and read under its own lock.
    void SetLastError(const std::string& text);

    // Gives the device its camera tag (an open, or the refresh after one).
    void SetDeviceName(const std::string& name) EXCLUDES(device_names_mutex_);
    // How many names are kept (at most kKeptDeviceNames).
    size_t KeptDeviceNameCount() EXCLUDES(device_names_mutex_);
    // Written by an open and by the refresh after a reconnect while the
    // frame pipeline reads it.
    std::atomic<int32_t> device_type_{0};
    Mutex param_path_mutex_;  // a family may hold it for its whole SetParamPath
    std::string param_path_ GUARDED_BY(param_path_mutex_);
    // The capability tables and documents, the frame record and the frame
    // callback are each family's own, beside the lock that guards them.
    std::atomic<bool> is_connected_{true};
    std::atomic<int32_t> partition_error_count_{0};
    StatusReports status_{this};
    std::atomic<int64_t> inactive_time_{0};

private:
    // The names given last, each once, oldest first; the current one is
    // the last (a name given again while kept moves there), so the one a
    // new name pushes out is never the current one.
    Mutex device_names_mutex_;
    std::vector<std::unique_ptr<const std::string>> device_names_ GUARDED_BY(device_names_mutex_);
    std::atomic<const std::string*> device_name_;

    Mutex last_error_mutex_;
    std::string last_error_ GUARDED_BY(last_error_mutex_) = "success, no error.";
};

}  // namespace FQAPI
