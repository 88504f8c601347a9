// FQAPI::InterfaceGige's start, stop, status reports and callbacks, and a
// camera lost and found again (unplugged, privilege lost, rebooted, its
// program restarted) as the interface and its status callback see it.  The
// cameras' heartbeat time-out is short (200 ms: a heartbeat every 100 ms),
// so four failed heartbeats come quickly; every wait is on a reported status,
// a log line or a counter, with a generous deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/callback_scope.h"
#include "api/gige/interface_gige.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using FQAPI::InterfaceGige;
using zqemu::ControlFaultKind;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr uint32_t kHeartTimeReg = 0x0938;
constexpr uint32_t kStartStream = 0x10000000;
constexpr uint32_t kPrivilegeReg = 0x0A00;
constexpr auto kLong = 30s;  // a reconnect takes a few 2 s requests on a loaded machine

// What a status callback received, in order.
class Statuses {
public:
    static void OnStatus(CameraStatus* status, void* user) {
        auto* self = static_cast<Statuses*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->seen_.push_back(status->camera_state);
            self->threads_.push_back(std::this_thread::get_id());
        }
        self->changed_.notify_all();
        if (self->on_status_) {
            self->on_status_(status->camera_state);
        }
    }

    std::vector<int> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::thread::id ThreadOf(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.at(index);
    }
    // Waits until `state` was reported `times` times in all.
    bool WaitFor(int state, int times = 1, std::chrono::milliseconds deadline = kLong) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline,
                                 [&] { return std::count(seen_.begin(), seen_.end(), state) >= times; });
    }
    int Count(int state) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(seen_.begin(), seen_.end(), state));
    }
    // Called after each report, on the reporting thread.
    std::function<void(int)> on_status_;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> seen_;
    std::vector<std::thread::id> threads_;
};

// A camera streaming to an open interface with a status callback.
struct Streaming {
    explicit Streaming(Profile profile = Profile::kGeneric) : camera(profile) {
        camera.Model().WriteRegister(kHeartTimeReg, 200);
        ConfigureSmallStreams(camera.Model());
    }
    ProfileCamera camera;
    InterfaceGige gige;
    Statuses statuses;

    void OpenAndStart() {
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
        ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
        ASSERT_TRUE(statuses.WaitFor(2));
    }
    // Frames reach the device again: fetched whole, one after another.
    bool FramesFlow() {
        return Eventually([&] { return gige.GetNewFrame(1000) == ZQ_SUCCESS && gige.GetNewFrame(1000) == ZQ_SUCCESS; });
    }
    size_t StartWritesSince(size_t mark, uint32_t value) {
        size_t count = 0;
        for (const auto& request : Only(camera.RequestsSince(mark), kWriteReg, kStartStream)) {
            count += WrittenValue(request) == value ? 1 : 0;
        }
        return count;
    }
};

// A close from outside a callback whose status report of 0 opens the
// interface again (the application's status callback, on the closing
// thread, between the close's two turns on the open lock): the close
// returns, and the reopen stands whole, its device open and its frame
// thread running.
TEST(InterfaceGigeLifecycle, AReopenFromTheClosesStatusReportStandsWhole) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    Statuses statuses;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    std::atomic<int> reopened{1};
    statuses.on_status_ = [&](int state) {
        if (state == 0 && reopened.load() == 1) {
            reopened.store(OpenInterface(gige, camera));
        }
    };
    gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
    auto close = std::async(std::launch::async, [&] { gige.Close(); });
    if (close.wait_for(kLong) != std::future_status::ready) {
        // It waits for the reopened device's threads, which nothing ends.
        ADD_FAILURE() << "the close does not return";
        std::abort();
    }
    EXPECT_EQ(reopened.load(), ZQ_SUCCESS);
    EXPECT_TRUE(gige.IsOpened());
    EXPECT_TRUE(gige.frame_thread_running());
    EXPECT_EQ(statuses.Seen(), std::vector<int>({1, 0, 1}));
    gige.Close();
}

