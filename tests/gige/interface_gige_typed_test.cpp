// FQAPI::InterfaceGige's typed reads and writes by feature id against an
// emulated camera: what the capability tables allow, the result of each
// refused precondition (one table per family of results), the filter
// document that the filter ids edit instead of a register, the stop-stream
// list, and the pointer reads before and after the first frame.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api/gige/interface_gige.h"
#include "emulator/camera_documents.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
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

// The tests call the interface's typed getters and setters and check three things: the result, the
// caller's output and the traffic that reached the emulated camera. Capability entries are often
// replaced first, so that the check under test is the one that decides. Registers are changed
// directly in the emulator, which the interface's cache does not notice until a live read. Refused
// writes are given as rows to RunWriteRows, which opens a new camera for each and looks for
// register writes made after a mark.
constexpr uint32_t kStartStream = 0x10000000;

// Support value 0 means unsupported and 3 means settable only; the other values can be read. A
// double takes the integer, float and function tables' values alike, and small whole numbers
// compare exactly in it.
bool Readable(double support) { return support != 0.0 && support != 3.0; }

// Walks the tables the camera's own documents produced, so the expected answer for each id comes
// from its record and not from a list kept here.
TEST(InterfaceGigeReads, EveryTableEntryAnswersByItsSupportValue) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    int refused = 0;
    for (const auto& [id, record] : gige.IntCapabilities()) {
        SCOPED_TRACE(id);
        ZqIntValueInfo info{};
        // The last argument chooses the source: false asks the camera, true takes the cached
        // value.
        const ZQ_STATE result = gige.GetIntValue(id, &info, false);
        if (!Readable(record.ext_value)) {
            EXPECT_EQ(result, ZQ_E_NOT_SUPPORT);
            ++refused;
            continue;
        }
        EXPECT_EQ(result, ZQ_SUCCESS);
        // Only the fields that a live read leaves alone are compared. The current value follows
        // the camera, and the maximum can move too, as the 3D width's does with binning.
        EXPECT_EQ(info.is_enable, record.is_enable);
        EXPECT_EQ(info.min_value, record.min_value);
        EXPECT_EQ(info.ext_value, record.ext_value);
    }
    // Without an unreadable entry the refusal branch above would never run and the loop would
    // prove only half of the rule.
    EXPECT_GT(refused, 0);  // the camera's document has settable-only and unsupported entries
    for (const auto& [id, record] : gige.FloatCapabilities()) {
        ZqFloatValueInfo info{};
        EXPECT_EQ(gige.GetFloatValue(id, &info, false), Readable(record.ext_value) ? ZQ_SUCCESS : ZQ_E_NOT_SUPPORT)
            << id;
    }
    for (const auto& [id, support] : gige.FuncCapabilities()) {
        // The function table mixes switches with commands, and only ids 3000 to 3999 are switches
        // that GetBoolValue answers for.
        if (id < 3000 || id > 3999) {
            continue;
        }
        bool flag = false;
        const ZQ_STATE result = gige.GetBoolValue(id, &flag, false);
        if (!Readable(support)) {
            EXPECT_EQ(result, ZQ_E_NOT_SUPPORT) << id;
        } else {
            // A weaker check than for integers: a readable switch may still fail for another
            // reason, so only the table's refusal is ruled out.
            EXPECT_NE(result, ZQ_E_NOT_SUPPORT) << id;
        }
    }
    // Ids the tables do not list, and null outputs.
    ZqIntValueInfo info{};
    ZqFloatValueInfo finfo{};
    bool flag = false;
    LogCapture log;
    EXPECT_EQ(gige.GetIntValue(1999, &info, false), ZQ_E_NOT_SUPPORT);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "} not support "));
    EXPECT_EQ(gige.GetFloatValue(2999, &finfo, false), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(gige.GetBoolValue(3999, &flag, false), ZQ_E_NOT_SUPPORT);
    // A listed, readable id is used with each null output, so the refusal is due to the pointer
    // and not to the table.
    EXPECT_EQ(gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, nullptr, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(gige.GetFloatValue(ZQ_FLOAT_3D_DEPTH_FPS, nullptr, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(gige.GetBoolValue(ZQ_BOOL_CONNECT_STATE, nullptr, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(
        log.Contains(el::Level::Error, "{-4} GetIntValue " + gige.DeviceName() + " input int data_val is NULL"));
    gige.Close();
}

// One camera serves all the steps, so their order matters: the frame rate and the first connect
// state are read before Start, and the last connect state after it.
TEST(InterfaceGigeReads, LiveValues) {
    ProfileCamera camera(Profile::kGeneric);
    ConfigureSmallStreams(camera.Model());
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    LogCapture log;

    // A register value read live, and from the cache.
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_FIRST_EXPOSURE), 777);
    ZqIntValueInfo info{};
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 777);
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_FIRST_EXPOSURE), 778);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, true), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 777);

    // The 3D width: the pipeline's output width, the maximum by binning.
    gige.put_int_capability(ZQ_INT_3D_IMAGE_WIDTH, 0, 640, 0, true);
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_3D_BINNING_MODE), 2);
    // This live read puts the new mode into the cache before the width is asked for; the
    // emulator's register alone would not have told the interface.
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_3D_BINNING_MODE, &info, false), ZQ_SUCCESS);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_3D_IMAGE_WIDTH, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.max_value, 160);
    EXPECT_EQ(info.cur_value, gige.DepthOutputSize().first);
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_3D_BINNING_MODE), 0);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_3D_BINNING_MODE, &info, false), ZQ_SUCCESS);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_3D_IMAGE_WIDTH, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.max_value, 640);

    // The parameter group to load answers with the one saved.
    gige.put_int_capability(ZQ_INT_LOAD_PARAMS_GROUP, 0, 9, 0, true);
    // Only the save register is given the 3. The load entry was just set up with a current value
    // of 0, so a 3 in the answer must have come from the other register.
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_SAVE_PARAMS_GROUP), 3);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_LOAD_PARAMS_GROUP, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 3);

    // The link speed is logged when it changes from the one the process
    // logged last.
    gige.put_int_capability(ZQ_INT_LINK_SPEED, 0, 10000, 0, true);
    // Going through 100 first makes 1000 a change whatever an earlier test in this process logged
    // last. The second read of 1000 is no change, hence the single line.
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_LINK_SPEED), 100);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_LINK_SPEED, &info, false), ZQ_SUCCESS);
    camera.Model().WriteRegister(FeatureAddress(ZQ_INT_LINK_SPEED), 1000);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_LINK_SPEED, &info, false), ZQ_SUCCESS);
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_LINK_SPEED, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(log.Count(el::Level::Warning, " success, value:1000"), 1);

    // Frame rates while not streaming: 1e-5, kept in the map.
    gige.put_float_capability(ZQ_FLOAT_3D_DEPTH_FPS, 0.0f, 100.0f, 5.0f, true);
    ZqFloatValueInfo finfo{};
    ASSERT_EQ(gige.GetFloatValue(ZQ_FLOAT_3D_DEPTH_FPS, &finfo, false), ZQ_SUCCESS);
    EXPECT_FLOAT_EQ(finfo.cur_value, 0.00001f);
    EXPECT_FLOAT_EQ(gige.FloatCapabilities().at(ZQ_FLOAT_3D_DEPTH_FPS).cur_value, 0.00001f);

    // Connect state: connected and streaming.
    bool flag = true;
    ASSERT_EQ(gige.GetBoolValue(ZQ_BOOL_CONNECT_STATE, &flag, false), ZQ_SUCCESS);
    EXPECT_FALSE(flag);
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    ASSERT_EQ(gige.GetBoolValue(ZQ_BOOL_CONNECT_STATE, &flag, false), ZQ_SUCCESS);
    EXPECT_TRUE(flag);
    gige.Close();
}

