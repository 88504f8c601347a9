// FqSetCameraIp and FqSetCameraProp: the checks and completions, an open
// camera's family hook, and the force IP of a camera that is not open
// against the emulator across network namespaces (it broadcasts).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/common/common_net.h"
#include "api/manager/device_manager.h"
#include "include/zq_camera_api.h"
#include "tests/manager/fake_interface.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::CameraSettings;
using FQAPI::DeviceInfo;
using FQAPI::DeviceManager;
using zqtest::FakeInterface;
using zqtest::Ip;
using zqtest::LogCapture;

// Exercises FqSetCameraIp and FqSetCameraProp from the public call down to what leaves the
// manager. Fakes registered as open cameras show which family's setter is reached and with which
// completed settings. Cameras that are merely discovered live in an emulator inside a network
// namespace, where its counters and a listener in a neighbouring network show what was sent. Those
// tests start the emulator, run a search so the manager knows the handle, make the call and then
// read the counters. The manager is shared by the whole process, so setters and registered handles
// are put back at scope end.
std::string IllegalName() { return std::string(" zq_ret:") + FqGetErrorStateString(ZQ_E_INPUT_ILLEGAL); }

// Records what reaches a family's SetCameraInfo, and answers `result`.
struct SetterProbe {
    // The installed lambda holds this, so a probe must stay where it was built and outlive the
    // calls that reach it. Two probes on one family have to end in reverse order, or the wrong
    // setter is put back.
    explicit SetterProbe(int family) : family_(family) {
        previous_ = DeviceManager::SetCameraInfoSetter(
            family, [this](FQAPI::InterfaceBase* device, const DeviceInfo&, const CameraSettings& settings) {
                devices.push_back(device);
                // The settings are copied and can be checked after the call has returned; the
                // device is kept as a bare pointer, for comparison.
                calls.push_back(settings);
                return result;
            });
    }
    ~SetterProbe() { DeviceManager::SetCameraInfoSetter(family_, previous_); }
    std::vector<FQAPI::InterfaceBase*> devices;
    std::vector<CameraSettings> calls;
    // Read at call time, so a test can change the answer between two calls.
    ZQ_STATE result = ZQ_SUCCESS;

private:
    int family_;
    FQAPI::CameraInfoSetter previous_;
};

// Registers a fake that counts as open, since its opened flag starts true; the type decides which
// family it belongs to. The returned pointer doesn't own the fake and is good only while the
// device stays registered.
FakeInterface* RegisterFake(uint64_t handle, int type) {
    auto fake = std::make_unique<FakeInterface>();
    fake->SetDeviceType(type);
    // Fetched before the move below, which leaves fake empty.
    FakeInterface* raw = fake.get();
    std::unique_ptr<FQAPI::InterfaceBase> device = std::move(fake);
    EXPECT_TRUE(DeviceManager::GetInstance().RegisterDevice(handle, device));
    return raw;
}

ZqDeviceInfo Values(const char* ip, const char* netmask, const char* gateway, const char* mac = "",
                    const char* camera_id = "", const char* serial = "") {
    // Zeroed first, so fields without a parameter here read as empty text.
    ZqDeviceInfo values{};
    FQAPI::WriteTextField(values.ip, ip);
    FQAPI::WriteTextField(values.netmask, netmask);
    FQAPI::WriteTextField(values.gateway, gateway);
    FQAPI::WriteTextField(values.mac, mac);
    FQAPI::WriteTextField(values.cameraid, camera_id);
    FQAPI::WriteTextField(values.serial_number, serial);
    return values;
}