// An open from inside a callback that finds the open lock held after its
// status report (another thread's open or close) leaves the rest of the open
// to the holder: it returns success with the frame thread not yet started,
// and the holder, as it lets go, ends the open window and starts it.
TEST(InterfaceGigeLifecycle, AnotherThreadFinishesACallbacksOpen) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    std::promise<void> held;
    std::promise<void> returned;
    std::shared_future<void> open_returned = returned.get_future().share();
    std::atomic<bool> running_while_held{true};
    std::future<void> holder;
    gige.SetBeforeFinishTurnForTest([&] {
        holder = std::async(std::launch::async, [&] {
            gige.HoldOpenLockForTest([&] {
                held.set_value();
                if (open_returned.wait_for(kLong) == std::future_status::ready) {
                    running_while_held.store(gige.frame_thread_running());
                }
            });
        });
        held.get_future().wait();
    });
    ZQ_STATE opened = ZQ_ERROR;
    {
        const FQAPI::CallbackScope scope(&gige);
        opened = OpenInterface(gige, camera);
    }
    gige.SetBeforeFinishTurnForTest(nullptr);
    returned.set_value();
    EXPECT_EQ(opened, ZQ_SUCCESS);
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(holder.wait_for(kLong), std::future_status::ready);
    EXPECT_FALSE(running_while_held.load());  // the open was left to the holder
    EXPECT_TRUE(gige.IsOpened());
    EXPECT_TRUE(gige.frame_thread_running());
    gige.Close();
    EXPECT_FALSE(gige.frame_thread_running());
}

TEST(InterfaceGigeLifecycle, StatusSequenceAndLateRegistration) {
    ProfileCamera camera(Profile::kGeneric);
    ConfigureSmallStreams(camera.Model());
    InterfaceGige gige;
    Statuses statuses;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // Registered after the open: told 1 at once, on this thread.
    gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
    ASSERT_EQ(statuses.Seen(), std::vector<int>({1}));
    EXPECT_EQ(statuses.ThreadOf(0), std::this_thread::get_id());

    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    EXPECT_TRUE(gige.IsStarted());
    // A second callback registered while streaming is told 2 at once; a null
    // one changes nothing.
    Statuses later;
    gige.RegisterStatusCallback(nullptr, nullptr);
    gige.RegisterStatusCallback(&Statuses::OnStatus, &later);
    EXPECT_EQ(later.Seen(), std::vector<int>({2}));
    gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
    gige.Stop();
    EXPECT_FALSE(gige.IsStarted());
    gige.Close();
    EXPECT_EQ(statuses.Seen(), std::vector<int>({1, 2, 2, 1, 0}));
    // Close removed the callback: a later stop reports nothing.
    gige.Stop();
    EXPECT_EQ(statuses.Count(1), 2);
    EXPECT_EQ(later.Seen(), std::vector<int>({2}));
}

TEST(InterfaceGigeLifecycle, OpenAndCloseReportToACallbackRegisteredAfterTheFirstOpen) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    Statuses statuses;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
    // A reopen without close keeps the status callback: it hears the open.
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    gige.Close();
    EXPECT_EQ(statuses.Seen(), std::vector<int>({1, 1, 0}));
}

TEST(InterfaceGigeLifecycle, WithoutADevice) {
    LogCapture log;
    InterfaceGige gige;
    EXPECT_EQ(gige.Start(), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(log.Contains(el::Level::Error, "{-4} Start  device is NULL"));
    gige.Stop();
    EXPECT_EQ(gige.GetLastError(), "Stop  device is NULL");
    EXPECT_FALSE(gige.RegistCallback([](FrameInfo*, void*) {}, nullptr));
    EXPECT_FALSE(gige.RegisterIotDataCallback([](ZqIotData*, void*) {}, nullptr));
    Statuses statuses;
    gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
    EXPECT_TRUE(statuses.Seen().empty());
    EXPECT_FALSE(gige.IsStarted());
    EXPECT_FALSE(gige.IsOpened());
}

TEST(InterfaceGigeLifecycle, FrameCallbackSwitchesPerPartDelivery) {
    ProfileCamera camera(Profile::kGeneric);
    ConfigureSmallStreams(camera.Model());
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    auto callback = [](FrameInfo*, void*) {};
    EXPECT_TRUE(gige.RegistCallback(callback, nullptr));
    EXPECT_TRUE(gige.device()->frame_push());
    gige.UnRegistCallback();
    EXPECT_FALSE(gige.device()->frame_push());
    EXPECT_TRUE(gige.RegistCallback(callback, &gige));
    EXPECT_TRUE(gige.device()->frame_push());
    EXPECT_EQ(gige.FrameCallback().second, &gige);
    // With synchronised frames the frame thread delivers: no per-part delivery.
    ASSERT_EQ(gige.SetBoolValue(ZQ_BOOL_ENABLE_SYNC_FRAME, true), ZQ_SUCCESS);
    EXPECT_TRUE(gige.RegistCallback(callback, nullptr));
    EXPECT_FALSE(gige.device()->frame_push());
    // The IoT callback is kept, never called.
    EXPECT_TRUE(gige.RegisterIotDataCallback([](ZqIotData*, void*) { ADD_FAILURE(); }, nullptr));
    EXPECT_TRUE(gige.iot_callback_set());
    gige.UnRegisterIotDataCallback();
    EXPECT_FALSE(gige.iot_callback_set());
    gige.Close();
}

// Replacing the frame callback while another thread keeps reading it:
// every copy is a pair that was registered together.
TEST(InterfaceGigeLifecycle, FrameCallbackIsReplacedWhole) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    static int first_user = 1;
    static int second_user = 2;
    auto first = [](FrameInfo*, void* user) { EXPECT_EQ(user, &first_user); };
    auto second = [](FrameInfo*, void* user) { EXPECT_EQ(user, &second_user); };
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto pair = gige.FrameCallback();
            if (pair.first != nullptr) {
                pair.first(nullptr, pair.second);
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        gige.RegistCallback(i % 2 == 0 ? +first : +second, i % 2 == 0 ? &first_user : &second_user);
    }
    stop.store(true);
    reader.join();
    gige.Close();
}

