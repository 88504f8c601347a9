// FqOpenDevice, FqOpenDevice_ and FqCloseDevice through the manager's
// interface factory (scripted interfaces), with the real time-sync master.
// Opens of non-loopback cameras run in network namespaces: choosing the
// local address may ping, and the master multicasts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/callback_scope.h"
#include "api/manager/device_manager.h"
#include "api/manager/zq_globals.h"
#include "api/network/ptp.h"
#include "include/zq_camera_api.h"
#include "tests/manager/fake_interface.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/test_process.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::DeviceInfo;
using FQAPI::DeviceManager;
using FQAPI::ReadTextField;
using zqtest::FakeInterface;
using zqtest::LogCapture;

constexpr uint64_t kHandle = 0x025a51750010;
constexpr const char* kLocal = "10.75.0.1";
constexpr const char* kCameraIp = "10.75.0.10";

// Fakes outlive the test body (deleted as its family ends): their counter is
// the process's, read as a difference.
std::atomic<int> g_destroyed{0};

DeviceInfo Record(uint64_t handle, const std::string& ip, int type, int port = 3956) {
    DeviceInfo info;
    info.handle = handle;
    info.ip = ip;
    info.control_port = port;
    info.device_type = type;
    info.local_ip = kLocal;
    info.netmask = "255.255.255.0";
    info.serial_number = "SN" + std::to_string(handle & 0xFF);
    info.camera_id = "ZQ01AB00000000" + std::to_string(10 + (handle & 0x3F));
    info.mac = "02:5a:51:75:00:10";
    info.firmware_version = "V9.9";
    return info;
}

// The interface factory for a test: every new interface is a closed fake
// that reports `reports` (by the camera IP it is opened with) after opening.
class FakeFamily {
public:
    FakeFamily() {
        DeviceManager::SetInterfaceFactory([this](ZQ_DEVICE_TYPE type) -> std::unique_ptr<FQAPI::InterfaceBase> {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(type);
            if (refuse_all) {
                return nullptr;
            }
            auto fake = std::make_unique<FakeInterface>(&g_destroyed);
            fake->opened.store(false);
            fake->SetDeviceType(type);
            fake->SetName("fake_" + std::to_string(type));
            FakeInterface* raw = fake.get();
            fake->on_open = [this, raw] {
                std::function<void(FakeInterface&)> run;
                {
                    std::lock_guard<std::mutex> inner(mutex_);
                    auto calls = raw->Calls();
                    const std::string& call = calls.back();  // OpenDevice(ip,...)
                    for (const auto& [ip, record] : reports) {
                        if (call.rfind("OpenDevice(" + ip + ",", 0) == 0) {
                            raw->device_info = record;
                        }
                    }
                    run = script;
                }
                if (run) {
                    run(*raw);
                }
            };
            made_.push_back(raw);
            return fake;
        });
    }
    ~FakeFamily() {
        DeviceManager::SetInterfaceFactory(nullptr);
        zqtest::ForgetDevicesAtEnd forget{};
        for (const auto& [ip, record] : reports) {
            forget.Add(record.handle);
        }
    }

    std::vector<ZQ_DEVICE_TYPE> Asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    // Valid only while the manager keeps the interface (open or parked).
    FakeInterface* Made(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return index < made_.size() ? made_[index] : nullptr;
    }

    std::map<std::string, DeviceInfo> reports;   // camera IP -> record reported after the open
    std::function<void(FakeInterface&)> script;  // runs inside each OpenDevice
    bool refuse_all = false;

private:
    std::mutex mutex_;
    std::vector<ZQ_DEVICE_TYPE> asked_;
    std::vector<FakeInterface*> made_;
};

void SetFound(std::initializer_list<DeviceInfo> records) {
    std::map<uint64_t, DeviceInfo> found;
    for (const DeviceInfo& record : records) {
        found[record.handle] = record;
    }
    DeviceManager::GetInstance().SetFoundDevices(found);
}

// One local network, the fake family, and the camera at 10.75.0.10 as the
// last search found it.
struct OneCamera {
    explicit OneCamera(zqtest::NetLab& lab) : record(Record(kHandle, kCameraIp, ZQ_DEVICE_K7)) {
        lab.AddCamera("10.75.0.1/24", "10.75.0.2/24");
        family.reports[kCameraIp] = record;
        SetFound({record});
    }
    FakeFamily family;
    DeviceInfo record;
};

