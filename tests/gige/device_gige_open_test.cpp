// FQAPI::DeviceGige's open and close against an emulated camera: the
// privilege taken and released, the local address chosen, the identity read,
// the clock written, the cache loaded, the threads started and joined, and
// every failing step with its result and its line.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/device_gige.h"
#include "api/gige/gige_feature_regs.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace {

using namespace gigetest;
using zqemu::ControlFaultKind;
using zqemu::Profile;
using zqtest::LogCapture;

// Open writes 2 here to take control and close writes 0 to give it back.
constexpr uint32_t kCtrl = 0x0A00;
// Written just before kCtrl, both on open and on close, when Open is given 5 as its second
// argument. With 0 it is left alone, as PrivilegeValueZeroNeverTouchesTheSecondRegister checks.
constexpr uint32_t kPrivilege = 0x10007048;

TEST(DeviceGigeOpen, TakesThePrivilegeReadsTheCameraAndClosesAgain) {
    // Both texts are set in lower case on purpose: the device must report them in upper case.
    ProfileCamera camera(Profile::kGeneric, [](zqemu::Identity& id) {
        id.serial_number = "sn5a0002";
        id.camera_id = "zq01ab0000000002";
    });
    // The heartbeat threads are counted relative to this number, so one that exists already does
    // not upset the checks.
    const int heart_before = ThreadsNamed("zq_heart");
    auto device = camera.Open(ZQ_SUCCESS, 5);
    ASSERT_TRUE(device->is_opened());

    // The first steps: read 0x0A00, take 0x10007048 and 0x0A00, all from the local address given.
    auto requests = camera.Requests();
    // Stops the test here if there are fewer requests, since the next lines index the first three.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].command, kReadReg);
    EXPECT_EQ(requests[0].address, kCtrl);
    EXPECT_EQ(requests[1].command, kWriteReg);
    EXPECT_EQ(requests[1].address, kPrivilege);
    // The value written is 2, although Open was given 5.
    EXPECT_EQ(WrittenValue(requests[1]), 2u);
    EXPECT_EQ(requests[2].address, kCtrl);
    EXPECT_EQ(WrittenValue(requests[2]), 2u);
    for (const auto& request : requests) {
        // The recorded address is in network byte order and has to be converted before it is
        // compared.
        EXPECT_EQ(ntohl(request.from.sin_addr.s_addr), camera.HostAddress());
    }
    ASSERT_TRUE(camera.Model().Controller());
    EXPECT_EQ(camera.Model().ReadRegister(kPrivilege), 2u);

    // Who the camera is.
    const FQAPI::DeviceInfo info = *device->device_info();
    EXPECT_EQ(info.mac, "02:5a:51:a0:00:02");
    EXPECT_EQ(info.handle, kMac);
    // The same address in two parts: the first two bytes, 02:5a, are 0x025A and the last four,
    // 51:a0:00:02, are 0x51A00002.
    EXPECT_EQ(info.mac_high, 0x025Au);
    EXPECT_EQ(info.mac_low, 0x51A00002u);
    EXPECT_EQ(info.serial_number, "SN5A0002");
    EXPECT_EQ(info.camera_id, "ZQ01AB0000000002");
    EXPECT_EQ(info.device_type, 1001);
    EXPECT_EQ(info.firmware_version, "1.0.2.5_240105");
    EXPECT_EQ(info.algorithm_version, "1.2.11");
    EXPECT_EQ(info.ip, camera.CameraIp());
    EXPECT_EQ(info.local_ip, camera.HostIp());
    EXPECT_EQ(info.control_port, 3956);
    EXPECT_EQ(device->stream_channels(), 3u);
    EXPECT_TRUE(device->get_dev_flags().request_resend);

    // The host's clock, 19 characters, without a terminating zero.
    auto clock = zqemu::ReceivedClockText(camera.Model());
    ASSERT_TRUE(clock);
    EXPECT_TRUE(std::regex_match(*clock, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << *clock;
    auto clock_writes = Only(requests, kWriteMem, 0x1000B158);
    ASSERT_EQ(clock_writes.size(), 1u);
    // A GVCP memory write has an 8-byte header and a 4-byte register address before its data,
    // which makes 12; the 19 characters follow with no zero byte, 31 in all.
    EXPECT_EQ(clock_writes[0].bytes.size(), 12u + 19u);

    // The cache: every mapped register read, the commands left out.
    for (const auto& feature : FQAPI::g_featureRegMap) {
        const bool read = !Only(requests, kReadReg, feature.second).empty();
        // Checked in both directions: a mapped register that was not read fails, and so does a
        // command register that was.
        EXPECT_EQ(read, !FQAPI::IsCommandFeature(feature.first)) << feature.first;
        unsigned int value = 0;
        EXPECT_EQ(device->get_one_param(feature.first, value, true), !FQAPI::IsCommandFeature(feature.first))
            << feature.first;
    }
    unsigned int width = 0;
    EXPECT_TRUE(device->get_one_param(ZQ_INT_3D_IMAGE_WIDTH, width, true));
    EXPECT_EQ(width, 640u);

    // The two threads run, named.
    EXPECT_EQ(ThreadsNamedSettle("zq_heart", heart_before + 1), heart_before + 1);
    EXPECT_EQ(ThreadsNamedSettle("zq_h264", 1), 1);

    // The number of requests recorded so far, so that those made by close can be told from those
    // made by open.
    const size_t mark = camera.Mark();
    EXPECT_TRUE(device->close());
    EXPECT_FALSE(device->is_opened());
    EXPECT_TRUE(device->force_closed());
    EXPECT_EQ(device->control_handle(), -1);
    // The count is back where it started, so close has ended the heartbeat thread it is
    // responsible for.
    EXPECT_EQ(ThreadsNamedSettle("zq_heart", heart_before), heart_before);
    EXPECT_EQ(ThreadsNamedSettle("zq_h264", 0), 0);
    // The releases wait only 10 ms for their answers: on a loaded machine
    // the camera may record them after the close returned.
    EXPECT_TRUE(camera.Model().WaitFor([&] { return camera.Requests().size() >= mark + 2; }, kWait));
    auto releases = camera.RequestsSince(mark);
    // Exactly two requests, in the order in which the registers were taken: kPrivilege first, then
    // kCtrl.
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].address, kPrivilege);
    EXPECT_EQ(WrittenValue(releases[0]), 0u);
    EXPECT_EQ(releases[1].address, kCtrl);
    EXPECT_EQ(WrittenValue(releases[1]), 0u);
    EXPECT_FALSE(camera.Model().Controller());
    EXPECT_EQ(camera.Model().ReadRegister(kPrivilege), 0u);

    // Closed already: a line, nothing sent.
    LogCapture logs;
    // Closing twice is allowed and still returns true; the request count on the next line shows
    // that the camera heard nothing of it.
    EXPECT_TRUE(device->close());
    EXPECT_EQ(camera.Mark(), mark + 2);
    EXPECT_TRUE(logs.Contains(el::Level::Warning, " DeviceGige::close exit"));
}

