// GigE frame processing through the public API, across network namespaces,
// with the real processing library: a camera that leaves undistortion and
// depth to Z to the host streams a plane as radial depth (the distance
// along each pixel's ray, through its distorted lens); the frame record shows
// the processed depth, the point cloud lies on the plane, and so do the
// points of the ".ply" and ".pcd" files FqSaveXYZ writes of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "emulator/camera_documents.h"
#include "emulator/camera_profiles.h"
#include "emulator/processing_data.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/camera_features.h"

namespace {

using zqtest::Ip;
using zqtest::SetFeature;

constexpr uint64_t kMac = 0x025a51760023;
constexpr const char* kCameraIp = "10.76.23.10";
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kPlane = 1500;  // mm in front of the camera

// The camera's lens as its calibration memory holds it (single precision).
zqemu::LensIntrinsics Lens() {
    zqemu::LensIntrinsics lens;
    for (int i = 0; i < 9; ++i) {
        lens[i] = static_cast<float>(zqemu::profile_data::kTofIntrinsics[i]);
    }
    return lens;
}

TEST(GigeProcessingNetns, ThePointCloudOfAPlaneLiesOnIt) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.23.1/24", "10.76.23.10/24");
        zqemu::Emulator emulator;
        zqemu::Identity id = zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac);
        const zqemu::LensIntrinsics lens = Lens();
        const auto radial =
            std::make_shared<const std::vector<uint16_t>>(zqemu::RenderRadialDepthPlane(lens, kWidth, kHeight, kPlane));
        zqemu::Knobs knobs;
        knobs.stream.shape.depth_image = radial;
        zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kGeneric, id, knobs);
        // Undistortion and depth to Z are the host's (with the depth filter
        // that comes with them), both switched on; the camera does not
        // calibrate depth itself.
        camera.SetDocument(zqemu::kFuncCapabilityWindow,
                           R"({"capability_list": [{"enable_3d_depth": 1}, {"enable_3d_amp": 1}, )"
                           R"({"enable_2d_stream": 1}, {"enable_3d_undistort": 6}, {"enable_3d_distancetoz": 6}]})");
        SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
        SetFeature(camera, ZQ_BOOL_ENABLE_3D_UNDISTORT, 1);
        SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 1);
        camera.WriteRegister(0x10002004, kWidth);  // 3D width and height
        camera.WriteRegister(0x10002008, kHeight);
        camera.WriteRegister(0x1000202C, 20);
        camera.WriteRegister(0x10000024, 1);  // depth only
        camera.WriteRegister(0x10000020, 0);
        camera.WriteRegister(0x10000028, 0);
        zqtest::StartIn(side, emulator);

        uint64_t handle = 0;
        ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));
        ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
        ZQ_STATE fetched = ZQ_E_TIME_OUT;
        for (int i = 0; i < 20 && fetched != ZQ_SUCCESS; ++i) {
            fetched = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
        }
        ASSERT_EQ(fetched, ZQ_SUCCESS);

        // The frame record shows the processed depth: Z, no longer the
        // distance along the ray (which grows towards the corners).
        void* record = nullptr;
        ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &record), ZQ_SUCCESS);
        const FrameDataInfo& block = static_cast<const FrameInfo*>(record)->depth_data;
        ASSERT_NE(block.frame_data, nullptr);
        ASSERT_EQ(block.frame_width, kWidth);
        ASSERT_EQ(block.frame_height, kHeight);
        const auto* z = static_cast<const uint16_t*>(block.frame_data);
        const size_t near_corner = size_t(60) * kWidth + 80;
        EXPECT_GT((*radial)[near_corner], kPlane + 50);
        EXPECT_NEAR(z[near_corner], kPlane, 2.0);

        void* cloud = nullptr;
        ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_XYZ_DATA, &cloud), ZQ_SUCCESS);
        ASSERT_NE(cloud, nullptr);
        const auto* points = static_cast<const float*>(cloud);
        // The intrinsics after the host's undistortion: no distortion left,
        // so X = Z (u - cx) / fx.
        void* intrinsics = nullptr;
        ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_3D_INTRIC_PARAM, &intrinsics), ZQ_SUCCESS);
        const auto* k = static_cast<const float*>(intrinsics);
        for (int i = 4; i < 9; ++i) {
            EXPECT_EQ(k[i], 0.0f) << i;
        }
        const double fx = k[0], fy = k[1], cx = k[2], cy = k[3];
        ASSERT_GT(fx, 0.0);
        int valid = 0;
        for (int v = 8; v < kHeight - 8; v += 7) {
            for (int u = 8; u < kWidth - 8; u += 7) {
                const float* p = points + 3 * (size_t(v) * kWidth + u);
                if (p[2] == 0) {
                    continue;  // outside what the undistorted view covers
                }
                ++valid;
                ASSERT_NEAR(p[2], kPlane, 2.0) << u << "," << v;
                EXPECT_NEAR(p[0], p[2] * (u - cx) / fx, 1e-2 * std::fabs(p[0]) + 0.5) << u << "," << v;
                EXPECT_NEAR(p[1], p[2] * (v - cy) / fy, 1e-2 * std::fabs(p[1]) + 0.5) << u << "," << v;
            }
        }
        EXPECT_GT(valid, 5000);

        // FqSaveXYZ writes that cloud: a ".ply" and a ".pcd" holding its
        // points with depth, in order, each on the plane.
        ASSERT_EQ(FqSaveXYZ(handle, "plane.ply"), ZQ_SUCCESS);
        ASSERT_EQ(FqSaveXYZ(handle, "plane.pcd"), ZQ_SUCCESS);
        std::vector<std::string> kept;
        char text[96];
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            const float* p = points + 3 * i;
            if (p[2] >= 0.0001f) {
                std::snprintf(text, sizeof text, "%g %g %g", double(p[0]), double(p[1]), double(p[2]));
                kept.push_back(text);
            }
        }
        ASSERT_GT(kept.size(), size_t(kWidth) * kHeight / 2);
        const struct {
            const char* path;
            std::string count_line;
            const char* last_header_line;
            const char* tail;
        } files[] = {{"plane.ply", "element vertex " + std::to_string(kept.size()), "end_header", " 255 255 255"},
                     {"plane.pcd", "POINTS " + std::to_string(kept.size()), "DATA ascii", ""}};
        for (const auto& file : files) {
            std::ifstream in(file.path);
            std::string line;
            bool counted = false;
            while (std::getline(in, line) && line != file.last_header_line) {
                counted = counted || line == file.count_line;
            }
            EXPECT_TRUE(counted) << file.path;
            size_t n = 0;
            while (std::getline(in, line)) {
                float x = 0, y = 0, zz = 0;
                ASSERT_EQ(std::sscanf(line.c_str(), "%f %f %f", &x, &y, &zz), 3) << file.path << ": " << line;
                ASSERT_NEAR(zz, kPlane, 2.0) << file.path << ": " << line;
                ASSERT_LT(n, kept.size()) << file.path;
                ASSERT_EQ(line, kept[n] + file.tail) << file.path << " point " << n;
                ++n;
            }
            EXPECT_EQ(n, kept.size()) << file.path;
        }
        EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);
        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

}  // namespace
