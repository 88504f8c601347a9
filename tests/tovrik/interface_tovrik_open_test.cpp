// Opening and closing the second family's interface against the emulated
// camera on loopback: the port, the address check, the greetings, a refused
// connection, the device record, the status reports and the admission test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "emulator/second_features.h"
#include "emulator/second_frames.h"
#include "emulator/wire_second_tcp.h"
#include "tests/support/log_capture.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::InterfaceTovrik;

// Descriptors of this process, to see that nothing was made or left open.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

void Greeting(zqtest::OneSecondCamera& camera, std::optional<std::string> greeting) {
    camera.Camera().EditKnobs([&](zqemu::Knobs& k) { k.second_channel.greeting = greeting; });
}

TEST(TovrikOpen, OpenReportsAndClose) {
    zqtest::OneSecondCamera camera;
    // The recorders outlive the device, which reports at its end.
    zqtest::StatusRecorder statuses;
    zqtest::StatusRecorder late;
    InterfaceTovrik device;
    statuses.Register(device);  // told 0 at once: closed
    std::string ip = camera.Ip();
    int port = -1;
    std::string local = "10.0.0.1";
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
    ASSERT_EQ(device.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);
    EXPECT_EQ(port, 8088) << "a negative port becomes 8088";
    EXPECT_TRUE(device.IsOpened());
    EXPECT_FALSE(device.IsStarted());
    EXPECT_TRUE(device.IsConnected());
    EXPECT_EQ(device.GetDeviceType(), ZQ_DEVICE_TR);
    EXPECT_EQ(device.DeviceName(), "camera_TR_" + camera.Ip() + "_8088 ");
    EXPECT_EQ(device.GetLastError(), "Success, No Error Information");
    EXPECT_EQ(device.KeptGreeting(), "");
    EXPECT_EQ(statuses.Seen(), (std::vector<int>{0, 1}));
    EXPECT_GT(statuses.LastStamp(), 1700000000000) << "milliseconds since 1970";

    device.SetDeviceInfo("TR000000024", "025a51000024", 0x025a51000024);
    FQAPI::DeviceInfo info;
    ASSERT_TRUE(device.GetDeviceInfo(info));
    EXPECT_EQ(info.ip, camera.Ip());
    EXPECT_EQ(info.control_port, 8088);
    EXPECT_EQ(info.local_ip, "10.0.0.1");
    EXPECT_EQ(info.device_type, ZQ_DEVICE_TR);
    EXPECT_EQ(info.camera_id, "TR000000024");
    EXPECT_EQ(info.mac, "025a51000024");
    EXPECT_EQ(info.handle, 0x025a51000024u);

    // A status callback registered now is told 1 at once.
    late.Register(device);
    EXPECT_EQ(late.Seen(), std::vector<int>{1});
    EXPECT_EQ(device.check(0, true), ZQ_SUCCESS);

    // Close: ":" once, status 0, the callback dropped; a second Close is silent.
    device.Close();
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    EXPECT_EQ(camera.Channel().closes, 1u);
    EXPECT_TRUE(camera.Channel().connections.at(0).closed_by_host);
    EXPECT_EQ(late.Seen(), (std::vector<int>{1, 0}));
    device.Close();
    EXPECT_EQ(late.Seen(), (std::vector<int>{1, 0}));
    EXPECT_EQ(camera.Channel().closes, 1u);
    EXPECT_EQ(camera.Channel().connections.size(), 1u);

    EXPECT_FALSE(device.IsOpened());
    EXPECT_FALSE(device.HeartbeatRunning()) << "Close ends the heartbeat";
    EXPECT_FALSE(device.GetDeviceInfo(info));
    EXPECT_EQ(device.GetLastError(), "GetDeviceInfocamera_TR_" + camera.Ip() + "_8088 dev not open!!");
    EXPECT_EQ(device.check(0, true), ZQ_E_DEVICE_NOT_FOUND);
    EXPECT_EQ(device.GetLastError(), "Not Connected.");
}

