// The device interface of the second family (device type 5001): one TCP
// command connection to the camera's port 8088 per open camera, kept alive
// and remade by a heartbeat thread.
//
//   interface_tovrik.cpp             construction, open, close, admission, status, device record
//   interface_tovrik_channel.cpp     the command channel: commands, status replies, data blocks
//   interface_tovrik_heartbeat.cpp   the heartbeat probe and the reconnect
//   interface_tovrik_capability.cpp  initialisation after the greeting: version, documents
//   interface_tovrik_features.cpp    the typed int, float and bool features and their exchanges
//   interface_tovrik_actions.cpp     texts, commands and the image region
//   interface_tovrik_stream.cpp      streaming on and off, the data thread, the image sizes
//   interface_tovrik_frames.cpp      the pointer features: images, calibration, the frame record
//   interface_tovrik_cloud.cpp       XYZ and the point-cloud files
//   interface_tovrik_firmware.cpp    the firmware upgrade and the IP change
//
// Locks, taken in this order: the API lock (recursive, every public
// operation for its whole length), the command lock (admission, the
// heartbeat's probe and the reconnect's SET_DATE, every change of the socket
// after the open), the error-text lock (innermost).  A status is posted under
// the API lock and reported once it is let go (the base's StatusReports): no
// callback runs under a lock of the interface, and no thread is joined under
// one.  The heartbeat thread never takes the API lock.
//
// A lost connection (the camera closed or reset it, or stopped acknowledging
// for kUserTimeoutMs) is dropped by whoever sees it first: a receive or send
// of an exchange, the admission's drain, or the heartbeat's watch of the
// socket; admission then answers "Device Disconnected" until the heartbeat
// has reconnected.  An exchange that fails part-way leaves the connection out
// of step (a late answer may still come): the next admission connects again
// before anything else is sent.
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
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/thread_leases.h"
#include "api/common/thread_safety.h"
#include "api/manager/interface_base.h"
#include "api/manager/zq_camera_api_names.h"
#include "api/tovrik/tovrik_capabilities.h"
#include "api/tovrik/tovrik_commands.h"
#include "api/tovrik/tovrik_frames.h"

namespace FQAPI {

// Sends CLOSE (":") on `socket` without looking at the result, closes it and
// leaves it invalid (-1).  Nothing for an invalid socket.  With a
// `peer_wait_ms`, it first waits that long at most for the camera to end its
// side (what arrives meanwhile is dropped): the camera serves one client and
// frees itself only once it has seen this one go.
void InternelClose(int& socket, int peer_wait_ms = 0);

// Whole milliseconds since `since` on the steady clock, truncated.
int64_t GetElapsedMs(std::chrono::steady_clock::time_point since);

// The API lock of one interface: recursive, annotated as a plain mutex,
// and taken in turns: threads that wait for it get it in the order they
// came, so a thread that keeps calling on a slow or failing camera lets
// every call that waits go first (std::mutex, not fair, hands a lock let go
// and taken again at once to the same thread far more often than to one
// that waits).  The failure pause a holder owes (FailurePause) is taken
// once its outermost hold is let go, or before its next exchange
// (PayOwedPause) if that comes first: the pause keeps its thread off the
// camera without keeping other calls off the interface.
class CAPABILITY("mutex") TovrikApiMutex {
public:
    // `pause` waits that many milliseconds (the interface's Pause).
    explicit TovrikApiMutex(std::function<void(int)> pause) : pause_(std::move(pause)) {}
    TovrikApiMutex(const TovrikApiMutex&) = delete;
    TovrikApiMutex& operator=(const TovrikApiMutex&) = delete;

    void lock() ACQUIRE();
    // The outermost hold let go, the next turn begins and a pause owed is
    // taken.
    void unlock() RELEASE();
    // `ms` owed when the calling thread holds the lock; otherwise the pause
    // is taken at once.
    void FailurePause(int ms);
    // A pause the calling thread owes, taken now (with the lock held).
    void PayOwedPause();

private:
    bool HeldHere() const;

