// The abstract per-camera device interface behind every exported per-device
// call.  One object per open camera; the device manager owns it, parks it at
// close and deletes it later.  Each family overrides what it supports; the
// rest keeps the defaults (ZQ_ERROR, false, or nothing).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/manager/device_info.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

class InterfaceBase {
public:
    InterfaceBase() = default;
    InterfaceBase(const InterfaceBase&) = delete;
    InterfaceBase& operator=(const InterfaceBase&) = delete;

    // Operations in slot order.
    virtual ~InterfaceBase();
    virtual bool GetDeviceInfo(DeviceInfo& info);
    virtual ZQ_STATE OpenDevice(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip,
                                bool flag, int privilege);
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

    // The camera tag every log line about this device begins with.
    const std::string& DeviceName() const { return device_name_; }

    // Not virtual: the device manager records when the object was closed,
    // so its sweep deletes only objects closed long enough ago.
    void SetInactiveTime(int64_t seconds_since_1970) { inactive_time_.store(seconds_since_1970); }

protected:
    // Every change of the camera's state: under status_mutex_, record it and,
    // with a callback set, stamp the time and call it.
    void ReportStatus(int state);
    // Stores the callback and calls it once with the current state
    // (3 reconnecting, 2 streaming, 1 open, 0 closed).
    void StoreStatusCallback(ZqCameraStatusCallback callback, void* user);
    void ClearStatusCallback();
    // The state a newly registered status callback is told.
    int CurrentStatus();
    // The text GetLastError hands out; written and read under its own lock.
    void SetLastError(const std::string& text);

    std::string device_name_;
    int32_t device_type_ = 0;
    std::string param_path_;       // only under param_path_mutex_
    std::mutex param_path_mutex_;  // a family may hold it for its whole SetParamPath
    std::string json_conf_;
    std::string param_capability_json_;
    std::string func_capability_json_;
    std::atomic<bool> is_connected_{true};
    std::atomic<int32_t> partition_error_count_{0};
    std::map<int32_t, ZqIntValueInfo> int_capability_;
    std::map<int32_t, ZqFloatValueInfo> float_capability_;
    std::map<int32_t, int32_t> bool_cmd_support_;
    std::mutex int_mutex_;
    std::mutex float_mutex_;
    std::mutex bool_cmd_mutex_;
    FrameInfo frame_info_{};
    FrameExtInfo frame_ext_info_{};
    FrameDataInfo dtof_data_info_{};
    ZqFrameCallback frame_callback_ = nullptr;
    void* frame_user_ = nullptr;
    // Recursive: a status callback may close its own device, whose close
    // reports status 0 on the same thread.
    std::recursive_mutex status_mutex_;
    CameraStatus camera_status_{};
    ZqCameraStatusCallback status_callback_ = nullptr;
    void* status_user_ = nullptr;
    std::atomic<int64_t> inactive_time_{0};

private:
    std::mutex last_error_mutex_;
    std::string last_error_ = "success, no error.";
};

}  // namespace FQAPI
