// The per-device exports against a scripted interface: argument and band
// checks (-4) before the lookup (-15), pass-through, forced 0, exact texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/manager/device_manager.h"
#include "api/manager/zq_globals.h"
#include "include/zq_camera_api.h"
#include "tests/manager/fake_interface.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using zqtest::FakeInterface;
using zqtest::ForgetDevicesAtEnd;
using zqtest::LogCapture;

// The two handles of these tests: a fake device is registered under the first where a test needs
// one, and none under the second. The second's decimal digits come back in the expected text
// "uniqueid:424242".
constexpr uint64_t kOpenHandle = 0x0011223344556677ULL;
constexpr uint64_t kUnknownHandle = 424242;

// Hands a new fake to the manager and returns a plain pointer for scripting it. The pointer is
// taken before the move, which leaves fake empty, and RegisterDevice wants an lvalue of the base
// type, hence the extra variable. The pointer does not own the fake, so it must not be used once
// the manager has deleted it; tests declare ForgetDevicesAtEnd beforehand to close the handle at
// their end.
FakeInterface* RegisterFake(uint64_t handle) {
    auto fake = std::make_unique<FakeInterface>();
    FakeInterface* raw = fake.get();
    std::unique_ptr<FQAPI::InterfaceBase> device = std::move(fake);
    EXPECT_TRUE(FQAPI::DeviceManager::GetInstance().RegisterDevice(handle, device));
    return raw;
}

struct BandCase {
    const char* name;
    // Takes the handle as a parameter so that one row can run against the open and the unknown
    // handle alike.
    std::function<ZQ_STATE(uint64_t)> call;
    const char* error_line;  // empty: an in-band id
};

// Out of band: -4 with the exact Error line, for an open handle and for one
// that is not open; in band at the bounds: the lookup decides.
TEST(DeviceExports, BandChecksComeFirst) {
    ZqIntValueInfo int_info{};
    ZqFloatValueInfo float_info{};
    bool flag = false;
    char* text = nullptr;
    void* pointer = nullptr;
    // The last three rows use ids inside their bands (3002, 4001, 6009), so the null output alone
    // causes their -4. A null bool output gets the same line as an id out of band, while null
    // string and pointer outputs are reported under the feature's name.
    const std::vector<BandCase> cases = {
        {"set int 2001", [](uint64_t h) { return FqSetIntValue(h, 2001, 1); }, "input cmd is not int value 2001"},
        {"get int 100", [&](uint64_t h) { return FqGetIntValue(h, 100, &int_info); }, "input cmd is not int value 100"},
        {"get int 999", [&](uint64_t h) { return FqGetIntValue(h, 999, &int_info); }, "input cmd is not int value 999"},
        {"set float 1999", [](uint64_t h) { return FqSetFloatValue(h, 1999, 1.f); },
         "input cmd is not float value 1999"},
        {"get float 3000", [&](uint64_t h) { return FqGetFloatValue(h, 3000, &float_info); },
         "input cmd is not float value 3000"},
        {"set bool 2999", [](uint64_t h) { return FqSetBoolValue(h, 2999, true); }, "input cmd is not bool value 2999"},
        {"get bool 4000", [&](uint64_t h) { return FqGetBoolValue(h, 4000, &flag); },
         "input cmd is not bool value 4000"},
        {"set string 3999", [](uint64_t h) { return FqSetStringValue(h, 3999, "x"); },
         "input cmd is not string value 3999"},
        {"get string 5000", [&](uint64_t h) { return FqGetStringValue(h, 5000, &text); },
         "input cmd is not string value 5000"},
        {"cmd 4999", [](uint64_t h) { return FqSetCmd(h, 4999); }, "input cmd is not commond value 4999"},
        {"ptr 7000", [&](uint64_t h) { return FqGetPtrValue(h, 7000, &pointer); }, "input cmd is not ptr value 7000"},
        {"ptr -1", [&](uint64_t h) { return FqGetPtrValue(h, -1, &pointer); }, "input cmd is not ptr value -1"},
        // Null outputs checked after the band.
        {"get bool null", [](uint64_t h) { return FqGetBoolValue(h, 3002, nullptr); },
         "input cmd is not bool value 3002"},
        {"get string null", [](uint64_t h) { return FqGetStringValue(h, 4001, nullptr); },
         "ZQ_STRING_DEVICE_VERSION input value is NULL"},
        {"get ptr null", [](uint64_t h) { return FqGetPtrValue(h, 6009, nullptr); },
         "ZQ_PTR_FRAME_DATA input value is NULL"},
    };
    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    for (const BandCase& c : cases) {
        // The unknown handle proves the order of the checks: had the lookup come first, it would
        // answer -15 here instead of -4.
        for (uint64_t handle : {kOpenHandle, kUnknownHandle}) {
            // A fresh capture per call, so that the line logged for the first handle cannot
            // satisfy the check for the second.
            LogCapture log;
            EXPECT_EQ(c.call(handle), ZQ_E_INPUT_ILLEGAL) << c.name;
            EXPECT_TRUE(log.Contains(el::Level::Error, c.error_line)) << c.name << "\n" << log.Dump();
        }
    }
    EXPECT_TRUE(fake->Calls().empty()) << "no operation runs after a failed check";
}