TEST(DeviceGigeOpen, PrivilegeValueZeroNeverTouchesTheSecondRegister) {
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    device->close();
    // The close's release waits only 10 ms for its answer: on a loaded
    // machine the camera may record the request after the close returned.
    EXPECT_TRUE(camera.Model().WaitFor([&] { return Only(camera.Requests(), kWriteReg, kCtrl).size() == 2u; }, kWait));
    // Looks at all requests since the camera started, so it covers the open as well as the close.
    EXPECT_TRUE(Only(camera.Requests(), kWriteReg, kPrivilege).empty());
    // One write takes control and the other releases it.
    EXPECT_EQ(Only(camera.Requests(), kWriteReg, kCtrl).size(), 2u);
}

TEST(DeviceGigeOpen, SecondOpenAndBadAddressChangeNothing) {
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    const size_t mark = camera.Mark();
    int port = 7;
    // An open device answers success without repeating any step; the unchanged mark shows that not
    // one request was sent.
    EXPECT_EQ(device->open(camera.CameraIp(), port, camera.HostIp()), ZQ_SUCCESS);
    EXPECT_EQ(camera.Mark(), mark);

    LogCapture logs;
    FQAPI::DeviceGige other(ZQ_DEVICE_K5);
    // A port of -1 asks for the default, which open writes back through the reference.
    port = -1;
    // The last part, 300, does not fit in a byte, so the text is no IPv4 address.
    EXPECT_EQ(other.open("192.168.1.300", port, camera.HostIp()), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(port, 3956);  // written back also for a refused address
    EXPECT_TRUE(logs.Contains(el::Level::Error, "{-4} open 192.168.1.300Device: Open error, IP Format Error"));
    EXPECT_FALSE(other.is_opened());
    EXPECT_EQ(camera.Mark(), mark);
}

TEST(DeviceGigeOpen, ControllerElsewhereIsTakenOverWithAWarning) {
    zqemu::Knobs knobs;
    // The camera behaves as if another application had control. That earns a warning but does not
    // stop the open, and the camera has this device as its controller afterwards.
    knobs.control.privilege_held_elsewhere = true;
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    LogCapture logs;
    auto device = camera.Open();
    EXPECT_TRUE(logs.Contains(el::Level::Warning, "Control Channel Privilege == 2"));
    EXPECT_TRUE(camera.Model().Controller());
}

// One failing step per row: the result, its one line, and what the camera
// holds afterwards.
struct FailingStep {
    const char* name;
    // Together with the address, this picks the one request that the camera will refuse.
    uint16_t command;
    uint32_t address;
    // Checked twice: as the return value of open, and as the number in braces at the start of the
    // log line.
    ZQ_STATE result;
    const char* line;  // after "{code} open_dev <ip>"
    bool released;     // 0x0A00 written back to 0 (500 ms)
};

TEST(DeviceGigeOpen, EveryFailingStepHasItsResultAndLine) {
    // In the first two rows the failing write is part of taking control, so there is nothing to
    // give back. In the others control is already held, and open must release it before it returns
    // its error.
    const FailingStep rows[] = {
        {"privilege register", kWriteReg, kPrivilege, ZQ_E_CTRL_PERMISS_ERROR, " write privilege error, open failed!",
         false},
        {"control register", kWriteReg, kCtrl, ZQ_E_CTRL_PERMISS_ERROR, " write control error, open failed", false},
        {"bootstrap register", kReadReg, 0x0934, ZQ_E_GET_DEVICEINFO_ERROR, " get_device_base_info failed", true},
        {"MAC", kReadReg, 0x000C, ZQ_E_GET_DEVICEINFO_ERROR, " get_device_base_info failed", true},
        {"serial number", kReadMem, 0x00D8, ZQ_E_GET_DEVICEINFO_ERROR, " get_device_base_info failed", true},
        {"intrinsics", kReadMem, 0x10008068, ZQ_E_GET_DEVICEINFO_ERROR, " get_device_info_extend failed", true},
        {"hardware status", kReadReg, 0x10000064, ZQ_E_GET_DEVICEINFO_ERROR, " get_device_info_extend failed", true},
    };
    for (const FailingStep& row : rows) {
        SCOPED_TRACE(row.name);
        // A new camera for each row, so neither the fault nor the recorded requests carry over to
        // the next.
        ProfileCamera camera(Profile::kGeneric);
        camera.AddFault(row.command, row.address, ControlFaultKind::kStatus, 0x8006, 10);
        LogCapture logs;
        // The 5 is needed for the first row: with 0 the kPrivilege register would not be written
        // and its fault would never be met.
        auto device = camera.Open(row.result, 5);
        EXPECT_FALSE(device->is_opened());
        EXPECT_EQ(logs.Count(el::Level::Error, "open_dev"), 1) << logs.Dump();
        EXPECT_TRUE(logs.Contains(el::Level::Error,
                                  "{" + std::to_string(row.result) + "} open_dev " + camera.CameraIp() + row.line))
            << logs.Dump();
        bool released = false;
        for (const auto& write : Only(camera.Requests(), kWriteReg, kCtrl)) {
            // Taking control writes 2, so a 0 among the writes to kCtrl can come only from a
            // release.
            released = released || WrittenValue(write) == 0;
        }
        EXPECT_EQ(released, row.released);
        EXPECT_EQ(ThreadsNamedSettle("zq_h264", 0), 0);
        EXPECT_TRUE(device->close());  // closed: only its line
    }
}

TEST(DeviceGigeOpen, FailedOpenReleasesWithItsShortTimeOut) {
    // The release after a failed step waits 500 ms: an answer after 800 ms
    // is too late, and the failure is logged.
    ProfileCamera camera(Profile::kGeneric);
    // Lets open fail after it has taken control, so that it has something to release.
    camera.AddFault(kReadReg, 0x0934, ControlFaultKind::kStatus, 0x8006);
    // The skip lets the first write to kCtrl, which takes control, be answered normally. The
    // second is the release, and its answer comes after 800 ms, beyond the 500 ms wait.
    camera.AddFault(kWriteReg, kCtrl, ControlFaultKind::kDelay, 800, 1, /*skip=*/1);
    LogCapture logs;
    // The caller still gets the error of the step that failed first; the late release shows only
    // in the log.
    auto device = camera.Open(ZQ_E_GET_DEVICEINFO_ERROR);
    EXPECT_TRUE(logs.Contains(el::Level::Error,
                              camera.CameraIp() +
                                  " open success but get_device_base_info failed, release Control Channel Privilege "
                                  "(0x00000a00) error"))
        << logs.Dump();
}

TEST(DeviceGigeOpen, CloseReleasesWithOneShortTry) {
    // Retry mode (this firmware resends): a 2000 ms write would be tried ten
    // times; the 10 ms releases of close are tried once each.
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open(ZQ_SUCCESS, 5);
    // Without retry mode a single try would prove nothing, so the test insists on it first.
    ASSERT_TRUE(device->get_dev_flags().request_resend);
    // Neither release is answered, so a write that was retried would show as more than one try.
    camera.AddFault(kWriteReg, kCtrl, ControlFaultKind::kNoReply, 0, 20);
    camera.AddFault(kWriteReg, kPrivilege, ControlFaultKind::kNoReply, 0, 20);
    const size_t mark = camera.Mark();
    EXPECT_TRUE(device->close());
    auto releases = camera.RequestsSince(mark);
    // The second release goes out although the first had no answer, and close still returns true.
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].address, kPrivilege);
    EXPECT_EQ(releases[1].address, kCtrl);
    // Tries are counted per request id, since a request sent again is the same request and does
    // not add to the list above.
    EXPECT_EQ(camera.Model().ControlTries(releases[1].req_id), 1u);
    EXPECT_EQ(ThreadsNamedSettle("zq_heart", 0), 0);
}

