// FQAPI::DeviceGige: the connection to one camera of the main (GigE)
// family.  One class over several source files, one per concern:
//   device_gige_control.cpp    the control channel: register and memory
//                              access with acknowledgements, both resend modes
//   gige_reg_names.cpp         the register labels behind get_regname
//   device_gige_open.cpp       open, close, the firmware check and its flags
//   device_gige_info.cpp       device information, image sizes, calibration
//   device_gige_features.cpp   feature registers and the parameter cache,
//                              register, sensor-register and custom-memory access
//   device_gige_heartbeat.cpp  the heartbeat and reconnect threads
//   device_gige_stream.cpp     stream start and stop, the synchronised fetch,
//                              the frame stores' readers
//   device_gige_colour.cpp     the colour-decoding thread
//   device_gige_files.cpp      files kept on the camera
//   device_gige_documents.cpp  the documents in camera memory windows and the
//                              calibration documents of the sensors
//   device_gige_laser.cpp      laser scans to the camera's UDP port 9700
//   device_gige_identity.cpp   MAC, serial number, camera id, custom id, the
//                              persistent network settings and the region
// Members are grouped by concern below, each group saying who writes it.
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
#include <vector>

#include "api/common/thread_leases.h"
#include "api/common/thread_safety.h"
#include "api/gige/firmware_version.h"
#include "api/gige/gige_reg_names.h"
#include "api/gige/gvsp_assembly.h"
#include "api/gige/gvsp_receive_path.h"
#include "api/gige/image_kind.h"
#include "api/gige/legacy_transfer_packets.h"
#include "api/manager/device_info.h"
#include "api/manager/zq_camera_api_names.h"
#include "api/manager/zq_rwlock.h"
#include "api/network/packet_ring.h"
#include "api/network/socket_udp.h"
#include "include/zq_camera_api.h"

class SocketTcp;

namespace FQAPI {

class ColourDecoder;
struct ColourOutput;

// The image geometry the device layer reads and the frame pipeline uses.
struct ImageSizeInfo {
    uint32_t width_3d = 0;
    uint32_t height_3d = 0;
    uint32_t width_2d = 0;
    uint32_t height_2d = 0;
    uint32_t raw_width = 0;
    uint32_t raw_height = 0;
    uint32_t dtof_width = 0;
    uint32_t dtof_height = 0;
    uint8_t raw_size_info[272] = {};  // the camera's raw-size block, as read
};
static_assert(sizeof(ImageSizeInfo) == 304, "the geometry record is 304 bytes");

// The local address an open of `ip` goes through: "127.0.0.1" for any
// text that holds it (the local-loop camera), else `local_ip` (empty: every
// candidate of OpenCandidateAddresses).
std::string OpenLocalAddress(const std::string& ip, const std::string& local_ip);

// The addresses, of the host's `local_ips`, through which the open tries a
// camera at `camera_ip`: those whose text before the last '.' is the
// camera's (a text test, not a netmask test), in the given order.
std::vector<std::string> OpenCandidateAddresses(const std::string& camera_ip,
                                                const std::vector<std::string>& local_ips);

// The folder below the working folder that keeps a camera's own files (the
// speckle reference of the R6): "data/" + characters 0-7 and 12-15 of the
// camera id.  False, and `folder` untouched, for an id shorter than 16
// characters or with any character outside [A-Za-z0-9_-] among those twelve:
// the id comes from the camera and must not steer a path.
bool CameraDataFolder(const std::string& camera_id, std::string& folder);

class DeviceGige {
public:
    // A privilege value other than 0 makes open also take, and close also
    // release, the camera's second privilege register.
    explicit DeviceGige(const ZQ_DEVICE_TYPE& type, uint32_t privilege = 0);
    // Closes (joining every thread the open started), then waits for the
    // threads released by their own callbacks to be gone.
    ~DeviceGige();
    DeviceGige(const DeviceGige&) = delete;
    DeviceGige& operator=(const DeviceGige&) = delete;

    // --- Open and close (device_gige_open.cpp) -------------------------
    // Takes the control privilege of the camera at `ip` (port 3956; a
    // negative `port` is replaced by 3956), reads its information, checks its
    // firmware and starts the heartbeat and colour threads.  An empty
    // `local_ip` tries every host address in the camera's subnet text.
    // 0, or -4 bad IP, -1 no local address, -3 no socket, -9 privilege
    // refused, -10 information unreadable, -8 firmware too new.
    ZQ_STATE open(const std::string& ip, int& port, const std::string& local_ip);
    // What made the last open fail, as its log line names the step ("" after
    // one that succeeded).
    std::string open_failure();
    // Stops the stream, joins the threads, releases the privilege and closes
    // the control socket.  Always true; safe on a closed object.  The joins
    // happen with no lock held; a thread of the device that closes it (from
    // its callback) is released instead and ends by itself.  A second close
    // meanwhile waits for the first, unless it comes from inside an
    // application callback (the first may be joining that very thread).
    bool close();
    bool is_opened() const { return opened_.load(); }
    // The open's window: from its first request until the owner's refresh
    // after it is done (open makes one of its own when no window is open;
    // the owner's refresh after a reconnect holds one too).
    // Inside it the heartbeat sends nothing, and once three requests in a
    // row got no answer at all the camera counts as gone: every request
    // after fails at once, and the file channel is not tried.  Ending the
    // window with `reconnect_if_lost` starts the reconnect at the
    // heartbeat's first turn when the camera went.
    void begin_open_window();
    void end_open_window(bool reconnect_if_lost);
    bool lost_at_open() const { return lost_at_open_.load(); }
    // No thread of the object is running (released ones included).
    bool idle() { return leases_.Count() == 0; }
    // Waits until none runs but the caller (after a close: until the threads
    // released by their own callbacks are gone).
    void wait_idle() { leases_.Wait(); }
    // Sets the device flags from the firmware version text and writes the
    // host's clock to the camera; -8 for firmware newer than this library.
    ZQ_STATE check_device_version() REQUIRES(open_mutex_);
    // Set by the open, read-only afterwards.
    const DeviceFlags& get_dev_flags() const { return flags_; }