// Runs without a device: an id that passes its band check goes on to the lookup, which answers -15
// for the unknown handle, while a refused id would answer -4. For example 1999 is still an int id
// and 2000 already a float id. The two ends of a band may be tried through different exports, as
// 1000 by the int write and 1999 by the int read.
TEST(DeviceExports, BandBoundsAreInclusive) {
    ZqIntValueInfo int_info{};
    ZqFloatValueInfo float_info{};
    bool flag = false;
    char* text = nullptr;
    void* pointer = nullptr;
    const std::vector<std::function<ZQ_STATE(uint64_t)>> calls = {
        [](uint64_t h) { return FqSetIntValue(h, 1000, 1); },
        [&](uint64_t h) { return FqGetIntValue(h, 1999, &int_info); },
        [](uint64_t h) { return FqSetFloatValue(h, 2000, 1.f); },
        [&](uint64_t h) { return FqGetFloatValue(h, 2999, &float_info); },
        [](uint64_t h) { return FqSetBoolValue(h, 3000, true); },
        [&](uint64_t h) { return FqGetBoolValue(h, 3999, &flag); },
        [](uint64_t h) { return FqSetStringValue(h, 4000, "x"); },
        [&](uint64_t h) { return FqGetStringValue(h, 4999, &text); },
        [](uint64_t h) { return FqSetCmd(h, 5000); },
        [](uint64_t h) { return FqSetCmd(h, 5999); },
        [&](uint64_t h) { return FqGetPtrValue(h, 6000, &pointer); },
        [&](uint64_t h) { return FqGetPtrValue(h, 6999, &pointer); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i](kUnknownHandle), ZQ_E_DEVICE_NOT_FOUND) << "case " << i;
    }
}

struct PassCase {
    std::function<ZQ_STATE(uint64_t)> call;
    // Null for the three callback registrations, whose text holds an address known at run time
    // only; RouteByHandle then takes the text from callback_calls.
    const char* expected_call;
    bool forced_success;  // the export answers 0 whatever the operation did
};

