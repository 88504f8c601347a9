// The second family's frames and address change through the public API,
// with the camera in a network namespace of its own (the address change is
// a broadcast): a frame by request and by callback, a saved cloud, and
// "TRSET" for an open camera with an 8-character id.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "api/manager/device_manager.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::InterfaceTovrik;
using zqtest::Ip;

// A camera at 10.<net>.0.10 (id TR<net>_ID8, 8 characters), small images,
// listed and opened through the exports.
struct OpenCamera {
    OpenCamera(zqtest::NetLab& lab, int net, zqtest::Netns** side_out = nullptr) {
        const std::string prefix = "10." + std::to_string(net) + ".0.";
        zqtest::Netns& side = lab.AddCamera(prefix + "1/24", prefix + "10/24");
        if (side_out != nullptr) {
            *side_out = &side;
        }
        camera = &emulator.AddCamera(zqemu_test::SecondIdentity(Ip(prefix + "10"), 0x025a51000000u + net * 0x10000u,
                                                                "TR" + std::to_string(net) + "_ID8"));
        // Set before the emulator starts, so the open already finds these sizes: 40 x 30 depth and
        // 80 x 60 colour. The tests count on them, for example on 40 * 30 = 1200 lines in a saved
        // cloud.
        camera->EditSecondChannel([](zqemu::SecondChannelState& s) {
            s.values[1021] = zqemu::SecondInt(40);
            s.values[1022] = zqemu::SecondInt(30);
            s.values[1041] = zqemu::SecondInt(80);
            s.values[1042] = zqemu::SecondInt(60);
        });
        zqtest::StartIn(side, emulator);
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        // Non-fatal checks, because a constructor cannot use the ASSERT macros, which return from
        // the function. The outcome of the open is kept in opened, and a test asserts it before it
        // uses the handle.
        EXPECT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        EXPECT_EQ(count, 1);
        ZqDeviceInfo info{};
        opened = FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info) == ZQ_SUCCESS;
    }
    // Closes the handle and joins the search threads while the emulator still runs, and stops the
    // emulator last. This also runs when the open failed, then with the initial handle 0.
    ~OpenCamera() {
        FqCloseDevice(handle);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    }
    zqemu::Emulator emulator;
    // Points at the model inside emulator, so it is valid while that member lives and is not
    // deleted here.
    zqemu::CameraModel* camera = nullptr;
    uint64_t handle = 0;
    bool opened = false;
};

// The record keeps the address the interface opened.
void DeviceInfoCheck(InterfaceTovrik& device, const std::string& ip) {
    FQAPI::DeviceInfo info;
    // A fatal check ends just this helper, not the test that called it; the failure is recorded
    // all the same.
    ASSERT_TRUE(device.GetDeviceInfo(info));
    EXPECT_EQ(info.ip, ip);
}

// Counts the good frames that arrive through the C callback; the user pointer carries the object.
// It has to outlive the deliveries, so the test stops the stream before it goes out of scope.
struct Delivered {
    static void Callback(FrameInfo* frame, void* user) {
        auto* self = static_cast<Delivered*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Counts a frame that succeeded and has depth. The waiter is woken for the others too and
        // simply checks its count again, so a bad frame delays the test but does not pass it.
        self->good += frame->frame_state == ZQ_SUCCESS && frame->depth_data.frame_data != nullptr ? 1 : 0;
        self->changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int good = 0;
};

TEST(TovrikFramesNetns, FramesThroughTheExports) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        OpenCamera open(lab, 83);
        ASSERT_TRUE(open.opened);
        void* value = nullptr;
        // Before a first new frame is requested there is nothing to hand out: a logic error and
        // not an empty success.
        EXPECT_EQ(FqGetPtrValue(open.handle, ZQ_PTR_FRAME_DATA, &value), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
        ASSERT_EQ(FqSetCmd(open.handle, ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS);
        ASSERT_EQ(FqGetPtrValue(open.handle, ZQ_PTR_FRAME_DATA, &value), ZQ_SUCCESS);
        const auto* frame = static_cast<const FrameInfo*>(value);
        EXPECT_EQ(frame->depth_data.frame_width, 40);
        EXPECT_EQ(frame->rgb_data.frame_width, 80);
        EXPECT_NE(frame->rgb_data.frame_data, nullptr);
        ASSERT_EQ(FqSaveXYZ(open.handle, "cloud.txt"), ZQ_SUCCESS);
        // The text format writes a line for every point, the empty ones as zeros too, so the line
        // count equals the depth size.
        std::ifstream in("cloud.txt");
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        EXPECT_EQ(lines, 40u * 30u);

        Delivered delivered;
        ASSERT_EQ(FqRegisterFrameCallback(open.handle, &Delivered::Callback, &delivered), ZQ_SUCCESS);
        ASSERT_EQ(FqStartStream(open.handle), ZQ_SUCCESS);
        // One request, one delivery: the second round waits for a count of 2, so the first frame
        // cannot satisfy it. The mutex is taken after the request; a frame delivered in between is
        // already counted when the predicate is first checked.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(FqSetCmd(open.handle, ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS);
            std::unique_lock<std::mutex> lock(delivered.mutex);
            ASSERT_TRUE(delivered.changed.wait_for(lock, 30s, [&] { return delivered.good >= i + 1; }));
        }
        EXPECT_EQ(FqStopStream(open.handle), ZQ_SUCCESS);
    });
}