    std::mutex turns_mutex_;
    std::condition_variable turns_;
    uint64_t next_turn_ = 0;  // under turns_mutex_: the turn the next thread to come waits for
    uint64_t serving_ = 0;    // under turns_mutex_: the turn that holds the lock, or the next one
    // Written by the holder only, so a thread that finds its own id holds it.
    std::atomic<std::thread::id> holder_{};
    int depth_ = 0;    // the holder's own
    int owed_ms_ = 0;  // the holder's own
    std::function<void(int)> pause_;
};

class SCOPED_CAPABILITY TovrikApiLock {
public:
    explicit TovrikApiLock(TovrikApiMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~TovrikApiLock() RELEASE() { mutex_.unlock(); }
    TovrikApiLock(const TovrikApiLock&) = delete;
    TovrikApiLock& operator=(const TovrikApiLock&) = delete;

private:
    TovrikApiMutex& mutex_;
};

class InterfaceTovrik : public InterfaceBase {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kInvalidSocket = -1;
    static constexpr int kSocketTimeoutMs = 1500;    // SO_SNDTIMEO and SO_RCVTIMEO
    static constexpr int kReceiveBuffer = 26214400;  // SO_RCVBUF
    static constexpr int kConnectWaitMs = 1000;      // the open's connect
    static constexpr int kReconnectWaitMs = 500;     // each reconnect attempt's connect
    static constexpr int64_t kStatusLimitMs = 1000;  // SendCmd, RevCmd, the greeting
    static constexpr int64_t kDataLimitMs = 4500;    // SendData, RevData
    static constexpr int64_t kLongCommandMs = 4000;  // RevCmdLongTime of commands and SET_DATE
    static constexpr int kFailurePauseMs = 100;
    // The firmware image goes at this rate at least: its transfer has
    // kDataLimitMs and a second per this many bytes of it.
    static constexpr int64_t kFirmwareFloorBytesPerS = 512 * 1024;
    static constexpr int kCloseWaitMs = 300;           // Close's wait for the camera to end the connection
    static constexpr int64_t kHeartbeatIdleMs = 5000;  // a probe after this much silence
    static constexpr int kHeartbeatTurnMs = 500;
    static constexpr int kAttemptPeriodMs = 500;  // reconnect attempts start at most this often
    static constexpr int64_t kCheckWaitMs = 500;  // check's wait for a probe in flight
    static constexpr int kCheckPollMs = 5;
    // A text without length or terminator (the version) has ended once the
    // camera has sent nothing more for this long: it is written at once, and
    // a piece held back until the first is acknowledged comes within it.
    static constexpr int kTextQuietMs = 100;
    // The command socket gives a connection up when what it sent stays
    // unacknowledged this long; keep-alive probes after a second of silence
    // make an idle connection to a vanished camera fail the same way.
    static constexpr int kUserTimeoutMs = 4000;
    static constexpr int kKeepIdleS = 1;
    static constexpr int kKeepIntervalS = 1;
    static constexpr int kKeepCount = 4;
    // Connections an admission makes to bring an out-of-step channel back
    // into step (more than one when the camera still holds the old one).
    static constexpr int kResyncAttempts = 3;
    // The open gives the connection up after this many requests in a row
    // without an answer, or once this long has passed since it began (a
    // camera that trickles its bytes); it still succeeds, with the camera
    // known to be lost.
    static constexpr int kUnansweredAtOpen = 3;
    static constexpr int64_t kOpenLimitMs = 10000;
    // Stale bytes a drain discards at most (within kStatusLimitMs): what the
    // receive buffer holds and as much again.
    static constexpr uint64_t kDrainLimitBytes = 2ULL * kReceiveBuffer;

    InterfaceTovrik();
    // Closes an open interface, then waits for the heartbeat thread to end.
    ~InterfaceTovrik() override;

    // --- interface slots (interface_tovrik.cpp) ----------------------------

    // Copies the device record while open; false with "GetDeviceInfo" + tag
    // + " dev not open!!" otherwise.
    bool GetDeviceInfo(DeviceInfo& info) override EXCLUDES(api_mutex_);
    // Connects to ip:port (a negative port becomes 8088, written back), reads
    // the greeting, initialises and starts the heartbeat; status 1.  The
    // last two arguments are not used by this family.
    ZQ_STATE OpenDevice(std::string& ip, int& port, ZQ_DEVICE_TYPE& type, std::string& local_ip, bool flag,
                        int privilege) override EXCLUDES(api_mutex_);
    // Sends CLOSE, closes the connection, reports status 0, drops the status
    // callback and joins the heartbeat thread (which the close signal ends
    // at once, whatever it was waiting for).  A second Close sends and
    // reports nothing.
    void Close() override;
    bool IsOpened() override;
    bool IsStarted() override EXCLUDES(api_mutex_);
    // Stores the callback and calls it at once with 2 (streaming), 1 (open)
    // or 0 (closed).
    void RegisterStatusCallback(ZqCameraStatusCallback callback, void* user) override;
    int StatusForRegistration() override;
    void UnRegisterStatusCallback() override;
    // The last-error text ("Success, No Error Information" when empty).  The
    // reference is to a copy of the calling thread's own, valid until that
    // thread asks again: the heartbeat may change the text meanwhile.
    std::string GetLastError() override;
    // The discovered camera id, MAC text and handle, after a successful open.
    void SetDeviceInfo(const std::string& camera_id, const std::string& mac, uint64_t handle) override
        EXCLUDES(api_mutex_);

