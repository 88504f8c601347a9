// The GigE interface's processing set-up, image sizes and buffers, ray table
// and XYZ: against emulated profile cameras, with a recording stand-in of
// the processing library (every call and its arguments, scripted results),
// without any library, and with the real one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/common/lib_manager.h"
#include "api/gige/gige_feature_regs.h"
#include "api/gige/image_part_unpack.h"
#include "api/gige/interface_gige.h"
#include "api/gige/processing_setup.h"
#include "api/gige/xyz_math.h"
#include "emulator/camera_documents.h"
#include "emulator/processing_data.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/gige/processing_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using namespace gigetest;
using FQAPI::InterfaceGige;
using zqemu::Profile;
using zqtest::LogCapture;

// A copy of a test image as the interface keeps a published one.
std::shared_ptr<uint16_t[]> Shared(const uint16_t* data, size_t samples) {
    // Owns the array through the array form of shared_ptr, which frees it with delete[]. The
    // samples are copied, so a test may change or drop its own image after publishing without
    // touching the published one.
    std::shared_ptr<uint16_t[]> copy(new uint16_t[samples]);
    std::copy_n(data, samples, copy.get());
    return copy;
}
std::shared_ptr<uint16_t[]> Shared(const std::vector<uint16_t>& image) { return Shared(image.data(), image.size()); }

// Joins the values with commas, for texts that are compared character by character. "%.9g" keeps
// nine significant digits, enough to tell any two floats apart, and prints whole numbers bare, so
// 1.0 becomes "1". The longest piece, a comma with a signed number and a three-digit exponent,
// stays well inside the 32 characters.
std::string Numbers(const std::vector<double>& values) {
    std::string text;
    char number[32];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(number, sizeof number, "%s%.9g", i == 0 ? "" : ",", values[i]);
        text += number;
    }
    return text;
}

// "K=... D=..." of nine intrinsics as the interface hands them over.
template <typename T>
std::string KD(const T* intrinsics) {
    // Input order is fx, fy, cx, cy and then five distortion values; K is written row by row as a
    // 3x3 matrix. So 600.5, 601.5, 330.25, 250.75 gives "K=600.5,0,330.25,0,601.5,250.75,0,0,1".
    // It is a template because the camera's calibration is held in floats while the raw block is
    // built in doubles.
    const double fx = intrinsics[0], fy = intrinsics[1], cx = intrinsics[2], cy = intrinsics[3];
    return "K=" + Numbers({fx, 0, cx, 0, fy, cy, 0, 0, 1}) + " D=" +
           Numbers({double(intrinsics[4]), double(intrinsics[5]), double(intrinsics[6]), double(intrinsics[7]),
                    double(intrinsics[8])});
}

// The K5 with every step but alignment given to the host, depth calibration
// off and 3D undistortion on.
const std::vector<std::pair<const char*, int>> kHostSteps = {{"enable_3d_undistort", 6},
                                                             {"enable_3d_binning", 6},
                                                             {"enable_3d_distancetoz", 6},
                                                             {"enable_2d_undistort", 6},
                                                             {"enable_2d_binning", 6}};

// Called before the interface opens the camera, since the open already makes the set-up from these
// settings. With the library loaded it yields the word 0x137: 0x1 depth to Z, 0x2 3D binning, 0x4
// 3D undistortion, 0x10 2D binning, 0x20 2D undistortion and 0x100 for the depth filter.
void HostProcessing(ProfileCamera& camera) {
    camera.Model().SetDocument(zqemu::kFuncCapabilityWindow, FuncDocument(kHostSteps));
    // Having undistortion among the host's steps is not enough: the setting must be on too, or
    // image 0 is asked for with step 1 instead of steps 1 + 2.
    SetFeature(camera, ZQ_BOOL_ENABLE_3D_UNDISTORT, 1);
    SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
}

