// FQAPI::InterfaceGige's region of interest, special controls, string
// features and camera identity against emulated cameras: the bytes each
// operation leaves on the camera, the dispatch tables with their results,
// and the refusals that touch nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/gige/interface_gige.h"
#include "emulator/camera_documents.h"
#include "emulator/camera_files.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/camera_features.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using namespace gigetest;
using FQAPI::InterfaceGige;
using zqemu::ControlFaultKind;
using zqemu::Profile;
using zqtest::FeatureAddress;
using zqtest::LogCapture;

// These four are memory areas that tests compare byte by byte. The 24 bytes of a relocation pose
// end at 0x1002B1E8, below the odometry area at 0x1002B1F0, so reading one area never picks up
// bytes of the other.
constexpr uint32_t kRelocPose = 0x1002B1D0;
constexpr uint32_t kOdometry = 0x1002B1F0;
constexpr uint32_t kLaserPose = 0x1002C9F0;
constexpr uint32_t kApplicationCommand = 0x1002D5F0;
// This address and the next are registers, handled as single 32-bit values, unlike the byte areas
// above.
constexpr uint32_t kAvoidIoResult = 0x1000701C;
constexpr uint32_t kObstacleModeReg = 0x10000070;

// The interface with the typed operations the controls and strings call
// recorded or answered from the device's cache, so these operations are
// seen on their own.
class Gige : public InterfaceGige {
public:
    // The third argument is ignored, and the device is asked with true instead. A missing device
    // and an id the device does not give both come back as ZQ_E_NOT_SUPPORT with `value` left as
    // it was, so the caller cannot tell the two apart.
    ZQ_STATE GetIntValue(int id, ZqIntValueInfo* value, bool /*from_cache*/) override {
        unsigned int cached = 0;
        if (device() == nullptr || !device()->get_one_param(id, cached, true)) {
            return ZQ_E_NOT_SUPPORT;
        }
        // Just `cur_value` is filled; limits and other members keep what the caller put there. The
        // cast turns a cached value above 0x7FFFFFFF negative.
        value->cur_value = static_cast<int32_t>(cached);
        return ZQ_SUCCESS;
    }
    // Nothing is sent to the camera and the answer is always success, so a test sees which switch
    // a control chose and with what value, free of the rules the real setter may apply.
    ZQ_STATE SetBoolValue(int id, bool value) override {
        bools.emplace_back(id, value);
        return ZQ_SUCCESS;
    }
    // The file list is recorded without being opened, so a test can pass a path that does not
    // exist. The type is kept as an int to be compared with a plain number.
    ZQ_STATE UpLoadFiles(const std::vector<std::string>& files, ZQ_UPLOAD_FILE_TYPE type) override {
        uploads.emplace_back(files, static_cast<int>(type));
        return ZQ_SUCCESS;
    }
    // Calls are kept in the order they came and pile up over the life of the object; a test that
    // runs several cases on one interface has to clear the list between them.
    std::vector<std::pair<int, bool>> bools;
    std::vector<std::pair<std::vector<std::string>, int>> uploads;
};

// A camera of `profile` with register values set before the open, and the
// interface opened on it.
class Opened {
public:
    // The order matters: the identity is changed while the camera is built, the registers are
    // written next, and the interface opens last, so what the open reads already shows them.
    // Writing a register after construction tests something else, a change behind an open
    // interface.
    explicit Opened(Profile profile = Profile::kGeneric, std::vector<std::pair<uint32_t, uint32_t>> registers = {},
                    const std::string& firmware = "", ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5)
        : camera_(profile, [&](zqemu::Identity& id) {
              // An empty `firmware` means "keep the profile's own version", so a test cannot use
              // this parameter to give the camera an empty version.
              if (!firmware.empty()) {
                  id.firmware_version = firmware;
              }
          }) {
        for (const auto& [addr, value] : registers) {
            camera_.Model().WriteRegister(addr, value);
        }
        std::string ip = camera_.CameraIp();
        int port = -1;
        std::string local = camera_.HostIp();
        // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed open is
        // recorded here and the test body still runs with an interface that is not open.
        EXPECT_EQ(gige_.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);
    }
    // The interface is closed while both members are still alive. A test may have called Close
    // itself already, so a second Close has to be harmless.
    ~Opened() { gige_.Close(); }

    Gige& gige() { return gige_; }
    ProfileCamera& camera() { return camera_; }
    zqemu::CameraModel& Model() { return camera_.Model(); }
    // This looks at the camera model directly, not through the interface. A range the model cannot
    // read gives an empty result, which fails a comparison with expected bytes instead of
    // throwing.
    Bytes Memory(uint32_t addr, uint32_t size) { return Model().ReadMemory(addr, size).value_or(Bytes()); }

private:
    // The camera is declared before the interface so that it is built first and destroyed last;
    // swapping the two members would take the camera away from under the interface.
    ProfileCamera camera_;
    Gige gige_;
};