// A frame callback that stops the stream of its one-socket camera and starts
// it again (in trigger mode, so the start waits for no frame): its thread is
// the receive thread of the socket the stop closes, and it finishes its part
// in the receive state it began with while the new start binds the slot
// again; frames then come on the new socket.
struct Restarts {
    InterfaceGige* gige = nullptr;
    std::atomic<int> frames{0};
    std::atomic<bool> taken{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool restarted = false;
    ZQ_STATE started = ZQ_ERROR;
    static void OnFrame(FrameInfo*, void* user) {
        auto* self = static_cast<Restarts*>(user);
        self->frames.fetch_add(1);
        if (self->taken.exchange(true)) {
            return;
        }
        self->gige->Stop();
        const ZQ_STATE started = self->gige->Start();
        std::lock_guard<std::mutex> lock(self->mutex);
        self->started = started;
        self->restarted = true;
        self->changed.notify_all();
    }
};

TEST(InterfaceGigeLifecycle, AFrameCallbackStopsAndStartsItsOneSocketCamera) {
    constexpr uint32_t kTriggerMode = 0x10000054;
    constexpr uint32_t kTrigger = 0x10007044;  // one frame set in trigger mode
    // Left behind when the case hangs: its threads still use them.
    auto camera = std::make_unique<ProfileCamera>(Profile::kGeneric);
    ConfigureSmallStreams(camera->Model());
    camera->Model().WriteRegister(kTriggerMode, 1);
    auto gige = std::make_unique<InterfaceGige>();
    auto restarts = std::make_unique<Restarts>();
    restarts->gige = gige.get();
    ASSERT_EQ(OpenInterface(*gige, *camera), ZQ_SUCCESS);
    ASSERT_TRUE(gige->RegistCallback(&Restarts::OnFrame, restarts.get()));
    ASSERT_EQ(gige->Start(), ZQ_SUCCESS);
    camera->Model().WriteRegister(kTrigger, 1);
    {
        std::unique_lock<std::mutex> lock(restarts->mutex);
        if (!restarts->changed.wait_for(lock, kLong, [&] { return restarts->restarted; })) {
            ADD_FAILURE() << "the stop and start inside the callback have not returned";
            lock.unlock();
            camera.release();
            gige.release();
            restarts.release();
            return;
        }
    }
    EXPECT_EQ(restarts->started, ZQ_SUCCESS);
    const int mark = restarts->frames.load();
    bool again = false;
    for (int i = 0; i < 30 && !again; ++i) {
        camera->Model().WriteRegister(kTrigger, 1);
        again = Eventually([&] { return restarts->frames.load() > mark; }, 1s);
    }
    EXPECT_TRUE(again) << "frames after the restart";
    gige->Close();
}

// A frame callback that closes its device releases the thread it runs on,
// which reads the interface again on its way out; the application then opens
// the device again from its own thread while that callback still runs.  The
// callback goes on until the reopen says it waits for the thread, or until
// the reopen has returned without waiting.
struct ClosesInItsCallback {
    InterfaceGige* gige = nullptr;
    LogCapture* logs = nullptr;
    std::string wait_line;
    std::atomic<bool> taken{false};
    std::atomic<bool> reopened{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool returned = false;
    bool returned_first = false;
    static void OnFrame(FrameInfo*, void* user) {
        auto* self = static_cast<ClosesInItsCallback*>(user);
        if (self->taken.exchange(true)) {
            return;
        }
        self->gige->Close();
        self->Mark(self->closed);
        Eventually([&] { return self->reopened.load() || self->logs->Contains(el::Level::Info, self->wait_line); },
                   kLong);
        const bool first = !self->reopened.load();
        std::lock_guard<std::mutex> lock(self->mutex);
        self->returned_first = first;
        self->returned = true;
        self->changed.notify_all();
    }
    void Mark(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    }
    bool WaitFor(const bool& flag) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kLong, [&] { return flag; });
    }
};