// Every per-device export: -15 for a handle that is not open; for an open
// one, exactly one operation with the arguments handed on, and its result
// unless the export answers 0.
TEST(DeviceExports, RouteByHandle) {
    // Static so that the lambda without captures that builds the address text below can name it.
    // Its address serves as the user pointer of the three registrations.
    static int user_marker = 0;
    ZqIntValueInfo int_info{};
    ZqFloatValueInfo float_info{};
    bool flag = false;
    char* text = nullptr;
    void* pointer = nullptr;
    // The fake records numbers in decimal, so 0x1234 is expected as 4660 and the offset 0x40 of
    // the memory row as 64.
    unsigned int addr = 0x1234, value = 77, size = 16;
    unsigned char* data = nullptr;
    unsigned char bytes[4] = {1, 2, 3, 4};
    int special = 5;
    const std::vector<std::string> files = {"a.zip", "b.zip"};
    auto frame_cb = [](FrameInfo*, void*) {};
    auto status_cb = [](CameraStatus*, void*) {};
    auto iot_cb = [](ZqIotData*, void*) {};
    const std::string user = [] {
        std::ostringstream text;
        text << static_cast<void*>(&user_marker);
        return text.str();
    }();

    // The expected texts show whether an output pointer was given, not its value:
    // GetIntValue(1005,1,0) with one, GetIntValue(1005,0,0) with null. A null int output is thus
    // handed on to the device, as is a null string to write. FqWriteUserData shares OperCustomMem
    // with FqOperCustomMem and passes 1 as its first argument where the memory read passes 0. An
    // upload is recorded by its file count, first name and type.
    const std::vector<PassCase> cases = {
        {[](uint64_t h) { return FqSetIntValue(h, 1005, 7); }, "SetIntValue(1005,7)", false},
        {[&](uint64_t h) { return FqGetIntValue(h, 1005, &int_info); }, "GetIntValue(1005,1,0)", false},
        {[](uint64_t h) { return FqGetIntValue(h, 1005, nullptr); }, "GetIntValue(1005,0,0)", false},
        {[](uint64_t h) { return FqSetFloatValue(h, 2001, 1.5f); }, "SetFloatValue(2001,1.5)", false},
        {[&](uint64_t h) { return FqGetFloatValue(h, 2004, &float_info); }, "GetFloatValue(2004,1,0)", false},
        {[](uint64_t h) { return FqSetBoolValue(h, 3002, true); }, "SetBoolValue(3002,1)", false},
        {[&](uint64_t h) { return FqGetBoolValue(h, 3002, &flag); }, "GetBoolValue(3002,1,0)", false},
        {[](uint64_t h) { return FqSetStringValue(h, 4004, "{}"); }, "SetStringValue(4004,{})", false},
        {[](uint64_t h) { return FqSetStringValue(h, 4004, nullptr); }, "SetStringValue(4004,null)", false},
        {[&](uint64_t h) { return FqGetStringValue(h, 4001, &text); }, "GetStringValue(4001,1)", false},
        {[](uint64_t h) { return FqSetCmd(h, 5001); }, "SetCmd(5001)", false},
        {[&](uint64_t h) { return FqGetPtrValue(h, 6009, &pointer); }, "GetPtrValue(6009,1)", false},
        {[](uint64_t h) { return FqStartStream(h); }, "Start()", false},
        {[](uint64_t h) { return FqStopStream(h); }, "Stop()", true},
        {[&](uint64_t h) { return FqRegisterFrameCallback(h, frame_cb, &user_marker); }, nullptr, true},
        {[](uint64_t h) { return FqUnregisterFrameCallback(h); }, "UnRegistCallback()", true},
        {[&](uint64_t h) { return FqRegisterCameraStatusCallback(h, status_cb, &user_marker); }, nullptr, true},
        {[](uint64_t h) { return FqUnregisterCameraStatusCallback(h); }, "UnRegisterStatusCallback()", true},
        {[&](uint64_t h) { return FqRegisterIotDataCallback(h, iot_cb, &user_marker); }, nullptr, true},
        {[](uint64_t h) { return FqUnregisterIotDataCallback(h); }, "UnRegisterIotDataCallback()", true},
        {[](uint64_t h) { return FqSaveJsonConf(h); }, "SaveJsonConf()", true},
        {[](uint64_t h) { return FqSetROI(h, 1, 2, 3, 4, 5); }, "SetRoIOffset(1,2,3,4,5)", false},
        {[&](uint64_t h) { return FqOperCustomReg(h, 1, 0, &addr, &value); }, "OperCustomReg(1,0,4660,77)", false},
        {[&](uint64_t h) { return FqOperCustomMem(h, 0, 0x40, &data, &size); }, "OperCustomMem(0,64,16,0)", false},
        {[&](uint64_t h) { return FqWriteUserData(h, 8, bytes, 4); }, "OperCustomMem(1,8,4,1)", false},
        {[&](uint64_t h) { return FqUpLoadFiles(h, files, ZQ_UPLOAD_MAP_FILES); }, "UpLoadFiles(2,a.zip,11)", false},
        {[](uint64_t h) { return FqSetParamPath(h, "params/"); }, "SetParamPath(params/)", false},
        {[](uint64_t h) { return FqSaveXYZ(h, "cloud.ply"); }, "SaveXYZ(cloud.ply,0)", false},
        {[&](uint64_t h) { return FqSpecialControl(h, "ZqRestart", &special); }, "SpecialControl(ZqRestart,1)", false},
    };
    // In the order of the rows above whose expected_call is null: frame, status, IoT data. A
    // registration row that is added or moved needs the same change here, since the loop takes
    // these texts by position.
    const std::vector<std::string> callback_calls = {"RegistCallback(1," + user + ")",
                                                     "RegisterStatusCallback(1," + user + ")",
                                                     "RegisterIotDataCallback(1," + user + ")"};

    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    // The device fails on purpose. With a result of 0 an export that forces success could not be
    // told from one that passes the result through.
    fake->result = ZQ_E_DEVICE_ERROR;
    fake->bool_result = false;
    std::size_t callback_index = 0;
    for (const PassCase& c : cases) {
        // The index moves on for rows without a fixed text only, so it stays in step with
        // callback_calls.
        const std::string expected = c.expected_call != nullptr ? c.expected_call : callback_calls[callback_index++];
        EXPECT_EQ(c.call(kUnknownHandle), ZQ_E_DEVICE_NOT_FOUND) << expected;
        // The fake's record grows over the whole table, so a row is judged by its growth. Exactly
        // one more entry rules out both a call that was dropped and one made twice, and it makes
        // back() the entry of this row.
        const std::size_t before = fake->Calls().size();
        EXPECT_EQ(c.call(kOpenHandle), c.forced_success ? ZQ_SUCCESS : ZQ_E_DEVICE_ERROR) << expected;
        const std::vector<std::string> calls = fake->Calls();
        ASSERT_EQ(calls.size(), before + 1) << expected;
        EXPECT_EQ(calls.back(), expected);
    }
    // The user-data write hands on the caller's bytes.
    EXPECT_EQ(fake->Written(), std::vector<unsigned char>({1, 2, 3, 4}));
}