    // --- Device information (device_gige_info.cpp) ----------------------
    // With `opening` a failed read is reported at the end; without it (the
    // reconnect) the first failure ends the call.
    bool get_device_base_info(bool opening);
    bool get_device_info_extend(bool opening);
    // False when the camera answering at the address is not the one opened
    // (another MAC address or serial number) or does not answer; a camera
    // that answers a zero MAC address or an empty serial number is not told
    // apart by it.  Reads only: the privilege is not touched.
    bool opened_camera_answers();
    // The eight sizes (and with `with_raw` the raw-size block); the sizes
    // read also go into the parameter cache.
    bool get_image_size_info(ImageSizeInfo& info, bool with_raw);
    bool get_custom_id(std::string& text);

    // --- Features (device_gige_features.cpp) ----------------------------
    // One feature's value: from the cache, or read from its register (the
    // cache follows a changed value).  False for a feature this camera does
    // not have (no cache entry), and for a read the camera did not answer.
    bool get_one_param(int id, unsigned int& value, bool from_cache);
    // How a read of one feature from the camera ended: read (or cached, for
    // a feature with no register), a feature this camera does not have, or
    // asked and not answered (no reply, an error status, a bad length).
    enum class ParamRead { kRead, kNotHad, kUnanswered };
    ParamRead read_one_param(int id, unsigned int& value);
    // The cache's value; false when it has none.
    bool cached_param(int id, unsigned int& value) const;
    // A count of the writes to the caches of every device (bumped under the
    // writer's lock) and of the devices made: a value read from a device's
    // cache after a load of this count still holds while a new load gives
    // the same count.
    static uint64_t params_writes();
    // Whether get_one_param answers `id` from the cache when asked to (the
    // heartbeat time, the packet size and the reconnect switch are not kept
    // there).
    static bool param_in_cache(int id) {
        return id != ZQ_INT_HEART_TIME && id != ZQ_INT_GVSP_PACKET_SIZE && id != ZQ_BOOL_ENABLE_AUTO_RECONNECT;
    }
    // Writes one feature (write, save, read back) or device-layer option.
    bool enabled_capability(int id, unsigned int value);
    bool enabled_capability(int id, bool value) { return enabled_capability(id, value ? 1u : 0u); }
    bool set_param_list(const std::map<int, unsigned int>& params);
    void update_stream_flags();
    // The temperatures and the APD voltage the heartbeat keeps.
    float get_float_value(int id);
    float get_fps(int image_type);

    // One register as a result code: 0, -3 failed, -5 reconnecting, -7 the
    // firmware lacks the register.
    ZQ_STATE operate_register(const uint32_t& addr, uint32_t& value, bool read);
    // A register of image sensor 0 or 1 through the camera's select, address
    // and value registers.
    bool oper_custom_reg(int rgb_or_tof, int write_or_read, uint32_t& addr, uint32_t& value);
    // A block of the SDK-data area (or with `user_data` the user-data area),
    // 0x20000 bytes each, in 1472-byte pieces.  A read hands out the device's
    // buffer of that area, valid until the next successful read through this
    // function replaces it (or the object goes).
    bool oper_custom_mem(int write_or_read, uint32_t offset, unsigned char** data, uint32_t& size, bool user_data);
    // A read of the same areas into the caller's `out` (at least `size`
    // bytes), written only on success; touches no buffer another caller holds.
    bool read_custom_mem(uint32_t offset, uint8_t* out, uint32_t size, bool user_data);

    // --- Heartbeat and reconnect (device_gige_heartbeat.cpp) -------------
    // The heartbeat thread's body: runs until its stop flag is set.
    void thread_work();
    // The heartbeat's pause between turns, until `until` or an earlier
    // wake_heartbeat (its stop, the end of the open's window).
    void heartbeat_pause(std::chrono::steady_clock::time_point until);
    void wake_heartbeat();
    // The reconnect thread's body: returns when the camera is back (and a
    // running stream re-armed) or the device is closed; at once, with no
    // report, when a close has begun before it.
    void reconnect();
    // Consecutive failed heartbeats (0 again after the fourth).
    int heartbeat_failures() const { return heart_fail_count_.load(); }
    bool reconnecting() const { return reconnecting_.load(); }

