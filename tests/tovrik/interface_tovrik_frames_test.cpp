// Frames, sizes and point clouds of the second family against the emulated
// camera on loopback: the pointer features and their fetched flags, the
// frame record, the colour JPEG's checks, the buffers and their capacities,
// XYZ against the camera's depth and intrinsics, the files, and the data
// thread.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/common/common_net.h"
#include "emulator/second_frames.h"
#include "include/zq_camera_api.h"
#include "tests/support/log_capture.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::InterfaceTovrik;

// The four sides all differ, so a swapped width and height or a colour size used for depth shows
// up. The depth image has 32 * 24 = 768 points, the number behind the buffer and file sizes below.
constexpr int kWidth = 32;
constexpr int kHeight = 24;
constexpr int kRgbWidth = 64;
constexpr int kRgbHeight = 48;

class TovrikFrames : public ::testing::Test {
protected:
    // To be called before Open when the lines of the open matter; the capture starts here.
    zqtest::LogCapture& CaptureLog() {
        log_.emplace();
        return *log_;
    }
    // A small camera: 32 x 24 depth with two amplitude channels, 64 x 48
    // colour, 32 x 96 raw; intrinsics fx 20, fy 25, cx 16, cy 12.
    void Open(const std::function<void(zqemu::SecondChannelState&)>& edit = nullptr) {
        // The caller's edit runs last, so it can override any of these defaults. All of it is in
        // place before the device opens, because the open reads the sizes and the intrinsics to
        // size the buffers and build the ray table.
        camera_.Camera().EditSecondChannel([&](zqemu::SecondChannelState& s) {
            s.values[1021] = zqemu::SecondInt(kWidth);
            s.values[1022] = zqemu::SecondInt(kHeight);
            s.values[1031] = zqemu::SecondInt(2);
            s.values[1041] = zqemu::SecondInt(kRgbWidth);
            s.values[1042] = zqemu::SecondInt(kRgbHeight);
            s.values[1512] = zqemu::SecondInt(32);
            s.values[1513] = zqemu::SecondInt(96);
            s.frames.intrinsics_3d = {20.0, 25.0, 16.0, 12.0, 0, 0, 0, 0, 0};
            if (edit) {
                edit(s);
            }
        });
        ASSERT_EQ(camera_.Open(device_), ZQ_SUCCESS);
    }
    void Edit(const std::function<void(zqemu::SecondChannelState&)>& edit) { camera_.Camera().EditSecondChannel(edit); }
    uint64_t Served(int code) {
        // Takes a copy, so that the iterator below stays valid while the camera goes on working. A
        // code that was not served yet has no entry and counts as 0.
        const auto served = camera_.Channel().frames.served;
        const auto found = served.find(code);
        return found == served.end() ? 0 : found->second;
    }
    uint64_t NewFrames() { return camera_.Channel().frames.new_frames; }
    size_t Commands(int code) { return camera_.Channel().CountCommands(code); }
    // A request gives the frame its number on the camera side: the first call makes frame 1, the
    // second frame 2. The expected pixel values are computed from that number, so a stale image is
    // noticed.
    void NewFrame() { ASSERT_EQ(device_.SetCmd(ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS); }
    // Starts from null, so a value left untouched by a failing call comes back as null. A null
    // with ZQ_SUCCESS is possible too: the part was already taken for the current frame.
    void* Get(int id, ZQ_STATE expected) {
        void* value = nullptr;
        EXPECT_EQ(device_.GetPtrValue(id, &value), expected) << id;
        return value;
    }

    // Declared first and so destroyed last. Members go in reverse order: the device ends before
    // the camera, the log and this recorder, so a status call during its destruction still finds
    // the recorder alive.
    zqtest::StatusRecorder statuses_;
    std::optional<zqtest::LogCapture> log_;
    zqtest::OneSecondCamera camera_;
    InterfaceTovrik device_;
};

// Compares row by row: pixel (3, 2) of a 32-wide image is element 2 * 32 + 3 = 67. The values are
// compared exactly, and the frame number is part of them. Being fatal, the first wrong pixel ends
// the helper instead of reporting hundreds.
void ExpectDepth(const float* depth, int width, int height, uint64_t frame) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            ASSERT_EQ(depth[y * width + x], zqemu::SecondDepthAt(x, y, frame)) << x << "," << y;
        }
    }
}

TEST_F(TovrikFrames, PointerDispatch) {
    Open();
    for (int id : {6000, 6008, 6010, 6102, 6103, 6104, 6105, 6106, 6110}) {
        // Starts as a non-null pointer, so the check below proves that the call cleared it and did
        // not just leave it alone.
        void* value = &device_;
        EXPECT_EQ(device_.GetPtrValue(id, &value), ZQ_E_NOT_SUPPORT) << id;
        EXPECT_EQ(value, nullptr) << id;
    }
    // The image information needs the caller's 48 bytes.
    for (int id : {ZQ_PTR_DEPTH_IMAGE_INFO, ZQ_PTR_AMP_IMAGE_INFO, ZQ_PTR_RGB_IMAGE_INFO}) {
        // The value doubles as the input here: it has to point at the caller's buffer. Null is
        // refused before the camera is asked, which the count of 0 confirms.
        void* value = nullptr;
        EXPECT_EQ(device_.GetPtrValue(id, &value), ZQ_E_INPUT_ILLEGAL) << id;
        EXPECT_EQ(Served(id), 0u) << id;
    }
    EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, nullptr), ZQ_E_INPUT_ILLEGAL);

    // Calibration: doubles as floats.
    Edit([](zqemu::SecondChannelState& s) {
        // The nine values arrive as doubles and are handed out rounded to float, so the expected
        // list below is written in float literals. 0.1 and 0.1f differ, and a comparison with the
        // doubles would fail.
        s.frames.intrinsics_2d = {1000.5, 999.25, 32.0, 24.0, 0.1, -0.2, 0.001, 0.002, 0.3};
        for (int i = 0; i < 12; ++i) {
            s.frames.extrinsics[i] = 0.5 * i;
        }
    });
    const auto* two = static_cast<const float*>(Get(ZQ_PTR_2D_INTRIC_PARAM, ZQ_SUCCESS));
    ASSERT_NE(two, nullptr);
    const float expected_two[] = {1000.5f, 999.25f, 32.0f, 24.0f, 0.1f, -0.2f, 0.001f, 0.002f, 0.3f};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(two[i], expected_two[i]) << i;
    }
    const auto* three = static_cast<const float*>(Get(ZQ_PTR_3D_INTRIC_PARAM, ZQ_SUCCESS));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three[0], 20.0f);
    EXPECT_EQ(three[3], 12.0f);
    // Twelve values from 0 to 5.5 in steps of 0.5. A float holds each of them exactly, so a value
    // in the wrong place cannot hide behind rounding.
    const auto* extrinsics = static_cast<const float*>(Get(6007, ZQ_SUCCESS));
    ASSERT_NE(extrinsics, nullptr);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(extrinsics[i], 0.5f * i) << i;
    }

    // Raw: no fetched flag, every request goes to the camera.
    NewFrame();
    // Asks twice within one frame: unlike depth, amplitude and colour, the second request returns
    // the data again instead of null, and the camera has served it twice. The second index
    // checked, 95 * 32 + 31 = 3071, is the last byte of the 3072.
    for (int round = 0; round < 2; ++round) {
        const auto* raw = static_cast<const uint8_t*>(Get(ZQ_PTR_RAW_DATA, ZQ_SUCCESS));
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw[5 * 32 + 3], zqemu::SecondRawAt(3, 5, 1));
        EXPECT_EQ(raw[95 * 32 + 31], zqemu::SecondRawAt(31, 95, 1));
    }
    EXPECT_EQ(Served(ZQ_PTR_RAW_DATA), 2u);

    // The image information into the caller's buffer, which stays the value.
    uint8_t info[48] = {};
    void* into = info;
    ASSERT_EQ(device_.GetPtrValue(ZQ_PTR_AMP_IMAGE_INFO, &into), ZQ_SUCCESS);
    EXPECT_EQ(into, static_cast<void*>(info));
    // Bytes 4 to 7 hold a big-endian 32-bit number: 1700000000 plus the frame number, here 1.
    EXPECT_EQ(info[4] << 24 | info[5] << 16 | info[6] << 8 | info[7], 1700000001);
}