// Builds the camera memory's byte order by shifting, lowest byte first, so the result does not
// depend on the byte order of the machine running the test. 1.0 has the bits 0x3FF0000000000000
// and becomes six zero bytes, then 0xF0, 0x3F.
std::vector<uint8_t> LittleEndianDoubles(const std::vector<double>& values) {
    std::vector<uint8_t> bytes(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i) {
        uint64_t bits;
        // The bits are copied with memcpy because reading a double through an integer pointer is
        // undefined behaviour in C++.
        std::memcpy(&bits, &values[i], 8);
        for (int b = 0; b < 8; ++b) {
            bytes[8 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
    return bytes;
}

// Start of 34 little-endian doubles: ToF width and height, nine ToF intrinsics, colour width and
// height, nine colour intrinsics, then nine rotation and three translation values. That is 2 + 9 +
// 2 + 9 + 12 = 34, or 272 bytes.
constexpr uint32_t kRawSizeBlockMem = 0x1002BFF0;
// Start of the nine ToF intrinsics as little-endian doubles, in the order fx, fy, cx, cy and five
// distortion values.
constexpr uint32_t kTofIntrinsicsMem = 0x10008068;

// Needs no camera: the word is computed from the capability map, the calculate-up word and the
// device type alone. A support value of 6 gives a step to the host, 1 leaves it with the camera.
TEST(ProcessMoveUp, WordFromSupportValuesAndCalculateUp) {
    struct Row {
        const char* name;
        FQAPI::FuncCapabilityMap support;
        uint32_t calculate_up;
        int32_t type;
        uint32_t word;
    };
    // The filter bit 0x100 comes with every step that touches depth but not with the 2D steps.
    // Alignment sets 0x08 and 0x40 together, hence 0x148 with the filter. Bits passed in by
    // calculate-up are kept only for the steps, the filter and the speckle work, so 0x80 and
    // 0xFC00 both end as 0. For type 2002 the filter bit is taken out even when calculate-up asks
    // for it, which leaves 0x1.
    const Row rows[] = {
        {"nothing", {}, 0, 1001, 0},
        {"support 1 is the camera's", {{ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 1}, {ZQ_INT_3D_BINNING_MODE, 3}}, 0, 1001, 0},
        {"depth to Z", {{ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 6}}, 0, 1001, 0x101},
        {"3D binning", {{ZQ_INT_3D_BINNING_MODE, 6}}, 0, 1001, 0x102},
        {"3D undistortion", {{ZQ_BOOL_ENABLE_3D_UNDISTORT, 6}}, 0, 1001, 0x104},
        {"alignment: both modes", {{ZQ_BOOL_ENABLE_2D_TO_DEPTH, 6}}, 0, 1001, 0x148},
        {"2D binning: no depth filter", {{ZQ_INT_2D_BINNING_MODE, 6}}, 0, 1001, 0x10},
        {"2D undistortion", {{ZQ_BOOL_ENABLE_2D_UNDISTORT, 6}}, 0, 1001, 0x20},
        {"calculate-up bits", {}, 0x7F, 1001, 0x17F},
        {"bit 7 is no step", {}, 0x80, 1001, 0},
        {"filter bit alone", {}, 0x100, 1001, 0x100},
        {"speckle bit", {}, 0x200, 1001, 0x200},
        {"bits above 9 dropped", {}, 0xFC00, 1001, 0},
        {"the R5 filters itself", {{ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 6}}, 0x100, 2002, 0x1},
    };
    for (const Row& row : rows) {
        // EXPECT rather than ASSERT, so one wrong row does not hide the others; the name tells
        // which row failed.
        EXPECT_EQ(FQAPI::ProcessMoveUpWord(row.support, row.calculate_up, row.type), row.word) << row.name;
    }
}

TEST(ProcessSetup, TheSetUpCallsCarryTheCamerasCalibration) {
    // Declared before the camera and the interface. Locals are destroyed in reverse order, so the
    // recording library outlives the interface that calls it. The other tests keep the same order.
    Recorder recorder;
    ProfileCamera camera(Profile::kGeneric);
    HostProcessing(camera);
    InterfaceGige gige;
    EnableInfoLog();
    // Captures from here on, so it has to exist before the open whose lines are checked below; the
    // info level is switched on first because one of those lines is an info line.
    LogCapture logs;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // 0x1 + 0x2 + 0x4 + 0x10 + 0x20 + 0x100. The alignment bits are missing because kHostSteps
    // does not name alignment.
    EXPECT_EQ(gige.process_move_up(), 0x137u);
    // A copy of the calibration, from which the expected calls are built in the same number format
    // the recorder uses.
    const FQAPI::DeviceInfo info = *gige.device()->device_info();
    // No raw block (the profile's names no sizes): the float calibration
    // at the received sizes, 3D undistortion on, so steps 1 + 2.
    const std::vector<std::string> expected = {
        "InitTofIntri " + KD(info.TOF_Intr) + " 640x480",
        "InitRgbIntri " + KD(info.RGB_Intr) + " R=" +
            Numbers({info.RD_TD_RGB_Extr[0], info.RD_TD_RGB_Extr[1], info.RD_TD_RGB_Extr[2], info.RD_TD_RGB_Extr[3],
                     info.RD_TD_RGB_Extr[4], info.RD_TD_RGB_Extr[5], info.RD_TD_RGB_Extr[6], info.RD_TD_RGB_Extr[7],
                     info.RD_TD_RGB_Extr[8]}) +
            " T=" + Numbers({info.RD_TD_RGB_Extr[9], info.RD_TD_RGB_Extr[10], info.RD_TD_RGB_Extr[11]}) + " 1280x960",
        "InitRoiAndBinning image=0 scale=1 binning=1 roi=0,0,639,479",
        "InitRoiAndBinning image=1 scale=1 binning=1 roi=0,0,0,0",
        "GetImageSize image=0 steps=3",
        "GetIntrinsicParams image=0 steps=3",
        "GetExtrinsicParams",
    };
    // Compares the whole record, so a missing, additional or reordered call fails. Image 1 has no
    // GetImageSize call here: with neither 2D undistortion nor 2D binning switched on there is no
    // 2D step whose size would need asking.
    EXPECT_EQ(recorder.Calls(), expected);
    EXPECT_TRUE(logs.Contains(el::Level::Info, gige.DeviceName() + " no raw image size "));
    // The open's line shows the block as the camera sent it: 34 zeros.
    std::string raw_line = gige.DeviceName() +
                           " device_tof_raw_width:0 device_tof_raw_height:0 device_rgb_raw_width:0"
                           " device_rgb_raw_height:0 device_tof_raw_intr:";
    // The first label is empty because raw_line already ends with the ToF intrinsics' label. The 9
    // + 9 + 12 zeros written here and the four sizes above make up the 34 values of the block.
    for (const auto& [label, count] :
         {std::make_pair("", 9), std::make_pair(" device_rgb_raw_intr:", 9), std::make_pair(" device_raw_extr:", 12)}) {
        raw_line += label;
        for (int i = 0; i < count; ++i) {
            // Each value carries its own trailing blank and the next label starts with one, so two
            // blanks stand between a list and the label after it. The expected text has to keep
            // both.
            raw_line += "0 ";
        }
    }
    EXPECT_TRUE(logs.Contains(el::Level::Warning, raw_line)) << logs.Dump();
    EXPECT_TRUE(
        logs.Contains(el::Level::Warning, gige.DeviceName() + " update tof image size from DataProcess[640,480]"));
    // The library's undistorted intrinsics replace the camera's.
    const std::vector<float> record = gige.IntrinsicsRecord();
    // Index 0 is fx and index 4 the first distortion value. The focal length equals the camera's
    // while the distortion is gone, which shows that the record was filled from the library's
    // answer.
    EXPECT_EQ(record[0], info.TOF_Intr[0]);
    EXPECT_EQ(record[4], 0.0f);

    // While the camera gives no raw block, every set-up gives the float
    // calibration again, and with it the regions.
    recorder.Clear();
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    EXPECT_EQ(recorder.CallsOf("InitTofIntri").size(), 1u);
    // One call for each image, 0 for depth and 1 for colour. Compare the raw block test, where a
    // second set-up makes no Init call at all.
    EXPECT_EQ(recorder.CallsOf("InitRoiAndBinning").size(), 2u);
    gige.Close();
}

// Refreshes of the geometry on several threads at once (a feature write, a
// region change, a reconnect) take turns: each hands the library its whole
// set-up and reads back its intrinsics before the next begins.
TEST(ProcessSetup, RefreshesOnTwoThreadsTakeTurns) {
    Recorder recorder;
    ProfileCamera camera(Profile::kGeneric);
    HostProcessing(camera);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // Drops the open's calls, so the reference record below is that of exactly one refresh.
    recorder.Clear();
    ASSERT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    // The calls of one undisturbed refresh. Every refresh below has the same settings and must
    // therefore leave this same sequence, whichever thread made it.
    const std::vector<std::string> one = recorder.Calls();
    // A sequence of one or two calls would give interleaving little chance to show, and an empty
    // one would make the comparison below pass without comparing anything.
    ASSERT_GE(one.size(), 3u);
    const std::vector<float> intrinsics = gige.IntrinsicsRecord();

    recorder.Clear();
    constexpr int kRounds = 10;
    auto refresh = [&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
        }
    };
    std::thread first(refresh);
    std::thread second(refresh);
    first.join();
    second.join();
    const std::vector<std::string> calls = recorder.Calls();
    // An ASSERT, because the loop below steps through the record in blocks of one.size() and would
    // run past its end if calls were missing. Two threads of ten rounds make 20 blocks.
    ASSERT_EQ(calls.size(), 2 * kRounds * one.size());
    size_t mixed = 0;
    for (size_t run = 0; run < 2 * kRounds; ++run) {
        // Block number run starts at run * one.size(). Since both threads make equal calls, it
        // does not matter whose block it is: any interleaving shifts some call and the block
        // differs. Differences are counted, so a failure prints one number and not 20 long
        // records.
        mixed += std::equal(one.begin(), one.end(), calls.begin() + static_cast<long>(run * one.size())) ? 0 : 1;
    }
    EXPECT_EQ(mixed, 0u) << "two set-ups reached the library interleaved";
    EXPECT_EQ(gige.IntrinsicsRecord(), intrinsics);
    gige.Close();
}

// The counterpart of the float calibration test: with sizes in the raw block, the block's values
// go to the library at the open and later set-ups leave them alone.
TEST(ProcessSetup, ARawBlockGoesToTheLibraryOnceAtOpen) {
    Recorder recorder;
    ProfileCamera camera(Profile::kGeneric);
    HostProcessing(camera);
    // These values and the sizes 660x500 and 1300x980 differ from the received 640x480 and
    // 1280x960, so the recorded text shows which calibration was used.
    const std::vector<double> tof = {600.5, 601.5, 330.25, 250.75, -0.2, 0.05, 0.001, -0.002, 0.01};
    const std::vector<double> rgb = {1100, 1101, 650, 490, 0.1, -0.05, 0, 0, 0.02};
    const std::vector<double> extr = {1, 0, 0, 0, 1, 0, 0, 0, 1, 20, -2, 1};
    std::vector<double> block = {660, 500};
    block.insert(block.end(), tof.begin(), tof.end());
    block.push_back(1300);
    block.push_back(980);
    block.insert(block.end(), rgb.begin(), rgb.end());
    block.insert(block.end(), extr.begin(), extr.end());
    const std::vector<uint8_t> bytes = LittleEndianDoubles(block);
    ASSERT_EQ(bytes.size(), 272u);
    // Written before the open, because the open is what reads the block and hands it on.
    ASSERT_TRUE(camera.Model().WriteMemory(kRawSizeBlockMem, bytes.data(), bytes.size()));
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    const std::vector<std::string> calls = recorder.Calls();
    // Guards the two indexed reads below; a short record ends the test instead of reading past the
    // vector.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "InitTofIntri " + KD(tof.data()) + " 660x500");
    EXPECT_EQ(calls[1], "InitRgbIntri " + KD(rgb.data()) + " R=1,0,0,0,1,0,0,0,1 T=20,-2,1 1300x980");
    EXPECT_EQ(recorder.CallsOf("InitTofIntri").size(), 1u) << "no fall-back to the float calibration";
    EXPECT_EQ(recorder.CallsOf("InitRgbIntri").size(), 1u);
    recorder.Clear();
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    // CallsOf matches the beginning of a recorded line, so "Init" covers InitTofIntri,
    // InitRgbIntri and InitRoiAndBinning at once. With nothing changed since the open, none of
    // them may come again.
    EXPECT_TRUE(recorder.CallsOf("Init").empty());
    gige.Close();
}

TEST(ProcessSetup, BinningModesAndUndistortionScales) {
    struct Row {
        uint32_t mode;
        uint32_t scale;
        float binning;
    };
    // Modes 0, 1 and 2 map to the factors 1, 0.5 and 0.25, and a mode outside these, here 3, falls
    // back to 1. The scale is a percentage, so 120 reaches the library as 1.2, and 0 is passed on
    // as 0.
    const Row rows[] = {{0, 100, 1.0f}, {1, 120, 0.5f}, {2, 150, 0.25f}, {3, 0, 1.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        // Everything is built anew for each row: the settings are read at the open, and the record
        // then holds that one open only.
        Recorder recorder;
        ProfileCamera camera(Profile::kGeneric);
        HostProcessing(camera);
        SetFeature(camera, ZQ_INT_3D_BINNING_MODE, row.mode);
        SetFeature(camera, ZQ_INT_3D_UNDISTORT_SCALE, row.scale);
        SetFeature(camera, ZQ_INT_2D_BINNING_MODE, row.mode);
        SetFeature(camera, ZQ_INT_2D_UNDISTORT_SCALE, row.scale);
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        char text[160];
        // The scale goes through float as it does in the interface. 1.2 is not exact in a float
        // and prints as 1.20000005 with nine digits; formatting the double would give "1.2" and
        // not match.
        std::snprintf(text, sizeof text, "scale=%.9g binning=%.9g",
                      static_cast<double>(static_cast<float>(row.scale / 100.0)), static_cast<double>(row.binning));
        const std::vector<std::string> roi = recorder.CallsOf("InitRoiAndBinning");
        ASSERT_EQ(roi.size(), 2u);
        // The depth region covers the whole received image by its last pixel, 639 and 479. The
        // colour image has no region set and gets zeros.
        EXPECT_EQ(roi[0], std::string("InitRoiAndBinning image=0 ") + text + " roi=0,0,639,479");
        EXPECT_EQ(roi[1], std::string("InitRoiAndBinning image=1 ") + text + " roi=0,0,0,0");
        // 3D undistortion is on; 2D binning is 2D work, its size asked for
        // with the binning step alone.
        EXPECT_EQ(recorder.CallsOf("GetImageSize image=0"), std::vector<std::string>{"GetImageSize image=0 steps=3"});
        // Any mode but 0 counts as binning switched on, so mode 3 also asks for the colour size,
        // although its factor is 1.
        EXPECT_EQ(
            recorder.CallsOf("GetImageSize image=1"),
            row.mode != 0 ? std::vector<std::string>{"GetImageSize image=1 steps=1"} : std::vector<std::string>{});
        gige.Close();
    }
}

// Each write that changes what the host's processing needs, on a camera
// with a raw block (so no set-up step re-arms a region by itself): the
// library gets the changed set-up within the write, before the next frame's
// steps, which follow the new settings.
TEST(ProcessSetup, EachProcessingWriteReachesTheLibraryBeforeTheNextFrame) {
    struct Row {
        const char* name;
        // A function and not a feature id, because the rows go through different setters: a
        // region, an integer or a boolean.
        std::function<ZQ_STATE(InterfaceGige&)> write;
        std::string set_up;      // a call the write must make (its first characters)
        std::string frame_step;  // a step the next frame must (or, with '!', must not) get
    };
    // The region row ends at offset plus size: 8 + 320 = 328 and 16 + 240 = 256. The step masks
    // add up from 1 for region and binning, 2 for undistortion and 4 for alignment into colour,
    // hence 7 for all three and 1 once undistortion is off. The 2D rows name no frame step, as the
    // frame delivered below has only a depth part.
    const Row rows[] = {
        {"region", [](InterfaceGige& g) { return g.SetRoIOffset(8, 16, 320, 240, 0); },
         "InitRoiAndBinning image=0 scale=1 binning=1 roi=8,16,328,256", "ApplyRoiAndBinning image=0"},
        {"3D binning", [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_3D_BINNING_MODE, 1); },
         "InitRoiAndBinning image=0 scale=1 binning=0.5", "ApplyRoiAndBinning image=0"},
        {"3D undistortion scale", [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_3D_UNDISTORT_SCALE, 50); },
         "InitRoiAndBinning image=0 scale=0.5 binning=1", "ApplyUndistort image=0"},
        {"3D undistortion off", [](InterfaceGige& g) { return g.SetBoolValue(ZQ_BOOL_ENABLE_3D_UNDISTORT, false); },
         "GetImageSize image=0 steps=1", "!ApplyUndistort image=0"},
        {"alignment into colour", [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_RGBD_ALIGN_MODE, 1); },
         "GetImageSize image=0 steps=7", "ApplyRgbD"},
        {"2D binning", [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_2D_BINNING_MODE, 1); },
         "InitRoiAndBinning image=1 scale=1 binning=0.5", ""},
        {"2D undistortion scale", [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_2D_UNDISTORT_SCALE, 50); },
         "InitRoiAndBinning image=1 scale=0.5 binning=1", ""},
    };
    std::vector<double> block = {640, 480, 600, 600, 320, 240, 0, 0, 0, 0, 0, 1280, 960, 1100, 1100, 640, 480};
    // The 17 values above reach as far as the colour camera's cx and cy. The other 17, five
    // distortion values and twelve extrinsics, are filled with zeros to complete the block.
    block.resize(34, 0.0);
    const std::vector<uint8_t> raw = LittleEndianDoubles(block);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder;
        ProfileCamera camera(Profile::kGeneric);
        // A copy with alignment added. Without that host step, switching the alignment mode would
        // not bring ApplyRgbD into the frame.
        std::vector<std::pair<const char*, int>> steps = kHostSteps;
        steps.emplace_back("enable_2d_todepth", 6);
        camera.Model().SetDocument(zqemu::kFuncCapabilityWindow, FuncDocument(steps));
        SetFeature(camera, ZQ_BOOL_ENABLE_3D_UNDISTORT, 1);
        SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
        SetFeature(camera, ZQ_BOOL_ENABLE_3D_AMP_STREAM, 0);  // depth alone goes through the library
        SetFeature(camera, ZQ_BOOL_ENABLE_2D_STREAM, 0);
        camera.Model().WriteRegister(0x10000090, 0);  // synchronised frames off: parts delivered one by one
        ASSERT_TRUE(camera.Model().WriteMemory(kRawSizeBlockMem, raw.data(), raw.size()));
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        ASSERT_TRUE(gige.RegistCallback([](FrameInfo*, void*) {}, nullptr));
        // States the starting point: the region was set up once by the open, so a later call for
        // it can only come from the write.
        ASSERT_TRUE(recorder.CallsOf("InitRoiAndBinning image=0").size() == 1u) << "the open's set-up";
        // Cleared twice in this test, here and before the frame, so that calls made by the open,
        // by the write and by the frame can be told apart.
        recorder.Clear();

        ASSERT_EQ(row.write(gige), ZQ_SUCCESS);
        const std::vector<std::string> set_up = recorder.Calls();
        // The write may make other calls as well, so it is enough that one line begins with the
        // expected text. rfind with position 0 tests only the start of the line.
        EXPECT_TRUE(std::any_of(set_up.begin(), set_up.end(), [&](const std::string& line) {
            return line.rfind(row.set_up, 0) == 0;
        })) << ::testing::PrintToString(set_up);

        recorder.Clear();
        // The image has the received size, 640x480, since the set-up was made for that size.
        DeliverDepthPart(gige, std::vector<uint16_t>(640 * 480, 1500), 640, 480);
        const std::vector<std::string> frame = recorder.Calls();
        // Stops here if the frame made no library call, because frame[0] is read next.
        ASSERT_FALSE(frame.empty());
        // Handing over the source image is a frame's first step. A set-up still pending would be
        // recorded ahead of it.
        EXPECT_EQ(frame[0].rfind("SetSrcImage", 0), 0u) << "nothing of the set-up was left for the frame";
        if (!row.frame_step.empty()) {
            const bool absent = row.frame_step[0] == '!';
            const std::string step = absent ? row.frame_step.substr(1) : row.frame_step;
            // Compares whole lines, unlike the set-up check: the step must appear exactly once, or
            // not at all if the row's text begins with '!'.
            EXPECT_EQ(std::count(frame.begin(), frame.end(), step), absent ? 0 : 1) << ::testing::PrintToString(frame);
        }
        gige.Close();
    }
}

