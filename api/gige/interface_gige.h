// FQAPI::InterfaceGige: the device interface of the main (GigE) family.  The
// device manager makes one per open; it owns one FQAPI::DeviceGige per open
// (the connection), loads the camera's capability tables from the documents
// the camera keeps and runs the frame thread.  One class over several source
// files, one per concern:
//   interface_gige.cpp             construction, the reset before an open,
//                                  open and the refresh after it, close, the
//                                  device record, the reconnect reports
//   interface_gige_capability.cpp  the three capability tables and their documents
//   interface_gige_features.cpp    the common feature write, sensor-register
//                                  and custom-memory access
//   interface_gige_files.cpp       uploads, the firmware, downloads, the
//                                  documents and texts kept in camera memory,
//                                  the configuration file, the parameter folder
//   interface_gige_frames.cpp      the frame thread
//   interface_gige_process.cpp     image sizes and the processing set-up
//
// Locks: the capability lock (recursive) guards the three capability maps,
// the documents they are loaded from and what the loading keeps of them; it
// is taken by the loading and by every read or write of a map, and is never
// held while a status is reported, so a status callback may read a feature.
// The status lock of the base is held while the status callback runs.  The
// depth/amplitude and colour locks guard the current output sizes.  The
// frame thread's lock covers only its stop flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/gige/device_gige.h"
#include "api/gige/gige_capabilities.h"
#include "api/manager/interface_base.h"

namespace FQAPI {

class InterfaceGige : public InterfaceBase {
public:
    InterfaceGige();
    // Stops a frame thread still running, then deletes the device object
    // (whose destructor closes it).
    ~InterfaceGige() override;

    // --- Open and close (interface_gige.cpp) ----------------------------
    // Resets the interface, opens a new device object, refreshes device
    // information, capabilities and image sizes, reports status 1 and starts
    // the frame thread.  0; the device open's codes; 25 when the processing
    // library is missing (the camera stays open, without status report and
    // frame thread).
    ZQ_STATE OpenDevice(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip, bool flag,
                        int privilege) override;
    // Closes the device object (kept until the next open), stops the frame
    // thread, clears the frame callback, reports status 0 and then drops the
    // status callback.
    void Close() override;
    // The device object's record, also after Close; false without one.
    bool GetDeviceInfo(DeviceInfo& info) override;
    bool IsOpened() override;
    bool IsStarted() override;
    // The last code the device's memory accessors stored; -15 without a device.
    int GetLastErrorCode() override;
    void UnRegistCallback() override;
    void UnRegisterStatusCallback() override;

    // The refresh after an open, a reconnect and a parameter-group load: the
    // device record, the three documents, the capability tables, the host's
    // share of the processing, the image sizes and the algorithm mode.
    ZQ_STATE update_deviceinfo();
    // Bound as the device's reconnect callback: status 3 when a reconnect
    // begins; after a successful one the refresh and status 4.
    void reconnect_func(bool connected, void* owner);

    // --- Capability tables (interface_gige_capability.cpp) --------------
    void InitCapilityList();
    void InitParamCapbility();
    void InitFuncCapbility();
    void InitFilterParams();
    void put_int_capability(int id, int min, int max, int cur, bool available);
    void put_float_capability(int id, float min, float max, float cur, bool available);
    ZQ_STATE UpdateDepthDataTypeCapability();

    // --- Features (interface_gige_features.cpp) -------------------------
    // The common write every feature write ends in: device checks, the
    // stream-stopped rule, the register write and what depends on the feature.
    ZQ_STATE SetCapability(int id, unsigned int value);
    ZQ_STATE OperCustomReg(int rgb_or_tof, int write_or_read, unsigned int& addr, unsigned int& value) override;
    ZQ_STATE OperCustomMem(int write_or_read, unsigned int start_addr, unsigned char** data, unsigned int& data_size,
                           bool user_area) override;

    // --- Files, firmware and configuration (interface_gige_files.cpp) ---
    // -4 without a device object (every time logged); the device's upload.
    ZQ_STATE UpLoadFiles(const std::vector<std::string>& files, ZQ_UPLOAD_FILE_TYPE type) override;
    // -13 without a device object, -5 while reconnecting; the device's upgrade.
    ZQ_STATE FirmwareUpgrade(const std::string& path);
    // A camera file by string feature id to `path` (the device decides the
    // extension); -4 without a device object, -13 when it is not open.
    ZQ_STATE GetFileFromDeviceByTcp(int id, const char* path);
    // The text of memory-read id 4005, 4006, 4007 or 4104 read again from
    // its window (the previous text when the read fails); an empty text for
    // any other id.  Valid until the next read of the same id.
    const std::string& GetFileFromDeviceByMem(int id);
    // A filter document to the camera's filter window; on success it becomes
    // the filter document the interface keeps.
    bool SetJsonString(const std::string& document);
    // Id 4005: the algorithm parameters to their window (kept on success);
    // other ids write nothing and succeed.
    bool SetConfigJsonParams(int id, const std::string& document);
    // The filter document into the device record's configuration file;
    // false when the record names none, the file cannot be written or there
    // is no device object.
    bool SaveJsonConf() override;
    // Stores the folder, reads both sensors' calibration documents (-10 at
    // the first failure) and writes them to folder + "tof1.json" and
    // folder + "tof2.json" (-16 when either write fails); -4 without a
    // device object.
    ZQ_STATE SetParamPath(const std::string& folder) override;