    // --- Later concerns: thin members their own work fills in -----------
    // The colour-decoding thread's body (device_gige_colour.cpp): runs until
    // `run` is no longer the colour thread's current run.
    void thread_process_h264(uint64_t run);
    // Stops a running stream (device_gige_stream.cpp); always true.  The
    // receive threads are joined with no lock held (the caller's own, when a
    // frame callback stops the stream, is released); a stop from outside a
    // callback returns once every receive thread of the stream has ended.
    bool stop_stream();
    // Empties the frame store of one image type (device_gige_stream.cpp).
    void reset_frame_ring(int image_type);
    // The frame rate of an image type's frame store; false while it has none.
    bool frame_store_fps(int image_type, float& fps) const;
    // A camera file of one TCP file type to a local path; true when it
    // arrived complete (device_gige_files.cpp).
    bool fetch_files(const char* path, int file_type);

    // --- Files and firmware (device_gige_files.cpp) ---------------------
    // Brings local files to the camera as one upload type (0, 1, 4 archived
    // in "./data/", 11 map files, 2 and 3/35 on the two-sensor camera through
    // the legacy transfer and the calibration documents, ...).
    ZQ_STATE upload_files(const std::vector<std::string>& files, int type);
    // One local file over the TCP file channel (camera port 9900).
    ZQ_STATE upload_tcp_file(const char* path, int file_type, int param);
    // A camera file named by a string feature id (or 15, the exported
    // parameters) to `name`, whose extension the request decides.  The
    // location map (4103) is extracted beside it, whole or not at all: -16
    // when that fails (the archive stays).
    ZQ_STATE download_file(const char* name, int request, int param);
    // The firmware image at `path`: TCP file type 5 then the firmware-name
    // and restart registers, or the legacy transfer on the two-sensor camera.
    ZQ_STATE firmwareupgrade(const std::string& path);
    // The two-sensor camera's legacy block transfer on UDP 8889: mode 0 a
    // firmware hex text, any other a parameter file.  One per camera at a
    // time: -3 at once, with nothing sent, while another one to it runs.
    ZQ_STATE update_w9_param_file(const char* path, int mode);
    // The legacy transfer's waits: for each reply, and after the end reply
    // before success is reported.  Tests shorten them.
    struct LegacyTiming {
        unsigned start_ms = kLegacyStartTimeoutMs;
        unsigned block_ms = kLegacyBlockTimeoutMs;
        unsigned end_ms = kLegacyEndTimeoutMs;
        unsigned settle_ms = 5000;
    };
    void set_legacy_timing(const LegacyTiming& timing) { legacy_timing_ = timing; }

    // --- Colour decoding path (device_gige_colour.cpp) -------------------
    // Prepares the decoder for the camera's colour encoding (end of the
    // stream set-up); false when it cannot be initialised.
    bool set_h264_param();
    // The newest colour frame (decoded H.264/HEVC/MJPEG, or the colour
    // store's uncompressed or JPEG frame) as the device's current colour
    // record, which `*out` then shares: the record stays whole for as long
    // as the caller holds it, whatever later calls hand out (a store's frame
    // is its buffer, shared; the store refills no buffer while it is held).
    // A decoded frame is taken at most once and never after a newer one;
    // `keep` (the synchronised fetch's look) leaves it for the next reader.
    bool get_rgb_data(std::shared_ptr<const H264Data>* out, bool keep);
    // Empties the encoded queue and the decoded colour list (stream stop).
    void clear_h264_queue();
    // Colour frames decoded so far, and encoded frames the decoder refused.
    uint64_t colour_frames_decoded() const { return colour_decoded_.load(); }
    uint64_t colour_frames_failed() const { return colour_failed_.load(); }

    // --- Documents in camera memory (device_gige_documents.cpp) ---------
    // Reads (`read`) or writes one document of a memory window: through the
    // control channel when it fits (a 3072-byte window read, a write of at
    // most 1500 bytes), else over the file channel for the four windows that
    // have a file type (reads: filter, algorithm parameters, parameter and
    // function capabilities; writes: the first two).
    bool operate_file_from_devmem(uint32_t addr, std::string& text, bool read);
    // The calibration document of sensor 0 or 1; a read also fills that
    // sensor's calibration arrays.  0, -4 another sensor, -3 failed.
    ZQ_STATE operate_camera_intr(std::string& text, int sensor, bool read);

    // --- Laser scans (device_gige_laser.cpp) ----------------------------
    // One scan of an external laser range finder (the application's 48-byte
    // record and the values it points to) to the camera's UDP port 9700: the
    // head, then the values in one datagram or, when that is not answered,
    // in 1472-byte pieces.  0, -13 not open, -4 bad record, -3 a step failed.
    // `size` is not used.  One transfer at a time (replies carry no id).
    ZQ_STATE send_laser_info(void* record, uint64_t size);

    // --- Identity, network and region (device_gige_identity.cpp) --------
    // Writes each non-empty text (at most 16 bytes each) to the camera's
    // MAC, serial-number and camera-id areas; true when every write made
    // succeeded (also when none was).
    bool set_camera_info(std::string mac, std::string serial, std::string camera_id);
    // The camera's persistent IPv4 address, netmask and gateway; refuses an
    // unparsable text and the host's own address before anything is written.
    bool set_camera_ipv4(std::string ip, std::string mask, std::string gateway);
    // The custom-id text (at most 128 bytes) to its camera area.
    bool set_custom_id(const std::string& text);
    // The depth image's region (top-left corner, bottom-right corner) in one
    // register list, then the sizes, the save, the read-back into the cache
    // and the first sensor's intrinsics.  Refused while streaming.
    bool set_roi_offset(int offset_x, int offset_y, int brx, int bry);

