// FQAPI::InterfaceGige's shared state under application threads and the
// reconnect thread at once: the custom-memory areas read from two threads and
// across a reconnect, the device record and its texts read while the camera
// is reconnected again and again, parameter folders set while the
// calibration is read, filter writes at once, and the refresh that follows a
// reconnect.  Each case bounds its loops in count and
// waits on statuses, counters and joins with generous deadlines; the races
// they look for are what AddressSanitizer and ThreadSanitizer report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/common/common_json.h"
#include "api/gige/interface_gige.h"
#include "api/manager/device_manager.h"
#include "emulator/camera_documents.h"
#include "include/zq_camera_api.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/gige/processing_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_file.h"

namespace {

using namespace gigetest;
using FQAPI::InterfaceGige;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr uint32_t kHeartTimeReg = 0x0938;
constexpr uint32_t kSdkDataArea = 0x1000B178;
constexpr uint32_t kUserDataArea = 0x1005C000;
constexpr auto kLong = 30s;  // a reconnect takes a few 2 s requests on a loaded machine

// Counts the statuses a callback was told, for waiting on reconnects.
class StatusWaiter {
public:
    static void OnStatus(CameraStatus* status, void* user) {
        auto* self = static_cast<StatusWaiter*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->counts_[status->camera_state & 7];
        self->changed_.notify_all();
    }
    // Waits until `state` was told `times` times in all.
    bool WaitFor(int state, int times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return counts_[state] >= times; });
    }
    int Count(int state) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[state];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int counts_[8] = {};
};

// A camera with a 200 ms heartbeat time-out (four failed heartbeats come
// quickly) and an interface open on it that reports to a waiter.
struct OpenCamera {
    explicit OpenCamera(Profile profile = Profile::kGeneric) : camera(profile) {
        camera.Model().WriteRegister(kHeartTimeReg, 200);
    }
    ZQ_STATE Open(InterfaceGige& gige, ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5) {
        const ZQ_STATE result = OpenInterface(gige, camera, type);
        gige.RegisterStatusCallback(&StatusWaiter::OnStatus, &statuses);
        return result;
    }
    // The camera forgets its controller; the interface reconnects and
    // reports 4 for the `times`-th time.
    bool Reconnect(int times) {
        camera.Model().LosePrivilege();
        return statuses.WaitFor(4, times);
    }
    ProfileCamera camera;
    StatusWaiter statuses;
};

using zqtest::ReadFile;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

// Two threads read the user-data area at once through the export: a long
// read (45 pieces) and short ones that keep coming while it runs.  Each gets
// the bytes of its own offset, copied before its call returns.
TEST(InterfaceGigeConcurrency, TwoThreadsReadTheUserDataArea) {
    OpenCamera open;
    auto owned = std::make_unique<InterfaceGige>();
    InterfaceGige& gige = *owned;
    ASSERT_EQ(open.Open(gige), ZQ_SUCCESS);
    constexpr unsigned int kLongRead = 0x10000;
    constexpr unsigned int kShortRead = 64;
    const std::vector<uint8_t> area = Pattern(kLongRead + kShortRead, 11);
    ASSERT_TRUE(open.camera.Model().WriteMemory(kUserDataArea, area.data(), area.size()));
    constexpr uint64_t kHandle = 0x00AB5EED0006ull;
    std::unique_ptr<FQAPI::InterfaceBase> device = std::move(owned);
    ASSERT_TRUE(FQAPI::DeviceManager::GetInstance().RegisterDevice(kHandle, device));

    std::atomic<bool> long_reads_done{false};
    auto read = [&area](unsigned int offset, std::vector<unsigned char>& buffer) {
        unsigned int size = static_cast<unsigned int>(buffer.size());
        std::fill(buffer.begin(), buffer.end(), 0);
        return FqReadUserData(kHandle, offset, buffer.data(), &size) == ZQ_SUCCESS &&
               std::memcmp(buffer.data(), area.data() + offset, buffer.size()) == 0;
    };
    auto long_reads = std::async(std::launch::async, [&] {
        std::vector<unsigned char> buffer(kLongRead);
        int wrong = 0;
        for (int i = 0; i < 20; ++i) {
            wrong += read(0, buffer) ? 0 : 1;
        }
        long_reads_done.store(true);
        return wrong;
    });
    auto short_reads = std::async(std::launch::async, [&] {
        std::vector<unsigned char> buffer(kShortRead);
        int wrong = 0;
        for (int i = 0; i < 100000 && !long_reads_done.load(); ++i) {
            wrong += read(kLongRead, buffer) ? 0 : 1;
        }
        return wrong;
    });
    ASSERT_EQ(long_reads.wait_for(kLong), std::future_status::ready);
    ASSERT_EQ(short_reads.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(long_reads.get(), 0);
    EXPECT_EQ(short_reads.get(), 0);
    EXPECT_EQ(FqCloseDevice(kHandle), ZQ_SUCCESS);
}

// The buffer a custom-memory read handed out is not touched by the
// reconnect's own read of the area: it still holds its bytes afterwards.
TEST(InterfaceGigeConcurrency, CustomMemoryPointerOutlivesAReconnect) {
    OpenCamera open;
    InterfaceGige gige;
    ASSERT_EQ(open.Open(gige), ZQ_SUCCESS);
    const std::vector<uint8_t> bytes = Pattern(64, 3);
    ASSERT_TRUE(open.camera.Model().WriteMemory(kSdkDataArea + 16, bytes.data(), bytes.size()));
    unsigned char* data = nullptr;
    unsigned int size = 64;
    ASSERT_EQ(gige.OperCustomMem(0, 16, &data, size, false), ZQ_SUCCESS);
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(open.Reconnect(1));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 64), bytes);
    gige.Close();
}