// Runs each refused input through the public calls and checks the answer, the logged line and that
// the family setter stays untouched.
TEST(CameraSettings, ArgumentChecks) {
    // Declared before the probe and so destroyed after it: the family's own setter is back in
    // place when the fakes are closed.
    const zqtest::ForgetDevicesAtEnd forget{1, 2, 3};
    SetterProbe gige(FQAPI::kFamilyGige);
    RegisterFake(1, ZQ_DEVICE_K7);
    RegisterFake(2, ZQ_DEVICE_K5);
    RegisterFake(3, ZQ_DEVICE_P4);
    LogCapture log;
    const std::string sixteen = "192.168.100.2000";
    struct Case {
        const char* name;
        std::function<ZQ_STATE()> call;
        ZQ_STATE result;
        std::string error_line;  // empty: no Error line
    };
    // Not a netmask, because one bits follow zero bits: 255, then 0, then 255 again.
    ZqDeviceInfo bad_mask = Values("192.168.3.77", "255.0.255.0", "");
    ZqDeviceInfo no_dot = Values("1234", "", "");
    // Six characters and nine digits make 15, one short of the 16 that the expected message names.
    ZqDeviceInfo short_id = Values("192.168.3.77", "", "", "", "ZQ01AB000000001");
    // The K5 and P4 rows pass a well-formed address and expect ZQ_ERROR rather than
    // ZQ_E_INPUT_ILLEGAL, so a caller can tell a refused family from a bad argument.
    const std::vector<Case> cases = {
        {"null ip", [] { return FqSetCameraIp(1, nullptr, nullptr, nullptr); }, ZQ_E_INPUT_ILLEGAL,
         " ip illegal when FqSetCameraIp"},
        {"16-character ip", [&] { return FqSetCameraIp(1, sixteen.c_str(), nullptr, nullptr); }, ZQ_E_INPUT_ILLEGAL,
         " ip illegal when FqSetCameraIp"},
        {"16-character netmask", [&] { return FqSetCameraIp(1, "192.168.3.77", sixteen.c_str(), nullptr); },
         ZQ_E_INPUT_ILLEGAL, " netmask illegal when FqSetCameraIp"},
        {"16-character gateway", [&] { return FqSetCameraIp(1, "192.168.3.77", nullptr, sixteen.c_str()); },
         ZQ_E_INPUT_ILLEGAL, " gateway illegal when FqSetCameraIp"},
        {"null record", [] { return FqSetCameraProp(1, nullptr, nullptr, false); }, ZQ_E_INPUT_ILLEGAL, ""},
        {"invalid netmask", [&] { return FqSetCameraProp(1, &bad_mask, "x", true); }, ZQ_E_INPUT_ILLEGAL,
         "netmask not valid, input netmask:255.0.255.0" + IllegalName()},
        {"ip without a dot", [&] { return FqSetCameraProp(1, &no_dot, nullptr, false); }, ZQ_E_INPUT_ILLEGAL, ""},
        {"refused family K5", [] { return FqSetCameraIp(2, "192.168.3.77", nullptr, nullptr); }, ZQ_ERROR, ""},
        {"refused family P4", [] { return FqSetCameraIp(3, "192.168.3.77", nullptr, nullptr); }, ZQ_ERROR, ""},
        {"15-character camera id", [&] { return FqSetCameraProp(1, &short_id, nullptr, false); }, ZQ_E_INPUT_ILLEGAL,
         "cameraid length illegal 15!=16" + IllegalName()},
    };
    for (const Case& c : cases) {
        // Without this, a line logged by an earlier row could satisfy a later one: three rows
        // differ only in the word ip, netmask or gateway.
        log.Clear();
        EXPECT_EQ(c.call(), c.result) << c.name;
        // Stricter than the field's note: no captured line at all may be left, whatever its level.
        if (c.error_line.empty()) {
            EXPECT_TRUE(log.Lines().empty()) << c.name << log.Dump();
        } else {
            EXPECT_TRUE(log.Contains(el::Level::Error, c.error_line)) << c.name << log.Dump();
        }
    }
    // Handle 1 is a K7, whose settings go to this probe, so a check that let a bad value through
    // would show up here.
    EXPECT_TRUE(gige.calls.empty());
}