TEST(ProcessSetup, GetImageSizeResults) {
    struct Row {
        int library;
        ZQ_STATE result;
        const char* line;
    };
    // Two library results that the interface reports as different states: -3 as a size error and
    // -4 as illegal input.
    const Row rows[] = {{-3, ZQ_E_IMAGE_SIZE_ERROR, "{ ZQ_E_IMAGE_SIZE_ERROR} GetImageSize of tof failed"},
                        {-4, ZQ_E_INPUT_ILLEGAL, "{ ZQ_E_INPUT_ILLEGAL} GetImageSize of tof failed"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.library);
        Recorder recorder;
        recorder.Script("GetImageSize3D", row.library);
        ProfileCamera camera(Profile::kGeneric);
        HostProcessing(camera);
        InterfaceGige gige;
        LogCapture logs;
        // The open returns the failed size query as its own result, yet the interface stays
        // usable: its buffers are checked and it is closed below.
        EXPECT_EQ(OpenInterface(gige, camera), row.result);
        EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + row.line));
        EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + " update_image_process_size failed"));
        // The intrinsics are asked for only after the size is known, so a failed size query ends
        // that part of the set-up.
        EXPECT_TRUE(recorder.CallsOf("GetIntrinsicParams").empty());
        // The buffers and the ray table are sized all the same.
        EXPECT_EQ(gige.XyzFloatCount(), 3u * 640 * 480);
        gige.Close();
    }
}