// Taking the record by reference keeps an array's full type: a double[3] gives 24 bytes, where a
// decayed pointer would give the size of a pointer. The bytes are in host order and would include
// padding, so use it on types that have none.
template <typename T>
Bytes BytesOfRecord(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

// --- Region of interest ------------------------------------------------------

// The region's four registers as one request wrote them.
std::vector<uint32_t> WrittenRegion(const std::vector<zqemu::ControlRecord>& requests) {
    // The filter matches on the address of the x offset, the first register of the request.
    // Anything but exactly one such request gives an empty list, so a region sent twice fails the
    // comparison with four expected values.
    const auto lists = Only(requests, kWriteReg, FeatureAddress(ZQ_INT_3D_IMAGE_OFFSET_X));
    if (lists.size() != 1) {
        return {};
    }
    std::vector<uint32_t> values;
    for (size_t i = 0; i < 4; ++i) {
        // The values lie eight bytes apart starting at byte 12, so the loop reads bytes 12, 20, 28
        // and 36. They come out as left, top, right and bottom edge, not as offset and size.
        values.push_back(zqemu_test::Be32(lists[0].bytes, 12 + 8 * i));
    }
    return values;
}

// The profile's depth calibration is on, which excludes a region.
std::vector<std::pair<uint32_t, uint32_t>> RegionAllowed() {
    // With this register left on, SetRoIOffset answers ZQ_E_SETTING_NOT_ALLOWED, so the region
    // tests that expect another outcome start from this list and append their own registers to it.
    return {{FeatureAddress(ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE), 0}};
}

// The camera's limits are asserted first because the expected numbers below depend on them: 640 by
// 480 is what the clipping works against.
TEST(InterfaceGigeRegion, AlignedClippedWrittenAndRefreshed) {
    Opened opened(Profile::kGeneric, RegionAllowed());
    Gige& gige = opened.gige();
    ASSERT_EQ(gige.IntCapabilities().at(ZQ_INT_3D_IMAGE_WIDTH).max_value, 640);
    ASSERT_EQ(gige.IntCapabilities().at(ZQ_INT_3D_IMAGE_HEIGHT).max_value, 480);
    LogCapture log;
    size_t mark = opened.camera().Mark();
    ASSERT_EQ(gige.SetRoIOffset(5, 3, 100, 50, 0), ZQ_SUCCESS);
    // Edges are rounded up to a multiple of 8: 5 and 3 both become 8, 5 + 100 = 105 becomes 112,
    // and 3 + 50 = 53 becomes 56. The far edge comes from the offset as passed; from the rounded
    // one, 8 + 50 = 58 would give 64.
    EXPECT_EQ(WrittenRegion(opened.camera().RequestsSince(mark)), std::vector<uint32_t>({8, 8, 112, 56}));
    // The message shows the edges after rounding, the same four numbers the camera received, not
    // the arguments of the call.
    EXPECT_TRUE(log.Contains(el::Level::Warning, " SetRoIOffset offsetx:8 offsety:8 brx:112 bry:56 bret:1"))
        << log.Dump();
    // The host's sizes are read again after the region.
    EXPECT_FALSE(Only(opened.camera().RequestsSince(mark), kReadReg, FeatureAddress(ZQ_INT_3D_IMAGE_WIDTH)).empty());

    // A width past the limit is clipped, not refused; the last offset is accepted.
    mark = opened.camera().Mark();
    ASSERT_EQ(gige.SetRoIOffset(600, 0, 500, 480, 0), ZQ_SUCCESS);
    // 600 is already a multiple of 8 and stays. The right edge would be 600 + 500 = 1100 and is
    // cut to 640; the bottom edge 0 + 480 meets its limit exactly.
    EXPECT_EQ(WrittenRegion(opened.camera().RequestsSince(mark)), std::vector<uint32_t>({600, 0, 640, 480}));
    mark = opened.camera().Mark();
    ASSERT_EQ(gige.SetRoIOffset(639, 479, 1, 1, 0), ZQ_SUCCESS);
    // The range check looks at the offset before rounding, so 639 passes and then rounds up to
    // 640. The right edge 639 + 1 is 640 as well, and the rows go the same way from 479 to 480.
    EXPECT_EQ(WrittenRegion(opened.camera().RequestsSince(mark)), std::vector<uint32_t>({640, 480, 640, 480}));
}

TEST(InterfaceGigeRegion, RefusalsSendNoRegion) {
    Opened opened(Profile::kGeneric, RegionAllowed());
    Gige& gige = opened.gige();
    struct Case {
        int x, y, w, h, fifth;
        ZQ_STATE result;
    };
    // An offset equal to the limit is refused, as is any negative argument. The row with 5000
    // gives ZQ_E_NOT_SUPPORT because a nonzero fifth argument is judged before the range. The last
    // row asks for the largest int: rounding that up to 8 in 32-bit signed arithmetic before
    // clipping it would overflow. It is also the one row that changes the camera, so it stands
    // last.
    const Case cases[] = {
        {640, 0, 10, 10, 0, ZQ_E_INPUT_ILLEGAL}, {0, 480, 10, 10, 0, ZQ_E_INPUT_ILLEGAL},
        {-1, 0, 10, 10, 0, ZQ_E_INPUT_ILLEGAL},  {0, -8, 10, 10, 0, ZQ_E_INPUT_ILLEGAL},
        {0, 0, -10, 10, 0, ZQ_E_INPUT_ILLEGAL},  {0, 0, 10, -1, 0, ZQ_E_INPUT_ILLEGAL},
        {5000, 0, 10, 10, 1, ZQ_E_NOT_SUPPORT},  {0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0, ZQ_SUCCESS},
    };
    for (const Case& c : cases) {
        // The mark is taken anew for each row, so requests of an earlier row cannot count against
        // this one.
        const size_t mark = opened.camera().Mark();
        EXPECT_EQ(gige.SetRoIOffset(c.x, c.y, c.w, c.h, c.fifth), c.result) << c.x << " " << c.y << " " << c.w;
        if (c.result != ZQ_SUCCESS) {
            EXPECT_TRUE(WrittenRegion(opened.camera().RequestsSince(mark)).empty());
        }
    }
    LogCapture log;
    EXPECT_EQ(gige.SetRoIOffset(640, 3, 100, 50, 0), ZQ_E_INPUT_ILLEGAL);
    // The refusal names the arguments as they were passed, so the y offset shows as 3 and not as
    // the rounded 8, along with the limits they were held against.
    EXPECT_TRUE(log.Contains(el::Level::Error,
                             "{-4} input param illegal, offsetx:640 offsety:3 width:100 height:50 depth_width_max:640 "
                             "depth_height_max:480"))
        << log.Dump();
}

TEST(InterfaceGigeRegion, BinningHalvesTheLimits) {
    auto registers = RegionAllowed();
    // The binning register is set before the open, together with the one that allows a region.
    registers.emplace_back(FeatureAddress(ZQ_INT_3D_BINNING_MODE), 1);
    Opened opened(Profile::kGeneric, registers);
    EXPECT_EQ(opened.gige().SetRoIOffset(320, 0, 8, 8, 0), ZQ_E_INPUT_ILLEGAL);
    const size_t mark = opened.camera().Mark();
    EXPECT_EQ(opened.gige().SetRoIOffset(319, 0, 100, 8, 0), ZQ_SUCCESS);
    // With the width limit halved to 320, the offset 319 is still inside and rounds up to 320, and
    // 319 + 100 = 419 is clipped to 320. The height of 8 is below its limit and needs no rounding.
    EXPECT_EQ(WrittenRegion(opened.camera().RequestsSince(mark)), std::vector<uint32_t>({320, 0, 320, 8}));
}

TEST(InterfaceGigeRegion, TwoSensorCameraIsNotAligned) {
    Opened opened(Profile::kW9, RegionAllowed(), "", ZQ_DEVICE_W9);
    const int width = opened.gige().IntCapabilities().at(ZQ_INT_3D_IMAGE_WIDTH).max_value;
    // The right edge will be 5 + 100 = 105, so the width has to exceed that; otherwise clipping
    // could change the number and hide whether rounding took place.
    ASSERT_GT(width, 105);
    const size_t mark = opened.camera().Mark();
    ASSERT_EQ(opened.gige().SetRoIOffset(5, 3, 100, 50, 0), ZQ_SUCCESS);
    EXPECT_EQ(WrittenRegion(opened.camera().RequestsSince(mark)), std::vector<uint32_t>({5, 3, 105, 53}));
}

// Each block has its own camera, closed at the end of the block, so one excluding state cannot
// leak into the next. The two settings answer ZQ_E_SETTING_NOT_ALLOWED, while a running stream
// answers ZQ_E_FUNCTION_CALL_LOGIC_ERROR, which callers can tell apart.
TEST(InterfaceGigeRegion, CameraStateExcludesARegion) {
    {
        Opened calibrating(Profile::kGeneric);  // the profile's depth calibration is on
        LogCapture log;
        EXPECT_EQ(calibrating.gige().SetRoIOffset(0, 0, 8, 8, 0), ZQ_E_SETTING_NOT_ALLOWED);
        EXPECT_TRUE(log.ContainsText(" please disenable ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE first"));
    }
    {
        auto registers = RegionAllowed();
        registers.emplace_back(FeatureAddress(ZQ_INT_WORK_MODE), 1);
        Opened working(Profile::kGeneric, registers);
        LogCapture log;
        EXPECT_EQ(working.gige().SetRoIOffset(0, 0, 8, 8, 0), ZQ_E_SETTING_NOT_ALLOWED);
        EXPECT_TRUE(log.ContainsText(" switch ZQ_INT_WORK_MODE to KEEP_HEARTBEAT first"));
    }
    {
        Opened streaming(Profile::kGeneric, RegionAllowed());
        // The stream is started on the device object itself, so the refusal has to come from the
        // device's own state and not from a flag set by an interface call.
        ASSERT_EQ(streaming.gige().device()->start_stream(), ZQ_SUCCESS);
        EXPECT_EQ(streaming.gige().SetRoIOffset(0, 0, 8, 8, 0), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
        streaming.gige().device()->stop_stream();
    }
    // An interface that was never opened has no device to ask, and the answer is the one for bad
    // input, not one about the connection.
    Gige never_opened;
    EXPECT_EQ(never_opened.SetRoIOffset(0, 0, 8, 8, 0), ZQ_E_INPUT_ILLEGAL);
}

// --- Special controls ----------------------------------------------------------

std::vector<std::pair<uint32_t, uint32_t>> Mode(uint32_t mode) {
    // In the tests below, mode 3 admits the location keys, modes 1 and 4 admit the obstacle keys,
    // and mode 0 admits neither group.
    return {{FeatureAddress(ZQ_INT_ALGORITHM_MODE), mode}};
}

// Eight bytes of signed time and three doubles make 32 bytes without padding, so the struct can be
// compared with the camera's memory as it lies. Adding a smaller member would bring in padding and
// break those comparisons.
struct StampedPose {
    int64_t timestamp;
    double x, y, theta;
};

// The payload is copied as raw memory, so the caller's layout is the camera's layout: three
// doubles for the relocation pose, a StampedPose for the other two. Negative and fractional
// values, and the time of -7, show that nothing is converted on the way.
TEST(InterfaceGigeControls, PosesAndOdometryGoToTheirAreasByteForByte) {
    Opened opened(Profile::kGeneric, Mode(3));
    Gige& gige = opened.gige();
    double pose[3] = {1.25, -2.5, 0.75};
    ASSERT_EQ(gige.SpecialControl("SetRelocPose", pose), ZQ_SUCCESS);
    EXPECT_EQ(opened.Memory(kRelocPose, 24), BytesOfRecord(pose));
    StampedPose odometry{1234567890123, 3.0, 4.0, -0.5};
    ASSERT_EQ(gige.SpecialControl("SetOdomData", &odometry), ZQ_SUCCESS);
    EXPECT_EQ(opened.Memory(kOdometry, 32), BytesOfRecord(odometry));
    StampedPose laser{-7, 0.125, 0.25, 3.0};
    ASSERT_EQ(gige.SpecialControl("SetLaserPose", &laser), ZQ_SUCCESS);
    EXPECT_EQ(opened.Memory(kLaserPose, 32), BytesOfRecord(laser));
}

TEST(InterfaceGigeControls, LaserDataReachesTheCamera) {
    Opened opened(Profile::kGeneric, Mode(3));
    float values[4] = {1, 2, 3, 4};
    // The record is built by offset: one float at byte 20, the count at byte 36 and the address of
    // the values in the last eight bytes. memcpy is used because a byte array gives no promise of
    // alignment for a float or a pointer.
    uint8_t record[48] = {};
    const float increment = 0.5f;
    // The count is itself a float: 4.0 stands for four values, which makes 16 bytes to fetch
    // through the pointer.
    const float count = 4.0f;
    std::memcpy(record + 20, &increment, 4);
    std::memcpy(record + 36, &count, 4);
    // The record carries an address and not the samples, so `values` has to stay alive until
    // SpecialControl returns.
    float* pointer = values;
    std::memcpy(record + 40, &pointer, 8);
    ASSERT_EQ(opened.gige().SpecialControl("SetLaserData", record), ZQ_SUCCESS);
    ASSERT_EQ(opened.Model().LaserScans().size(), 1u);
    // The camera received the 16 bytes of the samples themselves, which shows that the pointer was
    // followed and not sent along as a number.
    EXPECT_EQ(opened.Model().LaserScans()[0].values, BytesOfRecord(values));
}

TEST(InterfaceGigeControls, KeysNeedTheirAlgorithmMode) {
    Opened opened(Profile::kGeneric, Mode(1));
    Gige& gige = opened.gige();
    double pose[3] = {};
    LogCapture log;
    EXPECT_EQ(gige.SpecialControl("SetRelocPose", pose), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_TRUE(log.ContainsText(
        "{ ZQ_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first,SetRelocPose "
        "current algor_mode:1"))
        << log.Dump();
    EXPECT_EQ(opened.Memory(kRelocPose, 24), Bytes(24, 0));
    // Together with SetRelocPose above, these are the keys bound to the location mode.
    const char* location_keys[] = {
        "SetOdomData",    "SetLaserPose",          "SetLaserData",          "SetMapName",        "EnableBuildMap",
        "EnableLocation", "ImportLocationMapFile", "ExportLocationMapFile", "ExportBuildMapFile"};
    // A zeroed buffer is enough for all of these keys, because the mode is judged before the
    // content: the empty map name it would mean for SetMapName still gives the mode error.
    char payload[64] = {};
    for (const char* key : location_keys) {
        EXPECT_EQ(gige.SpecialControl(key, payload), ZQ_E_FUNCTION_CALL_LOGIC_ERROR) << key;
    }
    // The refusal has to stop the call before it reaches a switch or an upload; a recorded entry
    // here would mean the rule was checked too late.
    EXPECT_TRUE(gige.bools.empty());
    EXPECT_TRUE(gige.uploads.empty());

    // The rule holds the other way round too: the mode that admits the location keys refuses the
    // obstacle keys.
    Opened location(Profile::kGeneric, Mode(3));
    uint32_t io = 0;
    EXPECT_EQ(location.gige().SpecialControl("GetObstacleIO", &io), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    int32_t zone = 1;
    EXPECT_EQ(location.gige().SpecialControl("SetObstacleMode", &zone), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
}

TEST(InterfaceGigeControls, NullPayloadAndUnknownKeys) {
    Opened opened(Profile::kGeneric, Mode(3));
    // The unknown key in this list gives the same result as the known ones, so the null payload is
    // judged before the key is looked up.
    for (const char* key : {"SetRelocPose", "GetObstacleIO", "ApplicationCommand", "NoSuchKey"}) {
        EXPECT_EQ(opened.gige().SpecialControl(key, nullptr), ZQ_E_INPUT_ILLEGAL) << key;
    }
    LogCapture log;
    int payload = 0;
    // A key that differs just in case is unknown, and unknown keys are turned down without a log
    // line, so the result code is the caller's sole hint.
    EXPECT_EQ(opened.gige().SpecialControl("setrelocpose", &payload), ZQ_E_NOT_SUPPORT);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    Gige never_opened;
    EXPECT_EQ(never_opened.SpecialControl("SetRelocPose", &payload), ZQ_E_INPUT_ILLEGAL);
}

// Every key of the table reaches its own row: in algorithm mode 0 each one
// with a mode rule is refused by that rule (an unknown key would be "not
// supported"), the command goes to the camera, and a trigger-time key asks
// for the trigger mode.  Keys match whole and by case.
TEST(InterfaceGigeControls, EveryKeyReachesItsRow) {
    // The rows stand in the order of SpecialControlKeys, since the two lists are compared as whole
    // vectors below. A new key has to be added here at the same position. A null `line` means the
    // log is not checked for that row.
    const struct {
        const char* key;
        ZQ_STATE result;
        const char* line;  // of a rule logged whatever the latch
    } cases[] = {
        {"GetObstacleIO", ZQ_E_FUNCTION_CALL_LOGIC_ERROR, nullptr},
        {"SetObstacleMode", ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
         "set MODE_AVOID_OBSTACLE  or MODE_AVOID_OBSTACLE2 first, SetObstacleMode current algor_mode:0"},
        {"SetRelocPose", ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
         "set MODE_VISION_LOCATION first,SetRelocPose current algor_mode:0"},
        {"SetOdomData", ZQ_E_FUNCTION_CALL_LOGIC_ERROR, nullptr},
        {"SetLaserPose", ZQ_E_FUNCTION_CALL_LOGIC_ERROR, nullptr},
        {"SetLaserData", ZQ_E_FUNCTION_CALL_LOGIC_ERROR, nullptr},
        {"SetMapName", ZQ_E_FUNCTION_CALL_LOGIC_ERROR, "set MODE_VISION_LOCATION first,SetMapName current"},
        {"EnableBuildMap", ZQ_E_FUNCTION_CALL_LOGIC_ERROR, "set MODE_VISION_LOCATION first,EnableBuildMap current"},
        {"EnableLocation", ZQ_E_FUNCTION_CALL_LOGIC_ERROR, "set MODE_VISION_LOCATION first,EnableLocation current"},
        {"ImportLocationMapFile", ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
         "set MODE_VISION_LOCATION first,ImportLocationMapFile current"},
        {"ExportLocationMapFile", ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
         "{ZQ_E_FUNCTION_CALL_LOGIC_ERROR} algorithm not match, set MODE_VISION_LOCATION first,ExportLocationMapFile"},
        {"ExportBuildMapFile", ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
         "{ZQ_E_FUNCTION_CALL_LOGIC_ERROR} algorithm not match, set MODE_VISION_LOCATION first,ExportBuildMapFile"},
        {"ApplicationCommand", ZQ_SUCCESS, nullptr},
        {"SetTriggerFilterTime", ZQ_E_NOT_SUPPORT, "{ ZQ_E_NOT_SUPPORT} not support ZQ_INT_TRIGGER_MODE"},
        {"GetTriggerFilterTime", ZQ_E_NOT_SUPPORT, "{ ZQ_E_NOT_SUPPORT} not support ZQ_INT_TRIGGER_MODE"},
        {"SetTriggerMinPeriod", ZQ_E_NOT_SUPPORT, "{ ZQ_E_NOT_SUPPORT} not support ZQ_INT_TRIGGER_MODE"},
        {"GetTriggerMinPeriod", ZQ_E_NOT_SUPPORT, "{ ZQ_E_NOT_SUPPORT} not support ZQ_INT_TRIGGER_MODE"},
    };
    std::vector<std::string> keys;
    for (const auto& c : cases) {
        keys.emplace_back(c.key);
    }
    EXPECT_EQ(InterfaceGige::SpecialControlKeys(), keys);

    Opened opened(Profile::kGeneric, Mode(0), "1.1.5");  // the command goes to the command area
    Gige& gige = opened.gige();
    for (const auto& c : cases) {
        // The payload is made anew for each row. Its text is an empty JSON object so that
        // ApplicationCommand has something to send, while the refused keys never get as far as
        // reading it.
        char payload[64] = "{}";
        LogCapture log;
        EXPECT_EQ(gige.SpecialControl(c.key, payload), c.result) << c.key;
        // For the trigger-time keys the log line is what proves the row was found: their
        // ZQ_E_NOT_SUPPORT is also the answer for an unknown key, but an unknown key logs nothing.
        if (c.line != nullptr) {
            EXPECT_TRUE(log.ContainsText(c.line)) << c.key << log.Dump();
        }
    }
    EXPECT_EQ(opened.Memory(kApplicationCommand, 2), Bytes({'{', '}'}));
    EXPECT_TRUE(gige.bools.empty());
    EXPECT_TRUE(gige.uploads.empty());
    // These cover an empty key, a trailing space, one letter in another case, a known key with a
    // letter added, and a bare prefix. A lookup by prefix or without regard to case would accept
    // some of them.
    for (const char* unknown : {"", "SetRelocPose ", "GetObstacleIo", "EnableBuildMaps", "Export"}) {
        char payload[64] = {};
        LogCapture log;
        EXPECT_EQ(gige.SpecialControl(unknown, payload), ZQ_E_NOT_SUPPORT) << unknown;
        EXPECT_TRUE(log.Lines().empty()) << unknown << log.Dump();
    }
}

TEST(InterfaceGigeControls, ObstacleInputsAndTheObstacleDocument) {
    Opened opened(Profile::kGeneric, Mode(4));
    // The register is changed after the open, so a value remembered from the open would not match
    // 0x5A; the control has to ask the camera.
    opened.Model().WriteRegister(kAvoidIoResult, 0x5A);
    uint32_t io = 0;
    ASSERT_EQ(opened.gige().SpecialControl("GetObstacleIO", &io), ZQ_SUCCESS);
    EXPECT_EQ(io, 0x5Au);

    const size_t mark = opened.camera().Mark();
    int32_t zone = 1;
    // The control edits one entry of the algorithm document and sends the document back, so the
    // other entries have to survive the round trip.
    ASSERT_EQ(opened.gige().SpecialControl("SetObstacleMode", &zone), ZQ_SUCCESS);
    const std::string document = opened.Model().Document(zqemu::kAlgorithmParamsWindow).value_or("");
    EXPECT_NE(document.find("\"ZoneIndex\":1"), std::string::npos) << document;
    EXPECT_NE(document.find("\"map_name\":\"office\""), std::string::npos) << "the rest is kept: " << document;
    EXPECT_TRUE(Only(opened.camera().RequestsSince(mark), kWriteReg, kObstacleModeReg).empty())
        << "only the two-sensor-less R5 takes the register";

    // An index the document does not offer is refused, and the zone chosen before stays in place
    // on the camera.
    int32_t no_zone = 7;
    EXPECT_EQ(opened.gige().SpecialControl("SetObstacleMode", &no_zone), ZQ_E_INPUT_ILLEGAL);
    EXPECT_NE(opened.Model().Document(zqemu::kAlgorithmParamsWindow).value_or("").find("\"ZoneIndex\":1"),
              std::string::npos);
}

// On this model one call has two effects, the edit of the document and the write of the same
// number to a register; dropping either would leave the two out of step.
TEST(InterfaceGigeControls, ObstacleModeOfTheR5AlsoGoesToItsRegister) {
    Opened opened(Profile::kR5, Mode(1), "", ZQ_DEVICE_R5);
    int32_t zone = 1;
    ASSERT_EQ(opened.gige().SpecialControl("SetObstacleMode", &zone), ZQ_SUCCESS);
    EXPECT_NE(opened.Model().Document(zqemu::kAlgorithmParamsWindow).value_or("").find("\"ZoneIndex\":1"),
              std::string::npos);
    EXPECT_EQ(opened.Model().ReadRegister(kObstacleModeReg), 1u);
}

TEST(InterfaceGigeControls, MapNameMustBeAKnownMap) {
    Opened opened(Profile::kGeneric, Mode(3));
    // The payload is the text itself, not a pointer to a string object. A name outside the
    // camera's known maps is refused as bad input.
    char name[] = "warehouse";
    ASSERT_EQ(opened.gige().SpecialControl("SetMapName", name), ZQ_SUCCESS);
    EXPECT_NE(opened.Model().Document(zqemu::kAlgorithmParamsWindow).value_or("").find("\"map_name\":\"warehouse\""),
              std::string::npos);
    char unknown[] = "attic";
    EXPECT_EQ(opened.gige().SpecialControl("SetMapName", unknown), ZQ_E_INPUT_ILLEGAL);
}

TEST(InterfaceGigeControls, MapSwitchesAndFiles) {
    Opened opened(Profile::kGeneric, Mode(3));
    Gige& gige = opened.gige();
    // The payload of the two switches is the address of a bool, and its value is passed on, unlike
    // the JSON commands below, where naming the command is enough.
    bool on = true;
    bool off = false;
    ASSERT_EQ(gige.SpecialControl("EnableBuildMap", &on), ZQ_SUCCESS);
    ASSERT_EQ(gige.SpecialControl("EnableLocation", &off), ZQ_SUCCESS);
    EXPECT_EQ(gige.bools,
              (std::vector<std::pair<int, bool>>{{ZQ_BOOL_ENABLE_BUILD_MAP, true}, {ZQ_BOOL_ENABLE_LOCATION, false}}));
    char path[] = "maps/site.zip";
    ASSERT_EQ(gige.SpecialControl("ImportLocationMapFile", path), ZQ_SUCCESS);
    ASSERT_EQ(gige.uploads.size(), 1u);
    EXPECT_EQ(gige.uploads[0].first, std::vector<std::string>({"maps/site.zip"}));
    // The path is handed over unchanged as a list of one file, with 11 as its file type. No such
    // file needs to exist, because the upload is recorded and not carried out.
    EXPECT_EQ(gige.uploads[0].second, 11);
}

struct CommandCase {
    const char* name;
    const char* json;
    ZQ_STATE result;
    // The switch calls the command should cause, in order; empty for a command that is refused.
    std::vector<std::pair<int, bool>> bools;
};

TEST(InterfaceGigeControls, ApplicationCommandOnOlderFirmwareRunsTheFirstCommand) {
    Opened opened(Profile::kGeneric, Mode(3), "1.1.48");
    Gige& gige = opened.gige();
    // The value of a command key is not looked at: "StartBuildMap": false still starts, and
    // "EnableLocation": 0 still enables. With two commands in one text, the interface's own order
    // decides and not that of the text: StopBuildMap wins although EnableLocation is written
    // first, and just one command runs. A pose lacking one of its numbers is refused whole.
    const CommandCase cases[] = {
        {"stop", R"({"StopBuildMap": true})", ZQ_SUCCESS, {{ZQ_BOOL_ENABLE_BUILD_MAP, false}}},
        {"start whatever its value", R"({"StartBuildMap": false})", ZQ_SUCCESS, {{ZQ_BOOL_ENABLE_BUILD_MAP, true}}},
        {"first command decides",
         R"({"EnableLocation": 0, "StopBuildMap": 1})",
         ZQ_SUCCESS,
         {{ZQ_BOOL_ENABLE_BUILD_MAP, false}}},
        {"location", R"({"EnableLocation": 0})", ZQ_SUCCESS, {{ZQ_BOOL_ENABLE_LOCATION, true}}},
        {"pose without theta", R"({"SetRelocationPose": true, "x": 1.0, "y": 2.0})", ZQ_E_INPUT_ILLEGAL, {}},
        {"not JSON", R"({"StopBuildMap": tr)", ZQ_E_INPUT_ILLEGAL, {}},
        {"nothing known", R"({"Jump": 1})", ZQ_E_INPUT_ILLEGAL, {}},
    };
    for (const CommandCase& c : cases) {
        // The recorder keeps the calls of earlier rows, so it is emptied before each one.
        gige.bools.clear();
        char text[128] = {};
        // The buffer starts as zeros and the copy leaves out its last byte, so the text ends in a
        // zero whatever its length.
        std::strncpy(text, c.json, sizeof text - 1);
        EXPECT_EQ(gige.SpecialControl("ApplicationCommand", text), c.result) << c.name;
        EXPECT_EQ(gige.bools, c.bools) << c.name;
    }
    LogCapture log;
    char incomplete[] = R"({"SetRelocationPose": true, "x": 1.0, "y": 2.0})";
    EXPECT_EQ(gige.SpecialControl("ApplicationCommand", incomplete), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(log.ContainsText(std::string(" not support, str_input_json:") + incomplete)) << log.Dump();

    char pose[] = R"({"SetRelocationPose": 1, "x": 1.5, "y": -2.0, "theta": 0.25})";
    ASSERT_EQ(gige.SpecialControl("ApplicationCommand", pose), ZQ_SUCCESS);
    const double expected_pose[3] = {1.5, -2.0, 0.25};
    // The JSON route ends in the same 24 bytes that the SetRelocPose key writes from an array.
    EXPECT_EQ(opened.Memory(kRelocPose, 24), BytesOfRecord(expected_pose));
    char odometry[] = R"({"SetOdom": 1, "x": 3.0, "y": 4.0, "theta": -1.0, "timestamp": 99887766})";
    ASSERT_EQ(gige.SpecialControl("ApplicationCommand", odometry), ZQ_SUCCESS);
    // The time comes last in the JSON but first in the record, so the fields are placed by name
    // and not by their order in the text.
    EXPECT_EQ(opened.Memory(kOdometry, 32), BytesOfRecord(StampedPose{99887766, 3.0, 4.0, -1.0}));
    char laser[] = R"({"SetLaserPose": 1, "x": 0.5, "y": 0.25, "theta": 2.0, "timestamp": -5})";
    ASSERT_EQ(gige.SpecialControl("ApplicationCommand", laser), ZQ_SUCCESS);
    EXPECT_EQ(opened.Memory(kLaserPose, 32), BytesOfRecord(StampedPose{-5, 0.5, 0.25, 2.0}));
    EXPECT_EQ(opened.Memory(kApplicationCommand, 8), Bytes(8, 0)) << "nothing went to the command area";
}

TEST(InterfaceGigeControls, ApplicationCommandOnNewerFirmwareGoesToTheCommandArea) {
    // The versions are compared as text, where '5' sorts after '4'. A numeric comparison would put
    // 5 below 49 and send this camera down the older route, so changing the comparison changes
    // which firmware gets which path.
    Opened opened(Profile::kGeneric, Mode(0), "1.1.5");  // "1.1.5" compares above "1.1.49"
    char text[] = R"({"StopBuildMap": true})";
    const size_t mark = opened.camera().Mark();
    // The camera is in algorithm mode 0 here, so this route asks for no particular mode; the JSON
    // is passed on as it stands and not interpreted by the host.
    ASSERT_EQ(opened.gige().SpecialControl("ApplicationCommand", text), ZQ_SUCCESS);
    const std::string json(text);
    EXPECT_EQ(opened.Memory(kApplicationCommand, static_cast<uint32_t>(json.size())), Bytes(json.begin(), json.end()));
    EXPECT_EQ(Only(opened.camera().RequestsSince(mark), kWriteMem, kApplicationCommand).size(), 1u)
        << "answered at once";
    // No switch was called: the host leaves it to the camera to act on StopBuildMap.
    EXPECT_TRUE(opened.gige().bools.empty());
}

TEST(InterfaceGigeControls, TriggerTimesNeedASettableTriggerMode) {
    {
        Opened opened(Profile::kGeneric);  // its capability document has no trigger mode
        // A value that a read would hardly return, so the check after the refusal shows that the
        // caller's variable was left alone.
        uint32_t value = 77;
        EXPECT_EQ(opened.gige().SpecialControl("GetTriggerFilterTime", &value), ZQ_E_NOT_SUPPORT);
        EXPECT_EQ(value, 77u);
    }
    ProfileCamera camera(Profile::kGeneric);
    std::string document = camera.Model().Document(zqemu::kParamCapabilityWindow).value_or("");
    const std::string anchor = R"({"modbus_addr": 5},)";
    // This guards the replace below: with the anchor gone, find would return npos and replace
    // would throw instead of failing with a clear message.
    ASSERT_NE(document.find(anchor), std::string::npos);
    document.replace(document.find(anchor), anchor.size(),
                     anchor + R"({"trigger_mode": {"min": 0, "max": 2, "support": 1}},)");
    // The document has to be replaced before the open, because the open builds the capability
    // table from it.
    camera.Model().SetDocument(zqemu::kParamCapabilityWindow, document);
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_TRIGGER_MIN_PERIOD_TIME), 33);
    Gige gige;
    std::string ip = camera.CameraIp();
    int port = -1;
    std::string local = camera.HostIp();
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5;
    ASSERT_EQ(gige.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);
    // This checks that the edited entry, with "support" at 1, arrived in the table; without it the
    // failures below would point at the trigger keys and not at the setup.
    ASSERT_EQ(gige.IntCapabilities().at(ZQ_INT_TRIGGER_MODE).ext_value, 1);
    uint32_t value = 0;
    ASSERT_EQ(gige.SpecialControl("GetTriggerMinPeriod", &value), ZQ_SUCCESS);
    EXPECT_EQ(value, 33u);
    uint32_t filter = 250;
    ASSERT_EQ(gige.SpecialControl("SetTriggerFilterTime", &filter), ZQ_SUCCESS);
    EXPECT_EQ(camera.Model().ReadRegister(FeatureAddress(ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME)), 250u);
    gige.Close();
}

// --- String features -----------------------------------------------------------

TEST(InterfaceGigeStrings, ReadsFollowTheirTable) {
    Opened opened(Profile::kGeneric, Mode(0));
    Gige& gige = opened.gige();
    char* text = nullptr;
    // The interface hands out a pointer to text it keeps itself, so the caller copies or compares
    // the text and does not free it.
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_DEVICE_VERSION, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), gige.device()->device_info()->firmware_version);
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_FILTER_PARAMS_INNER, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), gige.FilterText());
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_CUSTOM_ID, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), "CUSTOM-" + opened.camera().Model().GetIdentity().serial_number);
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_DEVICE_OS_VERSION, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), zqemu::document_data::kOsVersionText);

    LogCapture log;
    char* untouched = nullptr;
    // The casts give the list one type, since 4999 is a plain int and belongs to no enumerator. It
    // stands for an id that is not in the table.
    for (int id : {int(ZQ_STRING_DEVICE_LOG_NAME), int(ZQ_STRING_APP_ALGOR_LOG_NAME), 4999}) {
        EXPECT_EQ(gige.GetStringValue(id, &untouched), ZQ_E_NOT_SUPPORT) << id;
    }
    EXPECT_EQ(log.Count(el::Level::Warning, "{ ZQ_E_NOT_SUPPORT } not support get "), 3);
    // These ids are known but tied to a running algorithm, so in mode 0 they answer with a logic
    // error, which a change of mode can cure, and not with "not supported".
    for (int id : {ZQ_STRING_ALGORITHM_PARAMS, ZQ_STRING_ALGORITHM_VERSION, ZQ_STRING_LOCATION_MAP_NAME}) {
        EXPECT_EQ(gige.GetStringValue(id, &untouched), ZQ_E_FUNCTION_CALL_LOGIC_ERROR) << id;
    }
    EXPECT_EQ(log.Count(el::Level::Error, " current algor has close, please switch ZQ_INT_ALGORITHM_MODE first "), 3);
    // All six refused reads shared this pointer, so one check covers them: a refusal does not
    // write to the caller's pointer.
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(gige.GetStringValue(ZQ_STRING_DEVICE_VERSION, nullptr), ZQ_E_INPUT_ILLEGAL);
}

