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

// How many samples of `got` differ from `want`, and the first that does.
std::string Difference(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want) {
    if (got.size() != want.size()) {
        return std::to_string(got.size()) + " samples, not " + std::to_string(want.size());
    }
    size_t differ = 0;
    size_t first = 0;
    for (size_t i = got.size(); i-- > 0;) {
        if (got[i] != want[i]) {
            ++differ;
            first = i;
        }
    }
    return differ == 0 ? ""
                       : std::to_string(differ) + " samples differ, first " + std::to_string(first) + ": " +
                             std::to_string(got[first]) + ", not " + std::to_string(want[first]);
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
    // The first frame of a loaded machine may come without its depth part.
    const FrameInfo* frame = nullptr;
    for (int i = 0; i < 20 && frame == nullptr; ++i) {
        void* value = nullptr;
        if (FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME) == ZQ_SUCCESS &&
            FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &value) == ZQ_SUCCESS && value != nullptr) {
            const auto* got = static_cast<const FrameInfo*>(value);
            frame = got->depth_data.frame_data != nullptr && got->amp_data.frame_data != nullptr ? got : nullptr;
        }
    }
    ASSERT_NE(frame, nullptr) << "no frame with depth and amplitude";
    check(*frame);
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
            EXPECT_EQ(Difference(Samples(frame.depth_data), *shape.depth_image), "") << "depth";
            EXPECT_EQ(Difference(Samples(frame.amp_data), *shape.amplitude_image), "") << "amplitude";
        });
    });
}

}  // namespace