    // --- Bound by the interface (interface_gige.cpp) --------------------
    // The reconnect thread's reports: false when a reconnect begins, true
    // when it succeeded; `owner` is handed back.
    using ReconnectCallback = std::function<void(bool connected, void* owner)>;
    void set_reconnect_callback(ReconnectCallback callback, void* owner);
    // Calls the bound reconnect callback (nothing when none is bound), with
    // no lock of the device held.
    void notify_reconnect(bool connected);

    // --- Control channel (device_gige_control.cpp) ---------------------
    // Connects the control socket to the camera's control port 3956 and
    // records the camera's address (and its tag) in the device record.  With
    // a local IP text the socket is bound to it first; without one the
    // system picks the source address.  Before any accessor.
    bool connect_control(const std::string& ip, const std::string& local_ip);

    // The six accessors.  Each sends one request (re-sent up to a bounded
    // number of times in retry mode), checks the acknowledgement and its
    // data, logs its own failure and answers true only for a full success.
    // Any thread; the control mutex serialises the exchanges.
    // get_reg is instantiated for unsigned int and float.
    template <typename T>
    bool get_reg(uint32_t addr, T& value, int timeout_ms);
    bool set_reg(uint32_t addr, uint32_t value, int timeout_ms);
    bool set_reg_list(std::map<uint32_t, uint32_t> registers);
    bool get_mem(uint32_t addr, uint16_t count, void* data, uint16_t& received, bool one_datagram);
    bool set_mem(uint32_t addr, const void* data, uint16_t length);

    // The status of the last acknowledgement a memory accessor examined in
    // retry mode (0 or 0x8001 after a success).
    int get_last_error_code() const { return last_error_code_.load(); }

    // The label of a register or memory address for log lines (decimal text
    // and a Warning for an address the map does not know), resolved in a
    // statement before the line (RegisterName).
    static RegisterName get_regname(const uint32_t& addr) { return RegisterName(addr); }

    // --- Flags other parts of the device layer set ---------------------
    // The firmware check turns the retry mode on for firmware that resends.
    void set_request_resend(bool on) { resend_enable_.store(on); }
    // The reconnect thread marks its run; it thins the channel's logs and
    // makes operate_register refuse.
    void set_reconnecting(bool on) { reconnecting_.store(on); }
    // The interface says whether a new-frame callback is bound (the
    // per-part delivery follows it).
    void set_new_frame_callback_bound(bool bound) { new_frame_bound_.store(bound); }

    // The device record as last published: whole, and unchanged for as long
    // as the caller holds it, whatever the reconnect thread reads meanwhile.
    std::shared_ptr<const DeviceInfo> device_info() const;
    // The record's handle, read without a copy of the record (every frame
    // record carries it).
    uint64_t device_handle() const;
    bool force_closed() const { return force_close_.load(); }
    bool sync_frame() const { return sync_frame_.load(); }
    bool frame_push() const { return frame_push_.load(); }
    bool auto_reconnect() const { return auto_reconnect_.load(); }
    int32_t gvsp_packet_size() const { return gvsp_packet_size_.load(); }
    uint32_t stream_channels() const { return stream_channels_.load(); }
    int32_t stream_idle_multiplier() const { return stream_idle_multiplier_.load(); }
    int32_t frame_wait_retries() const { return frame_wait_retries_.load(); }
    // The stream-enable flag of each image kind.
    ByImageKind<bool> stream_flags() const;
    // The control socket's descriptor (-1 before connect_control), for
    // tests and benchmarks that look at its traffic.
    int control_handle() EXCLUDES(ctrl_mutex_) {
        MutexLock lock(ctrl_mutex_);
        return udp_util_gvcp_.handle();
    }
    // The frame stores, for tests that look at where a frame's bytes are
    // kept (read them only while no receive thread runs).
    const FrameStores& frame_stores() const { return stream_shared_.stores; }

