// The heartbeat of the second family against the emulated camera on
// loopback: the idle probe, the probe after a failed exchange, reconnects
// after a reset or a close (refused, greeted "1", on port 8088 whatever the
// open used), and closing or destroying the interface while it reconnects.
// Every wait is for a reported status or for what the camera recorded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/within.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using FQAPI::InterfaceTovrik;

std::vector<Clock::time_point> AcceptTimes(const zqemu::SecondChannelState& state) {
    std::vector<Clock::time_point> times;
    for (const auto& connection : state.connections) {
        times.push_back(connection.accepted);
    }
    return times;
}

TEST(TovrikHeartbeat, OneProbeAfterFiveIdleSeconds) {
    zqtest::OneSecondCamera camera;
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    // The open's initialisation is the last traffic: the camera has recorded
    // all of it when the open returns, each command before it answered.
    const size_t initialisation = camera.Channel().commands.size();
    ASSERT_GT(initialisation, 0u);
    EXPECT_TRUE(device.HeartbeatRunning());
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.probes >= 1; }));
    const zqemu::SecondChannelState seen = camera.Channel();
    ASSERT_GT(seen.commands.size(), initialisation);
    const zqemu::SecondCommandRecord& probe = seen.commands[initialisation];
    EXPECT_EQ(probe.code, 0) << "nothing after the initialisation but the probe";
    EXPECT_EQ(probe.bytes, zqemu_test::Bytes{'0'});
    // The host's silence began when the last answer came, after the camera
    // had recorded its command: measured between the camera's own records,
    // so a slow return of the open does not count.
    EXPECT_GE(probe.received - seen.commands[initialisation - 1].received, 5000ms) << "not before 5 s of silence";
    EXPECT_EQ(seen.connections.size(), 1u);
    EXPECT_TRUE(device.SocketValid());
    // The camera may record the probe before the heartbeat thread, back from
    // its send, clears the flag: wait for it, bounded.
    const Clock::time_point deadline = Clock::now() + 10s;
    while (device.HeartbeatInFlight() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(device.HeartbeatInFlight());
    // What the camera might send back is dropped by the next admission.
    EXPECT_EQ(device.check(0, true), ZQ_SUCCESS);
}

TEST(TovrikHeartbeat, FailedExchangeAsksForAProbe) {
    zqtest::OneSecondCamera camera;
    camera.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.no_reply_for = {9}; });
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    {
        std::unique_lock<std::mutex> lease;
        ASSERT_EQ(device.Admit(0, lease), ZQ_SUCCESS);
        ASSERT_EQ(device.SendCmd(9), ZQ_SUCCESS);
        EXPECT_EQ(device.RevCmd(), ZQ_E_NETWORK_ERROR);
        EXPECT_TRUE(device.ProbeRequested());
    }
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.probes >= 1; }));
    EXPECT_FALSE(device.ProbeRequested());
    EXPECT_TRUE(device.SocketValid()) << "the probe went out: the connection stands";
}

// An open camera whose statuses are recorded from the open on (1).
class TovrikReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
        statuses.Register(device);
    }
    void Knobs(const std::function<void(zqemu::SecondChannelKnobs&)>& edit) {
        camera.Camera().EditKnobs([&](zqemu::Knobs& k) { edit(k.second_channel); });
    }
    // The camera drops the connection; the heartbeat reconnects.  What the
    // camera saw once it holds the new date.
    zqemu::SecondChannelState DropAndReconnect(bool reset) {
        camera.Drop(reset);
        EXPECT_TRUE(statuses.WaitFor(4));
        EXPECT_TRUE(camera.WaitDates(1));
        return camera.Channel();
    }

    // Installed before the heartbeat thread starts, removed after it ended.
    zqtest::LogCapture log;
    zqtest::OneSecondCamera camera;
    zqtest::StatusRecorder statuses;  // outlives the device, which reports at its end
    InterfaceTovrik device;
};