// The calibration handed out stays as it is while another thread reads it
// again and the camera's values have not changed: read meanwhile, it never
// shows anything but those values.
TEST_F(TovrikFrames, CalibrationHandedOutStaysWhileAnotherThreadReadsItAgain) {
    Open();
    const auto* intrinsics = static_cast<const float*>(Get(ZQ_PTR_3D_INTRIC_PARAM, ZQ_SUCCESS));
    ASSERT_NE(intrinsics, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> again{0};
    // Reads the calibration over and over, at most 2000 times, and counts the reads that returned
    // the very same buffer. Another buffer would prove nothing about rewriting the one handed out.
    std::thread reader([&] {
        for (int turn = 0; turn < 2000 && !done.load(); ++turn) {
            void* value = nullptr;
            if (device_.GetPtrValue(ZQ_PTR_3D_INTRIC_PARAM, &value) == ZQ_SUCCESS && value == intrinsics) {
                again.fetch_add(1);
            }
        }
        done.store(true);
    });
    uint64_t changed = 0;
    while (!done.load() && again.load() < 300) {
        // The volatile access forces a load from memory in every pass. Without it the compiler
        // could read the values once before the loop, and a brief change would go unseen.
        const float fx = reinterpret_cast<volatile const float*>(intrinsics)[0];
        const float cy = reinterpret_cast<volatile const float*>(intrinsics)[3];
        changed += fx != 20.0f || cy != 12.0f ? 1 : 0;
    }
    // Ends the reader also when the loop stopped at 300 repeated reads. The checks wait until
    // after the join, so that no return leaves the thread joinable.
    done.store(true);
    reader.join();
    EXPECT_EQ(changed, 0u);
    // Without at least one repeated read of the same buffer, the 0 changes above would say
    // nothing.
    EXPECT_GT(again.load(), 0);
}

TEST_F(TovrikFrames, FrameRecordBeforeANewFrame) {
    Open();
    void* value = nullptr;
    // A failing call that still fills in its value: the caller can read the state from the record,
    // and all its image pointers are null.
    EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    ASSERT_NE(value, nullptr) << "the record is handed out all the same";
    const auto* frame = static_cast<const FrameInfo*>(value);
    EXPECT_EQ(frame->frame_state, ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_EQ(frame->depth_data.frame_data, nullptr);
    EXPECT_EQ(frame->amp_data.frame_data, nullptr);
    EXPECT_EQ(frame->rgb_data.frame_data, nullptr);
    EXPECT_EQ(frame->ext_info, nullptr);
    EXPECT_EQ(Served(ZQ_PTR_3D_DEPTH_DATA), 0u);
}

TEST_F(TovrikFrames, FrameRecordWithEveryPart) {
    Open();
    device_.SetDeviceInfo("TR000000024", "02:5a:51:00:00:24", 77);
    NewFrame();
    NewFrame();  // frame 2
    // Taken before the fetch and compared with the depth's receive time below, so a time left from
    // opening the camera would fail.
    const int64_t before = ::get_time_us();
    void* value = nullptr;
    ASSERT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_SUCCESS);
    const auto* frame = static_cast<const FrameInfo*>(value);
    EXPECT_EQ(frame->frame_state, ZQ_SUCCESS);
    EXPECT_EQ(frame->handle, 77u);

    const FrameDataInfo& depth = frame->depth_data;
    EXPECT_EQ(depth.frame_data_type, 5);
    EXPECT_EQ(depth.frame_width, kWidth);
    EXPECT_EQ(depth.frame_height, kHeight);
    EXPECT_EQ(depth.frame_channel, 1);
    ASSERT_NE(depth.frame_data, nullptr);
    ExpectDepth(static_cast<const float*>(depth.frame_data), kWidth, kHeight, 2);

    const FrameDataInfo& amp = frame->amp_data;
    EXPECT_EQ(amp.frame_data_type, 0);
    EXPECT_EQ(amp.frame_channel, 2);
    ASSERT_NE(amp.frame_data, nullptr);
    const auto* amp_bytes = static_cast<const uint8_t*>(amp.frame_data);
    // Amplitude channels lie interleaved. Pixel (7, 5), channel 1 of 2 is byte (5 * 32 + 7) * 2 +
    // 1 = 335.
    EXPECT_EQ(amp_bytes[(5 * kWidth + 7) * 2 + 1], zqemu::SecondAmplitudeAt(7, 5, 1, 2));

    const FrameDataInfo& rgb = frame->rgb_data;
    EXPECT_EQ(rgb.frame_data_type, 0);
    EXPECT_EQ(rgb.frame_width, kRgbWidth);
    EXPECT_EQ(rgb.frame_height, kRgbHeight);
    EXPECT_EQ(rgb.frame_channel, 3);
    ASSERT_NE(rgb.frame_data, nullptr);
    // BGR rows of the camera's quadrants (JPEG-close).
    const auto* bgr = static_cast<const uint8_t*>(rgb.frame_data);
    const auto expected = zqemu::SecondColourAt(8, 8, kRgbWidth, kRgbHeight, 2);
    // Three bytes per pixel, so (8, 8) starts at (8 * 64 + 8) * 3 = 1560. The expected colour is
    // in red, green, blue order and the buffer is reversed, hence index 0 against index 2. The
    // tolerance of 12 covers the loss of the JPEG.
    const uint8_t* pixel = bgr + (8 * kRgbWidth + 8) * 3;
    EXPECT_NEAR(pixel[0], expected[2], 12);
    EXPECT_NEAR(pixel[1], expected[1], 12);
    EXPECT_NEAR(pixel[2], expected[0], 12);

    // Sensor times from the information words; the words in the extension.
    ASSERT_NE(frame->ext_info, nullptr);
    EXPECT_EQ(frame->ext_info->depth_leader_word, zqemu::SecondInfoWord(ZQ_PTR_DEPTH_IMAGE_INFO, 2));
    EXPECT_EQ(frame->ext_info->amp_leader_word, zqemu::SecondInfoWord(ZQ_PTR_AMP_IMAGE_INFO, 2));
    EXPECT_EQ(frame->ext_info->rgb_leader_word, zqemu::SecondInfoWord(ZQ_PTR_RGB_IMAGE_INFO, 2));
    // Seconds times 1000000 plus nanoseconds divided by 1000, in whole microseconds: 250000007 /
    // 1000 is 250000, which gives 1700000002250000. The seconds again end in the frame number,
    // here 2.
    EXPECT_EQ(depth.sensor_timestamp, 1700000002ull * 1000000 + (250000000 + 7) / 1000);
    EXPECT_EQ(rgb.sensor_timestamp, 1700000002ull * 1000000 + (250000000 + 9) / 1000);
    EXPECT_GE(static_cast<int64_t>(depth.recv_timestamp), before);

    // Every part was fetched: the next record of this frame has none.
    ASSERT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_E_FRAME_LOSS);
    // frame was not assigned again: the second read refilled the same record and cleared its image
    // pointers. Who needs a record past the next read on the same thread has to copy it.
    EXPECT_EQ(frame->depth_data.frame_data, nullptr);
    EXPECT_EQ(frame->rgb_data.frame_data, nullptr);
    EXPECT_EQ(Served(ZQ_PTR_3D_DEPTH_DATA), 1u);
    EXPECT_EQ(Served(ZQ_PTR_2D_IMAGE_DATA), 1u);
}

TEST_F(TovrikFrames, OnlyTheDepthStreamAndNoImageInfo) {
    // Replaces the camera's capability document before the open. The three streams are listed and
    // can be switched; "image_info" is absent, and that decides whether the information is asked
    // for.
    Open([](zqemu::SecondChannelState& s) {
        s.func_document = R"({"capability_list":[{"enable_3d_depth":1},{"enable_3d_amp":1},{"enable_2d_stream":1}]})";
    });
    ASSERT_EQ(device_.SetBoolValue(ZQ_BOOL_ENABLE_3D_AMP_STREAM, false), ZQ_SUCCESS);
    ASSERT_EQ(device_.SetBoolValue(ZQ_BOOL_ENABLE_2D_STREAM, false), ZQ_SUCCESS);
    NewFrame();
    void* value = nullptr;
    ASSERT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_SUCCESS);
    const auto* frame = static_cast<const FrameInfo*>(value);
    EXPECT_EQ(frame->frame_state, ZQ_SUCCESS);
    EXPECT_NE(frame->depth_data.frame_data, nullptr);
    EXPECT_EQ(frame->amp_data.frame_data, nullptr);
    EXPECT_EQ(frame->rgb_data.frame_data, nullptr);
    // Without "image_info" no information is asked: no extension, and the
    // sensor time is the receive time.
    EXPECT_EQ(frame->ext_info, nullptr);
    EXPECT_EQ(frame->depth_data.sensor_timestamp, frame->depth_data.recv_timestamp);
    EXPECT_EQ(Served(ZQ_PTR_DEPTH_IMAGE_INFO), 0u);
    EXPECT_EQ(Served(ZQ_PTR_3D_AMP_DATA), 0u);
}