// Calls routed to a handle while it is closed, by another thread or by a
// call on it from inside: each call answers 0 or -15, and no closed
// interface is deleted while calls may still run on it (ASan sees a call on
// a freed one, TSan a lookup beside a change of the open table).
TEST(DeviceExports, CallsInFlightOutliveTheirDevicesClose) {
    // Even cycles close from this thread and odd ones from inside a routed call, so 200 cycles
    // give 100 closes of both kinds.
    constexpr int kCycles = 200;
    constexpr int kCallers = 3;
    // The callers run until the cycles are done, bounded by time rather than
    // a count: on a loaded or single core a count can run out while the
    // cycles wait for a call to close from inside.
    const auto callers_stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Declared before the guard, and so destroyed after it: the fakes hold this counter's address
    // and may still be deleted during the guard's clean-up.
    std::atomic<int> destroyed{0};
    const ForgetDevicesAtEnd forget{kOpenHandle};
    FQAPI::DeviceManager& manager = FQAPI::DeviceManager::GetInstance();
    std::atomic<bool> closing_done{false};
    std::atomic<int> routed{0};
    std::atomic<int> wrong_results{0};
    std::vector<std::thread> callers;
    // The callers start before the first registration and keep calling between cycles, so -15 is
    // an ordinary answer for them. The count of routed calls shows at the end that some did reach
    // a device; without it the test could pass with nothing having raced.
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&] {
            while (!closing_done.load() && std::chrono::steady_clock::now() < callers_stop_by) {
                ZqIntValueInfo info{};
                const ZQ_STATE result = FqGetIntValue(kOpenHandle, ZQ_INT_GAIN, &info);
                if (result == ZQ_SUCCESS) {
                    routed.fetch_add(1);
                } else if (result != ZQ_E_DEVICE_NOT_FOUND) {
                    wrong_results.fetch_add(1);
                }
            }
        });
    }
    bool every_inside_close_came = true;
    for (int cycle = 0; cycle < kCycles && every_inside_close_came; ++cycle) {
        auto fake = std::make_unique<FakeInterface>(&destroyed);
        // The remainder picks the kind of close: cycle 0 closes from outside, cycle 1 from inside,
        // and so on in turn.
        const bool from_inside = cycle % 2 == 1;
        if (from_inside) {
            // The first call routed to it closes it; later ones still run on it.
            fake->on_call = [closed = std::make_shared<std::atomic<bool>>(false)] {
                // exchange returns the old value, so of several callers inside the fake at once
                // just the first closes it. It also keeps a device call made by the close itself
                // from closing again. The flag sits behind a shared_ptr because a std::function
                // needs a copyable lambda and an atomic cannot be copied.
                if (!closed->exchange(true)) {
                    FqCloseDevice(kOpenHandle);
                }
            };
        }
        std::unique_ptr<FQAPI::InterfaceBase> device = std::move(fake);
        // A failure here breaks out of the loop instead of returning, since leaving the test with
        // the callers unjoined would end the process in std::terminate.
        if (!manager.RegisterDevice(kOpenHandle, device)) {
            ADD_FAILURE() << "the handle is still open in cycle " << cycle;
            break;
        }
        // The handle has to be free before the next cycle can register it, so this thread waits
        // until a caller has closed it. Yielding gives the callers a chance to run on a single
        // core. After ten seconds without a close the flag ends the loop, and the test fails after
        // the join.
        if (from_inside) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (manager.GetDevice(kOpenHandle).get() != nullptr && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            every_inside_close_came = manager.GetDevice(kOpenHandle).get() == nullptr;
        } else {
            FqCloseDevice(kOpenHandle);
        }
    }
    // The order matters: stop the callers, join them, then judge. After the joins the counters are
    // final and no call is in flight, which the sweep below needs in order to delete all 200
    // interfaces. Its time lies 24 hours ahead so that the age of a parked interface does not hold
    // it back.
    closing_done.store(true);
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_TRUE(every_inside_close_came);
    EXPECT_EQ(wrong_results.load(), 0);
    EXPECT_GT(routed.load(), 0);
    EXPECT_EQ(destroyed.load(), 0) << "a closed interface is parked, not deleted";
    // Once no call runs, the sweep deletes every one of them.
    EXPECT_EQ(manager.SweepOnce(std::chrono::steady_clock::now() + std::chrono::hours(24)),
              static_cast<std::size_t>(kCycles));
    EXPECT_EQ(destroyed.load(), kCycles);
}