// A close's status 0 holds its thread while another thread opens the device
// again and starts it: the close, finishing after that, leaves the new
// open's heartbeat and data thread alone, and the reopened device works.
struct ReopenDuringClose {
    static void OnStatus(CameraStatus* status, void* user) {
        auto* self = static_cast<ReopenDuringClose*>(user);
        if (status->camera_state != 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(self->mutex);
        self->closing = true;
        self->changed.notify_all();
        self->changed.wait_for(lock, 30s, [&] { return self->reopened; });
    }
    bool WaitClosing() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return closing; });
    }
    void Reopened() {
        std::lock_guard<std::mutex> lock(mutex);
        reopened = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    bool reopened = false;
};

TEST(TovrikOpen, ACloseLeavesAReopenThatCameDuringIt) {
    zqtest::OneSecondCamera camera;
    ReopenDuringClose hold;  // outlives the device
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    ASSERT_EQ(device.Start(), ZQ_SUCCESS);
    device.RegisterStatusCallback(&ReopenDuringClose::OnStatus, &hold);
    std::thread closer([&] { device.Close(); });
    const bool closing = hold.WaitClosing();
    // Status 0 comes after the close's bounded wait for the camera, which a
    // loaded camera may outlast: it would greet the reopen "1".
    const bool free =
        closing && camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; });
    const ZQ_STATE reopened = free ? camera.Open(device) : ZQ_ERROR;
    const ZQ_STATE started = closing ? device.Start() : ZQ_ERROR;
    hold.Reopened();
    closer.join();
    ASSERT_TRUE(closing);
    ASSERT_TRUE(free);
    ASSERT_EQ(reopened, ZQ_SUCCESS);
    ASSERT_EQ(started, ZQ_SUCCESS);
    EXPECT_TRUE(device.IsOpened());
    EXPECT_TRUE(device.HeartbeatRunning()) << "the close stopped the new open's heartbeat";
    // The new start's thread counts itself once it runs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!device.DataThreadRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(device.DataThreadRunning()) << "the close ended the new start's data thread";
    ZqIntValueInfo info{};
    EXPECT_EQ(device.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS) << device.GetLastError();
    device.Close();
    EXPECT_FALSE(device.HeartbeatRunning());
    EXPECT_FALSE(device.DataThreadRunning());
}

// A camera serves one client and greets a newcomer "1" until it has let the
// last one go.  A close waits (bounded) for the camera to end the connection,
// so an open right after it (a close inside a callback returns at once) finds
// the camera free.  Here the camera is slow to let go: it holds the closed
// connection until an open comes (that would be turned away) or a while has
// passed.
TEST(TovrikOpen, AnOpenRightAfterACloseFindsTheCameraFree) {
    zqtest::OneSecondCamera camera;
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    camera.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.hold_after_close = true; });
    const uint64_t accepted = camera.Channel().accepted;
    std::thread camera_side([&] {
        const bool closed = camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.closes >= 1; });
        EXPECT_TRUE(closed);
        // Less than the close's own wait: the close is still waiting when the camera lets go.
        (void)camera.Camera().WaitFor([&] { return camera.Channel().accepted > accepted; },
                                      std::chrono::milliseconds(100));
        camera.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.hold_after_close = false; });
    });
    const auto start = std::chrono::steady_clock::now();
    device.Close();
    const auto took = std::chrono::steady_clock::now() - start;
    // The camera marks the connection ended before the host can see it end.
    const bool let_go = camera.Channel().OpenConnections() == 0;
    // A loaded machine may keep the camera past the close's whole wait: the
    // close still waited, and the reopen then waits for the camera itself.
    EXPECT_TRUE(let_go || took >= std::chrono::milliseconds(InterfaceTovrik::kCloseWaitMs))
        << "the close did not wait for the camera";
    if (!let_go) {
        EXPECT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    }
    const ZQ_STATE reopened = camera.Open(device);
    camera_side.join();
    EXPECT_EQ(reopened, ZQ_SUCCESS) << "turned away as if another client held the camera";
    EXPECT_EQ(camera.Channel().accepted, accepted + 1);
    device.Close();
}

