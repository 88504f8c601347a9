// FQAPI::InterfaceGige's reads of single images of the current frame
// (GetImgData, GetImgShortData) against a streaming emulated camera in
// trigger mode: the published depth and amplitude images, the device
// layer's raw and dToF frames (handed out once per frame), checked against
// the sizes the camera reported in advance, and what each failure writes and
// logs.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/gige/interface_gige.h"
#include "emulator/front_gvsp_registers.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/camera_features.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using namespace gigetest;
using FQAPI::InterfaceGige;
using zqemu::GvspKind;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr int kWidth = 96;
constexpr int kHeight = 40;

// A camera streaming depth, amplitude, raw and dToF images of 96 x 40 on
// one channel, one frame set per trigger, that reports the raw and dToF
// sizes given in advance; opened and started.
class ReadsCamera {
public:
    ReadsCamera(uint32_t raw_width, uint32_t raw_height, uint32_t dtof_width, uint32_t dtof_height)
        : camera_(Profile::kGeneric) {
        zqemu::CameraModel& model = camera_.Model();
        ConfigureSmallStreams(model);  // depth and amplitude of 96 x 40 on one channel
        model.WriteRegister(0x1000200C, raw_width);
        model.WriteRegister(0x10002010, raw_height);
        model.WriteRegister(0x1000301C, dtof_width);
        model.WriteRegister(0x10003020, dtof_height);
        model.WriteRegister(0x1000001C, 1);  // raw
        model.WriteRegister(0x100030CC, 1);  // dToF
        model.WriteRegister(0x10000054, 1);  // trigger mode
        // The camera calibrates depth itself: the frames need no processing library.
        zqtest::SetFeature(model, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 1);
        EXPECT_EQ(OpenInterface(gige_, camera_), ZQ_SUCCESS);
    }
    ~ReadsCamera() { gige_.Close(); }

    InterfaceGige& gige() { return gige_; }
    void Start() { ASSERT_EQ(gige_.Start(), ZQ_SUCCESS); }

    // One frame set, fetched once all of it arrived (the fetch waits for
    // depth, amplitude and raw, and takes a dToF image only when it is there).
    void Fetch() {
        camera_.Sender()->Trigger();
        ++frames_;
        FQAPI::FrameStores& stores = gige_.device()->stream_shared().stores;
        ASSERT_TRUE(Eventually([&] {
            FQAPI::TImgData* dtof = stores.Get(7);
            if (dtof == nullptr) {
                return false;
            }
            auto lock = dtof->Lock();
            return dtof->ready_index() != -1;
        }));
        ASSERT_EQ(gige_.GetNewFrame(1000), ZQ_SUCCESS);
    }
    uint32_t frames() const { return frames_; }
    // The image of `kind` the camera sent in its frame `frame`.
    std::vector<uint8_t> Sent(GvspKind kind, uint32_t frame) {
        const zqemu::GvspStreamConfig config = zqemu::ComposeStreamConfig(camera_.Model());
        return zqemu::GvspPattern(kind, frame, zqemu::GvspFrameBytes(config, kind));
    }

private:
    ProfileCamera camera_;
    InterfaceGige gige_;
    uint32_t frames_ = 0;
};

// One read and what it must give.
struct Read {
    const char* name;
    bool as_bytes;  // GetImgData, else GetImgShortData
    int type;
    bool result;
    std::optional<GvspKind> content;  // the outputs: that image of the current frame, 96 x 40
    const char* error;                // the last-error text after the read, from the blank after the
                                      // device name; null: unchanged
    const char* line;                 // an Error line the read writes, after the device name; null: none
};

void Check(ReadsCamera& camera, const Read& read) {
    SCOPED_TRACE(read.name);
    InterfaceGige& gige = camera.gige();
    const std::string before = gige.GetLastError();
    LogCapture logs;
    void* pointer = nullptr;
    int width = -1;
    int height = -1;
    const bool got = read.as_bytes
                         ? gige.GetImgData(reinterpret_cast<unsigned char**>(&pointer), width, height, read.type)
                         : gige.GetImgShortData(reinterpret_cast<unsigned short**>(&pointer), width, height, read.type);
    EXPECT_EQ(got, read.result);
    if (read.content) {
        EXPECT_EQ(width, kWidth);
        EXPECT_EQ(height, kHeight);
        ASSERT_NE(pointer, nullptr);
        const std::vector<uint8_t> sent = camera.Sent(*read.content, camera.frames());
        EXPECT_EQ(std::memcmp(pointer, sent.data(), sent.size()), 0);
    }
    const std::string op = read.as_bytes ? "GetImgData " : "GetImgShortData ";
    EXPECT_EQ(gige.GetLastError(), read.error != nullptr ? op + gige.DeviceName() + read.error : before);
    if (read.line != nullptr) {
        EXPECT_EQ(logs.Count(el::Level::Error, gige.DeviceName() + read.line), 1) << logs.Dump();
    } else {
        EXPECT_EQ(logs.Count(el::Level::Error, ""), 0) << logs.Dump();
    }
}