// A part whose image information the camera refuses keeps the receive time,
// and its word in the extension is 0, never the word of an earlier frame
// (the extension is there for the other parts' words).
TEST_F(TovrikFrames, ARefusedInformationLeavesNoWordOfAnEarlierFrame) {
    Open();
    NewFrame();
    void* value = nullptr;
    ASSERT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_SUCCESS);
    const auto* frame = static_cast<const FrameInfo*>(value);
    ASSERT_NE(frame->ext_info, nullptr);
    ASSERT_EQ(frame->ext_info->depth_leader_word, zqemu::SecondInfoWord(ZQ_PTR_DEPTH_IMAGE_INFO, 1));

    // The camera answers this one code with the error "busy" and serves the rest, so the depth
    // itself still arrives in frame 2 and only its information is missing.
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for[ZQ_PTR_DEPTH_IMAGE_INFO] = "busy"; });
    NewFrame();  // frame 2
    ASSERT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_SUCCESS);
    frame = static_cast<const FrameInfo*>(value);
    ASSERT_NE(frame->depth_data.frame_data, nullptr);
    ExpectDepth(static_cast<const float*>(frame->depth_data.frame_data), kWidth, kHeight, 2);
    EXPECT_EQ(frame->depth_data.sensor_timestamp, frame->depth_data.recv_timestamp);
    ASSERT_NE(frame->ext_info, nullptr);
    EXPECT_EQ(frame->ext_info->depth_leader_word, 0);
    EXPECT_EQ(frame->ext_info->amp_leader_word, zqemu::SecondInfoWord(ZQ_PTR_AMP_IMAGE_INFO, 2));
}

// Follows the fetched flag of the parts: a new frame clears it, the first fetch sets it whether it
// succeeds or fails, and a later call in that frame returns success with null and sends nothing.
TEST_F(TovrikFrames, EachPartOncePerFrame) {
    Open();
    NewFrame();
    const auto* first = static_cast<const float*>(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS));
    ASSERT_NE(first, nullptr);
    const size_t before = Commands(ZQ_PTR_3D_DEPTH_DATA);
    EXPECT_EQ(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS), nullptr) << "the same frame: nothing, no traffic";
    EXPECT_EQ(Commands(ZQ_PTR_3D_DEPTH_DATA), before);
    EXPECT_EQ(Get(ZQ_PTR_2D_IMAGE_DATA, ZQ_SUCCESS) != nullptr, true);
    EXPECT_EQ(Get(ZQ_PTR_2D_IMAGE_DATA, ZQ_SUCCESS), nullptr);
    NewFrame();
    const auto* again = static_cast<const float*>(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS));
    // The pointer of frame 1 now shows frame 2: without a resize the buffer is reused, so an image
    // handed out is good until the next frame is fetched.
    ASSERT_EQ(again, first) << "the same buffer";
    ExpectDepth(again, kWidth, kHeight, 2);
    EXPECT_EQ(Served(ZQ_PTR_3D_DEPTH_DATA), 2u);
    // A failed fetch is not retried in the same frame.
    NewFrame();
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for[ZQ_PTR_3D_AMP_DATA] = "busy"; });
    Get(ZQ_PTR_3D_AMP_DATA, ZQ_E_DEVICE_ERROR);
    // Success with null even though the fetch failed; the error is reported once. The command
    // count of 1 below shows that the camera was not asked again.
    EXPECT_EQ(Get(ZQ_PTR_3D_AMP_DATA, ZQ_SUCCESS), nullptr);
    EXPECT_EQ(Commands(ZQ_PTR_3D_AMP_DATA), 1u);
}

TEST_F(TovrikFrames, ColourLengthDecodeAndSize) {
    auto& log = CaptureLog();
    Open();
    // 64 * 48 * 3 = 9216 bytes, the size of the decoded image. An announced JPEG length of 9217 is
    // already refused.
    const uint64_t limit = uint64_t{kRgbWidth} * kRgbHeight * 3;
    // A JPEG of the right size whose scan ends half-way, at an end of image.
    std::vector<uint8_t> cut_scan = zqemu::SecondColourJpeg(kRgbWidth, kRgbHeight, 1);
    const uint8_t start_of_scan[] = {0xFF, 0xDA};
    const size_t scan = static_cast<size_t>(
        std::search(cut_scan.begin(), cut_scan.end(), std::begin(start_of_scan), std::end(start_of_scan)) -
        cut_scan.begin());
    ASSERT_LT(scan + 4, cut_scan.size());
    // The two bytes after the FF DA marker are the big-endian length of the scan header, which
    // includes those two bytes. So scan + 2 + length is where the compressed data begins, and the
    // line below cuts half-way between there and the end.
    const size_t scan_data = scan + 2 + (size_t{cut_scan[scan + 2]} << 8 | cut_scan[scan + 3]);
    cut_scan.resize((scan_data + cut_scan.size()) / 2);
    // Closes the shortened file with an end-of-image marker, so its frame is well formed and the
    // missing scan data is the sole fault for the decoder to find.
    cut_scan.insert(cut_scan.end(), {0xFF, 0xD9});
    struct Case {
        const char* name;
        std::optional<int32_t> length;
        std::optional<std::pair<int, int>> size;
        ZQ_STATE result;
        bool jpeg_asked;  // the NULL that asks for the JPEG went out
        const char* line;
        const std::vector<uint8_t>* bytes = nullptr;  // sent instead of the camera's JPEG
    };
    const Case cases[] = {
        {"length 0", 0, std::nullopt, ZQ_E_IMAGE_SIZE_ERROR, false, "but value is illegal"},
        {"length -1", -1, std::nullopt, ZQ_E_IMAGE_SIZE_ERROR, false, "but value is illegal"},
        {"huge", 0x7FFFFFFF, std::nullopt, ZQ_E_IMAGE_SIZE_ERROR, false, "but value is illegal"},
        {"one above the image", static_cast<int32_t>(limit + 1), std::nullopt, ZQ_E_IMAGE_SIZE_ERROR, false,
         "but value is illegal"},
        {"another size", std::nullopt, std::make_pair(32, 48), ZQ_E_IMAGE_SIZE_ERROR, true,
         "tmp_rgb_width:32 tmp_rgb_height:48  not same as rgb_width:64 rgb_height:48"},
        {"not a JPEG", std::nullopt, std::make_pair(0, 0), ZQ_E_IMAGE_PARTITION_ERROR, true, "tjpeg2rgb_1 error"},
        {"scan cut short", std::nullopt, std::nullopt, ZQ_E_IMAGE_PARTITION_ERROR, true, "tjpeg2rgb_1 error",
         &cut_scan},
        {"good", std::nullopt, std::nullopt, ZQ_SUCCESS, true, "Get rgb "},
    };
    for (const Case& c : cases) {
        Edit([&](zqemu::SecondChannelState& s) {
            s.frames.jpeg_length = c.length;
            s.frames.jpeg_size = c.size;
            // The size (0, 0) is this table's mark for "not a JPEG": no camera JPEG has it, so it
            // is taken back and 16 bytes that are no JPEG are sent instead.
            if (c.size && c.size->first == 0) {
                s.frames.jpeg_size.reset();
                s.frames.jpeg_bytes = std::vector<uint8_t>(16, 0xAB);
            }
            if (c.bytes != nullptr) {
                s.frames.jpeg_bytes = *c.bytes;
            }
        });
        NewFrame();
        log.Clear();
        // The exchange has two steps: the camera announces a length, then a NULL command (code 0)
        // asks for the bytes. A bad length must end it after the first step, so the count tells
        // how far the exchange went.
        const size_t nulls = Commands(0);
        const auto start = std::chrono::steady_clock::now();
        void* value = nullptr;
        EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_2D_IMAGE_DATA, &value), c.result) << c.name;
        EXPECT_EQ(value != nullptr, c.result == ZQ_SUCCESS) << c.name;
        EXPECT_EQ(Commands(0) > nulls, c.jpeg_asked) << c.name;
        EXPECT_TRUE(log.ContainsText(c.line)) << c.name << "\n" << log.Dump();
        // A refused length has nothing left to receive, so the call has to return at once instead
        // of running into a timeout.
        if (!c.jpeg_asked) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name << ": no pause, no wait";
        }
        // Puts the camera back to its own JPEG, so an override cannot leak into the next case. The
        // last one, "good", depends on this.
        Edit([](zqemu::SecondChannelState& s) {
            s.frames.jpeg_bytes.reset();
            s.frames.jpeg_length.reset();
            s.frames.jpeg_size.reset();
        });
    }
    // One buffer serves every frame: it only grows, within the limit.
    const size_t grown = device_.GetBufferSizes().jpeg;
    EXPECT_GT(grown, 0u);
    for (int frame = 0; frame < 3; ++frame) {
        NewFrame();
        Get(ZQ_PTR_2D_IMAGE_DATA, ZQ_SUCCESS);
        EXPECT_GE(device_.GetBufferSizes().jpeg, grown);
        EXPECT_LE(device_.GetBufferSizes().jpeg, limit);
    }
}