TEST(TovrikOpen, InputChecksMakeNoSocket) {
    InterfaceTovrik device;
    EXPECT_EQ(device.check(0, true), ZQ_E_DEVICE_NOT_FOUND);
    EXPECT_EQ(device.GetLastError(), "Not Connected.");
    const std::string before_text = device.GetLastError();
    const int before = OpenDescriptors();
    for (const char* bad : {"192.168.1", "", "a.b.c.d", "300.1.1.1", "10.0.0.1.2"}) {
        std::string ip = bad;
        int port = 8088;
        std::string local;
        ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
        EXPECT_EQ(device.OpenDevice(ip, port, type, local, false, 0), ZQ_E_INPUT_ILLEGAL) << bad;
        EXPECT_EQ(device.GetLastError(), before_text) << "the last-error text is left as it was";
    }
    // A port the socket layer cannot name is refused as well.
    std::string ip = "127.64.0.9";
    int port = 70000;
    std::string local;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
    EXPECT_EQ(device.OpenDevice(ip, port, type, local, false, 0), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_FALSE(device.IsOpened());
}

TEST(TovrikOpen, Greetings) {
    zqtest::OneSecondCamera camera;
    // "1": held by another client; the socket is closed, nothing sent.
    {
        Greeting(camera, "1");
        InterfaceTovrik device;
        EXPECT_EQ(camera.Open(device), ZQ_E_CTRL_PERMISS_ERROR);
        EXPECT_EQ(device.GetLastError(), "Device Has Been Connected by Other Client");
        EXPECT_FALSE(device.IsOpened());
        EXPECT_FALSE(device.SocketValid());
        ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
        EXPECT_EQ(camera.Channel().closes, 0u);
        EXPECT_TRUE(camera.Channel().commands.empty());
    }
    // Another text: the open goes on and keeps it; initialisation reports it.
    {
        Greeting(camera, "busy");
        InterfaceTovrik device;
        EXPECT_EQ(camera.Open(device), ZQ_SUCCESS);
        EXPECT_TRUE(device.IsOpened());
        EXPECT_EQ(device.KeptGreeting(), "busy");
        EXPECT_EQ(device.GetLastError(), "busy");
        device.Close();
        EXPECT_EQ(device.KeptGreeting(), "");
    }
    // 2000 bytes: the first 1023 are the greeting, nothing beyond the buffer.
    {
        Greeting(camera, std::string(2000, 'g'));
        // The close's wait for the camera is bounded: a loaded camera may
        // let go only after it, and would greet this open "1".
        ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
        InterfaceTovrik device;
        EXPECT_EQ(camera.Open(device), ZQ_SUCCESS);
        EXPECT_EQ(device.KeptGreeting(), std::string(1023, 'g'));
    }
    // No greeting: -3 after one receive time-out, ":" before the close.
    {
        Greeting(camera, std::nullopt);
        ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
        const uint64_t closes = camera.Channel().closes;
        InterfaceTovrik device;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(camera.Open(device), ZQ_E_NETWORK_ERROR);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
        EXPECT_TRUE(std::regex_match(device.GetLastError(), std::regex(R"(Recv State:  errno\[110\] TIME OUT \d+ms)")))
            << device.GetLastError();
        EXPECT_FALSE(device.IsOpened());
        ASSERT_TRUE(camera.WaitChannel([&](const zqemu::SecondChannelState& s) { return s.closes == closes + 1; }));
    }
}

TEST(TovrikOpen, RefusedConnection) {
    zqtest::OneSecondCamera camera;
    camera.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.listening = false; });
    // The listener goes within one turn of the emulator's listening thread
    // (a connect it had queued by then is reset, not refused).  Its going
    // changes nothing in the camera's model, so it is asked for again and
    // again rather than after a change of the model.
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        int error = 0;
        zqemu_test::ConnectTcp(camera.IpNumber(), 8088, 100ms, &error);
        refused = error == ECONNREFUSED;
        if (!refused) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(refused);
    InterfaceTovrik device;
    const ZQ_STATE result = camera.Open(device);
    EXPECT_EQ(result, ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(device.GetLastError(), "Connect:  errno[111]");
    EXPECT_FALSE(device.IsOpened());
    EXPECT_FALSE(device.SocketValid());
}

