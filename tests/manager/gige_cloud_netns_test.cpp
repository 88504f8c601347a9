// Point-cloud files of a GigE camera through the public API, across network
// namespaces: an emulated camera opened by index streams depth; FqSaveXYZ
// refuses before the first frame and for a name it does not know (leaving a
// file of that name alone), then writes the point cloud of the wall the
// camera sees, as the pointer read gives it, as a ".ply" and a ".pcd" file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "emulator/camera_profiles.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/camera_features.h"
#include "tests/support/read_file.h"

namespace {

using zqtest::Ip;

constexpr uint64_t kMac = 0x025a51760019;
constexpr const char* kCameraIp = "10.76.9.10";
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr uint16_t kWall = 1500;

// The point lines of a file after its header line `last`, as "%g" texts.
std::vector<std::string> PointLines(const std::string& text, const std::string& last) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = line != last;
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(GigeCloudNetns, SaveXyzWritesThePointCloudOfTheFrame) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.9.1/24", "10.76.9.10/24");
        zqemu::Emulator emulator;
        zqemu::Identity id = zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac);
        // A wall 1500 mm away, seen straight on, with a hole of no depth at every 7th pixel.
        std::vector<uint16_t> wall(size_t(kWidth) * kHeight, kWall);
        for (size_t i = 0; i < wall.size(); i += 7) {
            wall[i] = 0;
        }
        const size_t on_wall = wall.size() - (wall.size() + 6) / 7;
        zqemu::Knobs knobs;
        knobs.stream.shape.depth_image = std::make_shared<const std::vector<uint16_t>>(wall);
        zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kLocalLoop, id, knobs);
        camera.WriteRegister(0x10002004, kWidth);  // 3D width and height
        camera.WriteRegister(0x10002008, kHeight);
        camera.WriteRegister(0x1000202C, 20);
        camera.WriteRegister(0x10000024, 1);  // depth only
        camera.WriteRegister(0x10000020, 0);
        camera.WriteRegister(0x10000028, 0);
        // The camera calibrates depth itself: the cloud is made of the depth it sends.
        zqtest::SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 1);
        zqtest::StartIn(side, emulator);

        uint64_t handle = 0;
        ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));

        EXPECT_EQ(FqSaveXYZ(handle, nullptr), ZQ_E_INPUT_ILLEGAL);
        EXPECT_EQ(FqSaveXYZ(handle + 1, "cloud.ply"), ZQ_E_DEVICE_NOT_FOUND);
        EXPECT_EQ(FqSaveXYZ(handle, "cloud.ply"), ZQ_E_FUNCTION_CALL_LOGIC_ERROR) << "no frame yet";
        ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
        ZQ_STATE fetched = ZQ_E_TIME_OUT;
        for (int i = 0; i < 20 && fetched != ZQ_SUCCESS; ++i) {
            fetched = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
        }
        ASSERT_EQ(fetched, ZQ_SUCCESS);

        { std::ofstream("scan.xyz") << "an earlier scan\n"; }
        EXPECT_EQ(FqSaveXYZ(handle, "scan.xyz"), ZQ_E_NOT_SUPPORT);
        EXPECT_EQ(zqtest::ReadFile("scan.xyz"), "an earlier scan\n");
        ASSERT_EQ(FqSaveXYZ(handle, "cloud.ply"), ZQ_SUCCESS);
        ASSERT_EQ(FqSaveXYZ(handle, "cloud.PCD"), ZQ_SUCCESS);

        // The files hold the cloud the pointer read gives of the same frame.
        void* pointer = nullptr;
        ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_XYZ_DATA, &pointer), ZQ_SUCCESS);
        const auto* xyz = static_cast<const float*>(pointer);
        std::vector<std::string> points;
        char line[96];
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            if (xyz[3 * i + 2] >= 0.0001f) {
                std::snprintf(line, sizeof line, "%g %g %g", double(xyz[3 * i]), double(xyz[3 * i + 1]),
                              double(xyz[3 * i + 2]));
                points.push_back(line);
            }
        }
        // The wall's points, each on the wall, and no point of a hole.
        ASSERT_EQ(points.size(), on_wall);
        for (const std::string& p : points) {
            ASSERT_EQ(p.substr(p.rfind(' ')), " 1500") << p;
        }
        EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);

        const std::string ply = zqtest::ReadFile("cloud.ply");
        const std::string head = "ply\nformat ascii 1.0\ncomment PCL generated\nelement vertex ";
        EXPECT_EQ(ply.compare(0, head.size(), head), 0) << ply.substr(0, 200);
        EXPECT_NE(ply.find("\nelement vertex " + std::to_string(points.size()) + "\n"), std::string::npos);
        std::vector<std::string> white = points;
        for (std::string& p : white) {
            p += " 255 255 255";
        }
        EXPECT_EQ(PointLines(ply, "end_header"), white);
        const std::string pcd = zqtest::ReadFile("cloud.PCD");
        EXPECT_NE(pcd.find("\nPOINTS " + std::to_string(points.size()) + "\n"), std::string::npos);
        EXPECT_EQ(PointLines(pcd, "DATA ascii"), points);

        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        EXPECT_EQ(FqSaveXYZ(handle, "cloud.ply"), ZQ_E_DEVICE_NOT_FOUND) << "closed";
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

}  // namespace