TEST(DeviceGigeOpen, FirmwareTooNewKeepsThePrivilegeAndStartsNothing) {
    // The check below that an info line is absent would pass for nothing if info lines were not
    // written at all.
    EnableInfoLog();
    ProfileCamera camera(Profile::kW9, [](zqemu::Identity& id) { id.firmware_version = "V1.1.0_240101"; });
    LogCapture logs;
    auto device = camera.Open(ZQ_E_API_NEED_UPDATE, 0, ZQ_DEVICE_W9);
    EXPECT_FALSE(device->is_opened());
    EXPECT_TRUE(logs.Contains(el::Level::Error, " device firmware version is high, please upgrade the sdk version"));
    // LocalLoopCameraKeepsItsClock finds this line after an open that succeeds; its absence here
    // shows that the open stopped earlier.
    EXPECT_FALSE(logs.Contains(el::Level::Info, " resend req enable:"));
    EXPECT_TRUE(camera.Model().Controller());  // as the camera holds it until it lapses
    EXPECT_FALSE(zqemu::ReceivedClockText(camera.Model()));
    EXPECT_EQ(ThreadsNamedSettle("zq_heart", 0), 0);
    EXPECT_EQ(ThreadsNamedSettle("zq_h264", 0), 0);
}

TEST(DeviceGigeOpen, OldFirmwareStillOpensWithoutTheClock) {
    for (Profile profile : {Profile::kD7Old, Profile::kQ3Old}) {
        SCOPED_TRACE(zqemu::ProfileName(profile));
        EnableInfoLog();
        ProfileCamera camera(profile);
        LogCapture logs;
        auto device = camera.Open();
        // An old camera is no error: the open succeeds, but it is flagged, goes without algorithm
        // support and does not get the host's time.
        EXPECT_TRUE(device->get_dev_flags().old_firmware);
        EXPECT_FALSE(device->get_dev_flags().algorithm_support);
        EXPECT_FALSE(zqemu::ReceivedClockText(camera.Model()));
        EXPECT_TRUE(logs.Contains(el::Level::Info, " dev_ver_lower :1 num of stream channels:1")) << logs.Dump();
    }
}