// A custom-id read the camera does not answer fails, and the text handed
// out by the read before stays whole for the thread still reading it.
TEST(InterfaceGigeStrings, ACustomIdReadTheCameraDoesNotAnswerFails) {
    constexpr uint32_t kCustomIdArea = 0x1007C000;
    Opened opened(Profile::kGeneric, Mode(0));
    Gige& gige = opened.gige();
    char* text = nullptr;
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_CUSTOM_ID, &text), ZQ_SUCCESS);
    const std::string expected = "CUSTOM-" + opened.camera().Model().GetIdentity().serial_number;
    ASSERT_EQ(std::string(text), expected);
    opened.camera().AddFault(kReadMem, kCustomIdArea, ControlFaultKind::kStatus, 0x8FFF, 1000);
    char* again = nullptr;
    EXPECT_EQ(gige.GetStringValue(ZQ_STRING_CUSTOM_ID, &again), ZQ_E_NETWORK_ERROR);
    // The caller's pointer stays null, so the old text cannot be mistaken for the result of the
    // failed read.
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(std::string(text), expected);
}

TEST(InterfaceGigeStrings, AlgorithmTextsComeFromTheirWindows) {
    Opened opened(Profile::kGeneric, Mode(3));
    // Mode 3 is needed for all three ids, which mode 0 refuses.
    char* text = nullptr;
    ASSERT_EQ(opened.gige().GetStringValue(ZQ_STRING_ALGORITHM_PARAMS, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), zqemu::document_data::kAlgorithmParams);
    ASSERT_EQ(opened.gige().GetStringValue(ZQ_STRING_LOCATION_MAP_NAME, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), zqemu::document_data::kMapNames);
    ASSERT_EQ(opened.gige().GetStringValue(ZQ_STRING_ALGORITHM_VERSION, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), zqemu::document_data::kAlgorithmVersionText);
    // A failed camera read keeps the text of the last one.
    opened.Model().EditKnobs([](zqemu::Knobs& k) { k.control.failing_document_reads.insert(zqemu::kMapNameWindow); });
    ASSERT_EQ(opened.gige().GetStringValue(ZQ_STRING_LOCATION_MAP_NAME, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), zqemu::document_data::kMapNames);
}

