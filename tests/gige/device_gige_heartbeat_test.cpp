// FQAPI::DeviceGige's heartbeat and reconnect threads against an emulated
// camera on loopback: what a heartbeat reads and keeps, a single failure
// that does not start a reconnect, and a reconnect in trigger mode, which
// waits for no frame.  The camera's heartbeat time-out is 200 ms (a heartbeat
// every 100 ms); every wait is on a request the camera saw, a callback or a
// log line, with a generous deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/device_gige.h"
#include "api/network/packet_ring.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using zqemu::ControlFaultKind;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr uint32_t kPrivilegeReg = 0x0A00;
constexpr uint32_t kHeartTimeReg = 0x0938;
constexpr uint32_t kLinkSpeedReg = 0x0670;
constexpr auto kLong = 30s;

// The reconnect callback's reports, in order.
class Reports {
public:
    void Bind(FQAPI::DeviceGige& device) {
        device.set_reconnect_callback(
            [this](bool connected, void* owner) {
                EXPECT_EQ(owner, this);
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(connected);
                changed_.notify_all();
            },
            this);
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return seen_.size() >= count; });
    }
    std::vector<bool> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> seen_;
};

size_t PrivilegeReads(ProfileCamera& camera, size_t mark) {
    return Only(camera.RequestsSince(mark), kReadReg, kPrivilegeReg).size();
}

TEST(DeviceGigeHeartbeat, KeepsTheValuesItReads) {
    LogCapture log;
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().WriteRegister(kHeartTimeReg, 200);
    auto device = camera.Open();
    camera.Model().WriteRegister(kLinkSpeedReg, 100);
    ASSERT_TRUE(Eventually([&] {
        unsigned int speed = 0;
        return device->get_one_param(ZQ_INT_LINK_SPEED, speed, true) && speed == 100;
    }));
    EXPECT_TRUE(log.Contains(el::Level::Warning, " linkspeed old value:"));
    EXPECT_NE(device->get_float_value(ZQ_FLOAT_DEVICE_TEMPERATURE), 0.0f);
    // The APD values come after the link speed.
    EXPECT_TRUE(Eventually([&] { return device->get_float_value(ZQ_FLOAT_APD_VOLTAGE) != 0.0f; }));
    // Each heartbeat reads the privilege (2) and then the heartbeat time-out.
    const size_t mark = camera.Mark();
    ASSERT_TRUE(Eventually([&] { return PrivilegeReads(camera, mark) >= 3; }));
    const auto requests = camera.RequestsSince(mark);
    std::vector<zqemu::ControlRecord> firsts;  // re-sends of a slow answer left out
    for (const auto& request : requests) {
        if (request.try_number == 1) {
            firsts.push_back(request);
        }
    }
    for (size_t i = 0; i + 1 < firsts.size(); ++i) {
        if (firsts[i].command == kReadReg && firsts[i].address == kPrivilegeReg) {
            EXPECT_EQ(firsts[i + 1].address, kHeartTimeReg);
        }
    }
    device->close();
    EXPECT_TRUE(log.Contains(el::Level::Warning, " heart exit"));
}

TEST(DeviceGigeHeartbeat, OneFailureStartsNoReconnect) {
    LogCapture log;
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().WriteRegister(kHeartTimeReg, 200);
    auto device = camera.Open();
    Reports reports;
    reports.Bind(*device);
    const size_t mark = camera.Mark();
    // The privilege read refused for both tries of one heartbeat (one or two
    // failed heartbeats, whatever the resend mode), then good ones again.
    camera.AddFault(kReadReg, kPrivilegeReg, ControlFaultKind::kStatus, 0x8006, 2);
    ASSERT_TRUE(Eventually([&] { return PrivilegeReads(camera, mark) >= 4; }));
    EXPECT_EQ(device->heartbeat_failures(), 0);
    EXPECT_FALSE(device->reconnecting());
    EXPECT_TRUE(reports.Seen().empty());
    EXPECT_FALSE(log.ContainsText(" Try to begin reconnect..."));
    device->close();
}

