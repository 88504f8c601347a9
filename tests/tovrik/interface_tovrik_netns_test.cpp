// The second family across network namespaces: reconnect attempts against a
// camera that refuses and against one whose packets vanish (counted as the
// SYNs that reach the camera's side), an open that gets no answer at all,
// and the public API: listed, opened and closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "api/manager/device_manager.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using FQAPI::InterfaceTovrik;
using zqtest::Ip;

// Records when a TCP SYN to `port` reaches `ifname` of a namespace: every
// connection attempt of the host, answered or not.
class SynRecorder {
public:
    // Runs a packet socket on its own thread, started through `side` so that `ifname` is looked up
    // in that namespace. The lambda copies `ifname` and `port` because the thread goes on using
    // its captures after the constructor has returned and the caller's string may be gone. The
    // constructor waits for the bind, so a SYN sent after it returns cannot be missed. SYNs sent
    // earlier are not counted, which the tests use to leave out the connect of the open itself.
    SynRecorder(const zqtest::Netns& side, const std::string& ifname, uint16_t port) {
        thread_ = side.Thread([this, ifname, port] {
            // SOCK_DGRAM on a packet socket strips the link-layer header, so `packet[0]` below is
            // the first byte of the IP header.
            zqemu::UniqueFd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
            sockaddr_ll where{};
            where.sll_family = AF_PACKET;
            where.sll_protocol = htons(ETH_P_IP);
            where.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
            const bool bound =
                fd.Valid() && bind(fd.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0;
            {
                // `bound_` and `ready_` are set under one lock, so the constructor never sees
                // `ready_` without the matching bind result.
                std::lock_guard<std::mutex> lock(mutex_);
                bound_ = bound;
                ready_ = true;
            }
            changed_.notify_all();
            // Without a bound socket the thread ends here at once, and the constructor's
            // expectation reports it.
            while (bound && !stop_.load()) {
                pollfd waiter{fd.Get(), POLLIN, 0};
                // The 50 ms limit is what lets the loop look at `stop_` again on a quiet link, so
                // the join in the destructor waits about that long at most.
                if (poll(&waiter, 1, 50) <= 0) {
                    continue;
                }
                // Longer packets are cut to 256 bytes, which is enough: an IPv4 header takes at
                // most 60 bytes and only the first 14 bytes of the TCP header are read.
                uint8_t packet[256];
                sockaddr_ll from{};
                socklen_t size = sizeof(from);
                const ssize_t got =
                    recvfrom(fd.Get(), packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &size);
                // Drops failed reads (-1 is below 20), anything shorter than the smallest IPv4
                // header, packets this side sent itself, and whatever is not IPv4 carrying
                // protocol 6, TCP.
                if (got < 20 || from.sll_pkttype == PACKET_OUTGOING || (packet[0] >> 4) != 4 || packet[9] != 6) {
                    continue;
                }
                // The low four bits give the header length in 32-bit words: a first byte of 0x45
                // means 5 * 4 = 20 bytes, and IP options make it longer.
                const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
                // Fourteen bytes reach just past the TCP flags at offset 13; with a 20-byte IP
                // header the packet must hold at least 34 bytes.
                if (static_cast<size_t>(got) < header + 14) {
                    continue;
                }
                const uint8_t* tcp = packet + header;
                // The destination port is in network byte order: 0x1F, 0x98 becomes 0x1F98, which
                // is 8088.
                const uint16_t to = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
                // SYN set and ACK clear marks the first segment of a connection attempt; a SYN-ACK
                // (0x12) is an answer and is left out.
                const bool syn = (tcp[13] & 0x02) != 0 && (tcp[13] & 0x10) == 0;
                if (to == port && syn) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The time is taken when the packet is read here, not when the host sent it. A
                    // SYN the host's kernel retransmits is recorded like a new attempt.
                    syns_.push_back(Clock::now());
                    changed_.notify_all();
                }
            }
        });
        std::unique_lock<std::mutex> lock(mutex_);
        // If the thread is not ready within 10 s, `bound_` is still false and the expectation
        // below fails, so one check covers both a slow start and a failed bind.
        changed_.wait_for(lock, 10s, [this] { return ready_; });
        EXPECT_TRUE(bound_) << "packet socket on " << ifname;
    }
    // The thread uses `this`, so it has to be joined before the members go away.
    ~SynRecorder() {
        stop_.store(true);
        thread_.join();
    }
    SynRecorder(const SynRecorder&) = delete;
    SynRecorder& operator=(const SynRecorder&) = delete;

