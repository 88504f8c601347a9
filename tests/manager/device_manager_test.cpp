// The device manager: one instance under concurrent first calls, its
// lookups, the privilege table, the sweep of parked interfaces and its end.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/interface_gige.h"
#include "api/manager/device_manager.h"
#include "api/tovrik/interface_tovrik.h"
#include "emulator/camera_description.h"
#include "emulator/emulator.h"
#include "include/zq_camera_api.h"
#include "tests/manager/fake_interface.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/test_process.h"

namespace {

using FQAPI::DeviceManager;
using zqtest::FakeInterface;
using zqtest::LogCapture;

int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

FakeInterface* Register(DeviceManager& manager, uint64_t handle, std::atomic<int>* destroyed = nullptr) {
    auto fake = std::make_unique<FakeInterface>(destroyed);
    FakeInterface* raw = fake.get();
    std::unique_ptr<FQAPI::InterfaceBase> device = std::move(fake);
    EXPECT_TRUE(manager.RegisterDevice(handle, device));
    return raw;
}

TEST(DeviceManager, OneInstanceUnderConcurrentFirstCalls) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the first calls of the process
    LogCapture log;
    constexpr int kThreads = 8;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<DeviceManager*>> callers;
    for (int i = 0; i < kThreads; ++i) {
        callers.push_back(std::async(std::launch::async, [start] {
            start.wait();
            return &DeviceManager::GetInstance();
        }));
    }
    go.set_value();
    std::set<DeviceManager*> seen;
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        seen.insert(caller.get());
    }
    EXPECT_EQ(seen.size(), 1u);
    // Built once: its constructor's line appears once.
    EXPECT_EQ(log.Count(el::Level::Warning, "current user privilege:"), 1) << log.Dump();
    const std::string expected = std::string("current user privilege:") +
                                 (geteuid() == 0 ? " admin user" : " general user") +
                                 ", current windows firewall status:close";
    EXPECT_TRUE(log.Contains(el::Level::Warning, expected)) << log.Dump();
    EXPECT_FALSE(FQAPI::g_firewallEnabled.load());
    EXPECT_EQ(FQAPI::g_userIsAdmin.load(), geteuid() == 0);
}

TEST(DeviceManager, LookupsOfHandlesThatAreNotOpen) {
    DeviceManager manager;
    EXPECT_EQ(manager.GetDevice(123).get(), nullptr);
    EXPECT_EQ(manager.GetDevLastError(123), "not found device, please check, uniqueid:123");
    EXPECT_EQ(manager.GetDevLastError(0), "not found device, please check, uniqueid:0");
    EXPECT_EQ(manager.GetDevLastError(UINT64_MAX), "not found device, please check, uniqueid:18446744073709551615");

    FakeInterface* fake = Register(manager, 7);
    fake->error_code = -9;
    fake->SetLastErrorText("Open failed: privilege");
    EXPECT_EQ(manager.GetDevice(7).get(), fake);
    EXPECT_EQ(manager.GetDevLastError(7), "Open failed: privilege");
    int code = 1;
    EXPECT_EQ(manager.GetDevLastErrorCode(7, nullptr), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(manager.GetDevLastErrorCode(8, &code), ZQ_E_DEVICE_NOT_FOUND);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(manager.GetDevLastErrorCode(7, &code), ZQ_SUCCESS);
    EXPECT_EQ(code, -9);

    // A handle is registered once; the second interface stays with the caller.
    std::unique_ptr<FQAPI::InterfaceBase> second = std::make_unique<FakeInterface>();
    EXPECT_FALSE(manager.RegisterDevice(7, second));
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(manager.GetDevice(7).get(), fake);
}

TEST(DeviceManager, PrivilegesAreKeptPerHandle) {
    DeviceManager manager;
    int value = 0;
    EXPECT_FALSE(manager.GetPrivilege(99, value));
    manager.SetPrivilege(99, 0x20002);
    manager.SetPrivilege(100, 1);
    ASSERT_TRUE(manager.GetPrivilege(99, value));
    EXPECT_EQ(value, 0x20002);
    manager.SetPrivilege(99, 4);
    ASSERT_TRUE(manager.GetPrivilege(99, value));
    EXPECT_EQ(value, 4);
    EXPECT_EQ(FQAPI::PrivilegeForLog(0x5A5A0002), "(set, low 16 bits 0x0002)");
}

// A parked interface goes only when it is closed and its close lies more than
// 120 s back: a thread still inside an export on it is safe.
TEST(DeviceManager, SweepDeletesOnlyLongClosedInterfaces) {
    std::atomic<int> destroyed{0};
    DeviceManager manager;
    FakeInterface* closed = Register(manager, 1, &destroyed);
    FakeInterface* reopened = Register(manager, 2, &destroyed);
    Register(manager, 3, &destroyed);

    const int64_t before = WallSeconds();
    const auto parked_from = std::chrono::steady_clock::now();
    closed->opened = false;
    ASSERT_TRUE(manager.ParkDevice(1));
    ASSERT_TRUE(manager.ParkDevice(2));  // reports itself open
    EXPECT_FALSE(manager.ParkDevice(42));
    const int64_t after = WallSeconds();
    const auto parked_by = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.GetDevice(1).get(), nullptr);
    EXPECT_EQ(manager.ParkedCount(), 2u);
    EXPECT_EQ(manager.OpenCount(), 1u);
    EXPECT_GE(closed->GetInactiveTime(), before);
    EXPECT_LE(closed->GetInactiveTime(), after);

    // Right after the close, and at 120 s: nothing goes.
    EXPECT_EQ(manager.SweepOnce(parked_by), 0u);
    EXPECT_EQ(manager.SweepOnce(parked_from + std::chrono::seconds(120)), 0u);
    EXPECT_EQ(destroyed.load(), 0);
    // More than 120 s: the closed one goes, the open one stays.
    EXPECT_EQ(manager.SweepOnce(parked_by + std::chrono::seconds(121)), 1u);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(manager.ParkedCount(), 1u);
    reopened->opened = false;
    EXPECT_EQ(manager.SweepOnce(parked_by + std::chrono::seconds(121)), 1u);
    EXPECT_EQ(manager.ParkedCount(), 0u);
    EXPECT_EQ(destroyed.load(), 2);
}

