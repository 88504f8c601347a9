// What the manager's namespace tests share: the camera emulator started in a
// camera-side namespace, many addresses at once, a listener that records
// what reaches a camera-side port, and reading the library's log file.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/net_util.h"
#include "include/zq_camera_api.h"
#include "tests/emulator/emu_test_util.h"
#include "tests/support/netns.h"

namespace zqtest {

inline uint32_t Ip(const std::string& text) { return zqemu::ParseIpv4(text).value_or(0); }

// Adds first, first + 1, ... (count addresses, /prefix) to `dev` in `side`
// with one `ip -batch`.
inline bool AddAddresses(const Netns& side, const std::string& dev, uint32_t first, int count, int prefix = 24) {
    const std::string path = "addresses-" + dev + ".batch";
    {
        std::ofstream batch(path);
        for (int i = 0; i < count; ++i) {
            batch << "addr add " << zqemu::FormatIpv4(first + static_cast<uint32_t>(i)) << "/" << prefix << " dev "
                  << dev << "\n";
        }
    }
    return side.MustRun({"ip", "-batch", path});
}

// Lists the cameras, expects exactly one, and opens it by its index.
inline void OpenTheOnlyCamera(uint64_t* handle) {
    ZqDeviceInfo* list = nullptr;
    int count = 0;
    ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, 1);
    ZqDeviceInfo info{};
    ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", handle, &info), ZQ_SUCCESS);
}

// Starts the emulator's sockets and threads in `side`.
inline void StartIn(const Netns& side, zqemu::Emulator& emulator) {
    ScopedNetns in(side);
    ASSERT_TRUE(in.ok());
    emulator.Start();
}

// Records every datagram that reaches `port` on any address of `side`
// (broadcasts included) until destroyed.
class PortListener {
public:
    PortListener(const Netns& side, uint16_t port) {
        thread_ = side.Thread([this, port] {
            zqemu::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            int one = 1;
            setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in any = zqemu::MakeSockaddr(0, port);
            bound_ = bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
            ready_.store(true);
            while (!stop_.load()) {
                pollfd waiter{fd.Get(), POLLIN, 0};
                if (poll(&waiter, 1, 50) <= 0) {
                    continue;
                }
                uint8_t buffer[2048];
                const ssize_t got = recv(fd.Get(), buffer, sizeof(buffer), 0);
                if (got > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_.emplace_back(buffer, buffer + got);
                    arrived_.notify_all();
                }
            }
        });
        for (int i = 0; i < 400 && !ready_.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(bound_) << "listener on port " << port;
    }
    ~PortListener() {
        stop_.store(true);
        thread_.join();
    }
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;

    std::vector<std::vector<uint8_t>> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    // Waits until `count` datagrams have arrived or `limit` passed.
    bool WaitFor(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> bound_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<uint8_t>> seen_;
    std::thread thread_;
};

}  // namespace zqtest