    // Waits until `count` SYNs have been seen; returns their times.
    std::vector<Clock::time_point> WaitFor(size_t count, std::chrono::seconds limit = 60s) {
        // `count` is the total since construction, not the number of new SYNs. When the limit
        // passes first, the shorter list is returned without a failure, so callers check the size
        // themselves. The result is a copy made under the lock, since the thread may still be
        // appending.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return syns_.size() >= count; });
        return syns_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Says that the bind was tried; `bound_` says whether it worked. Both are guarded by `mutex_`,
    // as is `syns_`.
    bool ready_ = false;
    bool bound_ = false;
    std::vector<Clock::time_point> syns_;
    std::thread thread_;
};

// Opens the interface directly, without the device list or the exports. The port has to be the one
// the tests give to SynRecorder, or the reconnects of this device would not be counted.
ZQ_STATE Open(InterfaceTovrik& device, const std::string& camera_ip) {
    std::string ip = camera_ip;
    int port = 8088;
    std::string local;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
    return device.OpenDevice(ip, port, type, local, false, 0);
}

// Ends the camera's open connection, with a reset or with an ordinary close. The serial is counted
// up rather than set, so that a second drop of the same camera is again a change. It does not stop
// the camera from accepting a new connection; tests that want it to stay away turn `listening` off
// first.
void Drop(zqemu::CameraModel& camera, bool reset = true) {
    camera.EditSecondChannel([reset](zqemu::SecondChannelState& s) {
        ++s.drop_serial;
        s.drop_with_reset = reset;
    });
}

// Attempts follow each other about every 500 ms: never at once, and not
// seconds apart either.
void ExpectPaced(const std::vector<Clock::time_point>& syns) {
    // With no SYN or just one there is no gap to check and the function passes, so callers assert
    // the number of SYNs beforehand.
    for (size_t i = 1; i < syns.size(); ++i) {
        // The lower bound sits 100 ms under the nominal 500 ms, to allow for jitter between
        // sending a SYN and recording it.
        EXPECT_GE(syns[i] - syns[i - 1], 400ms) << "attempt " << i;
        EXPECT_LT(syns[i] - syns[i - 1], 5s) << "attempt " << i;
    }
    if (syns.size() > 1) {
        // There is one gap fewer than there are SYNs: 7 SYNs spread over 3000 ms give 3000 / 6 =
        // 500 ms. The size check above keeps the divisor from being zero.
        const auto mean = std::chrono::duration_cast<std::chrono::milliseconds>(syns.back() - syns.front()) /
                          static_cast<int>(syns.size() - 1);
        std::cout << "reconnect attempts: " << syns.size() << ", " << mean.count() << " ms apart on average\n";
    }
}

// The camera is up but not listening: every connect is refused at once, and
// the next attempt still waits out its 500 ms.
TEST(TovrikReconnectNetns, RefusedAttemptsArePaced) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& side = lab.AddCamera("10.78.0.1/24", "10.78.0.10/24", &link);
        zqemu::Emulator emulator;
        zqemu::CameraModel& camera =
            emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.78.0.10"), 0x025a51780010, "TR000000078"));
        zqtest::StartIn(side, emulator);
        // Declared before `device` and so destroyed after it, which keeps the recorder alive for
        // any status the device still reports.
        zqtest::StatusRecorder statuses;
        InterfaceTovrik device;
        ASSERT_EQ(Open(device, "10.78.0.10"), ZQ_SUCCESS);
        statuses.Register(device);
        // Created only after the open has succeeded, so the first SYN in the list belongs to a
        // reconnect.
        SynRecorder syns(side, link.peer_if, 8088);
        // Listening goes off before the connection is dropped; the other way round, the first
        // reconnect could get through and there would be no series of attempts.
        camera.EditKnobs([](zqemu::Knobs& k) { k.second_channel.listening = false; });
        Drop(camera);
        // Seven SYNs give six gaps to judge, about 3 s at the nominal pace.
        const auto seen = syns.WaitFor(7);
        ASSERT_GE(seen.size(), 7u);
        ExpectPaced(seen);
        // The 1 comes from registering on a connected device. It has to be compared before
        // listening is turned on again, because the return adds a 4.
        EXPECT_EQ(statuses.Seen(), std::vector<int>{1}) << "no status callback while the camera is away";
        EXPECT_EQ(device.check(0, true), ZQ_E_NETWORK_ERROR);
        EXPECT_EQ(device.GetLastError(), "Device Disconnected");
        camera.EditKnobs([](zqemu::Knobs& k) { k.second_channel.listening = true; });
        ASSERT_TRUE(statuses.WaitFor(4));
        EXPECT_TRUE(camera.WaitFor([&] { return camera.GetSecondChannel().dates.size() == 1; }, 10s));
        device.Close();
        emulator.Stop();
    });
}