TEST(OpenNetns, EachModeReachesTheInterfaceAndTheMasterRunsUntilClose) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the process's first open sets up the log and the GPU
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        ASSERT_FALSE(FQAPI::LogSetupDone());
        ASSERT_FALSE(FQAPI::GpuSetupDone());
        OneCamera camera(lab);
        FakeFamily& family = camera.family;
        struct Case {
            ZQ_OPEN_MODE mode;
            const char* param;
        };
        const Case cases[] = {{OPEN_BY_INDEX, "0"},
                              {OPEN_BY_IP, "10.75.0.10"},
                              {OPEN_BY_IP, "10.75.0.10:1234"},
                              {OPEN_BY_SN, "SN16"},
                              {OPEN_BY_ID, "ZQ01AB000026"}};
        size_t made = 0;
        for (const Case& c : cases) {
            uint64_t handle = 0;
            ZqDeviceInfo info{};
            ASSERT_EQ(FqOpenDevice(c.mode, c.param, &handle, &info), ZQ_SUCCESS) << c.param;
            EXPECT_EQ(handle, kHandle);
            EXPECT_EQ(ReadTextField(info.ip), "10.75.0.10:3956");
            EXPECT_EQ(FQAPI::GetGlobalLastError(), "success, no error.");
            FakeInterface* fake = family.Made(made++);
            ASSERT_NE(fake, nullptr);
            EXPECT_EQ(fake->Calls().at(0), "OpenDevice(10.75.0.10,3956,1005,10.75.0.1,0,0)") << c.param;
            std::shared_ptr<Ptp> master = DeviceManager::GetInstance().GetPtpServer(kLocal);
            ASSERT_NE(master, nullptr);
            EXPECT_TRUE(master->running());
            LogCapture logs;
            EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
            EXPECT_EQ(fake->closes.load(), 1);
            EXPECT_FALSE(master->running());
            EXPECT_EQ(DeviceManager::GetInstance().GetPtpServer(kLocal), nullptr);
            // The close stopped the master once; its destructor finds nothing left to stop.
            master.reset();
            EXPECT_EQ(logs.Count(el::Level::Error, "work_thread_"), 0) << logs.Dump();
        }
        // The first open set the defaults the application had not set.
        EXPECT_TRUE(FQAPI::LogSetupDone());
        EXPECT_TRUE(FQAPI::GpuSetupDone());
        EXPECT_EQ(DeviceManager::GetInstance().ParkedCount(), 5u);
        EXPECT_EQ(DeviceManager::GetInstance().OpenCount(), 0u);
    });
}

TEST(OpenNetns, ResultsAndLastErrorTexts) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        lab.AddCamera("10.75.0.1/24", "10.75.0.2/24");
        FakeFamily family;
        const DeviceInfo gige = Record(kHandle, kCameraIp, ZQ_DEVICE_K7);
        const DeviceInfo far = Record(kHandle + 1, "10.99.0.10", ZQ_DEVICE_K7);
        const DeviceInfo refused = Record(kHandle + 2, "10.75.0.12", ZQ_DEVICE_W8);
        family.reports[kCameraIp] = gige;
        struct Case {
            const char* name;
            std::vector<DeviceInfo> found;
            std::function<ZQ_STATE(uint64_t*, ZqDeviceInfo*)> call;
            std::function<void(FakeInterface&)> script;
            ZQ_STATE result;
            std::string last_error;
            size_t interfaces_made;
        };
        const auto by_index = [](const char* param) {
            return [param](uint64_t* h, ZqDeviceInfo* i) { return FqOpenDevice(OPEN_BY_INDEX, param, h, i); };
        };
        const auto direct = [](const char* address, ZQ_DEVICE_TYPE type) {
            return [address, type](uint64_t* h, ZqDeviceInfo* i) { return FqOpenDevice_(address, type, h, i); };
        };
        const std::vector<Case> cases = {
            {"null param",
             {gige},
             [](uint64_t* h, ZqDeviceInfo* i) { return FqOpenDevice(OPEN_BY_IP, nullptr, h, i); },
             nullptr,
             ZQ_E_INPUT_ILLEGAL,
             "input param illegal",
             0},
            {"null handle",
             {gige},
             [](uint64_t*, ZqDeviceInfo* i) { return FqOpenDevice(OPEN_BY_INDEX, "0", nullptr, i); },
             nullptr,
             ZQ_E_INPUT_ILLEGAL,
             "input param illegal",
             0},
            {"empty list", {}, by_index("0"), nullptr, ZQ_E_DEVICE_NOT_FOUND, " not found any device", 0},
            {"index 1 of one", {gige}, by_index("1"), nullptr, ZQ_E_INPUT_ILLEGAL, "Not Found Matched Device 1", 0},
            {"index -1", {gige}, by_index("-1"), nullptr, ZQ_E_INPUT_ILLEGAL, "Not Found Matched Device -1", 0},
            {"unknown mode",
             {gige},
             [](uint64_t* h, ZqDeviceInfo* i) { return FqOpenDevice(static_cast<ZQ_OPEN_MODE>(9), "0", h, i); },
             nullptr,
             ZQ_E_INPUT_ILLEGAL,
             "Not Found Matched Device 0",
             0},
            {"unreachable", {far}, by_index("0"), nullptr, ZQ_E_IPAPPDR_UNREACHABLE_ERROR, "success, no error.", 0},
            {"refused type", {refused}, by_index("0"), nullptr, ZQ_ERROR, "success, no error.", 0},
            {"open fails",
             {gige},
             by_index("0"),
             [](FakeInterface& f) {
                 f.open_result = ZQ_E_CTRL_PERMISS_ERROR;
                 f.SetLastErrorText("Open failed: privilege");
             },
             ZQ_E_CTRL_PERMISS_ERROR,
             "Open failed: privilege",
             1},
            {"no record after open",
             {gige},
             by_index("0"),
             [](FakeInterface& f) {
                 f.device_info.reset();
                 f.SetLastErrorText("dev not open!!");
             },
             ZQ_E_GET_DEVICEINFO_ERROR,
             "dev not open!!",
             1},
            {"null address", {gige}, direct(nullptr, ZQ_DEVICE_K7), nullptr, ZQ_ERROR, "input param illegal", 0},
            {"list empty, type 0",
             {},
             direct(kCameraIp, static_cast<ZQ_DEVICE_TYPE>(0)),
             nullptr,
             ZQ_E_INPUT_ILLEGAL,
             "input param illegal",
             0},
            {"port not a number",
             {gige},
             direct("10.75.0.10:39x6", ZQ_DEVICE_K7),
             nullptr,
             ZQ_E_INPUT_ILLEGAL,
             "input param illegal",
             0},
            {"port out of range",
             {gige},
             direct("10.75.0.10:99999999999", ZQ_DEVICE_K7),
             nullptr,
             ZQ_E_INPUT_ILLEGAL,
             "input param illegal",
             0},
        };
        size_t made = 0;
        for (const Case& c : cases) {
            std::map<uint64_t, DeviceInfo> found;
            for (const DeviceInfo& record : c.found) {
                found[record.handle] = record;
            }
            DeviceManager::GetInstance().SetFoundDevices(found);
            family.script = c.script;
            const int destroyed_before = g_destroyed.load();
            uint64_t handle = 123;
            ZqDeviceInfo info{};
            info.dev_type = 77;
            EXPECT_EQ(c.call(&handle, &info), c.result) << c.name;
            EXPECT_EQ(FQAPI::GetGlobalLastError(), c.last_error) << c.name;
            EXPECT_EQ(handle, 123u) << c.name;
            EXPECT_EQ(info.dev_type, 77) << c.name;
            made += c.interfaces_made;
            EXPECT_EQ(family.Asked().size(), made) << c.name;
            // A failed open leaves nothing behind.
            EXPECT_EQ(g_destroyed.load() - destroyed_before, static_cast<int>(c.interfaces_made)) << c.name;
            EXPECT_EQ(DeviceManager::GetInstance().OpenCount(), 0u) << c.name;
            EXPECT_EQ(DeviceManager::GetInstance().GetPtpServer(kLocal), nullptr) << c.name;
        }
    });
}

