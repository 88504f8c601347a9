// The GigE family through the public API, across network namespaces: an
// emulated camera is listed, opened by index (its record filled from the
// camera), reached by the register and user-data exports, served by the
// time-sync master of its local address while it is open, and closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "api/network/ptp.h"
#include "emulator/camera_profiles.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::ReadTextField;
using zqtest::Ip;

// This number is checked in two forms: as the handle of the opened camera and, byte by byte, as
// the text 02:5a:51:76:00:10.
constexpr uint64_t kMac = 0x025a51760010;
// The host's end of the link to the camera. It is also the key under which the manager's time-sync
// master is looked up.
constexpr const char* kLocal = "10.76.0.1";
constexpr const char* kCameraIp = "10.76.0.10";

// Follows one camera through its whole life: list, open, use, close. Most steps are checked from
// both ends, by what the API returns and by what the emulator holds.
TEST(GigePublicApiNetns, ListedOpenedAndClosed) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.0.1/24", "10.76.0.10/24");
        zqemu::Emulator emulator;
        zqemu::Identity id = zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac);
        // The camera reports 16 characters, while the opened record is expected to show 12:
        // ZQ01AB000076, with four of the zeros in the middle gone.
        id.camera_id = "ZQ01AB0000000076";
        id.serial_number = "SN760010";
        zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kLocalLoop, id);
        zqtest::StartIn(side, emulator);

        ZqDeviceInfo* list = nullptr;
        int count = 0;
        // The list comes first because opening by index refers to an entry of it. The array
        // belongs to the library and is not freed here.
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(list[0].dev_type, ZQ_DEVICE_K7);

        uint64_t handle = 0;
        ZqDeviceInfo info{};
        ASSERT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_SUCCESS);
        EXPECT_EQ(handle, kMac);
        EXPECT_EQ(info.handle, kMac);
        EXPECT_EQ(info.dev_type, ZQ_DEVICE_K7);
        // The address field also carries the control port; 3956 is the standard GVCP port.
        EXPECT_EQ(ReadTextField(info.ip), "10.76.0.10:3956");
        EXPECT_EQ(ReadTextField(info.serial_number), "SN760010");
        EXPECT_EQ(ReadTextField(info.cameraid), "ZQ01AB000076");
        EXPECT_EQ(ReadTextField(info.firmware_ver), zqemu::ProfileFirmware(zqemu::Profile::kLocalLoop));
        EXPECT_EQ(ReadTextField(info.algor_ver), zqemu::ProfileAlgorithmVersion(zqemu::Profile::kLocalLoop));
        EXPECT_EQ(ReadTextField(info.mac), "02:5a:51:76:00:10");
        EXPECT_EQ(ReadTextField(info.info), "camera_K7_10.76.0.10_3956");
        // Controller is the camera's own view of who controls it. It has to be present before it
        // is dereferenced, and it must be the host's end of the link.
        ASSERT_TRUE(camera.Controller().has_value());
        EXPECT_EQ(zqemu::SockaddrIp(*camera.Controller()), Ip(kLocal));

        // The time-sync master of the local address runs while the camera is open.
        std::shared_ptr<Ptp> master = FQAPI::DeviceManager::GetInstance().GetPtpServer(kLocal);
        // The test keeps its own reference, so the object outlives the close below and can still
        // be asked whether it is running.
        ASSERT_NE(master, nullptr);
        EXPECT_TRUE(master->running());

        // Registers and the user-data area through their exports.
        unsigned int addr = 0x3001;
        unsigned int value = 0;
        ASSERT_EQ(FqOperCustomReg(handle, 1, 0, &addr, &value), ZQ_SUCCESS);
        EXPECT_EQ(value, 0x0110u);
        unsigned char written[4] = {9, 8, 7, 6};
        ASSERT_EQ(FqWriteUserData(handle, 32, written, sizeof written), ZQ_SUCCESS);
        // Looks straight into the emulator's memory, so a write that never left the host would be
        // noticed. Offset 32 of the user area is address 0x1005C020.
        EXPECT_EQ(camera.ReadMemory(0x1005C000 + 32, 4), std::vector<uint8_t>({9, 8, 7, 6}));
        unsigned char read[4] = {};
        // Passed by pointer, and set to the buffer's four bytes before the call.
        unsigned int size = sizeof read;
        ASSERT_EQ(FqReadUserData(handle, 32, read, &size), ZQ_SUCCESS);
        EXPECT_EQ(std::vector<unsigned char>(read, read + 4), std::vector<unsigned char>({9, 8, 7, 6}));
        int code = -99;
        ASSERT_EQ(FqGetLastErrorCode(handle, &code), ZQ_SUCCESS);

        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        // Closing has to do two things: remove the master from the manager and stop it. The
        // reference kept above tells a stopped master from one that was merely forgotten.
        EXPECT_EQ(FQAPI::DeviceManager::GetInstance().GetPtpServer(kLocal), nullptr);
        EXPECT_FALSE(master->running());
        EXPECT_FALSE(camera.Controller().has_value()) << "the control privilege is released";
        EXPECT_EQ(FQAPI::DeviceManager::GetInstance().OpenCount(), 0u);
        // A handle used after its close is answered with an error that says the device is not
        // found.
        EXPECT_EQ(FqOperCustomReg(handle, 1, 0, &addr, &value), ZQ_E_DEVICE_NOT_FOUND);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