    // --- typed features (interface_tovrik_features.cpp) --------------------
    // Each looks its id up in the tables the camera's documents filled at
    // open, answers a few ids from what the interface keeps, and otherwise
    // runs one exchange: a read sends 10000 + id, takes the status and
    // fetches the value after NULL; a write sends the id, the status, the
    // value and a second status.  -2 for an id the tables refuse, -4 for a
    // value out of range or a null pointer, -26 for a size setting while
    // streaming; a failed exchange pauses 100 ms and returns its step's
    // result with the caller's record, the tables and the copies untouched.

    ZQ_STATE SetIntValue(int id, int value) override EXCLUDES(api_mutex_);
    // `cached`: the table's record without traffic.
    ZQ_STATE GetIntValue(int id, ZqIntValueInfo* info, bool cached) override;
    ZQ_STATE SetFloatValue(int id, float value) override EXCLUDES(api_mutex_);
    // The device and sensor temperatures (2007, 2102) come from GET_TEMP; a
    // failed exchange is reported like any read's.
    ZQ_STATE GetFloatValue(int id, ZqFloatValueInfo* info, bool cached) override EXCLUDES(api_mutex_);
    ZQ_STATE SetBoolValue(int id, bool value) override;
    // `cached`: the last value read or written, when there is one.
    ZQ_STATE GetBoolValue(int id, bool* value, bool cached) override;

    // --- texts, commands, region (interface_tovrik_actions.cpp) ------------

    // 4003: the firmware upgrade with that file; its data has
    // kDataLimitMs and a second per kFirmwareFloorBytesPerS of the file.
    ZQ_STATE SetStringValue(int id, const char* text) override EXCLUDES(api_mutex_);
    // 4001: the firmware version read at open; 4006: the algorithm version,
    // read now.  The text stays the interface's and readable until the next
    // read of the same id (or, for 4001, the next open).
    ZQ_STATE GetStringValue(int id, char** text) override EXCLUDES(api_mutex_);
    // New frame (5001, also for the software trigger 5008), restart, return
    // to the previous version, white balance, save as defaults.
    ZQ_STATE SetCmd(int id) override EXCLUDES(api_mutex_);
    // SET_IMAGE_SIZE with the region's offset and far corner; the fifth
    // argument is not used.
    ZQ_STATE SetRoIOffset(int offset_x, int offset_y, int width, int height, int fifth) override EXCLUDES(api_mutex_);

    // --- streaming (interface_tovrik_stream.cpp) ---------------------------

    // Status 2, the streaming flag and the data thread (which replaces one
    // still running); no command goes to the camera.  Under the API lock, so
    // a close comes before or after it: -15 (nothing reported) when closed.
    ZQ_STATE Start() override;
    // STOP, then status 1 and the flag cleared; the data thread has ended
    // when it returns (unless it is the caller).
    void Stop() override EXCLUDES(api_mutex_);
    // The frame callback the data thread calls, with its user pointer.
    bool RegistCallback(ZqFrameCallback callback, void* user) override;
    void UnRegistCallback() override;

    // --- pointer features (interface_tovrik_frames.cpp) --------------------

    // Images (each part fetched at most once per new frame), calibration,
    // XYZ, the frame record and the image information (into the caller's
    // 48 bytes at *value).  A closed or reconnecting camera gets no
    // exchange: the frame record is handed out with null data and the
    // admission's result as its state; other ids return that result.  -11
    // for an image larger than its buffer or sizes the camera cannot have.
    ZQ_STATE GetPtrValue(int id, void** value) override;
    // The colour image: its JPEG fetched, checked and decoded.
    ZQ_STATE GetColor(unsigned char** value, bool jpeg);

    // --- XYZ and files (interface_tovrik_cloud.cpp) -------------------------

    // The cloud of the current frame's depth through the ray table; -1 until
    // the 3D intrinsics were received, -11 when the camera's sizes changed
    // since the buffers were sized, the depth fetch's result when this
    // frame's depth did not come (also when asked again in the frame).
    ZQ_STATE GetXYZ(float** value);
    // ".txt", ".ply" or ".pcd"; the type is decided and the cloud computed
    // before the file is opened.
    ZQ_STATE SaveXYZ(const std::string& path, int datatype) override EXCLUDES(api_mutex_);