TEST(OpenNetns, WarningResultAndMissingFamily) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        OneCamera camera(lab);
        FakeFamily& family = camera.family;
        // 25: open and registered, yet neither handle nor record written.
        family.script = [](FakeInterface& f) {
            f.open_result = ZQ_W_LOAD_DATAPROCESSLIB_ERROR;
            f.open_opens = false;
        };
        uint64_t handle = 5;
        ZqDeviceInfo info{};
        EXPECT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_W_LOAD_DATAPROCESSLIB_ERROR);
        EXPECT_EQ(handle, 5u);
        EXPECT_EQ(info.handle, 0u);
        EXPECT_EQ(DeviceManager::GetInstance().OpenCount(), 1u);
        EXPECT_NE(DeviceManager::GetInstance().GetPtpServer(kLocal), nullptr);
        EXPECT_EQ(FqCloseDevice(kHandle), ZQ_SUCCESS);
        EXPECT_EQ(DeviceManager::GetInstance().ParkedCount(), 1u);

        // No interface for the type (a family that is not built in).
        family.refuse_all = true;
        EXPECT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_E_NOT_SUPPORT);
        EXPECT_EQ(FQAPI::GetGlobalLastError(), "no device interface for type 1005");
    });
}

TEST(OpenNetns, ReopenAndAlreadyOpen) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        OneCamera camera(lab);
        FakeFamily& family = camera.family;
        FqSetInfoOutput(0, false, "", 0);
        LogCapture log;
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_SUCCESS);
        std::shared_ptr<Ptp> master = DeviceManager::GetInstance().GetPtpServer(kLocal);
        ASSERT_NE(master, nullptr);
        EXPECT_EQ(log.Count(el::Level::Warning,
                            "OpenDev success, device string id:camera_K7_10.75.0.10_3956_2586936934416_"
                            "ZQ01AB0000000026 device version:V9.9"),
                  1)
            << log.Dump();
        EXPECT_TRUE(log.Contains(el::Level::Info,
                                 "begin OpenDev device ip:10.75.0.10, device port:3956, device type:1005 use "
                                 "localip:10.75.0.1"))
            << log.Dump();

        // Open again: the same interface, nothing new.
        ZqDeviceInfo again{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_IP, kCameraIp, &handle, &again), ZQ_SUCCESS);
        EXPECT_EQ(ReadTextField(again.ip), "10.75.0.10:3956");
        EXPECT_EQ(family.Asked().size(), 1u);
        EXPECT_EQ(DeviceManager::GetInstance().GetPtpServer(kLocal), master);
        EXPECT_EQ(log.Count(el::Level::Warning, " success, device string id:"), 1);
        EXPECT_TRUE(log.Contains(el::Level::Warning,
                                 "OpenDev success, device has opened before, devuniqueid:2586936934416, "
                                 "devstringid:camera_K7_10.75.0.10_3956"));

        // Registered but no longer open: the same object opens again.
        FakeInterface* fake = family.Made(0);
        fake->opened.store(false);
        ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(family.Asked().size(), 1u);
        EXPECT_EQ(fake->Calls().size(), 2u);
        EXPECT_TRUE(
            log.Contains(el::Level::Warning, "Find device, reopen it ok, device string id:camera_K7_10.75.0.10_3956"));
        fake->opened.store(false);
        fake->open_result = ZQ_E_DEVICE_ERROR;
        fake->SetLastErrorText("camera refused");
        family.script = nullptr;
        fake->on_open = nullptr;
        EXPECT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_E_DEVICE_ERROR);
        EXPECT_EQ(FQAPI::GetGlobalLastError(), "camera refused");
        EXPECT_TRUE(log.Contains(el::Level::Error,
                                 "Find device, reopen it failed, err:camera refused device string "
                                 "id:camera_K7_10.75.0.10_3956"));
        EXPECT_EQ(DeviceManager::GetInstance().GetDevice(kHandle).get(), fake);
        // The master logs from its thread: stopped before the capture ends.
        EXPECT_EQ(FqCloseDevice(kHandle), ZQ_SUCCESS);
    });
}