TEST_F(TovrikFrames, BuffersFollowTheSizes) {
    Open();
    const auto sizes = device_.GetBufferSizes();
    const size_t points = kWidth * kHeight;
    // With 768 points: 2304 bytes of amplitude, 3072 of depth (one float), 9216 of XYZ (three
    // floats) and 6144 of rays (two floats). Amplitude is sized for three channels although this
    // camera sends two, so a change up to three fits without a resize.
    EXPECT_EQ(sizes.amp, points * 3);
    EXPECT_EQ(sizes.depth, points * 4);
    EXPECT_EQ(sizes.xyz, points * 12);
    EXPECT_EQ(sizes.rays, points * 8);
    EXPECT_EQ(sizes.rgb, size_t{kRgbWidth} * kRgbHeight * 3);
    EXPECT_EQ(sizes.raw, size_t{32} * 96);
    EXPECT_TRUE(device_.RayTableReady());

    // A raw height of 0 stands for 13312 rows, which pass.
    Edit([](zqemu::SecondChannelState& s) { s.values[1513] = zqemu::SecondInt(0); });
    ASSERT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, kWidth), ZQ_SUCCESS);  // sizes read again
    // 32 * 13312 = 425984 bytes. The local copy holds the replaced height and not the 0 the camera
    // gave.
    EXPECT_EQ(device_.GetBufferSizes().raw, size_t{32} * 13312);
    EXPECT_EQ(device_.GetLocalCopies().raw_height, 13312);
}

// A resize (the 3D width written, here to the same value) makes new buffers:
// the images handed out before it stay as they were until the next frame.
TEST_F(TovrikFrames, ImagesHandedOutSurviveAResize) {
    Open();
    NewFrame();
    const auto* depth = static_cast<const float*>(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS));
    const auto* raw = static_cast<const uint8_t*>(Get(ZQ_PTR_RAW_DATA, ZQ_SUCCESS));
    ASSERT_NE(depth, nullptr);
    ASSERT_NE(raw, nullptr);
    // Writing the width resizes even when the value stays the same. The pointers taken above now
    // belong to the replaced buffers, and the checks that follow read through them.
    ASSERT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, kWidth), ZQ_SUCCESS);
    ExpectDepth(depth, kWidth, kHeight, 1);
    EXPECT_EQ(raw[95 * 32 + 31], zqemu::SecondRawAt(31, 95, 1));
    // The next frame goes into the new buffers.
    NewFrame();
    const auto* next = static_cast<const float*>(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS));
    ASSERT_NE(next, nullptr);
    ExpectDepth(next, kWidth, kHeight, 2);
}

// Only buffers a pointer went out from are kept past a resize: resizes with
// nothing handed out (the resize's own calibration read included) keep none.
TEST_F(TovrikFrames, AResizeKeepsOnlyBuffersAPointerWentOutFrom) {
    Open();
    for (int i = 0; i < 6; ++i) {
        // Alternates 16 and 32, ending at 32, so every one of the six writes changes the size and
        // replaces the buffers.
        ASSERT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, i % 2 == 0 ? kWidth / 2 : kWidth), ZQ_SUCCESS) << i;
    }
    EXPECT_EQ(device_.KeptImageSets(), 0u);
    NewFrame();
    ASSERT_NE(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS), nullptr);
    // Two resizes but one kept set: the first replaces the buffers whose depth was handed out, the
    // second replaces the 16-wide ones from which nothing was taken.
    ASSERT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, kWidth / 2), ZQ_SUCCESS);
    ASSERT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, kWidth), ZQ_SUCCESS);
    EXPECT_EQ(device_.KeptImageSets(), 1u);
    NewFrame();
    // A new frame ends the life of older images, so the kept set goes with it. A pointer from
    // before the resize must not be read after this.
    EXPECT_EQ(device_.KeptImageSets(), 0u);
}

// Resizes with a fetch between and no frame keep the buffers of the last
// few only: the images and clouds of those stay as they were handed out.
TEST_F(TovrikFrames, ResizesWithoutAFrameKeepABoundedNumberOfSets) {
    Open();
    NewFrame();
    // What was handed out in one turn: the raw pointers, to be read again at the end, and a copy
    // of the cloud to compare with. Depth needs no copy, since its values can be computed from the
    // frame number.
    struct Out {
        int width;
        const float* depth;
        const float* xyz;
        std::vector<float> xyz_copy;
    };
    std::vector<Out> handed;
    for (int i = 0; i < 12; ++i) {
        const int width = i % 2 == 0 ? kWidth / 2 : kWidth;
        ASSERT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, width), ZQ_SUCCESS) << i;
        // No new frame is requested in this loop. That depth is not null in every turn shows that
        // a resize clears the fetched flag: the new buffers are empty and the frame's image is
        // fetched into them again.
        const auto* depth = static_cast<const float*>(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS));
        const auto* xyz = static_cast<const float*>(Get(ZQ_PTR_XYZ_DATA, ZQ_SUCCESS));
        ASSERT_NE(depth, nullptr) << i;
        ASSERT_NE(xyz, nullptr) << i;
        // Three floats per point, so 3 * 16 * 24 = 1152 values at the half width and 2304 at the
        // full one.
        handed.push_back({width, depth, xyz, std::vector<float>(xyz, xyz + size_t{3} * width * kHeight)});
        EXPECT_LE(device_.KeptImageSets(), FQAPI::kTovrikKeptImageSets) << i;
    }
    EXPECT_EQ(device_.KeptImageSets(), FQAPI::kTovrikKeptImageSets);
    // The current set and the kept ones still hold what they held.
    for (size_t i = handed.size() - FQAPI::kTovrikKeptImageSets - 1; i < handed.size(); ++i) {
        const Out& out = handed[i];
        ExpectDepth(out.depth, out.width, kHeight, 1);
        EXPECT_TRUE(std::equal(out.xyz_copy.begin(), out.xyz_copy.end(), out.xyz)) << i;
    }
    NewFrame();
    EXPECT_EQ(device_.KeptImageSets(), 0u);
}

TEST_F(TovrikFrames, SizesThatChangeAfterTheBuffersWereSized) {
    auto& log = CaptureLog();
    Open();
    ZqIntValueInfo info{};
    // The camera's image grows behind the host's back; a fresh read of the
    // width follows it, the buffers do not.
    Edit([](zqemu::SecondChannelState& s) { s.values[1021] = zqemu::SecondInt(kWidth * 2); });
    // The false asks for a read from the camera instead of the stored value. It updates the width
    // the fetches work with but does not resize, which is how size and buffer come to differ here.
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_3D_IMAGE_WIDTH, &info, false), ZQ_SUCCESS);
    NewFrame();
    // A 64 x 24 image needs 6144 bytes and the depth buffer holds 3072, so the fetch has to be
    // refused before any byte is received into it. XYZ fails the same way because it starts from
    // the depth.
    Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_E_IMAGE_SIZE_ERROR);
    Get(ZQ_PTR_3D_AMP_DATA, ZQ_E_IMAGE_SIZE_ERROR);
    Get(ZQ_PTR_XYZ_DATA, ZQ_E_IMAGE_SIZE_ERROR);
    EXPECT_EQ(Commands(ZQ_PTR_3D_DEPTH_DATA), 0u) << "refused before the camera is asked";
    EXPECT_TRUE(log.ContainsText("value is illegal"));
    // Smaller fits.
    Edit([](zqemu::SecondChannelState& s) { s.values[1021] = zqemu::SecondInt(kWidth / 2); });
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_3D_IMAGE_WIDTH, &info, false), ZQ_SUCCESS);
    NewFrame();
    const auto* depth = static_cast<const float*>(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS));
    ASSERT_NE(depth, nullptr);
    // The rows are packed at the new width: the image is read as 16 wide, not as 32 wide with
    // gaps. It is frame 2, since the refused round requested frame 1.
    ExpectDepth(depth, kWidth / 2, kHeight, 2);

    // Four amplitude channels do not fit three per pixel.
    Edit([](zqemu::SecondChannelState& s) {
        s.values[1021] = zqemu::SecondInt(kWidth);
        s.values[1031] = zqemu::SecondInt(4);
    });
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_3D_IMAGE_WIDTH, &info, false), ZQ_SUCCESS);
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_3D_AMPLITUDE_CHANNEL, &info, false), ZQ_SUCCESS);
    NewFrame();
    // 32 * 24 * 4 = 3072 bytes against the 2304 that three channels per pixel allow. The count of
    // 0 below shows that the camera was not asked.
    Get(ZQ_PTR_3D_AMP_DATA, ZQ_E_IMAGE_SIZE_ERROR);
    EXPECT_EQ(Commands(ZQ_PTR_3D_AMP_DATA), 0u);

    // A side beyond both its capability maximum and 16384: no buffers at all.
    Edit([](zqemu::SecondChannelState& s) { s.values[1022] = zqemu::SecondInt(16385); });
    ASSERT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, kWidth), ZQ_SUCCESS);
    // An impossible size leaves the device usable but without buffers: the write of the width
    // still succeeds, and the fetches report the fault.
    EXPECT_EQ(device_.GetBufferSizes().depth, 0u);
    EXPECT_FALSE(device_.RayTableReady());
    NewFrame();
    Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_E_IMAGE_SIZE_ERROR);
    // The missing ray table is noticed before the depth size is looked at, hence ZQ_ERROR here and
    // not the size error that XYZ gave above with a table.
    Get(ZQ_PTR_XYZ_DATA, ZQ_ERROR);
}