    // --- address change (interface_tovrik_firmware.cpp) ---------------------

    // The "TRSET" broadcast from the local address the camera is reached
    // through, then the 2 s window.  Only the new IP and, on an interface
    // that is not open, the camera id are used.
    ZQ_STATE SetCameraInfo(std::string ip, std::string netmask, std::string gateway, std::string mac,
                           std::string serial_number, std::string camera_id) EXCLUDES(api_mutex_);

    // --- admission ----------------------------------------------------------

    // The test every camera operation begins with: -15 "Not Connected." when
    // closed; waits while the heartbeat probes or installs a reconnected
    // socket; -3 "Device Disconnected" while the connection is lost; a
    // connection out of step is replaced by a new one first (-3 "Device
    // Disconnected" when none can be made: the heartbeat reconnects); then
    // drops stale bytes.  `id` names the operation and has no effect.
    // Returns with the command lock released.
    ZQ_STATE check(int id, bool wait);
    // check, keeping the command lock in `lease` on success, so that no
    // heartbeat probe falls between the exchanges of one operation and no
    // reconnect replaces the socket under it.  Operations of more than one
    // exchange hold the lease until their last one.
    ZQ_STATE Admit(int id, std::unique_lock<std::mutex>& lease, bool wait = true);

    // --- the command channel (interface_tovrik_channel.cpp) -----------------
    // Callers hold the API lock and have passed check (or are the heartbeat
    // holding the command lock).  -3 for a failed or timed-out send or
    // receive (the probe is then requested), -6 for a status other than "0";
    // the socket error or the camera's text becomes the last-error text.

    // One command code (1 or 2 bytes); 1 s of retries.
    ZQ_STATE SendCmd(int code);
    // `size` bytes of payload (nothing for a size below 1); 4500 ms.
    ZQ_STATE SendData(const char* data, long size);
    // One status reply; 1 s (a silent camera: one 1500 ms receive time-out).
    ZQ_STATE RevCmd();
    // One status reply of a command the camera takes long to carry out.
    ZQ_STATE RevCmdLongTime(int64_t limit_ms);
    // A data block of exactly `size` bytes into `buffer` (size 0: a text of
    // at most 1024 bytes, ended by kTextQuietMs without a byte once it has
    // begun).  The limit applied is 4500 ms for the whole block, whatever the
    // caller passes: a camera that trickles its bytes cannot stretch it.
    ZQ_STATE RevData(char* buffer, long size, int64_t limit_ms);
    // Discards whatever the socket holds unread (see DrainSocket).
    void cleanSocketBuff();
    // FIONBIO on `socket`; a failure is logged, nothing else.
    static void setBlockMode(int socket, bool non_blocking);

    // --- what the family's operations and the tests look at -----------------

    bool ProbeRequested() const { return probe_request_.load(); }
    int LastCommandCode() const { return last_cmd_.load(); }
    bool SocketValid() const { return socket_.load() != kInvalidSocket; }
    bool HeartbeatInFlight() const { return in_flight_.load(); }
    bool HeartbeatRunning() const { return heartbeats_.load() > 0; }
    bool OutOfStep() const { return out_of_step_.load(); }
    int64_t LongCommandTimeoutMs() const { return kLongCommandMs; }
    // A greeting other than "0" and "1" kept by the open; empty otherwise.
    std::string KeptGreeting() EXCLUDES(api_mutex_);
    // The local time as SET_DATE sends it, "%Y/%m/%d %H:%M:%S".
    static std::string GetCurrentTime();

