// What the second family's interface tests share: one emulated camera on a
// loopback range of its own, and a recorder of reported camera statuses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/tovrik/interface_tovrik.h"
#include "emulator/emulator.h"
#include "tests/emulator/emu_test_util.h"

namespace zqtest {

// Every status the interface reports, in order, and waits for them.
class StatusRecorder {
public:
    static void Callback(CameraStatus* status, void* user) {
        auto* self = static_cast<StatusRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen_.push_back(status->camera_state);
        self->stamps_.push_back(status->timestamp);
        self->changed_.notify_all();
    }
    void Register(FQAPI::InterfaceTovrik& device) { device.RegisterStatusCallback(&Callback, this); }

    // Waits until `state` has been reported `times` times.
    bool WaitFor(int state, size_t times = 1, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return CountLocked(state) >= times; });
    }
    std::vector<int> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    int64_t LastStamp() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stamps_.empty() ? 0 : stamps_.back();
    }
    size_t Count(int state) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(state);
    }

private:
    size_t CountLocked(int state) const {
        size_t count = 0;
        for (int seen : seen_) {
            count += seen == state ? 1 : 0;
        }
        return count;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> seen_;
    std::vector<int64_t> stamps_;
};

// One second-family camera on its own loopback range (127.x.y.1, never a
// text that contains "127.0.0.1").
class OneSecondCamera {
public:
    OneSecondCamera() {
        emulator_ = zqemu_test::StartOnLoopback(
            [](zqemu::Emulator& e, uint32_t base) {
                e.AddCamera(zqemu_test::SecondIdentity(base, 0x025a51000024, "TR000000024"));
            },
            &ip_);
    }
    zqemu::CameraModel& Camera() { return emulator_->Camera(0); }
    zqemu::Emulator& Emulator() { return *emulator_; }
    uint32_t IpNumber() const { return ip_; }
    std::string Ip() const { return zqemu::FormatIpv4(ip_); }

    ZQ_STATE Open(FQAPI::InterfaceTovrik& device, int port = 8088) {
        std::string ip = Ip();
        std::string local;
        ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
        return device.OpenDevice(ip, port, type, local, false, 0);
    }
    zqemu::SecondChannelState Channel() { return Camera().GetSecondChannel(); }
    bool WaitChannel(const std::function<bool(const zqemu::SecondChannelState&)>& ready,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
        return Camera().WaitFor([&] { return ready(Camera().GetSecondChannel()); }, limit);
    }
    // The host reports a reconnect as soon as its date is sent: the camera
    // may still be reading it.
    bool WaitDates(size_t count) {
        return WaitChannel([count](const zqemu::SecondChannelState& s) { return s.dates.size() >= count; });
    }
    // Ends the camera's open connections, with a close or a reset.
    void Drop(bool reset) {
        Camera().EditSecondChannel([reset](zqemu::SecondChannelState& s) {
            ++s.drop_serial;
            s.drop_with_reset = reset;
        });
    }

private:
    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t ip_ = 0;
};

}  // namespace zqtest
