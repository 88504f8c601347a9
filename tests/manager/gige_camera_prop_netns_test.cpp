// Camera settings of an open GigE camera through the public API, across
// network namespaces: FqSetCameraProp writes the network settings (the
// device manager fills an empty netmask and gateway) and the non-empty
// identity texts, refuses the host's own address, and the emulated camera
// records what reached it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "emulator/camera_profiles.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"

namespace {

using zqtest::Ip;

constexpr uint64_t kMac = 0x025a51770010;
constexpr const char* kCameraIp = "10.77.0.10";
constexpr const char* kLocal = "10.77.0.1";

void Put(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::vector<std::string> Kinds(const std::vector<zqemu::IdentityWrite>& writes, size_t from) {
    std::vector<std::string> kinds;
    for (size_t i = from; i < writes.size(); ++i) {
        kinds.push_back(writes[i].what + "=" + writes[i].text);
    }
    return kinds;
}

TEST(GigeCameraPropNetns, WritesNetworkAndIdentityOfAnOpenCamera) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.77.0.1/24", "10.77.0.10/24");
        zqemu::Emulator emulator;
        zqemu::Identity id = zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac);
        id.camera_id = "ZQ01AB0000000077";
        id.serial_number = "SN770010";
        zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kLocalLoop, id);
        zqtest::StartIn(side, emulator);

        uint64_t handle = 0;
        ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));

        // An IP alone: the manager fills the netmask and the gateway, all
        // three are written, and no identity text.
        ZqDeviceInfo values{};
        Put(values.ip, sizeof values.ip, "10.77.0.20");
        ASSERT_EQ(FqSetCameraProp(handle, &values, nullptr, false), ZQ_SUCCESS);
        EXPECT_EQ(Kinds(camera.IdentityWrites(), 0),
                  std::vector<std::string>({"ip=10.77.0.20", "mask=255.255.0.0", "gateway=10.77.0.1"}));

        // Identity texts only when given; the MAC without its separators.
        values = ZqDeviceInfo{};
        Put(values.mac, sizeof values.mac, "02:5a:51:77:00:99");
        Put(values.serial_number, sizeof values.serial_number, "SN-NEW-77");
        size_t mark = camera.IdentityWrites().size();
        ASSERT_EQ(FqSetCameraProp(handle, &values, nullptr, false), ZQ_SUCCESS);
        EXPECT_EQ(Kinds(camera.IdentityWrites(), mark), std::vector<std::string>({"mac=025a51770099", "sn=SN-NEW-77"}));

        // The host's own address is refused, nothing of the network written.
        values = ZqDeviceInfo{};
        Put(values.ip, sizeof values.ip, kLocal);
        mark = camera.IdentityWrites().size();
        EXPECT_EQ(FqSetCameraProp(handle, &values, nullptr, false), ZQ_ERROR);
        EXPECT_EQ(camera.IdentityWrites().size(), mark);

        // A camera id must have 16 characters; a serial number longer than its area is refused whole.
        values = ZqDeviceInfo{};
        Put(values.cameraid, sizeof values.cameraid, "ZQ01SHORT");
        EXPECT_EQ(FqSetCameraProp(handle, &values, nullptr, false), ZQ_E_INPUT_ILLEGAL);
        values = ZqDeviceInfo{};
        Put(values.serial_number, sizeof values.serial_number, "SERIAL-NUMBER-0017");
        EXPECT_EQ(FqSetCameraProp(handle, &values, nullptr, false), ZQ_E_INPUT_ILLEGAL);
        values = ZqDeviceInfo{};
        Put(values.cameraid, sizeof values.cameraid, "ZQ01AB0000007777");
        ASSERT_EQ(FqSetCameraProp(handle, &values, nullptr, false), ZQ_SUCCESS);
        EXPECT_EQ(Kinds(camera.IdentityWrites(), mark), std::vector<std::string>({"cameraid=ZQ01AB0000007777"}));

        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

}  // namespace