    // --- Streams (device_gige_stream.cpp) --------------------------------
    // Tells the camera where each bound stream channel goes (host address,
    // port, packet size) and takes the usable datagram size from the packet
    // size it reads back (minus 28).  False when a register fails.
    bool set_start_param();
    // Binds the stream sockets the enabled streams need, starts their
    // receive threads and the camera's streaming, and (outside trigger mode)
    // waits for the first frames.  0, or -13 not open, -3 a bind failed
    // (nothing left bound), -1 configuration or start refused (sockets
    // closed), -21 no frame after the retries (stream stopped again).
    ZQ_STATE start_stream();
    // Waits until each enabled stream has a frame, depth, amplitude and
    // colour with one frame number, and moves them into the stores' reader
    // copies.  0, -13, -26 not started, -21 nothing fetchable enabled, -18
    // time-out, -28 frame numbers differ, -29 interference flag on depth.
    ZQ_STATE get_one_frame(int timeout_ms);
    // The reader copy of an image type's store, once per fetched frame.
    // get_img_data: types 1-5; frames other than uncompressed images come as
    // width = bytes, height 1.  get_img_data_ex: types 1-5 and 7, the record
    // sharing the frame's buffer.
    bool get_img_data(uint8_t** data, int& width, int& height, int image_type, unsigned int& pixel_format,
                      unsigned short& payload_type);
    bool get_img_data_ex(int image_type, Data& out);
    // Every store reset and the colour queues emptied (stream stop, reconnect).
    void clear_buf_data();
    // Binds the new-frame callback of the per-part delivery (null: none);
    // parts then go out one by one unless synchronised frames are on.
    void set_new_frame_callback(NewFrameFunc callback, void* owner);
    // Puts every open stream socket on hold (the receive threads keep
    // waiting but read nothing) or back to receiving; for the reconnect.
    void set_stream_hold(bool hold);
    bool stream_started() const { return stream_started_.load(); }
    bool stream_confirmed() const { return stream_shared_.stream_confirmed.load(); }
    // The usable datagram size of the streams (read-back packet size - 28).
    int gvsp_real_data_size() const { return stream_shared_.real_data_size.load(); }
    // The host port of stream slot 0-4 (0 before its first bind), and
    // whether its socket is open now.
    int stream_port(int slot) const;
    bool stream_socket_open(int slot) const;
    // How long the receive threads nap between reads while datagrams come
    // back to back (from the next start; 0 wakes them for every datagram).
    void set_stream_gather_us(unsigned us) { stream_gather_us_.store(us); }
    // The receive path of the next starts (tests and benchmarks), instead of
    // ZQ_GVSP_RECEIVE's; and whether the running stream reads a packet ring.
    void set_stream_receive_path(GvspReceivePath path) { stream_receive_override_.store(static_cast<int>(path)); }
    bool stream_ring_active() const;
    // Whether the socket path's receive threads read each expected payload
    // packet straight into its frame (the default) or copy every one from
    // their buffer (from the next start; for benchmarks).
    void set_stream_scatter(bool scatter) { stream_scatter_.store(scatter); }
    // `hook` runs in every later start, on the starting thread, just before
    // the stream counts as started (set it before the start).
    void set_before_stream_started_for_test(std::function<void()> hook) { before_stream_started_ = std::move(hook); }
    // Frames of an image type counted lost since the device was made, or
    // since the heartbeat's stream watch last took the counts (each second
    // while it runs).
    uint32_t lost_frames(int image_type) const;
    // What the device shares with its stream sockets (the assembly feeds the
    // colour store and the encoded queue; the colour thread reads them).
    GvspStreamShared& stream_shared() { return stream_shared_; }

private:
    struct Exchange;
    enum class Op { kGetReg, kSetReg, kSetRegList, kGetMem, kSetMem };

    // --- Open and close (device_gige_open.cpp) -------------------------
    // The open inside its window.
    ZQ_STATE open_in_window(const std::string& ip, int& port, const std::string& local_ip) REQUIRES(open_mutex_);
    // One try of the open through the local address `addr`; `log_once`
    // lets only the first failing try of an open write its line.
    ZQ_STATE open_dev(const std::string& addr, bool& log_once) REQUIRES(open_mutex_);
    // Starts the colour and heartbeat threads; false (nothing left
    // running) when the system refuses a thread.
    bool start_threads();
    // Joins one thread; a failing join is logged with `name` and passed over.
    void join_thread(std::thread& thread, const char* name);

    // --- Device information (device_gige_info.cpp) ----------------------
    // Reads the three first-sensor calibration blocks into the record;
    // a block that fails leaves its array as it was.
    bool read_first_sensor_calibration();
    void fetch_speckle_files();

    // --- Control channel (device_gige_control.cpp) ---------------------
    // One request on the control socket in the current mode (in the open's
    // window, none once the camera is gone).
    void RunExchange(Exchange& exchange);
    // Counts the requests without any answer in a row (a file-channel
    // connection the camera does not take counts as one).
    void NoteAnswer(bool answered);
    static constexpr int32_t kUnansweredAtOpen = 3;
    // The line of a failed header check, in the mode's wording (retry mode:
    // the last try's); counted per accessor and message for the thinning
    // while reconnecting.
    template <Op op>
    void LogHeaderFailure(const Exchange& exchange, uint32_t addr_or_pairs) const;
    // The camera tag of the current record (a copy: the record may be replaced).
    std::string Tag() const { return device_info()->camera_tag; }

    SocketUdp udp_util_gvcp_ GUARDED_BY(ctrl_mutex_);  // connected by connect_control
    Mutex ctrl_mutex_;                                 // held across drain, request, waits and retries
    std::atomic<bool> ctrl_need_clean_{false};         // one-wait mode: drain before the next request
    std::atomic<int32_t> last_error_code_{0};          // retry-mode status of the memory accessors

    // --- Device record ------------------------------------------------
    // Published whole: a change copies the current record, edits the copy
    // and swaps it in under info_mutex_, so a record a reader took never
    // changes under it (the reconnect thread reads the camera's information
    // again while application threads copy the record and hold its texts).
    // Written by the constructor, connect_control, the open, the
    // device-information and calibration reads and the colour-encoding
    // write.  The mutex is innermost: nothing is logged or asked of the
    // camera under it, as Tag() takes it inside log statements.
    mutable Mutex info_mutex_;
    std::shared_ptr<const DeviceInfo> info_ GUARDED_BY(info_mutex_);  // never null
    // Applies `edit` to a copy of the current record and publishes the copy.
    template <typename Edit>
    void edit_device_info(Edit&& edit) EXCLUDES(info_mutex_) {
        MutexLock lock(info_mutex_);
        auto next = std::make_shared<DeviceInfo>(*info_);
        edit(*next);
        info_ = std::move(next);
    }
    // The device type as the accessors read it (the record's may change when
    // the camera reports its model).
    std::atomic<int32_t> device_type_{0};
    // Bootstrap values read with the device information.
    std::atomic<uint32_t> gvcp_capability_{0};
    std::atomic<uint32_t> primary_app_port_{0};
    std::atomic<uint32_t> stream_channels_{0};
    std::atomic<uint32_t> stream_channel_capability_{0};
    std::atomic<uint32_t> message_channel_capability_{0};
    std::atomic<int32_t> stream_idle_multiplier_{10};  // 50 for the types of slow streams
    std::atomic<int32_t> frame_wait_retries_{25};      // 100 for the R5 and W9

