/*
 * Holds all the state of one emulated camera behind a single mutex: identity, knobs, registers,
 * memory, documents, files and the records of what hosts sent. Callers on different threads go
 * through methods that lock, then copy state out or change it; a change ends in Changed(), which
 * wakes WaitFor. Listeners are copied under the lock and called after it is released, so they may
 * call back into the model. Callbacks passed in for editing or looking run with the lock held and
 * must not, since std::mutex is not recursive.
 */
#include "emulator/camera_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "emulator/md5.h"

namespace zqemu {

namespace {

// Bounds on what the model keeps, so a flood of requests cannot grow it
// without end; the oldest entries go first.
constexpr size_t kMaxRecorded = 4096;
constexpr size_t kMaxTransfers = 1024;
// Limits the number only; StoreUpload also limits the bytes kept, as single uploads can be very
// large.
constexpr size_t kMaxUploads = 256;

// Drops one entry from the front before adding, so a list that starts within the limit stays
// within it. The limit must be at least 1: with 0, an empty list would reach the erase. Once the
// list is full, each call shifts all remaining entries.
template <typename T>
void PushBounded(std::vector<T>& list, T item, size_t limit) {
    if (list.size() >= limit) {
        list.erase(list.begin());
    }
    list.push_back(std::move(item));
}

}  // namespace

const char* FamilyName(Family family) {
    switch (family) {
        case Family::kGvcp:
            return "gvcp";
        case Family::kFfReply:
            return "ff";
        case Family::kSecond:
            return "second";
    }
    // Reached only by a value outside the enum, such as one cast from a number.
    return "?";
}

// Compares with FamilyName, so the spelling lives in one place, and case counts: "GVCP" gives
// nullopt. A new family has to be added to this list as well as to the switch, or its name will
// not parse.
std::optional<Family> ParseFamily(const std::string& name) {
    for (Family family : {Family::kGvcp, Family::kFfReply, Family::kSecond}) {
        if (name == FamilyName(family)) {
            return family;
        }
    }
    return std::nullopt;
}

const char* RouteName(Route route) {
    switch (route) {
        case Route::kAsAsked:
            return "auto";
        case Route::kUnicast:
            return "unicast";
        case Route::kBroadcast:
            return "broadcast";
        case Route::kNone:
            return "none";
    }
    return "?";
}

std::optional<Route> ParseRoute(const std::string& name) {
    // The list must name every route that is to be parsed; "auto" comes back as kAsAsked.
    for (Route route : {Route::kAsAsked, Route::kUnicast, Route::kBroadcast, Route::kNone}) {
        if (name == RouteName(route)) {
            return route;
        }
    }
    return std::nullopt;
}

std::string FileTypeName(int file_type) {
    switch (file_type) {
        case 0:
            return "high.zip";
        case 1:
            return "low.zip";
        case 4:
            return "obstracle.zip";
        case 5:
            return "firmware";
        case 11:
            return "mapfile";
        default:
            // Types without a case still get a distinct name; the location map, type 12, becomes
            // "type12".
            return "type" + std::to_string(file_type);
    }
}

CameraModel::CameraModel(Identity identity, Knobs knobs) : identity_(std::move(identity)), knobs_(std::move(knobs)) {}

// Call it with mutex_ held and after the change is made: WaitFor compares version_ under the same
// mutex, and a bump outside it could be missed.
void CameraModel::Changed() {
    ++version_;
    changed_.notify_all();
}

Identity CameraModel::GetIdentity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

// The address listener is not told, even when ip differs; TakeAddress is the method that tells it.
void CameraModel::SetIdentity(const Identity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = identity;
    Changed();
}

Knobs CameraModel::GetKnobs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return knobs_;
}

void CameraModel::SetKnobs(const Knobs& knobs) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        knobs_ = knobs;
        listener = knobs_listener_;
        Changed();
    }
    // The lock is released by now, so the listener can call GetKnobs without deadlocking.
    if (listener) {
        listener();
    }
}

// Reads and changes the knobs under one lock. With GetKnobs followed by SetKnobs, a fault counted
// down by TakeControlRequest in between would be put back to its old count.
void CameraModel::EditKnobs(const std::function<void(Knobs&)>& edit) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        edit(knobs_);
        listener = knobs_listener_;
        Changed();
    }
    if (listener) {
        listener();
    }
}