// Table: the thread released is the frame thread (frame sets) or the receive
// thread of one of the camera's sockets (parts).
TEST(InterfaceGigeLifecycle, AReopenWaitsForTheThreadACloseInItsCallbackReleased) {
    constexpr uint32_t kChannels = 0x0904;
    constexpr uint32_t kSyncFrames = 0x10000090;
    for (const bool synchronised : {true, false}) {
        SCOPED_TRACE(synchronised ? "frame sets" : "parts");
        // Left behind when the case hangs: its threads still use them.
        auto camera = std::make_unique<ProfileCamera>(Profile::kGeneric);
        ConfigureSmallStreams(camera->Model());
        camera->Model().WriteRegister(kChannels, 3);  // depth and amplitude on sockets of their own
        camera->Model().WriteRegister(kSyncFrames, synchronised ? 1 : 0);
        EnableInfoLog();
        auto logs = std::make_unique<LogCapture>();
        auto gige = std::make_unique<InterfaceGige>();
        auto app = std::make_unique<ClosesInItsCallback>();
        ASSERT_EQ(OpenInterface(*gige, *camera), ZQ_SUCCESS);
        app->gige = gige.get();
        app->logs = logs.get();
        app->wait_line = gige->DeviceName() + " waits for the threads of the earlier open";
        ASSERT_TRUE(gige->RegistCallback(&ClosesInItsCallback::OnFrame, app.get()));
        gige->Start();  // the callback of its first frames may close the device before it returns
        if (!app->WaitFor(app->closed)) {
            ADD_FAILURE() << "no frame, or the close inside the callback has not returned";
            camera.release();
            logs.release();
            gige.release();
            app.release();
            return;
        }
        EXPECT_EQ(OpenInterface(*gige, *camera), ZQ_SUCCESS);
        app->reopened.store(true);
        ASSERT_TRUE(app->WaitFor(app->returned));
        EXPECT_TRUE(app->returned_first) << "the reopen returned while the released thread ran";
        EXPECT_TRUE(gige->IsOpened());
        gige->Close();
    }
}

// A frame callback on one socket's receive thread opens its device again
// while the camera's other sockets deliver: the old device's threads end or
// deliver nothing more, and the new open streams.
TEST(InterfaceGigeLifecycle, AFrameCallbackReopensItsSeveralSocketCamera) {
    constexpr uint32_t kChannels = 0x0904;
    struct Reopens {
        InterfaceGige* gige = nullptr;
        ProfileCamera* camera = nullptr;
        std::atomic<int> frames{0};
        std::atomic<bool> taken{false};
        std::atomic<int> opened{ZQ_ERROR};
        std::atomic<bool> done{false};
        static void OnFrame(FrameInfo*, void* user) {
            auto* self = static_cast<Reopens*>(user);
            self->frames.fetch_add(1);
            if (self->taken.exchange(true)) {
                return;
            }
            const ZQ_STATE result = OpenInterface(*self->gige, *self->camera);
            self->gige->RegistCallback(&Reopens::OnFrame, self);
            self->opened.store(result);
            self->done.store(true);
        }
    };
    auto camera = std::make_unique<ProfileCamera>(Profile::kGeneric);
    ConfigureSmallStreams(camera->Model());
    camera->Model().WriteRegister(kChannels, 3);
    auto gige = std::make_unique<InterfaceGige>();
    auto app = std::make_unique<Reopens>();
    app->gige = gige.get();
    app->camera = camera.get();
    ASSERT_EQ(OpenInterface(*gige, *camera), ZQ_SUCCESS);
    ASSERT_TRUE(gige->RegistCallback(&Reopens::OnFrame, app.get()));
    gige->Start();  // the callback of its first frames may reopen the device before it returns
    if (!Eventually([&] { return app->done.load(); }, kLong)) {
        ADD_FAILURE() << "the reopen inside the callback has not returned";
        camera.release();
        gige.release();
        app.release();
        return;
    }
    ASSERT_EQ(app->opened.load(), ZQ_SUCCESS);
    ASSERT_EQ(gige->Start(), ZQ_SUCCESS);
    const int mark = app->frames.load();
    EXPECT_TRUE(Eventually([&] { return app->frames.load() > mark + 4; }, kLong)) << "frames after the reopen";
    gige->Close();
}

