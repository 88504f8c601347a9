// One emulated camera: who it is, how it misbehaves when a test asks it to,
// what it holds (registers, memory areas, files) and what it has received.
// The protocol front ends read and change it from their threads; tests read
// and change it from theirs.  Every member is behind one mutex.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulator/archive.h"
#include "emulator/front_gvsp.h"
#include "emulator/net_util.h"
#include "emulator/second_channel.h"
#include "emulator/wire_laser.h"
#include "emulator/wire_legacy.h"

namespace zqemu {

// The three ways a camera answers discovery.
enum class Family {
    kGvcp,     // GVCP DISCOVERY_ACK of 256 bytes
    kFfReply,  // eight 0xFF bytes and a half-swapped block; listens on UDP 9800
    kSecond,   // the second family: "TRGET"/"TRSET" text on UDP 8088
};
const char* FamilyName(Family family);
std::optional<Family> ParseFamily(const std::string& name);

// The optional "kpzu" block of an 0xFF reply.  Counts and contents are
// written as given, so a test can announce more than it sends.
struct KpzuExtension {
    int8_t count_a = 0;
    int8_t count_b = 0;
    std::vector<uint16_t> values_a;  // normally 3 x count_a
    std::vector<uint8_t> bytes_b;    // normally 3 x count_b
    std::array<uint8_t, 16> field16{};
    std::array<uint8_t, 8> field8{};
};

struct Identity {
    Family family = Family::kGvcp;
    Mac mac{};
    uint32_t ip = 0;  // host byte order, as every address here
    uint32_t netmask = 0xFFFFFF00;
    uint32_t gateway = 0;
    uint32_t device_type_code = 4;  // DISCOVERY_ACK bytes 32-35
    uint32_t rgb_encoding = 0;      // DISCOVERY_ACK bytes 36-39
    std::string manufacturer = "Vireko";
    std::string model_name = "ZQ camera";
    std::string firmware_version = "V1.1.3_240105";
    std::string camera_id = "ZQ00000000000001";  // second family: its first 11 characters
    std::string serial_number = "SN000001";
    std::string user_name;