// Older firmware reports its sizes only while streaming: the read starts
// the stream first, and a start that fails gives -20 and no record.
TEST(InterfaceGigeReads, SizesOfOlderFirmwareStartTheStream) {
    // Firmware recent enough to stream, too old to report its sizes in advance.
    ProfileCamera camera(Profile::kGeneric, [](zqemu::Identity& id) { id.firmware_version = "1.0.2.5_230310"; });
    ConfigureSmallStreams(camera.Model());
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // The test depends on the firmware chosen above falling on the older side; if that limit
    // moves, it stops here instead of passing for the wrong reason.
    ASSERT_FALSE(gige.device()->get_dev_flags().image_size_preread);
    gige.put_int_capability(ZQ_INT_RAW_WIDTH, 0, 640, 0, true);
    // The fault hits a single request, so the first read's start fails and the second read's start
    // goes through without further setup.
    camera.AddFault(kWriteReg, kStartStream, ControlFaultKind::kStatus, 0x8006, 1);
    ZqIntValueInfo info{};
    // A value that no width can have, to show that the failed read does not write to the caller's
    // record.
    info.cur_value = -7;
    EXPECT_EQ(gige.GetIntValue(ZQ_INT_RAW_WIDTH, &info, false), ZQ_E_ENABLE_ANYSTREAM_FAILED);
    EXPECT_EQ(info.cur_value, -7);
    EXPECT_FALSE(gige.IsStarted());
    EXPECT_EQ(gige.GetIntValue(ZQ_INT_RAW_WIDTH, &info, false), ZQ_SUCCESS);
    // The read has a lasting side effect: the stream it started keeps running after it returns.
    EXPECT_TRUE(gige.IsStarted());
    gige.Close();
}