    // --- Open state (open and close) ------------------------------------
    const uint32_t privilege_;         // 0: register 0x10007048 is never touched
    uint32_t privilege_readback_ = 0;  // the last value read from 0x0A00
    std::atomic<bool> opened_{false};
    std::atomic<bool> force_close_{false};         // set by close, cleared by a successful open
    std::function<void()> before_stream_started_;  // a test's, see set_before_stream_started_for_test
    Mutex open_mutex_;                             // the whole of open
    std::string open_failure_ GUARDED_BY(open_mutex_);
    Mutex close_mutex_;  // closing_ and its waiters, never held while joining
    std::condition_variable close_done_;
    bool closing_ GUARDED_BY(close_mutex_) = false;
    std::thread heart_thread_;
    std::thread h264_thread_;
    std::thread reconnect_thread_;
    std::atomic<bool> heart_stop_{false};
    std::atomic<bool> open_window_{false};
    std::atomic<int32_t> unanswered_{0};  // requests in a row without any answer, in the window
    std::atomic<bool> lost_at_open_{false};
    std::atomic<bool> reconnect_soon_{false};  // the heartbeat's next turn starts the reconnect
    std::atomic<uint64_t> h264_run_{0};        // the colour thread's current run
    Mutex heart_wake_mutex_;                   // the heartbeat's pause and its early end
    std::condition_variable heart_wake_;
    bool heart_woken_ GUARDED_BY(heart_wake_mutex_) = false;
    // Ends the colour thread's idle pause when its run ends or an encoded
    // frame is queued (each made known under it).
    Mutex h264_wake_mutex_;
    std::condition_variable h264_wake_;

    // --- Device flags (the firmware version check) ---------------------
    DeviceFlags flags_;
    std::atomic<bool> resend_enable_{false};  // the request-resend flag as the control channel reads it

    // --- Connection state (the heartbeat and reconnect threads) ---------
    std::atomic<bool> reconnecting_{false};
    std::atomic<int32_t> heart_fail_count_{0};
    // The start of a reconnect thread; at most one runs (set before it starts).
    Mutex reconnect_start_mutex_;
    std::atomic<bool> reconnect_running_{false};
    // A reconnect's re-arm of the stream and stop_stream take turns.
    Mutex stream_rearm_mutex_;
    // One heartbeat: the privilege must read 2 and the heartbeat time-out be
    // readable; then the temperatures and the link speed.
    bool heartbeat();
    // The stream watch of the heartbeat thread (silence, lost frames).
    void watch_stream();
    // Starts the reconnect thread unless one runs.
    void start_reconnect();
    // One reconnect attempt: the privilege taken again, the device
    // information read again; never from another camera at the address.
    bool reconnect_attempt();
    // Restarts a stream that ran (with auto-reconnect on) and waits for its
    // first frame outside trigger mode; false makes the attempt a failed one.
    bool rearm_stream(unsigned int& trigger_mode);
    // Waits `pause` in 10 ms turns; false as soon as the device is closed.
    bool pause_unless_closed(std::chrono::milliseconds pause);