// Start gives 0 only for an open interface: after a close (which may land
// between the device's lookup and the call) it neither reports streaming nor
// starts the data thread.
TEST(TovrikOpen, StartAfterACloseIsRefused) {
    zqtest::OneSecondCamera camera;
    zqtest::StatusRecorder statuses;
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    statuses.Register(device);
    device.Close();
    EXPECT_EQ(device.Start(), ZQ_E_DEVICE_NOT_FOUND);
    EXPECT_FALSE(device.DataThreadRunning());
    EXPECT_EQ(statuses.Seen(), (std::vector<int>{1, 0})) << "no 2 after the close";
}

// A camera that stops answering part-way through the initialisation (after
// the version, in the middle of the channel counts, just before its
// intrinsics, or slow until then so that the open's deadline comes in the
// middle of waiting for them), or that trickles every byte: the open ends
// within its bound and succeeds, with the camera known to be lost when it
// went silent (a new status callback is told 3 at once) and the reconnect
// begun at once.  A step cut by the open's deadline fails then, with no
// round of 0 ms retries until the step's own limit.
TEST(TovrikOpen, SilentOrTricklingCameraEndsTheOpenInTime) {
    const struct {
        const char* what;
        std::function<void(zqemu::SecondChannelKnobs&)> knobs;
        bool lost;
        std::chrono::seconds within;
    } cases[] = {
        {"silent after the version", [](zqemu::SecondChannelKnobs& k) { k.silent_after = 1; }, true, 15s},
        {"silent in the channel counts", [](zqemu::SecondChannelKnobs& k) { k.silent_after = 5; }, true, 15s},
        {"silent before the intrinsics", [](zqemu::SecondChannelKnobs& k) { k.silent_after = 11; }, true, 15s},
        {"every byte 20 ms apart", [](zqemu::SecondChannelKnobs& k) { k.trickle = 20ms; }, false, 15s},
        // The intrinsics asked for 9 s into the open, their own limit 4.5 s.
        {"slow, then silent at the deadline",
         [](zqemu::SecondChannelKnobs& k) {
             for (int code : {zqemu::kSecondVersion, zqemu::kSecondParamCapability, zqemu::kSecondFuncCapability}) {
                 k.late_for[code] = 3s;
             }
             k.no_reply_for.insert(zqemu::kSecondIntrinsics3d);
             // Nor does the reconnect get through (it would set the date): the
             // camera stays lost until the test has looked.
             k.no_reply_for.insert(zqemu::kSecondSetDate);
         },
         true, 12s},
    };
    FqSetInfoOutput(0, false, "", 0);  // Info lines too: the retries
    for (const auto& c : cases) {
        zqtest::LogCapture log;  // outlives the device and its heartbeat thread
        zqtest::OneSecondCamera camera;
        camera.Camera().EditKnobs([&](zqemu::Knobs& k) { c.knobs(k.second_channel); });
        zqtest::StatusRecorder statuses;
        InterfaceTovrik device;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(camera.Open(device), ZQ_SUCCESS) << c.what;
        const int64_t took_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const int retries = log.Count(el::Level::Info, "retry ");
        std::cout << c.what << ": the open took " << took_ms << " ms, " << retries << " retries\n";
        EXPECT_LT(took_ms, std::chrono::milliseconds(c.within).count()) << c.what;
        // One per socket time-out of a block's 4.5 s, a few blocks at most.
        EXPECT_LE(retries, 8) << c.what;
        if (c.lost) {
            statuses.Register(device);
            EXPECT_EQ(statuses.Seen(), std::vector<int>{3}) << c.what << ": reconnecting";
            EXPECT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.accepted >= 2; }))
                << c.what << ": the reconnect begins";
        }
        device.Close();
    }
}

}  // namespace