TEST_F(TovrikFrames, XyzAgainstTheCameraDepthAndIntrinsics) {
    Open();
    NewFrame();
    const auto* xyz = static_cast<const float*>(Get(ZQ_PTR_XYZ_DATA, ZQ_SUCCESS));
    ASSERT_NE(xyz, nullptr);
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            const float d = zqemu::SecondDepthAt(u, v, 1);
            const float* p = xyz + 3 * (v * kWidth + u);
            // The bound is strict: a depth of exactly 1.0 counts as no point and becomes three
            // zeros.
            if (d > 1.0f) {
                // Written in the order ray first, then depth times ray. The comparison is exact,
                // and another order of the float operations could differ in the last bit.
                ASSERT_EQ(p[0], d * ((static_cast<float>(u) - 16.0f) / 20.0f)) << u << "," << v;
                ASSERT_EQ(p[1], d * ((static_cast<float>(v) - 12.0f) / 25.0f)) << u << "," << v;
                ASSERT_EQ(p[2], d);
            } else {
                ASSERT_EQ(p[0], 0.0f);
                ASSERT_EQ(p[1], 0.0f);
                ASSERT_EQ(p[2], 0.0f) << "depth " << d;
            }
        }
    }
    // 1.5 in column 2; the principal point's ray is (0, 0).
    const float* at_2 = xyz + 3 * (12 * kWidth + 2);
    EXPECT_EQ(at_2[2], 1.5f);
    // 1.5 * (2 - 16) / 20 = -1.05: a column left of the principal point at 16 gives a negative x.
    EXPECT_EQ(at_2[0], 1.5f * (2.0f - 16.0f) / 20.0f);
    // Point (16, 12) starts at value 3 * (12 * 32 + 16) = 1200. Both differences to the principal
    // point are 0 there, so x and y vanish whatever the depth is.
    const float* centre = xyz + 3 * (12 * kWidth + 16);
    EXPECT_EQ(centre[0], 0.0f);
    EXPECT_EQ(centre[1], 0.0f);
    EXPECT_GT(centre[2], 1000.0f);
    EXPECT_EQ(Served(ZQ_PTR_3D_DEPTH_DATA), 1u) << "XYZ fetched the depth itself";
}

// A file that cannot be opened gives an empty list and no error, so callers check a size or a line
// before relying on it.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A frame whose depth did not come has no cloud: neither from the earlier
// frame's depth still in the buffer nor from part of the new one, also when
// asked again in the same frame, and no file is written from it.
TEST_F(TovrikFrames, NoCloudFromADepthThatDidNotCome) {
    Open();
    statuses_.Register(device_);
    NewFrame();
    ASSERT_NE(Get(ZQ_PTR_XYZ_DATA, ZQ_SUCCESS), nullptr);

    // The camera refuses the depth; the connection stays.
    NewFrame();
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for[ZQ_PTR_3D_DEPTH_DATA] = "busy"; });
    EXPECT_EQ(Get(ZQ_PTR_XYZ_DATA, ZQ_E_DEVICE_ERROR), nullptr);
    // The failure is remembered for the frame. Depth on its own would answer success with null on
    // a second request; the cloud has to repeat the error instead, or a caller would take the old
    // depth for valid.
    EXPECT_EQ(Get(ZQ_PTR_XYZ_DATA, ZQ_E_DEVICE_ERROR), nullptr) << "asked again in the same frame";
    EXPECT_EQ(device_.SaveXYZ("refused.ply", 0), ZQ_E_DEVICE_ERROR);
    EXPECT_FALSE(Exists("refused.ply"));
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for.clear(); });
    NewFrame();
    EXPECT_NE(Get(ZQ_PTR_XYZ_DATA, ZQ_SUCCESS), nullptr) << "the next frame has its cloud";

    // The camera ends the connection part-way through the depth, then takes
    // the heartbeat's new one: the frame is still the one without depth.
    NewFrame();
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.cut_block_after = 100; });
    EXPECT_EQ(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_E_NETWORK_ERROR), nullptr);
    // Taken back before the wait, so that the reconnected camera delivers the next depth whole.
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.cut_block_after.reset(); });
    ASSERT_TRUE(statuses_.WaitFor(4));
    // The connection works again here, yet the result is still the network error of the fetch: it
    // belongs to the frame, and a reconnect does not renew it. The next new frame does.
    EXPECT_EQ(Get(ZQ_PTR_XYZ_DATA, ZQ_E_NETWORK_ERROR), nullptr);
    EXPECT_EQ(device_.SaveXYZ("cut.pcd", 0), ZQ_E_NETWORK_ERROR);
    EXPECT_FALSE(Exists("cut.pcd"));
    NewFrame();
    EXPECT_NE(Get(ZQ_PTR_XYZ_DATA, ZQ_SUCCESS), nullptr);
}

// A part whose stream is off is not fetched for the frame record, but read
// on its own it is still the frame's own image, handed out once per frame:
// never nothing in a new frame, never an earlier frame's cloud.
TEST_F(TovrikFrames, APartOfAStreamThatIsOffIsHandedOutOncePerFrame) {
    Open();
    for (const int stream : {ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, ZQ_BOOL_ENABLE_3D_AMP_STREAM, ZQ_BOOL_ENABLE_2D_STREAM}) {
        ASSERT_EQ(device_.SetBoolValue(stream, false), ZQ_SUCCESS);
    }
    for (uint64_t frame = 1; frame <= 3; ++frame) {
        NewFrame();
        const auto* xyz = static_cast<const float*>(Get(ZQ_PTR_XYZ_DATA, ZQ_SUCCESS));
        ASSERT_NE(xyz, nullptr) << frame;
        // Value 3 * 3 + 2 = 11 is z of point (3, 0), which is 1006 plus the frame number: 1007,
        // 1008 and 1009 over the three rounds. A cloud made from an earlier frame's depth would be
        // off by one.
        EXPECT_EQ(xyz[3 * 3 + 2], zqemu::SecondDepthAt(3, 0, frame)) << frame;
        // The cloud may be asked for repeatedly and gives the same pointer, whereas the depth it
        // was made from is spent and returns null on the next line.
        EXPECT_EQ(Get(ZQ_PTR_XYZ_DATA, ZQ_SUCCESS), xyz) << "asked again in the frame";
        EXPECT_EQ(Get(ZQ_PTR_3D_DEPTH_DATA, ZQ_SUCCESS), nullptr) << "the cloud took this frame's depth";
        const auto* amp = static_cast<const uint8_t*>(Get(ZQ_PTR_3D_AMP_DATA, ZQ_SUCCESS));
        ASSERT_NE(amp, nullptr) << frame;
        EXPECT_EQ(amp[(5 * kWidth + 7) * 2 + 1], zqemu::SecondAmplitudeAt(7, 5, 1, frame));
        EXPECT_EQ(Get(ZQ_PTR_3D_AMP_DATA, ZQ_SUCCESS), nullptr);
        EXPECT_NE(Get(ZQ_PTR_2D_IMAGE_DATA, ZQ_SUCCESS), nullptr) << frame;
        EXPECT_EQ(Get(ZQ_PTR_2D_IMAGE_DATA, ZQ_SUCCESS), nullptr);
        for (const int part : {ZQ_PTR_3D_DEPTH_DATA, ZQ_PTR_3D_AMP_DATA, ZQ_PTR_2D_IMAGE_DATA}) {
            EXPECT_EQ(Served(part), frame) << part << ": one per frame";
        }
    }
    // The frame record fetches none of them.
    NewFrame();
    void* value = nullptr;
    // With all three streams off the record has no part to fetch and reports a lost frame. The
    // served count stays at 3, from the rounds above.
    EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_E_FRAME_LOSS);
    EXPECT_EQ(Served(ZQ_PTR_3D_DEPTH_DATA), 3u);
}

