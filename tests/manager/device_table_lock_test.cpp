// The open-device table's lock: a change waits for the lookups already under
// way, and lookups that come while it runs wait for it.  Ordering is shown
// with the lock's own state and a log of who got in, not sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/manager/device_manager.h"
#include "api/manager/device_table_lock.h"
#include "tests/manager/fake_interface.h"

namespace {

using FQAPI::DeviceTableLock;

constexpr auto kWait = std::chrono::seconds(10);

class Order {
public:
    void Add(const std::string& step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(step);
    }
    std::vector<std::string> Steps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

TEST(DeviceTableLock, AChangeWaitsForALookupAndTheNextLookupsWaitForIt) {
    {
        // Lookups go without the lock on threads that have marked an interface.
        FQAPI::DeviceManager manager;
        std::unique_ptr<FQAPI::InterfaceBase> fake = std::make_unique<zqtest::FakeInterface>();
        ASSERT_TRUE(manager.RegisterDevice(1, fake));
        ASSERT_TRUE(manager.GetDevice(1));
    }
    if (!FQAPI::g_deviceRefLightMarks.load()) {
        GTEST_SKIP() << "no process-wide barrier here: every lookup takes the reader/writer lock (RWGuard.*)";
    }
    DeviceTableLock lock;
    Order order;
    std::future<void> change;
    std::future<void> later;
    // After the futures: a failed assertion lets go before they are waited for.
    auto first = std::make_shared<FQAPI::ZQ_ReadGuard<DeviceTableLock>>(lock);
    change = std::async(std::launch::async, [&] {
        FQAPI::ZQ_WriteGuard guard(lock);
        order.Add("change");
    });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!lock.Changing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(lock.Changing());
    later = std::async(std::launch::async, [&] {
        FQAPI::ZQ_ReadGuard guard(lock);
        order.Add("later lookup");
    });
    order.Add("first lookup ends");
    first.reset();
    ASSERT_EQ(change.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(later.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(order.Steps(), (std::vector<std::string>{"first lookup ends", "change", "later lookup"}));
    EXPECT_FALSE(lock.Changing());
}

}  // namespace