// A live read the camera does not answer (no reply, or an error status) is
// a failure: neither 0 nor the value the cache held before is reported, and
// the caller's record stays as it was.
TEST(InterfaceGigeReads, AReadTheCameraDoesNotAnswerFails) {
    struct Unanswered {
        const char* name;
        int id;
        // Differs from id where a feature is answered from another's register: the group to load
        // is read from the saved group's, so the fault has to go there.
        int read;  // the feature whose register is asked
        ControlFaultKind fault;
    };
    constexpr uint32_t kGenericError = 0x8FFF;
    const Unanswered cases[] = {
        {"exposure, no reply", ZQ_INT_FIRST_EXPOSURE, ZQ_INT_FIRST_EXPOSURE, ControlFaultKind::kNoReply},
        {"exposure, an error status", ZQ_INT_FIRST_EXPOSURE, ZQ_INT_FIRST_EXPOSURE, ControlFaultKind::kStatus},
        {"group to load, read as the saved group", ZQ_INT_LOAD_PARAMS_GROUP, ZQ_INT_SAVE_PARAMS_GROUP,
         ControlFaultKind::kStatus},
    };
    for (const Unanswered& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileCamera camera(Profile::kGeneric);
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        // The wide range admits 321 for each feature, whatever limits the camera's document gave
        // it.
        gige.put_int_capability(c.id, 0, 0xFFFF, 0, true);
        // A successful read comes first, to fill the cache. If the failing read fell back to the
        // cache, it would report 321 with success and the test would catch it.
        camera.Model().WriteRegister(FeatureAddress(c.read), 321);
        ZqIntValueInfo info{};
        ASSERT_EQ(gige.GetIntValue(c.id, &info, false), ZQ_SUCCESS);
        ASSERT_EQ(info.cur_value, 321);  // now in the cache too

        // Only the error-status fault carries a status; for a camera that does not reply there is
        // none to send.
        const uint32_t status = c.fault == ControlFaultKind::kStatus ? kGenericError : 0;
        // The fault lasts for 1000 requests, so the interface cannot get past it by asking again.
        camera.AddFault(kReadReg, FeatureAddress(c.read), c.fault, status, 1000);
        ZqIntValueInfo untouched{};
        untouched.cur_value = -7;
        untouched.max_value = -8;
        EXPECT_EQ(gige.GetIntValue(c.id, &untouched, false), ZQ_E_NETWORK_ERROR);
        EXPECT_EQ(untouched.cur_value, -7);
        EXPECT_EQ(untouched.max_value, -8);
        // The cache still answers a read asked of it.
        ASSERT_EQ(gige.GetIntValue(c.id, &info, true), ZQ_SUCCESS);
        EXPECT_EQ(info.cur_value, 321);
        gige.Close();
    }
}

// A start on firmware this old is refused by the interface itself: no write to the start register
// leaves the host, and the result tells the caller to update the camera.
TEST(InterfaceGigeLifecycleStart, OldFirmwareStartsNothing) {
    ProfileCamera camera(Profile::kD7Old);
    ConfigureSmallStreams(camera.Model());
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    const size_t mark = camera.Mark();
    EXPECT_EQ(gige.Start(), ZQ_E_DEVICE_NEED_UPDATE);
    EXPECT_TRUE(Only(camera.RequestsSince(mark), kWriteReg, kStartStream).empty());
    EXPECT_FALSE(gige.IsStarted());
    gige.Close();
}