// The camera resets the connection: the next probe fails, a new connection
// is greeted, takes the date, and status 4 is reported once.
TEST_F(TovrikReconnect, ReconnectsAfterAReset) {
    const zqemu::SecondChannelState seen = DropAndReconnect(true);
    ASSERT_EQ(seen.connections.size(), 2u);
    EXPECT_EQ(seen.connections[1].greeting, "0");
    ASSERT_EQ(seen.dates.size(), 1u);
    EXPECT_TRUE(std::regex_match(seen.dates[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << seen.dates[0];
    EXPECT_EQ(device.GetLastError(), "Success, No Error Information");
    EXPECT_TRUE(device.SocketValid());
    EXPECT_FALSE(device.HeartbeatInFlight());
    EXPECT_EQ(device.check(0, true), ZQ_SUCCESS);
    device.Close();
    EXPECT_EQ(statuses.Seen(), (std::vector<int>{1, 4, 0})) << "no 3 reaches the callback";
}

// An operation admitted while the reconnect sets the date waits for it, then
// goes on with the new connection.
TEST_F(TovrikReconnect, CheckDuringTheReconnectsDateWaitsForIt) {
    Knobs([](zqemu::SecondChannelKnobs& k) { k.reply_delay = 1500ms; });
    camera.Drop(true);
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.CountCommands(38) == 1; }));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(device.check(0, true), ZQ_SUCCESS);
    EXPECT_GE(Clock::now() - start, 1000ms) << "it waited for the date's status";
    EXPECT_TRUE(device.SocketValid());
    EXPECT_TRUE(camera.WaitDates(1));
    EXPECT_TRUE(statuses.WaitFor(4));
}

// An orderly close: the first probe after it still goes out, the next one
// fails.
TEST_F(TovrikReconnect, ReconnectsAfterAClose) {
    EXPECT_EQ(DropAndReconnect(false).connections.size(), 2u);
    EXPECT_EQ(statuses.Seen(), (std::vector<int>{1, 4}));
}

// While the camera refuses, admission answers at once; attempts are paced.
TEST_F(TovrikReconnect, RefusedReconnects) {
    // Reset as soon as accepted, three times: each attempt is greeted by
    // nothing, fails at SET_DATE and waits before the next.
    Knobs([](zqemu::SecondChannelKnobs& k) { k.refuse_connections = 3; });
    camera.Drop(true);
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.accepted >= 2; }));
    EXPECT_EQ(device.check(0, true), ZQ_E_NETWORK_ERROR);
    // The reconnect's own failures rewrite the last-error text at any time:
    // the admission's refusal is seen in its log line.
    EXPECT_TRUE(log.Contains(el::Level::Error, device.DeviceName() + "Device Disconnected")) << log.Dump();
    ASSERT_TRUE(statuses.WaitFor(4));
    ASSERT_TRUE(camera.WaitDates(1));
    const zqemu::SecondChannelState seen = camera.Channel();
    ASSERT_EQ(seen.accepted, 5u) << "the first, three refused, the one that stays";
    const auto times = AcceptTimes(seen);
    for (size_t i = 2; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 450ms) << "attempt " << i;
    }
    EXPECT_TRUE(seen.connections[1].refused);
    EXPECT_FALSE(seen.connections[4].refused);
    EXPECT_EQ(seen.dates.size(), 1u);
    EXPECT_EQ(statuses.Seen(), (std::vector<int>{1, 4}));
}

// A camera that greets "1" is left alone for 500 ms before the next attempt.
TEST_F(TovrikReconnect, BusyGreetingOnReconnect) {
    Knobs([](zqemu::SecondChannelKnobs& k) { k.busy_greetings = 2; });
    const zqemu::SecondChannelState seen = DropAndReconnect(true);
    ASSERT_EQ(seen.connections.size(), 4u);
    EXPECT_EQ(seen.connections[1].greeting, "1");
    EXPECT_EQ(seen.connections[2].greeting, "1");
    EXPECT_EQ(seen.connections[3].greeting, "0");
    const auto times = AcceptTimes(seen);
    EXPECT_GE(times[2] - times[1], 450ms);  // the camera notes an accept within its 20 ms turn
    EXPECT_GE(times[3] - times[2], 450ms);
    EXPECT_EQ(seen.dates.size(), 1u) << "only the accepted connection takes the date";
}