// A failed open answers with its result, and FqGetLastError gives the step
// that failed.
TEST(GigePublicApiNetns, AFailedOpenLeavesItsStepInTheLastError) {
    // The camera is healthy except for one register read that the open depends on. Listing
    // therefore still works, and the failure can be tied to a named step.
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.0.1/24", "10.76.0.10/24");
        zqemu::Emulator emulator;
        zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kLocalLoop,
                                                             zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac));
        zqemu::ControlFault fault;
        fault.command = 0x0080;  // the bootstrap register's read
        fault.address = 0x0934;
        fault.kind = zqemu::ControlFaultKind::kStatus;
        fault.value = 0x8006;
        // Large enough that repeated attempts at the read would meet the same fault.
        fault.count = 100;
        // The camera already exists at this point, so the fault goes into its settings through
        // EditKnobs, before the emulator starts.
        camera.EditKnobs([&](zqemu::Knobs& k) { k.control_faults.push_back(fault); });
        zqtest::StartIn(side, emulator);

        ZqDeviceInfo* list = nullptr;
        int count = 0;
        // Must succeed in spite of the fault, otherwise there would be no entry 0 to open.
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        ASSERT_EQ(count, 1);
        uint64_t handle = 0;
        ZqDeviceInfo info{};
        EXPECT_EQ(FqOpenDevice(OPEN_BY_INDEX, "0", &handle, &info), ZQ_E_GET_DEVICEINFO_ERROR);
        char text[256] = {};
        ASSERT_EQ(FqGetLastError(text, sizeof text, 0), ZQ_SUCCESS);
        // The text names the camera's address and the step, which the result code alone does not
        // give.
        EXPECT_STREQ(text, "OpenDevice 10.76.0.10 get_device_base_info failed");
        // The half-opened camera must not stay behind in the manager.
        EXPECT_EQ(FQAPI::DeviceManager::GetInstance().OpenCount(), 0u);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

// Two cameras share an address, each on its own link of one subnet: the
// list names both, each with the local address it answered through, but the
// host reaches that address over one of the links only.  An entry picked
// from the list opens that camera or fails; it never opens the other one.
TEST(GigePublicApiNetns, AnEntryPickedFromTheListOpensThatCameraOrFails) {
    // Which of the two cameras the host reaches depends on its route, so the test does not assume
    // one. It requires that exactly one entry opens and that the other fails with a clear reason.
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& first = lab.AddCamera("10.76.2.1/24", "10.76.2.10/24");
        zqtest::Netns& second = lab.AddCamera("10.76.2.2/24", "10.76.2.10/24");
        // The two addresses differ in the last digit, so the handle alone tells which camera was
        // really opened.
        constexpr uint64_t kFirstMac = 0x025a51760210;
        constexpr uint64_t kSecondMac = 0x025a51760211;
        zqemu::Emulator one;
        zqemu::CameraModel& camera_one = zqemu::AddProfileCamera(one, zqemu::Profile::kLocalLoop,
                                                                 zqemu_test::GvcpIdentity(Ip("10.76.2.10"), kFirstMac));
        zqtest::StartIn(first, one);
        zqemu::Emulator two;
        zqemu::CameraModel& camera_two = zqemu::AddProfileCamera(
            two, zqemu::Profile::kLocalLoop, zqemu_test::GvcpIdentity(Ip("10.76.2.10"), kSecondMac));
        zqtest::StartIn(second, two);

        ZqDeviceInfo* list = nullptr;
        int count = 0;
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        ASSERT_EQ(count, 2);
        // Copied, so the comparisons below do not depend on what the library does with its array
        // during the opens.
        const std::vector<ZqDeviceInfo> listed(list, list + count);
        int opened = 0;
        // Goes from the last entry to the first and closes a camera before trying the next, so no
        // attempt runs beside an open one.
        for (int index = count - 1; index >= 0; --index) {
            SCOPED_TRACE(index);
            uint64_t handle = 0;
            ZqDeviceInfo info{};
            const ZQ_STATE result = FqOpenDevice(OPEN_BY_INDEX, std::to_string(index).c_str(), &handle, &info);
            if (result == ZQ_SUCCESS) {
                ++opened;
                // The point of the test: a successful open must give the camera of the picked
                // entry, not its twin at the same address.
                EXPECT_EQ(handle, listed[index].handle);
                EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
                continue;
            }
            EXPECT_EQ(result, ZQ_E_IPAPPDR_UNREACHABLE_ERROR);
            char text[256] = {};
            ASSERT_EQ(FqGetLastError(text, sizeof text, 0), ZQ_SUCCESS);
            // A substring is searched for, since the rest of the text is not fixed by this test.
            EXPECT_NE(std::string(text).find("another camera of the list answers at 10.76.2.10"), std::string::npos)
                << text;
            EXPECT_EQ(FQAPI::DeviceManager::GetInstance().OpenCount(), 0u);
        }
        EXPECT_EQ(opened, 1) << "the host's route reaches one of the two";
        // Neither camera may be left under control, which includes one that was contacted for the
        // wrong entry and then given up.
        EXPECT_FALSE(camera_one.Controller().has_value());
        EXPECT_FALSE(camera_two.Controller().has_value());
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        one.Stop();
        two.Stop();
    });
}

}  // namespace
