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
//   interface_gige_frames.cpp      frame delivery: the per-part callback, the
//                                  fetch of a frame set, the frame record,
//                                  the frame thread
//   interface_gige_parts.cpp       the image part buffers and their movers
//   interface_gige_frame_processing.cpp  what a delivery publishes: the
//                                  received images, then the library's results
//   interface_gige_process.cpp     the processing set-up (process_move_up,
//                                  handles, calibration, regions, sizes)
//   interface_gige_sizes.cpp       image sizes, receive buffers, UpdateParams
//   interface_gige_xyz.cpp         the ray table and the XYZ point cloud
//   interface_gige_stream.cpp      start, stop, the frame, status and IoT callbacks
//   interface_gige_read.cpp        the typed int, float and bool reads
//   interface_gige_write.cpp       the typed int, float, bool and command writes
//   interface_gige_pointer.cpp     the pointer reads
//   interface_gige_frame_reads.cpp  the reads of the current images
//   interface_gige_cloud.cpp       the point-cloud files
//   interface_gige_identity.cpp    the camera's network settings and identity
//   interface_gige_region.cpp      the depth image's region of interest
//   interface_gige_controls.cpp    the special controls by key
//   interface_gige_strings.cpp     the string features (reads and writes)
//
// Locks (each field says which guards it, and Clang checks it): the
// capability lock guards the three capability maps, the documents they are
// loaded from and what the loading keeps of them; it is taken by the loading
// and by every read or write of a map, for that access alone (the functions
// that take it say EXCLUDES), and is never held while a status is reported,
// so a status callback may read a feature.
// No lock is held while an application callback runs: the status reports of
// the base make their calls with none, and a frame callback is called after
// the delivery lock is let go.  The typed reads and writes hold the
// int, float or bool/command lock for their whole run (camera requests
// included) and take the capability lock only to look at a map; no status
// is reported under them.  The frame callback's lock covers only the copy of
// the callback and its user pointer.  The depth/amplitude and colour locks
// guard the current output sizes, the receive buffers and the published
// (processed) images; the XYZ lock the XYZ buffer and the ray table, taken
// after the depth/amplitude lock when both are held.  The frame thread's
// lock covers only its run number and its handle; the close lock only the
// closing flag.  The open lock (outermost) makes the opens and closes of one
// interface take turns; no status is reported under it.  The delivery lock is held by every delivery of a part, by
// the taking of a frame set and by the filling of the frame record:
// deliveries from several receive threads, the colour thread, the frame
// thread and an application's fetch take turns on the frame record and the
// buffers, and each frame callback then gets its record (a part's own copy,
// or the interface's record for a frame set) with the owners of its images.
// Order: delivery lock, then the depth/amplitude or colour lock, then the
// XYZ lock.  Threads are joined with no lock held; one that closes its own
// device from its callback is released, and the interface (and the device
// object) wait for its lease before they go.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/thread_leases.h"
#include "api/common/thread_safety.h"
#include "api/gige/algorithm_records.h"
#include "api/gige/device_gige.h"
#include "api/gige/gige_capabilities.h"
#include "api/gige/image_kind.h"
#include "api/manager/device_types.h"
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
                        int privilege) override EXCLUDES(open_mutex_);
    // Opens and closes of one interface take turns (open_mutex_); from
    // inside an application callback, while another thread opens or closes
    // it, an open fails with ZQ_ERROR and a close returns at once (the other
    // thread may be waiting for this one; its open or close replaces or
    // closes the device anyway).
    // Closes the device object (kept until the next open), stops the frame
    // thread, clears the frame callback, reports status 0 and then drops the
    // status callback.  From outside a callback it also waits for threads an
    // earlier close from inside a callback released; from inside one it
    // waits for no other close.
    void Close() override EXCLUDES(open_mutex_);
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
    // Virtual only so that tests can make it fail.
    virtual ZQ_STATE update_deviceinfo() EXCLUDES(capability_mutex_);
    // Bound as the device's reconnect callback: status 3 when a reconnect
    // begins; after a successful one the refresh and status 4.
    void reconnect_func(bool connected, void* owner);

    // --- Capability tables (interface_gige_capability.cpp) --------------
    // Loads the tables from the capability documents and `filter_document`
    // (the filter document as the refresh read it, or the kept one when
    // that read failed); the filter texts the loading gives are put in
    // place only when they changed.
    void InitCapilityList(std::string filter_document) EXCLUDES(capability_mutex_);
    void InitParamCapbility() EXCLUDES(capability_mutex_);
    void InitFuncCapbility() EXCLUDES(capability_mutex_);
    void InitFilterParams() EXCLUDES(capability_mutex_);
    void put_int_capability(int id, int min, int max, int cur, bool available) EXCLUDES(capability_mutex_);
    void put_float_capability(int id, float min, float max, float cur, bool available) EXCLUDES(capability_mutex_);
    ZQ_STATE UpdateDepthDataTypeCapability() EXCLUDES(capability_mutex_);

    // --- Features (interface_gige_features.cpp) -------------------------
    // The common write every feature write ends in: device checks, the
    // stream-stopped rule, the register write and what depends on the feature.
    ZQ_STATE SetCapability(int id, unsigned int value) EXCLUDES(capability_mutex_);
    ZQ_STATE OperCustomReg(int rgb_or_tof, int write_or_read, unsigned int& addr, unsigned int& value) override;
    ZQ_STATE OperCustomMem(int write_or_read, unsigned int start_addr, unsigned char** data, unsigned int& data_size,
                           bool user_area) override;
    // Reads straight into the caller's buffer: no buffer of the device's is
    // shared with another thread's read.  Checks and lines as OperCustomMem.
    ZQ_STATE ReadCustomMem(unsigned int start_addr, unsigned char* data, unsigned int data_size,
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
    // any other id.  A copy: other threads may read the id meanwhile.
    std::string GetFileFromDeviceByMem(int id);
    // A filter document to the camera's filter window; on success it becomes
    // the filter document the interface keeps.  Takes the filter lock.
    bool SetJsonString(const std::string& document);
    // Id 4005: the algorithm parameters to their window (kept on success);
    // other ids write nothing and succeed.
    bool SetConfigJsonParams(int id, const std::string& document);
    // The filter document into the device record's configuration file;
    // false when the record names none, the file cannot be written or there
    // is no device object.
    bool SaveJsonConf() override EXCLUDES(capability_mutex_);
    // Stores the folder, reads both sensors' calibration documents (-10 at
    // the first failure) and writes them to folder + "tof1.json" and
    // folder + "tof2.json" (-16 when either write fails); -4 without a
    // device object.
    ZQ_STATE SetParamPath(const std::string& folder) override;

    // --- Frame pipeline (interface_gige_frames.cpp) ---------------------
    // The frame thread's body: runs until `run` is no longer the thread's
    // current run (StopFrameThread).
    void sync_frame_work(uint64_t run);

    // --- Processing set-up (interface_gige_process.cpp) ------------------
    // process_move_up from the camera's function capabilities and its
    // ZQ_INT_CALCULATE_UP value (read from the camera); 0 without the
    // processing library (the steps it would need read as unsupported).
    // Always 0.
    ZQ_STATE update_process_mv_up() EXCLUDES(capability_mutex_);
    // The processing handle ("GetHandle"): 0, 25 without the library or the
    // function, -23 when it fails.
    ZQ_STATE init_data_process_handle();
    // The camera's raw calibration to the processing handle ("InitTofIntri",
    // "InitRgbIntri"): 0, 25, -23, -7 when the camera gives no raw block.
    ZQ_STATE init_raw_intr();
    // The two calibration texts of the two-sensor camera to its handle
    // ("InitW9Params_JsonString"): 0, 25, -23.
    ZQ_STATE init_w9_intr();
    // Brings the library's set-up up to date with the camera's settings and
    // reads back the processed sizes and intrinsics.  `reinit` runs the init
    // functions first; a non-zero `force` runs the set-up even when no step
    // needs it.  0, 25, -23, -11, or another "GetImageSize" result.
    ZQ_STATE update_image_process_size(bool reinit, int force) REQUIRES(geometry_mutex_) EXCLUDES(capability_mutex_);
    // The handles (null until set up); the frame processing uses them.
    void* processing_handle() const { return process_handle_; }
    void* two_sensor_handle() const { return w9_handle_; }

    // --- Image sizes and buffers (interface_gige_sizes.cpp) --------------
    // Re-reads the image sizes, copies the intrinsics, runs the processing
    // set-up, sizes the receive buffers, writes the size entries and
    // rebuilds the XYZ buffer and the ray table.  The set-up's result;
    // every other failure is only logged.  One at a time (the geometry
    // lock): a feature write, a region change and the refresh of a
    // reconnect may each call it on their own thread.
    ZQ_STATE UpdateParams(bool with_raw, int force) EXCLUDES(geometry_mutex_, capability_mutex_);
    // Sample counts of the depth and amplitude receive buffers (0 while
    // missing), the float count of the XYZ buffer and ray table, and a copy
    // of the ray table.
    size_t DepthReceiveSamples();
    size_t AmpReceiveSamples();
    size_t XyzFloatCount();
    std::vector<float> RayTableCopy();
    // A copy of the intrinsics record: 3D, 2D (nine each), extrinsics (twelve).
    std::vector<float> IntrinsicsRecord() const EXCLUDES(geometry_mutex_);
    // A copy of the image size record as UpdateParams read it last.
    ImageSizeInfo ImageSizes();

    // --- Ray table and XYZ (interface_gige_xyz.cpp) ----------------------
    // Fills `table` (width x height entries of x, y, w) from nine intrinsics;
    // the caller holds the XYZ lock.  A table shorter than the image is left
    // untouched and logged.
    void UndistortRayTable(float* table, size_t table_floats, int width, int height, const float* intrinsics);
    // The point cloud of the processed depth image in the XYZ buffer:
    // `points` at the buffer, the processed depth size, `count` floats
    // (3 x width x height).  Datatype 0 or 8.  False (no cloud) when the
    // published depth image is not of the ray table's width and height (on
    // the two-sensor camera: of the ToF frame's).  Takes the depth/amplitude
    // lock only for a share of the depth image (CloudOf then makes the
    // cloud under the XYZ lock): call it holding neither.
    // A cloud already made of the same depth image (and ray table) is
    // handed out as it is, not made again: a pointer handed out earlier is
    // read while this call runs.  With `copy`, the cloud is also copied
    // there before the XYZ lock is let go.
    bool GetXYZ(float*& points, int& width, int& height, int& count, int datatype, std::vector<float>* copy = nullptr)
        EXCLUDES(depth_amp_mutex_, xyz_mutex_);
    // The processed depth image put in place by hand (the frame processing
    // publishes it; `samples` is what `data` holds, `width` x `height` its
    // geometry; shared, so a later resize of the receive buffer it came from
    // never leaves it dangling).  Null clears it.
    void PublishProcessedDepth(std::shared_ptr<uint16_t[]> data, size_t samples, int32_t width, int32_t height);

    // --- Start, stop, status and callbacks (interface_gige_stream.cpp) --
    // Starts the camera's stream; 0 and status 2, or -4 no device, -7 old
    // firmware, the stream start's code, -22 the first frame not split.
    ZQ_STATE Start() override;
    // Stops the stream and reports status 1.
    void Stop() override;
    bool RegistCallback(ZqFrameCallback callback, void* user) override;
    // Stores the callback and calls it at once with the current status.
    void RegisterStatusCallback(ZqCameraStatusCallback callback, void* user) override;
    // Kept and never called: no IoT data is delivered.
    bool RegisterIotDataCallback(ZqIotDataCallback callback, void* user) override;
    void UnRegisterIotDataCallback() override;
    // The frame callback and its user pointer, copied together under their
    // lock, so a delivery never runs a half-replaced pair.
    std::pair<ZqFrameCallback, void*> FrameCallback();
    bool iot_callback_set() const { return iot_set_.load(); }

    // --- Feature reads (interface_gige_read.cpp) ------------------------
    ZQ_STATE GetIntValue(int id, ZqIntValueInfo* value, bool from_cache) override EXCLUDES(capability_mutex_);
    ZQ_STATE GetFloatValue(int id, ZqFloatValueInfo* value, bool option) override EXCLUDES(capability_mutex_);
    ZQ_STATE GetBoolValue(int id, bool* value, bool option) override EXCLUDES(capability_mutex_);
    // One integer feature read from the camera (the device's cache follows).
    bool GetOneParam(int id, unsigned int& value);
    // A feature that must read on or off before `for_id` is written, read
    // from the camera: ZQ_SUCCESS with its value (0 for a feature this
    // camera does not have), else the error, never taken for off: -13 with
    // no open device, -3 for a read the camera did not answer.
    ZQ_STATE ReadGuard(int guard, int for_id, unsigned int& value);
    // The current value of an int feature for GetIntValue: from the cache
    // when asked to, else from the camera; false only for a request the
    // camera did not answer (a feature it does not have reads 0).
    bool ReadLiveValue(int id, unsigned int& value, bool from_cache);

    // --- Feature writes (interface_gige_write.cpp) ----------------------
    ZQ_STATE SetIntValue(int id, int value) override EXCLUDES(capability_mutex_);
    ZQ_STATE SetFloatValue(int id, float value) override EXCLUDES(capability_mutex_);
    ZQ_STATE SetBoolValue(int id, bool value) override EXCLUDES(capability_mutex_);
    ZQ_STATE SetCmd(int id) override EXCLUDES(capability_mutex_);

    // --- Pointer reads (interface_gige_pointer.cpp) ---------------------
    ZQ_STATE GetPtrValue(int id, void** value) override;

    // --- Identity and network settings (interface_gige_identity.cpp) ----
    // Called by the device manager for an open camera: the network settings
    // when all three texts are given, then the non-empty identity texts
    // (each at most 16 bytes, else -4 before anything is written).  0, -1 a
    // request failed, -4 no device object, -13 not open.
    ZQ_STATE SetCameraInfo(std::string ip, std::string mask, std::string gateway, std::string mac, std::string serial,
                           std::string camera_id);

    // --- Region of interest (interface_gige_region.cpp) ------------------
    // The depth image's window (pixels of the binned image): checked against
    // the stream, work mode and depth calibration, aligned to 8 (not on the
    // two-sensor camera) and clipped, written, then the sizes redone.
    ZQ_STATE SetRoIOffset(int offset_x, int offset_y, int width, int height, int fifth) override
        EXCLUDES(capability_mutex_);

    // --- Special controls (interface_gige_controls.cpp) ------------------
    // The operation `key` names, on the payload `value` points to: its row
    // of the key table, its algorithm-mode rule, then its handler.
    ZQ_STATE SpecialControl(const std::string& key, void* value) override;
    // The keys of that table, in its order.
    static std::vector<std::string> SpecialControlKeys();

    // --- String features (interface_gige_strings.cpp) -------------------
    // A pointer to a text the interface keeps (valid until that text is
    // next replaced or the interface is closed).
    ZQ_STATE GetStringValue(int id, char** value) override EXCLUDES(capability_mutex_);
    // The operation a string id names, on the text.
    ZQ_STATE SetStringValue(int id, const char* value) override;

    // --- Frame delivery (interface_gige_frames.cpp) ----------------------
    // The device layer's new-frame callback: one finished (code 0) or lost
    // (-19) part of the interface `user` points to, delivered to the frame
    // callback as one frame record (synchronised frames off).
    static void newframe_func(int code, frame_in_data_info* info, void* user);
    // Waits up to `timeout_ms` for a matched frame set and takes its parts.
    // 0, -28, -29 taken; -4, -26, -5, -18, -21; -12/-11 nothing could be
    // copied; a processing failure.
    ZQ_STATE GetNewFrame(int timeout_ms);
    // The frame record of the parts taken last (what ZQ_PTR_FRAME_DATA
    // reads): -4 before a fetch; with synchronised frames on and a frame
    // callback registered, the callback is called on this thread, with no
    // lock held.  From inside a frame callback of this interface: the record
    // that callback was handed, untouched, and no call.
    ZQ_STATE GetFrameData(void** value);
    // Binds the per-part delivery into the device layer (what registering a
    // frame callback does besides storing it).
    void BindFrameDelivery();

    // --- Image part buffers (interface_gige_parts.cpp) -------------------
    // One part into its receive buffer (arguments as the device layer's
    // per-part record carries them); false when it is dropped.  With the
    // store's `frame` buffer given, a part that needs no unpacking is
    // published where it lies, sharing that buffer.
    bool partitionDepth2(const uint8_t* data, int width, int height, uint32_t pixel_format, uint16_t payload_type,
                         const std::shared_ptr<uint8_t[]>& frame = nullptr, size_t frame_bytes = 0)
        REQUIRES(delivery_mutex_);
    bool partitionAmp2(const uint8_t* data, int width, int height, uint32_t pixel_format, uint16_t payload_type,
                       const std::shared_ptr<uint8_t[]>& frame = nullptr, size_t frame_bytes = 0)
        REQUIRES(delivery_mutex_);
    bool partitionRgb2(const uint8_t* data, int width, int height, uint32_t size, uint16_t payload_type)
        REQUIRES(delivery_mutex_);
    bool partitionAlgor2(const uint8_t* data, int width, int height, uint32_t unused, uint16_t payload_type)
        REQUIRES(delivery_mutex_);
    // The newest frame of each enabled kind from the device layer into the
    // buffers; true when any kind succeeded (a kind switched off counts).
    // With `nothing_taken`, also whether some enabled kind failed and none
    // was taken: a set without one image, however the switched-off kinds
    // count.  partitionData takes the delivery lock, TakeFrameSet needs it
    // held.
    bool partitionData() EXCLUDES(delivery_mutex_);
    bool TakeFrameSet(bool* nothing_taken = nullptr) REQUIRES(delivery_mutex_);
    bool partitionDepth() REQUIRES(delivery_mutex_);
    bool partitionAmp() REQUIRES(delivery_mutex_);
    bool partitionRgb() REQUIRES(delivery_mutex_);
    bool partitionAlgorEx() REQUIRES(delivery_mutex_);
    // --- Frame processing (interface_gige_frame_processing.cpp) -----------
    // Publishes the received images, then has the processing library do the
    // steps the host performs (ProcessImage, or ProcessW9Image on the
    // two-sensor camera).  0 (also when nothing is to be done, or the camera
    // calibrates depth itself), 25 library or a required function missing,
    // -23 a step failed, -11 a processed image of the wrong size.  The caller
    // holds the delivery lock.
    ZQ_STATE ProcessFrame() REQUIRES(delivery_mutex_);
    ZQ_STATE ProcessImage() REQUIRES(delivery_mutex_);
    ZQ_STATE ProcessW9Image() REQUIRES(delivery_mutex_);

    // --- Reads of the current images (interface_gige_frame_reads.cpp) ----
    // The published images as the last delivery left them, each with its
    // own size (a null pointer while the image holds less than that size,
    // or none yet); false without a device object or before the first
    // frame, with the last-error text.
    // GetImgData: 3 raw and 7 dToF, the device layer's newest frame (false
    // when there is none; false with the frame's pointer and size when they
    // differ from the sizes the camera reported in advance); 4 colour; any
    // other type as GetImgShortData, as bytes.
    bool GetImgData(unsigned char** data, int& width, int& height, int image_type);
    // GetImgShortData: 1 depth, 2 amplitude, 4 colour, 3 raw (as
    // GetImgData); false for any other type.
    bool GetImgShortData(unsigned short** data, int& width, int& height, int image_type);
    // The algorithm outputs, null before the first.
    void* AvoidanceOutput();
    void* AvoidanceOutputN();
    void* AlgorithmBuffer();

    // --- Point-cloud files (interface_gige_cloud.cpp) --------------------
    // The point cloud of the current frame to a ".txt", ".ply" or ".pcd"
    // file by the path's extension (any case); datatype 0 or 8.  0; -4 no
    // device object, -26 no frame yet, -5 reconnecting, -2 datatype, -4 no
    // '.', -2 another extension, -1 no cloud, -16 the file could not be
    // opened or written.  Nothing is created before the last two.
    ZQ_STATE SaveXYZ(const std::string& path, int datatype) override;

    // --- Read by tests and by the frame pipeline ------------------------
    // The device object (null before the first open); valid until the next
    // open or the interface's destruction.
    DeviceGige* device() const { return device_.get(); }
    // How many device objects of earlier opens are kept (retired_devices_).
    size_t RetiredDeviceCount() EXCLUDES(open_mutex_);
    // At most this many are kept: an open that finds them all still in use
    // waits up to kRetiredDeviceWait for the calls and threads in them to
    // leave, then fails (ZQ_ERROR, a last-error text) and changes nothing.
    static constexpr size_t kRetiredDeviceLimit = 8;
    static constexpr std::chrono::milliseconds kRetiredDeviceWait{2000};
    // Test hooks (the library exports neither).  `hook` runs in every later
    // open between its status report and its turn to finish the open (set
    // it before the open).  HoldOpenLockForTest runs `body` holding the open
    // lock, then lets go of it as every holder does, finishing an open left
    // to it meanwhile.
    void SetBeforeFinishTurnForTest(std::function<void()> hook) { before_finish_turn_ = std::move(hook); }
    // `hook` runs in every later copy of a processing result, on the
    // delivering thread, just before the bytes are copied (set it before the
    // frame comes).
    void SetBeforeResultCopyForTest(std::function<void()> hook) { before_result_copy_ = std::move(hook); }
    void HoldOpenLockForTest(const std::function<void()>& body) EXCLUDES(open_mutex_);
    // The table's row of the device type the last refresh read (defaults
    // before the first), taken once there, not looked up per frame.
    const DeviceTypeTraits& TypeTraits() const { return *type_traits_.load(std::memory_order_acquire); }
    uint32_t process_move_up() const { return process_move_up_.load(); }
    int32_t algorithm_mode() const { return algorithm_mode_.load(); }
    bool frame_thread_running() const;
    // Copies of the three maps, taken under the capability lock.
    IntCapabilityMap IntCapabilities() EXCLUDES(capability_mutex_);
    FloatCapabilityMap FloatCapabilities() EXCLUDES(capability_mutex_);
    FuncCapabilityMap FuncCapabilities() EXCLUDES(capability_mutex_);
    // The three documents the tables were loaded from (the filter document as
    // the loading left it).
    std::string ParamCapabilityText() EXCLUDES(capability_mutex_);
    std::string FuncCapabilityText() EXCLUDES(capability_mutex_);
    std::string FilterText() EXCLUDES(capability_mutex_);
    // The current output sizes (width, height) of depth and colour images.
    std::pair<int32_t, int32_t> DepthOutputSize();
    std::pair<int32_t, int32_t> ColourOutputSize();

private:
    // --- interface_gige.cpp ---------------------------------------------
    // The reset before an open: the per-open values, the base's texts and
    // maps, the frame callback; stops the frame thread and puts `next` in
    // place of a device object left from an earlier open.
    void init(std::unique_ptr<DeviceGige> next) REQUIRES(open_mutex_) EXCLUDES(capability_mutex_);
    // Outside callbacks, waits for the threads that the earlier open's
    // callbacks released (the close's own wait).
    void WaitForReleasedThreads() REQUIRES(open_mutex_) EXCLUDES(delivery_mutex_);
    // Puts `next` in place of the device object of the earlier open, which
    // is closed and deleted, or kept while threads may still be in it (see
    // retired_devices_); deletes the kept ones no thread can be in any more.
    void RetireDevice(std::unique_ptr<DeviceGige> next) REQUIRES(open_mutex_) EXCLUDES(delivery_mutex_);
    // Deletes the kept device objects whose threads are gone, unless another
    // thread's call may still be in one; false when one may (nothing deleted).
    bool ForgetIdleRetired() REQUIRES(open_mutex_);
    // Room for one more kept device object (see kRetiredDeviceLimit); false
    // when none came before the deadline.
    bool MakeRoomToRetire() REQUIRES(open_mutex_);
    // OpenDevice's steps up to the status report: the reset, the device's
    // open and the refresh; `status` is the one to report (1, or 3 for a
    // camera lost during the open).
    ZQ_STATE OpenUnderLock(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip, int privilege,
                           int& status) REQUIRES(open_mutex_);
    // Takes the open lock; from inside an application callback only tries
    // it (its holder may be joining this thread).
    bool TakeOpenLock() TRY_ACQUIRE(true, open_mutex_);
    // Lets go of the open lock, first finishing the open a callback's open
    // asked to be finished (AskToFinishOpen) while the lock was held; a
    // finish that fails closes the device and reports status 0.
    void UnlockOpen() RELEASE(open_mutex_);
    // Leaves open number `open` for the holder of the open lock to finish.
    void AskToFinishOpen(uint64_t open);
    // Ends the open window of open number `open` and starts the frame
    // thread, unless a later open or a close came first; false when no
    // thread could be started (the device is then stopped).
    bool FinishOpen(uint64_t open) REQUIRES(open_mutex_);
    // Close's steps under the open lock: the device's close, the frame
    // thread's stop, the frame callback's removal.
    void StopUnderLock() REQUIRES(open_mutex_);
    // "{code} op name message" at Error while the operation's latch is set.
    void LogFailure(std::atomic<bool>& latch, ZQ_STATE code, const char* op, const char* message);
    // The text of an operation that found no device object: last-error text
    // and an Error line.
    void NoDevice(const std::string& text);

    // --- interface_gige_process.cpp -------------------------------------
    // The processed size and intrinsics of one image (0 3D, 1 2D) after the
    // masked steps, from the library ("GetImageSize", "GetIntrinsicParams",
    // for 3D also "GetExtrinsicParams"); a mask of 0 asks nothing.
    ZQ_STATE ReadBackGeometry(int image, int mask) REQUIRES(geometry_mutex_);
    // update_image_process_size's steps, in their order: the init functions
    // again, the check that the camera calibrates depth itself, the settings,
    // the device record's calibration (and the speckle handle), the regions
    // of the images that changed, the processed sizes read back.
    struct SetupSettings;
    struct SetupFunctions;
    void RunInitFunctions();
    bool CameraCalibratesDepth();
    SetupSettings ReadSetupSettings() EXCLUDES(capability_mutex_);
    ZQ_STATE InitDeviceCalibration(const SetupFunctions& functions, const DeviceInfo& info);
    ZQ_STATE InitSpeckleHandle(const SetupFunctions& functions, const DeviceInfo& info);
    ZQ_STATE InitRegions(const SetupFunctions& functions, const SetupSettings& s);
    ZQ_STATE ReadBackProcessedGeometry(uint32_t word, const SetupSettings& s, const DeviceInfo& info, bool depth_work,
                                       bool colour_work) REQUIRES(geometry_mutex_);

    // --- interface_gige_frame_processing.cpp ------------------------------
    // ProcessImage's steps, in their order: the settings of the frame, the
    // received images handed to the library, the speckle reconstruction,
    // depth to Z and the filters, the 3D steps, the 2D steps, the results
    // published.  Each step that can fail returns its code (0 to go on).
    struct FrameSettings;
    struct FrameFunctions;
    struct FrameImages;
    FrameSettings ReadFrameSettings();
    void TakeReceivedImages(const FrameSettings& settings, FrameImages& images);
    ZQ_STATE ReconstructSpeckle(const FrameSettings& settings, const FrameFunctions& functions, FrameImages& images);
    ZQ_STATE DepthToZAndFilter(const FrameSettings& settings, const FrameFunctions& functions);
    ZQ_STATE RunDepthSteps(const FrameSettings& settings, const FrameFunctions& functions, bool device_ready);
    ZQ_STATE RunColourSteps(const FrameSettings& settings, const FrameFunctions& functions, bool device_ready);
    ZQ_STATE PublishDepthResults(const FrameSettings& settings, const FrameImages& images) REQUIRES(delivery_mutex_);
    ZQ_STATE PublishColourResult(const FrameSettings& settings, const FrameImages& images) REQUIRES(delivery_mutex_);
    // A library result, `elements` of T at `data`, copied into `own` (of
    // `capacity` elements), the interface's buffer of it, with no image lock
    // held: into a new buffer unless `own` is its only holder, so no image
    // and no record (a frame callback's, still reading the last result)
    // sees it half written.  The image lock then only publishes it.
    template <typename T>
    void CopyResult(const void* data, size_t elements, std::shared_ptr<T[]>& own, size_t& capacity)
        REQUIRES(delivery_mutex_) EXCLUDES(depth_amp_mutex_, colour_mutex_);

    // --- interface_gige_sizes.cpp ---------------------------------------
    // The steps of UpdateParams, in its order.  The sizes the camera reports
    // (false: the request failed and the output sizes fall back to the size
    // entries), or with a running stream and no pre-read sizes, the wait
    // for its parts to bring the new depth size.
    bool ReadCameraSizes(ImageSizeInfo& sizes, bool with_raw) EXCLUDES(capability_mutex_);
    void UseCapabilitySizes() EXCLUDES(capability_mutex_);
    void UseCameraSizes(const ImageSizeInfo& sizes);
    void WaitForStreamSize() EXCLUDES(geometry_mutex_);
    // The camera's intrinsics and extrinsics into the intrinsics record.
    void CopyIntrinsics() REQUIRES(geometry_mutex_);
    // The receive buffers grow to the larger of the processed and the
    // received size, judged by what they really hold.
    void GrowReceiveBuffers(const ImageSizeInfo& sizes);
    // The size entries of the capability table: the output sizes and the
    // camera's raw size.
    void PublishSizeEntries(std::pair<int32_t, int32_t> depth, std::pair<int32_t, int32_t> colour,
                            const ImageSizeInfo& sizes) EXCLUDES(capability_mutex_);
    // The XYZ buffer and the ray table follow the processed depth size.
    void RebuildRayTable(std::pair<int32_t, int32_t> depth) REQUIRES(geometry_mutex_);
    // Without pre-read sizes the stream brings the processed depth size: the
    // rays of a size they were not made for, made when no refresh (which
    // makes them itself) holds the geometry lock.
    void RaysForStreamSize(std::pair<int32_t, int32_t> depth) EXCLUDES(geometry_mutex_, xyz_mutex_);

    // --- interface_gige_frame_reads.cpp -----------------------------------
    // "op name message" as the last-error text, and at Error while the
    // read's flag is set (it is cleared).
    void ImageReadFailure(std::atomic<bool>& ok, const char* op, const std::string& message);
    // A device object and a frame fetched; else the failure and false.
    bool ReadsAllowed(std::atomic<bool>& ok, const char* op);
    // The published colour image with its size (null while its data holds
    // less than that size).
    unsigned char* PublishedColour(int& width, int& height);
    // The device layer's newest raw (3) or dToF (7) frame, kept in `kept`
    // until the next read of its kind; false when there is none.
    bool TakeNewestFrame(int image_type, Data& kept, unsigned char*& data, int& width, int& height)
        REQUIRES(colour_mutex_);
    // Whether a raw or dToF frame has the size the camera reported in
    // advance, and the line of one that has not.
    bool HasPrereadSize(bool raw, int width, int height) const;
    void LogSizeMismatch(bool raw, int width, int height) const;

    // --- interface_gige_features.cpp ------------------------------------
    // The checks the custom register and memory access begin with: a device
    // object (-4), open (-13); 0 arms the operation's latch again.
    ZQ_STATE CustomAccessChecks(std::atomic<bool>& latch, const char* op);

    // Waits `pause` in 10 ms steps; false as soon as the device is closed.
    bool PauseUnlessClosed(std::chrono::milliseconds pause);

    // --- interface_gige_pointer.cpp -------------------------------------
    // The algorithm output of a mode and its frame-record data type; null
    // (with the line) for a mode without one.
    void* AlgorithmOutput(int32_t mode, int32_t& data_type);

    // --- interface_gige_stream.cpp --------------------------------------
    // Stores the frame callback under its lock.
    void SetFrameCallback(ZqFrameCallback callback, void* user);
    // --- interface_gige_read.cpp / interface_gige_write.cpp --------------
    // The checks every typed operation begins with: a device object (-4),
    // open (-13), with `connected` the connected flag (-5), with a
    // `null_message` a non-null `output` (-4); a failure is logged while the
    // operation's latch is set, a pass sets it again.
    ZQ_STATE FeatureChecks(std::atomic<bool>& latch, const char* op, bool connected, const void* output = nullptr,
                           const char* null_message = nullptr);
    // The Warning of an id the tables do not offer for the operation.
    void LogNotSupported(int id);
    // The filter document with one key changed, sent to the camera and kept
    // as the current document, all under the filter lock; 0, the edit's
    // code, or -3 when the send failed.
    template <typename T>
    ZQ_STATE WriteFilterKey(const char* key, T value) EXCLUDES(capability_mutex_);
    // SetJsonString's work; the caller holds filter_mutex_.
    bool SendFilterDocument(const std::string& document) EXCLUDES(capability_mutex_);

    // --- interface_gige_controls.cpp ------------------------------------
    // The device checks the region, the special controls and the string
    // features begin with: a device object (-4), open (-13) and, with
    // `connected`, not reconnecting (-5); each failure logged while the
    // operation's latch is set.  The last-error text is left alone.
    ZQ_STATE OperationChecks(std::atomic<bool>& latch, const char* op, bool connected);
    // One key of SpecialControl: the algorithm mode it needs, the line of a
    // mode that does not fit, its handler and what the handler takes.
    enum class SpecialMode { kAny, kObstacle, kLocation };
    struct SpecialKey {
        const char* key;
        SpecialMode mode;
        const char* mismatch;  // logged with the key and the current mode
        bool latched;          // that line only while the operation's latch is set
        ZQ_STATE (InterfaceGige::*handler)(const SpecialKey& row, void* value);
        uint32_t memory = 0;            // the camera memory a pose goes to
        size_t bytes = 0;               // and its size
        const char* failure = nullptr;  // the line of a memory write that failed
        int feature = 0;                // the feature a switch, an export or a trigger time sets
    };
    static const SpecialKey kSpecialKeys[];
    static const SpecialKey* FindSpecialKey(const std::string& key);
    // The handlers, each on its payload.
    ZQ_STATE ReadObstacleIo(const SpecialKey& row, void* value);
    ZQ_STATE SetObstacleMode(const SpecialKey& row, void* value);
    ZQ_STATE WritePose(const SpecialKey& row, void* value);
    ZQ_STATE SendLaserData(const SpecialKey& row, void* value);
    ZQ_STATE SetMapName(const SpecialKey& row, void* value);
    ZQ_STATE SwitchMapping(const SpecialKey& row, void* value) EXCLUDES(capability_mutex_);
    ZQ_STATE ImportLocationMap(const SpecialKey& row, void* value);
    ZQ_STATE ExportMap(const SpecialKey& row, void* value);
    // "ApplicationCommand": the text to camera memory, or on older firmware
    // the first command it names, through SpecialControl again.
    ZQ_STATE ApplicationCommand(const SpecialKey& row, void* value);
    // The four trigger-time keys: "Set..." writes the row's feature, "Get..."
    // reads it.
    ZQ_STATE TriggerTime(const SpecialKey& row, void* value) EXCLUDES(capability_mutex_);

    // --- interface_gige_strings.cpp -------------------------------------
    // Whether the function-capability map lists the id.
    bool FunctionListed(int id) EXCLUDES(capability_mutex_);
    // The filter document written through SetStringValue.
    ZQ_STATE SetFilterDocument(const std::string& text) EXCLUDES(capability_mutex_);
    // The string ids that move files (firmware, downloads, import, export).
    ZQ_STATE StringFileOperation(int id, const std::string& path);

    // The firmware-version and custom-id texts GetStringValue hands out,
    // under kept_texts_mutex_.
    std::string firmware_text_ GUARDED_BY(kept_texts_mutex_);
    std::string custom_id_text_ GUARDED_BY(kept_texts_mutex_);
    // Hands out `kept`, first replaced by `fresh` when the two differ: a text
    // handed out stays valid until its feature changes, whichever thread
    // reads it again meanwhile.
    const char* KeepText(std::string& kept, const std::string& fresh) REQUIRES(kept_texts_mutex_);
    // Puts `fresh` in place of `kept` only when the two differ, so a text
    // handed out from `kept` (the filter documents, under the capability
    // lock) is neither freed nor rewritten by a refresh or a write that
    // leaves it as it was.
    static void ReplaceIfChanged(std::string& kept, std::string fresh);

    // --- interface_gige_files.cpp ---------------------------------------
    // The kept text of a memory-read id, null for any other id.
    std::string* KeptText(int id);
    // Device object and open: the checks SetJsonString and SetConfigJsonParams
    // begin with; a refusal becomes the last-error text.
    bool DocumentWriteChecks(std::atomic<bool>& latch, const char* op);

    // --- Frame delivery and part buffers ---------------------------------
    // One 16-bit image of a receive buffer: the pointer travels with its
    // size, so a block never describes more than its data holds.
    struct Image16 {
        std::shared_ptr<uint16_t[]> data;
        size_t samples = 0;  // what `data` holds
        int32_t width = 0;   // the last part copied into it
        int32_t height = 0;
        int32_t channels = 1;  // of a published image
    };
    struct ColourImage {
        std::shared_ptr<uint8_t[]> data;
        size_t bytes = 0;  // what `data` holds
        int32_t width = 0;
        int32_t height = 0;
        int32_t channels = 0;
        int32_t element_type = 0;
    };
    // GetXYZ's cloud of `depth`, a share of the processed depth image taken
    // under its lock (with whether the receive buffer existed and the image
    // sizes then): made under the XYZ lock, with no image lock held
    // (interface_gige_xyz.cpp).
    bool CloudOf(const Image16& depth, uint64_t depth_number, bool received, const ImageSizeInfo& sizes, float*& points,
                 int& width, int& height, int& count, std::vector<float>* copy) EXCLUDES(depth_amp_mutex_, xyz_mutex_);
    bool MakeCloud(const Image16& depth, bool received, const ImageSizeInfo& sizes, uint32_t depth_to_z, float*& points,
                   int& width, int& height) REQUIRES(xyz_mutex_);
    // A frame record as one delivery hands it to the frame callback, with
    // the owners of what it points to: the callback runs with no lock held,
    // and while it runs other threads may publish newer images.  It lives on
    // the delivering thread for the length of the callback.
    struct DeliveredFrame {
        FrameInfo info{};
        FrameExtInfo ext{};
        FrameDataInfo dtof{};
        ByImageKind<std::shared_ptr<const void>> owners;  // of the blocks the record points to
        // The interface's record as it stands, pointing at this copy's
        // extension and dToF block.
        void Take(const FrameInfo& record, const FrameExtInfo& extension, const FrameDataInfo& dtof_block);
    };
    void DeliverPart(int code, frame_in_data_info* info);
    // Takes one part over and fills the record (the delivery lock held);
    // false when no callback is to be made.
    bool FillPart(int code, frame_in_data_info* info, DeliveredFrame& delivered) REQUIRES(delivery_mutex_);
    // FillPart's steps: the record's images cleared, the part copied into
    // its buffer (then processed, for depth, amplitude and colour), the
    // block of its kind filled.  False from either of the last two: no
    // callback.
    enum class PartCopy { kUnknownKind, kDropped, kCopied, kCopiedToProcess };
    void ClearRecordImages(int code) REQUIRES(delivery_mutex_);
    bool TakePartIntoRecord(const frame_in_data_info& info, DeliveredFrame& delivered) REQUIRES(delivery_mutex_);
    PartCopy CopyPartToBuffer(const frame_in_data_info& info) REQUIRES(delivery_mutex_);
    bool RawPartHasPrereadSize(const frame_in_data_info& info);
    bool FillPartBlock(const frame_in_data_info& info, DeliveredFrame& delivered) REQUIRES(delivery_mutex_);
    bool MoveTofFrame(bool depth) REQUIRES(delivery_mutex_);
    // A depth or amplitude part of `bytes` bytes at `data`: published in
    // place, sharing `frame` (the store's buffer `data` lies in), when it
    // holds host samples; else unpacked into the kind's own buffer.
    bool TakeTofPart(bool depth, const std::shared_ptr<uint8_t[]>& frame, const uint8_t* data, size_t bytes, int width,
                     int height, uint32_t pixel_format) REQUIRES(delivery_mutex_);
    // A colour part of `size` bytes at `data`: published in place, sharing
    // `frame` (the buffer `data` lies in, of which it holds `frame_bytes`
    // from `data` on), when it needs no decoding; else a JPEG decoded, or
    // the part copied without a buffer to share, into the interface's own.
    bool TakeColourPart(const std::shared_ptr<uint8_t[]>& frame, size_t frame_bytes, const uint8_t* data, int width,
                        int height, uint32_t size, uint16_t payload_type, int32_t element_type)
        REQUIRES(delivery_mutex_);
    // Empties the buffers and outputs (the reset before an open).
    void ResetFrameBuffers() EXCLUDES(delivery_mutex_);
    bool HasFrameCallback();
    // -11 past the partition-error threshold, else -12.
    ZQ_STATE PartitionFailure() const;
    // The block of `kind` in `frame` from the published image, and (with
    // `owner`) the image's owner; false for a kind without a block, or an
    // algorithm mode without a record.  The delivery lock is held.
    bool FillBlock(ImageKind kind, FrameInfo& frame, std::shared_ptr<const void>* owner) REQUIRES(delivery_mutex_);
    // A block of the published image, and (with `owner`) the image's owner.
    void FillTofBlock(bool depth, FrameDataInfo& block, std::shared_ptr<const void>* owner = nullptr);
    void FillColourBlock(FrameDataInfo& block, std::shared_ptr<const void>* owner = nullptr);
    // The algorithm block's type and data by the algorithm mode; false for a
    // mode without a record.  The delivery lock is held.
    bool FillAlgorithmBlock(FrameDataInfo& block, std::shared_ptr<const void>* owner = nullptr)
        REQUIRES(delivery_mutex_);
    // The device's cached value of a feature; 0 when it cannot be read.
    // Each frame reads a dozen: they are kept here (kept_settings_) while
    // no device's cache is written, so a frame looks at the device's map
    // under its lock only after a write.
    uint32_t Cached(int id, bool* ok = nullptr);
    bool KeptCached(DeviceGige& device, int id, unsigned int& value);
    bool SyncFrameOn();

    // What Cached read from `device` after DeviceGige::params_writes gave
    // `writes`; emptied when either differs.  Taken inside any other lock
    // of the interface, and only the device's cache lock inside it.
    struct KeptSetting {
        int id = 0;
        uint32_t value = 0;
        bool found = false;
    };
    struct KeptSettings {
        const DeviceGige* device = nullptr;
        uint64_t writes = 0;
        size_t count = 0;
        std::array<KeptSetting, 24> settings{};
    };
    Mutex kept_settings_mutex_;
    KeptSettings kept_settings_ GUARDED_BY(kept_settings_mutex_);

    // Held while a part or a frame set is taken over and the record filled,
    // never while a callback runs.
    Mutex delivery_mutex_;
    // The record a frame-record read hands out.
    FrameInfo frame_info_ GUARDED_BY(delivery_mutex_){};
    FrameExtInfo frame_ext_info_ GUARDED_BY(delivery_mutex_){};
    FrameDataInfo dtof_data_info_ GUARDED_BY(delivery_mutex_){};
    // The buffer of the last dToF part, which dtof_data_info_ keeps pointing
    // at in later records until the next dToF part: held, so the device
    // layer neither refills nor frees it meanwhile.
    std::shared_ptr<const void> dtof_frame_ GUARDED_BY(delivery_mutex_);
    // Under depth_amp_mutex_: the receive buffers (the last part taken, or
    // as UpdateParams sized them), the processed depth image the point
    // cloud is made from, and the received ToF size.
    Image16 depth_buffer_ GUARDED_BY(depth_amp_mutex_);
    Image16 amp_buffer_ GUARDED_BY(depth_amp_mutex_);
    Image16 processed_depth_ GUARDED_BY(depth_amp_mutex_);
    // Counts the changes of the processed depth image (a new image, or new
    // samples in its buffer): which image a point cloud was made of.
    uint64_t processed_depth_number_ GUARDED_BY(depth_amp_mutex_) = 0;
    // The interface's own buffers of the parts that must be unpacked (or
    // come without a store buffer to share); the receive buffers above then
    // share them.  Nothing else writes a receive buffer's bytes: it may be
    // the frame store's.  One that anyone beside the receive and published
    // images holds (a frame callback's record) is replaced, not rewritten.
    Image16 depth_unpacked_ GUARDED_BY(depth_amp_mutex_);
    Image16 amp_unpacked_ GUARDED_BY(depth_amp_mutex_);
    // The published images the frame record shows (frame processing): each
    // the received image or the library's result, with its own size; depth
    // and amplitude under depth_amp_mutex_, colour under colour_mutex_.
    Image16 processed_amp_ GUARDED_BY(depth_amp_mutex_);
    ColourImage processed_colour_ GUARDED_BY(colour_mutex_);
    // The interface's own copies of the library's results, which the
    // published images then share: the library rewrites its memory at the
    // next frame, and a frame callback's record may still point at the last
    // result.  Replaced, not rewritten, while anyone else holds one.  Only
    // the processing (under the delivery lock) writes them; the image locks
    // guard the published images that share them.
    Image16 depth_result_ GUARDED_BY(delivery_mutex_);
    Image16 amp_result_ GUARDED_BY(delivery_mutex_);
    ColourImage colour_result_ GUARDED_BY(delivery_mutex_);
    int32_t tof_width_ GUARDED_BY(depth_amp_mutex_) = 0;  // the received ToF frame size
    int32_t tof_height_ GUARDED_BY(depth_amp_mutex_) = 0;
    // Under colour_mutex_: the colour receive buffer (and processed image)
    // and the received colour size.  The receive buffer is the frame's own
    // (the store's, or a decoded picture's) or shares colour_copied_, the
    // interface's own buffer of the decoded JPEG parts and of the parts that
    // come without a buffer to share; only the interface's own buffers'
    // bytes are written (colour_copied_'s and colour_decoded_'s), and only
    // while no one beside the receive and processed images holds them.
    ColourImage colour_buffer_ GUARDED_BY(colour_mutex_);
    ColourImage colour_copied_ GUARDED_BY(colour_mutex_);
    int32_t rgb_width_ GUARDED_BY(colour_mutex_) = 0;  // the received colour frame size
    int32_t rgb_height_ GUARDED_BY(colour_mutex_) = 0;
    // The buffer the next JPEG part is decoded into, in place, then swapped
    // with colour_copied_: a damaged picture leaves the published one whole,
    // and no decoded byte is copied.  Only colour parts use it, under the
    // delivery lock; the held rule is checked under colour_mutex_ too.
    ColourImage colour_decoded_ GUARDED_BY(delivery_mutex_);
    // The algorithm outputs, replaced by every algorithm part (delivery lock).
    std::shared_ptr<std::vector<uint8_t>> algorithm_block_ GUARDED_BY(delivery_mutex_);
    std::shared_ptr<AvoidanceRecord> avoidance_ GUARDED_BY(delivery_mutex_);
    std::shared_ptr<AvoidanceRecordN> avoidance_n_ GUARDED_BY(delivery_mutex_);
    std::atomic<uint32_t> preread_raw_width_{0};  // as UpdateParams read them
    std::atomic<uint32_t> preread_raw_height_{0};
    std::atomic<uint32_t> preread_dtof_width_{0};
    std::atomic<uint32_t> preread_dtof_height_{0};
    // Under colour_mutex_: the raw and dToF frames last handed out.
    Data raw_record_ GUARDED_BY(colour_mutex_);
    Data dtof_record_ GUARDED_BY(colour_mutex_);

    // --- interface_gige_frames.cpp --------------------------------------
    void StartFrameThread();
    // Ends the thread's run and joins it outside every lock (on the thread
    // itself: releases it); a failed join is logged and passed over.
    void StopFrameThread();

    // The device object of the current open, owned here and published
    // atomically: every call reads it with no lock while a reopen on another
    // thread puts the next one in its place (never a null between the two).
    class CurrentDevice {
    public:
        CurrentDevice() = default;
        ~CurrentDevice() { delete device_.load(); }
        CurrentDevice(const CurrentDevice&) = delete;
        CurrentDevice& operator=(const CurrentDevice&) = delete;

        DeviceGige* get() const { return device_.load(); }
        DeviceGige* operator->() const { return device_.load(); }
        explicit operator bool() const { return device_.load() != nullptr; }
        // Puts `next` in place and hands the previous one back.  Sequentially
        // consistent with the calls' marks (DeviceRef): a call marked after
        // the exchange reads `next`, one marked before is seen by InUse.
        std::unique_ptr<DeviceGige> exchange(std::unique_ptr<DeviceGige> next) {
            return std::unique_ptr<DeviceGige>(device_.exchange(next.release()));
        }
        void reset() { exchange(nullptr); }

    private:
        std::atomic<DeviceGige*> device_{nullptr};
    };
    CurrentDevice device_;
    // Device objects of earlier opens that a thread may still be in: one of
    // theirs released by its own callback (a callback that closed its
    // device, then the reopen), or another thread's call through the device
    // manager that began before the reopen.  Kept until both are gone,
    // deleted at a later reopen or by the destructor (which waits for their
    // threads).
    std::vector<std::unique_ptr<DeviceGige>> retired_devices_ GUARDED_BY(open_mutex_);
    // Held by an open for its reset, the device's open and the refresh, and
    // again for the start of its frame thread, and by a close while it stops
    // the device and while it waits for released threads; never while a
    // status is reported.  So two opens of one interface, or an open and a
    // close, take turns on device_, retired_devices_ and the per-open values
    // the reset rewrites.  Taken before every other lock of the interface.
    Mutex open_mutex_;
    // Opens made (the reset of each bumps it): which device object an open
    // or a close dealt with, as a number no later open can take again.
    uint64_t opens_ GUARDED_BY(open_mutex_) = 0;
    // The newest open a callback's open asked to be finished, 0 for none.
    std::atomic<uint64_t> finish_request_{0};
    std::function<void()> before_finish_turn_;  // a test's, see SetBeforeFinishTurnForTest
    std::function<void()> before_result_copy_;  // a test's, see SetBeforeResultCopyForTest
    // Close runs once at a time; a second one waits for it (not from inside
    // an application callback: the first may be waiting for that thread).
    Mutex close_mutex_;
    std::condition_variable close_done_;
    bool closing_ GUARDED_BY(close_mutex_) = false;

    // Held from the copy of the filter document through its edit, its send
    // and the keeping of the result (filter writes, a filter document
    // written whole, the refresh's reload of the documents and tables), so
    // two edits at once cannot lose one; taken inside the typed operations'
    // locks and outside the capability lock.
    Mutex filter_mutex_;
    // The capability lock and what it guards: the three tables, their
    // documents and the filter document.
    Mutex capability_mutex_;
    std::string param_capability_json_ GUARDED_BY(capability_mutex_);
    std::string func_capability_json_ GUARDED_BY(capability_mutex_);
    std::string json_conf_ GUARDED_BY(capability_mutex_);  // the filter document
    std::map<int32_t, ZqIntValueInfo> int_capability_ GUARDED_BY(capability_mutex_);
    std::map<int32_t, ZqFloatValueInfo> float_capability_ GUARDED_BY(capability_mutex_);
    std::map<int32_t, int32_t> bool_cmd_support_ GUARDED_BY(capability_mutex_);
    // The filter document's "filter_func" part, as text.
    std::string filter_func_text_ GUARDED_BY(capability_mutex_);
    bool filter_format_flag_ GUARDED_BY(capability_mutex_) = false;  // the newer filter layout; only ever set
    // The typed operations' locks, each held for a whole operation: int
    // reads and writes, float, bool and commands.
    Mutex int_mutex_;
    Mutex float_mutex_;
    Mutex bool_cmd_mutex_;

    // The refresh's values.
    std::atomic<const DeviceTypeTraits*> type_traits_{&DeviceTypeTraitsRow(0)};
    std::atomic<bool> recent_firmware_{true};  // cleared for firmware before "_231220"; never set again
    std::atomic<uint32_t> process_move_up_{0};
    std::atomic<int32_t> algorithm_mode_{0};
    std::atomic<uint32_t> obstacle_io_value_{1000};  // AVOID_IO_RESULT_REG as last read
    std::atomic<int32_t> colour_channels_{1};
    std::atomic<int32_t> colour_element_type_{0};

    // The frame pipeline's per-open values.  The region set-up flags: the
    // library's region, binning and undistortion scale of the 3D (2D) image
    // are given again by the next processing set-up; every write that
    // changes one of them sets its flag.
    std::atomic<bool> refresh_depth_size_{true};
    std::atomic<bool> refresh_colour_size_{true};
    std::atomic<bool> frame_fetched_{false};
    // Which kinds the last frame set has a block of (depth, amplitude,
    // colour, algorithm output).
    ByImageKind<std::atomic<bool>> part_present_;
    std::atomic<int32_t> channels_3d_{1};
    // As UpdateParams read it last; written under depth_amp_mutex_, read
    // through ImageSizes() (GetXYZ reads it under that lock).
    ImageSizeInfo image_size_;
    // Held by UpdateParams for its whole run (outside every image lock): two
    // refreshes at once would mix their intrinsics, library set-ups and ray
    // tables.  Also by the reset of an open.
    mutable Mutex geometry_mutex_;
    // 3D and 2D intrinsics (nine each), extrinsics (twelve); written under
    // the geometry lock.  Not annotated as guarded: ZQ_PTR_..._INTRIC_PARAM
    // hand out its address, valid until the next open.
    float intrinsics_[30] = {};
    Mutex depth_amp_mutex_;
    int32_t depth_width_ GUARDED_BY(depth_amp_mutex_) = 0;
    int32_t depth_height_ GUARDED_BY(depth_amp_mutex_) = 0;
    Mutex colour_mutex_;
    int32_t colour_width_ GUARDED_BY(colour_mutex_) = 0;
    int32_t colour_height_ GUARDED_BY(colour_mutex_) = 0;

    // The processing set-up (interface_gige_process.cpp).  The handles are
    // the library's; it has no call to release one, the reset forgets them.
    void* process_handle_ = nullptr;
    void* w9_handle_ = nullptr;

    // The XYZ buffer and ray table (interface_gige_sizes.cpp,
    // interface_gige_xyz.cpp); the receive buffers and the processed depth
    // image are with the frame delivery's.
    Mutex xyz_mutex_ ACQUIRED_AFTER(depth_amp_mutex_);
    std::vector<float> xyz_ GUARDED_BY(xyz_mutex_);
    std::vector<float> ray_table_ GUARDED_BY(xyz_mutex_);
    int32_t ray_width_ GUARDED_BY(xyz_mutex_) = 0;  // the table's geometry
    int32_t ray_height_ GUARDED_BY(xyz_mutex_) = 0;
    // The cloud the XYZ buffer holds: of which processed depth image, with
    // which depth-to-Z setting (two-sensor camera) and the geometry handed
    // out with it; `made` is cleared when the ray table is rebuilt.
    struct MadeCloud {
        bool made = false;
        uint64_t depth_number = 0;
        uint32_t depth_to_z = 0;
        int32_t width = 0;
        int32_t height = 0;
    };
    MadeCloud cloud_ GUARDED_BY(xyz_mutex_);
    // XYZ buffers a size change replaced while a pointer to their cloud may
    // be out: the cloud stays valid until a newer depth image replaces it.
    // At most kKeptXyzBuffers (a run of size changes within one frame).
    std::vector<std::vector<float>> xyz_kept_ GUARDED_BY(xyz_mutex_);
    static constexpr size_t kKeptXyzBuffers = 4;

    // The frame callback with its lock, and the IoT callback record, kept
    // and never called.
    Mutex frame_callback_mutex_;
    ZqFrameCallback frame_callback_ GUARDED_BY(frame_callback_mutex_) = nullptr;
    void* frame_user_ GUARDED_BY(frame_callback_mutex_) = nullptr;
    std::atomic<bool> iot_set_{false};
    std::atomic<ZqIotDataCallback> iot_callback_{nullptr};
    std::atomic<void*> iot_user_{nullptr};

    // The texts read from (or, 4005, written to) the memory-read windows:
    // algorithm parameters, algorithm version, OS version, location-map
    // names.  Their mutex guards them and the texts GetStringValue hands out
    // (firmware_text_, custom_id_text_): each is replaced only when its text
    // changed, so a pointer handed out stays valid until then.
    Mutex kept_texts_mutex_;
    std::string kept_texts_[4] GUARDED_BY(kept_texts_mutex_);

    // The frame thread; each start is a new run, and a thread whose run is
    // no longer the current one ends.
    std::thread frame_thread_ GUARDED_BY(frame_thread_mutex_);
    mutable Mutex frame_thread_mutex_;
    std::condition_variable frame_thread_wake_;
    uint64_t frame_thread_run_ GUARDED_BY(frame_thread_mutex_) = 0;
    // Every thread of the interface (the frame thread) holds one until its
    // last touch of the object; the destructor waits for them.
    ThreadLeases leases_;
};

}  // namespace FQAPI