uint32_t CameraModel::Ip() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_.ip;
}

// An absent netmask or gateway keeps the present one.
void CameraModel::TakeAddress(uint32_t ip, std::optional<uint32_t> netmask, std::optional<uint32_t> gateway) {
    uint32_t old_ip;
    std::function<void(uint32_t, uint32_t)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old_ip = identity_.ip;
        identity_.ip = ip;
        if (netmask) {
            identity_.netmask = *netmask;
        }
        if (gateway) {
            identity_.gateway = *gateway;
        }
        listener = address_listener_;
        Changed();
    }
    // A change of netmask or gateway alone wakes WaitFor but does not reach the listener, which
    // hears of address moves only.
    if (listener && old_ip != ip) {
        listener(old_ip, ip);
    }
}

// Replaces the listener before it; an empty function turns it off. A thread that copied the old
// one just before can still call it after this returns, so whatever it captures must live long
// enough. The same holds for the two setters below.
void CameraModel::SetAddressListener(std::function<void(uint32_t, uint32_t)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_listener_ = std::move(listener);
}

void CameraModel::SetRegisterListener(std::function<void(uint32_t, uint32_t)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    register_listener_ = std::move(listener);
}

void CameraModel::SetKnobsListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    knobs_listener_ = std::move(listener);
}

namespace {

// These three registers form an indirect window. Writing 1 to the select register, 0x20 to the
// address register and 7 to the value register stores 7 in sensor_registers_ under {1, 0x20};
// reading the value register then looks up the same pair.
constexpr uint32_t kSensorSelectRegister = 0x10000048;
constexpr uint32_t kSensorAddressRegister = 0x1000004C;
constexpr uint32_t kSensorValueRegister = 0x10000050;
constexpr uint32_t kSaveRegister = 0x10000014;
constexpr uint32_t kStreamStartRegister = 0x10000000;
constexpr uint32_t kFirmwareNameRegister = 0x1000000C;
constexpr uint32_t kRestartRegister = 0x10000008;
constexpr int kImportFileType = 14;  // parameters to import
constexpr int kExportFileType = 15;  // the exported parameters

// A select or address register that was never written counts as 0, so the window works before
// either is set.
uint32_t ValueOr0(const std::map<uint32_t, uint32_t>& registers, uint32_t address) {
    auto found = registers.find(address);
    return found == registers.end() ? 0 : found->second;
}

}  // namespace