// A reconnect that a failing heartbeat starts while the device is being
// closed (the close stops the stream before it stops the heartbeat) reports
// no loss to the owner and takes nothing of the camera.
TEST(DeviceGigeHeartbeat, ReconnectStartedDuringACloseReportsNothing) {
    LogCapture log;
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    Reports reports;
    reports.Bind(*device);
    device->close();
    const size_t mark = camera.Mark();
    device->reconnect();
    EXPECT_TRUE(reports.Seen().empty());
    EXPECT_FALSE(device->reconnecting());
    EXPECT_FALSE(log.ContainsText(" Try to begin reconnect...")) << log.Dump();
    EXPECT_TRUE(camera.RequestsSince(mark).empty());
}

// While a silent camera is being reconnected, the reconnect's requests take
// turns with the application's: each request of another thread waits at
// most about one reconnect attempt for the control channel, then fails in
// its own time, however long the camera stays silent.
TEST(DeviceGigeHeartbeat, RequestsDuringAReconnectGetTheirTurn) {
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().WriteRegister(kHeartTimeReg, 200);
    auto device = camera.Open();
    Reports reports;
    reports.Bind(*device);
    camera.Model().Unplug(std::chrono::hours(1));
    ASSERT_TRUE(reports.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return device->reconnecting(); }));
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(device->set_reg(0x10000054, 1, 2000));
        const auto took = std::chrono::steady_clock::now() - start;
        // Its own 2 s, after at most one attempt of the reconnect (its reads
        // wait 2 s), with room for a loaded machine.
        EXPECT_LT(took, 8s) << "request " << i;
    }
    camera.Model().Plug();
    ASSERT_TRUE(reports.WaitFor(2));
    device->close();
}

// On both receive paths: the hold and the resume are each path's own.
class DeviceGigeHeartbeatPaths : public ::testing::TestWithParam<FQAPI::GvspReceivePath> {};

TEST_P(DeviceGigeHeartbeatPaths, ReconnectInTriggerModeWaitsForNoFrame) {
    if (GetParam() == FQAPI::GvspReceivePath::kRing && !FQAPI::PacketRing::CanOpen()) {
        GTEST_SKIP() << "no packet socket for this process (CAP_NET_RAW)";
    }
    LogCapture log;
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().WriteRegister(kHeartTimeReg, 200);
    camera.Model().WriteRegister(0x0904, 1);
    camera.Model().WriteRegister(0x10002004, 96);
    camera.Model().WriteRegister(0x10002008, 40);
    camera.Model().WriteRegister(0x10000024, 1);  // depth
    camera.Model().WriteRegister(0x10000054, 1);  // trigger mode
    auto device = camera.Open();
    device->set_stream_receive_path(GetParam());
    Reports reports;
    reports.Bind(*device);
    ASSERT_EQ(device->start_stream(), ZQ_SUCCESS);
    EXPECT_EQ(device->stream_ring_active(), GetParam() == FQAPI::GvspReceivePath::kRing);
    camera.Model().Unplug(std::chrono::hours(1));
    ASSERT_TRUE(reports.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return device->reconnecting(); }));
    camera.Model().Plug();
    ASSERT_TRUE(reports.WaitFor(2)) << log.Dump();
    EXPECT_EQ(reports.Seen(), std::vector<bool>({false, true}));
    // The thread's closing line follows the report.
    EXPECT_TRUE(
        Eventually([&] { return log.Contains(el::Level::Error, " reconnect success. current trigger_mode:1"); }));
    EXPECT_FALSE(device->reconnecting());
    // The stream was started again and its sockets receive: a trigger brings a frame.
    camera.Model().WriteRegister(0x10007044, 1);
    EXPECT_TRUE(Eventually([&] { return device->get_one_frame(1000) == ZQ_SUCCESS; })) << log.Dump();
    device->close();
}

INSTANTIATE_TEST_SUITE_P(Paths, DeviceGigeHeartbeatPaths,
                         ::testing::Values(FQAPI::GvspReceivePath::kSocket, FQAPI::GvspReceivePath::kRing),
                         [](const ::testing::TestParamInfo<FQAPI::GvspReceivePath>& info) {
                             return std::string(FQAPI::GvspReceivePathName(info.param));
                         });

}  // namespace