    // What the interface keeps of the camera's settings (under the API lock).
    struct LocalCopies {
        int64_t width = 0;
        int64_t height = 0;
        int64_t amp_channels = 3;
        int64_t rgb_width = 0;
        int64_t rgb_height = 0;
        int64_t rgb_channels = 0;
        int64_t raw_width = 0;
        int64_t raw_height = 0;
        int32_t trigger_mode = 1;
    };
    LocalCopies GetLocalCopies() EXCLUDES(api_mutex_);
    // The last value of each bool feature read from or written to the camera.
    std::map<int32_t, int32_t> GetBoolCache() EXCLUDES(api_mutex_);
    // The capability documents as received and the tables filled from them.
    struct Capabilities {
        std::string param_document;
        std::string func_document;
        TovrikIntMap ints;
        TovrikFloatMap floats;
        TovrikSupportMap support;
    };
    Capabilities GetCapabilities() EXCLUDES(api_mutex_);
    bool FrameReady() const { return frame_ready_.load(); }
    // The parts of a frame, each fetched at most once per new-frame command.
    enum FramePart { kDepthPart = 0, kAmpPart = 1, kRgbPart = 2 };
    bool Fetched(FramePart part) const { return fetched_[part].load(); }
    // The bytes each image buffer holds, as update_size sized them.
    struct BufferSizes {
        size_t amp = 0, depth = 0, xyz = 0, rays = 0, rgb = 0, raw = 0, jpeg = 0;
    };
    BufferSizes GetBufferSizes() EXCLUDES(api_mutex_);
    // How many sets of buffers a resize keeps for pointers handed out
    // before it (until the next frame).
    size_t KeptImageSets() EXCLUDES(api_mutex_);
    bool RayTableReady() EXCLUDES(api_mutex_);
    bool DataThreadRunning() const { return data_running_.load() > 0; }
    // Turns a data thread of a second start let pass while the thread it
    // replaced still ran.
    uint64_t TurnsLeftToTheReplacedThread() const { return turns_left_to_replaced_.load(); }

protected:
    // After the greeting, before the heartbeat starts: the version text, the
    // two capability documents and the tables, the channel counts, the image
    // sizes, the stream switches and, for firmware that keeps no clock, the
    // date.  A failed exchange skips its own step only.  -14 when the
    // greeting was kept (not "0"); the open's result does not depend on it.
    ZQ_STATE InitParams();

private:
    enum class WaitResult { kReady, kTimedOut, kCancelled, kFailed };
    enum class Attempt { kConnected, kNext, kPauseThenNext, kStopped };

    // --- open (interface_tovrik.cpp) ---
    // Socket and options of the open or a reconnect attempt; on failure the
    // option's label (for the error text) and the error code.
    int MakeChannelSocket(const char*& failed_label, int& error);
    ZQ_STATE OpenFailed(const std::string& text, ZQ_STATE result, int& fd, bool pause);
    // The open's work under the API lock (status 1 posted on success).
    ZQ_STATE Connect(const std::string& ip, int port, ZQ_DEVICE_TYPE type, const std::string& local_ip)
        EXCLUDES(api_mutex_);
    // What a close ends: the heartbeat's run, the data thread's generation
    // and the threads' leases as they were when it closed.  A reopen on
    // another thread meanwhile starts newer ones, which the close leaves be.
    struct ClosedRun {
        uint64_t heartbeat_run = 0;
        uint64_t data_generation = 0;
        uint64_t leases = 0;
    };
    // Close's work under the API lock: the close flag, the socket, status 0
    // posted and the status callback dropped.
    ClosedRun CloseLocked() EXCLUDES(api_mutex_);
    // Ends the heartbeat's run and joins it (on the heartbeat itself:
    // releases it); called with no lock held.  With `only_run`, nothing
    // (false) once another run has begun.
    bool StopHeartbeat(std::optional<uint64_t> only_run = std::nullopt);