TEST(InterfaceGigeReconnect, UnpluggedCameraComesBackStreaming) {
    LogCapture log;
    Streaming s;
    s.OpenAndStart();
    s.camera.Model().Unplug(std::chrono::hours(1));
    ASSERT_TRUE(s.statuses.WaitFor(3)) << log.Dump();
    // Operations that need the camera answer -5 meanwhile.
    ZqIntValueInfo info{};
    EXPECT_EQ(s.gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_E_RECONNECTING);
    EXPECT_EQ(s.gige.SetIntValue(ZQ_INT_FIRST_EXPOSURE, 100), ZQ_E_RECONNECTING);
    void* pointer = nullptr;
    EXPECT_EQ(s.gige.GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, &pointer), ZQ_E_RECONNECTING);
    EXPECT_FALSE(s.gige.IsStarted());
    EXPECT_EQ(s.gige.GetLastError(), " reconnecting ");
    EXPECT_TRUE(log.Contains(el::Level::Error, " Try to begin reconnect..."));
    EXPECT_TRUE(log.ContainsText("read heartbeat reg err! maybe device is offline"));

    const size_t mark = s.camera.Mark();
    s.camera.Model().Plug();
    ASSERT_TRUE(s.statuses.WaitFor(4)) << log.Dump();
    EXPECT_TRUE(s.gige.IsStarted());
    EXPECT_EQ(s.gige.GetLastError(), "success, no error.");
    EXPECT_EQ(s.StartWritesSince(mark, 1), 1u);
    EXPECT_TRUE(s.FramesFlow());
    EXPECT_TRUE(
        Eventually([&] { return log.Contains(el::Level::Error, " reconnect success. current trigger_mode:0"); }));
    // Statuses 3 and 4 came from the reconnect thread.
    const std::vector<int> seen = s.statuses.Seen();
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 4), std::vector<int>({1, 2, 3, 4}));
    EXPECT_NE(s.statuses.ThreadOf(2), std::this_thread::get_id());
    s.gige.Close();
    EXPECT_EQ(ThreadsNamedSettle("zq_reconnect", 0), 0);
}

TEST(InterfaceGigeReconnect, WithoutAutoReconnectTheStreamIsNotRearmed) {
    Streaming s;
    s.OpenAndStart();
    ASSERT_EQ(s.gige.SetBoolValue(ZQ_BOOL_ENABLE_AUTO_RECONNECT, false), ZQ_SUCCESS);
    s.camera.Model().Unplug(std::chrono::hours(1));
    ASSERT_TRUE(s.statuses.WaitFor(3));
    const size_t mark = s.camera.Mark();
    s.camera.Model().Plug();
    ASSERT_TRUE(s.statuses.WaitFor(4));
    // Control taken again, information read again, no start.
    EXPECT_EQ(s.StartWritesSince(mark, 1), 0u);
    EXPECT_FALSE(Only(s.camera.RequestsSince(mark), kWriteReg, kPrivilegeReg).empty());
    EXPECT_NE(s.gige.GetNewFrame(1000), ZQ_SUCCESS);
    s.gige.Close();
}

TEST(InterfaceGigeReconnect, LostPrivilegeAndRebootAndRestart) {
    enum class Loss { kPrivilege, kReboot, kRestart };
    for (Loss loss : {Loss::kPrivilege, Loss::kReboot, Loss::kRestart}) {
        SCOPED_TRACE(static_cast<int>(loss));
        LogCapture log;
        Streaming s;
        s.OpenAndStart();
        if (loss == Loss::kPrivilege) {
            s.camera.Model().LosePrivilege();
        } else if (loss == Loss::kReboot) {
            s.camera.Model().Reboot(std::chrono::hours(1));
        } else {
            s.camera.Stop();
        }
        ASSERT_TRUE(s.statuses.WaitFor(3)) << log.Dump();
        if (loss == Loss::kReboot) {
            s.camera.Model().Plug();
        } else if (loss == Loss::kRestart) {
            s.camera.StartAgain();
            s.camera.Model().WriteRegister(kHeartTimeReg, 200);
            ConfigureSmallStreams(s.camera.Model());
        }
        ASSERT_TRUE(s.statuses.WaitFor(4)) << log.Dump();
        EXPECT_TRUE(s.FramesFlow()) << log.Dump();
        // The camera knows its controller again.
        EXPECT_TRUE(s.camera.Model().Controller().has_value());
        s.gige.Close();
        EXPECT_EQ(s.statuses.Seen().back(), 0);
    }
}

