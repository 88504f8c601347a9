// The callbacks of both families as an application uses them: from inside
// the frame callback, and from inside the status callback the library makes
// on its own thread after a lost connection, the application stops its
// device, closes it, starts it again after a stop, reads the frame record,
// reads a feature and writes one; then it streams again, reopens, or goes
// on.  One table over the GigE camera (one stream socket and several; frames
// per part and synchronised) and the second family's camera, all on the
// emulator.  Every call made inside a callback returns within kCallLimit,
// frames flow again, and a case that hangs fails and leaves its objects
// behind rather than hanging the run.  (The application that exits while a
// callback still runs is callback_exit_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/interface_gige.h"
#include "api/tovrik/interface_tovrik.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/within.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kCallLimit = 20s;  // one call made inside a callback
constexpr auto kStepLimit = 60s;  // one step of the application: a reconnect, a reopen, frames again
constexpr uint32_t kHeartTimeReg = 0x0938;
constexpr uint32_t kChannelsReg = 0x0904;
constexpr uint32_t kSyncFrameReg = 0x10000090;

enum class Camera { kGigeOneSocketPush, kGigeSocketsPush, kGigeOneSocketPull, kGigeSocketsPull, kSecond };
enum class Kind { kFrame, kStatus };
enum class Call { kStop, kClose, kStartAfterStop, kRecordRead, kFeatureRead, kFeatureWrite };

struct Case {
    Camera camera;
    Kind kind;
    Call call;
};

std::string Name(const Case& c) {
    static const char* const kCameras[] = {"GigeOneSocketPush", "GigeSocketsPush", "GigeOneSocketPull",
                                           "GigeSocketsPull", "Second"};
    static const char* const kKinds[] = {"Frame", "Status"};
    static const char* const kCalls[] = {"Stop",       "Close",       "StartAfterStop",
                                         "RecordRead", "FeatureRead", "FeatureWrite"};
    return std::string(kCameras[static_cast<int>(c.camera)]) + kKinds[static_cast<int>(c.kind)] +
           kCalls[static_cast<int>(c.call)];
}

// One camera and the interface open on it.
class Rig {
public:
    virtual ~Rig() = default;
    virtual FQAPI::InterfaceBase& Device() = 0;
    // Opens the interface (again), ready to stream.
    virtual ZQ_STATE Open() = 0;
    // The connection lost, and found again.
    virtual void LoseConnection() = 0;
    virtual void FindConnection() = 0;
};

class GigeRig : public Rig {
public:
    GigeRig(uint32_t channels, bool synchronised) : camera_(zqemu::Profile::kGeneric) {
        zqemu::CameraModel& model = camera_.Model();
        model.WriteRegister(kHeartTimeReg, 200);  // a heartbeat every 100 ms: a lost camera is found soon
        gigetest::ConfigureSmallStreams(model);
        model.WriteRegister(kChannelsReg, channels);
        model.WriteRegister(kSyncFrameReg, synchronised ? 1 : 0);
    }
    FQAPI::InterfaceBase& Device() override { return gige_; }
    ZQ_STATE Open() override { return gigetest::OpenInterface(gige_, camera_); }
    void LoseConnection() override { camera_.Model().Unplug(std::chrono::hours(1)); }
    void FindConnection() override { camera_.Model().Plug(); }

private:
    gigetest::ProfileCamera camera_;
    FQAPI::InterfaceGige gige_;
};

class SecondRig : public Rig {
public:
    FQAPI::InterfaceBase& Device() override { return device_; }
    // Small images, and the data thread asking for frames itself.
    ZQ_STATE Open() override {
        camera_.Camera().EditSecondChannel([](zqemu::SecondChannelState& s) {
            s.values[1021] = zqemu::SecondInt(32);
            s.values[1022] = zqemu::SecondInt(24);
            s.values[1041] = zqemu::SecondInt(64);
            s.values[1042] = zqemu::SecondInt(48);
            s.values[1069] = zqemu::SecondInt(0);
        });
        const ZQ_STATE opened = camera_.Open(device_);
        ZqIntValueInfo info{};
        return opened != ZQ_SUCCESS ? opened : device_.GetIntValue(ZQ_INT_TRIGGER_MODE, &info, false);
    }
    void LoseConnection() override { camera_.Drop(true); }
    void FindConnection() override {}  // the camera takes the next connection at once

private:
    zqtest::OneSecondCamera camera_;
    FQAPI::InterfaceTovrik device_;
};