    // --- channel helpers (interface_tovrik_channel.cpp) ---
    // Waits up to timeout_ms until `fd` is ready for `events`, or the
    // interface is closed (which cancels every wait of the heartbeat).
    WaitResult WaitSocket(int fd, short events, int timeout_ms);
    // A pause that Close cuts short.
    void Pause(int ms);
    // The 100 ms pause after a failure; a holder of the API lock takes it
    // once it lets the lock go (TovrikApiMutex).
    void FailurePause();
    // The socket ready within `wait_ms`, or false with `error`.
    bool ReadyWithin(int fd, short events, int& error, int wait_ms);
    // One send or receive waiting at most `wait_ms` (the socket time-out);
    // -1 with `error` (ETIMEDOUT for the wait, ECANCELED when closed) on
    // failure.  `gone`: the connection is lost (an end of file, a reset, the
    // socket's own time-out), not merely slow.
    long SendSome(int fd, const char* data, size_t size, int& error, bool& gone, int wait_ms = kSocketTimeoutMs);
    long ReceiveSome(int fd, char* data, size_t size, int& error, bool& gone, int wait_ms = kSocketTimeoutMs);
    // After a failed step of `what`: the last-error text, the retry rule
    // (during the open, its deadline a limit as well), the log line of a retry.  Receives tell an orderly close by
    // `closed`.
    TovrikRetry StepFailed(const std::string& what, int error, Clock::time_point start, int64_t limit_ms, bool closed,
                           bool retry_time_out, bool blank_before_ms);
    // One status reply or greeting from `fd` into `status`.
    ZQ_STATE ReceiveStatus(int fd, const std::string& what, int64_t limit_ms, bool retry_time_out, bool blank_before_ms,
                           TovrikStatus& status);
    ZQ_STATE StatusReply(const std::string& label, int64_t limit_ms, bool retry_time_out, bool blank_before_ms);
    // A -3 of the channel: the probe is requested, the line logged; the
    // connection is out of step (or, during the open, given up).
    ZQ_STATE ChannelFailed(bool pause);
    // `fd`, when it is still the interface's socket, is closed and given up:
    // admission answers "Device Disconnected" and the heartbeat reconnects.
    // Callers hold the command lock (or are the open, before the heartbeat).
    void LoseConnection(int fd);
    // The status a newly registered callback is told, 3, until reconnected.
    void MarkLost();
    // Under the command lock: the out-of-step connection replaced by a new
    // one; false, the connection given up, when none takes.
    bool Resync();
    // True when the channel is in step, after a Resync when it was not.
    bool InStep();
    // During the open: the time left of kOpenLimitMs.
    int64_t OpenTimeLeftMs() const;
    // Nothing to wait for: the open's connection is given up.
    bool LostAtOpen() const;
    void StampTraffic();
    int64_t MsSinceTraffic() const;
    void SetLastErrorText(const std::string& text);
    std::string LastErrorText();
    std::string LastCommandName() const;
    // cleanSocketBuff of any socket (the open's greeting comes before the
    // socket is the interface's).  Bounded by kStatusLimitMs and
    // kDrainLimitBytes: past either, a peer still sending loses the
    // connection (when `fd` is the interface's).
    void DrainSocket(int fd);
    // Closes the interface's socket without sending anything.
    void DropSocket();
    // Keep-alive and the user time-out on a command socket; a failure is
    // logged only.
    void SetLossDetection(int fd);

    // --- initialisation (interface_tovrik_capability.cpp) ---
    void init_params_capility() REQUIRES(api_mutex_);
    void init_func_capility() REQUIRES(api_mutex_);
    // One capability document (command 7 or 8) into `document`; false, the
    // text unchanged, when the exchange failed.
    bool ReadDocument(int code, std::string& document);

    // --- feature exchanges (interface_tovrik_features.cpp) ---
    // The steps after admission; the caller holds the lease.
    ZQ_STATE ReadSteps(int id, char* buffer, long size);
    ZQ_STATE WriteSteps(int id, const char* data, long size);
    // Admission and the steps; a failure releases the lease, pauses 100 ms
    // and returns the failed step's result.
    ZQ_STATE ReadExchange(int id, char* buffer, long size);
    ZQ_STATE WriteExchange(int id, const char* data, long size);
    ZQ_STATE ExchangeFailed(ZQ_STATE result, std::unique_lock<std::mutex>& lease);
    // The camera's value of an id that has a local copy.
    void RefreshLocalCopy(int id, int32_t value) REQUIRES(api_mutex_);
    // The refusal of an id the tables do not hold: -2 after the Warning line.
    ZQ_STATE NotSupported(int id);
    // The refusal by a support code or a settable flag: the last-error text
    // and the Warning line, -2.
    ZQ_STATE Refused(const std::string& text);
    // GET_TEMP: stores both temperatures; the exchange's result (nothing is
    // stored when it fails).  The caller has been admitted.
    ZQ_STATE GetTemperature();
    // Reads the image sizes back from the camera into the local copies,
    // sizes the buffers (zeroed) and builds the ray table from the 3D
    // intrinsics.  All buffers together stay within kTovrikImageBufferCap:
    // what does not fit gets no buffer, and the result is -11 with the
    // refused kinds and sizes as the last-error text (a side the side rule
    // refuses gets no buffer either, without an error).
    ZQ_STATE update_size();
    // New, empty buffers in place of the current ones, which are kept until
    // the next frame when a pointer into them went out (the last
    // kTovrikKeptImageSets such sets).
    void RetireImages() REQUIRES(api_mutex_);
    // The firmware upgrade behind 4003; the caller holds the API lock.
    ZQ_STATE FirmwareUpgrade(const char* path);

    // --- frames (interface_tovrik_frames.cpp) ---
    // The frame record; `admitted` is the admission's result.
    ZQ_STATE FrameRecord(void** value, ZQ_STATE admitted) REQUIRES(api_mutex_);
    // One image part of `bytes` into `destination` (status, NULL, data).
    ZQ_STATE DataFetch(int id, char* destination, uint64_t bytes);
    // A calibration record: the id, then `count` doubles at once.
    ZQ_STATE CalibrationFetch(int id, float* out, size_t count);
    // -11 and the Error line when `bytes` is 0 (sizes refused) or more than
    // the buffer holds.
    ZQ_STATE ImageFits(const char* name, uint64_t bytes, size_t capacity);
    int64_t CapabilityMax(int id) REQUIRES(api_mutex_);

