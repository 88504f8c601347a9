// The exports an application calls from inside each callback the library
// runs, through the public API and its handle (the manager's routing and its
// locks included), for both families on the emulator in a namespace of their
// own (the device list searches by broadcast).
//
// Callback kinds: a GigE camera's frame callback per part and per frame set
// (its receive and frame threads), the frame callback the library calls
// inside the application's own frame-record read, the status callback on a
// reconnect (the library's thread), on a start (the application's thread,
// inside FqStartStream) and at its registration (inside
// FqRegisterCameraStatusCallback); the second family's frame callback (its
// data thread) and status callback (its heartbeat, a start, a registration).
// The header names no other callback: the IoT-data callback is never called,
// and logs, file transfers, upgrades and the time sync report through
// results and the log.
//
// Rows: stop; stop and start; close; close and reopen; a feature read and
// write; a frame fetch and record read; the device list; a saved point
// cloud; the callback's own removal; both callbacks registered again; the
// log and error texts; a text feature, the user-data area and the point
// cloud; another thread's reads, writes and search while the callback waits
// for them (no lock is held across a callback).
//
// Each call made inside a callback returns within kCallLimit with a sane
// answer, and afterwards the device streams again (after a start or reopen
// where the row ended that) and closes.  A row that hangs fails and leaves
// its objects behind; the namespace's child process ends with it.
// (callback_table_test holds the same calls made on the interfaces
// directly.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/manager/device_manager.h"
#include "emulator/camera_profiles.h"
#include "include/zq_camera_api.h"
#include "tests/gige/interface_test_support.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/within.h"

namespace {

using namespace std::chrono_literals;
using zqtest::Ip;

constexpr auto kCallLimit = 20s;  // the calls one row makes inside a callback
constexpr auto kStepLimit = 40s;  // one step of the application: a reconnect, a reopen, frames again
constexpr const char* kCameraIp = "10.93.0.10";
constexpr uint64_t kMac = 0x025a51930010;

enum class Kind {
    kGigeParts,             // frame callback, one part per call (receive threads)
    kGigeSets,              // frame callback, frame sets (frame thread)
    kGigeInsideRead,        // frame callback inside the application's FqGetPtrValue(ZQ_PTR_FRAME_DATA)
    kGigeReconnect,         // status 4 on the reconnect thread
    kGigeStatusOnStart,     // status 2 inside the application's FqStartStream
    kGigeStatusOnRegister,  // the state told at once inside FqRegisterCameraStatusCallback
    kSecondFrame,           // frame callback on the data thread
    kSecondReconnect,       // status 4 on the heartbeat
    kSecondStatusOnStart,
    kSecondStatusOnRegister,
};
enum class Call {
    kStop,
    kStopStart,
    kClose,
    kCloseReopen,
    kFeature,
    kNewFrame,
    kDeviceList,
    kSaveCloud,
    kUnregister,
    kReregister,       // both callbacks registered again (the status one is told the state at once)
    kLogAndErrors,     // the process-wide log and error texts
    kDeviceData,       // a text feature, the user-data area, the point cloud
    kOthersMeanwhile,  // another thread's reads and writes while the callback runs: no lock is held
};

struct Case {
    Kind kind;
    Call call;
};

bool IsSecond(Kind kind) { return kind >= Kind::kSecondFrame; }
bool IsStatus(Kind kind) {
    return kind != Kind::kGigeParts && kind != Kind::kGigeSets && kind != Kind::kGigeInsideRead &&
           kind != Kind::kSecondFrame;
}
bool IsReconnect(Kind kind) { return kind == Kind::kGigeReconnect || kind == Kind::kSecondReconnect; }
bool IsOnStart(Kind kind) { return kind == Kind::kGigeStatusOnStart || kind == Kind::kSecondStatusOnStart; }
bool IsOnRegister(Kind kind) { return kind == Kind::kGigeStatusOnRegister || kind == Kind::kSecondStatusOnRegister; }

std::string Name(const Case& c) {
    static const char* const kKinds[] = {"GigeParts",           "GigeSets",
                                         "GigeInsideRead",      "GigeReconnect",
                                         "GigeStatusOnStart",   "GigeStatusOnRegister",
                                         "SecondFrame",         "SecondReconnect",
                                         "SecondStatusOnStart", "SecondStatusOnRegister"};
    static const char* const kCalls[] = {"Stop",         "StopStart",  "Close",          "CloseReopen", "Feature",
                                         "NewFrame",     "DeviceList", "SaveCloud",      "Unregister",  "Reregister",
                                         "LogAndErrors", "DeviceData", "OthersMeanwhile"};
    return std::string(kKinds[static_cast<int>(c.kind)]) + kCalls[static_cast<int>(c.call)];
}

void PrintTo(const Case& c, std::ostream* out) { *out << Name(c); }

// The application's callbacks: they count good frames and statuses, and once
// armed, the first call of the row's kind (on the thread the kind names)
// makes the row's calls.
class Application {
public:
    explicit Application(const Case& c) : case_(c) {}