// Checks the routing by family and the completion of missing values, using one open fake per
// family.
TEST(CameraSettings, OpenCamerasGoToTheirFamily) {
    const zqtest::ForgetDevicesAtEnd forget{1, 2};
    SetterProbe gige(FQAPI::kFamilyGige);
    SetterProbe second(FQAPI::kFamilySecond);
    FakeInterface* gige_device = RegisterFake(1, ZQ_DEVICE_K7);
    FakeInterface* second_device = RegisterFake(2, ZQ_DEVICE_TR);

    // Empty netmask and gateway are completed; the MAC loses its separators.
    gige.result = ZQ_E_DEVICE_ERROR;
    // The address carries a port, which has to be cut off, and the MAC mixes both kinds of
    // separator.
    ZqDeviceInfo values = Values("192.168.3.77:3956", "", "", "02-5a:51:00:00:10", "ZQ01AB0000000042", "SN9");
    // The setter's error must come back unchanged; a success could also come from a path that
    // ignores its answer.
    EXPECT_EQ(FqSetCameraProp(1, &values, nullptr, false), ZQ_E_DEVICE_ERROR);
    ASSERT_EQ(gige.calls.size(), 1u);
    EXPECT_EQ(gige.devices[0], gige_device);
    const CameraSettings& sent = gige.calls[0];
    EXPECT_EQ(sent.ip, "192.168.3.77");
    EXPECT_EQ(sent.netmask, "255.255.0.0");
    EXPECT_EQ(sent.gateway, "192.168.3.1");
    EXPECT_EQ(sent.mac, "025a51000010");
    EXPECT_EQ(sent.camera_id, "ZQ01AB0000000042");
    EXPECT_EQ(sent.serial_number, "SN9");

    // Network settings only.
    gige.result = ZQ_SUCCESS;
    EXPECT_EQ(FqSetCameraIp(1, "10.1.2.3", "255.255.255.0", "10.1.2.254"), ZQ_SUCCESS);
    ASSERT_EQ(gige.calls.size(), 2u);
    // Values that were given are passed on as they are; completion is for empty ones.
    EXPECT_EQ(gige.calls[1].netmask, "255.255.255.0");
    EXPECT_EQ(gige.calls[1].gateway, "10.1.2.254");
    // FqSetCameraIp has no MAC parameter, and an empty one tells the family to expect no new MAC.
    EXPECT_TRUE(gige.calls[1].mac.empty());

    EXPECT_EQ(FqSetCameraIp(2, "10.1.2.4", nullptr, nullptr), ZQ_SUCCESS);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(second.devices[0], second_device);
    EXPECT_EQ(second.calls[0].ip, "10.1.2.4");
    // Still two: the call for handle 2 reached the second family and not this one.
    EXPECT_EQ(gige.calls.size(), 2u);
}

// Two local networks: A (10.81.0.0/24, nothing but a listener on 3956) and
// B (10.82.0.0/24, the camera at 10.82.0.10).  The camera moves to .20;
// .99 is another host of B.
struct TwoNetworks {
    // Members are initialised in declaration order, a before b. The commands below depend on it:
    // the second camera added to the lab has the interface zc1.
    explicit TwoNetworks(zqtest::NetLab& lab)
        : a(lab.AddCamera("10.81.0.1/24", "10.81.0.2/24")), b(lab.AddCamera("10.82.0.1/24", "10.82.0.10/24")) {
        // Both addresses must exist beforehand, since the emulated camera can answer only from an
        // address its namespace has.
        EXPECT_TRUE(b.MustRun({"ip", "addr", "add", "10.82.0.20/24", "dev", "zc1"}));
        EXPECT_TRUE(b.MustRun({"ip", "addr", "add", "10.82.0.99/24", "dev", "zc1"}));
    }
    // Owned by the lab, which has to outlive this struct.
    zqtest::Netns& a;
    zqtest::Netns& b;
};

// Runs a search and returns the handle of the one camera found, or 0 for any other count. Fatal
// assertions need a function returning void, so callers compare the result with ASSERT_EQ and stop
// there.
uint64_t DiscoverOne() {
    ZqDeviceInfo* list = nullptr;
    int count = 0;
    EXPECT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
    EXPECT_EQ(count, 1);
    // None left receiving while the test goes on.
    DeviceManager::GetInstance().JoinSearchThreads();
    return count == 1 ? list[0].handle : 0;
}

