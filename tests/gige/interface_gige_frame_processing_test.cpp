// The GigE interface's processing of each frame: with the recording
// stand-in of the processing library (the calls, their order and arguments
// for each flags word and setting, results and image shapes scripted), with
// functions missing, and without the library.  Frames come in through the
// device layer's per-part callback, so the frame record shows what each
// delivery published.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/gige/interface_gige.h"
#include "api/gige/processing_setup.h"
#include "emulator/camera_documents.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/processing_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using namespace gigetest;
using FQAPI::frame_in_data_info;
using FQAPI::InterfaceGige;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Registers that take the image size before the open, one pair for the 3D images and one for the
// 2D image. Processing writes them for the generic profile alone.
constexpr uint32_t kWidth3d = 0x10002004;
constexpr uint32_t kHeight3d = 0x10002008;
constexpr uint32_t kWidth2d = 0x10001004;
constexpr uint32_t kHeight2d = 0x10001008;

// What the frame callback saw last: the state and copies of the blocks.
struct Seen {
    int32_t state = -999;  // no callback
    // Index 0 is depth, 1 amplitude and 2 colour, here and in bytes. The blocks are shallow copies
    // whose frame_data still points into the interface's memory, so tests compare the contents
    // through bytes.
    FrameDataInfo blocks[3] = {};
    std::vector<uint8_t> bytes[3];
};

// Runs inside a delivery and copies the images before it returns, since the buffers behind the
// frame can change with the next part. Each call overwrites the Seen that user points to.
void OnFrame(FrameInfo* frame, void* user) {
    Seen& seen = *static_cast<Seen*>(user);
    seen.state = frame->frame_state;
    const FrameDataInfo* blocks[3] = {&frame->depth_data, &frame->amp_data, &frame->rgb_data};
    for (int i = 0; i < 3; ++i) {
        seen.blocks[i] = *blocks[i];
        seen.bytes[i].clear();
        if (blocks[i]->frame_data != nullptr) {
            // Data type 2 has two bytes a sample, any other type counts as one. A 64x48 depth
            // image with one channel gives 64 * 48 * 1 * 2 = 6144 bytes.
            const size_t bytes = size_t(blocks[i]->frame_width) * size_t(blocks[i]->frame_height) *
                                 size_t(blocks[i]->frame_channel) * (blocks[i]->frame_data_type == 2 ? 2 : 1);
            const auto* data = static_cast<const uint8_t*>(blocks[i]->frame_data);
            seen.bytes[i].assign(data, data + bytes);
        }
    }
}

// The camera's settings the processing reads (set before the open, so the
// device's cache holds them).
struct Settings {
    uint32_t calculate_up = 0;  // the host's steps (the function document gives none)
    bool depth = true;
    bool amp = true;
    bool colour = false;
    bool depth_to_z = false;
    bool undistort_3d = false;
    uint32_t align = 0;
    bool undistort_2d = false;
    uint32_t binning_2d = 0;
    bool calibration = false;  // the camera calibrates depth itself
};

// A K5 (or another type) with the recorder in place, opened with those
// settings, its frame callback recording; sync frames off.
class Processing {
public:
    // The width and height count for the generic profile alone. With another profile the camera
    // keeps its own image size, which the two-sensor tests read back through DepthOutputSize.
    explicit Processing(const Settings& s, Profile profile = Profile::kGeneric, ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5,
                        int width = kWidth, int height = kHeight)
        : camera_(profile) {
        zqemu::CameraModel& model = camera_.Model();
        if (profile == Profile::kGeneric) {
            model.WriteRegister(kWidth3d, static_cast<uint32_t>(width));
            model.WriteRegister(kHeight3d, static_cast<uint32_t>(height));
            model.WriteRegister(kWidth2d, static_cast<uint32_t>(width));
            model.WriteRegister(kHeight2d, static_cast<uint32_t>(height));
        }
        model.SetDocument(zqemu::kFuncCapabilityWindow, FuncDocument({}));
        SetFeature(camera_, ZQ_INT_CALCULATE_UP, s.calculate_up);
        SetFeature(camera_, ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, s.depth);
        SetFeature(camera_, ZQ_BOOL_ENABLE_3D_AMP_STREAM, s.amp);
        SetFeature(camera_, ZQ_BOOL_ENABLE_2D_STREAM, s.colour);
        SetFeature(camera_, ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, s.depth_to_z);
        SetFeature(camera_, ZQ_BOOL_ENABLE_3D_UNDISTORT, s.undistort_3d);
        SetFeature(camera_, ZQ_INT_RGBD_ALIGN_MODE, s.align);
        SetFeature(camera_, ZQ_BOOL_ENABLE_2D_UNDISTORT, s.undistort_2d);
        SetFeature(camera_, ZQ_INT_2D_BINNING_MODE, s.binning_2d);
        SetFeature(camera_, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, s.calibration);
        SetFeature(camera_, ZQ_BOOL_ENABLE_SYNC_FRAME, 0);
        // These three values come back in the expected call text "offset=12 min=100 max=7000", so
        // a change here has to be made there too.
        SetFeature(camera_, ZQ_INT_TOF_GLOBAL_OFFSET, 12);
        SetFeature(camera_, ZQ_INT_MIN_DEPTH, 100);
        SetFeature(camera_, ZQ_INT_MAX_DEPTH, 7000);
        // The result is kept instead of asserted because a fatal gtest assertion can't be used in
        // a constructor. Each test checks opened() before it goes on.
        opened_ = OpenInterface(gige_, camera_, type);
        // The interface holds the address of seen_ from here on, so a Processing has to stay where
        // it was built.
        EXPECT_TRUE(gige_.RegistCallback(&OnFrame, &seen_));
    }
    // Members are destroyed in reverse order, seen_ before gige_. Closing in the destructor's body
    // ends the interface's work while the callback's target and the camera still exist.
    ~Processing() { gige_.Close(); }