// A step gets into the mask only if the host has been given it and its setting is on. The mask is
// a sum: 1 region and binning, 2 undistortion, 4 alignment into colour, 8 alignment into depth.
TEST(ProcessSetup, StepMasksFollowTheWordAndTheSettings) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, int>> support;
        uint32_t undistort_3d, undistort_2d, align;
        std::vector<std::string> sizes;
    };
    // Alignment into colour changes the depth image, so image 0 carries the 4; alignment into
    // depth changes the colour image, so image 1 carries the 8, with 1 for its binning making 9.
    // In the last row undistortion is switched on but remains the camera's work, so no size is
    // asked for at all.
    const Row rows[] = {
        {"3D undistortion off", kHostSteps, 0, 0, 0, {"GetImageSize image=0 steps=1"}},
        {"both undistortions", kHostSteps, 1, 1, 0, {"GetImageSize image=0 steps=3", "GetImageSize image=1 steps=3"}},
        {"alignment into colour", {{"enable_2d_todepth", 6}}, 0, 0, 1, {"GetImageSize image=0 steps=4"}},
        {"alignment into depth",
         {{"enable_2d_todepth", 6}, {"enable_2d_binning", 6}},
         0,
         0,
         2,
         {"GetImageSize image=1 steps=9"}},
        {"undistortion the camera's", {{"enable_3d_distancetoz", 6}}, 1, 0, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder;
        ProfileCamera camera(Profile::kGeneric);
        camera.Model().SetDocument(zqemu::kFuncCapabilityWindow, FuncDocument(row.support));
        SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
        SetFeature(camera, ZQ_BOOL_ENABLE_3D_UNDISTORT, row.undistort_3d);
        SetFeature(camera, ZQ_BOOL_ENABLE_2D_UNDISTORT, row.undistort_2d);
        SetFeature(camera, ZQ_INT_RGBD_ALIGN_MODE, row.align);
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        // Compares the full list, so an image without host steps must not be asked for either.
        EXPECT_EQ(recorder.CallsOf("GetImageSize"), row.sizes);
        gige.Close();
    }
}

TEST(ProcessSetup, AStepFailureIsLoggedOncePerRun) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the steps' latches are the process's: another test's failure leaves one clear
    Recorder recorder;
    // The scripted result holds until it is replaced, so the open and the refresh after it both
    // fail.
    recorder.Script("InitRoiAndBinning", -1);
    ProfileCamera camera(Profile::kGeneric);
    HostProcessing(camera);
    InterfaceGige gige;
    LogCapture logs;
    EXPECT_EQ(OpenInterface(gige, camera), ZQ_E_PROCESS_IMAGE_FAILED);
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_E_PROCESS_IMAGE_FAILED) << "the flag stays set: tried again";
    // One call from the open and one from the refresh: the failed step was tried again although
    // nothing had been written in between.
    EXPECT_EQ(recorder.CallsOf("InitRoiAndBinning image=0").size(), 2u);
    // Two failures but one line. A step logs its first failure and then stays quiet until it has
    // succeeded once.
    EXPECT_EQ(logs.Count(el::Level::Error, "{ ZQ_E_PROCESS_IMAGE_FAILED} InitRoiAndBinning"), 1);
    recorder.Script("InitRoiAndBinning", 0);
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    // InitTofIntri succeeded in the earlier set-ups, so its first failure is logged. It is called
    // again at all because this camera has no raw block.
    recorder.Script("InitTofIntri", -1);
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_E_PROCESS_IMAGE_FAILED);
    EXPECT_EQ(logs.Count(el::Level::Error, "{ ZQ_E_PROCESS_IMAGE_FAILED} InitTofIntri"), 1)
        << "re-armed by the success";
    gige.Close();
}

// What is left when the library cannot be loaded: the open's result and the processing word depend
// on the device type and, for the R5, on whether depth calibration is on.
TEST(ProcessSetup, WithoutTheLibrary) {
    struct Row {
        const char* name;
        Profile profile;
        ZQ_DEVICE_TYPE type;
        bool calibration_on;
        uint32_t word;
        ZQ_STATE open;
    };
    // The K5 falls back to word 0 and opens normally. The R5 keeps 0xFFFF in both of its rows, but
    // only the one with calibration off opens with the load warning. The R6 keeps its speckle bit
    // 0x200 and gets the warning too.
    const Row rows[] = {
        {"K5 with host steps", Profile::kGeneric, ZQ_DEVICE_K5, false, 0, ZQ_SUCCESS},
        {"R5 before 240614", Profile::kR5, ZQ_DEVICE_R5, false, 0xFFFF, ZQ_W_LOAD_DATAPROCESSLIB_ERROR},
        {"R5, depth calibration on", Profile::kR5, ZQ_DEVICE_R5, true, 0xFFFF, ZQ_SUCCESS},
        {"R6", Profile::kR6, ZQ_DEVICE_R6, false, 0x200, ZQ_W_LOAD_DATAPROCESSLIB_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Takes the library away for as long as this object lives, so it has to come before the
        // open.
        ProcessingLibrary none(nullptr);
        ProfileCamera camera(row.profile);
        camera.Model().SetDocument(zqemu::kFuncCapabilityWindow, FuncDocument(kHostSteps));
        SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, row.calibration_on ? 1 : 0);
        InterfaceGige gige;
        LogCapture logs;
        EXPECT_EQ(OpenInterface(gige, camera, row.type), row.open);
        EXPECT_EQ(gige.process_move_up(), row.word);
        if (row.profile == Profile::kGeneric) {
            // 311 is 0x137 in decimal, the word these host steps give while the library is loaded.
            EXPECT_TRUE(logs.Contains(el::Level::Warning, gige.DeviceName() + " old_process_move_up:311 but load "
                                                                              "dataprocesslib failed, so update "
                                                                              "process_move_up 0"));
            EXPECT_TRUE(logs.Contains(el::Level::Warning, gige.DeviceName() + " process_move_up:0"));
            // The steps are withdrawn from the capabilities as well: a support value that was 6
            // reads 0, and the binning entries are disabled, so an application does not see
            // processing that nobody would do.
            const auto support = gige.FuncCapabilities();
            EXPECT_EQ(support.at(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ), 0);
            EXPECT_EQ(support.at(ZQ_BOOL_ENABLE_3D_UNDISTORT), 0);
            EXPECT_EQ(support.at(ZQ_BOOL_ENABLE_2D_UNDISTORT), 0);
            const auto ints = gige.IntCapabilities();
            EXPECT_FALSE(ints.at(ZQ_INT_3D_BINNING_MODE).is_enable);
            EXPECT_FALSE(ints.at(ZQ_INT_2D_BINNING_MODE).is_enable);
        }
        if (row.open == ZQ_SUCCESS) {
            gige.Close();
        }
    }
}