    // --- data thread (interface_tovrik_stream.cpp) ---
    // The image buffers of one size.
    struct ImageStore {
        std::vector<uint8_t> amp;
        std::vector<float> depth;
        std::vector<float> xyz;
        std::vector<float> rays;
        std::vector<uint8_t> rgb;
        std::vector<uint8_t> raw;
        std::vector<uint8_t> jpeg;  // grows only
        bool handed_out = false;    // a pointer into them went out since they were made
        // xyz is the cloud of the depth as it is: handed out again as it is,
        // never rewritten under a reader of the same frame's cloud.
        bool cloud_made = false;
    };
    // A copy of the frame record for the frame callback, with its extension
    // record and the buffers it points into: valid until the callback
    // returns, whoever refills the device's record or resizes its buffers.
    struct DeliveredRecord {
        FrameInfo info{};
        FrameExtInfo ext_info{};
        std::vector<std::shared_ptr<const ImageStore>> held;
    };
    void DataThread(uint64_t generation) EXCLUDES(api_mutex_);
    // Fetches the frame record under the API lock and copies it into
    // `delivered` (its extension record pointed at the copy's).
    void CopyFrameRecord(DeliveredRecord& delivered) EXCLUDES(api_mutex_);
    // Ends the data thread and waits for it, without the API lock (the
    // thread takes it).  Nothing when called on the data thread itself, or,
    // with `only_generation`, once another generation has begun.
    void EndDataThread(std::optional<uint64_t> only_generation = std::nullopt);

    // --- heartbeat (interface_tovrik_heartbeat.cpp) ---
    // Runs until the interface is closed or `run` is no longer the
    // heartbeat's current run.
    void HeartBeatThread(std::string ip, uint64_t run);
    void Probe();
    // One idle turn: waits up to a turn for the close signal or for the
    // socket to fail, and gives a failed connection up.
    void WatchTurn();
    void Reconnect(const std::string& ip, uint64_t run);
    Attempt ReconnectAttempt(const std::string& ip);
    // A new connection to `ip`:8088, greeted (with `need_greeting`, a
    // connection that is not greeted is refused too); the invalid socket and
    // what to do next when there is none.
    int ConnectAndGreet(const std::string& ip, Attempt& outcome, bool need_greeting);
    // Under the command lock: `fd` becomes the interface's socket and takes
    // the date; false, the socket closed and invalid, when that fails.
    bool InstallAndDate(int fd);
    // The status as it stands, to the callback.
    void NotifyStatus();
    void SetStatusQuietly(int state);

    // --- channel state ---
    std::atomic<int> socket_{kInvalidSocket};
    std::atomic<int64_t> last_traffic_ns_;  // steady clock, since its epoch
    std::atomic<int> last_cmd_{0};
    std::atomic<bool> probe_request_{false};
    std::atomic<bool> out_of_step_{false};      // a failed exchange may still be answered
    std::atomic<bool> opening_{false};          // InitParams of the open runs
    std::atomic<int> unanswered_{0};            // the open's requests in a row without an answer
    std::atomic<int64_t> open_deadline_ns_{0};  // steady clock: the open's end (kOpenLimitMs)

    // --- interface state ---
    std::atomic<bool> closed_{true};
    std::atomic<bool> in_flight_{false};
    std::atomic<bool> streaming_{false};  // set while the camera streams
    std::string kept_greeting_ GUARDED_BY(api_mutex_);
    DeviceInfo record_ GUARDED_BY(api_mutex_);
    // The camera's address for the command channel's own reconnects: written
    // by the open before the channel exists, read by whoever resyncs it.
    std::string channel_ip_;

    // --- what the typed features keep (under the API lock) ---
    std::string param_capability_json_ GUARDED_BY(api_mutex_);
    std::string func_capability_json_ GUARDED_BY(api_mutex_);
    std::map<int32_t, ZqIntValueInfo> int_capability_ GUARDED_BY(api_mutex_);
    std::map<int32_t, ZqFloatValueInfo> float_capability_ GUARDED_BY(api_mutex_);
    std::map<int32_t, int32_t> bool_cmd_support_ GUARDED_BY(api_mutex_);
    LocalCopies copies_ GUARDED_BY(api_mutex_);
    std::map<int32_t, int32_t> bool_cache_ GUARDED_BY(api_mutex_);
    // Handed out by pointer: the buffer never moves.
    char algorithm_text_[kTovrikTextSize + 1] GUARDED_BY(api_mutex_) = {};
    std::atomic<float> device_temperature_{0.0f};
    std::atomic<float> sensor_temperature_{0.0f};