    InterfaceGige& gige() { return gige_; }
    ZQ_STATE opened() const { return opened_; }
    ProfileCamera& camera() { return camera_; }

    // One part (1 depth, 2 amplitude, 4 colour) of `bytes` through the
    // device layer's callback; what the frame callback saw.
    Seen Deliver(int type, std::vector<uint8_t>& bytes, int width = kWidth, int height = kHeight) {
        frame_in_data_info info;
        info.img_type = type;
        info.payload_type = 1;
        info.width = width;
        info.height = height;
        // The field has two meanings here: the byte count for a colour part, the pixel format code
        // for depth and amplitude.
        info.data_size = type == 4 ? static_cast<uint32_t>(bytes.size()) : FQAPI::kPixelFormatMono12;
        info.data = bytes.data();
        // Resetting first means a delivery that brings no callback returns state -999 and no
        // bytes, not the values of the delivery before.
        seen_ = Seen{};
        // The handler is called directly with the interface as its user pointer. The frame
        // callback runs within this call, so seen_ is complete on the next line.
        InterfaceGige::newframe_func(0, &info, &gige_);
        return seen_;
    }

private:
    // Declared before gige_ so that it is destroyed after it: the interface talks to this camera
    // as long as it is open.
    ProfileCamera camera_;
    InterfaceGige gige_;
    Seen seen_;
    ZQ_STATE opened_ = ZQ_ERROR;
};

std::vector<uint8_t> DepthPart(int width = kWidth, int height = kHeight, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 2);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        bytes[i] = static_cast<uint8_t>(i / 2 * 7 + seed);
        bytes[i + 1] = static_cast<uint8_t>((i / 2) % 16);  // 12-bit samples
    }
    return bytes;
}

bool AllBytes(const std::vector<uint8_t>& bytes, uint8_t value) {
    // An empty image counts as a mismatch; otherwise a block without data would pass as correctly
    // filled.
    if (bytes.empty()) {
        return false;
    }
    for (uint8_t b : bytes) {
        if (b != value) {
            return false;
        }
    }
    return true;
}

// The profile's colour camera sends one channel.
std::vector<uint8_t> ColourPart() { return std::vector<uint8_t>(size_t(kWidth) * kHeight, 0x42); }

// The recorder's text for an image is rows x columns / sample type / channels, here "48x64/2/1".
// The tag after the @ tells whose buffer it is: host for a received image, r6 for the rebuilt
// depth, dst0 for a depth result, null for none.
const std::string kTof = std::to_string(kHeight) + "x" + std::to_string(kWidth) + "/2/1";
const std::string kHostDepth = kTof + "@host";
const std::string kNoImage = "0x0/0/1@null";

// The stand-in answers the colour image at the processed colour size (the
// set-up's binning may halve it).
void FitColourResult(Processing& p, Recorder& recorder) {
    // ColourOutputSize gives width first and ResultShape takes rows first, hence the swap. Without
    // a fitting shape the size check before publishing would refuse the colour result and the
    // delivery would not return ZQ_SUCCESS.
    const std::pair<int32_t, int32_t> size = p.gige().ColourOutputSize();
    recorder.ResultShape(2, size.second, size.first, 0, 1);
}

// ---- which steps run, in which order ------------------------------------------