TEST(OpenNetns, CamerasOfOneLocalAddressShareOneMaster) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        lab.AddCamera("10.75.0.1/24", "10.75.0.2/24");
        FakeFamily family;
        const DeviceInfo a = Record(kHandle, kCameraIp, ZQ_DEVICE_K7);
        const DeviceInfo b = Record(kHandle + 1, "10.75.0.11", ZQ_DEVICE_K7);
        const DeviceInfo c = Record(kHandle + 2, "10.75.0.12", ZQ_DEVICE_K7);
        family.reports = {{a.ip, a}, {b.ip, b}, {c.ip, c}};
        SetFound({a, b, c});
        DeviceManager& manager = DeviceManager::GetInstance();
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_IP, a.ip.c_str(), &handle, &info), ZQ_SUCCESS);
        std::shared_ptr<Ptp> first = manager.GetPtpServer(kLocal);
        ASSERT_EQ(FqOpenDevice(OPEN_BY_IP, b.ip.c_str(), &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(manager.GetPtpServer(kLocal), first);
        EXPECT_EQ(FqCloseDevice(a.handle), ZQ_SUCCESS);
        EXPECT_EQ(manager.GetPtpServer(kLocal), nullptr);  // also while b stays open
        ASSERT_EQ(FqOpenDevice(OPEN_BY_IP, b.ip.c_str(), &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(manager.GetPtpServer(kLocal), nullptr);  // already open: nothing restarts
        ASSERT_EQ(FqOpenDevice(OPEN_BY_IP, c.ip.c_str(), &handle, &info), ZQ_SUCCESS);
        std::shared_ptr<Ptp> second = manager.GetPtpServer(kLocal);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(second, first);
        EXPECT_TRUE(second->running());
    });
}

// The address an application hands FqOpenDevice_ straight out of the device
// list names the camera it named at the call, although the open rewrites
// that list (here with a camera a later search found ahead of it).
TEST(OpenNetns, AnAddressTakenFromTheListOpensThatCamera) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        lab.AddCamera("10.75.0.1/24", "10.75.0.2/24");
        FakeFamily family;
        const DeviceInfo listed = Record(kHandle, kCameraIp, ZQ_DEVICE_K7);
        const DeviceInfo ahead = Record(kHandle - 1, "10.75.0.11", ZQ_DEVICE_K7);
        family.reports = {{listed.ip, listed}, {ahead.ip, ahead}};
        SetFound({listed});
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        DeviceManager::GetInstance().GetDevlist(&list, &count);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(ReadTextField(list[0].ip), "10.75.0.10:3956");
        SetFound({listed, ahead});
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice_(list[0].ip, static_cast<ZQ_DEVICE_TYPE>(0), &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(handle, kHandle);
        ASSERT_NE(family.Made(0), nullptr);
        EXPECT_EQ(family.Made(0)->Calls().at(0).rfind("OpenDevice(10.75.0.10,3956,", 0), 0u)
            << family.Made(0)->Calls().at(0);
    });
}