    // 0xFF-reply cameras only.
    std::array<uint8_t, 8> ff_id{0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x00, 0x01};
    uint32_t ff_second_address = 0;
    uint16_t ff_port = 3956;
    std::array<float, 9> tof_intrinsics{};
    std::array<float, 9> rgb_intrinsics{};
    std::array<float, 6> extrinsics{};
    std::array<uint32_t, 16> reply_values{};
    std::optional<KpzuExtension> kpzu;
};

// How a reply travels.
enum class Route {
    kAsAsked,    // discovery: broadcast when the request's flags carry 0x10, else unicast
    kUnicast,    // to the sender
    kBroadcast,  // to 255.255.255.255, the sender's port
    kNone,       // no answer
};
const char* RouteName(Route route);
std::optional<Route> ParseRoute(const std::string& name);

// Where in a file transfer a fault strikes.
enum class FileStage {
    kBegin,  // the answer to an upload or download begin
    kData,   // upload: the answer to data message `index`; download: the camera's data message `index`
    kEnd,    // the answer to an upload end
    kHead,   // the download's file head
};

enum class FileFaultKind {
    kRefuse,      // the answer carries msg_errcode `value` (1 when 0)
    kWrongId,     // msg_reqid off by one
    kWrongType,   // msg_type off by one (a head gets type 1)
    kClose,       // the camera closes the connection instead
    kSilence,     // the camera never answers again; it reads and drops until the host goes
    kHugeLength,  // a download data message announces msg_len `value` (0xFFFFFFFF when 0)
};

struct FileFault {
    FileStage stage = FileStage::kBegin;
    uint32_t index = 0;  // for kData
    FileFaultKind kind = FileFaultKind::kRefuse;
    uint32_t value = 0;
};

// The camera's own answer codes on the file channel.
constexpr uint32_t kFileErrBadMessage = 1;  // malformed, out of order or too large
constexpr uint32_t kFileErrNoSuchFile = 2;  // download of a type the camera holds no file for
constexpr uint32_t kFileErrDigest = 3;      // the upload's bytes do not match its MD5 or its length
constexpr uint32_t kFileErrTooLarge = 4;    // more bytes than the camera keeps

// A fault of the control channel (UDP 3956: READREG, WRITEREG, READMEM,
// WRITEMEM) for the next `count` matching requests; every datagram counts,
// so each try of a re-sent request uses one.  Every fault that matches a
// request applies to its answer.
enum class ControlFaultKind {
    kNoReply,        // no answer
    kDelay,          // the answer `value` ms later
    kTwice,          // the answer sent twice
    kStaleId,        // the acknowledge id of the previous request (or `value` when not 0)
    kWrongAck,       // acknowledge command `value` (the request's + 3 when 0)
    kShort,          // the answer cut to `value` bytes
    kStatus,         // status `value`
    kPayloadLength,  // the header's payload length `value`, the bytes unchanged
    kOtherAddress,   // READMEM: the address + `value` (4 when 0) comes back
    kLonger,         // READMEM: `value` (2 when 0) more data bytes than asked
    kIndex,          // WRITEMEM: index `value` (the length written + 1 when 0)
};

struct ControlFault {
    uint16_t command = 0;             // 0: every control command
    std::optional<uint32_t> address;  // the request's first address; empty: any
    uint32_t count = 1;
    ControlFaultKind kind = ControlFaultKind::kNoReply;
    uint32_t value = 0;
    uint32_t skip = 0;  // matching requests that pass unharmed before the fault strikes
};

// How the control channel answers, beside its faults.
struct ControlKnobs {
    ControlKnobs() {}  // user-provided: GCC 12 otherwise misreads its map as uninitialised in copies
    // A register never written reads as this; empty: the read fails with
    // `unknown_register_status`.
    std::optional<uint32_t> unknown_register_value;
    uint16_t unknown_register_status = 0x800B;  // invalid address
    // The control privilege (register 0x0A00): a write of 2 is refused with
    // access denied (0x8006) while another controller holds it ...
    bool privilege_exclusive = false;
    // ... and a read answers 2 also to a host that does not hold it (as
    // when another controller does).
    bool privilege_held_elsewhere = false;
    // A READMEM that is not one of the one-datagram reads gets at most 1460
    // data bytes (what fits 1472); with this every read gets all it asked.
    bool readmem_full_reply = false;
    // Registers whose reads answer this value whatever was written (a
    // camera that does not keep a setting).
    std::map<uint32_t, uint32_t> read_back;
    // Document windows (camera_documents.h) whose READMEM is refused with
    // access denied (0x8006): one knob per window.
    std::set<uint32_t> failing_document_reads;
};

// The camera's image streams beside what its registers say.  Started by a
// write of 1 to 0x10000000 and stopped by 0; the registers give the channels
// (0x0D00 port, 0x0D04 packet size as read back, 0x0D18 host address, + 0x40
// per channel; nothing goes to a port of 0), the layout (0x0904: one channel
// or several), the frame rate (0x1000202C), trigger mode (0x10000054, one
// frame set per write to 0x10007044), the 3D and 2D sizes and, unless
// `kinds_as_given`, the kinds (the stream-enable registers, the colour form
// from the encode type 0x10000058).  Everything else comes from `shape`.
struct StreamKnobs {
    GvspStreamConfig shape;
    bool kinds_as_given = false;
};

struct Knobs {
    // Every UDP answer of the camera.
    std::chrono::milliseconds reply_delay{0};

    // GVCP and 0xFF cameras.
    Route discovery = Route::kAsAsked;
    Route force_ip = Route::kUnicast;  // kAsAsked counts as kUnicast
    bool force_ip_takes_address = true;
    std::optional<uint32_t> force_ip_from;  // answer from this (local) address instead

    // Second family.
    enum class TrgetForm { kWithHash, kWithoutHash, kNone };
    TrgetForm trget = TrgetForm::kWithHash;
    std::optional<std::string> trset_reply = std::string("0");  // nullopt: no answer
    bool trset_takes_address = true;
    std::optional<uint32_t> trset_from;  // answer from this (local) address instead