TEST(TovrikFramesNetns, AddressChangeOfAnOpenCamera) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns* side = nullptr;
        OpenCamera open(lab, 84, &side);
        ASSERT_TRUE(open.opened);
        ASSERT_TRUE(side->MustRun({"ip", "addr", "add", "10.84.0.20/24", "dev", "zc0"}));
        char text[128] = {};

        // Not an address: refused, nothing sent.
        EXPECT_EQ(FqSetCameraIp(open.handle, "10.84.0", nullptr, nullptr), ZQ_E_INPUT_ILLEGAL);
        EXPECT_EQ(open.camera->GetCounters().trset_seen, 0u);

        // The camera objects: -6 with its text, the address stays.
        open.camera->EditKnobs([](zqemu::Knobs& k) {
            k.trset_reply = std::string("1");
            k.trset_takes_address = false;
        });
        EXPECT_EQ(FqSetCameraIp(open.handle, "10.84.0.20", "255.255.255.0", nullptr), ZQ_E_DEVICE_ERROR);
        ASSERT_EQ(FqGetLastError(text, sizeof(text), open.handle), ZQ_SUCCESS);
        EXPECT_STREQ(text, "1");
        EXPECT_EQ(open.camera->Ip(), Ip("10.84.0.10"));

        // Accepted: 0 once the quiet window has passed; the camera moved, the
        // open connection was left alone.
        open.camera->EditKnobs([](zqemu::Knobs& k) {
            k.trset_reply = std::string("0");
            k.trset_takes_address = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FqSetCameraIp(open.handle, "10.84.0.20", "255.255.255.0", nullptr), ZQ_SUCCESS);
        // An objection can come late, so success is reported after listening for it. A return in
        // under 2 s would mean that the call did not wait the window out.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
        // Two in all: the one the camera objected to and this one. The malformed address added
        // none.
        EXPECT_EQ(open.camera->GetCounters().trset_seen, 2u);
        EXPECT_EQ(open.camera->Ip(), Ip("10.84.0.20"));
        // Still the one connection of the open, so the address change caused no reconnect.
        EXPECT_EQ(open.camera->GetSecondChannel().accepted, 1u);
    });
}