    uint64_t handle = 0;

    ZQ_STATE Register() {
        const ZQ_STATE frame = FqRegisterFrameCallback(handle, &OnFrame, this);
        const ZQ_STATE status = FqRegisterCameraStatusCallback(handle, &OnStatus, this);
        return frame != ZQ_SUCCESS ? frame : status;
    }
    ZQ_STATE RegisterStatus() { return FqRegisterCameraStatusCallback(handle, &OnStatus, this); }
    // The second family sends frames on its own only in trigger mode 0.
    ZQ_STATE FreeRun() { return IsSecond(case_.kind) ? FqSetIntValue(handle, ZQ_INT_TRIGGER_MODE, 0) : ZQ_SUCCESS; }
    void Arm(std::thread::id on = std::thread::id()) {
        armed_on_.store(on);
        armed_.store(true);
    }

    int Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    bool FramesAfter(int since, int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStepLimit, [&] { return frames_ >= since + count; });
    }
    bool StatusSeen(int state) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, kStepLimit, [&] { return std::find(statuses_.begin(), statuses_.end(), state) != statuses_.end(); });
    }
    bool Returned(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return returned_; });
    }

    // What the calls gave, once Returned.
    std::vector<ZQ_STATE> results;
    std::chrono::milliseconds took{0};
    uint64_t reopened = 0;  // the handle the reopen gave
    int listed = -1;        // the device list's count
    bool deadline_kept = true;