TEST(OpenNetns, PrivilegeGoesToTheInterfaceAndStartsNoMaster) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        OneCamera camera(lab);
        FakeFamily& family = camera.family;
        const int privilege = 0x5A5A0003;
        DeviceManager::GetInstance().SetPrivilege(kHandle, privilege);
        LogCapture log;
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(family.Made(0)->Calls().at(0),
                  "OpenDevice(10.75.0.10,3956,1005,10.75.0.1,0," + std::to_string(privilege) + ")");
        EXPECT_EQ(DeviceManager::GetInstance().GetPtpServer(kLocal), nullptr);
        EXPECT_TRUE(log.Contains(el::Level::Warning,
                                 " Don't start ptp server, current open with privilege, authority:(set, low 16 "
                                 "bits 0x0003)"))
            << log.Dump();
        EXPECT_FALSE(log.ContainsText(std::to_string(privilege)));
    });
}

TEST(OpenNetns, ConcurrentFirstOpensKeepOneInterface) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        OneCamera camera(lab);
        FakeFamily& family = camera.family;
        // Both opens wait inside OpenDevice until the other is there too.
        std::mutex mutex;
        std::condition_variable both;
        int inside = 0;
        family.script = [&](FakeInterface&) {
            std::unique_lock<std::mutex> lock(mutex);
            ++inside;
            both.notify_all();
            both.wait_for(lock, 5s, [&] { return inside >= 2; });
        };
        // The defaults of a first open are made here, not by both at once.
        FqSetGpuEnable(false);
        FqSetInfoOutput(1, false, "", 0);
        const int destroyed_before = g_destroyed.load();
        auto open = [] {
            uint64_t handle = 0;
            ZqDeviceInfo info{};
            const ZQ_STATE result = FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info);
            return std::make_pair(result, handle);
        };
        auto one = std::async(std::launch::async, open);
        auto two = std::async(std::launch::async, open);
        ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(two.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(one.get(), std::make_pair(ZQ_SUCCESS, kHandle));
        EXPECT_EQ(two.get(), std::make_pair(ZQ_SUCCESS, kHandle));
        EXPECT_EQ(inside, 2);
        EXPECT_EQ(family.Asked().size(), 2u);
        EXPECT_EQ(DeviceManager::GetInstance().OpenCount(), 1u);
        EXPECT_EQ(g_destroyed.load() - destroyed_before, 1);  // the loser, closed and deleted
        FakeInterface* kept = static_cast<FakeInterface*>(DeviceManager::GetInstance().GetDevice(kHandle).get());
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->closes.load(), 0);
        EXPECT_NE(DeviceManager::GetInstance().GetPtpServer(kLocal), nullptr);
    });
}

// An open and a close of one handle that overlap end as one of them after
// the other: never with the camera open in an interface no call reaches.
// Each case runs the one inside the other (as a status report made by the
// close, or a callback during the open, would).
enum class Overlap { kOpenInsideTheClose, kCloseInsideAReopen };

void OverlapLeavesTheHandleReachable(Overlap overlap) {
    zqtest::RunInNetLab([overlap](zqtest::NetLab& lab) {
        OneCamera camera(lab);
        FakeFamily& family = camera.family;
        DeviceManager& manager = DeviceManager::GetInstance();
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_SUCCESS);
        FakeInterface* first = family.Made(0);
        ASSERT_NE(first, nullptr);

        ZQ_STATE inner_result = ZQ_ERROR;
        uint64_t inner_handle = 0;
        bool inner_done = false;  // each case runs its inner call once
        if (overlap == Overlap::kOpenInsideTheClose) {
            first->on_close = [&] {
                if (!inner_done) {
                    inner_done = true;
                    ZqDeviceInfo again{};
                    inner_result = FqOpenDevice(OPEN_BY_INDEX, "0", &inner_handle, &again);
                }
            };
            EXPECT_EQ(FqCloseDevice(kHandle), ZQ_SUCCESS);
        } else {
            // Registered, no longer open: the next open reopens it, and
            // a close lands while it does.
            first->opened.store(false);
            family.script = [&](FakeInterface&) {
                if (!inner_done) {
                    inner_done = true;
                    inner_result = FqCloseDevice(kHandle);
                }
            };
            inner_handle = kHandle;
            ZqDeviceInfo again{};
            ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &again), ZQ_SUCCESS);
            EXPECT_EQ(handle, kHandle);
        }
        EXPECT_EQ(inner_result, ZQ_SUCCESS);
        EXPECT_EQ(inner_handle, kHandle);
        // The open came last: the handle reaches an open interface, and
        // the one the close took is closed.
        const FQAPI::DeviceRef registered = manager.GetDevice(kHandle);
        ASSERT_TRUE(registered);
        EXPECT_TRUE(registered->IsOpened());
        EXPECT_NE(registered.get(), first);
        EXPECT_FALSE(first->IsOpened());
        EXPECT_EQ(manager.OpenCount(), 1u);
        EXPECT_EQ(family.Asked().size(), 2u);
        const std::shared_ptr<Ptp> master = manager.GetPtpServer(kLocal);
        ASSERT_NE(master, nullptr);
        EXPECT_TRUE(master->running());
    });
}

TEST(OpenNetns, AnOpenInsideACloseOfItsHandleLeavesItReachable) {
    OverlapLeavesTheHandleReachable(Overlap::kOpenInsideTheClose);
}