    // --- Stream state (stream start and stop) ---------------------------
    std::atomic<bool> stream_started_{false};
    // The stores, settings, counters and flags the receive threads share;
    // settings are written only while no receive thread runs.
    GvspStreamShared stream_shared_;
    Mutex stream_start_mutex_;  // the whole of start_stream
    // The slots' sockets and the ring are replaced under this (start, stop,
    // hold).  Each receive function (a socket's, or the ring's for every
    // slot) owns its slots' assemblies and a lease of this object, so an
    // assembly lives as long as the thread that feeds it, also when that
    // thread was released by its own callback and a new start has bound the
    // slot again.
    mutable Mutex stream_sockets_mutex_;
    std::array<std::unique_ptr<SocketUdp>, 5> stream_sockets_ GUARDED_BY(stream_sockets_mutex_);
    // With the ring path: one ring for every bound slot, read by one thread;
    // the slots' sockets stay bound (no port-unreachable to the camera) but
    // keep nothing.
    std::unique_ptr<PacketRing> stream_ring_ GUARDED_BY(stream_sockets_mutex_);
    std::atomic<int> stream_receive_override_{-1};  // a GvspReceivePath, -1: the environment's
    std::atomic<bool> stream_scatter_{true};
    // Stops whose receive threads are still being joined; a start and a stop
    // from outside a callback wait for them.
    Mutex stream_stop_mutex_;
    std::condition_variable stream_stops_done_;
    int stream_stops_ GUARDED_BY(stream_stop_mutex_) = 0;
    void WaitForStreamStops();
    std::array<std::atomic<int>, 5> stream_ports_{};  // bound once by the system, reused by later starts
    // The receive threads' datagram buffer (read again by a reconnect's set-up).
    std::atomic<size_t> stream_buffer_bytes_{0};
    std::atomic<int> stream_packet_bytes_{0};  // the packet size the camera is given, headers included
    // While datagrams come back to back the receive threads read every 500 us
    // instead of waking for each one: one wake-up serves a few dozen
    // datagrams, and a frame's last packet waits at most about 500 us more.
    std::atomic<unsigned> stream_gather_us_{500};
    using StreamAssemblies = std::array<std::shared_ptr<GvspAssembly>, 5>;
    // Binds slot `slot`'s socket; false when the bind fails.
    bool bind_stream_slot(int slot);
    // Reads the bound slots through one packet ring; false (logged) when it
    // cannot be opened.  Else each slot's socket starts its receive thread.
    bool start_stream_ring(const std::array<unsigned, 5>& slots, const StreamAssemblies& assemblies);
    void start_stream_socket_threads(const std::array<unsigned, 5>& slots, const StreamAssemblies& assemblies);
    // The path a start takes, logged once per start; false when the ring was
    // required and cannot be opened.
    bool start_stream_receive(const std::array<unsigned, 5>& slots, const StreamAssemblies& assemblies);
    // Closes the ring and every open slot socket and joins their receive
    // threads (with no lock held; a thread closed from its own callback is
    // released and ends by itself).
    void close_stream_sockets();
    // 0 while open and started, else -13 or -26, logged only when the
    // previous call of the same reader (its `passed` flag) got past them.
    ZQ_STATE check_stream_state(std::atomic<bool>& passed) const;
    // get_one_frame's steps: with parts delivered one by one, the wait for
    // one; else depth, amplitude and colour with one frame number, then
    // each other stream's newest frame, then the result of the waits.
    struct StoreTake;
    struct FrameFetch;
    ZQ_STATE WaitForDeliveredPart(int timeout_ms);
    void FetchMatchedImages(FrameFetch& fetch, const ByImageKind<bool>& on);
    // Before the matched stores' waits, when two or more take part (colour
    // when `colour_in_store`, not decoded): one wait until all have a frame.
    void WaitForMatchedSet(FrameFetch& fetch, const ByImageKind<bool>& on, bool colour_in_store);
    bool FetchImage(FrameFetch& fetch, bool enabled, ImageKind kind);
    void FetchOtherStream(FrameFetch& fetch, bool enabled, ImageKind kind, bool no_wait);
    ZQ_STATE FetchResult(const FrameFetch& fetch);
    // One store's wait for a frame: `frame` is the number to match (0: any,
    // then fixed to the one taken); `limit` (ms, from StoreWaitLimit; 0
    // looks once) counts from `since` when set, else from now.
    StoreTake WaitForStoreFrame(TImgData& store, uint32_t& frame, int64_t limit, bool long_wait,
                                std::chrono::steady_clock::time_point since = {});
    int64_t StoreWaitLimit(TImgData& store, int timeout_ms, bool long_wait, bool no_wait);
    // With the store's lock held: the entry to take, taken; false when none
    // is to be taken yet.
    bool TakeStoreEntry(TImgData& store, uint32_t& frame, bool give_way, bool long_wait, StoreTake& take);
    // A decoded colour frame not taken yet, waited for one frame time.
    bool WaitForDecodedColour();

    // --- Features and options (device_gige_features.cpp) --------------
    // Feature id -> last known value.
    std::map<int, unsigned int> params_ GUARDED_BY(params_lock_);
    mutable ZQ_RWLock params_lock_;  // held for the cache access alone, never across a request
    // The write guard of params_: counts the write (params_writes) before
    // the lock is let go.
    class SCOPED_CAPABILITY ParamsWriteGuard {
    public:
        explicit ParamsWriteGuard(ZQ_RWLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.WriteLock(); }
        ~ParamsWriteGuard() RELEASE();
        ParamsWriteGuard(const ParamsWriteGuard&) = delete;
        ParamsWriteGuard& operator=(const ParamsWriteGuard&) = delete;

    private:
        ZQ_RWLock& lock_;
    };
    std::atomic<uint32_t> heart_time_ms_{0};  // register 0x0938, refreshed by the heartbeat
    std::atomic<int32_t> gvsp_packet_size_{1500};
    std::atomic<bool> auto_reconnect_{true};
    std::atomic<bool> sync_frame_{false};
    std::atomic<bool> frame_push_{false};  // each finished image part goes to the new-frame callback
    std::atomic<bool> new_frame_bound_{false};
    std::atomic<uint32_t> rgb_enc_type_{0};  // the colour encoding (also in the record)
    ByImageKind<std::atomic<bool>> stream_enable_;
    // Refreshed by the heartbeat: device, sensor, APD and second-sensor
    // temperatures and the APD voltage.
    std::atomic<float> device_temperature_{0.0f};
    std::atomic<float> sensor_temperature_{0.0f};
    std::atomic<float> apd_temperature_{0.0f};
    std::atomic<float> apd_voltage_{0.0f};
    std::atomic<float> tof2_temperature_{0.0f};