// A call still running on an interface closed long before a sweep pass
// keeps it alive: the pass spares it, and the next pass after the call has
// returned deletes it (ASan sees the call go on in freed memory otherwise).
// Closed by another thread, by the call itself (as from inside a callback),
// and by another thread after the call made a call on another device.
TEST(DeviceExports, ASweepSparesAClosedInterfaceWhileACallRunsOnIt) {
    // Says who closes the device while the call is held: this thread, the call itself before it
    // reports in, or this thread after the call has made and finished another one on a second
    // device. The last case shows that the end of the inner call does not end the protection of
    // the outer one.
    enum class Close { kByAnotherThread, kFromInside, kAfterANestedCall };
    constexpr uint64_t kOtherHandle = kOpenHandle + 1;
    FQAPI::DeviceManager& manager = FQAPI::DeviceManager::GetInstance();
    for (const Close how : {Close::kByAnotherThread, Close::kFromInside, Close::kAfterANestedCall}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::atomic<int> destroyed{0};
        // Two one-way signals between the threads: entered tells the test that the call is inside
        // the device, and release lets that call return. They and destroyed are declared before
        // the guard because the fake's on_call refers to them and must not outlive them.
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        const ForgetDevicesAtEnd forget{kOpenHandle, kOtherHandle};
        auto fake = std::make_unique<FakeInterface>(&destroyed);
        fake->on_call = [&, first = std::make_shared<std::atomic<bool>>(true)] {
            // The first call finds true and goes on; a later one finds false and returns at once.
            // A second pass would wait again and call set_value twice, which throws.
            if (!first->exchange(false)) {
                return;  // the close's own call
            }
            if (how == Close::kFromInside) {
                FqCloseDevice(kOpenHandle);
            } else if (how == Close::kAfterANestedCall) {
                ZqIntValueInfo other{};
                EXPECT_EQ(FqGetIntValue(kOtherHandle, ZQ_INT_GAIN, &other), ZQ_SUCCESS);
            }
            entered.set_value();
            // Bounded, so that a test that goes wrong does not leave the caller thread waiting for
            // good.
            released.wait_for(std::chrono::seconds(30));
        };
        std::unique_ptr<FQAPI::InterfaceBase> device = std::move(fake);
        ASSERT_TRUE(manager.RegisterDevice(kOpenHandle, device));
        if (how == Close::kAfterANestedCall) {
            RegisterFake(kOtherHandle);
        }
        std::thread caller([] {
            ZqIntValueInfo info{};
            EXPECT_EQ(FqGetIntValue(kOpenHandle, ZQ_INT_GAIN, &info), ZQ_SUCCESS);
        });
        // The outcome is kept and asserted after the join. A fatal assertion here would return
        // while the caller thread is still joinable and so end the process.
        const bool came = entered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // In the inside case the call has closed the device before it signalled, so there is
        // nothing left to close.
        if (came && how != Close::kFromInside) {
            FqCloseDevice(kOpenHandle);
        }
        const auto far_past_the_limit = std::chrono::steady_clock::now() + std::chrono::hours(24);
        // Exactly one is parked: the second device, where there is one, stays open and does not
        // count. The pass then deletes nothing although its time is a day ahead, so the running
        // call alone spares the interface.
        EXPECT_EQ(manager.ParkedCount(), 1u);
        EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 0u);
        EXPECT_EQ(destroyed.load(), 0);
        // The call must be let go before the join, which would otherwise last until the call's own
        // 30 second wait runs out. With the call returned, the same sweep time now deletes the
        // interface.
        release.set_value();
        caller.join();
        ASSERT_TRUE(came);
        EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 1u);
        EXPECT_EQ(destroyed.load(), 1);
    }
}

