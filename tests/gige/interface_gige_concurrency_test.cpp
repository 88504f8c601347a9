// FQAPI::InterfaceGige's shared state under application threads and the
// reconnect thread at once: the custom-memory areas read from two threads and
// across a reconnect.  Each case bounds its loops in count and
// waits on statuses, counters and joins with generous deadlines; the races
// they look for are what AddressSanitizer and ThreadSanitizer report.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/interface_gige.h"
#include "api/manager/device_manager.h"
#include "include/zq_camera_api.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/log_capture.h"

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

}  // namespace