// The handle is the camera's MAC read as a number: 02:5a:51:82:00:10. The request bytes checked
// below are the same six.
constexpr uint64_t kCamera = 0x025a51820010;

// A force IP succeeds only through an acknowledgement from the camera's old or new address, or by
// broadcast. In every row the camera does move, so the two failing rows show that the answer
// decides, not the move.
TEST(ForceIpNetns, DecidedByTheCamerasOwnAcknowledgement) {
    zqtest::RunInNetLab(
        [](zqtest::NetLab& lab) {
            TwoNetworks nets(lab);
            struct Case {
                const char* name;
                zqemu::Route route;
                std::optional<uint32_t> from;
                ZQ_STATE result;
            };
            const Case cases[] = {
                {"from its old address", zqemu::Route::kUnicast, std::nullopt, ZQ_SUCCESS},
                {"by broadcast", zqemu::Route::kBroadcast, std::nullopt, ZQ_SUCCESS},
                {"from its new address", zqemu::Route::kUnicast, Ip("10.82.0.20"), ZQ_SUCCESS},
                {"from another host", zqemu::Route::kUnicast, Ip("10.82.0.99"), ZQ_E_NETWORK_ERROR},
                {"never", zqemu::Route::kNone, std::nullopt, ZQ_E_NETWORK_ERROR},
            };
            for (const Case& c : cases) {
                // A fresh emulator per row, because the previous camera has moved to .20 and this
                // one must start at .10 again.
                zqemu::Emulator emulator;
                zqemu::Knobs knobs;
                knobs.force_ip = c.route;
                knobs.force_ip_from = c.from;
                zqemu::CameraModel& camera =
                    emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.82.0.10"), kCamera), knobs);
                zqtest::StartIn(nets.b, emulator);
                // The search gives the manager the record from which the old address and the MAC
                // are taken.
                ASSERT_EQ(DiscoverOne(), kCamera);
                // Opened after the search has ended, so what it receives can come only from the
                // force IP.
                zqtest::PortListener other_network(nets.a, 3956);
                LogCapture log;
                const auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(FqSetCameraIp(kCamera, "10.82.0.20", "255.255.255.0", "10.82.0.1"), c.result) << c.name;
                const auto took = std::chrono::steady_clock::now() - start;
                // Each network got one request with an id of its own and the
                // camera's MAC; the first waited its second out.
                EXPECT_GE(took, 900ms) << c.name;
                // Fatal, because the next line reads the first element.
                ASSERT_EQ(other_network.Seen().size(), 1u) << c.name;
                const std::vector<uint8_t> request = other_network.Seen()[0];
                // The length field, 0x0038, announces 56 bytes; with the 8-byte GVCP header that
                // makes 64.
                ASSERT_EQ(request.size(), 64u);
                // Stops at six bytes because the next two hold the request id, which differs from
                // one request to the next.
                EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + 6),
                          (std::vector<uint8_t>{0x42, 0x01, 0x00, 0x04, 0x00, 0x38}));
                // The MAC of the target, which tells the camera in a broadcast that the request is
                // meant for it.
                EXPECT_EQ(std::vector<uint8_t>(request.begin() + 10, request.begin() + 16),
                          (std::vector<uint8_t>{0x02, 0x5a, 0x51, 0x82, 0x00, 0x10}));
                // Exactly one here as well: the camera's own network isn't asked twice.
                EXPECT_EQ(camera.GetCounters().force_ip_seen, 1u) << c.name;
                EXPECT_EQ(camera.Ip(), Ip("10.82.0.20")) << c.name;
                if (c.result == ZQ_SUCCESS) {
                    EXPECT_TRUE(log.Contains(el::Level::Warning,
                                             "BroadCastForceIp success. 10.82.0.10 => 10.82.0.20 mask:255.255.255.0 "
                                             "getway:10.82.0.1"))
                        << log.Dump();
                } else {
                    // The size of 2 counts this host's addresses, one in each network; both were
                    // tried before the call gave up.
                    EXPECT_TRUE(log.Contains(el::Level::Error,
                                             " send all broadcast forceip failed, local_ips size:2 src_ip:10.82.0.10 "
                                             "dst_ip:10.82.0.20 dst_mask:255.255.255.0 dst_getway:10.82.0.1"))
                        << log.Dump();
                }
                // Must drop back after a failure too, as searches keep their old list while a
                // force IP is counted as running.
                EXPECT_EQ(DeviceManager::GetInstance().ForceIpsRunning(), 0);
                // Frees the address and port for the emulator of the next row.
                emulator.Stop();
            }
        },
        120s);
}