// The camera's packets vanish: its address leaves the segment while the host
// keeps its MAC, so every segment and SYN arrives and is dropped unanswered.
// An open then times out; the open connection is given up within two
// heartbeats; the reconnect keeps its pace; the camera comes back.
TEST(TovrikReconnectNetns, SilentAttemptsArePaced) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& side = lab.AddCamera("10.79.0.1/24", "10.79.0.10/24", &link);
        ASSERT_TRUE(lab.Library().MustRun({"ip", "neigh", "replace", "10.79.0.99", "lladdr", link.peer_mac, "dev",
                                           link.library_if, "nud", "permanent"}));
        // The same for the camera's real address: once it is removed, nothing would answer a
        // lookup, and the SYNs would no longer reach the recorder.
        ASSERT_TRUE(lab.Library().MustRun({"ip", "neigh", "replace", "10.79.0.10", "lladdr", link.peer_mac, "dev",
                                           link.library_if, "nud", "permanent"}));
        {
            InterfaceTovrik device;
            const auto start = Clock::now();
            EXPECT_EQ(Open(device, "10.79.0.99"), ZQ_E_TIME_OUT);
            // A lower bound tells a real timeout from an attempt that failed at once, such as a
            // refused one.
            EXPECT_GE(Clock::now() - start, 900ms);
            EXPECT_EQ(device.GetLastError(), "Connect Time Out");
            EXPECT_FALSE(device.IsOpened());
        }
        zqemu::Emulator emulator;
        zqemu::CameraModel& camera =
            emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.79.0.10"), 0x025a51790010, "TR000000079"));
        zqtest::StartIn(side, emulator);
        zqtest::StatusRecorder statuses;
        InterfaceTovrik device;
        ASSERT_EQ(Open(device, "10.79.0.10"), ZQ_SUCCESS);
        statuses.Register(device);
        // The packet socket gets its copy before the IP layer discards packets for an address that
        // is no longer local, so SYNs are still counted after the address is deleted.
        SynRecorder syns(side, link.peer_if, 8088);
        // The open connection vanishes with the address: no close, no reset.
        const auto vanished = Clock::now();
        ASSERT_TRUE(side.MustRun({"ip", "addr", "del", "10.79.0.10/24", "dev", link.peer_if}));
        const auto seen = syns.WaitFor(6);
        ASSERT_GE(seen.size(), 6u);
        EXPECT_LT(seen.front() - vanished, 10s) << "noticed, and the reconnect begun, within two heartbeats";
        ExpectPaced(seen);
        EXPECT_EQ(statuses.Seen(), std::vector<int>{1});
        // The one accepted connection is that of the open; the recorded SYNs reached the interface
        // but not the camera's listener.
        EXPECT_EQ(camera.GetSecondChannel().accepted, 1u) << "nothing got through";
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.79.0.10/24", "dev", link.peer_if}));
        ASSERT_TRUE(statuses.WaitFor(4));
        device.Close();
        emulator.Stop();
    });
}

// One second-family camera at 10.<net>.0.10 in a namespace of `lab`,
// started; the library's device list is taken into `list`.
zqemu::CameraModel& StartAndList(zqtest::NetLab& lab, zqemu::Emulator& emulator, int net, uint64_t mac,
                                 const std::string& id, ZqDeviceInfo*& list, int& count) {
    const std::string prefix = "10." + std::to_string(net) + ".0.";
    zqtest::Netns& side = lab.AddCamera(prefix + "1/24", prefix + "10/24");
    zqemu::CameraModel& camera = emulator.AddCamera(zqemu_test::SecondIdentity(Ip(prefix + "10"), mac, id));
    zqtest::StartIn(side, emulator);
    // ASSERT cannot be used in a function that returns a value, so a failure is only recorded
    // here. Callers assert `count` before they touch `list[0]`.
    EXPECT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
    return camera;
}