TEST(ProcessSetup, TheSpeckleCamerasFilesStayBelowData) {
    struct Row {
        const char* id;
        const char* folder;  // null: refused
    };
    // The folder is made of the id's characters 0 to 7 and 12 to 15. "0123456789ABCDEF" gives
    // "01234567" and "CDEF"; in the third row the slashes and dots fall into the unused part and
    // the 17th character is dropped. An id is refused when a used character is a dot or slash, or
    // when it is too short to have all of them.
    const Row rows[] = {
        {"0123456789ABCDEF", "data/01234567CDEF"},
        {"ZQ01R6AA5A02_x-9", "data/ZQ01R6AA_X-9"},   // the device layer upper-cases the id
        {"ZQ01R6AA/../x0123", "data/ZQ01R6AAX012"},  // characters 8 to 11 are not used
        {"../../etc/passwd", nullptr},
        {"ZQ01R6AA5A02..//", nullptr},
        {"ZQ01R6", nullptr},
    };
    // Kept across the rows because the log latch belongs to the process. The accepted rows come
    // first and leave it armed, so only the first refused id is expected to log.
    int refused = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        TempFolder temp;
        Recorder recorder;
        // Puts the row's id into the emulated camera's identity, so it reaches the interface the
        // way a real camera's id does.
        ProfileCamera camera(Profile::kR6, [&](zqemu::Identity& id) { id.camera_id = row.id; });
        SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
        InterfaceGige gige;
        LogCapture logs;
        const ZQ_STATE result = OpenInterface(gige, camera, ZQ_DEVICE_R6);
        // Holds for refused ids too: the speckle bit stays in the word even though the set-up
        // fails.
        EXPECT_EQ(gige.process_move_up(), 0x200u);
        EXPECT_TRUE(recorder.CallsOf("GetImageSize").empty());
        const std::vector<std::string> r6 = recorder.CallsOf("R6InitHandle");
        if (row.folder != nullptr) {
            EXPECT_EQ(result, ZQ_SUCCESS);
            ASSERT_EQ(r6.size(), 1u);
            const std::string folder = row.folder;
            // Both paths must lie in the one folder below "data/", and the intrinsics come with
            // the received size of 800x672.
            EXPECT_EQ(r6[0], "R6InitHandle " + KD(gige.device()->device_info()->TOF_Intr) + " 800x672 flags=0 config=" +
                                 folder + "/r6_config.json reference=" + folder + "/reference.pgm reserved=0");
            // Every set-up gives the files again.
            EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
            EXPECT_EQ(recorder.CallsOf("R6InitHandle").size(), 2u);
        } else {
            EXPECT_EQ(result, ZQ_E_PROCESS_IMAGE_FAILED);
            // The unfit id is caught before the library is called, so no path made from it gets
            // there.
            EXPECT_TRUE(r6.empty());
            // Logged for the first of a run of failures in the process.
            EXPECT_EQ(logs.Contains(el::Level::Error, "{ ZQ_E_PROCESS_IMAGE_FAILED} R6InitHandle"), refused == 0);
            EXPECT_EQ(logs.Contains(el::Level::Error, " camera id unfit for a data folder, no speckle set-up: "),
                      refused == 0);
            // Raised after the two log checks, which expect their lines only while it is still 0.
            ++refused;
        }
        if (gige.IsOpened()) {
            gige.Close();
        }
    }
}

TEST(ProcessSetup, TheTwoSensorCameraGetsItsTwoHandles) {
    Recorder recorder;
    ProfileCamera camera(Profile::kW9);
    SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
    InterfaceGige gige;
    EnableInfoLog();
    LogCapture logs;
    ASSERT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_W9), ZQ_SUCCESS);
    EXPECT_EQ(gige.process_move_up(), 0u);
    const FQAPI::DeviceInfo info = *gige.device()->device_info();
    // With an empty calibration text the comparison below could not show that the text was passed
    // on.
    ASSERT_FALSE(info.intrinsics_json.empty());
    // The output image holds both sensors one above the other, so the library is given half its
    // height. The second sensor's text comes first in the recorded call.
    const auto size = gige.DepthOutputSize();
    const std::vector<std::string> expected = {"InitW9Params_JsonString sensor2=" + info.intrinsics_json2 +
                                                   " sensor1=" + info.intrinsics_json + " " +
                                                   std::to_string(size.first) + "x" + std::to_string(size.second / 2),
                                               "GetHandle"};
    // The texts may hold line breaks: compare the whole record.
    std::string calls;
    // Joined with a line break after every call, so the comparison still covers the number and
    // order of calls.
    for (const std::string& line : recorder.Calls()) {
        calls += line + "\n";
    }
    EXPECT_EQ(calls, expected[0] + "\n" + expected[1] + "\n");
    // Two separate handles: one from the two-sensor init, used for the cloud, and one from
    // GetHandle for the processing steps.
    EXPECT_NE(gige.two_sensor_handle(), nullptr);
    EXPECT_NE(gige.processing_handle(), nullptr);
    EXPECT_TRUE(logs.Contains(el::Level::Info, "device_info.tof2_calib_string.c_str()"));
    gige.Close();
}

TEST(ProcessSetup, MissingFunctions) {
    // A recording library that lacks some functions. It loads, so this differs from having no
    // library: only the set-up that needs a missing function is left out.
    Recorder partial(ZQ_TEST_PARTIAL_RECORDER_PATH);
    {
        // The R6 goes on without its speckle set-up.
        ProfileCamera camera(Profile::kR6);
        SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
        InterfaceGige gige;
        LogCapture logs;
        EXPECT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_R6), ZQ_SUCCESS);
        EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() +
                                                        "{ ZQ_W_LOAD_DATAPROCESSLIB_ERROR} load "
                                                        "function R6InitHandle from DataProcess failed"));
        // The ToF intrinsics still reach the library, so the missing function stopped only the
        // speckle step.
        EXPECT_EQ(partial.CallsOf("InitTofIntri").size(), 1u);
        gige.Close();
    }
    // The two-sensor camera without "GetHandle": its init message; the open
    // goes on (the init results are not the set-up's).
    ProfileCamera camera(Profile::kW9);
    SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
    InterfaceGige gige;
    LogCapture logs;
    EXPECT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_W9), ZQ_SUCCESS);
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + "{25} load function from DataProcess failed"));
    // Without GetHandle there is no processing handle, but the two-sensor handle was made on its
    // own and exists.
    EXPECT_EQ(gige.processing_handle(), nullptr);
    EXPECT_NE(gige.two_sensor_handle(), nullptr);
    gige.Close();
}

// Two sizes have to be kept apart here: the received size rules the depth and amplitude buffers,
// the size the library answers rules the XYZ buffer and the ray table.
TEST(UpdateParams, SizesBuffersEntriesAndTheRayTable) {
    Recorder recorder;
    ProfileCamera camera(Profile::kGeneric);
    HostProcessing(camera);
    InterfaceGige gige;
    EnableInfoLog();
    LogCapture logs;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    EXPECT_EQ(gige.DepthReceiveSamples(), 640u * 480);
    EXPECT_EQ(gige.AmpReceiveSamples(), 640u * 480);
    // Three floats per pixel: 640 * 480 * 3 = 921600.
    EXPECT_EQ(gige.XyzFloatCount(), 3u * 640 * 480);
    EXPECT_EQ(gige.RayTableCopy().size(), 3u * 640 * 480);
    EXPECT_TRUE(logs.Contains(el::Level::Info, " realloc depth & amp, depth width * depth height: 307200"));

    // The library bins to 320 x 240: the received size keeps the buffers.
    recorder.Size(0, 320, 240);
    // Writing the binning mode refreshes the sizes within the call, so the values below are
    // already the new ones.
    EXPECT_EQ(gige.SetCapability(ZQ_INT_3D_BINNING_MODE, 1), ZQ_SUCCESS);
    EXPECT_EQ(gige.DepthOutputSize(), std::make_pair(320, 240));
    auto ints = gige.IntCapabilities();
    EXPECT_EQ(ints.at(ZQ_INT_3D_IMAGE_WIDTH).cur_value, 320);
    EXPECT_EQ(ints.at(ZQ_INT_3D_IMAGE_HEIGHT).cur_value, 240);
    // The colour entry keeps its value, as only the answer for image 0 was changed.
    EXPECT_EQ(ints.at(ZQ_INT_2D_IMAGE_WIDTH).cur_value, 1280);
    EXPECT_EQ(gige.DepthReceiveSamples(), 640u * 480);
    // 320 * 240 * 3. The ray table must have the same length, since each depth pixel is multiplied
    // by its own ray.
    EXPECT_EQ(gige.XyzFloatCount(), 230400u);
    EXPECT_EQ(gige.RayTableCopy().size(), 230400u);

    // The camera grows to 800 x 600: judged by what the buffers hold, not by
    // the entries of the last call (320 x 240 < 480000 either way, but the
    // buffers hold 307200).
    SetFeature(camera, ZQ_INT_3D_IMAGE_WIDTH, 800);
    SetFeature(camera, ZQ_INT_3D_IMAGE_HEIGHT, 600);
    // The library's answer is set apart from the camera's 800x600, so the checks below can tell
    // which size each buffer follows.
    recorder.Size(0, 400, 300);
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    EXPECT_EQ(gige.DepthReceiveSamples(), 800u * 600);
    EXPECT_EQ(gige.AmpReceiveSamples(), 800u * 600);
    EXPECT_EQ(gige.XyzFloatCount(), 3u * 400 * 300);
    EXPECT_TRUE(logs.Contains(el::Level::Info, " realloc depth & amp, depth width * depth height: 480000"));

    // A failed size read falls back to the entries' values; the rest runs.
    uint32_t width_reg = 0;
    ASSERT_TRUE(FQAPI::FeatureRegister(ZQ_INT_3D_IMAGE_WIDTH, width_reg));
    // Makes reads of the width register fail from now on, while the interface stays open.
    camera.AddFault(kReadReg, width_reg, zqemu::ControlFaultKind::kStatus, 0x8006, 1000);
    ints = gige.IntCapabilities();
    recorder.Clear();
    // A failed size read is logged but does not fail the refresh.
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + " get current image size from device failed"));
    EXPECT_EQ(gige.DepthOutputSize(), std::make_pair(400, 300)) << "the library's answer after the fall-back";
    EXPECT_FALSE(recorder.CallsOf("GetImageSize").empty());
    gige.Close();
}