private:
    static void OnFrame(FrameInfo* frame, void* user) {
        auto* self = static_cast<Application*>(user);
        if (self->making_.load() == std::this_thread::get_id()) {
            return;  // a frame handed out inside the row's own calls
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->frames_ += frame->frame_state == ZQ_SUCCESS ? 1 : 0;
        }
        self->changed_.notify_all();
        if (!IsStatus(self->case_.kind)) {
            self->MakeIfArmed();
        }
    }
    static void OnStatus(CameraStatus* status, void* user) {
        auto* self = static_cast<Application*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->statuses_.push_back(status->camera_state);
        }
        self->changed_.notify_all();
        const int wanted = IsReconnect(self->case_.kind) ? 4 : 2;
        if (IsStatus(self->case_.kind) && status->camera_state == wanted) {
            self->MakeIfArmed();
        }
    }

    void MakeIfArmed() {
        if (!armed_.load()) {
            return;
        }
        const std::thread::id on = armed_on_.load();  // stored before armed_
        if (on != std::thread::id() && on != std::this_thread::get_id()) {
            return;
        }
        if (armed_.exchange(false)) {
            Make();
        }
    }

    void Make() {
        making_.store(std::this_thread::get_id());
        std::vector<ZQ_STATE> got;
        uint64_t again = 0;
        int count = -1;
        const auto start = std::chrono::steady_clock::now();
        switch (case_.call) {
            case Call::kStop:
                got.push_back(FqStopStream(handle));
                break;
            case Call::kStopStart:
                got.push_back(FqStopStream(handle));
                got.push_back(FqStartStream(handle));
                break;
            case Call::kClose:
                got.push_back(FqCloseDevice(handle));
                break;
            case Call::kCloseReopen: {
                got.push_back(FqCloseDevice(handle));
                ZqDeviceInfo info{};
                got.push_back(FqOpenDevice(OPEN_BY_INDEX, "0", &again, &info));
                break;
            }
            case Call::kFeature: {
                ZqIntValueInfo info{};
                got.push_back(FqGetIntValue(handle, ZQ_INT_FIRST_EXPOSURE, &info));
                got.push_back(FqSetIntValue(handle, ZQ_INT_FIRST_EXPOSURE, info.cur_value));
                break;
            }
            case Call::kNewFrame: {
                void* record = nullptr;
                got.push_back(FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME));
                got.push_back(FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &record));
                break;
            }
            case Call::kDeviceList: {
                ZqDeviceInfo* list = nullptr;
                got.push_back(FqGetDeviceList(&list, &count));
                break;
            }
            case Call::kSaveCloud:
                got.push_back(FqSaveXYZ(handle, "cloud.txt"));
                break;
            case Call::kUnregister:
                got.push_back(IsStatus(case_.kind) ? FqUnregisterCameraStatusCallback(handle)
                                                   : FqUnregisterFrameCallback(handle));
                break;
            case Call::kReregister:
                got.push_back(FqRegisterFrameCallback(handle, &OnFrame, this));
                got.push_back(FqRegisterCameraStatusCallback(handle, &OnStatus, this));
                break;
            case Call::kLogAndErrors: {
                char text[128] = {};
                int code = 0;
                got.push_back(FqSetInfoOutput(1, false, "./log/", 0));  // the set-up the first open made
                got.push_back(FqLog("from inside a callback"));
                got.push_back(FqLogEx("from inside a callback", 1));
                got.push_back(FqGetLastError(text, sizeof(text), handle));
                got.push_back(FqGetLastErrorCode(handle, &code));
                got.push_back(FqGetErrorString(ZQ_E_TIME_OUT)[0] != '\0' ? ZQ_SUCCESS : ZQ_ERROR);
                break;
            }
            case Call::kDeviceData: {
                char* text = nullptr;
                unsigned char bytes[16] = {};
                unsigned int size = sizeof(bytes);
                void* cloud = nullptr;
                got.push_back(FqGetStringValue(handle, ZQ_STRING_DEVICE_VERSION, &text));
                got.push_back(FqReadUserData(handle, 0, bytes, &size));
                got.push_back(FqGetPtrValue(handle, ZQ_PTR_XYZ_DATA, &cloud));
                break;
            }
            case Call::kOthersMeanwhile:
                got = OthersMeanwhile();
                break;
        }
        const auto end = std::chrono::steady_clock::now();
        making_.store(std::thread::id());
        std::lock_guard<std::mutex> lock(mutex_);
        results = got;
        reopened = again;
        listed = count;
        took = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
        returned_ = true;
        changed_.notify_all();
    }

    // What another thread of the application gets while this callback
    // waits for it; a lock held across the callback shows as a call that
    // does not return in time (ZQ_E_TIME_OUT here).
    std::vector<ZQ_STATE> OthersMeanwhile() {
        auto got = std::make_shared<std::vector<ZQ_STATE>>();
        const uint64_t device = handle;
        const bool returned = zqtest::Within(kCallLimit, [got, device] {
            std::vector<ZQ_STATE> results;
            ZqIntValueInfo info{};
            results.push_back(FqGetIntValue(device, ZQ_INT_FIRST_EXPOSURE, &info));
            results.push_back(FqSetIntValue(device, ZQ_INT_FIRST_EXPOSURE, info.cur_value));
            char text[128] = {};
            results.push_back(FqGetLastError(text, sizeof(text), device));
            ZqDeviceInfo* list = nullptr;
            int count = 0;
            results.push_back(FqGetDeviceList(&list, &count));
            *got = results;
        });
        return returned ? *got : std::vector<ZQ_STATE>{ZQ_E_TIME_OUT};
    }

    const Case case_;
    std::atomic<bool> armed_{false};
    std::atomic<std::thread::id> armed_on_{};
    std::atomic<std::thread::id> making_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    int frames_ = 0;
    std::vector<int> statuses_;
    bool returned_ = false;
};