// One second-family camera at 10.<net>.0.10 in a namespace of `lab`, changed
// by `edit`, started, listed and opened through the exports.
struct OpenCamera {
    OpenCamera(zqtest::NetLab& lab, int net, uint64_t mac, const std::string& id,
               const std::function<void(zqemu::CameraModel&)>& edit = nullptr) {
        const std::string prefix = "10." + std::to_string(net) + ".0.";
        side = &lab.AddCamera(prefix + "1/24", prefix + "10/24", &link);
        camera = &emulator.AddCamera(zqemu_test::SecondIdentity(Ip(prefix + "10"), mac, id));
        // The edit comes before the start and the open, so the open already reads the changed
        // values.
        if (edit) {
            edit(*camera);
        }
        zqtest::StartIn(*side, emulator);
        zqtest::OpenTheOnlyCamera(&handle);
    }
    ~OpenCamera() {
        // The device is closed while the camera is still running, and the emulator stops last.
        // Since this is a destructor, it also happens when an ASSERT leaves the test early.
        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    }
    zqemu::Emulator emulator;
    zqtest::NetLink link;
    zqtest::Netns* side = nullptr;
    zqemu::CameraModel* camera = nullptr;
    uint64_t handle = 0;
};

// Follows one camera through list, open and close, and checks that the list, the open result and
// the camera's own state agree.
TEST(TovrikPublicApiNetns, ListedOpenedAndClosed) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqemu::Emulator emulator;
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        zqemu::CameraModel& camera = StartAndList(lab, emulator, 80, 0x025a51800010, "TR000000080", list, count);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(list[0].dev_type, ZQ_DEVICE_TR);
        EXPECT_EQ(FQAPI::ReadTextField(list[0].ip), "10.80.0.10:8088");
        const uint64_t listed = list[0].handle;
        // The handle is the MAC address taken as a number; the same digits come back as text in
        // `info.mac` below.
        EXPECT_EQ(listed, 0x025a51800010u);

        uint64_t handle = 0;
        ZqDeviceInfo info{};
        // Index "0" refers to the list taken in StartAndList, so the listing has to come before
        // the open.
        ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(handle, listed);
        EXPECT_EQ(info.handle, listed);
        EXPECT_EQ(info.dev_type, ZQ_DEVICE_TR);
        EXPECT_EQ(FQAPI::ReadTextField(info.cameraid), "TR000000080");
        EXPECT_EQ(FQAPI::ReadTextField(info.mac), "025a51800010");
        EXPECT_EQ(FQAPI::ReadTextField(info.info), "camera_TR_10.80.0.10_8088");
        EXPECT_EQ(camera.GetSecondChannel().connections.size(), 1u);
        char text[128] = {};
        ASSERT_EQ(FqGetLastError(text, sizeof(text), handle), ZQ_SUCCESS);
        EXPECT_STREQ(text, "Success, No Error Information");

        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        // The camera handles the close on its own time, so this is waited for rather than checked
        // once.
        EXPECT_TRUE(camera.WaitFor([&] { return camera.GetSecondChannel().closes == 1; }, 10s));
        EXPECT_EQ(FQAPI::DeviceManager::GetInstance().OpenCount(), 0u);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