// Checks that bad values are caught before the first request leaves, not halfway through the local
// networks.
TEST(ForceIpNetns, RefusedBeforeAnythingIsSent) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        TwoNetworks nets(lab);
        zqemu::Emulator emulator;
        zqemu::CameraModel& camera = emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.82.0.10"), kCamera));
        zqtest::StartIn(nets.b, emulator);
        ASSERT_EQ(DiscoverOne(), kCamera);
        zqtest::PortListener other_network(nets.a, 3956);
        LogCapture log;
        // The second local address: the first must not have sent already.
        EXPECT_EQ(FqSetCameraIp(kCamera, "10.82.0.1", "255.255.255.0", "10.82.0.1"), ZQ_E_INPUT_ILLEGAL);
        EXPECT_TRUE(log.Contains(el::Level::Error,
                                 "{-4} BroadCastForceIp camera_K7_10.82.0.10_3956 BroadCastForceIp error, modify dst "
                                 "ip:10.82.0.1 is same as local host ip:10.82.0.1"))
            << log.Dump();
        // 300 doesn't fit into one byte of an address, though the text has four parts and passes
        // the length check.
        EXPECT_EQ(FqSetCameraIp(kCamera, "10.82.0.300", "255.255.255.0", "10.82.0.1"), ZQ_E_INPUT_ILLEGAL);
        EXPECT_TRUE(log.Contains(el::Level::Error, " BroadCastForceIp failed, ip param illegal"));
        ZqDeviceInfo bad_gateway{};
        FQAPI::WriteTextField(bad_gateway.ip, "10.82.0.20");
        // The trailing dot makes this gateway invalid, while the address beside it is fine, so the
        // message must name the gateway.
        FQAPI::WriteTextField(bad_gateway.gateway, "10.82.0.1.");
        EXPECT_EQ(FqSetCameraProp(kCamera, &bad_gateway, nullptr, false), ZQ_E_INPUT_ILLEGAL);
        EXPECT_TRUE(log.Contains(el::Level::Error, " BroadCastForceIp failed, getway param illegal"));
        // A missing packet can be shown only after giving it time to arrive.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(other_network.Seen().empty());
        // The listener watches network A and this counter network B, so together they cover both
        // ways out.
        EXPECT_EQ(camera.GetCounters().force_ip_seen, 0u);
        EXPECT_EQ(DeviceManager::GetInstance().ForceIpsRunning(), 0);
        emulator.Stop();
    });
}