// The camera of the row, started in its namespace.
zqemu::CameraModel& AddCamera(zqemu::Emulator& emulator, Kind kind) {
    if (IsSecond(kind)) {
        zqemu::CameraModel& camera = emulator.AddCamera(zqemu_test::SecondIdentity(Ip(kCameraIp), kMac, "TR000000093"));
        camera.EditSecondChannel([](zqemu::SecondChannelState& s) {
            s.values[1021] = zqemu::SecondInt(32);
            s.values[1022] = zqemu::SecondInt(24);
            s.values[1041] = zqemu::SecondInt(64);
            s.values[1042] = zqemu::SecondInt(48);
        });
        return camera;
    }
    zqemu::CameraModel& camera =
        zqemu::AddProfileCamera(emulator, zqemu::Profile::kGeneric, zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac));
    gigetest::ConfigureSmallStreams(camera);
    camera.WriteRegister(0x0938, 200);  // a heartbeat every 100 ms: a lost camera is found soon
    camera.WriteRegister(0x0904, 2);    // two stream sockets
    const bool synchronised = kind == Kind::kGigeSets || kind == Kind::kGigeInsideRead;
    camera.WriteRegister(0x10000090, synchronised ? 1 : 0);
    return camera;
}

void LoseAndFind(zqemu::CameraModel& camera, Kind kind, Application& app) {
    if (kind == Kind::kSecondReconnect) {
        camera.EditSecondChannel([](zqemu::SecondChannelState& s) {
            ++s.drop_serial;
            s.drop_with_reset = true;
        });
        return;  // the camera takes the next connection at once
    }
    camera.Unplug(std::chrono::hours(1));
    EXPECT_TRUE(app.StatusSeen(3)) << "the loss reported";
    camera.Plug();
}

// A second-family point cloud right after a reset reconnect: the reset may
// have cut the depth of the frame that is still the current one (until the
// data thread asks for the next), and that frame has no cloud.
bool CloudAfterReset(ZQ_STATE got) { return got == ZQ_SUCCESS || got == ZQ_E_NETWORK_ERROR; }