    // File channel.
    bool file_channel = true;
    std::vector<FileFault> file_faults;
    bool one_byte_pieces = false;              // every message the camera writes, one byte per send
    std::optional<std::string> head_md5;       // the digest text a download head announces instead of the true one
    bool verify_upload_md5 = true;             // off: uploads are not hashed at all (StoredFile::md5 stays empty)
    uint32_t data_chunk = 2097152;             // bytes per download data message
    uint32_t max_data_len = 2097152;           // larger upload data messages are refused
    uint64_t max_file_size = 1ull << 30;       // larger uploads are refused
    std::chrono::milliseconds head_delay{20};  // pause between the begin answer and the head

    // Control channel.
    ControlKnobs control;
    std::vector<ControlFault> control_faults;
    // The legacy block transfer on UDP 8889 (read when the emulator starts).
    LegacyKnobs legacy;

    // Second family, the command server on TCP 8088 (second_channel.h).
    SecondChannelKnobs second_channel;

    // GVCP cameras: the GVSP streams.
    StreamKnobs stream;

    // GVCP cameras: the laser channel on UDP 9700 (read when the emulator starts).
    LaserKnobs laser;
};

// What a document window's read takes at most.
constexpr uint32_t kDocumentWindowBytes = 3072;

// The registers and sensor registers a camera holds at most: every address
// the host writes becomes one, and the addresses are the host's.
constexpr size_t kMaxRegisters = 65536;

// One control-channel request as the camera received it.
struct ControlRecord {
    sockaddr_in from{};
    uint16_t command = 0;
    uint16_t req_id = 0;
    uint32_t address = 0;  // its first address (0 when it carries none)
    std::vector<uint8_t> bytes;
    uint32_t try_number = 0;  // 1 for the first datagram with this request id, 2 for a re-send, ...
};

// What the control channel needs of the knobs for one request.
struct ControlPlan {
    ControlKnobs knobs;
    std::chrono::milliseconds reply_delay{0};
    std::vector<ControlFault> faults;  // those that fire for it
};

// One datagram the camera received on a port it records (UDP 9800, TRSET on 8088).
struct RecordedDatagram {
    sockaddr_in from{};
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
    std::chrono::system_clock::time_point received;
};

// A file the camera holds, uploaded by the host or put there to be served.
struct StoredFile {
    int file_type = 0;
    uint32_t msg_index = 0;
    std::string name;  // the well-known name of the type ("high.zip", ...) or "type<N>"
    std::string md5;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    // Uploads of the archive types 0, 1 and 4: the files the camera unpacked
    // (`unpacked_ok` false when the bytes were no readable archive).
    std::vector<ArchiveEntry> unpacked;
    bool unpacked_ok = false;
};

// The uploads a camera keeps: the newest, and of the others as many as fit
// with it in kMaxUploadBytesKept (its bytes and the files it unpacked to).
constexpr uint64_t kMaxUploadBytesKept = 128u << 20;

// The camera's parameter file (download type 15, upload type 14): one line
// "0xADDRESS=VALUE" per register, addresses in hexadecimal, values decimal.
std::vector<uint8_t> FormatParameterFile(const std::map<uint32_t, uint32_t>& registers);
// The registers of such a file; lines that do not parse are skipped.
std::map<uint32_t, uint32_t> ParseParameterFile(const std::vector<uint8_t>& bytes);
std::string FileTypeName(int file_type);

// One message of a transfer as the camera received it from the host.
struct FileMessage {
    uint32_t reqid = 0;
    uint32_t type = 0;
    uint32_t index = 0;
    uint32_t length = 0;   // data: msg_len; others: 0
    uint32_t errcode = 0;  // the host's answers in a download
};

struct TransferRecord {
    bool upload = true;
    uint32_t reqid = 0;
    uint32_t msg_index = 0;
    int file_type = 0;
    uint64_t announced_length = 0;
    std::string announced_md5;
    std::vector<FileMessage> messages;  // in arrival order, the begin first
    bool completed = false;             // every step done and accepted
    uint32_t result = 0;                // the camera's last answer code
};

// A write of the camera's identity areas (0x1000B128 MAC, 0x1000B138 serial
// number, 0x1000B148 camera id) or persistent network registers (0x064C IP,
// 0x065C netmask, 0x066C gateway) as the control channel took it.
struct IdentityWrite {
    std::string what;  // "mac", "sn", "cameraid", "ip", "mask", "gateway"
    std::string text;  // the written bytes; an address as dotted text
};

struct Counters {
    uint64_t discovery_seen = 0;
    uint64_t discovery_answered = 0;
    uint64_t force_ip_seen = 0;
    uint64_t force_ip_answered = 0;
    uint64_t trget_seen = 0;
    uint64_t trget_answered = 0;
    uint64_t trset_seen = 0;
    uint64_t trset_answered = 0;
    uint64_t file_connections = 0;
    uint64_t second_closed_port = 0;  // TCP 8088 connections reset while not listening or restarting
    uint64_t control_seen = 0;        // control-channel datagrams received
    uint64_t control_answered = 0;    // acknowledgements sent (a doubled answer counts twice)
    uint64_t parameter_saves = 0;     // writes of a non-zero value to the save register 0x10000014
    uint64_t parameter_imports = 0;   // parameter files (upload type 14) applied to the registers
    uint64_t restarts = 0;            // writes of a non-zero value to the restart register 0x10000008
    uint64_t firmware_installs = 0;   // restarts after a firmware upload and a write of 1 to 0x1000000C
};

class CameraModel {
public:
    CameraModel(Identity identity, Knobs knobs);
    CameraModel(const CameraModel&) = delete;
    CameraModel& operator=(const CameraModel&) = delete;