TEST(DeviceExports, SetLogLinesNameTheDeviceAndFeature) {
    FqSetInfoOutput(0, false, "", 0);  // Info on
    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    fake->SetName("camera_K7_10.0.0.5_3956");
    fake->result = ZQ_E_DEVICE_ERROR;
    LogCapture log;
    bool logged_before_call = false;
    // Looks at the log from inside the device operation, which proves that the int line is written
    // before the operation runs. The string line further down carries the result, sret:-6, and so
    // can be written only afterwards.
    fake->on_call = [&] { logged_before_call = log.ContainsText("Set feature ZQ_INT_GAIN 7"); };
    FqSetIntValue(kOpenHandle, ZQ_INT_GAIN, 7);
    EXPECT_TRUE(logged_before_call);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "camera_K7_10.0.0.5_3956 Set feature ZQ_INT_GAIN 7"));

    // The lambda refers to log and logged_before_call, which are destroyed before the guard at the
    // top closes the device. Left in place it could run on dead variables.
    fake->on_call = nullptr;
    FqSetBoolValue(kOpenHandle, ZQ_BOOL_ENABLE_HDR, true);
    EXPECT_TRUE(log.Contains(el::Level::Info, "camera_K7_10.0.0.5_3956 Set feature ZQ_BOOL_ENABLE_HDR 1"));

    FqSetStringValue(kOpenHandle, ZQ_STRING_FILTER_PARAMS, "{\"a\":1}");
    EXPECT_TRUE(log.Contains(el::Level::Warning,
                             "camera_K7_10.0.0.5_3956 Set feature ZQ_STRING_FILTER_PARAMS {\"a\":1} sret:-6"));
    FqSetStringValue(kOpenHandle, ZQ_STRING_FILTER_PARAMS, nullptr);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "Set feature ZQ_STRING_FILTER_PARAMS (null) sret:-6"));
    // The lines so far contain "Set feature" themselves and would fail the next check. The inner
    // filter parameters must leave no such line, which keeps their text out of it.
    log.Clear();
    FqSetStringValue(kOpenHandle, ZQ_STRING_FILTER_PARAMS_INNER, "secret filter");
    EXPECT_FALSE(log.ContainsText("Set feature")) << log.Dump();

    // The get exports log nothing on success.
    fake->result = ZQ_SUCCESS;
    ZqIntValueInfo info{};
    FqGetIntValue(kOpenHandle, ZQ_INT_GAIN, &info);
    EXPECT_FALSE(log.ContainsText("ZQ_INT_GAIN")) << log.Dump();
}

// Arguments an export would read through: -4 with an Error line, before the
// lookup and without calling the device.
TEST(DeviceExports, NullArgumentsAreRefused) {
    unsigned int addr = 0, value = 0, size = 4;
    unsigned char* data = nullptr;
    unsigned char buffer[4] = {};
    // Each row has one null argument and otherwise usable ones, so the null alone explains the
    // refusal. The name doubles as the text that the Error line must contain.
    const std::vector<std::pair<const char*, std::function<ZQ_STATE(uint64_t)>>> cases = {
        {"FqOperCustomReg", [&](uint64_t h) { return FqOperCustomReg(h, 0, 1, nullptr, &value); }},
        {"FqOperCustomReg", [&](uint64_t h) { return FqOperCustomReg(h, 0, 1, &addr, nullptr); }},
        {"FqOperCustomMem", [&](uint64_t h) { return FqOperCustomMem(h, 0, 0, nullptr, &size); }},
        {"FqOperCustomMem", [&](uint64_t h) { return FqOperCustomMem(h, 0, 0, &data, nullptr); }},
        {"FqReadUserData", [&](uint64_t h) { return FqReadUserData(h, 0, nullptr, &size); }},
        {"FqReadUserData", [&](uint64_t h) { return FqReadUserData(h, 0, buffer, nullptr); }},
        {"FqWriteUserData", [](uint64_t h) { return FqWriteUserData(h, 0, nullptr, 4); }},
        {"FqSetParamPath", [](uint64_t h) { return FqSetParamPath(h, nullptr); }},
    };
    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    for (const auto& c : cases) {
        for (uint64_t handle : {kOpenHandle, kUnknownHandle}) {
            LogCapture log;
            EXPECT_EQ(c.second(handle), ZQ_E_INPUT_ILLEGAL) << c.first;
            EXPECT_TRUE(log.Contains(el::Level::Error, c.first)) << log.Dump();
        }
    }
    EXPECT_TRUE(fake->Calls().empty());
}