// The sane answers of each row's calls, in order.
void CheckResults(const Case& c, const Application& app) {
    const std::vector<ZQ_STATE>& got = app.results;
    switch (c.call) {
        case Call::kStop:
        case Call::kClose:
        case Call::kUnregister:
            EXPECT_EQ(got, std::vector<ZQ_STATE>{ZQ_SUCCESS});
            break;
        case Call::kStopStart:
        case Call::kFeature:
        case Call::kReregister:
            EXPECT_EQ(got, (std::vector<ZQ_STATE>{ZQ_SUCCESS, ZQ_SUCCESS}));
            break;
        case Call::kCloseReopen:
            EXPECT_EQ(got, (std::vector<ZQ_STATE>{ZQ_SUCCESS, ZQ_SUCCESS}));
            EXPECT_EQ(app.reopened, kMac);
            break;
        case Call::kDeviceList:
            EXPECT_EQ(got, std::vector<ZQ_STATE>{ZQ_SUCCESS});
            EXPECT_EQ(app.listed, 1) << "the open camera is listed";
            break;
        case Call::kNewFrame:
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0], ZQ_SUCCESS) << "a frame fetched";
            if (IsSecond(c.kind)) {
                // Each part of a second-family frame is fetched once: the
                // data thread, fetching in trigger mode 0 too, may have
                // taken the parts of the frame this fetch asked for.
                EXPECT_TRUE(got[1] == ZQ_SUCCESS || got[1] == ZQ_E_FRAME_LOSS) << got[1];
            } else if (c.kind == Kind::kGigeInsideRead) {
                // The frame thread's fetch meanwhile leaves no frame fetched
                // while it runs.
                EXPECT_TRUE(got[1] == ZQ_SUCCESS || got[1] == ZQ_E_INPUT_ILLEGAL) << got[1];
            } else {
                EXPECT_EQ(got[1], ZQ_SUCCESS) << "its record read";
            }
            break;
        case Call::kSaveCloud:
            if (c.kind == Kind::kGigeInsideRead) {
                // The frame thread fetches meanwhile, and a fetch leaves no
                // frame fetched while it runs.
                ASSERT_EQ(got.size(), 1u);
                EXPECT_TRUE(got[0] == ZQ_SUCCESS || got[0] == ZQ_E_FUNCTION_CALL_LOGIC_ERROR) << got[0];
            } else if (c.kind == Kind::kSecondReconnect) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_TRUE(CloudAfterReset(got[0])) << got[0];
            } else {
                EXPECT_EQ(got, std::vector<ZQ_STATE>{ZQ_SUCCESS});
            }
            break;
        case Call::kLogAndErrors:
            EXPECT_EQ(got, std::vector<ZQ_STATE>(6, ZQ_SUCCESS));
            break;
        case Call::kDeviceData:
            // The second family has no user-data area: ZQ_ERROR, as for any
            // family without one.
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[0], ZQ_SUCCESS);
            EXPECT_EQ(got[1], IsSecond(c.kind) ? ZQ_ERROR : ZQ_SUCCESS);
            // As for the save: the frame thread's fetch meanwhile.
            if (c.kind == Kind::kGigeInsideRead) {
                EXPECT_TRUE(got[2] == ZQ_SUCCESS || got[2] == ZQ_E_INPUT_ILLEGAL) << got[2];
            } else if (c.kind == Kind::kSecondReconnect) {
                EXPECT_TRUE(CloudAfterReset(got[2])) << got[2];
            } else {
                EXPECT_EQ(got[2], ZQ_SUCCESS);
            }
            break;
        case Call::kOthersMeanwhile:
            EXPECT_EQ(got, (std::vector<ZQ_STATE>{ZQ_SUCCESS, ZQ_SUCCESS, ZQ_SUCCESS, ZQ_SUCCESS}));
            break;
    }
}

class ExportsInCallbacks : public ::testing::TestWithParam<Case> {};