// Another camera that answers at the address while the opened one is away
// (a replacement, or another camera given the address) is not taken for it:
// the state stays 3, the other camera gets no controller and the device
// keeps the opened camera's record, until the opened camera answers again.
TEST(InterfaceGigeReconnect, AnotherCameraAtTheAddressIsNotTaken) {
    constexpr uint32_t kSerialNumberMem = 0x00D8;
    constexpr uint64_t kOtherMac = 0x025A51A00099ull;
    const struct {
        const char* name;
        uint64_t mac;
        const char* serial;
    } cases[] = {{"another camera", kOtherMac, "SN000099"},
                 {"another MAC address", kOtherMac, "SN000001"},
                 {"another serial number", kMac, "SN000099"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Streaming s;
        s.OpenAndStart();
        FQAPI::DeviceInfo opened;
        ASSERT_TRUE(s.gige.GetDeviceInfo(opened));
        ASSERT_EQ(opened.serial_number, "SN000001");
        s.camera.Stop();
        ASSERT_TRUE(s.statuses.WaitFor(3)) << log.Dump();
        s.camera.StartAgainAs([&](zqemu::Identity& id) {
            id.mac = zqemu::NumberToMac(c.mac);
            id.serial_number = c.serial;
        });
        s.camera.Model().WriteRegister(kHeartTimeReg, 200);
        ConfigureSmallStreams(s.camera.Model());
        // Two attempts asked the other camera who it is (or it was taken).
        ASSERT_TRUE(Eventually(
            [&] {
                return s.statuses.Count(4) > 0 || Only(s.camera.Requests(), kReadMem, kSerialNumberMem).size() >= 2;
            },
            kLong))
            << log.Dump();
        for (const auto& request : Only(s.camera.Requests(), kWriteReg, kPrivilegeReg)) {
            EXPECT_NE(WrittenValue(request), 2u) << "the privilege of the other camera is taken";
        }
        EXPECT_FALSE(s.camera.Model().Controller().has_value());
        EXPECT_EQ(s.statuses.Count(4), 0) << ::testing::PrintToString(s.statuses.Seen());
        EXPECT_FALSE(s.gige.IsConnected());
        FQAPI::DeviceInfo now;
        ASSERT_TRUE(s.gige.GetDeviceInfo(now));
        EXPECT_EQ(now.handle, opened.handle);
        EXPECT_EQ(now.mac, opened.mac);
        EXPECT_EQ(now.serial_number, opened.serial_number);

        // The opened camera itself is taken again.
        s.camera.StartAgainAs({});
        s.camera.Model().WriteRegister(kHeartTimeReg, 200);
        ConfigureSmallStreams(s.camera.Model());
        ASSERT_TRUE(s.statuses.WaitFor(4)) << log.Dump();
        EXPECT_TRUE(s.FramesFlow()) << log.Dump();
        EXPECT_TRUE(s.camera.Model().Controller().has_value());
        s.gige.Close();
    }
}

// A camera that falls silent again as the refresh after its reconnect
// begins is not reported back: every read of that refresh went unanswered
// and kept what the device had.  The refresh is tried again, and 4 comes
// once the camera answers.
TEST(InterfaceGigeReconnect, ARefreshTheCameraLeftUnansweredReportsNoReturn) {
    constexpr uint32_t kParamCapabilityAddr = 0x10008D28;
    LogCapture log;
    Streaming s;
    s.OpenAndStart();
    s.camera.Stop();
    ASSERT_TRUE(s.statuses.WaitFor(3)) << log.Dump();
    s.camera.StartAgain();
    s.camera.Model().WriteRegister(kHeartTimeReg, 200);
    ConfigureSmallStreams(s.camera.Model());
    // The refresh's first read gets no answer, and meanwhile the camera goes.
    s.camera.AddFault(kReadMem, kParamCapabilityAddr, ControlFaultKind::kNoReply);
    ASSERT_TRUE(Eventually([&] { return !Only(s.camera.Requests(), kReadMem, kParamCapabilityAddr).empty(); }, kLong))
        << log.Dump();
    s.camera.Model().Unplug(std::chrono::hours(1));
    const char* kRefreshFailed = " update device info failed after reconnect success";
    ASSERT_TRUE(Eventually([&] { return s.statuses.Count(4) > 0 || log.Contains(el::Level::Error, kRefreshFailed); },
                           2 * kLong))
        << log.Dump();
    EXPECT_EQ(s.statuses.Count(4), 0) << ::testing::PrintToString(s.statuses.Seen());
    EXPECT_FALSE(s.gige.IsConnected());
    ZqIntValueInfo info{};
    EXPECT_EQ(s.gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_E_RECONNECTING);

    s.camera.Model().Plug();
    ASSERT_TRUE(s.statuses.WaitFor(4, 1, 2 * kLong)) << log.Dump();
    EXPECT_TRUE(s.gige.IsConnected());
    EXPECT_EQ(s.gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    s.gige.Close();
    EXPECT_EQ(s.statuses.Seen().back(), 0);
}

TEST(InterfaceGigeReconnect, CloseDuringAReconnectPauseEndsIt) {
    EnableInfoLog();
    LogCapture log;
    Streaming s;
    s.OpenAndStart();
    s.camera.Model().Unplug(std::chrono::hours(1));
    ASSERT_TRUE(s.statuses.WaitFor(3));
    // The camera answers again but refuses the privilege: every attempt fails
    // at once and is followed by its pause.
    s.camera.AddFault(kWriteReg, kPrivilegeReg, ControlFaultKind::kStatus, 0x8006, 1000000);
    s.camera.Model().Plug();
    // Twenty failed attempts: the pause is now 300 ms, far longer than an
    // attempt.  Each attempt's last line comes just before its pause, so the
    // close right after a new one lands in a pause.
    const char* kAttemptLine = "  reopen and get devinfo ret:1";
    ASSERT_TRUE(Eventually([&] { return log.Count(el::Level::Info, kAttemptLine) >= 20; })) << log.Dump();
    const int attempts = log.Count(el::Level::Info, kAttemptLine);
    ASSERT_TRUE(Eventually([&] { return log.Count(el::Level::Info, kAttemptLine) > attempts; }));
    const auto before = std::chrono::steady_clock::now();
    s.gige.Close();
    // Reported, not asserted: the close's duration on this machine.
    RecordProperty(
        "close_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count()));
    EXPECT_TRUE(log.Contains(el::Level::Warning, " force close, reconnect exit")) << log.Dump();
    EXPECT_FALSE(log.ContainsText(" exit reconnect. current trigger_mode"));
    EXPECT_EQ(s.statuses.Count(4), 0);
    EXPECT_EQ(s.statuses.Seen().back(), 0);
    EXPECT_EQ(ThreadsNamedSettle("zq_reconnect", 0), 0);
    EXPECT_FALSE(s.gige.IsOpened());
}

// A status callback that closes its device from the reconnect thread: the
// close does not wait for its own thread, which then ends by itself.
TEST(InterfaceGigeReconnect, StatusCallbackClosesTheDevice) {
    LogCapture log;
    Streaming s;
    std::atomic<bool> closed{false};
    s.statuses.on_status_ = [&](int state) {
        if (state == 3 && !closed.exchange(true)) {
            s.gige.Close();
        }
    };
    s.OpenAndStart();
    s.camera.Model().Unplug(std::chrono::hours(1));
    ASSERT_TRUE(s.statuses.WaitFor(0)) << log.Dump();
    EXPECT_FALSE(s.gige.IsOpened());
    ASSERT_TRUE(Eventually([&] { return ThreadsNamed("zq_reconnect") == 0; })) << log.Dump();
    EXPECT_EQ(s.statuses.Count(4), 0);
}

// A status callback registered while a loss is being reported: the state
// it is told at once may be the one before the loss, but then the loss's
// report follows, so the callback is never left with a stale state.  The
// registration is held (a subclass's IsStarted, which it asks) between
// working the state out and telling it, while the loss comes.
class HeldRegistration : public InterfaceGige {
public:
    bool IsStarted() override {
        if (std::this_thread::get_id() == held_thread_) {
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, kLong, [this] { return released_; });
        }
        return InterfaceGige::IsStarted();
    }
    void HoldOn(std::thread::id thread) { held_thread_ = thread; }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [this] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::atomic<std::thread::id> held_thread_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

TEST(InterfaceGigeReconnect, ACallbackRegisteredDuringALossIsToldTheLoss) {
    LogCapture log;
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().WriteRegister(kHeartTimeReg, 200);
    ConfigureSmallStreams(camera.Model());
    HeldRegistration gige;
    Statuses first;
    Statuses late;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    gige.RegisterStatusCallback(&Statuses::OnStatus, &first);
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    std::thread registering([&] {
        gige.HoldOn(std::this_thread::get_id());
        gige.RegisterStatusCallback(&Statuses::OnStatus, &late);
    });
    ASSERT_TRUE(gige.WaitHeld());
    camera.Model().Unplug(std::chrono::hours(1));
    ASSERT_TRUE(Eventually([&] { return !gige.IsConnected(); })) << log.Dump();
    gige.Release();
    registering.join();
    // The camera stays lost: the late callback's last state must be 3.
    EXPECT_TRUE(Eventually(
        [&] {
            const std::vector<int> seen = late.Seen();
            return !seen.empty() && seen.back() == 3;
        },
        10s))
        << "told " << ::testing::PrintToString(late.Seen());
    camera.Model().Plug();
    EXPECT_TRUE(late.WaitFor(4)) << log.Dump();
    gige.Close();
}

// A refresh that fails after the camera came back is tried again, and the
// interface then reports 4 and is usable.
class FailingRefresh : public InterfaceGige {
public:
    ZQ_STATE update_deviceinfo() override {
        if (is_connected_.load() || failures_left_.load() <= 0) {
            return InterfaceGige::update_deviceinfo();
        }
        --failures_left_;
        return ZQ_E_GET_DEVICEINFO_ERROR;
    }
    std::atomic<int> failures_left_{0};
};

TEST(InterfaceGigeReconnect, FailedRefreshIsRetriedUntilItSucceeds) {
    LogCapture log;
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().WriteRegister(kHeartTimeReg, 200);
    FailingRefresh gige;
    Statuses statuses;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
    gige.failures_left_.store(3);
    camera.Model().LosePrivilege();
    ASSERT_TRUE(statuses.WaitFor(4)) << log.Dump();
    EXPECT_EQ(log.Count(el::Level::Error, " update device info failed after reconnect success"), 3);
    EXPECT_EQ(statuses.Seen(), std::vector<int>({1, 3, 4}));
    ZqIntValueInfo info{};
    EXPECT_EQ(gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    gige.Close();
}

// A close on another thread while the start waits for the first frame (the
// camera streams nothing): the start is no success and reports no 2.
TEST(InterfaceGigeLifecycle, CloseDuringTheStartIsNoSuccess) {
    Streaming s;
    s.camera.Model().EditKnobs([](zqemu::Knobs& k) { k.stream.shape.faults.silence = true; });
    ASSERT_EQ(OpenInterface(s.gige, s.camera), ZQ_SUCCESS);
    s.gige.RegisterStatusCallback(&Statuses::OnStatus, &s.statuses);
    ASSERT_TRUE(s.gige.RegistCallback([](FrameInfo*, void*) {}, nullptr));
    const size_t mark = s.camera.Requests().size();
    std::thread closer([&] {
        // Once the camera was told to stream, the start waits for a frame.
        EXPECT_TRUE(Eventually([&] { return s.StartWritesSince(mark, 1) == 1; }, kLong));
        s.gige.Close();
    });
    EXPECT_EQ(s.gige.Start(), ZQ_E_DEVICE_NOT_CONNECTED);
    closer.join();
    EXPECT_EQ(s.statuses.Count(2), 0) << "no streaming after the close";
    EXPECT_EQ(s.statuses.Seen().back(), 0);
}

// A camera that stops answering part-way through the open (of its about 160
// requests: in the device's open, in the middle, near the end of the
// refresh): the open ends within its bound, with the result of the step that
// failed it; when what was left could fail without failing the open, it
// succeeds with the camera known to be lost (a callback registered then is
// told 3) and the reconnect begins with the first heartbeat.
TEST(InterfaceGigeOpen, SilentCameraEndsTheOpenInTime) {
    const struct {
        uint32_t answered;
        ZQ_STATE result;
    } cases[] = {{5, ZQ_E_GET_DEVICEINFO_ERROR}, {60, ZQ_E_GET_DEVICEINFO_ERROR}, {152, ZQ_SUCCESS}};
    for (const auto& c : cases) {
        LogCapture logs;
        ProfileCamera camera(Profile::kGeneric);
        camera.AddFault(0, std::nullopt, ControlFaultKind::kNoReply, 0, 0xFFFFFFFFu, c.answered);
        Statuses statuses;
        InterfaceGige gige;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OpenInterface(gige, camera), c.result) << "silent after " << c.answered;
        const auto took = std::chrono::steady_clock::now() - start;
        std::cout << "silent after " << c.answered << " requests: the open took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        EXPECT_LT(took, 15s) << "silent after " << c.answered;
        if (c.result == ZQ_SUCCESS) {
            gige.RegisterStatusCallback(&Statuses::OnStatus, &statuses);
            EXPECT_EQ(statuses.Seen(), std::vector<int>{3}) << "known to be lost";
            EXPECT_TRUE(Eventually([&] { return logs.ContainsText("Try to begin reconnect"); }, 5s))
                << "the reconnect begins with the first heartbeat";
        }
        gige.Close();
    }
}

}  // namespace