// The sweep measures the parking on the steady clock: a step of the wall
// clock (seen here in the reported inactive times) neither deletes an
// interface early nor keeps it for ever.
TEST(DeviceManager, SweepGoesByTheSteadyClockNotTheWallClock) {
    std::atomic<int> destroyed{0};
    DeviceManager manager;
    FakeInterface* forward = Register(manager, 1, &destroyed);
    FakeInterface* backward = Register(manager, 2, &destroyed);
    forward->opened = false;
    backward->opened = false;
    ASSERT_TRUE(manager.ParkDevice(1));
    ASSERT_TRUE(manager.ParkDevice(2));
    const auto parked = std::chrono::steady_clock::now();
    // The stamps as they look after the wall clock stepped 1000 s forward, and back.
    forward->SetInactiveTime(WallSeconds() - 1000);
    backward->SetInactiveTime(WallSeconds() + 1000);
    EXPECT_EQ(manager.SweepOnce(std::chrono::steady_clock::now()), 0u);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(manager.SweepOnce(parked + std::chrono::seconds(121)), 2u);
    EXPECT_EQ(destroyed.load(), 2);
}

// At its end the manager closes what is still open, deletes every interface
// and stops its sweep at once.
TEST(DeviceManager, DestructionClosesDeletesAndStopsTheSweep) {
    std::atomic<int> destroyed{0};
    std::atomic<int> first_closes{0};
    std::atomic<int> second_closes{0};
    std::chrono::steady_clock::duration took{};
    {
        auto manager = std::make_unique<DeviceManager>();
        FakeInterface* first = Register(*manager, 10, &destroyed);
        FakeInterface* second = Register(*manager, 11, &destroyed);
        FakeInterface* parked = Register(*manager, 12, &destroyed);
        parked->opened = false;
        ASSERT_TRUE(manager->ParkDevice(12));
        second->opened = false;  // closed already: not closed again
        // Close is the only call the destructor records.
        first->on_call = [&first_closes] { first_closes.fetch_add(1); };
        second->on_call = [&second_closes] { second_closes.fetch_add(1); };
        const auto start = std::chrono::steady_clock::now();
        manager.reset();
        took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_EQ(first_closes.load(), 1);
    EXPECT_EQ(second_closes.load(), 0);
    EXPECT_EQ(destroyed.load(), 3);
    // Far below the sweep's 120 s period: the stop woke it.
    EXPECT_LT(took, std::chrono::seconds(30)) << "the sweep thread stops within one wake-up";
}

// Calls nest (a call made from inside a callback run by a call): each
// interface a thread has a call in flight on stays, at any depth (deeper
// than the thread's own marks too), and goes at the first pass after its
// call has returned.
TEST(DeviceManager, SweepSparesEveryInterfaceANestedCallHolds) {
    constexpr uint64_t kDepth = 12;
    std::atomic<int> destroyed{0};
    DeviceManager manager;
    for (uint64_t handle = 1; handle <= kDepth; ++handle) {
        Register(manager, handle, &destroyed)->opened = false;
    }
    const auto far_past_the_limit = std::chrono::steady_clock::now() + std::chrono::hours(24);
    std::function<void(uint64_t)> call = [&](uint64_t handle) {
        const FQAPI::DeviceRef device = manager.GetDevice(handle);
        ASSERT_NE(device.get(), nullptr) << handle;
        if (handle < kDepth) {
            call(handle + 1);
            // The call on handle + 1 has returned: its interface alone goes.
            EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 1u) << handle;
        } else {
            for (uint64_t parked = 1; parked <= kDepth; ++parked) {
                ASSERT_TRUE(manager.ParkDevice(parked));
            }
            EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 0u);
        }
        EXPECT_EQ(destroyed.load(), static_cast<int>(kDepth - handle)) << handle;
    };
    call(1);
    EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 1u);
    EXPECT_EQ(destroyed.load(), static_cast<int>(kDepth));
}