TEST(FrameProcessing, StepOrderForFlagWordsAndSettings) {
    struct Row {
        const char* name;
        Settings settings;
        uint32_t word;                   // what the camera's calculate-up bits make of it
        std::vector<std::string> steps;  // the calls between SetSrcImage and GetDstImage; none: no call at all
        // False means the library isn't called at all and the received image is published. True
        // with empty steps still expects SetSrcImage and GetDstImage.
        bool work;
    };
    // Starts from the default settings and applies the row's edit, so a row names just what
    // differs: depth and amplitude on, the rest off.
    auto with = [](const std::function<void(Settings&)>& edit) {
        Settings s;
        edit(s);
        return s;
    };
    const std::vector<Row> rows = {
        {"word 0: nothing to do", with([](Settings&) {}), 0, {}, false},
        {"region and filter bits, depth off, no 3D setting",
         with([](Settings& s) {
             // The word keeps both bits, yet with the depth stream off and no 3D setting they
             // cause no work.
             s.calculate_up = 0x2;
             s.depth = false;
         }),
         0x102,
         {},
         false},
        {"colour bits without colour",
         with([](Settings& s) {
             s.calculate_up = 0x30;
             s.undistort_2d = true;
         }),
         0x30,
         {},
         false},
        {"depth to Z and the filter",
         with([](Settings& s) {
             // Bit 0x1 allows the depth-to-Z step, but a setting has to ask for it too: depth_to_z
             // here, alignment mode 1 in the next row.
             s.calculate_up = 0x1;
             s.depth_to_z = true;
         }),
         0x101,
         {"ApplyDepthToZ offset=12 min=100 max=7000", "ApplyFilter"},
         true},
        {"alignment mode 1 asks for Z without the setting",
         with([](Settings& s) {
             s.calculate_up = 0x1;
             s.align = 1;
         }),
         0x101,
         {"ApplyDepthToZ offset=12 min=100 max=7000", "ApplyFilter"},
         true},
        {"every 3D step",
         with([](Settings& s) {
             // The four low bits allow depth to Z (0x1), 3D region and binning (0x2), 3D
             // undistortion (0x4) and ApplyRgbD (0x8). The filter runs second, after depth to Z,
             // although its bit 0x100 is the highest of the word.
             s.calculate_up = 0xF;
             s.depth_to_z = true;
             s.undistort_3d = true;
             s.align = 1;
         }),
         0x10F,
         {"ApplyDepthToZ offset=12 min=100 max=7000", "ApplyFilter", "ApplyRoiAndBinning image=0",
          "ApplyUndistort image=0", "ApplyRgbD"},
         true},
        {"3D undistortion off skips its step",
         with([](Settings& s) {
             // Both halves of the rule fail here: undistortion has its bit but not its setting,
             // depth to Z has its setting but not its bit. The filter is all that remains.
             s.calculate_up = 0x4;
             s.depth_to_z = true;
         }),
         0x104,
         {"ApplyFilter"},
         true},
        {"the filter alone, amplitude off",
         with([](Settings& s) {
             s.calculate_up = 0x100;
             s.amp = false;
         }),
         0x100,
         {"ApplyFilter"},
         true},
        {"colour region and undistortion",
         with([](Settings& s) {
             s.calculate_up = 0x30;
             s.colour = true;
             s.undistort_2d = true;
             s.binning_2d = 1;
         }),
         0x30,
         {"ApplyRoiAndBinning image=1", "ApplyUndistort image=1"},
         true},
        {"colour binning without its bit",
         with([](Settings& s) {
             // Binning would need bit 0x10, and bit 0x20 finds undistortion switched off. The
             // frame still goes through the library with no step in between, and the library's
             // result is what gets published.
             s.calculate_up = 0x20;
             s.colour = true;
             s.binning_2d = 2;
         }),
         0x20,
         {},
         true},
        {"colour into the depth camera, nothing more in 2D",
         with([](Settings& s) {
             // Mode 2 with bit 0x40 replaces the colour region and undistortion steps, even though
             // their bits 0x10 and 0x20 and their settings are on.
             s.calculate_up = 0x70;
             s.colour = true;
             s.undistort_2d = true;
             s.binning_2d = 1;
             s.align = 2;
         }),
         0x70,
         {"ApplyRgbtoD"},
         true},
        {"speckle reconstruction first", with([](Settings& s) { s.calculate_up = 0x200; }), 0x200, {"R6Recon"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder;
        Processing p(row.settings);
        ASSERT_EQ(p.opened(), ZQ_SUCCESS);
        // The interface adds the filter bit 0x100 when one of the four low bits is set: 0xF
        // becomes 0x10F, while 0x30 and 0x200 stay as they are.
        ASSERT_EQ(p.gige().process_move_up(), row.word);
        // The colour part goes first so that a colour image is already in the buffer when the
        // depth part starts the processing under test.
        if (row.settings.colour) {
            std::vector<uint8_t> colour = ColourPart();
            FitColourResult(p, recorder);
            ASSERT_EQ(p.Deliver(4, colour).state, ZQ_SUCCESS);
        }
        // Drops the calls made while opening and for the colour part; from here on the list holds
        // the depth part's calls alone.
        recorder.Clear();
        std::vector<uint8_t> depth = DepthPart();
        const Seen seen = p.Deliver(1, depth);
        EXPECT_EQ(seen.state, ZQ_SUCCESS);
        const std::vector<std::string> calls = recorder.Calls();
        if (!row.work) {
            // gtest evaluates the streamed message just when the check fails, so calls[0] isn't
            // read from an empty list.
            EXPECT_TRUE(calls.empty()) << calls.size() << " calls, the first " << calls[0];
            EXPECT_EQ(seen.bytes[0], depth) << "the received image";
            continue;
        }
        ASSERT_GE(calls.size(), 2u);
        // The speckle step comes before the frame goes in, the others between.
        std::vector<std::string> steps;
        size_t source = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            // The 12 characters are the name and the space after it, so a longer function name
            // with the same start would not match.
            if (calls[i].compare(0, 12, "SetSrcImage ") == 0) {
                source = i;
            }
        }
        // Stops before the last call, which has to be GetDstImage and gets its own check below.
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            if (i != source) {
                // Cuts the text at its option or params field, which these rows don't compare. A
                // field that isn't found gives npos, so min picks the one that is there, and with
                // neither the whole text stays: "ApplyFilter option=0" becomes "ApplyFilter".
                steps.push_back(calls[i].substr(0, std::min(calls[i].find(" option="), calls[i].find(" params="))));
            }
        }
        // R6Recon is call 0 and SetSrcImage call 1, because the rebuilt depth is what goes in as
        // the source. The handle check below therefore expects the tag r6 and not host.
        if (row.settings.calculate_up == 0x200) {
            EXPECT_EQ(source, 1u);
        }
        EXPECT_EQ(steps, row.steps);
        EXPECT_EQ(calls.back(), "GetDstImage");
        EXPECT_EQ(calls[source].substr(0, calls[source].find(" amplitude=")),
                  "SetSrcImage handle=main depth=" + kTof + (row.settings.calculate_up == 0x200 ? "@r6" : "@host"));
        // The library's results are what the frame record shows.
        EXPECT_EQ(seen.blocks[0].frame_width, kWidth);
        EXPECT_EQ(seen.blocks[0].frame_height, kHeight);
        EXPECT_TRUE(AllBytes(seen.bytes[0], 0xD0));
    }
}