TEST(InterfaceGigeStrings, EmptyOsVersionIsWarnedTwice) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the process's first two
    Opened opened;
    // The text is emptied after the open, so the failure belongs to this read and not to the
    // opening of the camera.
    opened.Model().SetDocument(zqemu::kOsVersionWindow, "");
    LogCapture log;
    char* text = nullptr;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(opened.gige().GetStringValue(ZQ_STRING_DEVICE_OS_VERSION, &text), ZQ_E_GET_DEVICEINFO_ERROR);
    }
    // Four reads fail, but just two are logged: the count limits the log lines and not the errors,
    // which the caller gets every time. The counter belongs to the process, so another test that
    // met this warning first would upset the number.
    EXPECT_EQ(log.Count(el::Level::Warning, " get device's os image version empty "), 2);
}

TEST(InterfaceGigeStrings, CustomIdNeedsItsFunctionEntry) {
    ProfileCamera camera(Profile::kGeneric);
    std::string functions = camera.Model().Document(zqemu::kFuncCapabilityWindow).value_or("");
    // The whole entry with its trailing comma is removed, which keeps the rest of the list valid
    // JSON. This happens before the open, where the function table is loaded.
    const std::string entry = R"({"enable_custom_id": 1},)";
    ASSERT_NE(functions.find(entry), std::string::npos);
    functions.erase(functions.find(entry), entry.size());
    camera.Model().SetDocument(zqemu::kFuncCapabilityWindow, functions);
    Gige gige;
    std::string ip = camera.CameraIp();
    int port = -1;
    std::string local = camera.HostIp();
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5;
    ASSERT_EQ(gige.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);
    LogCapture log;
    char* text = nullptr;
    EXPECT_EQ(gige.GetStringValue(ZQ_STRING_CUSTOM_ID, &text), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(gige.SetStringValue(ZQ_STRING_CUSTOM_ID, "id"), ZQ_E_NOT_SUPPORT);
    // One line comes from the read and one from the write, so both go by the same capability
    // entry.
    EXPECT_EQ(log.Count(el::Level::Warning, " not support this type:ZQ_STRING_CUSTOM_ID"), 2) << log.Dump();
    gige.Close();
}

TEST(InterfaceGigeStrings, WritesFollowTheirTable) {
    Opened opened(Profile::kGeneric, Mode(0));
    Gige& gige = opened.gige();
    // A null text is judged before the id, so even the unknown 4999 gives the input error and not
    // ZQ_E_NOT_SUPPORT.
    for (int id : {int(ZQ_STRING_CUSTOM_ID), int(ZQ_STRING_FILTER_PARAMS), int(ZQ_STRING_FIRMWARE_NAME), 4999}) {
        EXPECT_EQ(gige.SetStringValue(id, nullptr), ZQ_E_INPUT_ILLEGAL) << id;
    }
    // The custom id: 128 bytes fit its area, 129 are refused with nothing written.
    const std::string full(128, 'q');
    ASSERT_EQ(gige.SetStringValue(ZQ_STRING_CUSTOM_ID, full.c_str()), ZQ_SUCCESS);
    char* text = nullptr;
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_CUSTOM_ID, &text), ZQ_SUCCESS);
    // A text that fills the area leaves no room for a closing zero, so the read has to stop at the
    // size of the area and end the text itself.
    EXPECT_EQ(std::string(text), full);
    const size_t mark = opened.camera().Mark();
    EXPECT_EQ(gige.SetStringValue(ZQ_STRING_CUSTOM_ID, (full + "q").c_str()), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(Only(opened.camera().RequestsSince(mark), kWriteMem).empty());

    LogCapture log;
    EXPECT_EQ(gige.SetStringValue(ZQ_STRING_ALGORITHM_PARAMS, R"({"a": 1})"), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_TRUE(log.ContainsText(" please set ZQ_INT_ALGORITHM_MODE first ZQ_STRING_ALGORITHM_PARAMS"));
    // The version can be read but not written, so this is refused by its kind; the document above
    // was refused just because of the mode.
    EXPECT_EQ(gige.SetStringValue(ZQ_STRING_ALGORITHM_VERSION, "x"), ZQ_E_NOT_SUPPORT);
    EXPECT_TRUE(log.ContainsText("{ ZQ_E_NOT_SUPPORT} not support ZQ_STRING_ALGORITHM_VERSION")) << log.Dump();
}

TEST(InterfaceGigeStrings, AlgorithmDocumentIsSentInAlgorithmMode) {
    Opened opened(Profile::kGeneric, Mode(3));
    const std::string document = R"({"map_name": "warehouse", "ZoneIndex": 1})";
    ASSERT_EQ(opened.gige().SetStringValue(ZQ_STRING_ALGORITHM_PARAMS, document.c_str()), ZQ_SUCCESS);
    EXPECT_EQ(opened.Model().Document(zqemu::kAlgorithmParamsWindow), document);
    // Text that is not JSON is turned down on the host, and the camera keeps the document sent
    // before.
    EXPECT_EQ(opened.gige().SetStringValue(ZQ_STRING_ALGORITHM_PARAMS, "{not json"), ZQ_ERROR);
    EXPECT_EQ(opened.Model().Document(zqemu::kAlgorithmParamsWindow), document);
}

TEST(InterfaceGigeStrings, FilterDocumentIsTidiedSentAndKept) {
    Opened opened;
    Gige& gige = opened.gige();
    const size_t mark = opened.camera().Mark();
    // This is valid JSON but not a whole filter document, so the refusal concerns its structure,
    // and no part of it is sent.
    EXPECT_EQ(gige.SetStringValue(ZQ_STRING_FILTER_PARAMS, R"({"filter_simple": {"filter_level": 1}})"),
              ZQ_E_FILE_INVALID);
    EXPECT_TRUE(Only(opened.camera().RequestsSince(mark), kWriteMem, zqemu::kFilterWindow).empty());

    std::string document = gige.FilterText();
    ASSERT_FALSE(document.empty());
    ASSERT_EQ(gige.SetStringValue(ZQ_STRING_FILTER_PARAMS_INNER, document.c_str()), ZQ_SUCCESS);
    // The document is taken from the camera because tidying may change the text on its way;
    // comparing the later read with the input could fail for spacing alone.
    const std::string sent = opened.Model().Document(zqemu::kFilterWindow).value_or("");
    ASSERT_FALSE(sent.empty());
    char* text = nullptr;
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_FILTER_PARAMS_INNER, &text), ZQ_SUCCESS);
    EXPECT_EQ(std::string(text), sent) << "the read gives the document the write sent";
    ASSERT_EQ(gige.GetStringValue(ZQ_STRING_FILTER_PARAMS, &text), ZQ_SUCCESS);
    EXPECT_NE(std::string(text).find("filter_func"), std::string::npos) << text;
}