// The device record and the firmware text are read by two threads while the
// reconnect thread reads the camera's information again, three times: every
// copy is whole, and the text handed out before stays valid, as the version
// did not change.
TEST(InterfaceGigeConcurrency, DeviceRecordReadDuringReconnects) {
    OpenCamera open;
    InterfaceGige gige;
    ASSERT_EQ(open.Open(gige), ZQ_SUCCESS);
    FQAPI::DeviceInfo first;
    ASSERT_TRUE(gige.GetDeviceInfo(first));
    char* held = nullptr;
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_DEVICE_VERSION, &held), ZQ_SUCCESS);
    const std::string version = held;
    ASSERT_FALSE(version.empty());

    std::atomic<bool> stop{false};
    const int type = gige.GetDeviceType();
    auto read_record = [&] {
        int wrong = 0;
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            FQAPI::DeviceInfo info;
            if (!gige.GetDeviceInfo(info) || info.firmware_version != version ||
                info.serial_number != first.serial_number || info.camera_id != first.camera_id ||
                info.mac != first.mac || info.handle != first.handle || gige.GetDeviceType() != type) {
                ++wrong;
            }
            std::this_thread::yield();
        }
        return wrong;
    };
    auto read_text = [&] {
        int wrong = 0;
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            char* text = nullptr;
            if (gige.GetStringValue(ZQ_STRING_DEVICE_VERSION, &text) == ZQ_SUCCESS && version != text) {
                ++wrong;
            }
            std::this_thread::yield();
        }
        return wrong;
    };
    auto records = std::async(std::launch::async, read_record);
    auto texts = std::async(std::launch::async, read_text);
    for (int time = 1; time <= 3; ++time) {
        EXPECT_TRUE(open.Reconnect(time)) << time;
    }
    stop.store(true);
    ASSERT_EQ(records.wait_for(kLong), std::future_status::ready);
    ASSERT_EQ(texts.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(records.get(), 0);
    EXPECT_EQ(texts.get(), 0);
    EXPECT_EQ(std::string(held), version);
    gige.Close();
}

// The camera tag is read by other threads (as the device manager does)
// while the interface is opened again on another camera, which renames it:
// every read is whole, one of the names the opens gave.
TEST(InterfaceGigeConcurrency, DeviceNameReadWhileAReopenRenamesIt) {
    ProfileCamera one(Profile::kGeneric);
    ProfileCamera other(Profile::kGeneric);
    ProfileCamera* const cameras[2] = {&one, &other};
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, one), ZQ_SUCCESS);
    std::set<std::string> given = {gige.DeviceName()};

    std::atomic<bool> stop{false};
    auto read_names = [&] {
        std::set<std::string> seen;
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            seen.insert(gige.DeviceName());
            std::this_thread::yield();
        }
        return seen;
    };
    auto first = std::async(std::launch::async, read_names);
    auto second = std::async(std::launch::async, read_names);
    for (int open = 1; open <= 4; ++open) {
        gige.Close();
        ASSERT_EQ(OpenInterface(gige, *cameras[open % 2]), ZQ_SUCCESS) << open;
        given.insert(gige.DeviceName());
    }
    stop.store(true);
    ASSERT_EQ(first.wait_for(kLong), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(given.size(), 2u);
    for (auto* reads : {&first, &second}) {
        for (const std::string& name : reads->get()) {
            EXPECT_EQ(given.count(name), 1u) << name;
        }
    }
    gige.Close();
}