    // --- frame cycle ---
    // The record a frame-record read hands out (under the API lock).
    FrameInfo frame_info_ GUARDED_BY(api_mutex_){};
    FrameExtInfo frame_ext_info_ GUARDED_BY(api_mutex_){};
    std::atomic<bool> frame_ready_{false};
    std::atomic<bool> fetched_[3] = {};  // depth, amplitude, colour
    // The result of the current frame's depth fetch: the cloud is made only
    // of a depth that came whole.
    ZQ_STATE depth_result_ GUARDED_BY(api_mutex_) = ZQ_SUCCESS;
    // New frames so far, and the one each part was last fetched in: a new
    // frame leaves the fetched flag of a stream that is off set (the frame
    // record and the data thread leave that part alone), and a read of the
    // part on its own fetches it once in each frame all the same.
    uint64_t frame_serial_ GUARDED_BY(api_mutex_) = 0;
    uint64_t part_frame_[3] GUARDED_BY(api_mutex_) = {};
    // A part already fetched in this frame (setting its fetched flag).
    bool FetchedInThisFrame(FramePart part) REQUIRES(api_mutex_);
    // The frame callback and its user pointer, read and written as a pair
    // (never held while the callback runs).
    std::pair<ZqFrameCallback, void*> FrameCallback() EXCLUDES(frame_cb_mutex_);
    Mutex frame_cb_mutex_;
    ZqFrameCallback frame_cb_ GUARDED_BY(frame_cb_mutex_) = nullptr;
    void* frame_cb_user_ GUARDED_BY(frame_cb_mutex_) = nullptr;
    Mutex data_thread_mutex_;  // the handle only; never held while joining
    std::thread data_thread_ GUARDED_BY(data_thread_mutex_);
    std::atomic<uint64_t> data_generation_{0};  // a thread runs while it is its own
    std::atomic<int> data_running_{0};
    std::atomic<uint64_t> turns_left_to_replaced_{0};

    // --- image buffers (under the API lock), zeroed when sized ---
    // The current size's; a resize makes new ones.  Those a pointer may
    // still point into stay: the old ones handed out since the last frame
    // until the next frame (the last kTovrikKeptImageSets of them), and
    // whatever a frame callback's record points into until the callback
    // returns (the data thread holds them).
    std::shared_ptr<ImageStore> images_ GUARDED_BY(api_mutex_){std::make_shared<ImageStore>()};
    std::vector<std::shared_ptr<const ImageStore>> retired_images_ GUARDED_BY(api_mutex_);
    int64_t sized_width_ GUARDED_BY(api_mutex_) = 0;
    int64_t sized_height_ GUARDED_BY(api_mutex_) = 0;
    bool rays_ready_ GUARDED_BY(api_mutex_) = false;
    std::array<float, kTovrikIntrinsicsCount> intrinsics_3d_ GUARDED_BY(api_mutex_){};
    std::array<float, kTovrikIntrinsicsCount> intrinsics_2d_ GUARDED_BY(api_mutex_){};
    std::array<float, kTovrikExtrinsicsCount> extrinsics_ GUARDED_BY(api_mutex_){};
    // The API lock: recursive, as operations that hold it call GetIntValue,
    // GetBoolValue, SetBoolValue, GetPtrValue, GetColor, GetXYZ, update_size
    // and InitParams, which take it again (they alone carry no EXCLUDES).
    TovrikApiMutex api_mutex_{[this](int ms) { Pause(ms); }};
    std::mutex cmd_mutex_;

    // --- heartbeat ---
    Mutex heartbeat_mutex_;  // the handle only; never held while joining
    std::thread heartbeat_ GUARDED_BY(heartbeat_mutex_);
    std::atomic<uint64_t> heartbeat_run_{0};  // a heartbeat runs while its run is the current one
    std::atomic<int> heartbeats_{0};          // heartbeat threads not ended yet
    // Signalled by Close: cuts every wait of the channel and the heartbeat
    // short, so a close during a reconnect returns at once.  -1 when it could
    // not be made (the waits then run their full time).
    int cancel_fd_ = -1;

    // Each thread of the interface (heartbeat, data) holds one until its
    // last touch of the object; the destructor waits for them.
    ThreadLeases leases_;
};

}  // namespace FQAPI