// A text handed out stays where it is while its feature keeps its value: the
// reconnect's refresh reads the documents and loads the tables again, and a
// write may send the text it already holds.
TEST(InterfaceGigeStrings, HandedOutTextsOutliveARefreshThatChangesNothing) {
    Opened opened(Profile::kGeneric, Mode(3));
    Gige& gige = opened.gige();
    const int ids[] = {ZQ_STRING_FILTER_PARAMS_INNER, ZQ_STRING_FILTER_PARAMS, ZQ_STRING_ALGORITHM_PARAMS};
    char* before[3] = {};
    std::string texts[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(gige.GetStringValue(ids[i], &before[i]), ZQ_SUCCESS) << ids[i];
        texts[i] = before[i];
        // A common string implementation keeps up to 15 characters inside the object. Such a short
        // text could stay at the same address even after being assigned anew, and the pointer
        // comparison below would prove nothing.
        ASSERT_GT(texts[i].size(), 15u) << "a text kept outside the string object itself";
    }
    ASSERT_EQ(gige.update_deviceinfo(), ZQ_SUCCESS);
    // Writing the value already held has to leave the stored string alone; assigning it again
    // could move the text and leave earlier callers with a dangling pointer.
    ASSERT_EQ(gige.SetStringValue(ZQ_STRING_FILTER_PARAMS_INNER, texts[0].c_str()), ZQ_SUCCESS);
    ASSERT_EQ(gige.SetStringValue(ZQ_STRING_ALGORITHM_PARAMS, texts[2].c_str()), ZQ_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        char* after = nullptr;
        ASSERT_EQ(gige.GetStringValue(ids[i], &after), ZQ_SUCCESS) << ids[i];
        // The addresses are compared before the old text is read, and a mismatch ends the test, so
        // the next line does not read memory that may have been freed.
        ASSERT_EQ(after, before[i]) << ids[i] << ": the text handed out was freed";
        EXPECT_EQ(std::string(before[i]), texts[i]) << ids[i];
    }
}

