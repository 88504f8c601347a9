// GigE frames through the public API, across network namespaces: an
// emulated camera opened by index streams depth, amplitude and JPEG colour;
// the frame callback receives one part per call whose pixels are the
// camera's pattern; without a frame callback the new-frame command and the
// frame record give the frame set; the point cloud of a camera that sends a
// flat scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "emulator/camera_profiles.h"
#include "emulator/colour_clip.h"
#include "emulator/front_gvsp_registers.h"
#include "emulator/processing_data.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/jpeg_encode.h"

namespace {

using namespace std::chrono_literals;
using zqemu::GvspKind;
using zqtest::Ip;

// The camera's hardware address doubles as its identity in the API: the frame record's handle is
// compared with this same number further down.
constexpr uint64_t kMac = 0x025a51760018;
constexpr const char* kCameraIp = "10.76.8.10";

// One callback's worth of frame data, copied out so that the test can inspect it after the
// callback has returned. The pixels are in bytes; the frame_data pointer inside info is not
// followed again after the callback.
struct Received {
    int32_t state = 0;
    // Stays at -1 when no block carried data, and the checks pass over such a record.
    int block = -1;  // which of depth, amplitude, colour carried data
    FrameDataInfo info{};
    int32_t frame = 0;
    std::vector<uint8_t> bytes;
};

// Collects what the frame callback receives on whatever thread calls it, and lets the test thread
// wait until enough parts of each kind have arrived. The object is handed over as the callback's
// user pointer, so it has to outlive the registration.
class Frames {
public:
    // Static, so that it fits the C callback type. The pixels are copied before the mutex is
    // taken, which keeps the locked section down to a move and a notification.
    static void OnFrame(FrameInfo* frame, void* user) {
        auto* self = static_cast<Frames*>(user);
        Received got;
        got.state = frame->frame_state;
        const FrameDataInfo* blocks[3] = {&frame->depth_data, &frame->amp_data, &frame->rgb_data};
        // These words stand in the same order as blocks, so one index picks a part and its own
        // frame number. The number matters later: the expected pixel pattern is computed from it.
        const int32_t words[3] = {frame->ext_info->depth_leader_word, frame->ext_info->amp_leader_word,
                                  frame->ext_info->rgb_leader_word};
        // The loop expects one part per call. If several blocks carried data, the last of them
        // would be the one recorded.
        for (int i = 0; i < 3; ++i) {
            if (blocks[i]->frame_data != nullptr) {
                got.block = i;
                got.info = *blocks[i];
                got.frame = words[i];
                // Type 2 has two bytes per sample, the other types are taken as one. A 64 x 48
                // colour picture with 3 channels gives 9216 bytes; a 160 x 120 single-channel
                // image of type 2 gives 38400.
                const size_t n = size_t(got.info.frame_width) * got.info.frame_height * got.info.frame_channel *
                                 (got.info.frame_data_type == 2 ? 2 : 1);
                const auto* data = static_cast<const uint8_t*>(got.info.frame_data);
                got.bytes.assign(data, data + n);
            }
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->got_.push_back(std::move(got));
        self->arrived_.notify_all();
    }
    // Waits up to 20 seconds until depth, amplitude and colour have each arrived at least count
    // times, and returns false if the time runs out first. The predicate runs with the mutex held,
    // so it may read got_ directly.
    bool WaitForEach(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, 20s, [&] {
            for (int block = 0; block < 3; ++block) {
                if (std::count_if(got_.begin(), got_.end(), [&](const Received& r) { return r.block == block; }) <
                    static_cast<long>(count)) {
                    return false;
                }
            }
            return true;
        });
    }
    // Returns a copy, so the caller can walk the records without holding the lock.
    std::vector<Received> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    // Guards got_, which the callback appends to while the test thread counts or copies.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received> got_;
};

// Runs both ways of getting frames on one open camera: first the callback, then, with the callback
// removed, the new-frame command. Expected pixels are recomputed from the frame number that came
// with the data, so it does not matter which frames happen to arrive.
TEST(GigeFramesNetns, FrameCallbackAndNewFrameCommand) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.8.1/24", "10.76.8.10/24");
        zqemu::Emulator emulator;
        zqemu::Identity id = zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac);
        std::vector<uint8_t> picture(64 * 48 * 3);
        for (size_t i = 0; i < picture.size(); ++i) {  // smooth, so the JPEG stays small
            const size_t pixel = i / 3;
            picture[i] = static_cast<uint8_t>((pixel % 64) * 3 + (pixel / 64) + (i % 3) * 20);
        }
        zqemu::Knobs knobs;
        zqemu::ColourClip clip;  // one picture, sent in every colour frame
        clip.codec = zqemu::ColourCodec::kJpeg;
        clip.width = 64;
        clip.height = 48;
        clip.frames.push_back(zqtest::EncodeJpeg(picture, 64, 48));
        // The clip is copied into a shared constant object, so the stream's settings do not depend
        // on the local variable.
        knobs.stream.shape.jpeg_clip = std::make_shared<const zqemu::ColourClip>(clip);
        zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kLocalLoop, id, knobs);
        // The image sizes and stream switches are written before the emulator starts, so the
        // camera already has them when it is opened.
        camera.WriteRegister(0x10002004, 160);  // 3D width and height
        camera.WriteRegister(0x10002008, 120);
        camera.WriteRegister(0x10001004, 64);  // 2D
        camera.WriteRegister(0x10001008, 48);
        camera.WriteRegister(0x10000058, 4);  // JPEG colour
        camera.WriteRegister(0x1000202C, 20);
        camera.WriteRegister(0x1000102C, 20);
        camera.WriteRegister(0x10000024, 1);  // depth, amplitude, colour on
        camera.WriteRegister(0x10000020, 1);
        camera.WriteRegister(0x10000028, 1);
        zqtest::StartIn(side, emulator);

        uint64_t handle = 0;
        // A fatal assertion inside the helper returns from the helper alone. This wrapper also
        // ends the test body, which could not go on without a valid handle.
        ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));

        // Push: one callback per part.
        Frames frames;
        // Registered before the stream starts, so the first parts already have a receiver.
        ASSERT_EQ(FqRegisterFrameCallback(handle, &Frames::OnFrame, &frames), ZQ_SUCCESS);
        ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
        // This is an expectation and not an assertion, so the stream is still stopped after a
        // timeout and the checks below show which part was lacking.
        EXPECT_TRUE(frames.WaitForEach(3));
        EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);
        // Gives the byte counts of the expected patterns from the camera's own settings, so they
        // follow the sizes written above.
        const zqemu::GvspStreamConfig config = zqemu::ComposeStreamConfig(camera);
        // Counts the parts that were really compared. Without it, a run in which the loop skipped
        // everything would pass.
        size_t checked[3] = {};
        for (const Received& got : frames.Get()) {
            if (got.state != 0 || got.block < 0) {
                continue;
            }
            ++checked[got.block];
            if (got.block == 2) {
                EXPECT_EQ(got.info.frame_width, 64);
                EXPECT_EQ(got.info.frame_height, 48);
                EXPECT_EQ(got.info.frame_channel, 3);
                // Must be fatal: the loop below indexes both buffers up to the picture's size.
                ASSERT_EQ(got.bytes.size(), picture.size());
                // JPEG is lossy, so the colour bytes are not compared for equality. The largest
                // difference of a single byte is kept and may be at most 16 of 255.
                int worst = 0;
                for (size_t i = 0; i < picture.size(); ++i) {
                    worst = std::max(worst, std::abs(int(got.bytes[i]) - int(picture[i])));
                }
                EXPECT_LE(worst, 16);
                continue;
            }
            const GvspKind kind = got.block == 0 ? GvspKind::kDepth : GvspKind::kAmplitude;
            EXPECT_EQ(got.info.frame_width, 160);
            EXPECT_EQ(got.info.frame_height, 120);
            // Depth and amplitude are compared byte for byte. The pattern depends on the kind and
            // the frame number, so a part filed under the wrong kind or mixed from two frames
            // would differ.
            EXPECT_EQ(got.bytes,
                      zqemu::GvspPattern(kind, static_cast<uint32_t>(got.frame), zqemu::GvspFrameBytes(config, kind)))
                << got.block << " frame " << got.frame;
        }
        EXPECT_GE(checked[0], 3u);
        EXPECT_GE(checked[1], 3u);
        EXPECT_GE(checked[2], 3u);

        // Pull: no frame callback; the new-frame command, then the frame record.
        ASSERT_EQ(FqUnregisterFrameCallback(handle), ZQ_SUCCESS);
        void* record = nullptr;
        ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
        ZQ_STATE fetched = ZQ_E_TIME_OUT;
        // The command may time out before a frame set is complete, so it is tried up to 20 times.
        // Starting from the time-out value makes the loop run at least once.
        for (int i = 0; i < 20 && fetched != ZQ_SUCCESS; ++i) {
            fetched = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
        }
        ASSERT_EQ(fetched, ZQ_SUCCESS);
        // The record belongs to the library: the test gets a pointer, does not free it, and
        // finishes reading before the stream is stopped.
        ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_FRAME_DATA, &record), ZQ_SUCCESS);
        const auto* frame = static_cast<const FrameInfo*>(record);
        EXPECT_EQ(frame->handle, kMac);
        ASSERT_NE(frame->depth_data.frame_data, nullptr);
        ASSERT_NE(frame->amp_data.frame_data, nullptr);
        EXPECT_EQ(frame->depth_data.frame_width, 160);
        // Equal frame numbers show that the depth and amplitude in the record were taken from the
        // same frame.
        EXPECT_EQ(frame->ext_info->depth_leader_word, frame->ext_info->amp_leader_word);
        const auto* depth = static_cast<const uint8_t*>(frame->depth_data.frame_data);
        // Two bytes per depth pixel: 160 x 120 x 2 = 38400 bytes.
        EXPECT_EQ(std::vector<uint8_t>(depth, depth + 160 * 120 * 2),
                  zqemu::GvspPattern(GvspKind::kDepth, static_cast<uint32_t>(frame->ext_info->depth_leader_word),
                                     zqemu::GvspFrameBytes(config, GvspKind::kDepth)));
        EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);

        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        // The search threads belong to the process-wide manager and not to this test, so they are
        // joined before the emulator and the namespaces go away.
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