    Identity GetIdentity() const;
    void SetIdentity(const Identity& identity);
    Knobs GetKnobs() const;
    void SetKnobs(const Knobs& knobs);
    // Edits under the lock: model.EditKnobs([](Knobs& k) { k.discovery = Route::kNone; });
    void EditKnobs(const std::function<void(Knobs&)>& edit);
    uint32_t Ip() const;
    // Takes a new address (force IP, "TRSET"); the address listener learns it.
    void TakeAddress(uint32_t ip, std::optional<uint32_t> netmask, std::optional<uint32_t> gateway);
    // Called after every address change, outside the lock, with the old and new IP.
    void SetAddressListener(std::function<void(uint32_t, uint32_t)> listener);
    // Called after every register write (address, value) and every change of
    // the knobs (SetKnobs, EditKnobs), outside the lock.
    void SetRegisterListener(std::function<void(uint32_t, uint32_t)> listener);
    void SetKnobsListener(std::function<void()> listener);

    // Registers (the GVCP control channel reads and writes them).  The
    // value register of the image sensors, 0x10000050, reads and writes the
    // register file of the sensor that 0x10000048 chooses, at the address
    // 0x1000004C holds (0 when not written); a write of a non-zero value to
    // the save register 0x10000014 counts as a parameter save.
    std::optional<uint32_t> ReadRegister(uint32_t address) const;
    // False, and nothing written, when the write would add a register (or
    // a sensor register) beyond kMaxRegisters.
    bool WriteRegister(uint32_t address, uint32_t value);
    // One register of an image sensor's file.
    std::optional<uint32_t> SensorRegister(uint32_t sensor, uint32_t address) const;
    void SetSensorRegister(uint32_t sensor, uint32_t address, uint32_t value);
    // Memory areas: a block of `size` zero bytes at `base`; reads and writes
    // must lie inside one area.  A document window (below) is read and
    // written before the areas are looked at.
    void DefineMemory(uint32_t base, uint32_t size);
    std::optional<std::vector<uint8_t>> ReadMemory(uint32_t address, uint32_t size) const;
    bool WriteMemory(uint32_t address, const uint8_t* data, size_t size);

    // Document windows: a READMEM of at most kDocumentWindowBytes at the
    // window's address answers with its text (zeros after it, cut to the
    // count); a WRITEMEM there makes the written bytes its text.  The camera
    // keeps them apart from its memory areas (windows lie inside one
    // another's 3072 bytes).  An upload of file type 20 or 21 replaces the
    // filter or algorithm-parameter document, and what that type's download
    // serves.
    void SetDocument(uint32_t window, std::string text);
    std::optional<std::string> Document(uint32_t window) const;

    // Files: what downloads serve, by file type; what uploads brought, in order.
    // Type 15 (the exported parameters) is made from the registers when the
    // camera was given no file of that type.  An upload of type 0, 1 or 4 is
    // unpacked; one of type 14 writes its registers.
    void PutFile(int file_type, std::vector<uint8_t> bytes);
    std::optional<StoredFile> ServedFile(int file_type) const;
    void StoreUpload(StoredFile file);
    std::vector<StoredFile> Uploads() const;
    std::optional<StoredFile> LastUpload(int file_type) const;