TEST_P(ExportsInCallbacks, EachCallReturnsSaneAndTheDeviceGoesOn) {
    const Case c = GetParam();
    zqtest::RunInNetLab(
        [c](zqtest::NetLab& lab) {
            zqtest::Netns& side = lab.AddCamera("10.93.0.1/24", "10.93.0.10/24");
            // On the heap: a row that hangs leaves them to the threads still using them.
            auto emulator = std::make_unique<zqemu::Emulator>();
            auto app = std::make_unique<Application>(c);
            auto leave = [&] {
                emulator.release();
                app.release();
            };
            zqemu::CameraModel& camera = AddCamera(*emulator, c.kind);
            zqtest::StartIn(side, *emulator);
            ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&app->handle));
            ASSERT_EQ(app->handle, kMac);
            ASSERT_EQ(app->Register(), ZQ_SUCCESS);
            ASSERT_EQ(app->FreeRun(), ZQ_SUCCESS);
            ASSERT_EQ(FqStartStream(app->handle), ZQ_SUCCESS);
            ASSERT_TRUE(app->FramesAfter(0, 3)) << "frames before the row";

            // The calls the row makes (or the step that makes them) on a
            // thread of their own, waited for with a deadline.
            bool stepped = true;
            if (c.kind == Kind::kGigeInsideRead) {
                stepped = zqtest::Within(kCallLimit, [a = app.get()] {
                    // Only this thread's read: the frame thread delivers too.
                    a->Arm(std::this_thread::get_id());
                    // The frame thread's own fetch, meanwhile, can leave no
                    // frame fetched for the read: a few tries.
                    void* record = nullptr;
                    for (int i = 0; i < 5; ++i) {
                        if (FqSetCmd(a->handle, ZQ_CMD_GET_NEW_FRAME) == ZQ_SUCCESS &&
                            FqGetPtrValue(a->handle, ZQ_PTR_FRAME_DATA, &record) == ZQ_SUCCESS) {
                            break;
                        }
                    }
                });
            } else if (IsOnRegister(c.kind)) {
                // Streaming: the state told at once is 2.
                stepped = zqtest::Within(kCallLimit, [a = app.get()] {
                    a->Arm(std::this_thread::get_id());
                    EXPECT_EQ(a->RegisterStatus(), ZQ_SUCCESS);
                });
            } else if (IsOnStart(c.kind)) {
                ASSERT_EQ(FqStopStream(app->handle), ZQ_SUCCESS);
                stepped = zqtest::Within(kCallLimit, [a = app.get()] {
                    a->Arm(std::this_thread::get_id());
                    FqStartStream(a->handle);
                });
            } else {
                app->Arm();
                if (IsReconnect(c.kind)) {
                    LoseAndFind(camera, c.kind, *app);
                }
            }
            const auto limit = IsReconnect(c.kind) ? kStepLimit + kCallLimit : kCallLimit;
            if (!stepped || !app->Returned(std::chrono::duration_cast<std::chrono::seconds>(limit))) {
                ADD_FAILURE() << "the calls inside the callback have not returned";
                leave();
                return;
            }
            EXPECT_LT(app->took, std::chrono::milliseconds(kCallLimit));
            CheckResults(c, *app);

            // The application goes on: frames come again, after a start or
            // a reopen where the row ended them.
            const int mark = app->Frames();
            stepped = zqtest::Within(kStepLimit, [a = app.get(), c] {
                if (c.call == Call::kClose) {
                    ZqDeviceInfo info{};
                    ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &a->handle, &info), ZQ_SUCCESS);
                }
                if (c.call == Call::kClose || c.call == Call::kCloseReopen || c.call == Call::kUnregister) {
                    ASSERT_EQ(a->Register(), ZQ_SUCCESS);
                    ASSERT_EQ(a->FreeRun(), ZQ_SUCCESS);
                }
                if (c.call == Call::kStop || c.call == Call::kClose || c.call == Call::kCloseReopen) {
                    EXPECT_EQ(FqStartStream(a->handle), ZQ_SUCCESS);
                }
            });
            if (!stepped) {
                ADD_FAILURE() << "the application's next step has not returned";
                leave();
                return;
            }
            EXPECT_TRUE(app->FramesAfter(mark, 3)) << "frames after the row";
            if (!zqtest::Within(kStepLimit, [a = app.get()] { EXPECT_EQ(FqCloseDevice(a->handle), ZQ_SUCCESS); })) {
                ADD_FAILURE() << "the close has not returned";
                leave();
                return;
            }
            FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
            emulator->Stop();
        },
        std::chrono::seconds(150));
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (Kind kind : {Kind::kGigeParts, Kind::kGigeSets, Kind::kGigeInsideRead, Kind::kGigeReconnect,
                      Kind::kGigeStatusOnStart, Kind::kGigeStatusOnRegister, Kind::kSecondFrame, Kind::kSecondReconnect,
                      Kind::kSecondStatusOnStart, Kind::kSecondStatusOnRegister}) {
        for (Call call : {Call::kStop, Call::kStopStart, Call::kClose, Call::kCloseReopen, Call::kFeature,
                          Call::kNewFrame, Call::kDeviceList, Call::kSaveCloud, Call::kUnregister, Call::kReregister,
                          Call::kLogAndErrors, Call::kDeviceData, Call::kOthersMeanwhile}) {
            cases.push_back({kind, call});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, ExportsInCallbacks, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return Name(info.param); });