TEST_F(TovrikFrames, PointCloudFiles) {
    Open();
    NewFrame();
    ASSERT_EQ(device_.SaveXYZ("cloud.txt", 0), ZQ_SUCCESS);
    EXPECT_EQ(Lines("cloud.txt").size(), size_t{kWidth} * kHeight) << "every point, zeros included";
    // Point (0, 0) has depth 0, so it comes out as zeros and still takes a line.
    EXPECT_EQ(Lines("cloud.txt")[0], "0 0 0");

    // Columns 0 and 1 have no point (depth 0 and exactly 1.0).
    const size_t kept = size_t{kWidth - 2} * kHeight;
    // The extension in capitals is accepted, and the file is written under the name as given.
    ASSERT_EQ(device_.SaveXYZ("cloud.PLY", 0), ZQ_SUCCESS);
    const auto ply = Lines("cloud.PLY");
    ASSERT_GT(ply.size(), 3u);
    EXPECT_EQ(ply[0], "ply");
    EXPECT_NE(std::find(ply.begin(), ply.end(), "element vertex " + std::to_string(kept)), ply.end());
    ASSERT_EQ(device_.SaveXYZ("cloud.pcd", 0), ZQ_SUCCESS);
    const auto pcd = Lines("cloud.pcd");
    EXPECT_NE(std::find(pcd.begin(), pcd.end(), "VERSION .5"), pcd.end());
    EXPECT_NE(std::find(pcd.begin(), pcd.end(), "POINTS " + std::to_string(kept)), pcd.end());
    std::ostringstream first;
    // The first point kept, column 2 of row 0: x = -1.05, y = 1.5 * (0 - 12) / 25 = -0.72, z =
    // 1.5. The stream formats the floats, so the expected text does not depend on digits typed by
    // hand.
    first << (1.5f * (2.0f - 16.0f) / 20.0f) << " " << (1.5f * (0.0f - 12.0f) / 25.0f) << " 1.5 33554431";
    EXPECT_NE(std::find(pcd.begin(), pcd.end(), first.str()), pcd.end()) << first.str();

    // The name is judged before anything is opened.
    { std::ofstream("scan.xyz") << "kept"; }
    EXPECT_EQ(device_.SaveXYZ("scan.xyz", 0), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(Lines("scan.xyz"), std::vector<std::string>{"kept"});
    // No extension at all gives another code than an unknown one: an invalid file here, not
    // supported above.
    EXPECT_EQ(device_.SaveXYZ("scan", 0), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_.GetLastError(), "Error Filename");
    EXPECT_FALSE(Exists("scan"));
    // The format is fine and the open itself fails, as the folder does not exist; the last error
    // tells this case from a bad name.
    EXPECT_EQ(device_.SaveXYZ("no/such/folder/cloud.txt", 0), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_.GetLastError(), "Open File Error");
}

TEST(TovrikFramesSlow, NoIntrinsicsNoCloudNoFile) {
    zqtest::OneSecondCamera camera;
    // The camera never answers its intrinsics: the open's fetch times out.
    camera.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.no_reply_for.insert(ZQ_PTR_3D_INTRIC_PARAM); });
    InterfaceTovrik device;
    // The open succeeds without the intrinsics; the loss shows as a ray table that is not ready
    // and as clouds that fail.
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    EXPECT_FALSE(device.RayTableReady());
    ASSERT_EQ(device.SetCmd(ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS);
    void* value = nullptr;
    EXPECT_EQ(device.GetPtrValue(ZQ_PTR_XYZ_DATA, &value), ZQ_ERROR);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(device.SaveXYZ("cloud.ply", 0), ZQ_ERROR);
    EXPECT_FALSE(Exists("cloud.ply")) << "a failed cloud writes nothing";
    // The cloud is given up before its depth is fetched, so the frame's depth is not spent on it.
    EXPECT_EQ(camera.Channel().CountCommands(ZQ_PTR_3D_DEPTH_DATA), 0u);
}

TEST_F(TovrikFrames, ClosedCameraGetsNoExchange) {
    Open();
    NewFrame();
    device_.Close();
    // Count once the camera has taken in everything before the close.
    ASSERT_TRUE(camera_.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    const size_t commands = camera_.Channel().commands.size();
    void* value = nullptr;
    EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_E_DEVICE_NOT_FOUND);
    ASSERT_NE(value, nullptr);
    const auto* frame = static_cast<const FrameInfo*>(value);
    EXPECT_EQ(frame->frame_state, ZQ_E_DEVICE_NOT_FOUND);
    EXPECT_EQ(frame->depth_data.frame_data, nullptr);
    for (int id : {ZQ_PTR_3D_DEPTH_DATA, ZQ_PTR_2D_IMAGE_DATA, ZQ_PTR_RAW_DATA, ZQ_PTR_3D_INTRIC_PARAM}) {
        EXPECT_EQ(device_.GetPtrValue(id, &value), ZQ_E_DEVICE_NOT_FOUND) << id;
    }
    EXPECT_EQ(camera_.Channel().commands.size(), commands);
}

// The application's frame callback on the data thread.
struct Frames {
    // Runs on the device's thread, so all fields are written under the mutex. It records a state
    // and a frame number per call, with -1 for a frame without depth, and keeps no pointer from
    // the record.
    static void Callback(FrameInfo* frame, void* user) {
        auto* self = static_cast<Frames*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->states.push_back(frame->frame_state);
        const auto* depth = static_cast<const float*>(frame->depth_data.frame_data);
        // Pixel (3, 0) is 1006 + the frame number.
        self->numbers.push_back(depth != nullptr ? static_cast<int>(depth[3]) - 1006 : -1);
        self->changed.notify_all();
    }
    // Returns false when the count is not reached within 60 s. The predicate uses at least,
    // because further frames may arrive before the waiter wakes.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return states.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
    std::vector<int> numbers;
};

TEST_F(TovrikFrames, DataThreadInTriggerModeZero) {
    Open([](zqemu::SecondChannelState& s) { s.values[1069] = zqemu::SecondInt(0); });
    ZqIntValueInfo info{};
    // Changing the camera's value is not enough: the data thread goes by the device's local copy,
    // which this fresh read updates. In mode 0 the thread requests the frames itself. The other
    // tests that set 1069 to 0 do the same.
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_TRIGGER_MODE, &info, false), ZQ_SUCCESS);
    ASSERT_EQ(device_.GetLocalCopies().trigger_mode, 0);
    statuses_.Register(device_);
    Frames frames;
    ASSERT_TRUE(device_.RegistCallback(&Frames::Callback, &frames));
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    EXPECT_TRUE(statuses_.WaitFor(2));
    ASSERT_TRUE(frames.WaitFor(4));
    device_.Stop();
    EXPECT_TRUE(statuses_.WaitFor(1, 2));
    EXPECT_FALSE(device_.DataThreadRunning()) << "ended when Stop returned";
    // Read after Stop, when the data thread has ended, so neither number moves any more.
    const uint64_t asked = NewFrames();
    std::lock_guard<std::mutex> lock(frames.mutex);
    // One callback per new frame (the last request may have come as Stop began).
    EXPECT_TRUE(frames.states.size() == asked || frames.states.size() + 1 == asked)
        << frames.states.size() << " callbacks, " << asked << " frames";
    // Callback i must carry frame i + 1: no frame is skipped, repeated or delivered out of order.
    for (size_t i = 0; i < frames.states.size(); ++i) {
        EXPECT_EQ(frames.states[i], ZQ_SUCCESS) << i;
        EXPECT_EQ(frames.numbers[i], static_cast<int>(i) + 1) << i;
    }
    EXPECT_EQ(statuses_.Seen().back(), 1);
}

// A frame callback that holds its frame until released, and tells whether
// its depth image changed meanwhile.
struct HeldFrame {
    static void Callback(FrameInfo* frame, void* user) {
        auto* self = static_cast<HeldFrame*>(user);
        const auto* depth = static_cast<const float*>(frame->depth_data.frame_data);
        std::unique_lock<std::mutex> lock(self->mutex);
        ++self->calls;
        // The first call is the one that is held. Later calls just count themselves, which the
        // test uses to see that frames flow again.
        if (self->calls > 1 || depth == nullptr) {
            self->changed.notify_all();
            return;
        }
        // Element 3 depends on the frame number, so a buffer refilled with a later frame reads
        // differently after the wait.
        const float before = depth[3];
        self->entered = true;
        self->changed.notify_all();
        // The wait gives up the mutex, so the test can look at the fields and call Release
        // meanwhile. The limit of 20 s lets the data thread go on if the release does not come.
        self->changed.wait_for(lock, 20s, [self] { return self->released; });
        self->refilled = depth[3] != before;
    }
    // The predicate is evaluated with the mutex held, so it may read the plain fields without
    // further locking.
    bool Wait(const std::function<bool()>& ready) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, ready);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool entered = false;
    bool released = false;
    bool refilled = false;
};