// A new IP that is no dotted address (empty, in a short form the resolver
// would widen, a name) is refused for every camera, open or not, of either
// family, before anything reaches the camera or its family.
TEST(ForceIpNetns, NoAddressIsRefusedForEveryCamera) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        TwoNetworks nets(lab);
        constexpr uint64_t kSecondCamera = 0x025a51820012;
        constexpr uint64_t kOpenGige = 0x025a51820077;
        constexpr uint64_t kOpenSecond = 0x025a51820078;
        // The second camera answers from an address of its own, which has to be there before the
        // emulator starts.
        ASSERT_TRUE(nets.b.MustRun({"ip", "addr", "add", "10.82.0.11/24", "dev", "zc1"}));
        zqemu::Emulator emulator;
        zqemu::CameraModel& gige = emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.82.0.10"), kCamera));
        zqemu::CameraModel& second =
            emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.82.0.11"), kSecondCamera, "TR000000012"));
        zqtest::StartIn(nets.b, emulator);
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        ASSERT_EQ(count, 2);
        DeviceManager::GetInstance().JoinSearchThreads();
        // Only the two fakes are listed; the emulated cameras are found by the search and never
        // opened.
        const zqtest::ForgetDevicesAtEnd forget{kOpenGige, kOpenSecond};
        SetterProbe gige_family(FQAPI::kFamilyGige);
        SetterProbe second_family(FQAPI::kFamilySecond);
        RegisterFake(kOpenGige, ZQ_DEVICE_K7);
        RegisterFake(kOpenSecond, ZQ_DEVICE_TR);
        zqtest::PortListener other_network(nets.a, 3956);
        // Two cameras known from the search and two open ones, with one of either family in each
        // pair.
        for (const uint64_t handle : {kCamera, kSecondCamera, kOpenGige, kOpenSecond}) {
            for (const char* ip : {"", "10.82.20", "10.82.0.020", "localhost"}) {
                EXPECT_EQ(FqSetCameraIp(handle, ip, nullptr, nullptr), ZQ_E_INPUT_ILLEGAL)
                    << std::hex << handle << " '" << ip << "'";
            }
            // Cutting the port leaves the short form 10.82.20. Netmask and gateway are valid, so
            // the address alone can be the reason for the refusal.
            ZqDeviceInfo values = Values("10.82.20:3956", "255.255.255.0", "10.82.0.254");
            EXPECT_EQ(FqSetCameraProp(handle, &values, nullptr, false), ZQ_E_INPUT_ILLEGAL) << std::hex << handle;
        }
        EXPECT_TRUE(gige_family.calls.empty());
        EXPECT_TRUE(second_family.calls.empty());
        // Each family has its own request, so the first camera is checked for force IP and the
        // second for trset.
        EXPECT_EQ(gige.GetCounters().force_ip_seen, 0u);
        EXPECT_EQ(second.GetCounters().trset_seen, 0u);
        EXPECT_TRUE(other_network.Seen().empty());
        EXPECT_EQ(gige.Ip(), Ip("10.82.0.10"));
        EXPECT_EQ(second.Ip(), Ip("10.82.0.11"));
        emulator.Stop();
    });
}

// A handle the search never found still causes a broadcast, but must not become a camera in the
// manager's list.
TEST(ForceIpNetns, UnknownHandleLeavesNoRecordBehind) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        TwoNetworks nets(lab);
        zqemu::Emulator emulator;
        emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.82.0.10"), kCamera));
        zqtest::StartIn(nets.b, emulator);
        ASSERT_EQ(DiscoverOne(), kCamera);
        zqtest::PortListener other_network(nets.a, 3956);
        // The request goes out without a known target and no acknowledgement settles it, so the
        // call ends as a network error.
        EXPECT_EQ(FqSetCameraIp(12345, "10.82.0.20", nullptr, nullptr), ZQ_E_NETWORK_ERROR);
        ASSERT_EQ(other_network.Seen().size(), 1u);
        const std::vector<uint8_t> request = other_network.Seen()[0];
        // With no record there is no MAC to send, and the number 12345 isn't turned into one: six
        // zero bytes go out.
        EXPECT_EQ(std::vector<uint8_t>(request.begin() + 10, request.begin() + 16), std::vector<uint8_t>(6, 0));
        // Looking up a handle with a map's operator[] would add an empty entry; this check would
        // catch that.
        EXPECT_EQ(DeviceManager::GetInstance().FoundDevices().count(12345), 0u);
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        DeviceManager::GetInstance().GetDevlist(&list, &count);
        EXPECT_EQ(count, 1);
        emulator.Stop();
    });
}