TEST(UpdateParams, SizesBeyondTheCapsAllocateNothing) {
    ProcessingLibrary none(nullptr);
    ProfileCamera camera(Profile::kGeneric);
    // Both sides at the largest 32-bit value: multiplied without a check they would overflow. The
    // open succeeds all the same and leaves the buffers empty.
    SetFeature(camera, ZQ_INT_3D_IMAGE_WIDTH, 0xFFFFFFFF);
    SetFeature(camera, ZQ_INT_3D_IMAGE_HEIGHT, 0xFFFFFFFF);
    InterfaceGige gige;
    LogCapture logs;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    EXPECT_EQ(gige.DepthReceiveSamples(), 0u);
    EXPECT_EQ(gige.XyzFloatCount(), 0u);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " does not fit its 0 floats"));
    // Only 90000 pixels in all, but one side is above 8192, so the cap is tested on the side and
    // not just on the product.
    SetFeature(camera, ZQ_INT_3D_IMAGE_WIDTH, 9000);
    SetFeature(camera, ZQ_INT_3D_IMAGE_HEIGHT, 10);
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    EXPECT_EQ(gige.XyzFloatCount(), 0u) << "a side beyond 8192";
    // 8192 itself is still allowed. Two rows of it give 16384 samples and 49152 floats, and show
    // that the interface recovers from refused sizes without being reopened.
    SetFeature(camera, ZQ_INT_3D_IMAGE_WIDTH, 8192);
    SetFeature(camera, ZQ_INT_3D_IMAGE_HEIGHT, 2);
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    EXPECT_EQ(gige.XyzFloatCount(), 3u * 8192 * 2);
    EXPECT_EQ(gige.DepthReceiveSamples(), 8192u * 2);
    gige.Close();
}

TEST(UpdateParams, WithoutPreReadSizesOrStreamNothingIsWaitedFor) {
    ProcessingLibrary none(nullptr);
    ProfileCamera camera(Profile::kD7Old);
    InterfaceGige gige;
    // The steady clock does not jump when the system time is set, so the measured time is the time
    // that passed.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    // No five-second wait (a generous bound; the open alone takes ~50 ms).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    // With no size known the output is 0x0, and the cloud buffer is empty accordingly.
    EXPECT_EQ(gige.DepthOutputSize(), std::make_pair(0, 0));
    EXPECT_EQ(gige.XyzFloatCount(), 0u);
    gige.Close();
}

zqemu::LensIntrinsics Lens(const float* in) {
    zqemu::LensIntrinsics lens;
    // Widens the nine floats to the element type of the emulator's lens, keeping their order.
    for (int i = 0; i < 9; ++i) {
        lens[i] = in[i];
    }
    return lens;
}

TEST(RayTable, FromTheCamerasIntrinsics) {
    ProcessingLibrary none(nullptr);
    {
        // Without distortion: x0, y0 at once, and the principal point looks
        // straight ahead.
        ProfileCamera camera(Profile::kGeneric);
        // fx and fy are chosen unequal, so mixed-up axes would show: pixel (0, 0) gives x = -320 /
        // 500 = -0.64 and y = -240 / 400 = -0.6.
        const std::vector<uint8_t> bytes = LittleEndianDoubles({500, 400, 320, 240, 0, 0, 0, 0, 0});
        ASSERT_TRUE(camera.Model().WriteMemory(kTofIntrinsicsMem, bytes.data(), bytes.size()));
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        const std::vector<float> rays = gige.RayTableCopy();
        ASSERT_EQ(rays.size(), 3u * 640 * 480);
        // Three floats per pixel, row by row: 3 * (240 * 640 + 320) = 461760 is the x of the pixel
        // at cx, cy.
        const size_t centre = 3 * (240 * 640 + 320);
        EXPECT_EQ(rays[centre], 0.0f);
        EXPECT_EQ(rays[centre + 1], 0.0f);
        EXPECT_EQ(rays[centre + 2], 1.0f);
        for (int v : {0, 100, 479}) {
            for (int u : {0, 333, 639}) {
                const size_t i = 3 * (static_cast<size_t>(v) * 640 + u);
                // Written as a product with the reciprocal on purpose: dividing by 500 may round
                // differently in the last bit, and the comparison is exact.
                EXPECT_EQ(rays[i], (u - 320.0f) * (1.0f / 500.0f));
                EXPECT_EQ(rays[i + 1], (v - 240.0f) * (1.0f / 400.0f));
            }
        }
        gige.Close();
    }
    // The profile's distorted lens against the reference, where the five
    // steps settled.
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    const std::vector<float> rays = gige.RayTableCopy();
    const std::vector<float> in = gige.IntrinsicsRecord();
    ASSERT_EQ(rays.size(), 3u * 640 * 480);
    int compared = 0;
    // A coarse grid of 13 rows by 16 columns, 208 pixels, starting in the corner where the
    // distortion is strong.
    for (int v = 0; v < 480; v += 37) {
        for (int u = 0; u < 640; u += 41) {
            const FQAPI::UndistortedPixel pixel = FQAPI::UndistortPixel(float(u), float(v), in.data());
            // Pixels whose remaining error is 0.01 or more have not settled after the table's
            // fixed number of steps, so they cannot be held against the exact inversion.
            if (pixel.error >= 0.01f) {
                continue;
            }
            // The emulator's inversion: Newton's method in double.
            const auto ref = zqemu::UndistortedRay(Lens(in.data()), u, v);
            const size_t i = 3 * (static_cast<size_t>(v) * 640 + u);
            // Multiplied by the focal length, the difference is in pixels, so the tolerance is a
            // twentieth of a pixel.
            EXPECT_NEAR(rays[i] * in[0], ref[0] * in[0], 0.05) << u << "," << v;
            EXPECT_NEAR(rays[i + 1] * in[1], ref[1] * in[1], 0.05) << u << "," << v;
            // The third value is the share of a radial distance that lies along Z: 1 straight
            // ahead and less towards the corners. x and y, in contrast, are given at Z = 1.
            EXPECT_NEAR(rays[i + 2], 1.0 / std::sqrt(ref[0] * ref[0] + ref[1] * ref[1] + 1), 1e-5);
            ++compared;
        }
    }
    // Keeps the test honest: if the skip above dropped half of the 208 pixels or more, too little
    // would have been compared.
    EXPECT_GT(compared, 100);
    gige.Close();
}