TEST(InterfaceGigeReads, FailuresAreLoggedOncePerRun) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the reads' latches are the process's, set as it loads
    LogCapture log;
    InterfaceGige none;
    ZqIntValueInfo info{};
    for (int i = 0; i < 10; ++i) {
        // Ten identical failures must give one line, since an application polling a value would
        // otherwise fill the log.
        EXPECT_EQ(none.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_E_INPUT_ILLEGAL);
    }
    EXPECT_EQ(log.Count(el::Level::Error, "GetIntValue  device is NULL"), 1);
    ZqFloatValueInfo finfo{};
    // The float read logs its own line although the integer read's has been used up, so each kind
    // of read has a separate latch.
    EXPECT_EQ(none.GetFloatValue(ZQ_FLOAT_3D_DEPTH_FPS, &finfo, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(log.Count(el::Level::Error, "GetFloatValue  device is NULL"), 1);
    unsigned int value = 0;
    EXPECT_FALSE(none.GetOneParam(ZQ_INT_FIRST_EXPOSURE, value));
    EXPECT_EQ(none.GetLastError(), "GetOneParam   device is NULL");

    // A call that passes the checks arms the line again.
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // The success comes from a different interface object, and still the next failure on the one
    // without a device is logged again: the latch belongs to the process, not to the object.
    EXPECT_EQ(gige.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(none.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(log.Count(el::Level::Error, "GetIntValue  device is NULL"), 2);
    gige.Close();
}

// One row per refused write: what the camera or the tables say first, the
// write, its result, and whether the feature's register may be written.
struct WriteRow {
    const char* name;
    // May be left empty. It runs after the open, so it can replace capability entries the open
    // loaded, and before the stream starts.
    std::function<void(InterfaceGige&, ProfileCamera&)> setup;
    std::function<ZQ_STATE(InterfaceGige&)> write;
    ZQ_STATE expected;
    int untouched_register_of;  // feature whose register must see no write (0: none)
};

// The order within a row matters: open, setup, start if asked, mark, write. Entries put before the
// open would be replaced by the loaded tables, and a mark taken earlier would count setup and
// start traffic against the write.
void RunWriteRows(const std::vector<WriteRow>& rows, bool streaming) {
    for (const WriteRow& row : rows) {
        SCOPED_TRACE(row.name);
        ProfileCamera camera(Profile::kGeneric);
        ConfigureSmallStreams(camera.Model());
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        // Calling an empty std::function throws, so rows without a setup have to be skipped here.
        if (row.setup) {
            row.setup(gige, camera);
        }
        if (streaming) {
            // A failed assertion leaves this function at once, so the remaining rows are not run.
            ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
        }
        const size_t mark = camera.Mark();
        EXPECT_EQ(row.write(gige), row.expected);
        if (row.untouched_register_of != 0) {
            // Only writes to the feature's own register count. Reads are allowed, since many
            // refusals depend on asking the camera about another feature first.
            EXPECT_TRUE(Only(camera.RequestsSince(mark), kWriteReg, FeatureAddress(row.untouched_register_of)).empty());
        }
        gige.Close();
    }
}

// Replaces whatever the camera's document said about the id, with a current value of 0. Rows use
// it to make the range and the availability known, so that neither decides a case meant for a
// later check.
void Put(InterfaceGige& gige, int id, int min = 0, int max = 100, bool available = true) {
    gige.put_int_capability(id, min, max, 0, available);
}

// The values written would be in range, so the refusal comes from the listing or the availability.
// The 3D frame rate is listed and available and still refused, because the filter level is the one
// float that can be written. Rows with 0 as their register check the result only.
TEST(InterfaceGigeWrites, RefusedByTheTables) {
    RunWriteRows(
        {
            {"int id not listed", [](InterfaceGige& g, ProfileCamera&) { (void)g; },
             [](InterfaceGige& g) { return g.SetIntValue(1999, 1); }, ZQ_E_NOT_SUPPORT, 0},
            {"int entry not available", [](InterfaceGige& g, ProfileCamera&) { Put(g, ZQ_INT_GAIN, 0, 8, false); },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_GAIN, 1); }, ZQ_E_NOT_SUPPORT, ZQ_INT_GAIN},
            {"float id not listed",
             {},
             [](InterfaceGige& g) { return g.SetFloatValue(2999, 1.0f); },
             ZQ_E_NOT_SUPPORT,
             0},
            {"float id other than the filter level",
             [](InterfaceGige& g, ProfileCamera&) { g.put_float_capability(ZQ_FLOAT_3D_DEPTH_FPS, 0, 100, 0, true); },
             [](InterfaceGige& g) { return g.SetFloatValue(ZQ_FLOAT_3D_DEPTH_FPS, 5.0f); }, ZQ_E_NOT_SUPPORT, 0},
            {"bool id not listed",
             {},
             [](InterfaceGige& g) { return g.SetBoolValue(3999, true); },
             ZQ_E_NOT_SUPPORT,
             0},
            {"command not listed", {}, [](InterfaceGige& g) { return g.SetCmd(5999); }, ZQ_E_NOT_SUPPORT, 0},
        },
        false);
}

// Each row steps just outside one bound: 9 for a range of 0 to 8, 1 for 2 to 8, and 1.5 for 0 to
// 1. The result differs from that of an unsupported feature, so a caller can tell a bad value from
// a bad id.
TEST(InterfaceGigeWrites, RefusedByTheRange) {
    RunWriteRows(
        {
            {"one above the maximum", [](InterfaceGige& g, ProfileCamera&) { Put(g, ZQ_INT_GAIN, 0, 8); },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_GAIN, 9); }, ZQ_E_INPUT_ILLEGAL, ZQ_INT_GAIN},
            {"one below the minimum", [](InterfaceGige& g, ProfileCamera&) { Put(g, ZQ_INT_GAIN, 2, 8); },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_GAIN, 1); }, ZQ_E_INPUT_ILLEGAL, ZQ_INT_GAIN},
            {"float above the maximum",
             [](InterfaceGige& g, ProfileCamera&) { g.put_float_capability(ZQ_FLOAT_FILTER_LEVEL, 0, 1, 0, true); },
             [](InterfaceGige& g) { return g.SetFloatValue(ZQ_FLOAT_FILTER_LEVEL, 1.5f); }, ZQ_E_INPUT_ILLEGAL, 0},
        },
        false);
}