// Three local networks, so a force IP runs about three seconds; the test
// moves on when a request reaches a network, not after a pause.
TEST(ForceIpNetns, SearchesKeepTheirListWhileAnyForceIpRuns) {
    zqtest::RunInNetLab(
        [](zqtest::NetLab& lab) {
            zqtest::Netns& a = lab.AddCamera("10.84.0.1/24", "10.84.0.2/24");
            zqtest::Netns& b = lab.AddCamera("10.85.0.1/24", "10.85.0.2/24");
            zqtest::Netns& side = lab.AddCamera("10.82.0.1/24", "10.82.0.10/24");
            zqemu::Emulator emulator;
            zqemu::Knobs silent;
            // The camera neither answers nor moves, so both calls run through all their waits and
            // start from the same address.
            silent.force_ip = zqemu::Route::kNone;
            silent.force_ip_takes_address = false;
            zqemu::CameraModel& camera =
                emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.82.0.10"), kCamera), silent);
            zqtest::StartIn(side, emulator);
            ASSERT_EQ(DiscoverOne(), kCamera);
            // Silenced after it was found: from now on a real search would count 0, so a count of
            // 1 proves that the old list was kept.
            camera.EditKnobs([](zqemu::Knobs& k) { k.discovery = zqemu::Route::kNone; });
            zqtest::PortListener on_a(a, 3956);
            zqtest::PortListener on_b(b, 3956);
            // Until the request of the first force IP reached `local_ip`'s network.
            auto asked = [&](const std::string& local_ip) {
                if (local_ip == "10.84.0.1") {
                    return on_a.WaitFor(1, 10s);
                }
                if (local_ip == "10.85.0.1") {
                    return on_b.WaitFor(1, 10s);
                }
                // No listener watches this network, as the camera itself is there; its own counter
                // tells when the request came.
                return camera.WaitFor([&camera] { return camera.GetCounters().force_ip_seen >= 1; }, 10s);
            };
            // The test doesn't assume an order of the local addresses. It asks for the list and
            // takes the front as the first network and the back as the last.
            std::vector<std::string> locals;
            FQAPI::getLocalIpList(locals);
            ASSERT_EQ(locals.size(), 3u);

            // Two force IPs, the second started while the first waits on its last network.
            auto force = [] { return FqSetCameraIp(kCamera, "10.82.0.20", nullptr, nullptr); };
            auto first = std::async(std::launch::async, force);
            // From here the first call is known to be in progress, with about three seconds to
            // run.
            ASSERT_TRUE(asked(locals.front()));
            LogCapture log;
            ZqDeviceInfo* list = nullptr;
            int count = 0;
            ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
            EXPECT_EQ(count, 1);  // the camera no longer answers, yet the list stays
            EXPECT_TRUE(log.Contains(el::Level::Warning, " is force ip now"));
            // The first call now has about one second left and the second will need three, which
            // leaves some two seconds for the check between their ends.
            ASSERT_TRUE(asked(locals.back()));
            auto second = std::async(std::launch::async, force);
            ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(first.get(), ZQ_E_NETWORK_ERROR);
            // Shows that running calls are counted. A plain flag would have been cleared by the
            // first call to finish.
            EXPECT_EQ(DeviceManager::GetInstance().ForceIpsRunning(), 1);  // the second still runs
            ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(second.get(), ZQ_E_NETWORK_ERROR);
            EXPECT_EQ(DeviceManager::GetInstance().ForceIpsRunning(), 0);
            // With nothing running, the search is a real one again and drops the silent camera.
            ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
            EXPECT_EQ(count, 0);
            DeviceManager::GetInstance().JoinSearchThreads();
            emulator.Stop();
        },
        120s);
}