TEST(OpenNetns, ACloseInsideAReopenOfItsHandleLeavesItReachable) {
    OverlapLeavesTheHandleReachable(Overlap::kCloseInsideAReopen);
}

// An open by IP with an empty list first searches that address: both
// families answer the one unconnected socket, from 3956 and from 8088.
TEST(OpenNetns, ByIpSearchesTheAddressWhenTheListIsEmpty) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.77.0.1/24", "10.77.0.10/24");
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.77.0.12/24", "dev", "zc0"}));
        zqemu::Emulator emulator;
        zqemu::CameraModel& gvcp =
            emulator.AddCamera(zqemu_test::GvcpIdentity(zqtest::Ip("10.77.0.10"), 0x025a51770010));
        zqemu::CameraModel& second =
            emulator.AddCamera(zqemu_test::SecondIdentity(zqtest::Ip("10.77.0.12"), 0x025a51770012, "TR000000012"));
        zqtest::StartIn(side, emulator);
        FakeFamily family;
        family.reports["10.77.0.12"] = Record(0x025a51770012, "10.77.0.12", ZQ_DEVICE_TR, 8088);
        family.reports["10.77.0.10"] = Record(0x025a51770010, "10.77.0.10", ZQ_DEVICE_K7);
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_IP, "10.77.0.12:8088", &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(handle, 0x025a51770012u);
        EXPECT_EQ(family.Asked(), std::vector<ZQ_DEVICE_TYPE>{ZQ_DEVICE_TR});
        EXPECT_EQ(family.Made(0)->Calls().at(0), "OpenDevice(10.77.0.12,8088,5001,10.77.0.1,0,0)");
        // The second family's identity hook follows its open.
        EXPECT_EQ(family.Made(0)->Calls().at(1),
                  "SetDeviceInfo(TR000000012,025a51770012," + std::to_string(0x025a51770012) + ")");
        EXPECT_EQ(second.GetCounters().trget_seen, 1u);
        // Aimed at .12: the camera at .10 heard nothing.
        EXPECT_EQ(gvcp.GetCounters().discovery_seen, 0u);
        EXPECT_EQ(DeviceManager::GetInstance().FoundDevices().size(), 1u);

        // The list is not empty now: an open by IP of .10 does not search and
        // finds nothing; a fresh list searches one GVCP request only.
        EXPECT_EQ(FqOpenDevice(OPEN_BY_IP, "10.77.0.10", &handle, &info), ZQ_E_INPUT_ILLEGAL);
        DeviceManager::GetInstance().SetFoundDevices({});
        ASSERT_EQ(FqOpenDevice(OPEN_BY_IP, "10.77.0.10", &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(handle, 0x025a51770010u);
        EXPECT_EQ(gvcp.GetCounters().discovery_seen, 1u);
        DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

// The local-loop camera needs no namespace: no search, no master.
TEST(Open, LocalLoopCamera) {
    FakeFamily family;
    DeviceInfo loop = Record(77, "127.0.0.1", ZQ_DEVICE_K7, 9800);
    family.reports["127.0.0.1"] = loop;
    uint64_t handle = 0;
    ZqDeviceInfo info{};
    ASSERT_EQ(FqOpenDevice(OPEN_BY_SN, "x127.0.0.1y", &handle, &info), ZQ_SUCCESS);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(family.Asked(), std::vector<ZQ_DEVICE_TYPE>{ZQ_DEVICE_K7});
    EXPECT_EQ(family.Made(0)->Calls().at(0), "OpenDevice(127.0.0.1,9800,1005,127.0.0.1,0,0)");
    EXPECT_EQ(DeviceManager::GetInstance().GetPtpServer("127.0.0.1"), nullptr);
    EXPECT_EQ(FqCloseDevice(77), ZQ_SUCCESS);

    // FqOpenDevice_ of 127.0.0.1 and type 0 takes the record at 127.0.0.1:9800.
    DeviceInfo listed = loop;
    listed.device_type = ZQ_DEVICE_D7Oze;
    SetFound({listed});
    ASSERT_EQ(FqOpenDevice_("127.0.0.1", static_cast<ZQ_DEVICE_TYPE>(0), &handle, &info), ZQ_SUCCESS);
    EXPECT_EQ(family.Asked().back(), ZQ_DEVICE_D7Oze);
    EXPECT_EQ(family.Made(1)->Calls().at(0), "OpenDevice(127.0.0.1,9800,1003,127.0.0.1,0,0)");
}

// A camera the last list lacks is still found open by its address: a
// second open answers with its interface and sends nothing to the camera.
// Opened by an address no interface has, it gets its own, also when another
// camera's interface is registered under handle 0.
TEST(Open, AnOpenCameraTheListLacksIsFoundByItsAddress) {
    FakeFamily family;
    // As a GigE interface reports itself: control port 3956 whatever the address said.
    family.reports["127.0.0.1"] = Record(77, "127.0.0.1", ZQ_DEVICE_K7, 3956);
    DeviceManager& manager = DeviceManager::GetInstance();
    uint64_t handle = 0;
    ZqDeviceInfo info{};
    ASSERT_EQ(FqOpenDevice(OPEN_BY_SN, "127.0.0.1", &handle, &info), ZQ_SUCCESS);
    ASSERT_EQ(handle, 77u);
    for (const char* address : {"127.0.0.1", "127.0.0.1:3956"}) {
        handle = 0;
        EXPECT_EQ(FqOpenDevice_(address, ZQ_DEVICE_K7, &handle, &info), ZQ_SUCCESS) << address;
        EXPECT_EQ(handle, 77u) << address;
    }
    EXPECT_EQ(family.Asked().size(), 1u);
    EXPECT_EQ(family.Made(0)->Calls(), std::vector<std::string>{"OpenDevice(127.0.0.1,9800,1005,127.0.0.1,0,0)"});

    auto other = std::make_unique<FakeInterface>();
    other->SetDeviceType(ZQ_DEVICE_TR);
    other->device_info = Record(0, "10.9.9.9", ZQ_DEVICE_TR, 8088);
    std::unique_ptr<FQAPI::InterfaceBase> registered = std::move(other);
    ASSERT_TRUE(manager.RegisterDevice(0, registered));
    zqtest::ForgetDevicesAtEnd forget{0};
    ASSERT_EQ(FqCloseDevice(77), ZQ_SUCCESS);
    handle = 0;
    ASSERT_EQ(FqOpenDevice_("127.0.0.1", ZQ_DEVICE_K7, &handle, &info), ZQ_SUCCESS);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(family.Asked().size(), 2u);
}

// Second-family cameras opened by their addresses without a search all
// take handle 0: the first one keeps it, and the open of another camera
// fails instead of answering with the first one's handle and record; its
// interface is closed again, and the first camera stays open.
TEST(Open, AnUnlistedCameraDoesNotTakeTheHandleOfAnother) {
    FakeFamily family;
    family.reports["127.0.0.2"] = Record(0, "127.0.0.2", ZQ_DEVICE_TR, 8088);
    family.reports["127.0.0.3"] = Record(0, "127.0.0.3", ZQ_DEVICE_TR, 8088);
    DeviceManager::GetInstance().SetFoundDevices({});
    uint64_t handle = 99;
    ZqDeviceInfo info{};
    ASSERT_EQ(FqOpenDevice_("127.0.0.2:8088", ZQ_DEVICE_TR, &handle, &info), ZQ_SUCCESS);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ReadTextField(info.ip), "127.0.0.2:8088");

    const int destroyed_before = g_destroyed.load();
    uint64_t other = 99;
    ZqDeviceInfo other_info{};
    EXPECT_EQ(FqOpenDevice_("127.0.0.3:8088", ZQ_DEVICE_TR, &other, &other_info), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_EQ(other, 99u);
    EXPECT_EQ(ReadTextField(other_info.ip), "");
    EXPECT_EQ(FQAPI::GetGlobalLastError(),
              "handle 0 is taken by the open camera 127.0.0.2:8088: list the cameras before opening 127.0.0.3:8088");
    EXPECT_EQ(family.Asked().size(), 2u);
    EXPECT_EQ(g_destroyed.load(), destroyed_before + 1) << "the second interface is not kept";
    // The same camera again is the open one, as for any camera open before.
    ASSERT_EQ(FqOpenDevice_("127.0.0.2:8088", ZQ_DEVICE_TR, &handle, &info), ZQ_SUCCESS);
    EXPECT_EQ(ReadTextField(info.ip), "127.0.0.2:8088");
    EXPECT_EQ(family.Asked().size(), 2u);
    const FQAPI::DeviceRef first = DeviceManager::GetInstance().GetDevice(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), family.Made(0));
    EXPECT_TRUE(first->IsOpened());
    zqtest::ForgetDevicesAtEnd forget{0};
}

// A close leaves the open table before it waits for the interface: while a
// call of another thread keeps the second-family interface busy (a frame the
// camera never answers, up to 4 s), the close is under way, and a call made
// on the handle meanwhile is refused at once (an application thread that
// keeps calling would otherwise hold the close off for as long as it calls).
TEST(CloseNetns, ACallMadeWhileTheCloseWaitsIsRefusedAtOnce) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.0.1/24", "10.76.0.10/24");
        auto emulator = std::make_unique<zqemu::Emulator>();
        zqemu::CameraModel& camera =
            emulator->AddCamera(zqemu_test::SecondIdentity(zqtest::Ip("10.76.0.10"), 0x025a51760010, "TR000000076"));
        zqtest::StartIn(side, *emulator);
        uint64_t handle = 0;
        ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));
        DeviceManager& manager = DeviceManager::GetInstance();
        ASSERT_EQ(manager.OpenCount(), 1u);
        camera.EditKnobs([](zqemu::Knobs& k) { k.second_channel.no_reply_for = {ZQ_CMD_GET_NEW_FRAME}; });

        std::atomic<bool> busy_returned{false};
        auto busy = std::async(std::launch::async, [&] {
            const ZQ_STATE result = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
            busy_returned.store(true);
            return result;
        });
        ASSERT_TRUE(
            camera.WaitFor([&] { return camera.GetSecondChannel().CountCommands(ZQ_CMD_GET_NEW_FRAME) == 1; }, 30s));
        auto close = std::async(std::launch::async, [&] { return FqCloseDevice(handle); });
        // The close takes the handle out of the table first.
        for (int i = 0; i < 20000 && manager.OpenCount() != 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(manager.OpenCount(), 0u);
        ZqIntValueInfo value{};
        EXPECT_EQ(FqGetIntValue(handle, ZQ_INT_TRIGGER_MODE, &value), ZQ_E_DEVICE_NOT_FOUND);
        EXPECT_FALSE(busy_returned.load()) << "the close waited for the busy call before it took the handle";

        ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(close.wait_for(60s), std::future_status::ready);
        EXPECT_NE(busy.get(), ZQ_SUCCESS);
        EXPECT_EQ(close.get(), ZQ_SUCCESS);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator->Stop();
    });
}