// Each setup opens the range wide enough for the value, so only the state of another feature can
// refuse the write. That state is set in the emulator alone, so a guard taken from the cache would
// miss it; the HDR row is the exception and loads the cache itself.
TEST(InterfaceGigeWrites, RefusedByPreconditions) {
    const uint32_t auto_exposure = FeatureAddress(ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE);
    const uint32_t work_mode = FeatureAddress(ZQ_INT_WORK_MODE);
    RunWriteRows(
        {
            {"exposure with 3D auto exposure on",
             [=](InterfaceGige& g, ProfileCamera& c) {
                 Put(g, ZQ_INT_FIRST_EXPOSURE, 0, 3000);
                 // The same switch guards two features in opposite ways: the exposure needs auto
                 // exposure off, while the auto exposure maximum in the next row needs it on.
                 c.Model().WriteRegister(auto_exposure, 1);
             },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_FIRST_EXPOSURE, 100); }, ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
             ZQ_INT_FIRST_EXPOSURE},
            {"auto exposure maximum with it off",
             [=](InterfaceGige& g, ProfileCamera& c) {
                 Put(g, ZQ_INT_3D_AUTO_EXPOSURE_MAX, 0, 3000);
                 c.Model().WriteRegister(auto_exposure, 0);
             },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_3D_AUTO_EXPOSURE_MAX, 100); },
             ZQ_E_FUNCTION_CALL_LOGIC_ERROR, ZQ_INT_3D_AUTO_EXPOSURE_MAX},
            {"binning outside the first work mode",
             [=](InterfaceGige& g, ProfileCamera& c) {
                 Put(g, ZQ_INT_3D_BINNING_MODE, 0, 2);
                 // Work mode 0 is the first one, so 1 is enough to forbid binning.
                 c.Model().WriteRegister(work_mode, 1);
             },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_3D_BINNING_MODE, 1); }, ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
             ZQ_INT_3D_BINNING_MODE},
            {"algorithm mode while calculations moved up",
             [](InterfaceGige& g, ProfileCamera& c) {
                 Put(g, ZQ_INT_ALGORITHM_MODE, 0, 4);
                 // This row and the next form a pair: the algorithm mode and the moved-up
                 // calculations exclude each other, so whichever is non-zero blocks a write to the
                 // other.
                 c.Model().WriteRegister(FeatureAddress(ZQ_INT_CALCULATE_UP), 2);
             },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_ALGORITHM_MODE, 1); }, ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
             ZQ_INT_ALGORITHM_MODE},
            {"calculations moved up while an algorithm runs",
             [](InterfaceGige& g, ProfileCamera& c) {
                 Put(g, ZQ_INT_CALCULATE_UP, 0, 0xFFFF);
                 c.Model().WriteRegister(FeatureAddress(ZQ_INT_ALGORITHM_MODE), 1);
             },
             [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_CALCULATE_UP, 2); }, ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
             ZQ_INT_CALCULATE_UP},
            {"HDR outside the first work mode (from the cache)",
             [=](InterfaceGige& g, ProfileCamera& c) {
                 Put(g, ZQ_INT_WORK_MODE, 0, 1);
                 c.Model().WriteRegister(work_mode, 1);
                 unsigned int value = 0;
                 // HDR is judged by the cached work mode, so the 1 just written to the emulator
                 // has to be read once before it counts. The result is also a different one,
                 // ZQ_E_SETTING_NOT_ALLOWED.
                 EXPECT_TRUE(g.GetOneParam(ZQ_INT_WORK_MODE, value));
             },
             [](InterfaceGige& g) { return g.SetBoolValue(ZQ_BOOL_ENABLE_HDR, true); }, ZQ_E_SETTING_NOT_ALLOWED,
             ZQ_BOOL_ENABLE_HDR},
        },
        false);
}