    // --- Register and custom access (device_gige_features.cpp) ---------
    Mutex sensor_reg_mutex_;  // a sensor-register access is two requests on shared registers
    // Per custom area (SDK data, user data): the buffer the last read of
    // oper_custom_mem handed out, replaced under its mutex once a read has
    // filled its own.  (Per area: the analysis cannot tie an element of one
    // array to an element of the other, so the buffers carry no GUARDED_BY.)
    Mutex custom_mem_mutex_[2];
    std::shared_ptr<std::vector<uint8_t>> custom_read_buffer_[2];
    // The checks of a custom-memory access, each refusal with its line.
    bool custom_mem_arguments(int write_or_read, bool has_data, uint32_t offset, uint32_t size) const;
    // Reads `size` bytes from `base` into `bytes` piece by piece; false (with
    // its line) when any piece fails.
    bool read_custom_pieces(uint32_t base, uint8_t* bytes, uint32_t size);

    // --- Laser channel (device_gige_laser.cpp) -------------------------
    Mutex laser_mutex_;  // one transfer at a time
    // Connected to the camera's port 9700 by the first transfer.
    SocketUdp laser_socket_ GUARDED_BY(laser_mutex_);

    // --- Identity and region (device_gige_identity.cpp) ----------------
    // The first sensor's ToF intrinsics into the record; a failed read keeps
    // them (device_gige_info.cpp, beside the other calibration reads).
    bool read_tof_intrinsics();

    // --- Files and firmware (device_gige_files.cpp) ---------------------
    // Connects a file-channel socket to the camera's port 9900.
    bool connect_file_channel(SocketTcp& socket) const;
    // The TCP layer's result as a ZQ_STATE, with its log line.
    ZQ_STATE file_result(int rc, int file_type, bool download) const;
    ZQ_STATE upload_archive(const std::vector<std::string>& files, int type);
    LegacyTiming legacy_timing_;
    // This camera's window documents come over the file channel one at a
    // time (device_gige_documents.cpp); other cameras' do not wait for them.
    Mutex document_fetch_mutex_;

    // --- Colour decoding path (device_gige_colour.cpp) -------------------
    // One encoded frame of stream generation `generation` through the
    // decoder (dropped when the stream stopped since it was taken).
    void DecodeColourFrame(const std::shared_ptr<H264Data>& frame, uint64_t generation);
    // The stream went quiet: the pictures the decoder holds back come out.
    void DrainColourDecoder();
    // An encoded frame was queued: the colour thread's idle pause ends.
    void WakeColourThread() EXCLUDES(h264_wake_mutex_);
    // What came out of the decoder to the callback (per-part delivery) or
    // the decoded list, each picture under its own frame's labels; frames of
    // a stopped stream are dropped.
    void HandOutColour(const ColourOutput& out);

    // The decoder: made by the first set_h264_param that needs one; its
    // mutex keeps that initialisation, the thread's decodes and the stop's
    // reset apart.
    struct DecoderDeleter {
        void operator()(ColourDecoder* decoder) const;
    };
    std::unique_ptr<ColourDecoder, DecoderDeleter> decoder_ GUARDED_BY(decoder_mutex_);
    Mutex decoder_mutex_;
    // Decoded frames waiting for a reader: kDecodedSlots slots, written in
    // turn; each frame carries its decode sequence so readers take the
    // newest, and only one newer than the last taken.  The frames are never
    // changed once parked: readers share them.
    Mutex decoded_mutex_ ACQUIRED_AFTER(current_rgb_mutex_);
    std::vector<std::shared_ptr<H264Data>> decoded_list_ GUARDED_BY(decoded_mutex_);
    std::vector<uint64_t> decoded_seq_ GUARDED_BY(decoded_mutex_);
    uint16_t decoded_len_ GUARDED_BY(decoded_mutex_) = 5;
    uint16_t decoded_pos_ GUARDED_BY(decoded_mutex_) = 0;
    uint64_t decode_seq_ GUARDED_BY(decoded_mutex_) = 0;
    uint64_t taken_seq_ GUARDED_BY(decoded_mutex_) = 0;  // the sequence of the last frame taken
    // What get_rgb_data hands out last, shared with its callers; replaced by
    // the next call, never changed while a caller holds it.
    std::shared_ptr<const H264Data> current_rgb_ GUARDED_BY(current_rgb_mutex_);
    Mutex current_rgb_mutex_;
    // The record a colour-store frame is handed out in: rewritten for the
    // next one when no caller holds it any more, so a frame set allocates
    // nothing for it; a new one while a caller does.
    std::shared_ptr<H264Data> store_rgb_ GUARDED_BY(current_rgb_mutex_);
    // The 2D image size settings a colour-store frame is checked against
    // (width x height), as read while params_writes was `writes`: read again
    // once it is not, so each frame reads one count instead of the map twice.
    struct ColourSize {
        uint64_t writes = 0;
        uint64_t pixels = 0;
        bool read = false;
    };
    ColourSize colour_size_ GUARDED_BY(current_rgb_mutex_);
    uint64_t ColourSizeSetting() REQUIRES(current_rgb_mutex_);
    std::atomic<uint64_t> colour_decoded_{0};
    std::atomic<uint64_t> colour_failed_{0};
    frame_in_data_info colour_record_;  // the decoding thread's own per-part record

    // --- Bound by the interface -----------------------------------------
    Mutex reconnect_callback_mutex_;  // held to copy or replace the callback, never while it runs
    ReconnectCallback reconnect_callback_ GUARDED_BY(reconnect_callback_mutex_);
    void* reconnect_owner_ GUARDED_BY(reconnect_callback_mutex_) = nullptr;

    // Every thread of the object (heartbeat, colour, reconnect, stream
    // receive) holds one until its last touch of it.
    ThreadLeases leases_;
};

}  // namespace FQAPI