    // --- Frame pipeline (interface_gige_frames.cpp, interface_gige_process.cpp)
    // The frame thread's body: runs until its stop flag is set.
    void sync_frame_work();
    // Image sizes and the processing set-up; 0 on success.
    ZQ_STATE UpdateParams(bool with_raw, int force);
    // Which processing steps the host does (process_move_up); 0, or 25
    // when they would need the missing processing library.
    ZQ_STATE update_process_mv_up();

    // --- Read by tests and by the frame pipeline ------------------------
    // The device object (null before the first open); valid until the next
    // open or the interface's destruction.
    DeviceGige* device() const { return device_.get(); }
    uint32_t process_move_up() const { return process_move_up_.load(); }
    int32_t algorithm_mode() const { return algorithm_mode_.load(); }
    bool frame_thread_running() const;
    // Copies of the three maps, taken under the capability lock.
    IntCapabilityMap IntCapabilities();
    FloatCapabilityMap FloatCapabilities();
    FuncCapabilityMap FuncCapabilities();
    // The three documents the tables were loaded from (the filter document as
    // the loading left it).
    std::string ParamCapabilityText();
    std::string FuncCapabilityText();
    std::string FilterText();
    // The current output sizes (width, height) of depth and colour images.
    std::pair<int32_t, int32_t> DepthOutputSize();
    std::pair<int32_t, int32_t> ColourOutputSize();

private:
    // --- interface_gige.cpp ---------------------------------------------
    // The reset before an open: the per-open values, the base's texts and
    // maps, the frame callback; stops the frame thread and deletes a device
    // object left from an earlier open.
    void init();
    // "{code} op name message" at Error while the operation's latch is set.
    void LogFailure(std::atomic<bool>& latch, ZQ_STATE code, const char* op, const char* message);
    // The text of an operation that found no device object: last-error text
    // and an Error line.
    void NoDevice(const std::string& text);

    // --- interface_gige_features.cpp ------------------------------------
    // The checks the custom register and memory access begin with: a device
    // object (-4), open (-13); 0 arms the operation's latch again.
    ZQ_STATE CustomAccessChecks(std::atomic<bool>& latch, const char* op);

    // --- interface_gige_files.cpp ---------------------------------------
    // The kept text of a memory-read id, null for any other id.
    std::string* KeptText(int id);
    // Device object and open: the checks SetJsonString and SetConfigJsonParams
    // begin with; a refusal becomes the last-error text.
    bool DocumentWriteChecks(std::atomic<bool>& latch, const char* op);

    // --- interface_gige_frames.cpp --------------------------------------
    void StartFrameThread();
    // Sets the stop flag and joins; a failed join is logged and passed over.
    void StopFrameThread();

    // The device object of the current open.
    std::unique_ptr<DeviceGige> device_;

    // The capability lock and what it guards besides the base's three maps
    // and documents.
    std::recursive_mutex capability_mutex_;
    std::string filter_func_text_;     // the filter document's "filter_func" part, as text
    bool filter_format_flag_ = false;  // the newer filter layout; only ever set

    // The refresh's values.
    std::atomic<bool> recent_firmware_{true};  // cleared for firmware before "_231220"; never set again
    std::atomic<uint32_t> process_move_up_{0};
    std::atomic<int32_t> algorithm_mode_{0};
    std::atomic<uint32_t> obstacle_io_value_{1000};  // AVOID_IO_RESULT_REG as last read
    std::atomic<int32_t> colour_channels_{1};
    std::atomic<int32_t> colour_element_type_{0};

    // The frame pipeline's per-open values.
    std::atomic<bool> refresh_depth_size_{true};
    std::atomic<bool> refresh_depth_undistort_{true};
    std::atomic<bool> refresh_colour_size_{true};
    std::atomic<bool> refresh_colour_undistort_{true};
    std::atomic<bool> frame_fetched_{false};
    std::atomic<bool> part_present_[4] = {};  // depth, amplitude, colour, algorithm output
    std::atomic<int32_t> channels_3d_{1};
    ImageSizeInfo image_size_;  // as UpdateParams read it last
    float intrinsics_[30] = {};  // 3D and 2D intrinsics (nine each), extrinsics (twelve)
    std::mutex depth_amp_mutex_;
    int32_t depth_width_ = 0;  // under depth_amp_mutex_
    int32_t depth_height_ = 0;
    std::mutex colour_mutex_;
    int32_t colour_width_ = 0;  // under colour_mutex_
    int32_t colour_height_ = 0;

    // The texts read from (or, 4005, written to) the memory-read windows:
    // algorithm parameters, algorithm version, OS version, location-map
    // names.  Their mutex keeps two writers apart; a reader holds the
    // reference GetFileFromDeviceByMem returned.
    std::mutex kept_texts_mutex_;
    std::string kept_texts_[4];

    // The frame thread.
    std::thread frame_thread_;
    mutable std::mutex frame_thread_mutex_;
    std::condition_variable frame_thread_wake_;
    bool frame_thread_stop_ = false;  // under frame_thread_mutex_
};

}  // namespace FQAPI