unsigned char kNoImageYet = 0;

constexpr const char* kRawFailed = "  get raw image failed";
constexpr const char* kDtofFailed = "  get dtof image failed";
constexpr const char* kRawShortFailed = "  get_img_data failed, imgtype:3";

// The flags of the reads' lines are the process's: a successful read of
// each kind sets them, whatever an earlier test left.
void ArmReadLines() {
    ReadsCamera camera(kWidth, kHeight, kWidth, kHeight);
    camera.Start();
    camera.Fetch();
    unsigned char* bytes = nullptr;
    unsigned short* samples = nullptr;
    int width = 0;
    int height = 0;
    ASSERT_TRUE(camera.gige().GetImgData(&bytes, width, height, 1));
    ASSERT_TRUE(camera.gige().GetImgShortData(&samples, width, height, 1));
}

TEST(InterfaceGigeFrameReads, BeforeAFrameAndWithoutADevice) {
    ArmReadLines();
    InterfaceGige empty;
    unsigned char* bytes = nullptr;
    unsigned short* samples = nullptr;
    int width = 0;
    int height = 0;
    {
        LogCapture logs;
        EXPECT_FALSE(empty.GetImgData(&bytes, width, height, 1));
        EXPECT_EQ(empty.GetLastError(), "GetImgData  device is NULL");
        EXPECT_FALSE(empty.GetImgShortData(&samples, width, height, 1));
        EXPECT_EQ(empty.GetLastError(), "GetImgShortData  device is NULL");
        EXPECT_EQ(logs.Count(el::Level::Error, " device is NULL"), 2);
    }

    ReadsCamera camera(kWidth, kHeight, kWidth, kHeight);
    InterfaceGige& gige = camera.gige();
    const std::string name = gige.DeviceName();
    const std::string before = " call ZQ_CMD_GET_NEW_FRAME before this function";
    LogCapture logs;
    for (int type : {1, 2, 3, 4, 7}) {
        EXPECT_FALSE(gige.GetImgData(&bytes, width, height, type)) << type;
        EXPECT_EQ(gige.GetLastError(), "GetImgData " + name + before);
        EXPECT_FALSE(gige.GetImgShortData(&samples, width, height, type)) << type;
        EXPECT_EQ(gige.GetLastError(), "GetImgShortData " + name + before);
    }
    // Streaming, still no frame fetched.
    camera.Start();
    EXPECT_FALSE(gige.GetImgData(&bytes, width, height, 3));
    EXPECT_EQ(gige.GetLastError(), "GetImgData " + name + before);
    // The run of failures of each read began without a device: nothing more is logged.
    EXPECT_EQ(logs.Count(el::Level::Error, before), 0);
}