// A guard the camera does not answer, or answers with an error, is neither
// on nor off: the write is not made and the call fails as the read did.
TEST(InterfaceGigeWrites, AGuardReadTheCameraDoesNotAnswerFailsTheWrite) {
    struct Guarded {
        const char* name;
        int id;
        // The feature whose register the interface asks before it writes id; the fault goes on
        // this one, and id's own register must stay unwritten.
        int guard;
        int value;
        ControlFaultKind fault;
    };
    constexpr uint32_t kGenericError = 0x8FFF;
    const Guarded cases[] = {
        {"exposure, which wants auto exposure off", ZQ_INT_FIRST_EXPOSURE, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, 100,
         ControlFaultKind::kNoReply},
        {"exposure, its guard answered with an error", ZQ_INT_FIRST_EXPOSURE, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, 100,
         ControlFaultKind::kStatus},
        {"auto exposure maximum, which wants it on", ZQ_INT_3D_AUTO_EXPOSURE_MAX, ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, 100,
         ControlFaultKind::kStatus},
        {"binning, which wants the first work mode", ZQ_INT_3D_BINNING_MODE, ZQ_INT_WORK_MODE, 1,
         ControlFaultKind::kStatus},
        {"algorithm mode, which wants no calculation moved up", ZQ_INT_ALGORITHM_MODE, ZQ_INT_CALCULATE_UP, 1,
         ControlFaultKind::kStatus},
        {"calculations moved up, which want no algorithm", ZQ_INT_CALCULATE_UP, ZQ_INT_ALGORITHM_MODE, 2,
         ControlFaultKind::kStatus},
    };
    std::vector<WriteRow> rows;
    // The rows are run only after this loop, so each stored function keeps its own copy of the
    // case.
    for (const Guarded& c : cases) {
        rows.push_back({c.name,
                        [c](InterfaceGige& g, ProfileCamera& camera) {
                            // The range up to 0xFFFF lets the values 1, 2 and 100 through, so the
                            // failed guard read is what ends the call.
                            Put(g, c.id, 0, 0xFFFF);
                            const uint32_t status = c.fault == ControlFaultKind::kStatus ? kGenericError : 0;
                            camera.AddFault(kReadReg, FeatureAddress(c.guard), c.fault, status, 1000);
                        },
                        [c](InterfaceGige& g) { return g.SetIntValue(c.id, c.value); }, ZQ_E_NETWORK_ERROR, c.id});
    }
    // Run without a stream, because binning and the moved-up calculations would otherwise be
    // refused for streaming before their guard was read.
    RunWriteRows(rows, false);
}

// Some settings may change only while the stream is stopped. The value 0 is in range for each id,
// so the running stream is the reason for the refusal. HDR is refused even when the write would
// switch it off.
TEST(InterfaceGigeWrites, StopStreamFirst) {
    std::vector<WriteRow> rows;
    for (int id : {ZQ_INT_3D_BINNING_MODE, ZQ_INT_TRIGGER_MODE, ZQ_INT_CALCULATE_UP, ZQ_INT_RGBD_ALIGN_MODE}) {
        rows.push_back({GetFeatureString(id), [id](InterfaceGige& g, ProfileCamera&) { Put(g, id, 0, 0xFFFF); },
                        [id](InterfaceGige& g) { return g.SetIntValue(id, 0); }, ZQ_E_FUNCTION_CALL_LOGIC_ERROR, id});
    }
    // A parameter-group load is a write of the save register: refused as well.
    rows.push_back({"load a parameter group",
                    [](InterfaceGige& g, ProfileCamera&) { Put(g, ZQ_INT_LOAD_PARAMS_GROUP, 0, 9); },
                    [](InterfaceGige& g) { return g.SetIntValue(ZQ_INT_LOAD_PARAMS_GROUP, 1); },
                    ZQ_E_FUNCTION_CALL_LOGIC_ERROR, ZQ_INT_SAVE_PARAMS_GROUP});
    rows.push_back({"HDR",
                    {},
                    [](InterfaceGige& g) { return g.SetBoolValue(ZQ_BOOL_ENABLE_HDR, false); },
                    ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
                    ZQ_BOOL_ENABLE_HDR});
    RunWriteRows(rows, true);
}