// Sets values through the exports, reads several back, and at the end compares them with what the
// camera itself holds, so a value that was only remembered on the host would be found out.
TEST(TovrikPublicApiNetns, FeaturesThroughTheExports) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqemu::Emulator emulator;
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        zqemu::CameraModel& camera = StartAndList(lab, emulator, 81, 0x025a51810010, "TR000000081", list, count);
        ASSERT_EQ(count, 1);
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(FQAPI::ReadTextField(info.firmware_ver), "1.2.0") << "the version read at open";
        EXPECT_EQ(FQAPI::ReadTextField(info.algor_ver), "2.0.3");

        // The camera's values and the ranges of its document.
        ZqIntValueInfo exposure{};
        ASSERT_EQ(FqGetIntValue(handle, ZQ_INT_FIRST_EXPOSURE, &exposure), ZQ_SUCCESS);
        EXPECT_TRUE(exposure.is_enable);
        EXPECT_EQ(exposure.cur_value, 12000);
        EXPECT_EQ(exposure.min_value, 10);
        EXPECT_EQ(exposure.max_value, 400000);
        EXPECT_EQ(exposure.ext_value, 1);
        ASSERT_EQ(FqSetIntValue(handle, ZQ_INT_FIRST_EXPOSURE, 15000), ZQ_SUCCESS);
        ASSERT_EQ(FqGetIntValue(handle, ZQ_INT_FIRST_EXPOSURE, &exposure), ZQ_SUCCESS);
        EXPECT_EQ(exposure.cur_value, 15000);
        // One above the maximum of 400000. The camera still holds 15000 at the end, so the refused
        // value did not replace the earlier one.
        EXPECT_EQ(FqSetIntValue(handle, ZQ_INT_FIRST_EXPOSURE, 400001), ZQ_E_INPUT_ILLEGAL);
        EXPECT_EQ(FqSetIntValue(handle, ZQ_INT_3D_AMPLITUDE_CHANNEL, 2), ZQ_E_NOT_SUPPORT);
        char text[128] = {};
        // The error text is read right after the refused call, before another call on this handle
        // can change it.
        ASSERT_EQ(FqGetLastError(text, sizeof(text), handle), ZQ_SUCCESS);
        EXPECT_STREQ(text, "Not Support Set ZQ_INT_3D_AMPLITUDE_CHANNEL");

        ZqFloatValueInfo level{};
        ASSERT_EQ(FqGetFloatValue(handle, ZQ_FLOAT_LIGHT_INTENSITY, &level), ZQ_SUCCESS);
        EXPECT_EQ(level.cur_value, 0.75f);
        EXPECT_EQ(level.min_value, 0.1f);
        EXPECT_EQ(level.max_value, 0.9f);
        ASSERT_EQ(FqSetFloatValue(handle, ZQ_FLOAT_LIGHT_INTENSITY, 0.5f), ZQ_SUCCESS);
        ZqFloatValueInfo temperature{};
        ASSERT_EQ(FqGetFloatValue(handle, ZQ_FLOAT_DEVICE_TEMPERATURE, &temperature), ZQ_SUCCESS);
        EXPECT_EQ(temperature.cur_value, 25.0f);

        bool on = false;
        ASSERT_EQ(FqGetBoolValue(handle, ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, &on), ZQ_SUCCESS);
        EXPECT_TRUE(on);
        ASSERT_EQ(FqSetBoolValue(handle, ZQ_BOOL_ENABLE_3D_HFLIP, true), ZQ_SUCCESS);
        ASSERT_EQ(FqGetBoolValue(handle, ZQ_BOOL_ENABLE_3D_HFLIP, &on), ZQ_SUCCESS);
        EXPECT_TRUE(on);
        ASSERT_EQ(FqGetBoolValue(handle, ZQ_BOOL_CONNECT_STATE, &on), ZQ_SUCCESS);
        EXPECT_TRUE(on);

        char* version = nullptr;
        ASSERT_EQ(FqGetStringValue(handle, ZQ_STRING_ALGORITHM_VERSION, &version), ZQ_SUCCESS);
        EXPECT_STREQ(version, "2.0.3");
        EXPECT_EQ(FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS);
        EXPECT_EQ(FqSetCmd(handle, ZQ_CMD_RESET_PARAM), ZQ_E_NOT_SUPPORT);
        EXPECT_EQ(FqSetROI(handle, 10, 20, 320, 240, 0), ZQ_SUCCESS);
        // `exposure` is reused here for the image width, which must follow the region set just
        // above.
        ASSERT_EQ(FqGetIntValue(handle, ZQ_INT_3D_IMAGE_WIDTH, &exposure), ZQ_SUCCESS);
        EXPECT_EQ(exposure.cur_value, 320);

        // A snapshot taken after all the settings: 1001 holds the exposure, 2003 the light
        // intensity and 3004 the horizontal flip set above.
        const zqemu::SecondChannelState seen = camera.GetSecondChannel();
        EXPECT_EQ(zqemu::SecondIntOf(seen.values.at(1001)), 15000);
        EXPECT_EQ(zqemu::SecondFloatOf(seen.values.at(2003)), 0.5f);
        EXPECT_EQ(seen.values.at(3004), zqemu_test::Bytes{1});
        ASSERT_EQ(seen.regions.size(), 1u);
        // The region was given as left 10 and width 320, but the camera holds corners: 10 + 320 =
        // 330.
        EXPECT_EQ(seen.regions[0].x1, 330);

        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