// Two force IPs at once, to two cameras that both move: each call is decided
// by its own camera's acknowledgement, which the other call's wait never
// takes.  The first camera answers while the second call already waits.
TEST(ForceIpNetns, OverlappingForceIpsEachTakeTheirOwnAcknowledgement) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.86.0.1/24", "10.86.0.10/24");
        // The second camera's current address, then the new addresses of both. This lab has a
        // single network, hence zc0.
        for (const char* address : {"10.86.0.11/24", "10.86.0.20/24", "10.86.0.21/24"}) {
            ASSERT_TRUE(side.MustRun({"ip", "addr", "add", address, "dev", "zc0"}));
        }
        constexpr uint64_t kFirst = 0x025a51860010, kSecond = 0x025a51860011;
        zqemu::Emulator emulator;
        zqemu::CameraModel& one = emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.86.0.10"), kFirst));
        zqemu::CameraModel& two = emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.86.0.11"), kSecond));
        zqtest::StartIn(side, emulator);
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        ASSERT_EQ(count, 2);
        DeviceManager::GetInstance().JoinSearchThreads();
        // Set after the search so as not to delay it. The first answer comes 400 ms after its
        // request, when the second call is already waiting; the second comes after 700 ms, still
        // within the one-second wait.
        one.EditKnobs([](zqemu::Knobs& k) { k.reply_delay = 400ms; });
        two.EditKnobs([](zqemu::Knobs& k) { k.reply_delay = 700ms; });

        LogCapture log;
        auto first = std::async(std::launch::async,
                                [] { return FqSetCameraIp(kFirst, "10.86.0.20", "255.255.255.0", "10.86.0.1"); });
        // Starting the second call only now fixes the order: the first request has arrived and its
        // answer is still held back.
        ASSERT_TRUE(one.WaitFor([&one] { return one.GetCounters().force_ip_seen >= 1; }, 10s));
        auto second = std::async(std::launch::async,
                                 [] { return FqSetCameraIp(kSecond, "10.86.0.21", "255.255.255.0", "10.86.0.1"); });
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(first.get(), ZQ_SUCCESS) << log.Dump();
        EXPECT_EQ(second.get(), ZQ_SUCCESS) << log.Dump();
        EXPECT_EQ(one.Ip(), Ip("10.86.0.20"));
        EXPECT_EQ(two.Ip(), Ip("10.86.0.21"));
        // One answer per camera, so neither success rests on a repeated request.
        EXPECT_EQ(one.GetCounters().force_ip_answered, 1u);
        EXPECT_EQ(two.GetCounters().force_ip_answered, 1u);
        EXPECT_TRUE(log.Contains(el::Level::Warning, "BroadCastForceIp success. 10.86.0.10 => 10.86.0.20"));
        EXPECT_TRUE(log.Contains(el::Level::Warning, "BroadCastForceIp success. 10.86.0.11 => 10.86.0.21"));
        EXPECT_EQ(DeviceManager::GetInstance().ForceIpsRunning(), 0);
        emulator.Stop();
    });
}

// A camera of the second family is moved by its own trset request, so a GVCP force IP must not go
// out for it.
TEST(ForceIpNetns, SecondFamilyCameraGetsTrsetNotForceIp) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        TwoNetworks nets(lab);
        zqemu::Emulator emulator;
        zqemu::CameraModel& camera =
            emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.82.0.10"), 0x025a51820012, "TR000000012"));
        zqtest::StartIn(nets.b, emulator);
        ASSERT_EQ(DiscoverOne(), 0x025a51820012u);
        // One listener for each kind of request, both in the network where the camera is not.
        zqtest::PortListener other_network(nets.a, 3956);
        zqtest::PortListener other_network_trset(nets.a, 8088);
        // Netmask and gateway are left null, which is allowed for a camera that is not open as
        // well.
        EXPECT_EQ(FqSetCameraIp(0x025a51820012, "10.82.0.20", nullptr, nullptr), ZQ_SUCCESS);
        EXPECT_EQ(camera.GetCounters().trset_seen, 1u);
        EXPECT_EQ(camera.Ip(), Ip("10.82.0.20"));
        EXPECT_TRUE(other_network.Seen().empty());
        // It left from the address through which the camera was found.
        EXPECT_TRUE(other_network_trset.Seen().empty());
        // The count has to return to 0 on this path too, or later searches would keep handing out
        // the old list.
        EXPECT_EQ(DeviceManager::GetInstance().ForceIpsRunning(), 0);
        emulator.Stop();
    });
}

}  // namespace
