// The application of the exit tests (callback_exit_test.cpp): it streams
// from one emulated camera through the device manager, and from inside a
// callback on one of the library's threads closes its device with
// FqCloseDevice; the main thread exits the process meanwhile (while the close
// runs for a status callback, right after it for a frame callback), and the
// callback goes on with some work of its own before it returns.
//   callback_exit_child <gige|second> <frame|status> [stream sockets]
// Prints "exit began" when the exit begins, "callback returned" when the
// callback has done its work and "manager gone" once the device manager's
// destructor has returned; exits 0 through exit(), 3 when the callback
// never came.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/manager/device_manager.h"
#include "emulator/camera_profiles.h"
#include "emulator/emulator.h"
#include "include/zq_camera_api.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGigeMac = 0x025A51A00002ull;
constexpr uint64_t kSecondHandle = 0x025a51000024ull;

struct Shared {
    uint64_t handle = 0;
    bool frame_kind = true;
    std::atomic<bool> taken{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;     // the callback has begun (frame: and closed)
    bool exit_began = false;  // the process is running its exit
};
Shared g_shared;

void Signal(bool Shared::*flag) {
    std::lock_guard<std::mutex> lock(g_shared.mutex);
    g_shared.*flag = true;
    g_shared.changed.notify_all();
}

bool WaitFor(bool Shared::*flag, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(g_shared.mutex);
    return g_shared.changed.wait_for(lock, limit, [&] { return g_shared.*flag; });
}

// What the application does in its callback, once.
void CloseFromCallback() {
    if (g_shared.taken.exchange(true)) {
        return;
    }
    if (!g_shared.frame_kind) {
        Signal(&Shared::entered);  // the exit races the close
    }
    FqCloseDevice(g_shared.handle);
    if (g_shared.frame_kind) {
        Signal(&Shared::entered);  // the exit comes right after the close
    }
    // The application's own work, done while the process exits.
    WaitFor(&Shared::exit_began, 10s);
    std::this_thread::sleep_for(20ms);
    std::printf("callback returned\n");
    std::fflush(stdout);
}

void OnFrame(FrameInfo*, void*) { CloseFromCallback(); }

void OnStatus(CameraStatus* status, void*) {
    // 3 comes from the GigE reconnect thread, 4 from the second family's
    // heartbeat: both are the library's own threads.
    if (status->camera_state == 3 || status->camera_state == 4) {
        CloseFromCallback();
    }
}

// Destroyed after the device manager (it is made before it): what it prints
// comes once the manager's destructor has returned.
struct ManagerGone {
    ~ManagerGone() {
        std::printf("manager gone\n");
        std::fflush(stdout);
    }
};

void AtExit() {
    Signal(&Shared::exit_began);
    std::printf("exit began\n");
    std::fflush(stdout);
}

std::unique_ptr<FQAPI::InterfaceBase> OpenGige(std::unique_ptr<zqemu::Emulator>& emu, uint32_t sockets) {
    uint32_t base = 0;
    emu = zqemu_test::StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t first) {
            zqemu::Identity id = zqemu_test::GvcpIdentity(first + 1, kGigeMac);
            zqemu::ApplyProfileIdentity(zqemu::Profile::kGeneric, id);
            zqemu::ApplyProfile(zqemu::Profile::kGeneric, e.AddCamera(id, {}));
        },
        &base);
    zqemu::CameraModel& model = emu->Camera(0);
    model.WriteRegister(0x0938, 200);  // heartbeat time-out: a lost camera is noticed soon
    model.WriteRegister(0x0904, sockets);
    model.WriteRegister(0x10002004, 96);  // small depth and amplitude images, 20 a second
    model.WriteRegister(0x10002008, 40);
    model.WriteRegister(0x1000202C, 20);
    model.WriteRegister(0x10000024, 1);
    model.WriteRegister(0x10000020, 1);
    model.WriteRegister(0x10000028, 0);
    model.WriteRegister(0x1000001C, 0);
    model.WriteRegister(0x1000005C, 0);
    model.WriteRegister(0x10000054, 0);
    model.WriteRegister(0x10000090, 0);
    auto device = FQAPI::DeviceManager::GetInstance().CreateInterface(ZQ_DEVICE_K5);
    std::string ip = zqemu::FormatIpv4(base + 1);
    std::string local = zqemu::FormatIpv4(base + 2);
    int port = -1;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5;
    if (device->OpenDevice(ip, port, type, local, false, 0) != ZQ_SUCCESS) {
        return nullptr;
    }
    FQAPI::DeviceInfo info;
    device->GetDeviceInfo(info);
    g_shared.handle = info.handle;
    return device;
}