TEST(FrameProcessing, TheFrameGoesInWithItsReceivedImages) {
    Recorder recorder;
    // In the order of the fields: calculate-up 0x1, depth, amplitude and colour on, depth to Z on.
    Processing p(Settings{0x1, true, true, true, true});
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    std::vector<uint8_t> colour = ColourPart();
    const Seen with_colour = p.Deliver(4, colour);
    ASSERT_EQ(with_colour.state, ZQ_SUCCESS);
    // Taken from the published colour block, since it is the camera and not this test that decides
    // how many channels the colour image has.
    const int channels = with_colour.blocks[2].frame_channel;
    recorder.Clear();
    std::vector<uint8_t> depth = DepthPart();
    const Seen seen = p.Deliver(1, depth);
    EXPECT_EQ(seen.state, ZQ_SUCCESS);
    const std::vector<std::string> calls = recorder.CallsOf("SetSrcImage");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "SetSrcImage handle=main depth=" + kHostDepth + " amplitude=" + kHostDepth +
                            " colour=" + std::to_string(kHeight) + "x" + std::to_string(kWidth) + "/0/" +
                            std::to_string(channels) + "@host");
    // Each published image with its own size; the point cloud is made from
    // the processed depth (every sample 0xD0D0 from the stand-in).
    EXPECT_TRUE(AllBytes(seen.bytes[0], 0xD0));
    std::vector<uint8_t> amplitude = DepthPart(kWidth, kHeight, 5);
    const Seen amp_seen = p.Deliver(2, amplitude);
    EXPECT_EQ(amp_seen.state, ZQ_SUCCESS);
    EXPECT_EQ(amp_seen.blocks[1].frame_width, kWidth);
    EXPECT_TRUE(AllBytes(amp_seen.bytes[1], 0xD1));
    EXPECT_TRUE(AllBytes(p.Deliver(4, colour).bytes[2], 0xD2));
    float* points = nullptr;
    int width = 0, height = 0, count = 0;
    ASSERT_TRUE(p.gige().GetXYZ(points, width, height, count, 0));
    // Points are x, y, z triples, so index 2 is the first z and 3 * 3071 + 2 = 9215 the last of
    // the 3072 points. A sample of 0xD0D0 is 53456, which a float holds exactly.
    EXPECT_EQ(points[2], float(0xD0D0));
    EXPECT_EQ(points[3 * (kWidth * kHeight - 1) + 2], float(0xD0D0));

    // An image the library hands back unchanged stays the received one
    // (with its owner: it is the receive buffer).
    recorder.ResultShape(1, -1, 0, 0, 0);
    const Seen unchanged = p.Deliver(2, amplitude);
    EXPECT_EQ(unchanged.state, ZQ_SUCCESS);
    EXPECT_EQ(unchanged.blocks[1].frame_width, kWidth);
    EXPECT_EQ(unchanged.bytes[1], amplitude);

    // Colour off: no colour image goes in, whatever the buffer holds.
    ASSERT_EQ(p.gige().SetCapability(ZQ_BOOL_ENABLE_2D_STREAM, 0), ZQ_SUCCESS);
    recorder.Clear();
    p.Deliver(1, depth);
    ASSERT_EQ(recorder.CallsOf("SetSrcImage").size(), 1u);
    EXPECT_NE(recorder.CallsOf("SetSrcImage")[0].find(" colour=" + kNoImage), std::string::npos);
}

// The settings a frame is processed with are the device's as they are at
// that frame: written through the interface, or read anew from the camera,
// they count from the next frame on; a value the camera changed that no one
// read again stays the device's cached one.
TEST(FrameProcessing, AChangedSettingCountsFromTheNextFrame) {
    Recorder recorder;
    Settings settings;
    settings.calculate_up = 0x1;
    settings.depth_to_z = true;
    Processing p(settings);
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    std::vector<uint8_t> depth = DepthPart();
    // Processes one depth frame and returns its depth-to-Z call without the trailing fields. Any
    // other number of calls comes back as text such as "0 calls", which makes the comparison fail
    // with a readable message; a fatal assertion can't be used in a lambda that returns a value.
    auto to_z = [&] {
        recorder.Clear();
        EXPECT_EQ(p.Deliver(1, depth).state, ZQ_SUCCESS);
        const std::vector<std::string> calls = recorder.CallsOf("ApplyDepthToZ");
        if (calls.size() != 1) {
            return std::to_string(calls.size()) + " calls";
        }
        return calls[0].substr(0, std::min(calls[0].find(" option="), calls[0].find(" params=")));
    };
    EXPECT_EQ(to_z(), "ApplyDepthToZ offset=12 min=100 max=7000");
    EXPECT_EQ(to_z(), "ApplyDepthToZ offset=12 min=100 max=7000");
    // Written through the interface, so the device's cached value changes together with the
    // camera's.
    ASSERT_EQ(p.gige().SetCapability(ZQ_INT_TOF_GLOBAL_OFFSET, 30), ZQ_SUCCESS);
    EXPECT_EQ(to_z(), "ApplyDepthToZ offset=30 min=100 max=7000");
    // Written to the camera behind the interface's back: the next frame still uses the cached 100
    // and 7000.
    SetFeature(p.camera(), ZQ_INT_MIN_DEPTH, 250);
    SetFeature(p.camera(), ZQ_INT_MAX_DEPTH, 6000);
    EXPECT_EQ(to_z(), "ApplyDepthToZ offset=30 min=100 max=7000");
    unsigned int read = 0;
    // Reading one parameter refreshes that one alone. The minimum becomes 250, while the maximum
    // stays at the cached 7000 although the camera already holds 6000.
    ASSERT_TRUE(p.gige().GetOneParam(ZQ_INT_MIN_DEPTH, read));
    ASSERT_EQ(read, 250u);
    EXPECT_EQ(to_z(), "ApplyDepthToZ offset=30 min=250 max=7000");
}

// ---- speckle reconstruction ---------------------------------------------------