// A camera that closes its connection, resets it or vanishes (its socket
// drops every segment: no close, no reset, not even an acknowledgement) and
// stays away, then comes back, through the exports: the reconnect has begun
// (status 3) within two heartbeat periods, and status 4 follows its return.
TEST(TovrikPublicApiNetns, LostCameraIsNoticedAndBack) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::StatusRecorder statuses;  // outlives the device, whose close reports 0
        OpenCamera open(lab, 82, 0x025a51820010, "TR000000082");
        zqemu::CameraModel& camera = *open.camera;
        ASSERT_EQ(FqRegisterCameraStatusCallback(open.handle, &zqtest::StatusRecorder::Callback, &statuses),
                  ZQ_SUCCESS);
        auto listening = [&camera](bool on) {
            camera.EditKnobs([on](zqemu::Knobs& k) { k.second_channel.listening = on; });
        };
        const struct {
            const char* what;
            std::function<void(bool away)> away;
        } cases[] = {
            {"closed",
             [&](bool away) {
                 // Listening is switched off before the drop, so the reconnect cannot succeed at
                 // once. On the return only listening is restored, since the old connection is
                 // already gone.
                 listening(!away);
                 if (away) {
                     Drop(camera, false);
                 }
             }},
            {"reset",
             [&](bool away) {
                 listening(!away);
                 if (away) {
                     Drop(camera, true);
                 }
             }},
            {"vanished",
             [&](bool away) { camera.EditKnobs([away](zqemu::Knobs& k) { k.second_channel.vanish = away; }); }},
        };
        // The recorder keeps the statuses of earlier rounds, so each round waits for one more 4 in
        // total: the first, then the second, then the third.
        size_t back = 0;
        for (const auto& c : cases) {
            // A fresh recorder per round, made while the device is connected, so its first SYN is
            // the first reconnect of this round.
            SynRecorder syns(*open.side, open.link.peer_if, 8088);
            const auto lost = Clock::now();
            c.away(true);
            const auto seen = syns.WaitFor(1);
            // Guards the `front()` below, which must not be called on an empty list.
            ASSERT_FALSE(seen.empty()) << c.what;
            EXPECT_LT(seen.front() - lost, 10s) << c.what << ": the reconnect begins within two heartbeats";
            // A callback registered now is told the state: reconnecting.
            ASSERT_EQ(FqRegisterCameraStatusCallback(open.handle, &zqtest::StatusRecorder::Callback, &statuses),
                      ZQ_SUCCESS);
            EXPECT_EQ(statuses.Seen().back(), 3) << c.what;
            ZqIntValueInfo value{};
            EXPECT_EQ(FqGetIntValue(open.handle, ZQ_INT_FIRST_EXPOSURE, &value), ZQ_E_NETWORK_ERROR) << c.what;
            char text[128] = {};
            ASSERT_EQ(FqGetLastError(text, sizeof(text), open.handle), ZQ_SUCCESS);
            EXPECT_STREQ(text, "Device Disconnected") << c.what;
            // Taken before the camera is let back, so the measured time includes the change itself
            // and can only come out too long.
            const auto returned = Clock::now();
            c.away(false);
            ASSERT_TRUE(statuses.WaitFor(4, ++back)) << c.what;
            const auto reconnected = Clock::now();
            std::cout << c.what << ": reconnecting after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(seen.front() - lost).count()
                      << " ms, status 4 "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(reconnected - returned).count()
                      << " ms after the camera's return\n";
            // Attempts start every 500 ms; a camera still holding the lost
            // connection turns one away: a few attempts, with room for a
            // loaded machine.
            EXPECT_LT(reconnected - returned, 5s) << c.what;
            // The same read that failed while the camera was away works again on the same handle,
            // without a new open.
            EXPECT_EQ(FqGetIntValue(open.handle, ZQ_INT_FIRST_EXPOSURE, &value), ZQ_SUCCESS) << c.what;
            EXPECT_EQ(value.cur_value, 12000);
        }
    });
}