TEST(DeviceGigeOpen, LocalLoopCameraKeepsItsClock) {
    EnableInfoLog();
    ProfileCamera camera(Profile::kLocalLoop);
    LogCapture logs;
    auto device = camera.Open(ZQ_SUCCESS, 0, ZQ_DEVICE_K7);
    EXPECT_EQ(device->device_info()->device_type, ZQ_DEVICE_K7);
    // The reason differs from that of old firmware: the line below reports dev_ver_lower as 0, and
    // still no clock was written.
    EXPECT_FALSE(zqemu::ReceivedClockText(camera.Model()));
    EXPECT_TRUE(logs.Contains(el::Level::Info,
                              " resend req enable:1 tcpfile transmission enable:1 avoid io result enable:1 "
                              "support_algor enable:1 support_preget imagesize :1 dev_ver_lower :0 num of stream "
                              "channels:1"))
        << logs.Dump();
}

TEST(DeviceGigeOpen, NoSocketFromAnAddressThatIsNotLocal) {
    ProfileCamera camera(Profile::kGeneric);
    LogCapture logs;
    FQAPI::DeviceGige device(ZQ_DEVICE_K5);
    int port = 3956;
    // The address belongs to no interface of this host, so the socket cannot be bound to it and
    // the open ends before its first request.
    EXPECT_EQ(device.open(camera.CameraIp(), port, "10.255.255.254"), ZQ_E_NETWORK_ERROR);
    EXPECT_TRUE(
        logs.Contains(el::Level::Error, "{-3} open_dev " + camera.CameraIp() + " udp_util_gvcp_ Connect failed"));
    EXPECT_EQ(camera.Mark(), 0u);
}