// An interface open on `camera` and registered with the device manager
// under `handle` (which owns it from then on, until FqCloseDevice); null
// when either fails.
InterfaceGige* OpenRegistered(ProfileCamera& camera, uint64_t handle) {
    auto owned = std::make_unique<InterfaceGige>();
    InterfaceGige* const gige = owned.get();
    if (OpenInterface(*gige, camera) != ZQ_SUCCESS) {
        return nullptr;
    }
    std::unique_ptr<FQAPI::InterfaceBase> device = std::move(owned);
    return FQAPI::DeviceManager::GetInstance().RegisterDevice(handle, device) ? gige : nullptr;
}

// Calls through the exports on two threads while the interface is opened
// again and again (on one camera, then the other): each call reads the device
// object as one whole pointer, and the object it reads stays alive until the
// call is over, however the reopen on the other thread falls.  Once no call
// overlaps a reopen, the reopen frees the objects kept for earlier ones.
TEST(InterfaceGigeConcurrency, CallsWhileTheInterfaceIsOpenedAgain) {
    ProfileCamera one(Profile::kGeneric);
    ProfileCamera other(Profile::kGeneric);
    ProfileCamera* const cameras[2] = {&one, &other};
    constexpr uint64_t kHandle = 0x00AB5EED0034ull;
    InterfaceGige* const registered = OpenRegistered(one, kHandle);
    ASSERT_NE(registered, nullptr);
    InterfaceGige& gige = *registered;

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    auto call = [&](bool pointer) {
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            if (pointer) {
                void* raw = nullptr;
                (void)FqGetPtrValue(kHandle, ZQ_PTR_RAW_DATA, &raw);  // asks the device whether raw frames are on
            } else {
                ZqIntValueInfo width{};
                (void)FqGetIntValue(kHandle, ZQ_INT_3D_IMAGE_WIDTH, &width);
            }
            calls.fetch_add(1);
        }
    };
    auto pointers = std::async(std::launch::async, call, true);
    auto ints = std::async(std::launch::async, call, false);
    for (int open = 1; open <= 6; ++open) {
        // Each reopen overlaps calls: the readers have made some since the last.
        const int before = calls.load();
        for (int i = 0; i < 100000 && calls.load() < before + 4; ++i) {
            std::this_thread::yield();
        }
        gige.Close();
        ASSERT_EQ(OpenInterface(gige, *cameras[open % 2]), ZQ_SUCCESS) << open;
    }
    stop.store(true);
    ASSERT_EQ(pointers.wait_for(kLong), std::future_status::ready);
    ASSERT_EQ(ints.wait_for(kLong), std::future_status::ready);
    EXPECT_GT(calls.load(), 0);
    ZqIntValueInfo width{};
    EXPECT_EQ(FqGetIntValue(kHandle, ZQ_INT_3D_IMAGE_WIDTH, &width), ZQ_SUCCESS);
    // No call in flight now: this reopen frees what the earlier ones kept.
    gige.Close();
    ASSERT_EQ(OpenInterface(gige, one), ZQ_SUCCESS);
    EXPECT_EQ(gige.RetiredDeviceCount(), 0u);
    EXPECT_EQ(FqCloseDevice(kHandle), ZQ_SUCCESS);
}