// An address that holds nothing gives nullopt, which a caller can tell from a stored 0.
std::optional<uint32_t> CameraModel::ReadRegister(uint32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (address == kSensorValueRegister) {
        auto found = sensor_registers_.find(
            {ValueOr0(registers_, kSensorSelectRegister), ValueOr0(registers_, kSensorAddressRegister)});
        if (found == sensor_registers_.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    auto found = registers_.find(address);
    if (found == registers_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Stores the value, then acts on the few registers that trigger something. It returns false only
// when a new entry would be needed and the model is full; then nothing is stored, no action runs
// and no listener is called.
bool CameraModel::WriteRegister(uint32_t address, uint32_t value) {
    std::function<void(uint32_t, uint32_t)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both maps share one limit. Overwriting an entry that exists still works when it is
        // reached.
        const bool full = registers_.size() + sensor_registers_.size() >= kMaxRegisters;
        if (address == kSensorValueRegister) {
            const std::pair<uint32_t, uint32_t> key{ValueOr0(registers_, kSensorSelectRegister),
                                                    ValueOr0(registers_, kSensorAddressRegister)};
            auto found = sensor_registers_.find(key);
            if (found == sensor_registers_.end() && full) {
                return false;
            }
            sensor_registers_[key] = value;
        } else {
            auto found = registers_.find(address);
            if (found == registers_.end() && full) {
                return false;
            }
            registers_[address] = value;
        }
        if (address == kSaveRegister && value != 0) {
            ++counters_.parameter_saves;
        }
        // Arms an installation only if an upload of type 5 is still in uploads_, so the upload
        // must come first and must not have been pushed out by later ones. The || keeps an earlier
        // arming.
        if (address == kFirmwareNameRegister && value == 1) {
            for (const auto& upload : uploads_) {
                firmware_armed_ = firmware_armed_ || upload.file_type == 5;
            }
        }
        if (address == kRestartRegister && value != 0) {
            // A restart: the new firmware (if one was armed) is in place, and
            // the camera comes back with no controller.
            ++counters_.restarts;
            // Arming lasts for one restart: upload type 5, write 1 to the name register, then
            // restart, and firmware_installs goes up by one; a second restart raises only
            // restarts.
            if (firmware_armed_) {
                ++counters_.firmware_installs;
                firmware_armed_ = false;
            }
            controller_.reset();
        }
        listener = register_listener_;
        Changed();
    }
    // Called for each stored write, even one that repeats the old value.
    if (listener) {
        listener(address, value);
    }
    return true;
}

// The map is ordered by address, so equal registers give equal bytes. Register 0x10000000 holding
// 1 becomes the line "0x10000000=1". The longest line takes 22 characters and fits the buffer.
std::vector<uint8_t> FormatParameterFile(const std::map<uint32_t, uint32_t>& registers) {
    std::string text;
    char line[40];
    for (const auto& reg : registers) {
        std::snprintf(line, sizeof(line), "0x%08X=%u\n", reg.first, reg.second);
        text += line;
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The reverse of FormatParameterFile. A line that does not fit the form is skipped without failing
// the rest, and of two lines for one address the later wins.
std::map<uint32_t, uint32_t> ParseParameterFile(const std::vector<uint8_t>& bytes) {
    std::map<uint32_t, uint32_t> registers;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        // rfind from position 0 is a test for the start of the line.
        if (line.rfind("0x", 0) != 0 || equals == std::string::npos) {
            continue;
        }
        char* end = nullptr;
        const unsigned long address = std::strtoul(line.c_str() + 2, &end, 16);
        // The hexadecimal digits must run right up to the equals sign: "0x10 =5" stops at the
        // space and is skipped.
        if (end != line.c_str() + equals) {
            continue;
        }
        const unsigned long value = std::strtoul(line.c_str() + equals + 1, &end, 10);
        // An unmoved end pointer means no digits at all. Text after the digits is accepted, so the
        // carriage return of a line ending in CR LF does no harm.
        if (end == line.c_str() + equals + 1 || address > 0xFFFFFFFFul || value > 0xFFFFFFFFul) {
            continue;
        }
        registers[static_cast<uint32_t>(address)] = static_cast<uint32_t>(value);
    }
    return registers;
}

std::optional<uint32_t> CameraModel::SensorRegister(uint32_t sensor, uint32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sensor_registers_.find({sensor, address});
    if (found == sensor_registers_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Sets the entry directly, without the select and address registers, the limit test and the
// register listener that WriteRegister goes through.
void CameraModel::SetSensorRegister(uint32_t sensor, uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_registers_[{sensor, address}] = value;
    Changed();
}

void CameraModel::DefineMemory(uint32_t base, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Defining a base again clears the area and gives it the new size.
    memory_[base].assign(size, 0);
    Changed();
}

namespace {

// The area that holds [address, address + size), or end().
template <typename Map>
auto FindArea(Map& memory, uint32_t address, uint64_t size) {
    // upper_bound finds the first area starting above the address, so the one before it is the
    // only candidate. With a base of 0x1000 and 0x100 bytes, 0x10 bytes at 0x10F0 fit exactly and
    // 0x11 do not. A range that runs on into a neighbouring area is not found.
    auto area = memory.upper_bound(address);
    if (area == memory.begin()) {
        return memory.end();
    }
    --area;
    // Kept in 64 bits so that adding a large size cannot wrap round and pass the test.
    uint64_t offset = address - area->first;
    if (offset + size > area->second.size()) {
        return memory.end();
    }
    return area;
}

}  // namespace

void CameraModel::SetDocument(uint32_t window, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_[window] = std::move(text);
    Changed();
}

std::optional<std::string> CameraModel::Document(uint32_t window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = documents_.find(window);
    if (found == documents_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Documents come before memory areas, but only for a read that starts exactly at the window; a
// read from inside it is looked up in the areas.
std::optional<std::vector<uint8_t>> CameraModel::ReadMemory(uint32_t address, uint32_t size) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto document = documents_.find(address);
    if (document != documents_.end() && size <= kDocumentWindowBytes) {
        std::vector<uint8_t> bytes(size, 0);
        // Copies the shorter of the two lengths. A document of 5 bytes read with size 8 gives its
        // text and three zeros; a longer document is cut.
        std::memcpy(bytes.data(), document->second.data(), std::min<size_t>(size, document->second.size()));
        return bytes;
    }
    auto area = FindArea(memory_, address, size);
    if (area == memory_.end()) {
        return std::nullopt;
    }
    auto begin = area->second.begin() + (address - area->first);
    return std::vector<uint8_t>(begin, begin + size);
}

bool CameraModel::WriteMemory(uint32_t address, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto document = documents_.find(address);
    if (document != documents_.end() && size <= kDocumentWindowBytes) {
        // The write replaces the whole document, so its length becomes size and nothing of a
        // longer old text remains.
        document->second.assign(reinterpret_cast<const char*>(data), size);
        Changed();
        return true;
    }
    auto area = FindArea(memory_, address, size);
    if (area == memory_.end()) {
        return false;
    }
    // With no bytes to write, data may be null, which memcpy does not allow even for a length of
    // 0.
    if (size > 0) {
        std::memcpy(area->second.data() + (address - area->first), data, size);
    }
    Changed();
    return true;
}

void CameraModel::PutFile(int file_type, std::vector<uint8_t> bytes) {
    StoredFile file;
    file.file_type = file_type;
    file.name = FileTypeName(file_type);
    file.md5 = Md5Hex(bytes.data(), bytes.size());  // once here, so a download's head goes out at once
    // The move empties bytes, so the MD5 has to be taken first. Copies of the StoredFile share
    // this one constant buffer. The lock is taken only afterwards, so hashing a big file holds up
    // no other thread.
    file.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    std::lock_guard<std::mutex> lock(mutex_);
    served_[file_type] = std::move(file);
    Changed();
}

std::optional<StoredFile> CameraModel::ServedFile(int file_type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = served_.find(file_type);
    if (found == served_.end()) {
        // The export is made from the current registers at each request, unless PutFile has stored
        // a file of that type, which then wins. It covers registers_ but not the sensor registers.
        if (file_type != kExportFileType) {
            return std::nullopt;
        }
        StoredFile file;
        file.file_type = file_type;
        file.name = FileTypeName(file_type);
        auto bytes = FormatParameterFile(registers_);
        file.md5 = Md5Hex(bytes.data(), bytes.size());
        file.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        return file;
    }
    return found->second;
}

// Unpacks or hashes the file before taking the lock, applies what its type asks for (import,
// document), then keeps it in uploads_ and trims that list.
void CameraModel::StoreUpload(StoredFile file) {
    if ((file.file_type == 0 || file.file_type == 1 || file.file_type == 4) && file.bytes) {
        auto entries = ReadZip(*file.bytes);
        // An archive that cannot be read is still kept, only marked by this flag.
        file.unpacked_ok = entries.has_value();
        if (entries) {
            file.unpacked = std::move(*entries);
        }
    }
    // The filter and algorithm-parameter documents the host sends whole.
    const uint32_t window = file.file_type == 20 ? 0x10008128 : file.file_type == 21 ? 0x10009928 : 0;
    // The copy put in served_ below needs an MD5 for downloads, so one is worked out if the upload
    // brought none.
    if (window != 0 && file.md5.empty() && file.bytes) {
        file.md5 = Md5Hex(file.bytes->data(), file.bytes->size());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file.file_type == kImportFileType && file.bytes) {
        // The values go straight into registers_: no listener is called, and a save or restart
        // register in the file triggers nothing. At the limit, known registers are still updated
        // and new ones are left out.
        for (const auto& reg : ParseParameterFile(*file.bytes)) {
            if (registers_.count(reg.first) != 0 || registers_.size() + sensor_registers_.size() < kMaxRegisters) {
                registers_[reg.first] = reg.second;
            }
        }
        ++counters_.parameter_imports;
    }
    // Updates the memory window and the file channel together, so a host reads back the same
    // document either way.
    if (window != 0 && file.bytes) {
        documents_[window].assign(file.bytes->begin(), file.bytes->end());
        served_[file.file_type] = file;
    }
    // file is moved from here, so the copy into served_ has to come before.
    PushBounded(uploads_, std::move(file), kMaxUploads);
    // The host's uploads reach 1 GiB each: the oldest go first, the newest
    // stays whatever its size.
    auto bytes_of = [](const StoredFile& upload) {
        uint64_t bytes = upload.bytes ? upload.bytes->size() : 0;
        for (const ArchiveEntry& entry : upload.unpacked) {
            bytes += entry.bytes.size();
        }
        return bytes;
    };
    // Added up after the push, so an entry dropped by the count limit is already gone. An unpacked
    // archive counts twice, as the archive and as its entries.
    uint64_t kept = 0;
    for (const StoredFile& upload : uploads_) {
        kept += bytes_of(upload);
    }
    while (uploads_.size() > 1 && kept > kMaxUploadBytesKept) {
        kept -= bytes_of(uploads_.front());
        uploads_.erase(uploads_.begin());
    }
    Changed();
}

// The caller gets a copy that does not follow later uploads; the other list getters work the same
// way.
std::vector<StoredFile> CameraModel::Uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

std::optional<StoredFile> CameraModel::LastUpload(int file_type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The newest upload is at the back, hence the reverse walk.
    for (auto it = uploads_.rbegin(); it != uploads_.rend(); ++it) {
        if (it->file_type == file_type) {
            return *it;
        }
    }
    return std::nullopt;
}

void CameraModel::AddTransfer(TransferRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    PushBounded(transfers_, std::move(record), kMaxTransfers);
    Changed();
}

std::vector<TransferRecord> CameraModel::Transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

void CameraModel::Record(RecordedDatagram datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    PushBounded(recorded_, std::move(datagram), kMaxRecorded);
    Changed();
}

std::vector<RecordedDatagram> CameraModel::Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

void CameraModel::AddLaserScan(LaserScan scan) {
    std::lock_guard<std::mutex> lock(mutex_);
    PushBounded(laser_scans_, std::move(scan), kMaxRecorded);
    Changed();
}

std::vector<LaserScan> CameraModel::LaserScans() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return laser_scans_;
}

void CameraModel::AddIdentityWrite(IdentityWrite write) {
    std::lock_guard<std::mutex> lock(mutex_);
    PushBounded(identity_writes_, std::move(write), kMaxRecorded);
    Changed();
}

std::vector<IdentityWrite> CameraModel::IdentityWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_writes_;
}

namespace {

// The port counts too, so two sockets on one host are two endpoints. Both sides are in network
// byte order, so no conversion is needed.
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// Tests and counts under one lock. The outage ends by itself once the time has passed, with no
// call to Plug.
bool CameraModel::DropWhileUnplugged() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::chrono::steady_clock::now() >= unplugged_until_) {
        return false;
    }
    ++dropped_unplugged_;
    Changed();
    return true;
}

// Records a request and returns how to treat it: the control knobs, the reply delay and the faults
// that hit it. Faults are counted down inside knobs_, so GetKnobs shows what is left; the knobs
// listener is not told.
ControlPlan CameraModel::TakeControlRequest(ControlRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    ControlPlan plan;
    plan.knobs = knobs_.control;
    plan.reply_delay = knobs_.reply_delay;
    for (ControlFault& fault : knobs_.control_faults) {
        // Command 0 matches any command, and a missing address any address.
        const bool matches = fault.count > 0 && (fault.command == 0 || fault.command == record.command) &&
                             (!fault.address || *fault.address == record.address);
        // Skips are used up first, by matching requests only. With skip 2 and count 1, the first
        // two matches pass, the third gets the fault and the fourth passes again. Several faults
        // can hit one request.
        if (matches && fault.skip > 0) {
            --fault.skip;
        } else if (matches) {
            --fault.count;
            plan.faults.push_back(fault);
        }
    }
    // The first request with an id is try 1. This has to happen before record is moved into the
    // list.
    record.try_number = ++control_tries_[record.req_id];
    PushBounded(control_requests_, std::move(record), kMaxRecorded);
    ++counters_.control_seen;
    Changed();
    return plan;
}

std::vector<ControlRecord> CameraModel::ControlRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return control_requests_;
}

uint32_t CameraModel::ControlTries(uint16_t req_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = control_tries_.find(req_id);
    return found == control_tries_.end() ? 0 : found->second;
}

// Writing 0 releases the privilege only for its holder; from another endpoint it changes nothing
// and still returns 0. If A holds it and B writes 2, B gets 0x8006 when exclusive is true and
// takes over when it is false.
uint16_t CameraModel::WriteControlPrivilege(const sockaddr_in& from, uint32_t value, bool exclusive) {
    constexpr uint16_t kAccessDenied = 0x8006;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool held_by_other = controller_ && !SameEndpoint(*controller_, from);
    if (value == 0) {
        if (!held_by_other) {
            controller_.reset();
        }
    } else if (held_by_other && exclusive) {
        return kAccessDenied;
    } else {
        controller_ = from;
    }
    Changed();
    return 0;
}

uint32_t CameraModel::ReadControlPrivilege(const sockaddr_in& from, bool held_elsewhere) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool holder = controller_ && SameEndpoint(*controller_, from);
    // || binds tighter than ?:, so the result is 2 if either condition holds and 0 otherwise.
    return holder || held_elsewhere ? 2u : 0u;
}

void CameraModel::Unplug(std::chrono::milliseconds duration) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unplugged_until_ = std::chrono::steady_clock::now() + duration;
        Changed();
    }
    // WriteRegister takes mutex_ itself, so the block above must have released it. Going through
    // it also tells the register listener.
    WriteRegister(kStreamStartRegister, 0);  // the stream stops with the cable
}