TEST(InterfaceGigeWrites, WritesReachTheCamera) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    Put(gige, ZQ_INT_FIRST_EXPOSURE, 0, 3000);
    // The exposure is writable only with auto exposure off, so this makes the success below
    // independent of the profile's starting state.
    camera.Model().WriteRegister(FeatureAddress(ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE), 0);
    EXPECT_EQ(gige.SetIntValue(ZQ_INT_FIRST_EXPOSURE, 1234), ZQ_SUCCESS);
    EXPECT_EQ(camera.Model().ReadRegister(FeatureAddress(ZQ_INT_FIRST_EXPOSURE)).value_or(0), 1234u);
    // Three writes to a disconnected camera: three -5, one line.
    LogCapture log;
    // Tells the interface that the connection is lost while the emulator keeps answering, so the
    // refusals come from the interface's own state.
    gige.reconnect_func(false, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gige.SetIntValue(ZQ_INT_FIRST_EXPOSURE, 1), ZQ_E_RECONNECTING);
    }
    EXPECT_EQ(log.Count(el::Level::Error, " device is reconnecting"), 1);
    // Auto-reconnect is a setting of the connection: accepted also now.
    EXPECT_EQ(gige.SetBoolValue(ZQ_BOOL_ENABLE_AUTO_RECONNECT, false), ZQ_SUCCESS);
    EXPECT_FALSE(gige.device()->auto_reconnect());
    gige.Close();
}