// The camera does every step itself and sends a wall 1500 mm away, seen
// straight on: every pixel's Z is 1500 and its X and Y follow the lens's
// undistorted ray through that pixel (worked out by the emulator's own
// lens model).
TEST(GigeFramesNetns, PointCloudOfAFlatScene) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.8.1/24", "10.76.8.10/24");
        zqemu::Emulator emulator;
        zqemu::Identity id = zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac);
        constexpr int kWidth = 160;
        constexpr int kHeight = 120;
        constexpr uint16_t kWall = 1500;
        zqemu::Knobs knobs;
        // Parentheses choose the vector constructor that takes a count and a value: 19200 pixels,
        // each 1500.
        knobs.stream.shape.depth_image = std::make_shared<const std::vector<uint16_t>>(kWidth * kHeight, kWall);
        zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kLocalLoop, id, knobs);
        camera.WriteRegister(0x10002004, kWidth);
        camera.WriteRegister(0x10002008, kHeight);
        camera.WriteRegister(0x1000202C, 20);
        camera.WriteRegister(0x10000024, 1);  // depth and amplitude on
        camera.WriteRegister(0x10000020, 1);
        zqtest::StartIn(side, emulator);

        uint64_t handle = 0;
        ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));
        void* cloud = nullptr;
        // The cloud is made from a depth image, so asking before the stream has started has to
        // fail.
        EXPECT_NE(FqGetPtrValue(handle, ZQ_PTR_XYZ_DATA, &cloud), ZQ_SUCCESS) << "no depth image yet";

        ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
        ZQ_STATE fetched = ZQ_E_TIME_OUT;
        for (int i = 0; i < 20 && fetched != ZQ_SUCCESS; ++i) {
            fetched = FqSetCmd(handle, ZQ_CMD_GET_NEW_FRAME);
        }
        ASSERT_EQ(fetched, ZQ_SUCCESS);
        ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_XYZ_DATA, &cloud), ZQ_SUCCESS);
        ASSERT_NE(cloud, nullptr);
        void* intrinsics = nullptr;
        ASSERT_EQ(FqGetPtrValue(handle, ZQ_PTR_3D_INTRIC_PARAM, &intrinsics), ZQ_SUCCESS);
        // The library hands out plain floats. They are converted one by one into the emulator's
        // lens type, whose size sets how many are read.
        zqemu::LensIntrinsics lens{};
        for (size_t i = 0; i < lens.size(); ++i) {
            lens[i] = static_cast<const float*>(intrinsics)[i];
        }
        // The focal length must be positive before rays are computed with it; intrinsics that were
        // left at zero stop the test here.
        ASSERT_GT(lens[0], 0.0);

        const auto* points = static_cast<const float*>(cloud);
        int off_wall = 0;
        double worst = 0;
        for (int v = 0; v < kHeight; ++v) {
            for (int u = 0; u < kWidth; ++u) {
                // Points are stored row by row, three floats each. Pixel u = 10, v = 2 is point 2
                // x 160 + 10 = 330 and starts at float 990.
                const float* p = points + 3 * (size_t(v) * kWidth + u);
                // Adds one for a pixel that is off the wall. The exact comparison is intended: a
                // float holds 1500 without rounding, and Z should pass through unchanged.
                off_wall += p[2] != float(kWall);
                const std::array<double, 2> ray = zqemu::UndistortedRay(lens, u, v);
                // Dividing X and Y by the wall's distance gives the slope of the ray, which is
                // what the lens model returns. The limit of 1e-3 below allows 1.5 mm at 1500 mm.
                worst = std::max({worst, std::fabs(p[0] / kWall - ray[0]), std::fabs(p[1] / kWall - ray[1])});
            }
        }
        EXPECT_EQ(off_wall, 0);
        EXPECT_LT(worst, 1e-3);
        EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);
        EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

}  // namespace