void CameraModel::Plug() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The clock's zero point lies in the past, so the camera counts as plugged in at once. The
    // stream stays stopped until its register is written again.
    unplugged_until_ = std::chrono::steady_clock::time_point{};
    Changed();
}

bool CameraModel::Unplugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::steady_clock::now() < unplugged_until_;
}

uint64_t CameraModel::DroppedWhileUnplugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_unplugged_;
}

void CameraModel::LosePrivilege() {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_.reset();
    Changed();
}

// Does not write the restart register, so the restart count and an armed firmware stay as they
// are. Each step locks on its own, and another thread may see the state between two steps.
void CameraModel::Reboot(std::chrono::milliseconds duration) {
    Unplug(duration);
    LosePrivilege();
    // The stream channels' host address, port and packet size start at 0.
    for (uint32_t channel = 0; channel < 5; ++channel) {
        for (uint32_t offset : {0x0D00u, 0x0D04u, 0x0D18u}) {
            // Channels lie 0x40 apart: channel 1 clears 0x0D40, 0x0D44 and 0x0D58.
            WriteRegister(offset + 0x40u * channel, 0);
        }
    }
}

std::optional<sockaddr_in> CameraModel::Controller() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_;
}

Counters CameraModel::GetCounters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void CameraModel::Count(const std::function<void(Counters&)>& bump) {
    std::lock_guard<std::mutex> lock(mutex_);
    bump(counters_);
    Changed();
}

SecondChannelState CameraModel::GetSecondChannel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return second_channel_;
}

// Lets the caller look without copying the state; the reference must not be kept after look
// returns.
void CameraModel::ReadSecondChannel(const std::function<void(const SecondChannelState&)>& look) const {
    std::lock_guard<std::mutex> lock(mutex_);
    look(second_channel_);
}

void CameraModel::EditSecondChannel(const std::function<void(SecondChannelState&)>& edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    edit(second_channel_);
    Changed();
}

// Runs ready without the lock, so it may use the getters. It is tried at least once, even with a
// timeout of 0, and again only after a change of the model, so a condition that depends on
// anything else may be noticed only at the deadline.
bool CameraModel::WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Read before ready() runs: a change that comes between the check and the wait then
            // makes version_ differ, and the wait returns at once instead of missing it.
            seen = version_;
        }
        if (ready()) {
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
            // The deadline passed with no change. ready() gets a last try, and the lock must be
            // free because the getters it calls take it.
            lock.unlock();
            return ready();
        }
    }
}

}  // namespace zqemu