TEST(InterfaceGigeStrings, ImportIsRefusedWhileStreaming) {
    Opened opened;
    ASSERT_EQ(opened.gige().device()->start_stream(), ZQ_SUCCESS);
    LogCapture log;
    // The test creates no such file, and the result is still the logic error: the stream is
    // checked before the file is looked at.
    EXPECT_EQ(opened.gige().SetStringValue(ZQ_STRING_IMPORT_PARAMS_FROM_FILE, "params.json"),
              ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_TRUE(log.ContainsText(" stop stream first "));
    opened.gige().device()->stop_stream();
}

// --- Camera identity -------------------------------------------------------------

TEST(InterfaceGigeIdentity, SetCameraInfoWritesWhatIsGiven) {
    Opened opened;
    Gige& gige = opened.gige();
    size_t mark = opened.camera().Mark();
    EXPECT_EQ(gige.SetCameraInfo("", "", "", "", "", ""), ZQ_SUCCESS);
    EXPECT_TRUE(opened.camera().RequestsSince(mark).empty());

    // An IP and mask without a gateway leave the network settings alone.
    EXPECT_EQ(gige.SetCameraInfo("10.5.5.5", "255.255.255.0", "", "025a51a0ff0e", "", ""), ZQ_SUCCESS);
    auto writes = opened.Model().IdentityWrites();
    // Three network values belong together: with the gateway empty, neither the address nor the
    // mask is written, and the call still succeeds on the strength of the MAC alone.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].what, "mac");

    EXPECT_EQ(gige.SetCameraInfo("10.5.5.5", "255.255.255.0", "10.5.5.1", "", "SN-NEXT", "ZQ01AB0000001234"),
              ZQ_SUCCESS);
    writes = opened.Model().IdentityWrites();
    // The camera's list keeps growing: entry 0 is the MAC from the call before, 1 is the address,
    // 4 the serial number and 5 the last text, which leaves 2 and 3 for the mask and the gateway.
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[1].what, "ip");
    EXPECT_EQ(writes[1].text, "10.5.5.5");
    EXPECT_EQ(writes[4].what, "sn");
    EXPECT_EQ(writes[5].text, "ZQ01AB0000001234");

    // A text longer than its area: refused before anything is written.
    mark = opened.camera().Mark();
    // The address, mask and gateway here are usable, yet they are not sent either: lengths are
    // checked for the whole call first, so an overlong serial number cannot leave a camera half
    // changed.
    EXPECT_EQ(gige.SetCameraInfo("10.5.5.6", "255.255.255.0", "10.5.5.1", "", "SERIAL-TOO-LONG-17", ""),
              ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(opened.camera().RequestsSince(mark).empty());
    // The host's own address: the network step fails, the identity step still runs.
    EXPECT_EQ(gige.SetCameraInfo(opened.camera().HostIp(), "255.255.255.0", "10.5.5.1", "", "SN-AGAIN", ""), ZQ_ERROR);
    // The error of the network step is still returned, so ZQ_ERROR from this call does not mean
    // that nothing was written.
    EXPECT_EQ(opened.Model().IdentityWrites().back().text, "SN-AGAIN");
}

TEST(InterfaceGigeIdentity, SetCameraInfoNeedsAnOpenDevice) {
    Gige never_opened;
    EXPECT_EQ(never_opened.SetCameraInfo("10.1.1.1", "255.0.0.0", "10.0.0.1", "", "", ""), ZQ_E_INPUT_ILLEGAL);
    Opened opened;
    // A closed interface answers ZQ_E_DEVICE_NOT_CONNECTED, while one that was never opened
    // answers ZQ_E_INPUT_ILLEGAL; code that tells the states apart relies on the difference.
    opened.gige().Close();
    const size_t mark = opened.camera().Mark();
    EXPECT_EQ(opened.gige().SetCameraInfo("10.1.1.1", "255.0.0.0", "10.0.0.1", "", "SN", ""),
              ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(opened.camera().RequestsSince(mark).empty());
}

TEST(InterfaceGigeStrings, ExportDownloadAndImportGoThroughTheFileChannel) {
    ProfileCamera camera(Profile::kGeneric);
    // The camera needs its files before the download below can ask for one.
    zqemu::ApplyCameraFiles(camera.Model(), zqemu::LocationMapForm::kPlain);
    Gige gige;
    std::string ip = camera.CameraIp();
    int port = -1;
    std::string local = camera.HostIp();
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5;
    ASSERT_EQ(gige.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);

    // The export asks the camera for file type 15 (its registers).
    ASSERT_EQ(gige.SetStringValue(ZQ_STRING_EXPORT_PARAMS_TO_FILE, "exported"), ZQ_SUCCESS);
    // The name was given without an extension; the export adds ".bin" itself and writes to the
    // working directory.
    std::ifstream exported("exported.bin", std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named `text` and not a string.
    const std::string text((std::istreambuf_iterator<char>(exported)), std::istreambuf_iterator<char>());
    EXPECT_EQ(zqemu::ParseParameterFile(Bytes(text.begin(), text.end())).at(0x10000058),
              *camera.Model().ReadRegister(0x10000058));
    // A camera file by its own id.
    ASSERT_EQ(gige.SetStringValue(ZQ_STRING_APD_CALIB_NAME, "calib"), ZQ_SUCCESS);
    // The extension depends on the kind of file: this id yields ".csv" where the export gave
    // ".bin".
    EXPECT_TRUE(FileExists("calib.csv"));

    // The import goes as file type 14 and the camera takes its registers.
    {
        // The block closes the stream, which flushes the line to disk before the import opens the
        // file.
        std::ofstream params("params.bin");
        // Each line of a parameter file is a register address in hexadecimal, an equals sign and
        // the value in decimal; 77 is read back from that register below.
        params << "0x10000200=77\n";
    }
    ASSERT_EQ(gige.SetStringValue(ZQ_STRING_IMPORT_PARAMS_FROM_FILE, "params.bin"), ZQ_SUCCESS);
    EXPECT_EQ(camera.Model().ReadRegister(0x10000200), 77u);
    ASSERT_TRUE(camera.Model().LastUpload(14));
    gige.Close();
}

}  // namespace