TEST(GetXYZ, DepthTimesTheRays) {
    ProcessingLibrary none(nullptr);
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    float* points = nullptr;
    int width = 0;
    int height = 0;
    int count = 0;
    EXPECT_FALSE(gige.GetXYZ(points, width, height, count, 0)) << "no depth image yet";

    std::vector<uint16_t> depth(640 * 480);
    for (size_t i = 0; i < depth.size(); ++i) {
        // Every seventh sample is 0, meaning no depth, and the others run from 500 to 3499, so
        // sample 7 is 0 and sample 8 is 508.
        depth[i] = static_cast<uint16_t>(i % 7 == 0 ? 0 : 500 + i % 3000);
    }
    gige.PublishProcessedDepth(Shared(depth), depth.size(), 640, 480);
    ASSERT_TRUE(gige.GetXYZ(points, width, height, count, 0));
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_EQ(count, 3 * 640 * 480);
    const std::vector<float> rays = gige.RayTableCopy();
    // 97 shares no factor with 7 or 640, so the samples checked include empty pixels and move
    // through the columns.
    for (size_t i = 0; i < depth.size(); i += 97) {
        const float d = depth[i];
        // Exact comparison: X and Y are the depth times the ray, Z is the depth itself, and the
        // ray's third value is not used. A pixel without depth becomes the origin.
        EXPECT_EQ(points[3 * i], d == 0 ? 0.0f : d * rays[3 * i]);
        EXPECT_EQ(points[3 * i + 1], d == 0 ? 0.0f : d * rays[3 * i + 1]);
        EXPECT_EQ(points[3 * i + 2], d);
    }
    // A copy, because the pointer leads into the interface's own buffer, which later calls write
    // again.
    const std::vector<float> cloud(points, points + count);
    float* again = nullptr;
    ASSERT_TRUE(gige.GetXYZ(again, width, height, count, 8));
    EXPECT_EQ(std::vector<float>(again, again + count), cloud) << "datatype 8 is the same cloud";

    LogCapture logs;
    float* untouched = nullptr;
    // Refused before anything is handed out: the caller's pointer keeps its null and the last
    // cloud stays in the buffer.
    EXPECT_FALSE(gige.GetXYZ(untouched, width, height, count, 1));
    EXPECT_FALSE(gige.GetXYZ(untouched, width, height, count, 2));
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(std::vector<float>(again, again + cloud.size()), cloud) << "an unknown datatype leaves the buffer";
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + " not support this datatype:1"));

    // A depth image that holds fewer samples than the processed size: no
    // cloud, nothing read past it, the buffer cleared.
    std::vector<uint16_t> short_depth(1000, 1200);
    // Claims 640x480 but holds 1000 samples, so the sample count has to be checked and not only
    // the sides.
    gige.PublishProcessedDepth(Shared(short_depth), short_depth.size(), 640, 480);
    EXPECT_FALSE(gige.GetXYZ(untouched, width, height, count, 0));
    EXPECT_EQ(again[0], 0.0f);
    // The Z of sample 999, the last one the short image has: even the part that could have been
    // computed is cleared.
    EXPECT_EQ(again[3 * 999 + 2], 0.0f);
    // A complete image makes the cloud work again, so the failure left nothing behind.
    gige.PublishProcessedDepth(Shared(depth), depth.size(), 640, 480);
    EXPECT_TRUE(gige.GetXYZ(untouched, width, height, count, 0));
    gige.Close();

    // Closed: the text, logged once for a run of failures.
    LogCapture closed;
    EXPECT_FALSE(gige.GetXYZ(untouched, width, height, count, 0));
    EXPECT_FALSE(gige.GetXYZ(untouched, width, height, count, 0));
    // The text has two blanks after the device name; the comparison is exact.
    EXPECT_EQ(gige.GetLastError(), "GetXYZ " + gige.DeviceName() + "  device not open");
    EXPECT_EQ(closed.Count(el::Level::Error, "  device not open"), 1);

    // Never opened, so it has no device and no name, and its message differs from that of a closed
    // interface.
    InterfaceGige empty;
    EXPECT_FALSE(empty.GetXYZ(untouched, width, height, count, 0));
    EXPECT_EQ(empty.GetLastError(), "GetXYZ   device is NULL");
    EXPECT_EQ(closed.Count(el::Level::Error, "GetXYZ   device is NULL"), 0) << "the run goes on";
}

// The probe's camera: a 64 x 48 depth stream that the library processes to
// 32 x 24, so the rays are of 32 x 24.  Each row ends one frame differently:
// only the library's own result has the rays' geometry; after a failed step,
// a size error or without the library the published depth is the received
// 64 x 48 image, and no cloud may be made of it.
TEST(GetXYZ, OnlyADepthImageOfTheRayTablesGeometryMakesACloud) {
    struct Row {
        const char* name;
        // Run after the open, so the set-up succeeds in every row and only the frame goes wrong.
        std::function<void(Recorder&)> script;
        bool without_library;
        ZQ_STATE frame_state;
    };
    const Row rows[] = {
        {"processed", [](Recorder&) {}, false, ZQ_SUCCESS},
        {"a step fails", [](Recorder& r) { r.Script("ApplyUndistort3D", 1); }, false, ZQ_E_PROCESS_IMAGE_FAILED},
        {"the result has the received size", [](Recorder& r) { r.ResultShape(0, 48, 64, ZQ_MAT_TYPE_16U, 1); }, false,
         ZQ_E_IMAGE_SIZE_ERROR},
        {"no library", [](Recorder&) {}, true, ZQ_W_LOAD_DATAPROCESSLIB_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder;
        // Size takes width then height, while ResultShape takes rows then columns; both lines say
        // 32 wide and 24 high.
        recorder.Size(0, 32, 24);
        recorder.ResultShape(0, 24, 32, ZQ_MAT_TYPE_16U, 1);
        ProfileCamera camera(Profile::kGeneric);
        HostProcessing(camera);
        camera.Model().WriteRegister(0x10002004, 64);  // the received 3D size
        camera.Model().WriteRegister(0x10002008, 48);
        camera.Model().WriteRegister(0x10000090, 0);          // synchronised frames off: parts delivered one by one
        SetFeature(camera, ZQ_BOOL_ENABLE_3D_AMP_STREAM, 0);  // depth alone goes through the library
        SetFeature(camera, ZQ_BOOL_ENABLE_2D_STREAM, 0);
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        ASSERT_EQ(gige.DepthOutputSize(), std::make_pair(32, 24));
        ASSERT_EQ(gige.XyzFloatCount(), 3u * 32 * 24);
        std::atomic<int> state{1};
        ASSERT_TRUE(gige.RegistCallback(
            [](FrameInfo* frame, void* user) { static_cast<std::atomic<int>*>(user)->store(frame->frame_state); },
            &state));
        row.script(recorder);
        // Created only for the row without a library, and only now, because the open above needed
        // the library to get its 32x24 size.
        std::unique_ptr<ProcessingLibrary> none;
        if (row.without_library) {
            none = std::make_unique<ProcessingLibrary>(nullptr);
        }
        // Every pixel its own depth, so a scrambled cloud would show.
        std::vector<uint16_t> depth(64 * 48);
        for (size_t i = 0; i < depth.size(); ++i) {
            // 64 * 48 samples run from 1000 to 4071, which fits 16 bits without repeating.
            depth[i] = static_cast<uint16_t>(1000 + i);
        }
        DeliverDepthPart(gige, depth, 64, 48);
        EXPECT_EQ(state.load(), row.frame_state);

        const bool made = row.frame_state == ZQ_SUCCESS;
        float* points = nullptr;
        int width = 0;
        int height = 0;
        int count = 0;
        // The pointer query and the saved cloud below must agree with this call: all three refuse
        // a depth image whose geometry is not that of the rays.
        EXPECT_EQ(gige.GetXYZ(points, width, height, count, 0), made);
        void* pointer = nullptr;
        EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &pointer), made ? ZQ_SUCCESS : ZQ_ERROR);
        EXPECT_EQ(gige.SaveXYZ("cloud.ply", 0), made ? ZQ_SUCCESS : ZQ_ERROR);
        EXPECT_EQ(::access("cloud.ply", F_OK) == 0, made) << "a file only of a cloud";
        if (made) {
            EXPECT_EQ(width, 32);
            EXPECT_EQ(height, 24);
            ASSERT_NE(points, nullptr);
            // Two bytes of 0xD0 make one 16-bit sample, 53456. It is the Z of the first point and
            // cannot come from the delivered image, whose values end at 4071.
            EXPECT_EQ(points[2], static_cast<float>(0xD0D0)) << "the library's image, every byte 0xD0";
        }
        ::unlink("cloud.ply");
        gige.Close();
    }
}

TEST(GetXYZ, TheTwoSensorCameraAsksTheLibrary) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the failure line: the process's first and every 20th
    Recorder recorder;
    ProfileCamera camera(Profile::kW9);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_W9), ZQ_SUCCESS);
    const auto size = gige.DepthOutputSize();
    // Widened before multiplying, so the product is not computed in int.
    const size_t pixels = static_cast<size_t>(size.first) * size.second;
    ASSERT_GT(pixels, 0u);
    std::vector<uint16_t> depth(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        depth[i] = static_cast<uint16_t>(i % 4000);
    }
    gige.PublishProcessedDepth(Shared(depth), depth.size(), size.first, size.second);
    recorder.Clear();
    float* points = nullptr;
    int width = 0;
    int height = 0;
    int count = 0;
    ASSERT_TRUE(gige.GetXYZ(points, width, height, count, 0));
    // Rows come before columns in the recorded call. The cloud is made by the library from the
    // published depth image, not from the ray table.
    EXPECT_EQ(recorder.Calls(),
              std::vector<std::string>{"W9GetPointCloud handle=w9 " + std::to_string(size.second) + "x" +
                                       std::to_string(size.first) + " type=2 channels=1 depth_to_z=0 enable=1"});
    ASSERT_EQ(static_cast<size_t>(count), 3 * pixels);
    for (size_t i = 0; i < pixels; i += 101) {
        // The recording library writes the pixel's index as X and its depth as Y. Finding both
        // shows that it was given the right image and that its result was passed on unchanged.
        EXPECT_EQ(points[3 * i], static_cast<float>(i));
        EXPECT_EQ(points[3 * i + 1], static_cast<float>(depth[i]));
    }

    // The same frame's cloud again: handed out as it was made, the library
    // not asked again.
    float* again = nullptr;
    ASSERT_TRUE(gige.GetXYZ(again, width, height, count, 0));
    // The same address, and still a single recorded call: the cloud is kept until a new depth
    // image is published.
    EXPECT_EQ(again, points);
    EXPECT_EQ(recorder.Calls().size(), 1u);

    // Each row below is a new frame's cloud.
    LogCapture logs;
    recorder.Script("W9GetPointCloudShort", 1);
    // Publishing again makes this a new frame. Without it the kept cloud would be returned and the
    // scripted failure never reached.
    gige.PublishProcessedDepth(Shared(depth), depth.size(), size.first, size.second);
    EXPECT_FALSE(gige.GetXYZ(points, width, height, count, 0)) << "a cloud shorter than the buffer";
    recorder.Script("W9GetPointCloudShort", 0);
    recorder.Script("W9GetPointCloud", -2);
    gige.PublishProcessedDepth(Shared(depth), depth.size(), size.first, size.second);
    EXPECT_FALSE(gige.GetXYZ(points, width, height, count, 0));
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + "  [20] W9 GetPointCloud failed iret:-2"));
    // points still leads into the interface's buffer from the first cloud, so this reads what the
    // failed call left there.
    EXPECT_EQ(points[3 * 5 + 1], 0.0f) << "left cleared";
    gige.PublishProcessedDepth(Shared(depth), 10, size.first, size.second);
    // The library would succeed again, so the refusal below can only come from the ten samples
    // published for a full-size image.
    recorder.Script("W9GetPointCloud", 0);
    EXPECT_FALSE(gige.GetXYZ(points, width, height, count, 0)) << "a depth image shorter than the ToF frame";
    gige.Close();
}