// The camera answers a read after the host gave it up: the next read through
// the exports gets its own answer.
TEST(TovrikPublicApiNetns, TheReadAfterALateAnswerGetsItsOwn) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        OpenCamera open(lab, 83, 0x025a51830010, "TR000000083", [](zqemu::CameraModel& camera) {
            // 42 differs from the 12000 of the exposure, so a gain read that took the late
            // exposure answer would show.
            camera.EditSecondChannel([](zqemu::SecondChannelState& s) { s.values[1005] = zqemu::SecondInt(42); });
        });
        // Set after the open, so only the reads below are affected. The 2.5 s delay is longer than
        // the host waits for the exposure, which is why that read fails.
        open.camera->EditKnobs([](zqemu::Knobs& k) { k.second_channel.late_for[11001] = 2500ms; });
        ZqIntValueInfo value{};
        EXPECT_EQ(FqGetIntValue(open.handle, ZQ_INT_FIRST_EXPOSURE, &value), ZQ_E_NETWORK_ERROR);
        ASSERT_EQ(FqGetIntValue(open.handle, ZQ_INT_GAIN, &value), ZQ_SUCCESS);
        EXPECT_EQ(value.cur_value, 42);
    });
}

// The resident memory of this process, in bytes.
uint64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // `rfind` with position 0 matches only at the start of the line.
        if (line.rfind("VmRSS:", 0) == 0) {
            // The kernel gives the value in kB. "VmRSS:   2048 kB" is parsed from behind the
            // colon, where stoull skips the blanks and stops at the unit: 2048 * 1024 = 2097152
            // bytes.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// A camera that reports a 16384 x 16384 image: the open succeeds with the 3D
// buffers refused and says so, the process stays small, and the interface
// works on: a size within the bound gets its buffers and its frames.
TEST(TovrikPublicApiNetns, HugeSizesAreRefused) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        // Measured before OpenCamera, so the growth covers everything it sets up in this process,
        // not the image buffers alone.
        const uint64_t before = ResidentBytes();
        OpenCamera open(lab, 84, 0x025a51840010, "TR000000084", [](zqemu::CameraModel& camera) {
            camera.EditSecondChannel([](zqemu::SecondChannelState& s) {
                // 16384 * 16384 is 2^28 pixels. The 7 GiB named below come to 28 bytes per pixel,
                // while the 512 MiB bound would allow only 2.
                s.values[1021] = zqemu::SecondInt(16384);
                s.values[1022] = zqemu::SecondInt(16384);
            });
        });
        const uint64_t grown = ResidentBytes() - std::min(before, ResidentBytes());
        std::cout << "resident memory grew by " << (grown >> 20) << " MiB at the open\n";
        EXPECT_LT(grown, uint64_t{256} << 20) << "7 GiB of 3D buffers were asked for";
        char text[256] = {};
        // The open returned success, so this text is the only sign at this point that the buffers
        // were refused.
        ASSERT_EQ(FqGetLastError(text, sizeof(text), open.handle), ZQ_SUCCESS);
        EXPECT_STREQ(text, "Image Buffers Over 512 MiB, refused: 3d 16384 x 16384");
        // A setting after which the sizes are read again: refused again.
        EXPECT_EQ(FqSetIntValue(open.handle, ZQ_INT_3D_BINNING_MODE, 0), ZQ_E_IMAGE_SIZE_ERROR);
        // Asking for a frame succeeds even without 3D buffers; the refusal shows when the depth
        // pointer is asked for.
        ASSERT_EQ(FqSetCmd(open.handle, ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS);
        void* depth = nullptr;
        EXPECT_EQ(FqGetPtrValue(open.handle, ZQ_PTR_3D_DEPTH_DATA, &depth), ZQ_E_IMAGE_SIZE_ERROR);
        // The region the camera takes makes the image small again.
        ASSERT_EQ(FqSetROI(open.handle, 0, 0, 320, 240, 0), ZQ_SUCCESS);
        // A new frame is requested after the region change, so that the pointer read next belongs
        // to the 320 x 240 image.
        ASSERT_EQ(FqSetCmd(open.handle, ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS);
        EXPECT_EQ(FqGetPtrValue(open.handle, ZQ_PTR_3D_DEPTH_DATA, &depth), ZQ_SUCCESS);
        EXPECT_NE(depth, nullptr);
    });
}

}  // namespace