std::unique_ptr<Rig> MakeRig(Camera camera) {
    switch (camera) {
        case Camera::kGigeOneSocketPush:
            return std::make_unique<GigeRig>(1, false);
        case Camera::kGigeSocketsPush:
            return std::make_unique<GigeRig>(2, false);
        case Camera::kGigeOneSocketPull:
            return std::make_unique<GigeRig>(1, true);
        case Camera::kGigeSocketsPull:
            return std::make_unique<GigeRig>(2, true);
        case Camera::kSecond:
            break;
    }
    return std::make_unique<SecondRig>();
}

// The application's two callbacks: they count good frames and statuses, and
// once armed, the first call of the case's kind makes the case's call.
class Callbacks {
public:
    Callbacks(FQAPI::InterfaceBase& device, const Case& c) : device_(device), case_(c) {}

    void Register() {
        ASSERT_TRUE(device_.RegistCallback(&OnFrame, this));
        device_.RegisterStatusCallback(&OnStatus, this);
    }
    void Arm() { armed_.store(true); }

    int Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Waits until `count` more good frames have come than `since`.
    bool FramesAfter(int since, int count, std::chrono::seconds limit = kStepLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_ >= since + count; });
    }
    bool StatusSeen(int state, std::chrono::seconds limit = kStepLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (int seen : statuses_) {
                if (seen == state) {
                    return true;
                }
            }
            return false;
        });
    }
    // Waits until the call made inside the callback has returned.
    bool Returned(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return returned_; });
    }

    // What the call gave, once Returned.
    ZQ_STATE result = ZQ_ERROR;
    std::chrono::milliseconds took{0};
    std::thread::id thread;
    void* record = nullptr;  // what the frame record read handed out
    void* handed = nullptr;  // the record the frame callback was handed
    bool unchanged = true;   // the handed record as it was before the call
    bool reentered = false;  // the frame callback was called inside the call

private:
    static void OnFrame(FrameInfo* frame, void* user) {
        auto* self = static_cast<Callbacks*>(user);
        // (A record read inside the status callback of synchronised frames
        // delivers that frame: a frame callback inside the status callback.)
        if (self->case_.kind == Kind::kFrame && self->making_.load() == std::this_thread::get_id()) {
            self->reentered_.store(true);  // called again from inside its own call
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->frames_ += frame->frame_state == ZQ_SUCCESS ? 1 : 0;
        }
        self->changed_.notify_all();
        if (self->case_.kind == Kind::kFrame && self->armed_.exchange(false)) {
            self->Make(frame);
        }
    }
    static void OnStatus(CameraStatus* status, void* user) {
        auto* self = static_cast<Callbacks*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->statuses_.push_back(status->camera_state);
        }
        self->changed_.notify_all();
        if (self->case_.kind == Kind::kStatus && status->camera_state == 4 && self->armed_.exchange(false)) {
            self->Make(nullptr);
        }
    }

    void Make(void* frame) {
        making_.store(std::this_thread::get_id());
        // What the record shows, to compare after the record read.
        FrameInfo* handed_record = static_cast<FrameInfo*>(frame);
        const FrameInfo before =
            handed_record != nullptr && case_.call == Call::kRecordRead ? *handed_record : FrameInfo{};
        const auto start = std::chrono::steady_clock::now();
        ZQ_STATE got = ZQ_SUCCESS;
        void* read = nullptr;
        ZqIntValueInfo info{};
        switch (case_.call) {
            case Call::kStop:
                device_.Stop();
                break;
            case Call::kClose:
                device_.Close();
                break;
            case Call::kStartAfterStop:
                device_.Stop();
                got = device_.Start();
                break;
            case Call::kRecordRead:
                got = device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &read);
                break;
            case Call::kFeatureRead:
                got = device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false);
                break;
            case Call::kFeatureWrite:
                got = device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false);
                if (got == ZQ_SUCCESS) {
                    got = device_.SetIntValue(ZQ_INT_FIRST_EXPOSURE, info.cur_value);
                }
                break;
        }
        const auto end = std::chrono::steady_clock::now();
        making_.store(std::thread::id());
        std::lock_guard<std::mutex> lock(mutex_);
        result = got;
        took = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
        thread = std::this_thread::get_id();
        record = read;
        handed = frame;
        // (Only what a record read did: after a start the next frame may
        // refill the device's record, which is the second family's.)
        unchanged = case_.call != Call::kRecordRead || handed_record == nullptr ||
                    std::memcmp(&before, handed_record, sizeof before) == 0;
        reentered = reentered_.load();
        returned_ = true;
        changed_.notify_all();
    }

    FQAPI::InterfaceBase& device_;
    const Case case_;
    std::atomic<bool> armed_{false};
    std::atomic<std::thread::id> making_{};
    std::atomic<bool> reentered_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int frames_ = 0;
    std::vector<int> statuses_;
    bool returned_ = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << Name(c); }