// The filter mode decides which levels may be set. In mode 2 the smooth level is accepted and the
// filter level refused; in mode 1 the filter level is accepted and the noise level refused. An
// accepted edit must show in both the camera's document and the interface's capability map.
TEST(InterfaceGigeWrites, FilterIdsEditTheFilterDocument) {
    ProfileCamera camera(Profile::kW9);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_W9), ZQ_SUCCESS);
    gige.put_float_capability(ZQ_FLOAT_FILTER_LEVEL, 0.0f, 1.0f, 0.0f, true);
    ZqIntValueInfo info{};
    ASSERT_EQ(gige.GetIntValue(ZQ_INT_FILTER_MODE, &info, false), ZQ_SUCCESS);
    ASSERT_EQ(info.cur_value, 2);  // FILTER_NORMAL

    size_t mark = camera.Mark();
    EXPECT_EQ(gige.SetIntValue(ZQ_INT_FILTER_SMOOTH_LEVEL, 3), ZQ_SUCCESS);
    EXPECT_NE(camera.Model().Document(zqemu::kFilterWindow).value_or("").find("\"smooth_level\":3"), std::string::npos);
    // The edit travels as a memory write of the document, so the absence of register writes shows
    // that the id was not treated as an ordinary feature.
    EXPECT_TRUE(Only(camera.RequestsSince(mark), kWriteReg).empty());  // no register written
    EXPECT_EQ(gige.IntCapabilities().at(ZQ_INT_FILTER_SMOOTH_LEVEL).cur_value, 3);
    EXPECT_EQ(gige.SetFloatValue(ZQ_FLOAT_FILTER_LEVEL, 0.5f), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);

    // The change of mode is itself an edit of the document, and it has to come before the filter
    // level is set again below.
    EXPECT_EQ(gige.SetIntValue(ZQ_INT_FILTER_MODE, 1), ZQ_SUCCESS);  // FILTER_SIMPLE
    EXPECT_NE(camera.Model().Document(zqemu::kFilterWindow).value_or("").find("\"filter_mode\":1"), std::string::npos);
    EXPECT_EQ(gige.SetIntValue(ZQ_INT_FILTER_NOISE_LEVEL, 1), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_EQ(gige.SetFloatValue(ZQ_FLOAT_FILTER_LEVEL, 0.5f), ZQ_SUCCESS);
    EXPECT_NE(camera.Model().Document(zqemu::kFilterWindow).value_or("").find("\"filter_level\":0.5"),
              std::string::npos);
    EXPECT_FLOAT_EQ(gige.FloatCapabilities().at(ZQ_FLOAT_FILTER_LEVEL).cur_value, 0.5f);
    // The interface's own copy of the text must follow as well, since FilterText hands it to the
    // application.
    EXPECT_NE(gige.FilterText().find("\"filter_level\":0.5"), std::string::npos);
    // Values in no range: refused before anything goes to the camera.
    for (const float bad :
         {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        // NaN compares false with both bounds, so a check for below the minimum or above the
        // maximum would let it pass. It needs a test of its own, unlike the infinities, which do
        // lie outside 0 to 1.
        mark = camera.Mark();
        EXPECT_EQ(gige.SetFloatValue(ZQ_FLOAT_FILTER_LEVEL, bad), ZQ_E_INPUT_ILLEGAL) << bad;
        EXPECT_TRUE(Only(camera.RequestsSince(mark), kWriteMem).empty()) << bad;
    }
    EXPECT_NE(camera.Model().Document(zqemu::kFilterWindow).value_or("").find("\"filter_level\":0.5"),
              std::string::npos);
    EXPECT_FLOAT_EQ(gige.FloatCapabilities().at(ZQ_FLOAT_FILTER_LEVEL).cur_value, 0.5f);

    // A camera that refuses the document keeps the old value: -3.
    camera.AddFault(kWriteMem, zqemu::kFilterWindow, ControlFaultKind::kStatus, 0x8006, 100);
    // The second route for documents has to be closed too, or the refused window write could still
    // succeed through the file channel.
    camera.Model().EditKnobs([](zqemu::Knobs& k) { k.file_channel = false; });
    EXPECT_EQ(gige.SetFloatValue(ZQ_FLOAT_FILTER_LEVEL, 0.75f), ZQ_E_NETWORK_ERROR);
    // The map takes a new level only once the camera has accepted the document, so the 0.5 from
    // before remains and both sides still agree.
    EXPECT_FLOAT_EQ(gige.FloatCapabilities().at(ZQ_FLOAT_FILTER_LEVEL).cur_value, 0.5f);
    gige.Close();
}

TEST(InterfaceGigePointers, BeforeAndAfterTheFirstFrame) {
    ProfileCamera camera(Profile::kGeneric);
    ConfigureSmallStreams(camera.Model());
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    LogCapture log;
    // A known address instead of null: if a refused call cleared or replaced the pointer, the
    // comparison after the two calls would show it.
    void* pointer = &log;
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, &pointer), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(log.Contains(el::Level::Error, " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_3D_DEPTH_DATA"));
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_FRAME_DATA, &pointer), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(pointer, &log);
    // Calibration arrays need no frame.
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_3D_INTRIC_PARAM, &pointer), ZQ_SUCCESS);
    // The pointer is read as an array of floats, whose first element must match the calibration in
    // the device's record.
    EXPECT_EQ(static_cast<float*>(pointer)[0], gige.device()->device_info()->TOF_Intr[0]);
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_2D_INTRIC_PARAM, &pointer), ZQ_SUCCESS);
    EXPECT_EQ(gige.GetPtrValue(6007, &pointer), ZQ_SUCCESS);
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_LINETOF_DEPTH_DATA, &pointer), ZQ_E_NOT_SUPPORT);

    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);  // no frame callback: the first frame is taken over
    void* depth = nullptr;
    // Without a frame callback this read gets a frame by itself; ZQ_CMD_GET_NEW_FRAME has not been
    // issued yet.
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, &depth), ZQ_SUCCESS);
    EXPECT_NE(depth, nullptr);
    EXPECT_EQ(gige.SetCmd(ZQ_CMD_GET_NEW_FRAME), ZQ_SUCCESS);
    void* frame = nullptr;
    ASSERT_EQ(gige.GetPtrValue(ZQ_PTR_FRAME_DATA, &frame), ZQ_SUCCESS);
    const auto* info = static_cast<FrameInfo*>(frame);
    // The frame carries its device's handle, so an application with several cameras can tell whose
    // frame it holds.
    EXPECT_EQ(info->handle, gige.device()->device_info()->handle);
    EXPECT_NE(info->depth_data.frame_data, nullptr);
    EXPECT_EQ(info->depth_data.frame_data_type, 2);
    EXPECT_NE(info->amp_data.frame_data, nullptr);
    // An image this frame does not have is given as a null pointer, so users of the structure have
    // to test each image before reading it.
    EXPECT_EQ(info->rgb_data.frame_data, nullptr);
    EXPECT_EQ(info->app_data.frame_data, nullptr);
    EXPECT_NE(info->ext_info, nullptr);
    // Raw and dToF need their streams; an algorithm output needs a mode.
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_RAW_DATA, &pointer), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_DTOF_DATA, &pointer), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_ALGORITHM_OUTPUT, &pointer), ZQ_ERROR);
    EXPECT_TRUE(log.Contains(el::Level::Error, " not found matched algorithm, set ZQ_INT_ALGORITHM_MODE first 0"));
    gige.Close();
}

}  // namespace