// The two-sensor cloud reads the ToF size the refresh writes: an
// application's cloud and a refresh on another thread (a feature write, a
// reconnect) meet only under the depth lock (ThreadSanitizer sees any other
// meeting).
TEST(GetXYZ, TheTwoSensorCloudAndASizeRefreshOnTwoThreads) {
    Recorder recorder;
    ProfileCamera camera(Profile::kW9);
    // A small image: the refresh is then mostly its size reads.
    camera.Model().WriteRegister(0x10002004, 64);
    camera.Model().WriteRegister(0x10002008, 16);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_W9), ZQ_SUCCESS);
    const auto size = gige.DepthOutputSize();
    const size_t pixels = static_cast<size_t>(size.first) * size.second;
    ASSERT_GT(pixels, 0u);
    // Published once and before the threads start; the refreshes do not replace it.
    gige.PublishProcessedDepth(Shared(std::vector<uint16_t>(pixels, 900)), pixels, size.first, size.second);
    std::atomic<bool> done{false};
    std::thread refresh([&] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
        }
        done.store(true);
    });
    int clouds = 0;
    // Runs until the refreshes are done; the upper bound ends the loop even if the flag were never
    // set.
    for (int i = 0; i < 100000 && !done.load(); ++i) {
        float* points = nullptr;
        int width = 0;
        int height = 0;
        int count = 0;
        // A single call may fail without failing the test. What counts is the sum, which must show
        // at the end that clouds were made at all.
        clouds += gige.GetXYZ(points, width, height, count, 0) ? 1 : 0;
    }
    refresh.join();
    EXPECT_GT(clouds, 0);
    gige.Close();
}

// With the real processing library: the camera gives undistortion and depth
// to Z to the host; a plane the emulator renders as radial depth through the
// camera's distorted lens goes through the library's steps on the
// interface's handle (as the frame processing runs them), and its cloud is
// the plane: Z constant, X = d x and Y = d y along the pinhole rays of the
// intrinsics the library reported.
TEST(GetXYZ, APlaneThroughTheRealLibraryIsPlanar) {
    ProcessingLibrary library(ZQ_TEST_DATAPROCESS_PATH);
    // Ends the test at once if the library did not load, because every later step looks up a
    // function in it.
    ASSERT_TRUE(FQAPI::DataProcessLoaded());
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().SetDocument(zqemu::kFuncCapabilityWindow,
                               FuncDocument({{"enable_3d_undistort", 6}, {"enable_3d_distancetoz", 6}}));
    SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
    SetFeature(camera, ZQ_BOOL_ENABLE_3D_UNDISTORT, 1);
    SetFeature(camera, ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 1);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // Depth to Z and undistortion are the host's, and each brings the depth filter: 0x1 + 0x4 +
    // 0x100 = 0x105.
    EXPECT_EQ(gige.process_move_up(),
              FQAPI::kMoveUpDepthToZ | FQAPI::kMoveUpDepthUndistort | FQAPI::kMoveUpDepthFilter);
    ASSERT_EQ(gige.DepthOutputSize(), std::make_pair(640, 480));
    const std::vector<float> record = gige.IntrinsicsRecord();
    for (int i = 4; i < 9; ++i) {
        EXPECT_EQ(record[i], 0.0f) << "undistorted: no distortion left";
    }

    constexpr double kPlane = 1500;
    std::vector<uint16_t> radial =
        zqemu::RenderRadialDepthPlane(Lens(gige.device()->device_info()->TOF_Intr), 640, 480, kPlane);
    // A plane at a fixed Z is farther away along a slanted ray, so the corner must exceed the
    // centre. Otherwise the depth-to-Z step would have nothing to do and the test would prove
    // little.
    ASSERT_GT(radial[0], radial[240 * 640 + 320]) << "radial depth grows towards the corners";
    void* handle = gige.processing_handle();
    ASSERT_NE(handle, nullptr);
    // Passed for the images this frame does not have; its data pointer is null and its sizes are
    // 0.
    const ZqMat empty{0, 0, 0, 1, nullptr, 0};
    const ZqMat source{480, 640, ZQ_MAT_TYPE_16U, 1, radial.data(), 0};
    // decltype takes the function's type from the library's header, so the looked-up address is
    // called with the declared signature.
    ASSERT_EQ(library.Find<decltype(SetSrcImage)>("SetSrcImage")(handle, source, empty, empty), 0);
    // Comes before undistortion, while each pixel still lies where the distorted lens put it.
    ASSERT_EQ(library.Find<decltype(ApplyDepthToZ)>("ApplyDepthToZ")(handle, 0, 0, 0), 0);
    ASSERT_EQ(library.Find<decltype(ApplyUndistort)>("ApplyUndistort")(handle, IMAGE_SELECT_3D), 0);
    ZqMat depth = empty;
    ASSERT_EQ(library.Find<decltype(GetDstImage)>("GetDstImage")(handle, &depth, nullptr, nullptr), 0);
    // The sizes are checked before the data is read, as the loops below index it as 640x480.
    ASSERT_EQ(depth.rows, 480);
    ASSERT_EQ(depth.cols, 640);
    const size_t depth_samples = static_cast<size_t>(depth.rows) * depth.cols;
    gige.PublishProcessedDepth(Shared(static_cast<const uint16_t*>(depth.data), depth_samples), depth_samples,
                               depth.cols, depth.rows);

    float* points = nullptr;
    int width = 0;
    int height = 0;
    int count = 0;
    ASSERT_TRUE(gige.GetXYZ(points, width, height, count, 0));
    // The intrinsics the library reported, not the camera's: after undistortion the pixels follow
    // this pinhole view.
    const float fx = record[0], fy = record[1], cx = record[2], cy = record[3];
    const uint16_t* z = static_cast<const uint16_t*>(depth.data);
    int valid = 0;
    // Leaves out a border of 8 pixels and takes every seventh pixel, 67 rows by 90 columns, 6030
    // in all.
    for (int v = 8; v < 472; v += 7) {
        for (int u = 8; u < 632; u += 7) {
            const size_t i = static_cast<size_t>(v) * 640 + u;
            if (z[i] == 0) {
                continue;  // outside what the undistorted view covers
            }
            ++valid;
            const float* p = points + 3 * i;
            // Two units of depth are allowed for rounding and resampling in the library's steps.
            // An ASSERT, so a wrong plane stops at its first pixel and does not print thousands.
            ASSERT_NEAR(p[2], kPlane, 2.0) << u << "," << v;
            EXPECT_EQ(p[2], static_cast<float>(z[i]));
            // One percent of the coordinate, plus a small constant for pixels near the principal
            // point, where the coordinate and with it the relative tolerance go to zero.
            EXPECT_NEAR(p[0], p[2] * (u - cx) / fx, 1e-2 * std::fabs(p[0]) + 1e-3) << u << "," << v;
            EXPECT_NEAR(p[1], p[2] * (v - cy) / fy, 1e-2 * std::fabs(p[1]) + 1e-3) << u << "," << v;
        }
    }
    // At least about five sixths of the 6030 pixels must have held depth, so an almost empty image
    // cannot pass.
    EXPECT_GT(valid, 5000);
    gige.PublishProcessedDepth(nullptr, 0, 0, 0);
    gige.Close();
}

}  // namespace