// An admission brings an out-of-step channel back while the camera still
// holds the old connection (newcomers greeted "1"): the heartbeat, which
// sees no socket meanwhile, does not race it.  Once the camera lets go, the
// admission's connection stands, every later admission gets through at once
// and nothing marks the camera lost.
TEST_F(TovrikReconnect, ResyncWhileTheCameraHoldsTheOldConnection) {
    Knobs([](zqemu::SecondChannelKnobs& k) { k.no_reply_for = {9}; });
    {
        std::unique_lock<std::mutex> lease;
        ASSERT_EQ(device.Admit(0, lease), ZQ_SUCCESS);
        ASSERT_EQ(device.SendCmd(9), ZQ_SUCCESS);
        ASSERT_EQ(device.RevCmd(), ZQ_E_NETWORK_ERROR);
    }
    ASSERT_TRUE(device.OutOfStep());
    Knobs([](zqemu::SecondChannelKnobs& k) {
        k.no_reply_for.clear();
        k.hold_after_close = true;
    });
    const uint64_t before = camera.Channel().accepted;
    ZQ_STATE resynced = ZQ_ERROR;
    std::thread admission([&] { resynced = device.check(0, true); });
    // Two newcomers turned away: the resync's first attempt and whichever
    // comes next (the resync's second, or the heartbeat racing it).
    const bool turned_away =
        camera.WaitChannel([before](const zqemu::SecondChannelState& s) { return s.accepted >= before + 2; });
    Knobs([](zqemu::SecondChannelKnobs& k) { k.hold_after_close = false; });
    admission.join();
    ASSERT_TRUE(turned_away);
    EXPECT_EQ(resynced, ZQ_SUCCESS);
    EXPECT_TRUE(device.SocketValid());
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(device.check(0, true), ZQ_SUCCESS) << "admission " << i;
        EXPECT_LT(Clock::now() - start, 400ms) << "no wait for a reconnect in flight";
    }
    EXPECT_FALSE(device.HeartbeatInFlight());
    EXPECT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 1; }));
    EXPECT_EQ(device.StatusForRegistration(), 1) << "not marked lost";
    EXPECT_EQ(statuses.Seen(), (std::vector<int>{1}));
}

// Opened on another port, reconnected on 8088.
TEST(TovrikHeartbeat, ReconnectsOnPort8088) {
    zqtest::OneSecondCamera camera;
    // A one-shot camera on another port of the same address: greets, waits
    // for the host's first command (the open has taken the greeting by
    // then), then resets.
    zqemu::UniqueFd listener = zqemu::ListenTcp(camera.IpNumber(), 0);
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    const int port = ntohs(bound.sin_port);
    std::atomic<bool> served{false};
    std::thread other([&] {
        pollfd waiter{listener.Get(), POLLIN, 0};
        if (poll(&waiter, 1, 10000) <= 0) {
            return;
        }
        zqemu::UniqueFd connection(accept(listener.Get(), nullptr, nullptr));
        send(connection.Get(), "0", 1, MSG_NOSIGNAL);
        served.store(true);
        pollfd command{connection.Get(), POLLIN, 0};
        (void)poll(&command, 1, 10000);
        char sink[16];
        recv(connection.Get(), sink, sizeof(sink), MSG_DONTWAIT);
        linger off{1, 0};
        setsockopt(connection.Get(), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    });
    zqtest::StatusRecorder statuses;
    InterfaceTovrik device;
    // Registered before the open: the reconnect may be done before the open
    // has returned.
    statuses.Register(device);
    ASSERT_EQ(camera.Open(device, port), ZQ_SUCCESS);
    other.join();
    ASSERT_TRUE(served.load());
    ASSERT_TRUE(statuses.WaitFor(4));
    EXPECT_TRUE(camera.WaitDates(1));
    EXPECT_EQ(camera.Channel().connections.size(), 1u) << "the reconnect went to 8088";
}

// A camera that accepts and stays silent keeps an attempt busy for seconds:
// Close cuts it short, and nothing the thread made stays open.
TEST_F(TovrikReconnect, CloseDuringAReconnect) {
    Knobs([](zqemu::SecondChannelKnobs& k) { k.silent = true; });
    camera.Drop(true);
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.accepted >= 2; }));
    const Clock::time_point start = Clock::now();
    device.Close();
    EXPECT_LT(Clock::now() - start, 3s) << "an attempt against a silent camera lasts about 6 s";
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    const std::vector<int> seen = statuses.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1);
    for (int state : seen) {
        EXPECT_TRUE(state == 1 || state == 3 || state == 0) << state;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), 0), seen.end());
}

