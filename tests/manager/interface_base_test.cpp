/*
 * Tests the base class shared by the camera families: the answers of its defaults, the last-error
 * text, the device names kept for readers and the delivery of status callbacks. Small subclasses
 * open up the protected helpers, and plain C callbacks write into record objects passed as the
 * user pointer. The threaded tests use promises to hold a callback at a known point, so the order
 * of events does not depend on timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/manager/interface_base.h"

namespace {

using namespace std::chrono_literals;

// The base as a family that overrides nothing but its state and the status
// callback registration, which it forwards to the base's helpers.
class PlainInterface : public FQAPI::InterfaceBase {
public:
    // Set directly by the tests. Together with the connected flag they decide which state a newly
    // registered callback is told.
    bool opened = false;
    bool started = false;
    bool IsOpened() override { return opened; }
    bool IsStarted() override { return started; }
    void RegisterStatusCallback(ZqCameraStatusCallback callback, void* user) override {
        StoreStatusCallback(callback, user);
    }
    void UnRegisterStatusCallback() override { ClearStatusCallback(); }
    // The methods from here on give the tests access to helpers that a real family would call from
    // its own code.
    void Report(int state) { ReportStatus(state); }
    void SetConnected(bool connected) { is_connected_ = connected; }
    void Fail(const std::string& text) { SetLastError(text); }
    void Rename(const std::string& name) { SetDeviceName(name); }
    size_t KeptNames() { return KeptDeviceNameCount(); }
};

// Overrides nothing, so calls on it reach the base's own implementations.
class DefaultsOnly : public FQAPI::InterfaceBase {};

TEST(InterfaceBase, FreshObject) {
    DefaultsOnly base;
    EXPECT_EQ(base.GetLastError(), "success, no error.");
    EXPECT_EQ(base.GetDeviceType(), 0);
    EXPECT_TRUE(base.IsConnected());
    EXPECT_EQ(base.GetInactiveTime(), 0);
    EXPECT_EQ(base.GetLastErrorCode(), 0);
    EXPECT_FALSE(base.IsOpened());
    EXPECT_FALSE(base.IsStarted());
}

TEST(InterfaceBase, DefaultsAnswerErrorOrFalse) {
    DefaultsOnly base;
    ZqIntValueInfo int_value{};
    ZqFloatValueInfo float_value{};
    bool flag = false;
    char* text = nullptr;
    void* pointer = nullptr;
    unsigned char* data = nullptr;
    unsigned int a = 0, b = 0, size = 0;
    FQAPI::DeviceInfo info;
    std::string ip = "1.2.3.4", local = "1.2.3.5";
    int port = 3956;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_K7;

    // The calls are made while this array is being filled, on an object that was never opened. The
    // loop below then holds all the results to the same answer.
    const ZQ_STATE results[] = {
        base.OpenDevice(ip, port, type, local, false, 0),
        base.Start(),
        base.SetIntValue(1001, 1),
        base.GetIntValue(1001, &int_value, false),
        base.SetFloatValue(2001, 1.0f),
        base.GetFloatValue(2001, &float_value, false),
        base.SetBoolValue(3002, true),
        base.GetBoolValue(3002, &flag, false),
        base.SetStringValue(4001, "x"),
        base.GetStringValue(4001, &text),
        base.GetPtrValue(6009, &pointer),
        base.SetCmd(5001),
        base.SetRoIOffset(0, 0, 1, 1, 0),
        base.SpecialControl("x", &flag),
        base.OperCustomReg(0, 0, a, b),
        base.OperCustomMem(0, 0, &data, size, false),
        base.UpLoadFiles({"a"}, ZQ_UPLOAD_HIGH_ZIP),
        base.SaveXYZ("a.ply", 0),
    };
    for (ZQ_STATE result : results) {
        EXPECT_EQ(result, ZQ_ERROR);
    }
    EXPECT_FALSE(base.GetDeviceInfo(info));
    EXPECT_FALSE(base.RegistCallback(nullptr, nullptr));
    EXPECT_FALSE(base.RegisterIotDataCallback(nullptr, nullptr));
    EXPECT_FALSE(base.SaveJsonConf());
    // These return nothing, so the check is that they can be called on an object with nothing
    // open, running or registered.
    base.Close();
    base.Stop();
    base.UnRegistCallback();
    base.UnRegisterStatusCallback();
    base.UnRegisterIotDataCallback();
}

TEST(InterfaceBase, ParamPath) {
    DefaultsOnly base;
    EXPECT_EQ(base.SetParamPath("/some/folder"), ZQ_SUCCESS);
    EXPECT_EQ(base.SetParamPath(""), ZQ_SUCCESS);
}

// What a status callback saw last. The numbers are atomic because a report may come from another
// thread; the thread id is plain and is read after a callback made on the test's own thread.
struct StatusRecord {
    std::atomic<int> calls{0};
    std::atomic<int> last_state{-1};
    std::atomic<int64_t> last_time{-1};
    std::thread::id thread;
};

void RecordStatus(CameraStatus* status, void* user) {
    auto* record = static_cast<StatusRecord*>(user);
    record->last_state = status->camera_state;
    record->last_time = status->timestamp;
    record->thread = std::this_thread::get_id();
    // Raised last, so whoever sees the new count also sees the values stored before it.
    record->calls.fetch_add(1);
}

TEST(InterfaceBase, RegisteringTellsTheCurrentStateAtOnce) {
    // The states build on each other: 0 closed, 1 opened, 2 started. A lost connection overrides
    // them, so the last case gives 3 although the device is opened and started.
    const struct {
        bool opened, started, connected;
        int expected;
    } cases[] = {{false, false, true, 0}, {true, false, true, 1}, {true, true, true, 2}, {true, true, false, 3}};
    for (const auto& c : cases) {
        PlainInterface device;
        device.opened = c.opened;
        device.started = c.started;
        device.SetConnected(c.connected);
        StatusRecord record;
        device.RegisterStatusCallback(RecordStatus, &record);
        // Checked without waiting, because the call has to be made inside the registration, on the
        // registering thread.
        EXPECT_EQ(record.calls.load(), 1);
        EXPECT_EQ(record.last_state.load(), c.expected);
        EXPECT_EQ(record.last_time.load(), 0);  // no change reported yet
        EXPECT_EQ(record.thread, std::this_thread::get_id());
    }
}

TEST(InterfaceBase, ReportStampsTheTime) {
    PlainInterface device;
    device.Report(1);  // no callback yet: recorded, nothing called
    StatusRecord record;
    device.opened = true;
    device.RegisterStatusCallback(RecordStatus, &record);
    // Taken just before the report, in milliseconds of the system clock, as a lower limit for the
    // reported time.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    device.Report(2);
    // One call came from the registration and one from the report. The report made before the
    // registration was not delivered afterwards.
    EXPECT_EQ(record.calls.load(), 2);
    EXPECT_EQ(record.last_state.load(), 2);
    EXPECT_GE(record.last_time.load(), before);
    device.UnRegisterStatusCallback();
    // With the callback removed, the count must stay at two.
    device.Report(1);
    EXPECT_EQ(record.calls.load(), 2);
}

// A family writes its last-error text on its own threads while the
// application reads it: every reader gets a whole copy of one text.
TEST(InterfaceBase, LastErrorIsCopiedWhileAnotherThreadWritesIt) {
    PlainInterface device;
    const std::string short_text = "short";
    // The two texts differ greatly in length, so a copy that mixed them would match neither.
    const std::string long_text(200, 'L');
    std::atomic<bool> writing{true};
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20000; ++i) {
            // Even rounds write the long text, odd rounds the short one with a digit: round 9
            // writes "short2".
            device.Fail(i % 2 == 0 ? long_text : short_text + std::to_string(i % 7));
        }
        writing.store(false);
    });
    int torn = 0;
    int reads = 0;
    // The second condition guarantees at least one read even if the writer finishes before this
    // loop starts.
    while (writing.load() || reads == 0) {
        const std::string copy = device.GetLastError();
        // Three texts count as whole: the long one, the initial one from before the first write,
        // and six characters that begin with "short".
        const bool whole =
            copy == long_text || copy == "success, no error." ||
            (copy.size() == short_text.size() + 1 && copy.compare(0, short_text.size(), short_text) == 0);
        torn += whole ? 0 : 1;
        ++reads;
    }
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// A camera may hand a new name at every reconnect: the names kept for
// readers stay a few, while a name read stays whole (same string, same text)
// through the renames the bound allows, and one given again while kept is
// the one kept.
TEST(InterfaceBase, DeviceNamesKeptForReadersAreBounded) {
    constexpr size_t kKept = FQAPI::InterfaceBase::kKeptDeviceNames;
    PlainInterface device;
    for (int i = 0; i < 1000; ++i) {
        device.Rename("camera " + std::to_string(i));
        ASSERT_LE(device.KeptNames(), kKept) << i;
    }
    EXPECT_EQ(device.DeviceName(), "camera 999");

    device.Rename("held");
    // A reference and not a copy, because the test is about how long the string itself stays
    // valid.
    const std::string& held = device.DeviceName();
    // Makes one rename fewer than the bound, so "held" is the oldest name that is still kept at
    // the end.
    for (size_t i = 1; i < kKept; ++i) {
        device.Rename("next " + std::to_string(i));
        EXPECT_EQ(held, "held") << i;
    }
    // Given again while kept: the same string, now the newest, so the
    // renames that follow keep it as long again.
    device.Rename("held");
    // Compares addresses: an equal text in a new string would not do.
    EXPECT_EQ(&device.DeviceName(), &held);
    // Without the refresh, "held" would still be the oldest name and the first of these renames
    // would push it out.
    for (size_t i = 1; i < kKept; ++i) {
        device.Rename("later " + std::to_string(i));
    }
    EXPECT_EQ(held, "held");
    EXPECT_EQ(device.KeptNames(), kKept);
}

// Lets a test hold a status callback in the middle. The callback fulfils entered when it starts to
// wait, and the test fulfils release to let it go. The flag returned has two uses: set beforehand
// it makes the callback pass straight through, and afterwards it shows that the callback has
// finished.
struct BlockingStatus {
    std::promise<void> entered;
    std::promise<void> release;
    // Has to be declared after release, since members are initialised in order and this one takes
    // its future from it.
    std::shared_future<void> release_future{release.get_future().share()};
    std::atomic<bool> returned{false};
};

void BlockInStatus(CameraStatus*, void* user) {
    auto* blocking = static_cast<BlockingStatus*>(user);
    // Also keeps entered from being fulfilled twice, which would throw.
    if (blocking->returned.load()) {
        return;
    }
    blocking->entered.set_value();
    blocking->release_future.wait();
    blocking->returned = true;
}

// Reports made while a status callback runs, on another thread or from
// inside the callback itself, wait for nothing: they are made in the order
// they were posted, by the thread whose call is running, once it returns.
struct OrderedStatus {
    // Guards the two lists and the depth counters.
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> release_future{release.get_future().share()};
    PlainInterface* device = nullptr;
    // The number of callbacks running at the moment; deepest keeps the maximum. A value above 1
    // would mean that a callback started before the previous one had returned.
    int depth = 0;
    int deepest = 0;
};

void RecordOrdered(CameraStatus* status, void* user) {
    auto* ordered = static_cast<OrderedStatus*>(user);
    {
        // The lock ends with this block, before the callback reports or waits. If it were held, a
        // callback called from inside this one would lock the same mutex on the same thread.
        std::lock_guard<std::mutex> lock(ordered->mutex);
        ordered->seen.push_back(status->camera_state);
        ordered->threads.push_back(std::this_thread::get_id());
        ordered->deepest = std::max(ordered->deepest, ++ordered->depth);
    }
    if (status->camera_state == 2) {
        // Posted before entered is fulfilled, so this report is sure to be queued ahead of the one
        // the other thread makes after seeing that signal.
        ordered->device->Report(1);  // from inside the callback
        ordered->entered.set_value();
        ordered->release_future.wait();
    }
    std::lock_guard<std::mutex> lock(ordered->mutex);
    --ordered->depth;
}

TEST(InterfaceBase, ReportsDuringACallbackWaitForNothingAndKeepTheirOrder) {
    PlainInterface device;
    OrderedStatus ordered;
    ordered.device = &device;
    device.opened = true;
    device.RegisterStatusCallback(RecordOrdered, &ordered);  // told 1 at once
    auto reporter = std::async(std::launch::async, [&] { device.Report(2); });
    ASSERT_EQ(ordered.entered.get_future().wait_for(5s), std::future_status::ready);
    // The callback of 2 runs: another thread's report returns at once.
    auto other = std::async(std::launch::async, [&] { device.Report(3); });
    // Not fatal, so that the blocked callback is released even when this check fails. The futures
    // from std::async wait for their threads when destroyed, and would otherwise hang.
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready) << "a report waited for a running callback";
    ordered.release.set_value();
    ASSERT_EQ(reporter.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(ordered.mutex);
    // 1 comes from the registration, 2 from the reporter, the second 1 from inside the callback of
    // 2, and 3 from the other thread.
    EXPECT_EQ(ordered.seen, (std::vector<int>{1, 2, 1, 3}));
    EXPECT_EQ(ordered.deepest, 1) << "a callback called inside itself";
    // Must be fatal, since the next line indexes the list.
    ASSERT_EQ(ordered.threads.size(), 4u);
    EXPECT_EQ(ordered.threads[3], ordered.threads[1]) << "made by the thread whose call was running";
}

TEST(InterfaceBase, UnregisterWaitsForTheRunningCallback) {
    PlainInterface device;
    BlockingStatus blocking;
    blocking.returned = true;  // the registration call returns at once
    device.RegisterStatusCallback(BlockInStatus, &blocking);
    // Arms the blocking again now that the registration's own call has passed through.
    blocking.returned = false;

    auto reporter = std::async(std::launch::async, [&] { device.Report(2); });
    ASSERT_EQ(blocking.entered.get_future().wait_for(5s), std::future_status::ready);
    // Runs on its own thread because it is expected to block until the callback is let go.
    auto unregister = std::async(std::launch::async, [&] { device.UnRegisterStatusCallback(); });
    // The callback is still held here, so the unregister must not have finished after 50 ms.
    EXPECT_EQ(unregister.wait_for(50ms), std::future_status::timeout);
    blocking.release.set_value();
    ASSERT_EQ(unregister.wait_for(5s), std::future_status::ready);
    // Once the unregister has returned, the callback must be over, so the application may free its
    // user data.
    EXPECT_TRUE(blocking.returned.load());
    ASSERT_EQ(reporter.wait_for(5s), std::future_status::ready);
}

}  // namespace