TEST(DeviceGigeOpen, NoLocalAddressInTheCamerasSubnet) {
    // The host has no address in 127.x.y (only 127.0.0.1, which is never listed).
    ProfileCamera camera(Profile::kGeneric);
    LogCapture logs;
    FQAPI::DeviceGige device(ZQ_DEVICE_K5);
    int port = 3956;
    // With an empty local address open has to look for one itself. Finding none gives ZQ_ERROR,
    // not the network error of an address that was given but cannot be used.
    EXPECT_EQ(device.open(camera.CameraIp(), port, ""), ZQ_ERROR);
    EXPECT_TRUE(logs.Contains(el::Level::Error, camera.CameraIp() + " open_dev failed, no availed localip"));
    EXPECT_EQ(camera.Mark(), 0u);
}

TEST(DeviceGigeOpen, LocalLoopTextChoosesTheLoopbackAddress) {
    // For the loopback camera the local address passed in is overruled.
    EXPECT_EQ(FQAPI::OpenLocalAddress("127.0.0.1", "192.168.1.7"), "127.0.0.1");
    EXPECT_EQ(FQAPI::OpenLocalAddress("127.0.0.10", ""), "127.0.0.1");  // a text test
    EXPECT_EQ(FQAPI::OpenLocalAddress("192.168.1.20", "192.168.1.7"), "192.168.1.7");
    // Nothing is chosen here; the empty result leaves open to search among the host's own
    // addresses.
    EXPECT_EQ(FQAPI::OpenLocalAddress("192.168.1.20", ""), "");
}

TEST(DeviceGigeOpen, CandidateAddressesBySubnetText) {
    const std::vector<std::string> locals = {"10.0.0.5", "192.168.1.7", "192.168.10.3", "192.168.1.70"};
    EXPECT_EQ(FQAPI::OpenCandidateAddresses("192.168.1.20", locals),
              (std::vector<std::string>{"192.168.1.7", "192.168.1.70"}));
    EXPECT_TRUE(FQAPI::OpenCandidateAddresses("192.168.100.20", locals).empty());
    EXPECT_TRUE(FQAPI::OpenCandidateAddresses("10.0.0.5", {}).empty());
    EXPECT_EQ(FQAPI::OpenCandidateAddresses("10.0.0.9", locals), (std::vector<std::string>{"10.0.0.5"}));
}

TEST(DeviceGigeOpen, EmptyLocalAddressTriesTheSubnetsOwn) {
    // Two local networks; the camera is on the second, and only its address is tried.
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        // A second network with no emulator in it, there only to offer a wrong local address.
        lab.AddCamera("10.62.0.1/24", "10.62.0.2/24");
        zqtest::Netns& side = lab.AddCamera("192.168.77.1/24", "192.168.77.2/24");
        // Created outside the inner block so that it lives on after the namespace has been left.
        auto emulator = std::make_unique<zqemu::Emulator>();
        zqemu::Identity id = zqemu_test::GvcpIdentity(0xC0A84D02u, kMac);  // 192.168.77.2
        {
            // A socket belongs to the network namespace it was created in, so the emulator must be
            // started inside the camera's. The block ends before the device is made, which
            // therefore works from the host's side.
            zqtest::ScopedNetns in(side);
            zqemu::AddProfileCamera(*emulator, Profile::kGeneric, id);
            emulator->Start();
        }
        FQAPI::DeviceGige device(ZQ_DEVICE_K5);
        int port = -1;
        ASSERT_EQ(device.open("192.168.77.2", port, ""), ZQ_SUCCESS);
        EXPECT_EQ(device.device_info()->local_ip, "192.168.77.1");
        auto requests = emulator->Camera(0).ControlRequests();
        // With no requests at all the loop below would pass without checking anything.
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests) {
            EXPECT_EQ(zqemu::FormatIpv4(ntohl(request.from.sin_addr.s_addr)), "192.168.77.1");
        }
        // The device closes while the emulator still runs, so its releases find a camera to answer
        // them.
        device.close();
        emulator->Stop();
    });
}

}  // namespace