    void AddTransfer(TransferRecord record);
    std::vector<TransferRecord> Transfers() const;

    void Record(RecordedDatagram datagram);
    std::vector<RecordedDatagram> Recorded() const;

    // The control channel: records the request (and counts its tries by
    // request id), and takes the plan of its answer, using up the faults
    // that fire.
    ControlPlan TakeControlRequest(ControlRecord record);
    std::vector<ControlRecord> ControlRequests() const;
    // How many datagrams with this request id arrived.
    uint32_t ControlTries(uint16_t req_id) const;

    // The control privilege of register 0x0A00, per controller (the host's
    // address and port).  A write of 2 takes it (the status 0x8006 when
    // `exclusive` and another controller holds it), 0 releases it; returns
    // the answer status.
    uint16_t WriteControlPrivilege(const sockaddr_in& from, uint32_t value, bool exclusive);
    // 2 for its holder (and with `held_elsewhere` for anyone), else 0.
    uint32_t ReadControlPrivilege(const sockaddr_in& from, bool held_elsewhere) const;
    std::optional<sockaddr_in> Controller() const;

    // A lost camera.  Unplug: for `duration` every control request is
    // dropped unanswered (not recorded) and the stream stops.  Plug ends an
    // unplug at once.  LosePrivilege: the controller is forgotten, so 0x0A00
    // reads 0 (as when the camera's own heartbeat expired).  Reboot: an
    // unplug after which the camera is back with the privilege released,
    // streaming stopped and the stream-channel registers cleared; every
    // other register is kept (they persist).
    void Unplug(std::chrono::milliseconds duration);
    void Plug();
    bool Unplugged() const;
    void LosePrivilege();
    void Reboot(std::chrono::milliseconds duration);
    // Control requests dropped while unplugged.
    uint64_t DroppedWhileUnplugged() const;
    // True (and counted) when a control request arrives while unplugged.
    bool DropWhileUnplugged();

    // The laser scans received whole on UDP 9700, in order (bounded).
    void AddLaserScan(LaserScan scan);
    std::vector<LaserScan> LaserScans() const;
    // Identity and network writes, in order (bounded).
    void AddIdentityWrite(IdentityWrite write);
    std::vector<IdentityWrite> IdentityWrites() const;

    Counters GetCounters() const;
    void Count(const std::function<void(Counters&)>& bump);

    // The second family's command server: its blocks and what it saw.  Get
    // copies; Read looks without copying or waking waiters; Edit changes.
    SecondChannelState GetSecondChannel() const;
    void ReadSecondChannel(const std::function<void(const SecondChannelState&)>& look) const;
    void EditSecondChannel(const std::function<void(SecondChannelState&)>& edit);

    // Waits until `ready()` holds (it is asked again after every change of
    // the model) or `timeout` passes; returns its last answer.  `ready` may
    // call the model's getters.
    bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;

private:
    void Changed();  // with mutex_ held

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t version_ = 0;
    Identity identity_;
    Knobs knobs_;
    std::function<void(uint32_t, uint32_t)> address_listener_;
    std::function<void(uint32_t, uint32_t)> register_listener_;
    std::function<void()> knobs_listener_;
    std::map<uint32_t, uint32_t> registers_;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> sensor_registers_;  // (sensor, address) -> value
    std::map<uint32_t, std::vector<uint8_t>> memory_;                     // by base address
    std::map<uint32_t, std::string> documents_;                           // by window address
    std::map<int, StoredFile> served_;
    std::vector<StoredFile> uploads_;
    std::vector<TransferRecord> transfers_;
    std::vector<RecordedDatagram> recorded_;
    std::vector<LaserScan> laser_scans_;
    std::vector<IdentityWrite> identity_writes_;
    std::vector<ControlRecord> control_requests_;
    std::map<uint16_t, uint32_t> control_tries_;
    std::optional<sockaddr_in> controller_;
    std::chrono::steady_clock::time_point unplugged_until_{};
    uint64_t dropped_unplugged_ = 0;
    bool firmware_armed_ = false;  // a firmware upload came, then a write to the firmware-name register
    Counters counters_;
    SecondChannelState second_channel_;
};

}  // namespace zqemu