TEST(DeviceExports, ReadUserDataCopiesAtMostTheCallersSize) {
    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    // Eight bytes are on offer, four are asked for and the buffer holds six. The last two bytes
    // stay 0 unless the copy goes too far, so "abcd" and two zeros is the one right outcome.
    fake->read_buffer = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    unsigned char buffer[6] = {};
    unsigned int size = 4;
    EXPECT_EQ(FqReadUserData(kOpenHandle, 0x20, buffer, &size), ZQ_SUCCESS);
    EXPECT_EQ(fake->Calls().back(), "OperCustomMem(0,32,4,1)");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), std::string("abcd\0\0", 6));
    EXPECT_EQ(size, 4u) << "the caller's size is not changed";

    // A family that reports more than asked for cannot overrun the buffer.
    std::memset(buffer, 0, sizeof(buffer));
    // The device now claims 8 bytes while the caller's size is still 4. The copy has to take the
    // smaller of the two.
    fake->read_size_override = 8;
    EXPECT_EQ(FqReadUserData(kOpenHandle, 0, buffer, &size), ZQ_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), std::string("abcd\0\0", 6));

    // A failed read copies nothing.
    std::memset(buffer, 0, sizeof(buffer));
    fake->result = ZQ_ERROR;
    EXPECT_EQ(FqReadUserData(kOpenHandle, 0, buffer, &size), ZQ_ERROR);
    EXPECT_EQ(buffer[0], 0);
}