std::unique_ptr<FQAPI::InterfaceBase> OpenSecond(std::unique_ptr<zqemu::Emulator>& emu) {
    uint32_t base = 0;
    emu = zqemu_test::StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t first) {
            e.AddCamera(zqemu_test::SecondIdentity(first, kSecondHandle, "TR000000024"));
        },
        &base);
    emu->Camera(0).EditSecondChannel([](zqemu::SecondChannelState& s) {
        s.values[1021] = zqemu::SecondInt(32);
        s.values[1022] = zqemu::SecondInt(24);
        s.values[1041] = zqemu::SecondInt(64);
        s.values[1042] = zqemu::SecondInt(48);
        s.values[1069] = zqemu::SecondInt(0);  // the data thread asks for frames itself
    });
    auto device = FQAPI::DeviceManager::GetInstance().CreateInterface(ZQ_DEVICE_TR);
    std::string ip = zqemu::FormatIpv4(base);
    std::string local;
    int port = 8088;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
    if (device->OpenDevice(ip, port, type, local, false, 0) != ZQ_SUCCESS) {
        return nullptr;
    }
    device->SetDeviceInfo("TR000000024", "02:5a:51:00:00:24", kSecondHandle);
    ZqIntValueInfo trigger{};
    device->GetIntValue(ZQ_INT_TRIGGER_MODE, &trigger, false);
    g_shared.handle = kSecondHandle;
    return device;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const bool gige = std::strcmp(argv[1], "gige") == 0;
    g_shared.frame_kind = std::strcmp(argv[2], "frame") == 0;
    const uint32_t sockets = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 1;

    // In this order, so that at the exit the handler runs first, then the
    // manager's destructor, then the witness's.
    static ManagerGone witness;
    FQAPI::DeviceManager& manager = FQAPI::DeviceManager::GetInstance();
    std::atexit(AtExit);
    std::unique_ptr<zqemu::Emulator> emulator;
    std::unique_ptr<FQAPI::InterfaceBase> device = gige ? OpenGige(emulator, sockets) : OpenSecond(emulator);
    if (!device) {
        std::printf("open failed\n");
        return 4;
    }
    const uint64_t handle = g_shared.handle;
    if (!manager.RegisterDevice(handle, device)) {
        return 5;
    }
    if (g_shared.frame_kind) {
        FqRegisterFrameCallback(handle, &OnFrame, nullptr);
    } else {
        FqRegisterCameraStatusCallback(handle, &OnStatus, nullptr);
    }
    // The first frame's callback may close the device before the start has
    // returned: then the start is no success, and the exit goes on.
    const ZQ_STATE started = FqStartStream(handle);
    const bool closed_by_callback =
        g_shared.frame_kind && (started == ZQ_E_DEVICE_NOT_CONNECTED || started == ZQ_E_DEVICE_NOT_FOUND);
    if (started != ZQ_SUCCESS && !closed_by_callback) {
        std::printf("start failed\n");
        return 6;
    }
    if (!g_shared.frame_kind) {
        // A lost connection: the next status comes on the library's thread.
        if (gige) {
            emulator->Camera(0).Unplug(std::chrono::hours(1));
        } else {
            emulator->Camera(0).EditSecondChannel([](zqemu::SecondChannelState& s) {
                ++s.drop_serial;
                s.drop_with_reset = true;
            });
        }
    }
    if (!WaitFor(&Shared::entered, 60s)) {
        std::printf("no callback\n");
        std::fflush(stdout);
        std::_Exit(3);
    }
    // The callback is still running: the process exits now.  The camera goes
    // first (its threads joined): the library is done with it, whatever the
    // close still sends.
    emulator->Stop();
    std::exit(0);
}