TEST(Close, ParksAndTheSweepDeletesOnlyLater) {
    FakeFamily family;
    family.reports["127.0.0.1"] = Record(77, "127.0.0.1", ZQ_DEVICE_K7, 9800);
    LogCapture log;
    EXPECT_EQ(FqCloseDevice(999), ZQ_SUCCESS);
    EXPECT_EQ(FqCloseDevice(999), ZQ_SUCCESS);
    EXPECT_EQ(log.Count(el::Level::Warning,
                        "CloseDev not find this uniqueid:999 maybe it had been close before, ignore it..."),
              2);
    uint64_t handle = 0;
    ZqDeviceInfo info{};
    ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "127.0.0.1", &handle, &info), ZQ_SUCCESS);
    const int destroyed_before = g_destroyed.load();
    DeviceManager& manager = DeviceManager::GetInstance();
    EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
    EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
    EXPECT_EQ(family.Made(0)->closes.load(), 1);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "CloseDev success, uniqueid:77"));
    EXPECT_EQ(manager.OpenCount(), 0u);
    EXPECT_EQ(manager.ParkedCount(), 1u);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.SweepOnce(now + std::chrono::seconds(60)), 0u);
    EXPECT_EQ(g_destroyed.load(), destroyed_before);
    EXPECT_EQ(manager.SweepOnce(now + std::chrono::seconds(121)), 1u);
    EXPECT_EQ(g_destroyed.load(), destroyed_before + 1);
    // The handle opens again at once, with a new interface.
    ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "127.0.0.1", &handle, &info), ZQ_SUCCESS);
    EXPECT_EQ(family.Asked().size(), 2u);
}