// An id without a name in the exports' own lines: the name's Warning is a
// line of its own, and the export's line comes out whole after it.
TEST(DeviceExports, UnknownIdsGiveWholeLines) {
    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    // The ids 4999 and 1999 are the upper ends of their bands: they pass the band check and reach
    // the name lookup, which has no name for them. The line field is a part of the export's line,
    // not the whole of it.
    const struct {
        const char* name;
        std::function<ZQ_STATE()> call;
        std::string warning;
        std::string line;
    } cases[] = {
        {"null output", [] { return FqGetStringValue(kOpenHandle, 4999, nullptr); }, "Not found this cmd:4999",
         "Unknow cmd input value is NULL"},
        {"int write", [] { return FqSetIntValue(kOpenHandle, 1999, 5); }, "Not found this cmd:1999",
         " Set feature Unknow cmd 5"},
        {"string write", [] { return FqSetStringValue(kOpenHandle, 4999, "x"); }, "Not found this cmd:4999",
         " Set feature Unknow cmd x sret:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        (void)c.call();
        const std::vector<zqtest::LogLine> lines = log.Lines();
        // Fatal, because the checks below index the first two lines.
        ASSERT_GE(lines.size(), 2u) << log.Dump();
        EXPECT_EQ(lines[0].level, el::Level::Warning);
        EXPECT_EQ(lines[0].text, c.warning) << log.Dump();
        EXPECT_NE(lines[1].text.find(c.line), std::string::npos) << log.Dump();
        EXPECT_EQ(lines[1].text.find("Not found"), std::string::npos) << log.Dump();
    }
    // Two calls for three rows: the null output is refused before the device is reached, and the
    // two writes go through.
    EXPECT_EQ(fake->Calls().size(), 2u);
}

// No device is registered under 12, yet the answer is -4 and not -15, so the path is checked
// before the lookup. Handle, export name and reason are joined in the text without separators.
TEST(DeviceExports, SaveXyzNullPathSetsTheGlobalError) {
    LogCapture log;
    EXPECT_EQ(FqSaveXYZ(12, nullptr), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(FQAPI::GetGlobalLastError(), "handle : 12FqSaveXYZinput param illegal");
    EXPECT_TRUE(log.Contains(el::Level::Error, "handle : 12FqSaveXYZinput param illegal"));
}

TEST(DeviceExports, SpecialControl) {
    int value = 0x5A5A0002;
    {
        LogCapture log;
        // Both nulls are refused with the same line, hence the count of 2 below.
        EXPECT_EQ(FqSpecialControl(1, nullptr, &value), ZQ_E_INPUT_ILLEGAL);
        EXPECT_EQ(FqSpecialControl(1, "ZqSetPrivilege", nullptr), ZQ_E_INPUT_ILLEGAL);
        EXPECT_EQ(log.Count(el::Level::Error, "  SpecialControl input command or value is NULL"), 2);
    }
    // A privilege is stored for any handle, open or not, and replaced later.
    FqSetInfoOutput(0, false, "", 0);
    LogCapture log;
    EXPECT_EQ(FqSpecialControl(kUnknownHandle, "ZqSetPrivilege", &value), ZQ_SUCCESS);
    int stored = 0;
    ASSERT_TRUE(FQAPI::DeviceManager::GetInstance().GetPrivilege(kUnknownHandle, stored));
    EXPECT_EQ(stored, 0x5A5A0002);
    // The upper bits are a switch-over key: never in the log.
    EXPECT_TRUE(log.ContainsText("low 16 bits 0x0002")) << log.Dump();
    // The key is looked for in both notations: the whole value 0x5A5A0002 is 1515847682 in
    // decimal, and its low 16 bits, 0x0002, are the part that may be shown.
    EXPECT_FALSE(log.ContainsText("5a5a")) << log.Dump();
    EXPECT_FALSE(log.ContainsText("1515847682")) << log.Dump();
    value = 3;
    EXPECT_EQ(FqSpecialControl(kUnknownHandle, "ZqSetPrivilege", &value), ZQ_SUCCESS);
    ASSERT_TRUE(FQAPI::DeviceManager::GetInstance().GetPrivilege(kUnknownHandle, stored));
    EXPECT_EQ(stored, 3);
    // The comparison is exact: another spelling is a device command.
    EXPECT_EQ(FqSpecialControl(kUnknownHandle, "zqsetprivilege", &value), ZQ_E_DEVICE_NOT_FOUND);
}

TEST(DeviceExports, LastErrorText) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the text before any error of the process
    char text[128];
    EXPECT_EQ(FqGetLastError(text, sizeof(text), 0), ZQ_SUCCESS);
    EXPECT_STREQ(text, "success, no error.");
    // A limit of 5 leaves room for "succ" and the terminating zero. The three x after them show
    // that nothing is written past the limit.
    char small[8];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(FqGetLastError(small, 5, 0), ZQ_SUCCESS);
    EXPECT_EQ(std::string(small, 8), std::string("succ\0xxx", 8)) << "max_size bytes zeroed, the rest untouched";

    // An unknown handle is no failure of this export: it answers 0 and puts the not-found message
    // into the text. Handle 0 asks for the global error instead.
    EXPECT_EQ(FqGetLastError(text, sizeof(text), kUnknownHandle), ZQ_SUCCESS);
    EXPECT_STREQ(text, "not found device, please check, uniqueid:424242");

    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    fake->SetLastErrorText("SetIntValue failed: out of range");
    EXPECT_EQ(FqGetLastError(text, sizeof(text), kOpenHandle), ZQ_SUCCESS);
    EXPECT_STREQ(text, "SetIntValue failed: out of range");

    for (int size : {0, -3}) {
        LogCapture log;
        EXPECT_EQ(FqGetLastError(text, size, 0), ZQ_E_INPUT_ILLEGAL);
        EXPECT_TRUE(
            log.Contains(el::Level::Error, "call FqGetLastError error, input param:err or max_size is illegal"));
    }
    EXPECT_EQ(FqGetLastError(nullptr, 10, 0), ZQ_E_INPUT_ILLEGAL);
    // The refused call above has itself become the global error, so asking with handle 0 now
    // returns its message in place of the success text.
    EXPECT_EQ(FqGetLastError(text, sizeof(text), 0), ZQ_SUCCESS);
    EXPECT_STREQ(text, "call FqGetLastError error, input param:err or max_size is illegal");
}

TEST(DeviceExports, LastErrorCode) {
    const ForgetDevicesAtEnd forget{kOpenHandle};
    FakeInterface* fake = RegisterFake(kOpenHandle);
    fake->error_code = -13;
    // A value no device reports here, so that a write to the output on the failing path would
    // show.
    int code = 99;
    EXPECT_EQ(FqGetLastErrorCode(kOpenHandle, nullptr), ZQ_E_INPUT_ILLEGAL);
    {
        LogCapture log;
        EXPECT_EQ(FqGetLastErrorCode(kUnknownHandle, &code), ZQ_E_DEVICE_NOT_FOUND);
        EXPECT_EQ(code, 99);
        EXPECT_TRUE(log.Contains(el::Level::Error, "not found device, please check, uniqueid:424242"));
    }
    // The export's own answer and the device's code are separate: the call succeeds with 0 while
    // the code it delivers is -13.
    EXPECT_EQ(FqGetLastErrorCode(kOpenHandle, &code), ZQ_SUCCESS);
    EXPECT_EQ(code, -13);
}

// No device is registered here, yet the answer is ZQ_ERROR and not -15, and it is the same for
// handle 0 and with null or usable pointers.
TEST(DeviceExports, ReservedExportsAnswerError) {
    int scratch = 0;
    for (uint64_t handle : {uint64_t{0}, kOpenHandle}) {
        EXPECT_EQ(FqGetRays(handle, &scratch), ZQ_ERROR);
        EXPECT_EQ(FqGetFrequency(handle, nullptr), ZQ_ERROR);
        EXPECT_EQ(FqGetMDepthAmp(handle, &scratch), ZQ_ERROR);
        EXPECT_EQ(FqSetRegister(handle, nullptr), ZQ_ERROR);
    }
}

}  // namespace
