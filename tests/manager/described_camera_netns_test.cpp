// Cameras as the emulator's program plays them from their description text,
// through the public API across network namespaces: a GVCP camera described
// by its address alone opens and streams (a complete camera of the default
// profile, as an application developer's first try expects), and one that
// sees the scene with shape sends that scene's depth and amplitude.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "emulator/camera_description.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"

namespace {

// The 16-bit samples of a frame block, copied.
std::vector<uint16_t> Samples(const FrameDataInfo& block) {
    std::vector<uint16_t> samples(static_cast<size_t>(block.frame_width) * static_cast<size_t>(block.frame_height));
    if (block.frame_data != nullptr && block.frame_data_type == 2) {
        std::memcpy(samples.data(), block.frame_data, samples.size() * 2);
    }
    return samples;
}

// Plays the camera `text` describes on the lab's camera side, opens it (the
// only one listed), streams, fetches a frame and hands its record to `check`.
void OpenAndFetch(zqtest::NetLab& lab, const std::string& text, const std::function<void(const FrameInfo&)>& check) {
    zqtest::Netns& side = lab.AddCamera("10.77.0.1/24", "10.77.0.10/24");
    zqemu::Emulator emulator;
    zqemu::AddDescribedCameras(emulator, zqemu::ParseCameraDescription(text));
    ASSERT_NO_FATAL_FAILURE(zqtest::StartIn(side, emulator));

    uint64_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));
    ZqIntValueInfo width{};
    ASSERT_EQ(FqGetIntValue(handle, ZQ_INT_3D_IMAGE_WIDTH, &width), ZQ_SUCCESS);
    EXPECT_EQ(width.cur_value, 640);
    // Depth and amplitude are what is looked at: the colour stream stays off.
    ASSERT_EQ(FqSetBoolValue(handle, ZQ_BOOL_ENABLE_2D_STREAM, false), ZQ_SUCCESS);
    ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
    ZQ_STATE fetched = ZQ_E_TIME_OUT;
    for (int i = 0; i < 20 && fetched != ZQ_SUCCESS; ++i) {
        fetched = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
    }
    ASSERT_EQ(fetched, ZQ_SUCCESS);
    void* value = nullptr;
    ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &value), ZQ_SUCCESS);
    ASSERT_NE(value, nullptr);
    check(*static_cast<const FrameInfo*>(value));
    EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);
    EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
    FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
    emulator.Stop();
}

TEST(DescribedCameraNetns, AGvcpCameraOfItsAddressAloneOpensAndStreams) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        OpenAndFetch(lab, "gvcp:10.77.0.10", [](const FrameInfo& frame) {
            EXPECT_EQ(frame.frame_state, ZQ_SUCCESS);
            for (const FrameDataInfo* block : {&frame.depth_data, &frame.amp_data}) {
                EXPECT_NE(block->frame_data, nullptr);
                EXPECT_EQ(block->frame_width, 640);
                EXPECT_EQ(block->frame_height, 480);
            }
        });
    });
}

TEST(DescribedCameraNetns, TheSceneWithShapeArrivesAsTheCameraSendsIt) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        const std::string text = "gvcp:10.77.0.10,scene=640x480@1500";
        const zqemu::GvspStreamConfig shape = zqemu::ParseCameraDescription(text).knobs.stream.shape;
        OpenAndFetch(lab, text, [&](const FrameInfo& frame) {
            EXPECT_TRUE(Samples(frame.depth_data) == *shape.depth_image);
            EXPECT_TRUE(Samples(frame.amp_data) == *shape.amplitude_image);
        });
    });
}

}  // namespace