float FloatAt(const std::vector<uint8_t>& bytes, size_t offset) {
    // Copied with memcpy because the offset into the byte vector need not suit a float's
    // alignment. The caller has to make sure four bytes follow the offset.
    float value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
int32_t IntAt(const std::vector<uint8_t>& bytes, size_t offset) {
    int32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

TEST(FrameProcessing, SpeckleReconstructionComesFirstAndSetsTheDepthSize) {
    Recorder recorder;
    Processing p(Settings{0x200});
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    // Rows first, then columns: the rebuilt depth is 32 wide and 24 high, smaller than the 64x48
    // that was received.
    recorder.SpeckleSize(24, 32);
    std::vector<uint8_t> amplitude = DepthPart(kWidth, kHeight, 5);
    // Puts an amplitude image in the buffer, since the reconstruction takes amplitude and depth
    // together.
    p.Deliver(2, amplitude);
    recorder.Clear();
    std::vector<uint8_t> depth = DepthPart();
    LogCapture logs;
    const Seen seen = p.Deliver(1, depth);
    const std::vector<std::string> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 3u);
    ASSERT_EQ(calls[0].compare(0, 15, "R6Recon params="), 0);
    // The parameter block is logged as hex right after the 15 characters of "R6Recon params=". Its
    // 192 digits are 96 bytes, two digits a byte.
    const std::string hex = calls[0].substr(15, 192);
    std::vector<uint8_t> params;
    for (size_t i = 0; i < hex.size(); i += 2) {
        params.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(params.size(), 96u);
    EXPECT_EQ(params[0], 1);
    EXPECT_EQ(FloatAt(params, 4), 200.0f);
    EXPECT_EQ(FloatAt(params, 8), 10000.0f);
    // Pairs of byte offset and expected integer. The offsets missing from the list are the byte
    // fields at 0 and 52 and the floats at 4, 8, 36 and 56, which have their own checks.
    const std::vector<std::pair<size_t, int32_t>> ints = {{12, 0},    {16, 3},   {20, 0}, {24, 8}, {28, 2},   {32, 0},
                                                          {40, 4000}, {44, 250}, {48, 2}, {60, 5}, {64, 600}, {68, 3},
                                                          {72, 10},   {76, 3},   {80, 3}, {84, 0}, {88, 0},   {92, 0}};
    for (const auto& field : ints) {
        EXPECT_EQ(IntAt(params, field.first), field.second) << "at " << field.first;
    }
    EXPECT_EQ(FloatAt(params, 36), 0.95f);
    EXPECT_EQ(params[52], 0);
    EXPECT_EQ(FloatAt(params, 56), 0.2f);
    // What follows the hex digits shows that both inputs are the received images.
    EXPECT_EQ(calls[0].substr(15 + 192), " amplitude=" + kHostDepth + " depth=" + kHostDepth);
    // The rebuilt depth goes in and sets the processed size.
    EXPECT_EQ(calls[1].substr(0, calls[1].find(" colour=")),
              "SetSrcImage handle=main depth=24x32/2/1@r6 amplitude=" + kHostDepth);
    // Width first here, while SpeckleSize and the recorder's text put rows first: 24x32 in the
    // call is the pair (32, 24).
    EXPECT_EQ(p.gige().DepthOutputSize(), std::make_pair(32, 24));
    // The depth result has that size and is published; the amplitude, still
    // of the received size, is not: -11, the amplitude stays the received one.
    EXPECT_EQ(seen.state, ZQ_E_IMAGE_SIZE_ERROR);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "amp image size not match. real size [64 48]!=[32 24]"));
    EXPECT_EQ(seen.blocks[0].frame_width, 32);
    EXPECT_EQ(seen.blocks[0].frame_height, 24);
    EXPECT_TRUE(AllBytes(seen.bytes[0], 0xD0));
    const Seen amp_seen = p.Deliver(2, amplitude);
    EXPECT_EQ(amp_seen.state, ZQ_E_IMAGE_SIZE_ERROR);
    EXPECT_EQ(amp_seen.blocks[1].frame_width, kWidth);
    EXPECT_EQ(amp_seen.bytes[1], amplitude);
}

TEST(FrameProcessing, WithoutSpeckleReconstructionTheFrameGoesOn) {
    Recorder recorder(ZQ_TEST_NO_OPTIONAL_RECORDER_PATH);
    Processing p(Settings{0x200});
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    recorder.Clear();
    std::vector<uint8_t> depth = DepthPart();
    LogCapture logs;
    Seen seen;
    // The error line comes with the 20th frame, so 20 deliveries give exactly one. Each frame
    // still succeeds, because this step is optional.
    for (int i = 0; i < 20; ++i) {
        seen = p.Deliver(1, depth);
        ASSERT_EQ(seen.state, ZQ_SUCCESS);
    }
    EXPECT_EQ(logs.Count(el::Level::Error, " get func R6Recon failed from dll when process image"), 1)
        << "every 20th time";
    // A find result of 0 means the text starts this way: the received depth goes in, tagged host,
    // as there is no rebuilt one.
    EXPECT_EQ(recorder.CallsOf("SetSrcImage")[0].find("SetSrcImage handle=main depth=" + kHostDepth + " "), 0u);
    EXPECT_TRUE(AllBytes(seen.bytes[0], 0xD0));

    // The optional alignment steps are skipped; colour into depth missing
    // falls back to the colour steps.
    Settings s;
    // Sets all seven bits from 0x1 to 0x40, so the steps that drop out do so for want of their
    // functions and not of a bit.
    s.calculate_up = 0x7F;
    s.colour = true;
    s.align = 2;
    s.undistort_2d = true;
    s.binning_2d = 1;
    Processing q(s);
    ASSERT_EQ(q.opened(), ZQ_SUCCESS);
    std::vector<uint8_t> colour = ColourPart();
    q.Deliver(4, colour);
    recorder.Clear();
    q.Deliver(1, depth);
    // The shared start of ApplyRgbD and ApplyRgbtoD, so one check covers both alignment steps.
    EXPECT_TRUE(recorder.CallsOf("ApplyRgb").empty());
    EXPECT_EQ(recorder.CallsOf("ApplyRoiAndBinning image=1").size(), 1u);
    EXPECT_EQ(recorder.CallsOf("ApplyUndistort image=1").size(), 1u);
}