// Lookups take the table's lock with plain stores, and opens and closes of
// other cameras rebuild the table under them while the sweep deletes what
// was closed: every lookup finds its own interface, and (under the
// sanitizers) none reads a node a change frees or an interface the sweep
// deleted under its call.  With `barrier_fails_midway`, the process-wide
// barrier fails halfway, while calls mark with plain stores.
void LookUpWhileOtherCamerasOpenCloseAndGo(bool barrier_fails_midway) {
    constexpr int kReaders = 3;
    constexpr uint64_t kChanges = 300;
    constexpr uint64_t kOthers = 1000;
    struct Restore {
        bool armed;
        ~Restore() {
            if (armed) {
                FQAPI::DeviceRef::RestoreBarrierForTests();
            }
        }
    } restore{barrier_fails_midway};
    if (barrier_fails_midway) {
        FQAPI::DeviceRef::RestoreBarrierForTests();  // it works until halfway
    }
    std::atomic<int> destroyed{0};
    DeviceManager manager;
    FakeInterface* const mine = Register(manager, 5);
    std::atomic<uint64_t> newest{kOthers};
    Register(manager, kOthers, &destroyed)->opened = false;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::future<int>> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
        readers.push_back(std::async(std::launch::async, [&] {
            int wrong = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (int lookup = 0; lookup < 2000000 && !done.load() && std::chrono::steady_clock::now() < deadline;
                 ++lookup) {
                const FQAPI::DeviceRef device = manager.GetDevice(5);
                wrong += device.get() == mine ? 0 : 1;
                // A call on a camera that may be closed and swept meanwhile.
                const FQAPI::DeviceRef other = manager.GetDevice(newest.load());
                wrong += other && other->IsOpened() ? 1 : 0;
                if (lookup == 0) {
                    started.fetch_add(1);
                }
            }
            return wrong;
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load() < kReaders && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const auto far_past_the_limit = std::chrono::steady_clock::now() + std::chrono::hours(24);
    std::size_t swept = 0;
    for (uint64_t change = 1; change <= kChanges; ++change) {
        if (barrier_fails_midway && change == kChanges / 2) {
            FQAPI::DeviceRef::FailBarrierForTests();
        }
        Register(manager, kOthers + change, &destroyed)->opened = false;
        newest.store(kOthers + change);
        EXPECT_TRUE(manager.ParkDevice(kOthers + change - 1));
        swept += manager.SweepOnce(far_past_the_limit);
    }
    done.store(true);
    for (auto& reader : readers) {
        EXPECT_EQ(reader.get(), 0);
    }
    swept += manager.SweepOnce(far_past_the_limit);
    EXPECT_EQ(swept, kChanges);
    EXPECT_EQ(destroyed.load(), static_cast<int>(kChanges));
    EXPECT_EQ(manager.OpenCount(), 2u);
    if (barrier_fails_midway) {
        EXPECT_FALSE(FQAPI::g_deviceRefLightMarks.load());
    }
}

TEST(DeviceManager, LookupsFindTheirInterfaceWhileOtherCamerasOpenAndClose) {
    LookUpWhileOtherCamerasOpenCloseAndGo(false);
}

TEST(DeviceManager, LookupsAndCallsStayWholeWhenTheProcessBarrierFailsMidway) {
    LookUpWhileOtherCamerasOpenCloseAndGo(true);
}

// The process-wide barrier fails once calls have marked with plain stores
// (as under a filter the application installs after the library loaded):
// the call already in flight is still seen, marks are fenced from then on,
// and the sweep spares what calls hold and deletes what they let go.  Where
// the fallback barrier fails too, the process stops rather than delete what
// a call may hold (a log line says why).
TEST(DeviceManager, MarksHoldWhenTheProcessBarrierFails) {
    FQAPI::DeviceRef::RestoreBarrierForTests();  // the barrier works until the test has a call in flight
    if (!FQAPI::g_deviceRefLightMarks.load()) {
        GTEST_SKIP() << "marks are fenced stores here from the start";
    }
    struct Restore {
        ~Restore() { FQAPI::DeviceRef::RestoreBarrierForTests(); }
    } restore;
    std::atomic<int> destroyed{0};
    DeviceManager manager;
    FakeInterface* const held_one = Register(manager, 5, &destroyed);
    held_one->opened = false;
    Register(manager, 6, &destroyed)->opened = false;
    std::promise<void> held;
    std::promise<void> release;
    std::thread in_flight([&] {
        // Marked with a plain store, before the barrier fails.
        const FQAPI::DeviceRef device = manager.GetDevice(5);
        held.set_value();
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    FQAPI::DeviceRef::FailBarrierForTests();
    LogCapture log;
    const auto far_past_the_limit = std::chrono::steady_clock::now() + std::chrono::hours(24);
    ASSERT_TRUE(manager.ParkDevice(5));
    EXPECT_FALSE(FQAPI::g_deviceRefLightMarks.load());
    EXPECT_TRUE(log.Contains(el::Level::Warning, "every call's mark is fenced from now on")) << log.Dump();
    EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 0u);
    {
        // A fenced mark and a lookup under the lock, then both parked: the
        // one still held stays, the other goes.
        const FQAPI::DeviceRef six = manager.GetDevice(6);
        ASSERT_NE(six.get(), nullptr);
        EXPECT_TRUE(FQAPI::DeviceRef::InUse(six.get()));
    }
    ASSERT_TRUE(manager.ParkDevice(6));
    EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 1u);
    EXPECT_EQ(destroyed.load(), 1);
    release.set_value();
    in_flight.join();
    EXPECT_EQ(manager.SweepOnce(far_past_the_limit), 1u);
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(log.Count(el::Level::Warning, "memory barrier failed"), 1) << log.Dump();
}

TEST(DeviceManager, AProcessWhoseFallbackBarrierFailsTooStops) {
    if (!FQAPI::g_deviceRefLightMarks.load()) {
        GTEST_SKIP() << "marks are fenced stores here from the start";
    }
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // where the death test reads the log line
            // Also after an earlier test of this process set the console off.
            el::Loggers::reconfigureAllLoggers(el::Level::Error, el::ConfigurationType::Enabled, "true");
            el::Loggers::reconfigureAllLoggers(el::Level::Error, el::ConfigurationType::ToStandardOutput, "true");
            FQAPI::DeviceRef::FailBarrierForTests(true);
            (void)FQAPI::DeviceRef::InUse(nullptr);
        },
        "calls in flight cannot be told from ended ones, stopping");
}

// The manager's end closes an interface another thread still runs a call
// on, but deletes it only once that call has returned.
TEST(DeviceManager, EndWaitsForACallInFlight) {
    LogCapture log;
    std::atomic<int> destroyed{0};
    auto manager = std::make_unique<DeviceManager>();
    FakeInterface* fake = Register(*manager, 5, &destroyed);
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread in_flight([&] {
        const FQAPI::DeviceRef device = manager->GetDevice(5);
        held.set_value();
        released.wait_for(std::chrono::seconds(30));
        ZqIntValueInfo info{};
        device->GetIntValue(ZQ_INT_GAIN, &info, false);
    });
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::thread ender([&manager] { manager.reset(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string waiting = "DeviceManager end waits for calls in flight on 1 interfaces";
    while (!log.Contains(el::Level::Warning, waiting) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(log.Contains(el::Level::Warning, waiting)) << log.Dump();
    EXPECT_EQ(fake->closes.load(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    release.set_value();
    in_flight.join();
    ender.join();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(DeviceManager, FactoryMakesTheInterfaces) {
    DeviceManager manager;
    // Every type but the second family's is the GigE family's (the refused
    // types never reach the factory), a code the table does not name too.
    for (int type : {1001, 1005, 2002, 2101, 4002, 6001, 7}) {
        auto gige = manager.CreateInterface(static_cast<ZQ_DEVICE_TYPE>(type));
        ASSERT_NE(dynamic_cast<FQAPI::InterfaceGige*>(gige.get()), nullptr) << type;
        EXPECT_EQ(static_cast<FQAPI::InterfaceGige*>(gige.get())->device(), nullptr) << type;
    }
    {
        auto second = manager.CreateInterface(ZQ_DEVICE_TR);
        ASSERT_NE(dynamic_cast<FQAPI::InterfaceTovrik*>(second.get()), nullptr);
        EXPECT_FALSE(second->IsOpened());
    }
    std::vector<int> asked;
    DeviceManager::SetInterfaceFactory([&asked](ZQ_DEVICE_TYPE type) -> std::unique_ptr<FQAPI::InterfaceBase> {
        asked.push_back(type);
        auto fake = std::make_unique<FakeInterface>();
        fake->SetDeviceType(type);
        return fake;
    });
    auto device = manager.CreateInterface(ZQ_DEVICE_TR);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetDeviceType(), 5001);
    EXPECT_EQ(asked, std::vector<int>({5001}));
    DeviceManager::SetInterfaceFactory(nullptr);
    EXPECT_NE(dynamic_cast<FQAPI::InterfaceGige*>(manager.CreateInterface(ZQ_DEVICE_K7).get()), nullptr);
    EXPECT_NE(manager.CreateInterface(ZQ_DEVICE_TR), nullptr);
}

// In a child made by fork() the parent's threads are gone but their stacks
// are still mapped, and what only those stacks point to would count as
// leaked at the child's exit: every writable anonymous mapping of a stack's
// size (not the sanitizer's own huge ones) becomes a root of the leak check.
void KeepTheParentsThreadsMemoryReachable() {
#if defined(__SANITIZE_ADDRESS__)
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long begin = 0;
        unsigned long end = 0;
        char perms[5] = {0};
        const bool anonymous = line.find('/') == std::string::npos;  // no file behind it
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) == 3 && perms[0] == 'r' && perms[1] == 'w' &&
            anonymous && end - begin <= (64ul << 20)) {
            __lsan_register_root_region(reinterpret_cast<const void*>(begin), end - begin);
        }
    }
#endif
}

std::atomic<int> g_forkFrames{0};
void CountForkFrame(FrameInfo*, void*) { g_forkFrames.fetch_add(1); }

bool WaitForkFrames(int more) {
    const int from = g_forkFrames.load();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_forkFrames.load() - from < more) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child made by fork() while a camera streams: the camera is not open
// there (a stop or close sends it nothing), the child's exit ends at once
// instead of closing the parent's camera, and the parent's frames go on.
// (The open starts the time-sync master, which multicasts: in a namespace.)
TEST(DeviceManager, AForkedChildLeavesTheParentsCamerasAlone) {
    zqtest::RunInNetLab([](zqtest::NetLab&) {
        zqemu::Emulator emulator;
        zqemu::AddDescribedCameras(emulator, zqemu::ParseCameraDescription("gvcp:127.0.0.1"));
        emulator.Start();
        FqSetInfoOutput(3, false, "log", 0);
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        const ZQ_STATE opened = FqOpenDevice(OPEN_BY_IP, "127.0.0.1", &handle, &info);
        ASSERT_TRUE(opened == ZQ_SUCCESS || opened == ZQ_W_LOAD_DATAPROCESSLIB_ERROR) << opened;
        ASSERT_EQ(FqRegisterFrameCallback(handle, &CountForkFrame, nullptr), ZQ_SUCCESS);
        ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
        ASSERT_TRUE(WaitForkFrames(2));

        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int answers[2] = {FqStopStream(handle), FqCloseDevice(handle)};
            (void)!write(report[1], answers, sizeof(answers));
            KeepTheParentsThreadsMemoryReachable();
            std::exit(0);  // the static destructors run, the manager's among them
        }
        close(report[1]);
        int answers[2] = {1, 1};
        const ssize_t got = read(report[0], answers, sizeof(answers));
        close(report[0]);
        int status = 0;
        pid_t ended = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_EQ(ended, pid) << "the child's exit hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof(answers)));
        EXPECT_EQ(answers[0], ZQ_E_DEVICE_NOT_FOUND);
        EXPECT_EQ(answers[1], ZQ_SUCCESS);
        EXPECT_TRUE(WaitForkFrames(4)) << "the parent's camera still streams";
        EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);
        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        emulator.Stop();
    });
}

}  // namespace