class CallbackTable : public ::testing::TestWithParam<Case> {};

TEST_P(CallbackTable, FromInsideTheCallback) {
    const Case c = GetParam();
    // On the heap: a case that hangs leaves them behind (its threads still use them).
    auto rig = MakeRig(c.camera);
    auto callbacks = std::make_unique<Callbacks>(rig->Device(), c);
    FQAPI::InterfaceBase& device = rig->Device();
    auto leave = [&] {
        rig.release();
        callbacks.release();
    };

    ASSERT_EQ(rig->Open(), ZQ_SUCCESS);
    callbacks->Register();
    ASSERT_EQ(device.Start(), ZQ_SUCCESS);
    ASSERT_TRUE(callbacks->FramesAfter(0, 3)) << "frames before the case";

    callbacks->Arm();
    if (c.kind == Kind::kStatus) {
        // Status 4 comes on the library's own thread (the reconnect or the
        // heartbeat) once the camera is found again.
        rig->LoseConnection();
        if (c.camera != Camera::kSecond) {
            ASSERT_TRUE(callbacks->StatusSeen(3)) << "the loss reported";
        }
        rig->FindConnection();
    }
    if (!callbacks->Returned(c.kind == Kind::kStatus ? kStepLimit + kCallLimit : kCallLimit)) {
        ADD_FAILURE() << "the call inside the callback has not returned";
        leave();
        return;
    }
    EXPECT_LT(callbacks->took, std::chrono::milliseconds(kCallLimit));
    EXPECT_NE(callbacks->thread, std::this_thread::get_id()) << "made on a library thread";
    EXPECT_FALSE(callbacks->reentered) << "the frame callback was called inside itself";
    switch (c.call) {
        case Call::kStartAfterStop:
        case Call::kFeatureRead:
        case Call::kFeatureWrite:
            EXPECT_EQ(callbacks->result, ZQ_SUCCESS);
            break;
        case Call::kRecordRead:
            if (c.kind == Kind::kFrame) {
                // The record this callback was handed, as it was: the read
                // neither fetched nor delivered another frame.
                EXPECT_EQ(callbacks->record, callbacks->handed);
                EXPECT_TRUE(callbacks->unchanged);
            }
            break;
        default:
            break;
    }

    // The application goes on: frames come again, after a new start or a
    // reopen where the call ended them.
    bool stepped = false;
    const int mark = callbacks->Frames();
    if (c.call == Call::kStop) {
        stepped = zqtest::Within(kStepLimit, [&] { EXPECT_EQ(device.Start(), ZQ_SUCCESS); });
    } else if (c.call == Call::kClose) {
        stepped = zqtest::Within(kStepLimit, [&] {
            ASSERT_EQ(rig->Open(), ZQ_SUCCESS);
            callbacks->Register();
            EXPECT_EQ(device.Start(), ZQ_SUCCESS);
        });
    } else {
        stepped = true;
    }
    if (!stepped) {
        ADD_FAILURE() << "the application's next step has not returned";
        leave();
        return;
    }
    EXPECT_TRUE(callbacks->FramesAfter(mark, 3)) << "frames after the case";
    if (!zqtest::Within(kStepLimit, [&] { device.Close(); })) {
        ADD_FAILURE() << "the close has not returned";
        leave();
    }
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (Camera camera : {Camera::kGigeOneSocketPush, Camera::kGigeSocketsPush, Camera::kGigeOneSocketPull,
                          Camera::kGigeSocketsPull, Camera::kSecond}) {
        for (Kind kind : {Kind::kFrame, Kind::kStatus}) {
            for (Call call : {Call::kStop, Call::kClose, Call::kStartAfterStop, Call::kRecordRead, Call::kFeatureRead,
                              Call::kFeatureWrite}) {
                cases.push_back({camera, kind, call});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, CallbackTable, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return Name(info.param); });

}  // namespace