// An interface closed from its own side, so still the handle's device: its
// address change goes as for a camera known only from discovery, so the
// camera's objection from where it is now (a search found it there, not
// where the last open reached it) is heard.
TEST(TovrikFramesNetns, AddressChangeOfAClosedInterfaceGoesByDiscovery) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns* side = nullptr;
        OpenCamera open(lab, 86, &side);
        ASSERT_TRUE(open.opened);
        ASSERT_TRUE(side->MustRun({"ip", "addr", "add", "10.86.0.20/24", "dev", "zc0"}));
        // The first change goes through the open interface and moves the camera to .20, while the
        // interface was opened at .10. The two addresses must differ for the later objection to
        // show which one is used.
        ASSERT_EQ(FqSetCameraIp(open.handle, "10.86.0.20", "255.255.255.0", nullptr), ZQ_SUCCESS);
        ASSERT_EQ(open.camera->Ip(), Ip("10.86.0.20"));
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        ASSERT_EQ(count, 1);
        // A prefix match, since the listed text may go on after the address.
        EXPECT_EQ(std::string(list[0].ip).rfind("10.86.0.20", 0), 0u) << list[0].ip;
        {
            // Closes the interface itself instead of calling FqCloseDevice, so the handle still
            // leads to this device afterwards. The block drops the reference before the next call
            // through the handle.
            const FQAPI::DeviceRef device = FQAPI::DeviceManager::GetInstance().GetDevice(open.handle);
            ASSERT_TRUE(device);
            device->Close();
        }
        open.camera->EditKnobs([](zqemu::Knobs& k) {
            k.trset_reply = std::string("1");
            k.trset_takes_address = false;
        });
        EXPECT_EQ(FqSetCameraIp(open.handle, "10.86.0.30", "255.255.255.0", nullptr), ZQ_E_DEVICE_ERROR);
        EXPECT_EQ(open.camera->Ip(), Ip("10.86.0.20"));
        // Both datagrams were answered: the accepted move to .20 and the refused one to .30.
        EXPECT_EQ(open.camera->GetCounters().trset_answered, 2u);
    });
}

// The datagram of an 8-character id from the interface's own local address.
TEST(TovrikFramesNetns, TheDatagramOfAnEightCharacterId) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.85.0.1/24", "10.85.0.10/24");
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.85.0.20/24", "dev", "zc0"}));
        zqemu::Emulator emulator;
        zqemu::CameraModel& camera =
            emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.85.0.10"), 0x025a51850010, "TR123456"));
        zqtest::StartIn(side, emulator);
        {
            InterfaceTovrik device;
            std::string ip = "10.85.0.10";
            std::string local = "10.85.0.1";
            int port = 8088;
            ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
            ASSERT_EQ(device.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);
            // No search ran here, so the id is given by hand; it is the id that goes into the
            // datagram after "TRSET".
            device.SetDeviceInfo("TR123456", "025a51850010", 1);
            ASSERT_EQ(device.SetCameraInfo("10.85.0.20", "", "", "", "", "ignored when open"), ZQ_SUCCESS);
            const auto recorded = camera.Recorded();
            ASSERT_EQ(recorded.size(), 1u);
            const std::string datagram(recorded[0].bytes.begin(), recorded[0].bytes.end());
            // The parts follow each other without separator, padding or terminator: 5 characters
            // of "TRSET", 8 of the id and 10 of the address make the 23 bytes checked below.
            EXPECT_EQ(datagram, "TRSETTR12345610.85.0.20");
            EXPECT_EQ(datagram.size(), 23u);
            // sin_addr is in network byte order, so ntohl comes before the formatting. The sender
            // must be the local address given to OpenDevice.
            EXPECT_EQ(zqemu::FormatIpv4(ntohl(recorded[0].from.sin_addr.s_addr)), "10.85.0.1");
            EXPECT_EQ(camera.Ip(), Ip("10.85.0.20"));
            // The camera is at .20 by now, yet the interface still reports the address it was
            // opened with.
            DeviceInfoCheck(device, "10.85.0.10");
            device.Close();
        }
        emulator.Stop();
    });
}

// A local address that is not the host's: the bind fails, -3, nothing sent.
TEST(TovrikIpChangeInterface, AForeignLocalAddress) {
    zqtest::OneSecondCamera camera;
    InterfaceTovrik device;
    std::string ip = camera.Ip();
    // The open succeeds in spite of this address; it first matters when the address change binds
    // its socket to it.
    std::string local = "10.255.255.254";
    int port = 8088;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
    ASSERT_EQ(device.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);
    EXPECT_EQ(device.SetCameraInfo("10.1.2.3", "", "", "", "", ""), ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(device.GetLastError().rfind("Bind ip:  errno[", 0), 0u) << device.GetLastError();
    // Three parts only: the input check comes before the bind, or the bind's error would be
    // reported here again.
    EXPECT_EQ(device.SetCameraInfo("10.1.2", "", "", "", "", ""), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(device.GetLastError(), "Invalid Input IP.");
    // Succeeds although the bind would fail, so an unchanged address returns before any socket is
    // bound.
    EXPECT_EQ(device.SetCameraInfo(ip, "", "", "", "", ""), ZQ_SUCCESS) << "the address it has";
    device.Close();
}

}  // namespace