// A status callback on the heartbeat (status 4 after a reconnect) reads a
// feature while the application stops the stream on another thread: the
// stop reports its status 1 while the callback runs, and neither waits for
// the other.
struct ReadsInStatus {
    InterfaceTovrik* device = nullptr;
    zqtest::OneSecondCamera* camera = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool read = false;
    ZQ_STATE result = ZQ_ERROR;
    static void OnStatus(CameraStatus* status, void* user) {
        auto* self = static_cast<ReadsInStatus*>(user);
        if (status->camera_state != 4) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->entered = true;
        }
        self->changed.notify_all();
        // The stop is under way: its STOP has reached the camera.
        self->camera->WaitChannel([](const zqemu::SecondChannelState& s) { return s.CountCommands(9) >= 1; });
        ZqIntValueInfo info{};
        const ZQ_STATE got = self->device->GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->result = got;
        self->read = true;
        self->changed.notify_all();
    }
    bool Wait(bool ReadsInStatus::*flag) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return this->*flag; });
    }
};

TEST(TovrikHeartbeat, AStatusCallbackReadsAFeatureWhileTheStreamStops) {
    // Left behind when the case hangs: its threads still use them.
    auto camera = std::make_unique<zqtest::OneSecondCamera>();
    auto device = std::make_unique<InterfaceTovrik>();
    auto reads = std::make_unique<ReadsInStatus>();
    reads->device = device.get();
    reads->camera = camera.get();
    ASSERT_EQ(camera->Open(*device), ZQ_SUCCESS);
    device->RegisterStatusCallback(&ReadsInStatus::OnStatus, reads.get());
    ASSERT_EQ(device->Start(), ZQ_SUCCESS);
    camera->Drop(true);
    ASSERT_TRUE(reads->Wait(&ReadsInStatus::entered));
    InterfaceTovrik* stopping = device.get();
    if (!zqtest::Within(30s, [stopping] { stopping->Stop(); }) || !reads->Wait(&ReadsInStatus::read)) {
        ADD_FAILURE() << "the stop and the read wait for each other";
        camera.release();
        device.release();
        reads.release();
        return;
    }
    EXPECT_EQ(reads->result, ZQ_SUCCESS);
    device->Close();
}

// Destroyed while it reconnects: the destructor closes, then waits for the
// thread, which ends at once.
TEST(TovrikHeartbeat, DestructorWaitsForTheThread) {
    zqtest::OneSecondCamera camera;
    auto device = std::make_unique<InterfaceTovrik>();
    ASSERT_EQ(camera.Open(*device), ZQ_SUCCESS);
    camera.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.silent = true; });
    camera.Drop(true);
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.accepted >= 2; }));
    EXPECT_TRUE(device->HeartbeatRunning());
    const Clock::time_point start = Clock::now();
    device.reset();
    EXPECT_LT(Clock::now() - start, 3s);
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
}

}  // namespace