// A call on another thread that stays in flight across every reopen (it
// may hold any of the device objects): the kept objects stop at their
// limit, the open that finds it reached fails after its wait and leaves the
// earlier open standing, and once the call leaves, the next open succeeds
// and frees them all.
TEST(InterfaceGigeConcurrency, DeviceObjectsKeptForACallInFlightAreBounded) {
    ProfileCamera camera(Profile::kGeneric);
    constexpr uint64_t kHandle = 0x00AB5EED0035ull;
    InterfaceGige* const registered = OpenRegistered(camera, kHandle);
    ASSERT_NE(registered, nullptr);
    InterfaceGige& gige = *registered;

    std::promise<void> marked;
    std::promise<void> leave;
    auto call = std::async(std::launch::async, [&] {
        const FQAPI::DeviceRef ref = FQAPI::DeviceManager::GetInstance().GetDevice(kHandle);
        marked.set_value();
        leave.get_future().wait();
        return static_cast<bool>(ref);
    });
    marked.get_future().wait();
    for (size_t open = 1; open <= InterfaceGige::kRetiredDeviceLimit; ++open) {
        gige.Close();
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS) << open;
        EXPECT_EQ(gige.RetiredDeviceCount(), open);
    }
    gige.Close();
    EXPECT_EQ(OpenInterface(gige, camera), ZQ_ERROR);
    EXPECT_NE(gige.GetLastError().find("still running"), std::string::npos) << gige.GetLastError();
    EXPECT_EQ(gige.RetiredDeviceCount(), InterfaceGige::kRetiredDeviceLimit);

    // An open that waits is let through as soon as the call leaves.
    auto reopen = std::async(std::launch::async, [&] { return OpenInterface(gige, camera); });
    leave.set_value();
    ASSERT_EQ(call.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(call.get());
    ASSERT_EQ(reopen.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(reopen.get(), ZQ_SUCCESS);
    EXPECT_TRUE(gige.IsOpened());
    EXPECT_EQ(gige.RetiredDeviceCount(), 0u);
    EXPECT_EQ(FqCloseDevice(kHandle), ZQ_SUCCESS);
}

// Two threads open the one interface at once, again and again, one of them
// closing it after each of its opens: the opens and closes take turns, so
// every open succeeds on the camera the earlier one let go, and at the end
// one device is open and no object of an earlier open is kept.
TEST(InterfaceGigeConcurrency, TwoThreadsOpenTheOneInterfaceAtOnce) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    auto opens = [&](bool close_after) {
        int failed = 0;
        for (int open = 0; open < 4; ++open) {
            failed += OpenInterface(gige, camera) == ZQ_SUCCESS ? 0 : 1;
            if (close_after) {
                gige.Close();
            }
        }
        return failed;
    };
    auto first = std::async(std::launch::async, opens, false);
    auto second = std::async(std::launch::async, opens, true);
    ASSERT_EQ(first.wait_for(kLong), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    EXPECT_TRUE(gige.IsOpened());
    EXPECT_TRUE(gige.frame_thread_running());
    EXPECT_EQ(gige.RetiredDeviceCount(), 0u);
    gige.Close();
}

// Two threads set parameter folders while a third reads the record and
// refreshes the sizes and intrinsics from it: each calibration document is
// read into a record of its own, and each folder gets both files whole.
TEST(InterfaceGigeConcurrency, ParameterFoldersWhileTheCalibrationIsRead) {
    OpenCamera open(Profile::kW9);
    InterfaceGige gige;
    ASSERT_EQ(open.Open(gige, ZQ_DEVICE_W9), ZQ_SUCCESS);
    const std::string first = *open.camera.Model().Document(zqemu::kCalibrationWindow);
    const std::string second = *open.camera.Model().Document(zqemu::kCalibrationWindow2);
    FQAPI::DeviceInfo before;
    ASSERT_TRUE(gige.GetDeviceInfo(before));
    const std::vector<std::string> folders = {"calib1/", "calib2/"};
    for (const std::string& folder : folders) {
        ASSERT_TRUE(::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) << folder;
    }

    std::atomic<int> writing{static_cast<int>(folders.size())};
    std::vector<std::future<int>> writers;
    for (const std::string& folder : folders) {
        writers.push_back(std::async(std::launch::async, [&gige, &writing, folder] {
            int failed = 0;
            for (int i = 0; i < 15; ++i) {
                failed += gige.SetParamPath(folder) == ZQ_SUCCESS ? 0 : 1;
            }
            writing.fetch_sub(1);
            return failed;
        }));
    }
    int wrong = 0;
    for (int i = 0; i < 100000 && writing.load() > 0; ++i) {
        FQAPI::DeviceInfo info;
        (void)gige.GetDeviceInfo(info);
        // The documents hold what the open read: every copy shows it.
        wrong += std::equal(std::begin(info.TOF_Intr2), std::end(info.TOF_Intr2), std::begin(before.TOF_Intr2)) ? 0 : 1;
        (void)gige.UpdateParams(false, 0);
    }
    for (auto& writer : writers) {
        ASSERT_EQ(writer.wait_for(kLong), std::future_status::ready);
        EXPECT_EQ(writer.get(), 0);
    }
    EXPECT_EQ(wrong, 0);
    for (const std::string& folder : folders) {
        EXPECT_EQ(ReadFile(folder + "tof1.json"), first) << folder;
        EXPECT_EQ(ReadFile(folder + "tof2.json"), second) << folder;
    }
    gige.Close();
}

// Two filter writes at once, round after round: the filter mode on one
// thread, the filter level on another.  Each edit reaches the camera's
// document and the interface's copy; none is lost to the other's send.
TEST(InterfaceGigeConcurrency, FilterWritesAtOnceKeepBothEdits) {
    OpenCamera open(Profile::kW9);
    InterfaceGige gige;
    ASSERT_EQ(open.Open(gige, ZQ_DEVICE_W9), ZQ_SUCCESS);
    gige.put_float_capability(ZQ_FLOAT_FILTER_LEVEL, 0.0f, 1.0f, 0.0f, true);
    ASSERT_EQ(gige.SetIntValue(ZQ_INT_FILTER_MODE, 1), ZQ_SUCCESS);  // FILTER_SIMPLE: the level may be set
    auto level_of = [](std::string document) {
        std::string key = "filter_level";
        float level = -1.0f;
        return FQAPI::GetFilterJsonValue(document, key, level) == ZQ_SUCCESS ? level : -1.0f;
    };
    for (int round = 1; round < 16; ++round) {
        SCOPED_TRACE(round);
        const float level = static_cast<float>(round) / 16.0f;  // exact in binary and in the document's text
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto mode = std::async(std::launch::async, [&gige, started] {
            started.wait();
            return gige.SetIntValue(ZQ_INT_FILTER_MODE, 1);
        });
        auto filter = std::async(std::launch::async, [&gige, started, level] {
            started.wait();
            return gige.SetFloatValue(ZQ_FLOAT_FILTER_LEVEL, level);
        });
        go.set_value();
        ASSERT_EQ(mode.wait_for(kLong), std::future_status::ready);
        ASSERT_EQ(filter.wait_for(kLong), std::future_status::ready);
        ASSERT_EQ(mode.get(), ZQ_SUCCESS);
        ASSERT_EQ(filter.get(), ZQ_SUCCESS);
        EXPECT_EQ(level_of(open.camera.Model().Document(zqemu::kFilterWindow).value_or("")), level);
        EXPECT_EQ(level_of(gige.FilterText()), level);
    }
    gige.Close();
}

// A refresh after a reconnect that can never succeed (an R6 without the
// processing library answers 25 however often it is asked) is not retried:
// the interface reports the camera back, usable, and the heartbeat goes on.
TEST(InterfaceGigeReconnectRefresh, AResultThatCannotChangeEndsTheRetries) {
    ProcessingLibrary none(nullptr);
    OpenCamera open(Profile::kR6);
    SetFeature(open.camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);  // the host reconstructs: the library is needed
    InterfaceGige gige;
    ASSERT_EQ(open.Open(gige, ZQ_DEVICE_R6), ZQ_W_LOAD_DATAPROCESSLIB_ERROR);
    LogCapture log;
    ASSERT_TRUE(open.Reconnect(1)) << log.Dump();
    EXPECT_EQ(log.Count(el::Level::Error, " update device info failed after reconnect success"), 0);
    EXPECT_TRUE(log.Contains(el::Level::Warning, gige.DeviceName() + " update device info after reconnect:"))
        << log.Dump();
    ZqIntValueInfo info{};
    EXPECT_EQ(gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    // The heartbeats go on: the camera keeps its controller.
    const size_t mark = open.camera.Mark();
    EXPECT_TRUE(Eventually([&] { return Only(open.camera.RequestsSince(mark), kReadReg, 0x0A00).size() >= 3; }));
    EXPECT_TRUE(open.camera.Model().Controller().has_value());
    gige.Close();
}

// The refresh after a reconnect runs with the camera reachable again: its
// read of the avoid-obstacle result register goes to the camera.
TEST(InterfaceGigeReconnectRefresh, TheRefreshSeesTheReconnectedCamera) {
    OpenCamera open;
    open.camera.Model().WriteRegister(0x1000005C, 1);  // algorithm mode: avoid obstacles
    InterfaceGige gige;
    ASSERT_EQ(open.Open(gige), ZQ_SUCCESS);
    LogCapture log;
    const size_t mark = open.camera.Mark();
    ASSERT_TRUE(open.Reconnect(1)) << log.Dump();
    EXPECT_FALSE(Only(open.camera.RequestsSince(mark), kReadReg, 0x1000701C).empty());
    EXPECT_FALSE(log.ContainsText(" is reconnecting when reg_addr:")) << log.Dump();
    gige.Close();
}

}  // namespace