TEST(InterfaceGigeFrameReads, ImagesOfTheCurrentFrameAsOneTable) {
    ReadsCamera camera(kWidth, kHeight, kWidth, kHeight);
    camera.Start();
    camera.Fetch();
    const std::vector<Read> first = {
        {"raw", true, 3, true, GvspKind::kRaw, nullptr, nullptr},
        {"raw once per frame", true, 3, false, std::nullopt, kRawFailed, kRawFailed},
        {"raw again: the flag stays cleared", true, 3, false, std::nullopt, kRawFailed, nullptr},
        {"dToF", true, 7, true, GvspKind::kDtof, nullptr, nullptr},
        {"dToF once per frame", true, 7, false, std::nullopt, kDtofFailed, kDtofFailed},
        {"depth as bytes", true, 1, true, GvspKind::kDepth, nullptr, nullptr},
        {"amplitude as bytes", true, 2, true, GvspKind::kAmplitude, nullptr, nullptr},
        {"depth", false, 1, true, GvspKind::kDepth, nullptr, nullptr},
        {"amplitude", false, 2, true, GvspKind::kAmplitude, nullptr, nullptr},
        {"dToF is read only as bytes", false, 7, false, std::nullopt, nullptr, " not support this imgtype:7"},
        {"algorithm data is no image", false, 5, false, std::nullopt, nullptr, " not support this imgtype:5"},
        {"raw taken by the byte read", false, 3, false, std::nullopt, kRawShortFailed, kRawShortFailed},
        {"raw again, silent", false, 3, false, std::nullopt, kRawShortFailed, nullptr},
    };
    for (const Read& read : first) {
        Check(camera, read);
    }
    camera.Fetch();
    const std::vector<Read> second = {
        {"raw as samples", false, 3, true, GvspKind::kRaw, nullptr, nullptr},
        {"the byte read of that raw frame", true, 3, false, std::nullopt, kRawFailed, kRawFailed},
        {"dToF of the new frame", true, 7, true, GvspKind::kDtof, nullptr, nullptr},
    };
    for (const Read& read : second) {
        Check(camera, read);
    }

    // Colour is off: no image yet is a null pointer, and true.
    InterfaceGige& gige = camera.gige();
    unsigned char* colour = &kNoImageYet;
    int width = -1;
    int height = -1;
    EXPECT_TRUE(gige.GetImgData(&colour, width, height, 4));
    EXPECT_EQ(colour, nullptr);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    // The depth image stays readable until the next frame replaces it.
    unsigned short* depth = nullptr;
    ASSERT_TRUE(gige.GetImgShortData(&depth, width, height, 1));
    const std::vector<uint8_t> sent = camera.Sent(GvspKind::kDepth, camera.frames());
    EXPECT_EQ(std::memcmp(depth, sent.data(), sent.size()), 0);
}

// The camera reported raw 80 x 60 and dToF 32 x 16 in advance but streams
// both at 96 x 40: each read fails, handing out the frame it got.
TEST(InterfaceGigeFrameReads, SizesOtherThanReportedFailWithTheFrame) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the dToF size line of the process's first two
    ReadsCamera camera(80, 60, 32, 16);
    camera.Start();
    camera.Fetch();
    const char* raw_line =
        " raw image error, preget width or height not same as the width or height in real stream.  "
        "m_image_size.raw_width:80 real width:96 m_image_size.raw_height:60 real height:40";
    const char* dtof_line =
        " dtof image error, preget width or height not same as the width or height in real stream.  "
        "m_image_size.dtof_width:32 real width:96 m_image_size.dtof_height:16 real height:40";
    Check(camera, {"raw", true, 3, false, GvspKind::kRaw, nullptr, raw_line});
    Check(camera, {"dToF", true, 7, false, GvspKind::kDtof, nullptr, dtof_line});
    camera.Fetch();
    Check(camera, {"raw as samples", false, 3, false, GvspKind::kRaw, nullptr, raw_line});
    // After a failure with a message the raw size line waits for a success.
    Check(camera, {"raw taken", true, 3, false, std::nullopt, kRawFailed, kRawFailed});
    camera.Fetch();
    Check(camera, {"raw, flag cleared", true, 3, false, GvspKind::kRaw, nullptr, nullptr});
}

// The dToF size line is written at its 1st, 2nd and 200th occurrence in the
// process, whatever the read's flag says.
TEST(InterfaceGigeFrameReads, TheDtofSizeLineAtItsFirstTwoAndEvery200th) {
    ZQ_TEST_IN_FRESH_PROCESS();
    ReadsCamera camera(kWidth, kHeight, 32, 16);
    camera.Start();
    InterfaceGige& gige = camera.gige();
    LogCapture logs;
    unsigned char* bytes = nullptr;
    int width = 0;
    int height = 0;
    for (int i = 1; i <= 200; ++i) {
        camera.Fetch();
        if (i == 100) {
            // A failure that clears the read's flag changes nothing about the line.
            EXPECT_TRUE(gige.GetImgData(&bytes, width, height, 3));
            EXPECT_FALSE(gige.GetImgData(&bytes, width, height, 3));
        }
        ASSERT_FALSE(gige.GetImgData(&bytes, width, height, 7)) << i;
        ASSERT_EQ(logs.Count(el::Level::Error, " dtof image error"), i < 2 ? i : i < 200 ? 2 : 3) << i;
    }
}

}  // namespace