// A second start while the frame callback runs: the thread it starts asks
// for no frame until the thread it replaces has left that callback, so the
// images the callback reads are not refilled under it.
TEST_F(TovrikFrames, ASecondStartFetchesNothingWhileTheReplacedCallbackRuns) {
    Open([](zqemu::SecondChannelState& s) { s.values[1069] = zqemu::SecondInt(0); });
    ZqIntValueInfo info{};
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_TRIGGER_MODE, &info, false), ZQ_SUCCESS);
    HeldFrame held;
    ASSERT_TRUE(device_.RegistCallback(&HeldFrame::Callback, &held));
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    ASSERT_TRUE(held.Wait([&] { return held.entered; }));
    const uint64_t asked = NewFrames();
    // On a thread of its own, because Start may not return before the replaced thread has left its
    // callback, and the callback is released by this test further down.
    std::thread again([this] { EXPECT_EQ(device_.Start(), ZQ_SUCCESS); });
    // The new thread lets its first turns pass while the old one is held in
    // its callback; a request before then would be the fault.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Waits for evidence that the new thread has run and stood back three times. If the frame
    // count were compared at once, the check would also pass because the new thread had not
    // started yet.
    while (device_.TurnsLeftToTheReplacedThread() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(device_.TurnsLeftToTheReplacedThread(), 3u) << "the new thread never waited for the one it replaced";
    EXPECT_EQ(NewFrames(), asked) << "a frame was asked for while the callback held the last one";
    held.Release();
    again.join();
    // The held call and two more, so the new thread does take over after the release.
    EXPECT_TRUE(held.Wait([&] { return held.calls >= 3; })) << "frames come again once the callback returned";
    device_.Stop();
    std::lock_guard<std::mutex> lock(held.mutex);
    EXPECT_FALSE(held.refilled);
}

TEST_F(TovrikFrames, DataThreadLeavesTheRequestToTheApplication) {
    Open();
    Frames frames;
    device_.RegistCallback(&Frames::Callback, &frames);
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    // The default trigger mode: the application requests the frame, and the data thread fetches
    // and delivers it.
    NewFrame();
    ASSERT_TRUE(frames.WaitFor(1));
    device_.Stop();
    EXPECT_EQ(NewFrames(), 1u) << "trigger mode 1: no requests of its own";
    std::lock_guard<std::mutex> lock(frames.mutex);
    EXPECT_EQ(frames.states.size(), 1u);
    EXPECT_EQ(frames.numbers[0], 1);
}

// A frame callback that holds its record while another thread reads the
// frame record: the reader's reads must not reach the callback's record.
struct HeldRecord {
    // Compares the image pointer and not the pixels: the test is about the record being
    // overwritten, not about the image behind it.
    static bool SameBlock(const FrameDataInfo& a, const FrameDataInfo& b) {
        return a.frame_data_type == b.frame_data_type && a.frame_width == b.frame_width &&
               a.frame_height == b.frame_height && a.frame_channel == b.frame_channel && a.frame_data == b.frame_data &&
               a.sensor_timestamp == b.sensor_timestamp && a.recv_timestamp == b.recv_timestamp;
    }
    static void Callback(FrameInfo* frame, void* user) {
        auto* self = static_cast<HeldRecord*>(user);
        // A copy of the whole record on entry. Its ext_info is still a pointer into the original,
        // so the words are copied separately on the next line; otherwise a change to them would be
        // compared with itself.
        const FrameInfo entry = *frame;
        const FrameExtInfo ext = frame->ext_info != nullptr ? *frame->ext_info : FrameExtInfo{};
        std::unique_lock<std::mutex> lock(self->mutex);
        // Three checked callbacks are enough. Returning early afterwards keeps Stop from waiting
        // for a reader that has already ended.
        if (self->callbacks >= 3) {
            return;
        }
        std::vector<std::string>& faults = self->faults;
        if (entry.depth_data.frame_data == nullptr || entry.amp_data.frame_data == nullptr ||
            entry.rgb_data.frame_data == nullptr || entry.ext_info == nullptr) {
            faults.push_back("a block or the extension missing on entry");
        }
        // Two reads of the other thread while this callback runs.
        self->pending = 2;
        self->changed.notify_all();
        if (!self->changed.wait_for(lock, 30s, [&] { return self->pending == 0; })) {
            faults.push_back("the reader read nothing");
        }
        // Released before the record is compared and the device is called, so that the test's
        // mutex is not held across a call into the device. The faults vector is touched again
        // after the lock is retaken.
        lock.unlock();
        const bool changed_meanwhile =
            !SameBlock(frame->depth_data, entry.depth_data) || !SameBlock(frame->amp_data, entry.amp_data) ||
            !SameBlock(frame->rgb_data, entry.rgb_data) || frame->frame_state != entry.frame_state ||
            frame->handle != entry.handle || frame->ext_info != entry.ext_info ||
            (frame->ext_info != nullptr && (frame->ext_info->depth_leader_word != ext.depth_leader_word ||
                                            frame->ext_info->rgb_leader_word != ext.rgb_leader_word));
        void* again = nullptr;
        const ZQ_STATE state = self->device->GetPtrValue(ZQ_PTR_FRAME_DATA, &again);
        lock.lock();
        if (changed_meanwhile) {
            faults.push_back("the record changed while its callback ran");
        }
        // Within the callback the same pointer and state must come back: the data thread reads its
        // own frame's record and does not start a fresh fetch, while the other thread works on a
        // separate record.
        if (again != frame || state != entry.frame_state) {
            faults.push_back("a read inside the callback gave another record");
        }
        ++self->callbacks;
        self->changed.notify_all();
    }
    // The other thread: reads the record when the callback asks, a bounded
    // number of times.
    void Reader() {
        for (int turn = 0; turn < 1000; ++turn) {
            std::unique_lock<std::mutex> lock(mutex);
            // Leaves when told to finish or when nothing is asked for 30 s; done wins over a
            // pending request. The lock is dropped around the device call below, and pending goes
            // down after it, so the callback sees 0 once both reads are over.
            if (!changed.wait_for(lock, 30s, [&] { return pending > 0 || done; }) || done) {
                return;
            }
            lock.unlock();
            void* value = nullptr;
            (void)device->GetPtrValue(ZQ_PTR_FRAME_DATA, &value);
            lock.lock();
            --pending;
            changed.notify_all();
        }
    }

    InterfaceTovrik* device = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    int pending = 0;
    int callbacks = 0;
    bool done = false;
    std::vector<std::string> faults;
};

TEST_F(TovrikFrames, CallbackRecordIsItsOwnWhileAnotherThreadReads) {
    Open([](zqemu::SecondChannelState& s) { s.values[1069] = zqemu::SecondInt(0); });
    ZqIntValueInfo info{};
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_TRIGGER_MODE, &info, false), ZQ_SUCCESS);
    HeldRecord held;
    held.device = &device_;
    // Started before the stream, so the first callback already has a reader to answer it.
    std::thread reader([&] { held.Reader(); });
    ASSERT_TRUE(device_.RegistCallback(&HeldRecord::Callback, &held));
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        EXPECT_TRUE(held.changed.wait_for(lock, 60s, [&] { return held.callbacks >= 3; }));
        // Set and announced under the mutex, so the reader cannot miss it between its check and
        // its sleep. It also has to happen before the join, which would otherwise wait for the
        // reader's timeout.
        held.done = true;
        held.changed.notify_all();
    }
    device_.Stop();
    reader.join();
    // Compared with an empty list instead of checking for emptiness, so a failure prints the
    // collected texts.
    EXPECT_EQ(held.faults, std::vector<std::string>{});
}