// A close that finds the handle already taken out of the table by another
// thread's close still under way closes that interface too, so that it
// returns after that close (the family's Close waits for it), as a close
// that had found it open does.
TEST(Close, ASecondCloseWaitsForTheCloseUnderWay) {
    FakeFamily family;
    family.reports["127.0.0.1"] = Record(77, "127.0.0.1", ZQ_DEVICE_K7, 9800);
    uint64_t handle = 0;
    ZqDeviceInfo info{};
    ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "127.0.0.1", &handle, &info), ZQ_SUCCESS);
    FakeInterface* fake = family.Made(0);
    ASSERT_NE(fake, nullptr);

    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false, first_done = false, second_returned = false;
    fake->on_close = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const int call = ++entered;
        changed.notify_all();
        if (call == 1) {
            changed.wait_for(lock, 10s, [&] { return released; });
            first_done = true;
            changed.notify_all();
        } else {
            // As the family's Close does for a close under way.
            changed.wait_for(lock, 10s, [&] { return first_done; });
        }
    };
    auto first = std::async(std::launch::async, [&] { return FqCloseDevice(handle); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == 1; }));
    }
    {
        // From inside a callback it does not wait: that close may be
        // waiting for the callback.
        const FQAPI::CallbackScope scope(fake);
        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(entered, 1);
    }
    bool first_done_when_second_returned = false;
    auto second = std::async(std::launch::async, [&] {
        const ZQ_STATE result = FqCloseDevice(handle);
        std::lock_guard<std::mutex> lock(mutex);
        second_returned = true;
        first_done_when_second_returned = first_done;
        changed.notify_all();
        return result;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 10s, [&] { return entered == 2 || second_returned; });
        EXPECT_EQ(entered, 2) << "the second close did not reach the interface";
        released = true;
        changed.notify_all();
    }
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), ZQ_SUCCESS);
    EXPECT_EQ(second.get(), ZQ_SUCCESS);
    EXPECT_TRUE(first_done_when_second_returned);
    fake->on_close = nullptr;
    // Once it has ended, a close of the handle finds nothing to wait for.
    EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
    EXPECT_EQ(fake->closes.load(), 2);
}

}  // namespace
