// A scripted device interface: every operation records its call and answers
// what the test set.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "api/manager/interface_base.h"

namespace zqtest {

// Plays a device for manager tests. A test fills in the script fields, hands the fake over, and
// later reads back what arrived through Calls() and Written(). Most overrides funnel into
// Record(), which runs on_call, turns the call into one line of text, appends it under the mutex
// and returns the scripted result. Apart from the atomics opened and closes, the script fields are
// plain members, so set them before another thread can call in. The second type,
// ForgetDevicesAtEnd, clears the process-wide manager when a test's scope ends.
class FakeInterface : public FQAPI::InterfaceBase {
public:
    // The counter is borrowed and must outlive the fake. It lets a test see the deletion after it
    // has given the object away; null turns the counting off.
    explicit FakeInterface(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~FakeInterface() override {
        if (destroyed_ != nullptr) {
            destroyed_->fetch_add(1);
        }
    }

    // Script.
    ZQ_STATE result = ZQ_SUCCESS;  // every ZQ_STATE operation
    bool bool_result = false;      // every bool operation
    int error_code = 0;
    // Starts true, so a fake that is registered without going through OpenDevice already reports
    // itself open.
    std::atomic<bool> opened{true};
    std::atomic<int> closes{0};
    // A read hands out a pointer into this vector, so don't resize it while a caller may still use
    // the data.
    std::vector<unsigned char> read_buffer;  // what a user-data read hands back
    // Takes effect only when read_buffer is not empty, because OperCustomMem applies it inside
    // that branch.
    unsigned int read_size_override = 0;     // a size the read reports, 0: leave it
    // Runs before the mutex is taken and before the call is stored. The hook may therefore block
    // or use Calls(), but it won't find the current call there yet.
    std::function<void()> on_call;           // runs at the start of every recorded call
    // Open: what OpenDevice answers (0 and 25 leave the interface open
    // unless open_opens is false) and the record GetDeviceInfo reports (none:
    // it answers false).
    ZQ_STATE open_result = ZQ_SUCCESS;
    bool open_opens = true;
    std::optional<FQAPI::DeviceInfo> device_info;
    std::function<void()> on_open;   // runs inside OpenDevice, before it answers
    std::function<void()> on_close;  // runs inside Close, once it reports itself closed

    void SetName(const std::string& name) { SetDeviceName(name); }
    void SetLastErrorText(const std::string& text) { SetLastError(text); }
    void SetDeviceType(int type) { device_type_ = type; }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    bool IsOpened() override { return opened.load(); }
    ZQ_STATE OpenDevice(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip, bool flag,
                        int privilege) override {
        Record("OpenDevice", ip, port, static_cast<int>(type), local_ip, flag, privilege);
        if (on_open) {
            on_open();
        }
        // A failing open doesn't clear the flag. As opened starts true, a test of a refused open
        // has to store false first.
        if ((open_result == ZQ_SUCCESS || open_result == ZQ_W_LOAD_DATAPROCESSLIB_ERROR) && open_opens) {
            opened.store(true);
        }
        return open_result;
    }
    // Not recorded, so such queries don't show up in Calls(). When it answers false, info is left
    // untouched.
    bool GetDeviceInfo(FQAPI::DeviceInfo& info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!device_info) {
            return false;
        }
        info = *device_info;
        return true;
    }
    // A repeated Close counts again: two calls give closes == 2. The counter and the flag change
    // before on_close, so a hook that blocks there holds a device that already reads as closed.
    void Close() override {
        Record("Close()");
        closes.fetch_add(1);
        opened.store(false);
        if (on_close) {
            on_close();
        }
    }
    ZQ_STATE Start() override { return Record("Start()"); }
    void Stop() override { Record("Stop()"); }
    ZQ_STATE SetIntValue(int id, int value) override { return Record("SetIntValue", id, value); }
    // Out-pointers are recorded as 1 or 0 for given or null, and nothing is written through them:
    // GetIntValue(5, &info, false) becomes "GetIntValue(5,1,0)".
    ZQ_STATE GetIntValue(int id, ZqIntValueInfo* value, bool option) override {
        return Record("GetIntValue", id, value != nullptr, option);
    }
    ZQ_STATE SetFloatValue(int id, float value) override { return Record("SetFloatValue", id, value); }
    ZQ_STATE GetFloatValue(int id, ZqFloatValueInfo* value, bool option) override {
        return Record("GetFloatValue", id, value != nullptr, option);
    }
    ZQ_STATE SetBoolValue(int id, bool value) override { return Record("SetBoolValue", id, value); }
    ZQ_STATE GetBoolValue(int id, bool* value, bool option) override {
        return Record("GetBoolValue", id, value != nullptr, option);
    }
    ZQ_STATE SetStringValue(int id, const char* value) override {
        // Streaming a null char pointer is undefined behaviour, hence the word "null", which looks
        // the same in the record as a real string "null".
        return Record("SetStringValue", id, value == nullptr ? "null" : value);
    }
    ZQ_STATE GetStringValue(int id, char** value) override { return Record("GetStringValue", id, value != nullptr); }
    ZQ_STATE GetPtrValue(int id, void** value) override { return Record("GetPtrValue", id, value != nullptr); }
    ZQ_STATE SetCmd(int id) override { return Record("SetCmd", id); }
    ZQ_STATE SetRoIOffset(int a, int b, int c, int d, int e) override { return Record("SetRoIOffset", a, b, c, d, e); }
    ZQ_STATE SpecialControl(const std::string& command, void* value) override {
        return Record("SpecialControl", command, value != nullptr);
    }
    ZQ_STATE OperCustomReg(int rgb_or_tof, int write_or_read, unsigned int& addr, unsigned int& value) override {
        return Record("OperCustomReg", rgb_or_tof, write_or_read, addr, value);
    }
    ZQ_STATE OperCustomMem(int write_or_read, unsigned int start_addr, unsigned char** data, unsigned int& data_size,
                           bool user_area) override {
        // Recorded before the branches below, so the text shows the size the caller passed in, not
        // read_size_override.
        const ZQ_STATE answer = Record("OperCustomMem", write_or_read, start_addr, data_size, user_area);
        // A write copies data_size bytes and replaces what an earlier write left, whatever result
        // is scripted.
        if (write_or_read == 1 && data != nullptr && *data != nullptr) {
            written_.assign(*data, *data + data_size);
        }
        // A read lends out the fake's own buffer, which the caller must not free. The buffer's
        // length is not reported by itself: with ten bytes in read_buffer and an override of 0,
        // data_size keeps the caller's value.
        if (write_or_read == 0 && data != nullptr && !read_buffer.empty()) {
            *data = read_buffer.data();
            if (read_size_override != 0) {
                data_size = read_size_override;
            }
        }
        return answer;
    }
    ZQ_STATE UpLoadFiles(const std::vector<std::string>& files, ZQ_UPLOAD_FILE_TYPE type) override {
        // Records the number of files and the first name only: {"a.bin", "b.bin"} with type 1
        // gives "UpLoadFiles(2,a.bin,1)".
        return Record("UpLoadFiles", files.size(), files.empty() ? "" : files.front(), static_cast<int>(type));
    }
    ZQ_STATE SaveXYZ(const std::string& path, int option) override { return Record("SaveXYZ", path, option); }
    // The callback isn't kept, so the fake never fires it. The user pointer is recorded as an
    // address, which can differ from run to run.
    bool RegistCallback(ZqFrameCallback callback, void* user) override {
        Record("RegistCallback", callback != nullptr, user);
        return bool_result;
    }
    void UnRegistCallback() override { Record("UnRegistCallback()"); }
    void RegisterStatusCallback(ZqCameraStatusCallback callback, void* user) override {
        Record("RegisterStatusCallback", callback != nullptr, user);
    }
    void UnRegisterStatusCallback() override { Record("UnRegisterStatusCallback()"); }
    bool RegisterIotDataCallback(ZqIotDataCallback callback, void* user) override {
        Record("RegisterIotDataCallback", callback != nullptr, user);
        return bool_result;
    }
    void UnRegisterIotDataCallback() override { Record("UnRegisterIotDataCallback()"); }
    bool SaveJsonConf() override {
        Record("SaveJsonConf()");
        return bool_result;
    }
    int GetLastErrorCode() override { return error_code; }
    void SetDeviceInfo(const std::string& camera_id, const std::string& mac, uint64_t handle) override {
        Record("SetDeviceInfo", camera_id, mac, handle);
    }
    ZQ_STATE SetParamPath(const std::string& path) override {
        Record("SetParamPath", path);
        return result;
    }