// A frame callback that closes its own device, then stays until the
// application's close of that handle, made on another thread, returns (or
// a while passes).
class ClosedInsideThenHeld {
public:
    uint64_t handle = 0;

    static void OnFrame(FrameInfo*, void* user) {
        auto* self = static_cast<ClosedInsideThenHeld*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->frames_;
            self->changed_.notify_all();
            if (!self->armed_) {
                return;
            }
            self->armed_ = false;
        }
        const ZQ_STATE closed = FqCloseDevice(self->handle);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->inner_ = closed;
        self->closed_inside_ = true;
        self->changed_.notify_all();
        self->changed_.wait_for(lock, 3s, [self] { return self->outside_returned_; });
        self->returning_ = true;
    }

    bool FramesSeen() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStepLimit, [this] { return frames_ > 0; });
    }
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    bool ClosedInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStepLimit, [this] { return closed_inside_; });
    }
    // Called once the application's close has returned: whether the
    // callback had finished by then.
    bool OutsideReturned() {
        std::lock_guard<std::mutex> lock(mutex_);
        outside_returned_ = true;
        changed_.notify_all();
        return returning_;
    }
    ZQ_STATE Inner() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int frames_ = 0;
    bool armed_ = false;
    bool closed_inside_ = false;
    bool outside_returned_ = false;
    bool returning_ = false;
    ZQ_STATE inner_ = ZQ_ERROR;
};

// The application's close of a handle whose frame callback has closed it
// already returns only once that callback has returned: the application may
// free what the callback uses as soon as its close returns.
class ExportsInCallbacksClose : public ::testing::TestWithParam<Kind> {};

TEST_P(ExportsInCallbacksClose, AnOutsideCloseAfterTheCallbacksOwnWaitsForTheCallback) {
    const Kind kind = GetParam();
    zqtest::RunInNetLab(
        [kind](zqtest::NetLab& lab) {
            zqtest::Netns& side = lab.AddCamera("10.93.0.1/24", "10.93.0.10/24");
            auto emulator = std::make_unique<zqemu::Emulator>();
            auto app = std::make_unique<ClosedInsideThenHeld>();
            auto leave = [&] {
                emulator.release();
                app.release();
            };
            AddCamera(*emulator, kind);
            zqtest::StartIn(side, *emulator);
            ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&app->handle));
            ASSERT_EQ(FqRegisterFrameCallback(app->handle, &ClosedInsideThenHeld::OnFrame, app.get()), ZQ_SUCCESS);
            if (IsSecond(kind)) {
                ASSERT_EQ(FqSetIntValue(app->handle, ZQ_INT_TRIGGER_MODE, 0), ZQ_SUCCESS);
            }
            ASSERT_EQ(FqStartStream(app->handle), ZQ_SUCCESS);
            ASSERT_TRUE(app->FramesSeen());
            app->Arm();
            ASSERT_TRUE(app->ClosedInside());
            EXPECT_EQ(app->Inner(), ZQ_SUCCESS);
            if (!zqtest::Within(kStepLimit, [a = app.get()] { EXPECT_EQ(FqCloseDevice(a->handle), ZQ_SUCCESS); })) {
                ADD_FAILURE() << "the close has not returned";
                leave();
                return;
            }
            if (!app->OutsideReturned()) {
                ADD_FAILURE() << "the close returned while the callback still ran";
                leave();
                return;
            }
            FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
            emulator->Stop();
        },
        std::chrono::seconds(120));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, ExportsInCallbacksClose, ::testing::Values(Kind::kSecondFrame, Kind::kGigeParts),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(IsSecond(info.param) ? "Second" : "Gige");
                         });

}  // namespace