// ---- missing library or functions --------------------------------------------

TEST(FrameProcessing, RequiredFunctionsMissingGive25) {
    Recorder recorder(ZQ_TEST_NO_FILTER_RECORDER_PATH);
    Processing p(Settings{0x1, true, true, false, true});
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    recorder.Clear();
    std::vector<uint8_t> depth = DepthPart();
    LogCapture logs;
    for (int i = 1; i <= 40; ++i) {
        const Seen seen = p.Deliver(1, depth);
        ASSERT_EQ(seen.state, ZQ_W_LOAD_DATAPROCESSLIB_ERROR);
        EXPECT_EQ(seen.bytes[0], depth) << "the received image";
        // Integer division gives the expected number of lines: 0 for frames 1 to 19, 1 from frame
        // 20 and 2 at frame 40.
        EXPECT_EQ(logs.Count(el::Level::Error, p.gige().DeviceName() + " get func failed from dll when process image"),
                  i / 20)
            << i;
    }
    // The functions are checked before the first call, so a frame that can't be finished isn't
    // started either: not even SetSrcImage runs.
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST(FrameProcessing, WithoutTheLibraryOrWithTheCamerasCalibration) {
    std::vector<uint8_t> depth = DepthPart();
    {
        // The blocks end the life of each library-less set-up before the Recorder further down is
        // made.
        ProcessingLibrary none(nullptr);
        Processing p(Settings{});
        ASSERT_EQ(p.opened(), ZQ_SUCCESS);
        const Seen seen = p.Deliver(1, depth);
        // The default settings ask for no step, yet the missing library is still reported. The
        // received image is published all the same.
        EXPECT_EQ(seen.state, ZQ_W_LOAD_DATAPROCESSLIB_ERROR);
        EXPECT_EQ(seen.bytes[0], depth);
    }
    {
        ProcessingLibrary none(nullptr);
        Settings s;
        // With the camera calibrating depth itself the library isn't needed, so its absence is no
        // longer a warning.
        s.calibration = true;
        Processing p(s);
        ASSERT_EQ(p.opened(), ZQ_SUCCESS);
        const Seen seen = p.Deliver(1, depth);
        EXPECT_EQ(seen.state, ZQ_SUCCESS);
        EXPECT_EQ(seen.bytes[0], depth);
    }
    Recorder recorder;
    Settings s;
    // Bit and setting both ask for depth to Z and the recorder is in place, but the camera's own
    // calibration takes precedence and the library isn't called.
    s.calculate_up = 0x1;
    s.depth_to_z = true;
    s.calibration = true;
    Processing p(s);
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    recorder.Clear();
    const Seen seen = p.Deliver(1, depth);
    EXPECT_EQ(seen.state, ZQ_SUCCESS);
    EXPECT_EQ(seen.bytes[0], depth);
    EXPECT_TRUE(recorder.Calls().empty());
}

// ---- the checks before publishing ----------------------------------------------

TEST(FrameProcessing, PublishChecks) {
    struct Row {
        const char* name;
        int image;
        int rows, cols, type, channels;
        bool null_data;
        // The log gives width before height, so the row with 20 rows and 10 columns reads [10 20].
        // Missing data and a wrong sample type give the same line with two equal sizes, since the
        // check covers more than the size. The colour line adds the channels.
        std::string line;
        // The results are checked in the order depth, amplitude, colour, and each is published
        // before the next is checked. A bad depth therefore holds back everything, a bad colour
        // just itself.
        bool depth_published;
    };
    const std::vector<Row> rows = {
        {"depth of another size", 0, 20, 10, 2, 1, false, "depth image size not match. real size [10 20]!=[64 48]",
         false},
        {"depth without data", 0, kHeight, kWidth, 2, 1, true, "depth image size not match. real size [64 48]!=[64 48]",
         false},
        {"depth of 8-bit samples", 0, kHeight, kWidth, 0, 1, false,
         "depth image size not match. real size [64 48]!=[64 48]", false},
        {"amplitude of another size", 1, kHeight, 32, 2, 1, false,
         "amp image size not match. real size [32 48]!=[64 48]", true},
        {"colour of another size", 2, 24, 32, 0, 3, false, "rgb image size not match. real size [32 24 3]!=[64 48 1]",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder;
        Settings s;
        s.calculate_up = 0x1;
        s.depth_to_z = true;
        s.colour = true;
        Processing p(s);
        ASSERT_EQ(p.opened(), ZQ_SUCCESS);
        std::vector<uint8_t> colour = ColourPart();
        // Delivered before the result is scripted, so the colour part passes and leaves a received
        // image in the buffer.
        ASSERT_EQ(p.Deliver(4, colour).state, ZQ_SUCCESS);
        recorder.ResultShape(row.image, row.rows, row.cols, row.type, row.channels, row.null_data);
        std::vector<uint8_t> depth = DepthPart();
        LogCapture logs;
        const Seen seen = p.Deliver(1, depth);
        EXPECT_EQ(seen.state, ZQ_E_IMAGE_SIZE_ERROR);
        EXPECT_TRUE(logs.Contains(el::Level::Error, row.line)) << row.line;
        if (row.depth_published) {
            EXPECT_TRUE(AllBytes(seen.bytes[0], 0xD0));
        } else {
            EXPECT_EQ(seen.bytes[0], depth);
        }
        // The amplitude is published before the colour is checked, else it
        // stays the received one (its own part fails the same way).
        std::vector<uint8_t> amplitude = DepthPart(kWidth, kHeight, 5);
        const Seen amp_seen = p.Deliver(2, amplitude);
        EXPECT_EQ(amp_seen.state, ZQ_E_IMAGE_SIZE_ERROR);
        if (row.image == 2) {
            EXPECT_TRUE(AllBytes(amp_seen.bytes[1], 0xD1));
        } else {
            EXPECT_EQ(amp_seen.bytes[1], amplitude);
        }
        // The colour stays the received one: the next colour part shows it.
        const Seen next = p.Deliver(4, colour);
        EXPECT_EQ(next.state, ZQ_E_IMAGE_SIZE_ERROR);
        EXPECT_EQ(next.bytes[2], colour);
    }
}

// A result is copied with no image lock held: while the copy of a 640x480
// depth result is parked, a reader of the depth image finishes, and sees
// the received image whole; the record then shows the result.
TEST(FrameProcessing, AResultIsCopiedWhileTheImagesStayReadable) {
    // Larger than the other tests' images, so the set-up passes the size on to the camera's
    // registers as well as to the part.
    constexpr int kBigWidth = 640;
    constexpr int kBigHeight = 480;
    Recorder recorder;
    Settings s;
    s.calculate_up = 0x1;
    s.depth_to_z = true;
    s.amp = false;
    Processing p(s, Profile::kGeneric, ZQ_DEVICE_K5, kBigWidth, kBigHeight);
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    InterfaceGige& gige = p.gige();
    std::vector<uint8_t> depth = DepthPart(kBigWidth, kBigHeight);

    std::promise<void> parked;
    std::promise<void> read;
    std::future<void> read_done = read.get_future();
    bool first = true;
    // The hook runs on the delivery thread just before a result is copied. The flag lets the first
    // copy alone park: a second set_value on the same promise would throw.
    gige.SetBeforeResultCopyForTest([&] {
        if (std::exchange(first, false)) {
            parked.set_value();
            // Bounded: a reader held up by a lock this copy holds lets it go.
            read_done.wait_for(std::chrono::seconds(20));
        }
    });
    Seen seen;
    std::thread delivery([&] { seen = p.Deliver(1, depth, kBigWidth, kBigHeight); });
    // The reader starts after the copy is known to be parked; without this wait it could finish
    // before the result exists and prove nothing.
    ASSERT_EQ(parked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::vector<uint8_t> image;
    std::thread reader([&] {
        unsigned short* samples = nullptr;
        int width = 0;
        int height = 0;
        if (gige.GetImgShortData(&samples, width, height, 1) && samples != nullptr) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
            image.assign(bytes, bytes + size_t(width) * size_t(height) * 2);
        }
        // Set after the bytes are copied, and also when no image came back, so the parked copy
        // doesn't wait out its time for a failed read.
        read.set_value();
    });
    // Shorter than the copy's 20 seconds. If the reader were blocked by a lock, this wait would
    // give up first, the copy would then go on and release the lock, and both joins could finish.
    const bool in_time = read_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the reader waited for the result's copy";
    reader.join();
    // image and seen are written on the other threads and may be read after the joins, not before.
    delivery.join();
    EXPECT_EQ(image, depth) << "the reader sees the received image while the result is copied";
    EXPECT_EQ(seen.state, ZQ_SUCCESS);
    EXPECT_TRUE(AllBytes(seen.bytes[0], 0xD0)) << "the record shows the result";
}

// ---- failing steps ---------------------------------------------------------------

TEST(FrameProcessing, AFailingStepIsLoggedOncePerRunOfFailures) {
    struct Row {
        const char* script;
        const char* logged;
        Settings settings;
    };
    // Switches on all the 3D steps at once, so four rows share it and each fails a different step.
    Settings all_3d;
    all_3d.calculate_up = 0xF;
    all_3d.depth_to_z = true;
    all_3d.undistort_3d = true;
    all_3d.align = 1;
    Settings colour_steps;
    colour_steps.calculate_up = 0x30;
    colour_steps.colour = true;
    colour_steps.undistort_2d = true;
    colour_steps.binning_2d = 1;
    Settings into_depth;
    into_depth.calculate_up = 0x40;
    into_depth.colour = true;
    into_depth.align = 2;
    const std::vector<Row> rows = {
        {"R6Recon", "R6Recon", Settings{0x200}},
        {"ApplyDepthToZ", "ApplyDepthToZ", all_3d},
        {"ApplyRoiAndBinning3D", "ApplyRoiAndBinning", all_3d},
        {"ApplyUndistort3D", "ApplyUndistort", all_3d},
        {"ApplyRgbD", "ApplyRgbD", all_3d},
        {"ApplyRoiAndBinning2D", "ApplyRoiAndBinning", colour_steps},
        {"ApplyUndistort2D", "ApplyUndistort", colour_steps},
        {"ApplyRgbtoD", "ApplyRgbToD", into_depth},
    };
    const std::string line_start = "{ ZQ_E_PROCESS_IMAGE_FAILED} ";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        Recorder recorder;
        Processing p(row.settings);
        ASSERT_EQ(p.opened(), ZQ_SUCCESS);
        std::vector<uint8_t> colour = ColourPart();
        if (row.settings.colour) {
            FitColourResult(p, recorder);
            ASSERT_EQ(p.Deliver(4, colour).state, ZQ_SUCCESS);
        }
        std::vector<uint8_t> depth = DepthPart();
        ASSERT_EQ(p.Deliver(1, depth).state, ZQ_SUCCESS) << "a processed frame arms the line";
        recorder.Script(row.script, -1);
        LogCapture logs;
        // Two failures in a row, for which the count below allows one line.
        for (int i = 0; i < 2; ++i) {
            const Seen seen = p.Deliver(1, depth);
            EXPECT_EQ(seen.state, ZQ_E_PROCESS_IMAGE_FAILED);
            EXPECT_EQ(seen.bytes[0], depth) << "nothing published";
        }
        EXPECT_EQ(logs.Count(el::Level::Error, line_start + row.logged), 1);
        EXPECT_TRUE(recorder.CallsOf("GetDstImage").size() >= 1u);
        recorder.Script(row.script, 0);
        // One good frame ends the run of failures, so the next failure is logged again and the
        // count goes from 1 to 2.
        ASSERT_EQ(p.Deliver(1, depth).state, ZQ_SUCCESS);
        recorder.Script(row.script, -1);
        EXPECT_EQ(p.Deliver(1, depth).state, ZQ_E_PROCESS_IMAGE_FAILED);
        EXPECT_EQ(logs.Count(el::Level::Error, line_start + row.logged), 2) << "re-armed by the processed frame";
    }
}

// ---- the two-sensor camera -------------------------------------------------------

TEST(FrameProcessing, TheTwoSensorPath) {
    ZQ_TEST_IN_FRESH_PROCESS();  // only the process's first failure is logged
    Recorder recorder;
    Settings s;
    s.depth_to_z = true;
    Processing p(s, Profile::kW9, ZQ_DEVICE_W9);
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    // The profile sets the size and this test reads it back as width and height. The expected text
    // has rows first, so second comes before first.
    const std::pair<int32_t, int32_t> size = p.gige().DepthOutputSize();
    const std::string tof = std::to_string(size.second) + "x" + std::to_string(size.first) + "/2/1";
    std::vector<uint8_t> depth = DepthPart(size.first, size.second);
    recorder.Clear();
    Seen seen = p.Deliver(1, depth, size.first, size.second);
    EXPECT_EQ(seen.state, ZQ_SUCCESS);
    std::vector<std::string> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "SetSrcImage handle=main depth=" + tof + "@host amplitude=" + kNoImage + " colour=" + kNoImage);
    EXPECT_EQ(calls[1].substr(0, 20), "ApplyFilter option=0");
    EXPECT_EQ(calls[2], "GetDstImage");
    // The depth goes through the main handle first, then its result, tagged dst0, goes through a
    // step with a handle of its own. That step does the depth to Z, so ApplyDepthToZ isn't among
    // the four calls.
    EXPECT_EQ(calls[3], "W9DepthtoZ handle=w9 source=" + tof + "@dst0 depth_to_z=1 enable=1");
    EXPECT_EQ(seen.blocks[0].frame_width, size.first);
    EXPECT_EQ(seen.blocks[0].frame_height, size.second);
    // The fill 0x99 comes from the last step. A fill of 0xD0 would mean that the main handle's
    // result was published without it.
    EXPECT_TRUE(AllBytes(seen.bytes[0], 0x99));
    EXPECT_FALSE(AllBytes(seen.bytes[1], 0x99)) << "the amplitude stays the received one";

    // Only the first failure in the process is logged; a processed frame
    // does not arm the line again.
    LogCapture logs;
    // Fails each of the four calls in turn, with a good frame after each. A failure anywhere on
    // the path leaves the received depth in the record.
    for (const char* step : {"SetSrcImage", "ApplyFilter", "GetDstImage", "W9DepthtoZ"}) {
        SCOPED_TRACE(step);
        recorder.Script(step, -1);
        seen = p.Deliver(1, depth, size.first, size.second);
        EXPECT_EQ(seen.state, ZQ_E_PROCESS_IMAGE_FAILED);
        EXPECT_EQ(seen.bytes[0], depth);
        recorder.Script(step, 0);
        EXPECT_EQ(p.Deliver(1, depth, size.first, size.second).state, ZQ_SUCCESS);
    }
    // Four failures give one line, and the two counts together show that it names SetSrcImage, the
    // first to fail.
    EXPECT_EQ(logs.Count(el::Level::Error, "{ ZQ_E_PROCESS_IMAGE_FAILED} SetSrcImage"), 1);
    EXPECT_EQ(logs.Count(el::Level::Error, "{ ZQ_E_PROCESS_IMAGE_FAILED} "), 1);

    // Depth off: the depth-to-Z step still runs, on the unfiltered receive buffer.
    ASSERT_EQ(p.gige().SetCapability(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, 0), ZQ_SUCCESS);
    ASSERT_EQ(p.gige().SetCapability(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 0), ZQ_SUCCESS);
    recorder.Clear();
    seen = p.Deliver(1, depth, size.first, size.second);
    EXPECT_EQ(seen.state, ZQ_SUCCESS);
    calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The main handle isn't used at all, so the source is the received image, tagged host. The
    // depth-to-Z setting is passed on as 0, while enable stays 1.
    EXPECT_EQ(calls[0], "W9DepthtoZ handle=w9 source=" + tof + "@host depth_to_z=0 enable=1");
    EXPECT_TRUE(AllBytes(seen.bytes[0], 0x99));
}

TEST(FrameProcessing, TheTwoSensorPathWithoutItsFunctions) {
    Recorder recorder(ZQ_TEST_NO_FILTER_RECORDER_PATH);
    Processing p(Settings{}, Profile::kW9, ZQ_DEVICE_W9);
    ASSERT_EQ(p.opened(), ZQ_SUCCESS);
    const std::pair<int32_t, int32_t> size = p.gige().DepthOutputSize();
    std::vector<uint8_t> depth = DepthPart(size.first, size.second);
    recorder.Clear();
    LogCapture logs;
    // Twenty frames reach the rate-limited line once, as on the one-sensor path.
    for (int i = 0; i < 20; ++i) {
        const Seen seen = p.Deliver(1, depth, size.first, size.second);
        ASSERT_EQ(seen.state, ZQ_W_LOAD_DATAPROCESSLIB_ERROR);
        EXPECT_EQ(seen.bytes[0], depth);
    }
    EXPECT_EQ(logs.Count(el::Level::Error, " get func failed from dll when process image"), 1);
    // W9DepthtoZ is held back too: a function missing from the first half of the path stops the
    // whole of it.
    EXPECT_TRUE(recorder.Calls().empty());
}

}  // namespace
