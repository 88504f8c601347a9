// What the GigE device tests share: one emulated camera of a profile on a
// loopback range of the test's own (camera at .2, library bound to .3, so no
// address text contains "127.0.0.1"), the requests it saw, its faults, and
// the library threads that are running.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "emulator/camera_profiles.h"
#include "tests/emulator/emu_test_util.h"
#include "tests/support/scoped_env.h"

namespace gigetest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 10s;  // generous: an event that is coming comes well within this
constexpr uint64_t kMac = 0x025A51A00002ull;
constexpr uint16_t kReadReg = 0x0080;
constexpr uint16_t kWriteReg = 0x0082;
constexpr uint16_t kReadMem = 0x0084;
constexpr uint16_t kWriteMem = 0x0086;

inline void EnableInfoLog() {
    el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "true");
}

class ProfileCamera {
public:
    // `edit` changes the identity after the profile has set its firmware and
    // type, before the camera is filled from it.
    explicit ProfileCamera(zqemu::Profile profile, const std::function<void(zqemu::Identity&)>& edit = {},
                           const zqemu::Knobs& knobs = {})
        : profile_(profile), edit_(edit), knobs_(knobs) {
        emulator_ = zqemu_test::StartOnLoopback([&](zqemu::Emulator& e, uint32_t base) { Fill(e, base); }, &base_);
    }

    // The emulator program ending: every socket of the camera closes, so the
    // library's connected sockets see refusals until StartAgain.
    void Stop() { emulator_->Stop(); }
    // The program started again on the same addresses: a camera of the
    // profile as at power-on (no controller, not streaming).
    void StartAgain() {
        emulator_ = std::make_unique<zqemu::Emulator>();
        Fill(*emulator_, base_);
        emulator_->Start();
    }
    // Started again on the same addresses with the identity edited by
    // `edit` from now on: another camera, or the same one again with none.
    void StartAgainAs(const std::function<void(zqemu::Identity&)>& edit) {
        edit_ = edit;
        StartAgain();
    }

    zqemu::CameraModel& Model() { return emulator_->Camera(0); }
    // The camera's GVSP sender (its counters), while the emulator runs.
    zqemu::FrontGvsp* Sender() { return emulator_->StreamSender(0); }
    std::string CameraIp() const { return zqemu::FormatIpv4(base_ + 1); }
    std::string HostIp() const { return zqemu::FormatIpv4(base_ + 2); }
    uint32_t HostAddress() const { return base_ + 2; }

    // A device opened through the host address; the result is checked.
    std::unique_ptr<FQAPI::DeviceGige> Open(ZQ_STATE expected = ZQ_SUCCESS, uint32_t privilege = 0,
                                            ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5) {
        auto device = std::make_unique<FQAPI::DeviceGige>(type, privilege);
        int port = -1;
        EXPECT_EQ(device->open(CameraIp(), port, HostIp()), expected);
        EXPECT_EQ(port, 3956);
        return device;
    }

    std::vector<zqemu::ControlRecord> Requests() { return Model().ControlRequests(); }
    size_t Mark() { return Requests().size(); }
    std::vector<zqemu::ControlRecord> RequestsSince(size_t mark) {
        auto all = Requests();
        return std::vector<zqemu::ControlRecord>(all.begin() + static_cast<long>(std::min(mark, all.size())),
                                                 all.end());
    }

    void AddFault(uint16_t command, std::optional<uint32_t> address, zqemu::ControlFaultKind kind, uint32_t value = 0,
                  uint32_t count = 1, uint32_t skip = 0) {
        zqemu::ControlFault fault;
        fault.command = command;
        fault.address = address;
        fault.kind = kind;
        fault.value = value;
        fault.count = count;
        fault.skip = skip;
        Model().EditKnobs([&](zqemu::Knobs& k) { k.control_faults.push_back(fault); });
    }

private:
    void Fill(zqemu::Emulator& e, uint32_t base) {
        zqemu::Identity id = zqemu_test::GvcpIdentity(base + 1, kMac);
        zqemu::ApplyProfileIdentity(profile_, id);
        if (edit_) {
            edit_(id);
        }
        zqemu::ApplyProfile(profile_, e.AddCamera(id, knobs_));
    }

    zqemu::Profile profile_;
    std::function<void(zqemu::Identity&)> edit_;
    zqemu::Knobs knobs_;
    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t base_ = 0;
};

// The system's temporary folder for the library, while the object lives: a
// fresh folder below the test's working folder (TMPDIR), so a test can see
// what the library leaves there.  The process's own TMPDIR comes back after.
class TempFolder {
public:
    TempFolder() : path_(WorkingFolder() + "/system-tmp"), tmpdir_("TMPDIR", path_.c_str()) {
        ::mkdir(path_.c_str(), 0700);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // What the folder holds (names), nothing when it is empty.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
                    names.push_back(entry->d_name);
                }
            }
            closedir(dir);
        }
        return names;
    }

private:
    static std::string WorkingFolder() {
        char cwd[4096];
        return getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    }

    std::string path_;
    zqtest::ScopedEnv tmpdir_;
};

// True when the working folder holds a file of that name.
inline bool FileExists(const std::string& name) {
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0;
}

// The requests of one command (and address, when given).
inline std::vector<zqemu::ControlRecord> Only(const std::vector<zqemu::ControlRecord>& requests, uint16_t command,
                                              std::optional<uint32_t> address = std::nullopt) {
    std::vector<zqemu::ControlRecord> kept;
    for (const auto& request : requests) {
        if (request.command == command && (!address || request.address == *address)) {
            kept.push_back(request);
        }
    }
    return kept;
}

// The value a WRITEREG request writes to its first register.
inline uint32_t WrittenValue(const zqemu::ControlRecord& request) { return zqemu_test::Be32(request.bytes, 12); }

// The names of this process's threads.
inline std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(tasks);
    return names;
}

inline int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const std::string& found : ThreadNames()) {
        count += found == name ? 1 : 0;
    }
    return count;
}

// Asks `ready` every 5 ms until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The count of threads named `name` once it is `expected`, or as it stands
// at the deadline.  A joined thread can stay listed for a moment after its
// join returns (the kernel lets it go a little later), so a count taken
// right after a join may still hold it.
inline int ThreadsNamedSettle(const std::string& name, int expected,
                              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    Eventually([&] { return ThreadsNamed(name) == expected; }, deadline);
    return ThreadsNamed(name);
}

}  // namespace gigetest