// The frame callback reads its frame's depth while the application resizes
// the buffers on another thread (the width may change while streaming): the
// record's images stay the frame's until the callback returns.
struct ResizeDuringCallback {
    static void Callback(FrameInfo* frame, void* user) {
        auto* self = static_cast<ResizeDuringCallback*>(user);
        std::unique_lock<std::mutex> lock(self->mutex);
        // One frame is examined; later calls return at once and leave the results alone.
        if (self->entered) {
            return;
        }
        self->entered = true;
        self->changed.notify_all();
        const bool resized = self->changed.wait_for(lock, 30s, [&] { return self->resized; });
        const auto* depth = static_cast<const float*>(frame->depth_data.frame_data);
        // Derives the frame number from the image itself: a value of 1007 at (3, 0) means frame 1.
        // All the other pixels must then belong to that same frame, so a partly replaced image is
        // caught.
        const int number = depth != nullptr ? static_cast<int>(depth[3]) - 1006 : -1;
        // A timed-out wait leaves intact false, so the test cannot pass without a resize that
        // finished during the callback.
        self->intact = resized && number >= 1;
        for (int y = 0; self->intact && y < kHeight; ++y) {
            for (int x = 0; self->intact && x < kWidth; ++x) {
                self->intact = depth[y * kWidth + x] == zqemu::SecondDepthAt(x, y, static_cast<uint64_t>(number));
            }
        }
        self->checked = true;
        self->changed.notify_all();
    }
    // Takes a pointer to the flag, so one function serves both waits of the test, for entered and
    // for checked. The flag is read under the mutex.
    bool Wait(bool ResizeDuringCallback::*flag) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return this->*flag; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool resized = false;
    bool checked = false;
    bool intact = false;
};

TEST_F(TovrikFrames, ResizeWhileTheFrameCallbackReads) {
    Open([](zqemu::SecondChannelState& s) { s.values[1069] = zqemu::SecondInt(0); });
    ZqIntValueInfo info{};
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_TRIGGER_MODE, &info, false), ZQ_SUCCESS);
    ResizeDuringCallback held;
    ASSERT_TRUE(device_.RegistCallback(&ResizeDuringCallback::Callback, &held));
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    ASSERT_TRUE(held.Wait(&ResizeDuringCallback::entered));
    // The callback is still held here, so the write must finish without waiting for it to return.
    // If it did wait, the callback's 30 s would run out and intact would stay false.
    EXPECT_EQ(device_.SetIntValue(ZQ_INT_3D_IMAGE_WIDTH, kWidth), ZQ_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.resized = true;
    }
    held.changed.notify_all();
    EXPECT_TRUE(held.Wait(&ResizeDuringCallback::checked));
    device_.Stop();
    EXPECT_TRUE(held.intact) << "the callback's depth changed under it";
}

// The frame callback reads the frame's cloud while another thread asks for
// the same frame's cloud and saves it: the cloud is handed out as it is, not
// written again under the reader.  The reader's loop ends on a relaxed flag,
// which orders nothing, so a rewrite is a data race that ThreadSanitizer
// reports.
struct CloudReader {
    static void Callback(FrameInfo* frame, void* user) {
        auto* self = static_cast<CloudReader*>(user);
        if (self->entered.load() || frame->depth_data.frame_data == nullptr) {
            return;
        }
        void* value = nullptr;
        // On failure entered stays false, so a later frame can still serve for the test.
        if (self->device->GetPtrValue(ZQ_PTR_XYZ_DATA, &value) != ZQ_SUCCESS) {
            return;
        }
        const auto* xyz = static_cast<const float*>(value);
        const auto* depth = static_cast<const float*>(frame->depth_data.frame_data);
        {
            // entered is atomic, but it is set under the mutex all the same: a waiter that has
            // just found it false would otherwise miss the notification.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->entered.store(true);
        }
        self->changed.notify_all();
        const auto end = std::chrono::steady_clock::now() + 30s;
        bool intact = true;
        while (!self->saved.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
            for (size_t k = 0; k < size_t{kWidth} * kHeight; ++k) {
                // The z of each point must equal the depth of the same frame, or 0 where the depth
                // is 1.0 or less. The passes repeat until the other thread has finished its reads
                // and saves, so a cloud cleared or half written in between is seen.
                intact = intact && xyz[3 * k + 2] == (depth[k] > 1.0f ? depth[k] : 0.0f);
            }
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->intact = intact;
        self->checked = true;
        self->changed.notify_all();
    }
    bool Wait(const std::function<bool()>& ready) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, ready);
    }
    InterfaceTovrik* device = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> entered{false};
    std::atomic<bool> saved{false};
    bool checked = false;
    bool intact = false;
};

TEST_F(TovrikFrames, TheCloudIsNotWrittenAgainUnderAReaderOfTheSameFrame) {
    Open();
    CloudReader reader;
    reader.device = &device_;
    ASSERT_TRUE(device_.RegistCallback(&CloudReader::Callback, &reader));
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    // One frame and, in the default trigger mode, no further one. The cloud being read stays that
    // of the current frame throughout, and any write to it would be a needless second computation.
    NewFrame();
    ASSERT_TRUE(reader.Wait([&] { return reader.entered.load(); }));
    void* value = nullptr;
    EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_XYZ_DATA, &value), ZQ_SUCCESS);
    // Saving needs the cloud as well, so both formats are tried while the callback reads.
    EXPECT_EQ(device_.SaveXYZ("cloud.txt", 0), ZQ_SUCCESS);
    EXPECT_EQ(device_.SaveXYZ("cloud.ply", 0), ZQ_SUCCESS);
    reader.saved.store(true, std::memory_order_relaxed);
    ASSERT_TRUE(reader.Wait([&] { return reader.checked; }));
    device_.Stop();
    EXPECT_TRUE(reader.intact);
    // The callback, the second request and the two saves all shared one fetch of the depth.
    EXPECT_EQ(Served(ZQ_PTR_3D_DEPTH_DATA), 1u);
}

// Two callbacks, each registered with its own user pointer, swapped (and
// removed) on another thread while frames are delivered: each call gets the
// user pointer registered with that callback, never the other one's or none.
struct PairedCallback {
    static void First(FrameInfo*, void* user) { Seen(user, 1); }
    static void Second(FrameInfo*, void* user) { Seen(user, 2); }
    static void Seen(void* user, int callback) {
        auto* self = static_cast<PairedCallback*>(user);
        // which names the callback an object was registered with. A null pointer or the other
        // object means that function and user pointer were not taken together.
        if (self == nullptr || self->which != callback) {
            mismatched.fetch_add(1);
        } else {
            self->calls.fetch_add(1);
        }
    }
    int which = 0;
    std::atomic<int> calls{0};
    // Static, because a call with a null user pointer has no object to count in.
    static std::atomic<int> mismatched;
};
std::atomic<int> PairedCallback::mismatched{0};

TEST_F(TovrikFrames, ACallbackGetsTheUserPointerRegisteredWithIt) {
    Open([](zqemu::SecondChannelState& s) { s.values[1069] = zqemu::SecondInt(0); });
    ZqIntValueInfo info{};
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_TRIGGER_MODE, &info, false), ZQ_SUCCESS);
    // The counter is shared by the whole program, so a repeated run of this test has to start from
    // 0.
    PairedCallback::mismatched.store(0);
    PairedCallback first;
    first.which = 1;
    PairedCallback second;
    second.which = 2;
    ASSERT_TRUE(device_.RegistCallback(&PairedCallback::First, &first));
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (uint64_t turn = 0; std::chrono::steady_clock::now() < end; ++turn) {
        // Stops after 300 calls in total, good or bad, or after the 30 s of the loop.
        if (first.calls.load() + second.calls.load() + PairedCallback::mismatched.load() >= 300) {
            break;
        }
        // Over three turns: second replaces first, first replaces second, then first is removed
        // and registered again. The last one opens a gap without a callback, in which a delivery
        // has to be left out and not made with a null pointer.
        switch (turn % 3) {
            case 0:
                device_.RegistCallback(&PairedCallback::Second, &second);
                break;
            case 1:
                device_.RegistCallback(&PairedCallback::First, &first);
                break;
            default:
                device_.UnRegistCallback();
                device_.RegistCallback(&PairedCallback::First, &first);
                break;
        }
    }
    device_.Stop();
    EXPECT_EQ(PairedCallback::mismatched.load(), 0);
    // Guards against a run in which no frame was delivered, when 0 mismatches would mean nothing.
    EXPECT_GT(first.calls.load() + second.calls.load(), 0);
}

TEST_F(TovrikFrames, CloseEndsTheDataThread) {
    Open([](zqemu::SecondChannelState& s) { s.values[1069] = zqemu::SecondInt(0); });
    ZqIntValueInfo info{};
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_TRIGGER_MODE, &info, false), ZQ_SUCCESS);
    Frames frames;
    device_.RegistCallback(&Frames::Callback, &frames);
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    ASSERT_TRUE(frames.WaitFor(1));
    // Close without a Stop before it, while the thread is requesting frames on its own. The thread
    // must have ended by the time Close returns, since frames is destroyed before the device.
    device_.Close();
    EXPECT_FALSE(device_.DataThreadRunning());
}

}  // namespace