    std::vector<unsigned char> Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

private:
    // Builds the line that Calls() returns, for example "SetCmd(7)". With no arguments the
    // parentheses are skipped, which is why such callers pass them within the name, as in
    // "Stop()". Bools come out as 1 or 0.
    template <typename... Args>
    ZQ_STATE Record(const char* name, const Args&... args) {
        if (on_call) {
            on_call();
        }
        std::ostringstream text;
        text << name;
        if constexpr (sizeof...(args) > 0) {
            text << "(";
            // Empty for the first argument and a comma from then on, so no comma leads or trails.
            const char* separator = "";
            ((text << separator << args, separator = ","), ...);
            text << ")";
        }
        // Locked only now, after the hook and the formatting, so a blocked on_call doesn't hold up
        // Calls() on another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(text.str());
        return result;
    }

    std::atomic<int>* destroyed_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<unsigned char> written_;
};

// The device manager is one for the whole process: a test that registers
// or opens devices takes them out again when it ends (closed, parked and
// deleted, and the search list emptied), so the next test in the process
// finds the manager as a fresh process has it.
class ForgetDevicesAtEnd {
public:
    // Handles may be listed before they are registered. Declare the guard early in a test: locals
    // are destroyed in reverse, so its cleanup then runs after theirs.
    ForgetDevicesAtEnd(std::initializer_list<uint64_t> handles) : handles_(handles) {}
    void Add(uint64_t handle) { handles_.push_back(handle); }
    // A copy would run the cleanup a second time, at the end of its own scope.
    ForgetDevicesAtEnd(const ForgetDevicesAtEnd&) = delete;
    ForgetDevicesAtEnd& operator=(const ForgetDevicesAtEnd&) = delete;
    ~ForgetDevicesAtEnd() {
        FQAPI::DeviceManager& manager = FQAPI::DeviceManager::GetInstance();
        // The closing has to come before the sweep below, which removes closed interfaces. The
        // sweep is told the time, so nothing has to wait for it.
        for (uint64_t handle : handles_) {
            manager.CloseDev(handle);
        }
        manager.SetFoundDevices({});
        // Far past the parking time, so every closed interface goes.
        manager.SweepOnce(std::chrono::steady_clock::now() + std::chrono::hours(24));
    }

private:
    std::vector<uint64_t> handles_;
};

}  // namespace zqtest
