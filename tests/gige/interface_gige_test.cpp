// FQAPI::InterfaceGige's open and close against emulated cameras of every
// profile: the documents and the capability tables they give, the file
// channel when a window read fails, the host's share of the processing by
// device type, sensor faults, close, reopen, the reconnect reports, the
// common feature write and the custom register and memory access.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/gige/interface_gige.h"
#include "emulator/camera_documents.h"
#include "tests/gige/capability_test_support.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using captest::I;
using captest::SameMap;
using FQAPI::InterfaceGige;
using zqemu::Profile;
using zqtest::LogCapture;

// The tests open an InterfaceGige on an emulated camera and compare what the interface holds with
// the emulator's own state. A profile picks the camera; knobs, register writes and faults set
// before the open decide what it will meet, while those set afterwards affect single calls only.
// ExpectTablesOf is the shared check: it rebuilds the capability tables from the camera's
// documents and the opened device's record, so it needs a completed open. Close comes before the
// camera leaves its scope, and thread counts and request marks show what an open or a close left
// behind.
constexpr uint32_t kMedianFilterReg = 0x100020AC;  // TOF_E_MedianFilter
constexpr uint32_t kFlyFilterReg = 0x100020B8;     // TOF_E_RmFlyFilter
// The low two bits withdraw the features of the depth and the colour sensor. The open reads this
// register too, so a fault on it ends the open with ZQ_E_GET_DEVICEINFO_ERROR.
constexpr uint32_t kHardwareStatusReg = 0x10000064;
constexpr uint32_t kCalculateUpReg = 0x10000088;
constexpr uint32_t kAlgorithmModeReg = 0x1000005C;
// A camera that refuses the write to this register makes the open fail with
// ZQ_E_CTRL_PERMISS_ERROR, which is how the failed-open tests stop it at an early step.
constexpr uint32_t kPrivilegeReg = 0x0A00;

// The tables the builders make of the camera's documents and of what its
// device object reports: what the open must have loaded.
struct Tables {
    FQAPI::IntCapabilityMap ints;
    FQAPI::FloatCapabilityMap floats;
    FQAPI::FuncCapabilityMap funcs;
    // Holds the camera's filter text before the load, and is compared with FilterText afterwards.
    std::string filter;
};

// Runs the production loader over the emulator's documents, so a match proves that the open
// fetched the right texts and passed the right facts, not that the loader itself is right.
// DocumentsTheTablesTakeFrom checks some literal values for that reason.
Tables ExpectedTables(zqemu::CameraModel& model, const FQAPI::DeviceInfo& info) {
    Tables tables;
    // These facts have to agree with what the open gives the loader; a fact added to the
    // production side and not here would make the two sets of tables differ for cameras where it
    // matters.
    FQAPI::CapabilityCameraFacts facts;
    facts.device_name = info.GetCameraTag(false);
    facts.device_type = info.device_type;
    facts.recent_firmware = FQAPI::IsRecentFirmware(info.firmware_version);
    facts.device_opened = true;
    facts.colour_encoding = static_cast<int32_t>(info.rgb_enc_type);
    facts.algorithm_version = info.algorithm_version;
    facts.library_version = FQAPI::ProcessingLibraryVersion();
    // A window without a document counts as empty text, here and for the two capability documents
    // below.
    tables.filter = model.Document(zqemu::kFilterWindow).value_or("");
    // The loader's filter argument needs these two, but nothing here looks at them after the load.
    std::string func_text;
    bool newer = false;
    FQAPI::LoadCapabilityTables(facts, model.Document(zqemu::kParamCapabilityWindow).value_or(""),
                                model.Document(zqemu::kFuncCapabilityWindow).value_or(""),
                                FQAPI::FilterDocument{tables.filter, func_text, newer},
                                FQAPI::CapabilityMaps{tables.ints, tables.floats, tables.funcs});
    return tables;
}

// The image-size entries get the sizes the refresh read: compared apart.
constexpr int kSizeIds[] = {ZQ_INT_3D_IMAGE_WIDTH,  ZQ_INT_3D_IMAGE_HEIGHT, ZQ_INT_2D_IMAGE_WIDTH,
                            ZQ_INT_2D_IMAGE_HEIGHT, ZQ_INT_RAW_WIDTH,       ZQ_INT_RAW_HEIGHT};
// Works on its own copy, so the caller's map keeps its sizes. Only cur_value is cleared: the
// ranges, the enable flag and the support value of the size entries still take part in the
// comparison.
FQAPI::IntCapabilityMap WithoutSizeValues(FQAPI::IntCapabilityMap ints) {
    for (int id : kSizeIds) {
        // Looked up with find, since operator[] would insert a missing id and hide that one of the
        // two maps lacks it.
        auto found = ints.find(id);
        if (found != ints.end()) {
            found->second.cur_value = 0;
        }
    }
    return ints;
}

// Also usable after a reconnect, as it reads the device's record afresh on each call. It
// dereferences device(), so an open must have come before. Sizes are cleared on both sides because
// the expected tables come from documents alone and never see the sizes read from the camera.
void ExpectTablesOf(InterfaceGige& gige, zqemu::CameraModel& model) {
    const Tables expected = ExpectedTables(model, *gige.device()->device_info());
    EXPECT_TRUE(SameMap(WithoutSizeValues(gige.IntCapabilities()), WithoutSizeValues(expected.ints)));
    EXPECT_TRUE(SameMap(gige.FloatCapabilities(), expected.floats));
    EXPECT_TRUE(SameMap(gige.FuncCapabilities(), expected.funcs));
    EXPECT_EQ(gige.FilterText(), expected.filter);
}

TEST(InterfaceGigeOpen, EveryProfileOpensWithItsDocumentsAndTables) {
    struct Row {
        Profile profile;
        ZQ_DEVICE_TYPE type;
        bool sizes_read;  // the firmware reports its sizes in advance
    };
    const Row rows[] = {
        {Profile::kGeneric, ZQ_DEVICE_K5, true},   {Profile::kLocalLoop, ZQ_DEVICE_K7, true},
        {Profile::kR5, ZQ_DEVICE_R5, true},        {Profile::kR6, ZQ_DEVICE_R6, true},
        {Profile::kW9, ZQ_DEVICE_W9, true},        {Profile::kD7Old, ZQ_DEVICE_K5, false},
        {Profile::kQ3Old, ZQ_DEVICE_Q3Pro, false},
    };
    // One folder spans all the opens, so a file left by any of the profiles shows in the check
    // after the loop.
    TempFolder temp;
    for (const Row& row : rows) {
        SCOPED_TRACE(zqemu::ProfileName(row.profile));
        ProfileCamera camera(row.profile);
        InterfaceGige gige;
        // An interface that was never opened reports a missing device; the successful open below
        // has to turn this into 0.
        EXPECT_EQ(gige.GetLastErrorCode(), ZQ_E_DEVICE_NOT_FOUND);
        // The type is passed explicitly, and GetDeviceType is compared with the device record
        // further down rather than with the row.
        ASSERT_EQ(OpenInterface(gige, camera, row.type), ZQ_SUCCESS);
        EXPECT_TRUE(gige.IsOpened());
        EXPECT_FALSE(gige.IsStarted());
        EXPECT_TRUE(gige.IsConnected());
        EXPECT_EQ(gige.GetLastErrorCode(), 0);
        FQAPI::DeviceInfo info;
        ASSERT_TRUE(gige.GetDeviceInfo(info));
        EXPECT_EQ(info.ip, camera.CameraIp());
        // The device's tag, made when it connected (with the type it was opened as).
        EXPECT_EQ(gige.DeviceName(), info.GetCameraTag(false));
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(gige.DeviceName().rfind("camera_", 0), 0u);
        EXPECT_EQ(gige.GetDeviceType(), info.device_type);
        // The frame thread belongs to the open, not to the stream: it already runs here although
        // IsStarted is false.
        EXPECT_EQ(ThreadsNamedSettle("zq_frame", 1), 1);

        // The emulator's side is an optional, so the comparison also fails if the profile has no
        // document in that window.
        EXPECT_EQ(gige.ParamCapabilityText(), camera.Model().Document(zqemu::kParamCapabilityWindow));
        EXPECT_EQ(gige.FuncCapabilityText(), camera.Model().Document(zqemu::kFuncCapabilityWindow));
        ExpectTablesOf(gige, camera.Model());

        // The sizes the refresh read (3D 640x480, 2D 1280x960), or nothing.
        const auto ints = gige.IntCapabilities();
        // Firmware that does not report sizes in advance leaves 0 here. The lookup by at() throws
        // for a missing id, so a 0 means an entry without a size, not an absent entry.
        EXPECT_EQ(ints.at(ZQ_INT_3D_IMAGE_WIDTH).cur_value, row.sizes_read ? 640 : 0);
        EXPECT_EQ(ints.at(ZQ_INT_2D_IMAGE_HEIGHT).cur_value, row.sizes_read ? 960 : 0);
        EXPECT_EQ(gige.DepthOutputSize(), std::make_pair(row.sizes_read ? 640 : 0, row.sizes_read ? 480 : 0));
        // The R6 connects to the file channel twice in an ordinary open. For the other profiles
        // the windows suffice, so any connection there would point to a window read that fell
        // back.
        EXPECT_EQ(camera.Model().GetCounters().file_connections, row.profile == Profile::kR6 ? 2u : 0u);
        gige.Close();
    }
    EXPECT_TRUE(temp.Entries().empty());
}

// Literal values guard against a loader error that ExpectTablesOf cannot see, because that check
// uses the same loader on both sides.
TEST(InterfaceGigeOpen, DocumentsTheTablesTakeFrom) {
    // Independent of the builders: a few records the documents give.
    ProfileCamera k5(Profile::kGeneric);
    InterfaceGige main;
    ASSERT_EQ(OpenInterface(main, k5), ZQ_SUCCESS);
    auto ints = main.IntCapabilities();
    EXPECT_EQ(ints.at(ZQ_INT_FIRST_EXPOSURE), I(true, 0, 3000, 10, 1));
    EXPECT_EQ(ints.at(ZQ_INT_GAIN), I(true, 0, 99, 0, 1)) << "the later element replaces the earlier";
    EXPECT_EQ(ints.at(ZQ_INT_TRIGGER_DELAY_TIME), I(true, 0, 5000, 0, 1));
    EXPECT_EQ(main.FuncCapabilities().at(ZQ_BOOL_ENABLE_HDR), 1);
    // Support value 3 means that the feature can be set but not read, as fits a command, while the
    // 1 of HDR allows both.
    EXPECT_EQ(main.FuncCapabilities().at(ZQ_CMD_SOFTWARE_TRIGGER), 3);
    EXPECT_EQ(main.FloatCapabilities().count(ZQ_FLOAT_FILTER_LEVEL), 1u) << "filter_simple has a level";
    main.Close();

    ProfileCamera w9(Profile::kW9);
    InterfaceGige two;
    ASSERT_EQ(OpenInterface(two, w9, ZQ_DEVICE_W9), ZQ_SUCCESS);
    ints = two.IntCapabilities();
    EXPECT_EQ(ints.at(ZQ_INT_FIRST_EXPOSURE), I(true, 0, 2500, 0, 1)) << "repeated at the end";
    // Algorithm version 1.2.15: the newer filter layout, filter mode at least 1.
    EXPECT_EQ(ints.at(ZQ_INT_FILTER_MODE).cur_value, 2);
    EXPECT_EQ(ints.at(ZQ_INT_FILTER_SMOOTH_LEVEL).cur_value, 2);
    // The two-sensor camera's depth data type follows its depth-to-Z switch (off).
    EXPECT_EQ(ints.at(ZQ_INT_3D_DEPTH_DATA_TYPE), I(false, 2, 5, 0, 1));
    two.Close();
}

// The three document windows fail while the file channel stays up, so each text must arrive by the
// second route and give the same tables as the first route would.
TEST(InterfaceGigeOpen, FailedWindowReadsFallBackToTheFileChannelAndLeaveNoFile) {
    TempFolder temp;
    zqemu::Knobs knobs;
    knobs.control.failing_document_reads = {zqemu::kParamCapabilityWindow, zqemu::kFuncCapabilityWindow,
                                            zqemu::kFilterWindow};
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // The wait removes any dependence on whether the emulator has recorded the third transfer by
    // the time the open returns.
    ASSERT_TRUE(camera.Model().WaitFor([&] { return camera.Model().Transfers().size() >= 3; }, kWait));
    std::vector<int> types;
    for (const auto& transfer : camera.Model().Transfers()) {
        EXPECT_FALSE(transfer.upload);
        types.push_back(transfer.file_type);
    }
    // Comparing the whole vector fixes the order of the downloads as well as their number: a
    // repeated or additional transfer recorded by now would fail the test.
    EXPECT_EQ(types, (std::vector<int>{22, 23, 20}));
    ExpectTablesOf(gige, camera.Model());
    EXPECT_TRUE(temp.Entries().empty());
    // The folder check does not cover a file written under a relative name, so the working
    // directory is looked at separately.
    EXPECT_FALSE(FileExists("tmp.json"));
    gige.Close();
}

// With both routes closed the open still succeeds. It logs one error for each document and goes on
// with default tables, so callers cannot take ZQ_SUCCESS to mean that the camera's documents were
// read.
TEST(InterfaceGigeOpen, UnreadableDocumentsDoNotFailTheOpen) {
    zqemu::Knobs knobs;
    knobs.file_channel = false;
    knobs.control.failing_document_reads = {zqemu::kParamCapabilityWindow, zqemu::kFuncCapabilityWindow,
                                            zqemu::kFilterWindow};
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    InterfaceGige gige;
    // One of the expected lines is at info level, so this must come before the open that writes
    // it.
    EnableInfoLog();
    LogCapture logs;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // Taken after the open, because the tag is made when the device connects.
    const std::string tag = gige.DeviceName();
    EXPECT_TRUE(logs.Contains(el::Level::Error, tag + " open success, but get param capability file from devmem err!"));
    EXPECT_TRUE(logs.Contains(el::Level::Error, tag + " open success, but get func capability file from devmem err!"));
    EXPECT_TRUE(logs.Contains(el::Level::Error, tag + " open success, but get filterfile from devmem err!"));
    EXPECT_TRUE(logs.Contains(el::Level::Info, tag + " m_cap_file:"));
    EXPECT_TRUE(
        logs.Contains(el::Level::Warning, tag + " filter json is illegal from device, so init m_filter_file:{}"));
    EXPECT_TRUE(gige.ParamCapabilityText().empty());
    // Defaults and fill-ins only.
    EXPECT_EQ(gige.IntCapabilities().at(ZQ_INT_FIRST_EXPOSURE), I(true, 0, 4095, 0, 1));
    EXPECT_EQ(gige.FilterText(), "{}");
    gige.Close();
}

TEST(InterfaceGigeOpen, AFilterDocumentThatIsNotJsonBecomesAnEmptyObject) {
    ProfileCamera camera(Profile::kGeneric);
    // The text breaks off after the key, so it has no value and no closing brace and cannot be
    // parsed. It has to be in place before the open, which is when the document is read.
    camera.Model().SetDocument(zqemu::kFilterWindow, "{\"filter_simple\": ");
    InterfaceGige gige;
    LogCapture logs;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    EXPECT_EQ(gige.FilterText(), "{}");
    EXPECT_TRUE(logs.Contains(el::Level::Warning, " filter json is illegal from device, so init m_filter_file:{}"));
    // No level: the filter mode is readable only.
    EXPECT_EQ(gige.IntCapabilities().at(ZQ_INT_FILTER_MODE), I(false, 3, 3, 1, 2));
    gige.Close();
}

// Unlike the capability and filter documents, this calibration has no second route: the read fails
// once, the error is logged and the open continues without it.
TEST(InterfaceGigeOpen, AFailedCalibrationReadOfTheTwoSensorCameraIsFinalAndTheOpenGoesOn) {
    zqemu::Knobs knobs;
    knobs.control.failing_document_reads = {zqemu::kCalibrationWindow2};
    ProfileCamera camera(Profile::kW9, {}, knobs);
    InterfaceGige gige;
    LogCapture logs;
    ASSERT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_W9), ZQ_SUCCESS);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " operate_camera_intr json failed, camera_index:1 is_read:1"));
    // The file channel is available here, so a zero count shows that no fallback was tried.
    EXPECT_EQ(camera.Model().GetCounters().file_connections, 0u);
    FQAPI::DeviceInfo info;
    ASSERT_TRUE(gige.GetDeviceInfo(info));
    // The first sensor's calibration is unaffected, and the second's stays at zero, which is how
    // its absence can be told from the record.
    EXPECT_EQ(info.TOF_Intr[0], zqemu::document_data::kTofIntrinsics[0][0]);
    EXPECT_EQ(info.TOF_Intr2[0], 0.0f);
    gige.Close();
}

// Three outcomes are told apart: the share of work the host takes, whether the camera's own two
// filters are switched off, and whether the deciding step ran at all. The R5 rows place its change
// of behaviour between the firmware of 240101, which gives 0xFFFF, and that of 240614, which gives
// 0.
TEST(InterfaceGigeOpen, HostShareOfTheProcessingByDeviceType) {
    struct Row {
        const char* name;
        Profile profile;
        const char* firmware;  // null: the profile's
        // A set of bits rather than a count: 0xFFFF sets all sixteen, and the R6's 0x200 sets bit
        // 9 alone.
        uint32_t process_move_up;
        bool camera_filters_off;
        // Separates a 0 that was decided from a 0 that was never touched: the K5 and the W9 both
        // end at 0, but only the K5 logs the decision.
        bool asked;  // update_process_mv_up decided
    };
    const Row rows[] = {
        {"K5", Profile::kGeneric, nullptr, 0, false, true},
        {"K7 of 230701", Profile::kLocalLoop, nullptr, 0, false, true},
        {"R5 of 230801", Profile::kR5, nullptr, 0xFFFF, true, false},
        {"R5 of 240101", Profile::kR5, "1.0.2.5_240101", 0xFFFF, true, false},
        {"R5 of 240614", Profile::kR5, "1.0.2.5_240614", 0, false, true},
        {"R5 of 240701", Profile::kR5, "1.0.2.5_240701", 0, false, true},
        {"R6", Profile::kR6, nullptr, 0x200, false, false},
        {"W9", Profile::kW9, nullptr, 0, false, false},
        {"D7Oze, old firmware", Profile::kD7Old, nullptr, 0, false, false},
        {"D7Oze, recent firmware", Profile::kD7Old, "1.0.2.5_240105", 0, false, true},
        {"Q3Pro, old firmware", Profile::kQ3Old, nullptr, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProfileCamera camera(row.profile, [&](zqemu::Identity& id) {
            if (row.firmware != nullptr) {
                id.firmware_version = row.firmware;
            }
        });
        // Both filters start switched on, so a 0 after the open can only come from the open, and a
        // 1 shows that it left them alone.
        camera.Model().WriteRegister(kMedianFilterReg, 1);
        camera.Model().WriteRegister(kFlyFilterReg, 1);
        InterfaceGige gige;
        LogCapture logs;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        EXPECT_EQ(gige.process_move_up(), row.process_move_up);
        const uint32_t expected_filter = row.camera_filters_off ? 0u : 1u;
        EXPECT_EQ(camera.Model().ReadRegister(kMedianFilterReg), expected_filter);
        EXPECT_EQ(camera.Model().ReadRegister(kFlyFilterReg), expected_filter);
        // Comparing with the expected flag checks absence as well: cameras that keep their filters
        // must not log the write.
        EXPECT_EQ(logs.Contains(el::Level::Warning, " Set type:TOF_E_MedianFilter value:0 success"),
                  row.camera_filters_off);
        EXPECT_EQ(logs.Contains(el::Level::Warning, gige.DeviceName() + " process_move_up:0"), row.asked);
        gige.Close();
    }
}

// The interface takes its device type's row of the type table at each
// open (the defaults before the first), so a reopen on a camera of another
// type follows it.
TEST(InterfaceGigeOpen, EachOpenTakesItsDeviceTypesTraits) {
    // A single interface serves all three cameras, since a fresh one per camera could not show
    // traits left over from the open before.
    InterfaceGige gige;
    // Addresses are compared, not contents: the interface must refer to the table's row itself.
    // Row 0 holds the defaults.
    EXPECT_EQ(&gige.TypeTraits(), &FQAPI::DeviceTypeTraitsRow(0));
    for (const Profile profile : {Profile::kGeneric, Profile::kW9, Profile::kR6}) {
        SCOPED_TRACE(zqemu::ProfileName(profile));
        ProfileCamera camera(profile);
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        EXPECT_EQ(&gige.TypeTraits(), &FQAPI::DeviceTypeTraitsRow(gige.GetDeviceType()));
        EXPECT_EQ(gige.TypeTraits().two_sensors, profile == Profile::kW9);
        EXPECT_EQ(gige.TypeTraits().speckle_pattern, profile == Profile::kR6);
        gige.Close();
    }
}

// Bit 0 of the status withdraws the depth features and bit 1 the colour features. So 0x03
// withdraws both, and 0xFC, which has each bit except these two set, withdraws neither.
TEST(InterfaceGigeOpen, SensorFaultsWithdrawTheirFeatures) {
    struct Row {
        uint32_t status;
        bool tof_withdrawn;
        bool colour_withdrawn;
    };
    const Row rows[] = {{0x01, true, false}, {0x02, false, true}, {0x03, true, true}, {0xFC, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        ProfileCamera camera(Profile::kGeneric);
        camera.Model().WriteRegister(kHardwareStatusReg, row.status);
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        const auto funcs = gige.FuncCapabilities();
        const auto ints = gige.IntCapabilities();
        EXPECT_EQ(funcs.at(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM) == 0, row.tof_withdrawn);
        // The integer tables must follow the switches: a withdrawn depth sensor also loses its
        // binning mode, whose support value becomes 0.
        EXPECT_EQ(ints.at(ZQ_INT_3D_BINNING_MODE).ext_value == 0, row.tof_withdrawn);
        EXPECT_EQ(funcs.at(ZQ_BOOL_ENABLE_2D_STREAM) == 0, row.colour_withdrawn);
        // Starts at 7, which is neither expected result, so a call that returned true without
        // filling the output would be noticed.
        unsigned int depth_stream = 7;
        ASSERT_TRUE(gige.device()->get_one_param(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, depth_stream, true));
        EXPECT_EQ(depth_stream, row.tof_withdrawn ? 0u : 1u) << "the device's cache";
        unsigned int colour_stream = 7;
        ASSERT_TRUE(gige.device()->get_one_param(ZQ_BOOL_ENABLE_2D_STREAM, colour_stream, true));
        EXPECT_EQ(colour_stream, row.colour_withdrawn ? 0u : 1u);
        gige.Close();
    }
}

// Close ends both threads and gives up control of the camera, but the device record stays
// readable. A second Close must not send the camera anything.
TEST(InterfaceGigeClose, ClosesKeepsTheRecordAndIsHarmlessTwice) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // Shows that the privilege was held in the first place; otherwise the check after Close would
    // pass without proving a release.
    ASSERT_TRUE(camera.Model().Controller().has_value());
    gige.Close();
    EXPECT_FALSE(gige.IsOpened());
    EXPECT_FALSE(gige.frame_thread_running());
    EXPECT_EQ(ThreadsNamedSettle("zq_frame", 0), 0);
    EXPECT_EQ(ThreadsNamedSettle("zq_heart", 0), 0);
    EXPECT_FALSE(camera.Model().Controller().has_value()) << "the control privilege is released";
    FQAPI::DeviceInfo info;
    ASSERT_TRUE(gige.GetDeviceInfo(info));
    EXPECT_EQ(info.ip, camera.CameraIp());

    const size_t mark = camera.Mark();
    gige.Close();
    EXPECT_TRUE(camera.RequestsSince(mark).empty());
    EXPECT_FALSE(gige.IsOpened());
}

// An open on an open interface first takes down the old device. If its threads were left running,
// the counts would grow to 2, 3 and 4 over the loop instead of staying at 1.
TEST(InterfaceGigeClose, ReopenWithoutCloseStopsTheFirstOpensThreadsFirst) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    EnableInfoLog();
    LogCapture logs;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        EXPECT_EQ(ThreadsNamedSettle("zq_frame", 1), 1);
        EXPECT_EQ(ThreadsNamedSettle("zq_heart", 1), 1);
        EXPECT_TRUE(gige.IsOpened());
    }
    // The capture starts after the first open, so the three lines belong to the three reopens, one
    // each.
    EXPECT_EQ(logs.Count(el::Level::Info, gige.DeviceName() + " delete device when OpenDevice"), 3);
    gige.Close();
    EXPECT_EQ(ThreadsNamedSettle("zq_frame", 0), 0);
}

TEST(InterfaceGigeClose, AFailedOpenStartsNothing) {
    ProfileCamera camera(Profile::kGeneric);
    // The last argument is how many requests the fault hits. 100 keeps it in force through
    // repeated attempts, so a retry cannot turn the failure into a success.
    camera.AddFault(kWriteReg, kPrivilegeReg, zqemu::ControlFaultKind::kStatus, 0x8006, 100);
    InterfaceGige gige;
    EXPECT_EQ(OpenInterface(gige, camera), ZQ_E_CTRL_PERMISS_ERROR);
    EXPECT_FALSE(gige.IsOpened());
    EXPECT_FALSE(gige.frame_thread_running());
    EXPECT_EQ(ThreadsNamedSettle("zq_heart", 0), 0);
    EXPECT_NE(gige.device(), nullptr) << "kept until the next open";
    // The device object outlives the failed open, so Close has something to act on even though
    // IsOpened is false.
    gige.Close();
}

// What an application reads with FqGetLastError after a failed open: the
// step that failed, as its log line names it.
TEST(InterfaceGigeClose, AFailedOpenLeavesItsStepInTheLastError) {
    const struct {
        uint16_t command;
        uint32_t address;
        ZQ_STATE result;
        const char* text;
    } rows[] = {
        {kWriteReg, kPrivilegeReg, ZQ_E_CTRL_PERMISS_ERROR, " write control error, open failed"},
        {kReadReg, 0x0934, ZQ_E_GET_DEVICEINFO_ERROR, " get_device_base_info failed"},
        {kReadReg, kHardwareStatusReg, ZQ_E_GET_DEVICEINFO_ERROR, " get_device_info_extend failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ProfileCamera camera(Profile::kGeneric);
        camera.AddFault(row.command, row.address, zqemu::ControlFaultKind::kStatus, 0x8006, 100);
        InterfaceGige gige;
        EXPECT_EQ(OpenInterface(gige, camera), row.result);
        EXPECT_EQ(gige.GetLastError(), "OpenDevice " + camera.CameraIp() + row.text);
        gige.Close();
    }
    // A good open clears it.
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    EXPECT_EQ(gige.GetLastError(), "");
    gige.Close();
}

// Each failing call overwrites the last error, even a query such as IsOpened, so the text has to
// be read straight after the call it belongs to. Without a device the result is
// ZQ_E_INPUT_ILLEGAL, whereas a closed device gives ZQ_E_DEVICE_NOT_CONNECTED.
TEST(InterfaceGigeWithoutDevice, EveryOperationAnswersWithoutOne) {
    InterfaceGige gige;
    LogCapture logs;
    EXPECT_EQ(gige.GetLastErrorCode(), ZQ_E_DEVICE_NOT_FOUND);
    FQAPI::DeviceInfo info;
    EXPECT_FALSE(gige.GetDeviceInfo(info));
    EXPECT_EQ(gige.GetLastError(), "GetDeviceInfo dev not open!!");
    EXPECT_FALSE(gige.IsOpened());
    EXPECT_EQ(gige.GetLastError(), "IsOpened   device is NULL");
    gige.Close();
    EXPECT_EQ(gige.GetLastError(), "Close  device is NULL");
    unsigned int addr = 0x3000;
    unsigned int value = 0;
    EXPECT_EQ(gige.OperCustomReg(0, 0, addr, value), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(gige.GetLastError(), "OperCustomReg  device is NULL");
    unsigned char* data = nullptr;
    unsigned int size = 4;
    EXPECT_EQ(gige.OperCustomMem(0, 0, &data, size, true), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(gige.SetCapability(ZQ_INT_ALGORITHM_MODE, 0), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(gige.update_deviceinfo(), ZQ_E_INPUT_ILLEGAL);
    // The number in braces is the result code of the call, here the -4 of ZQ_E_INPUT_ILLEGAL.
    EXPECT_TRUE(logs.Contains(el::Level::Error, "{-4} update_deviceinfo  device is NULL"));
}

TEST(InterfaceGigeCustomAccess, SensorRegistersAndMemoryReachTheCamera) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);

    unsigned int addr = 0x3001;
    unsigned int value = 0;
    // The first argument picks the sensor and the second is 0 to read or 1 to write. OperCustomMem
    // differs: there the first argument is the direction.
    ASSERT_EQ(gige.OperCustomReg(1, 0, addr, value), ZQ_SUCCESS);
    EXPECT_EQ(value, 0x0110u);
    addr = 0x3000;
    value = 0x1234;
    ASSERT_EQ(gige.OperCustomReg(0, 1, addr, value), ZQ_SUCCESS);
    EXPECT_EQ(camera.Model().SensorRegister(0, 0x3000), 0x1234u);
    // Only sensors 0 and 1 are used with success here; index 2 is refused.
    EXPECT_EQ(gige.OperCustomReg(2, 0, addr, value), ZQ_ERROR);

    // The pattern i * 7 modulo 256 repeats only every 256 bytes, because 7 is odd, so a block
    // written to a wrong offset shows unless it is off by a multiple of 256. For example, byte 37
    // is 259 - 256 = 3.
    std::vector<unsigned char> block(3000);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<unsigned char>(i * 7);
    }
    unsigned char* data = block.data();
    unsigned int size = static_cast<unsigned int>(block.size());
    ASSERT_EQ(gige.OperCustomMem(1, 16, &data, size, true), ZQ_SUCCESS);
    // The offset counts from the base of the custom memory, so offset 16 lands at 0x1005C010.
    EXPECT_EQ(camera.Model().ReadMemory(0x1005C000 + 16, 3000), block);
    // A read takes no buffer from the caller: the interface sets the pointer, and the test copies
    // the bytes out at once and does not free them.
    unsigned char* read = nullptr;
    ASSERT_EQ(gige.OperCustomMem(0, 16, &read, size, true), ZQ_SUCCESS);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(read, read + size), block);
    // One byte is small enough for any block, so the refusal below is due to the offset 0x20000.
    size = 1;
    EXPECT_EQ(gige.OperCustomMem(1, 0x20000, &data, size, false), ZQ_ERROR);

    gige.Close();
    LogCapture logs;
    EXPECT_EQ(gige.OperCustomMem(0, 0, &read, size, true), ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(gige.OperCustomReg(0, 0, addr, value), ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "{-13} OperCustomMem " + gige.DeviceName() + " device not open"));
    EXPECT_TRUE(logs.Contains(el::Level::Error, "{-13} OperCustomReg " + gige.DeviceName() + " device not open"));
}

TEST(InterfaceGigeReconnect, ReportsTurnIntoTheConnectedFlagAndARefresh) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // The report is made directly and the emulator stays reachable, so the refused write below
    // comes from the connected flag and not from a network failure.
    gige.device()->notify_reconnect(false);
    EXPECT_FALSE(gige.IsConnected());
    EXPECT_EQ(gige.GetLastError(), " reconnecting ");
    EXPECT_EQ(gige.SetCapability(ZQ_INT_ALGORITHM_MODE, 0), ZQ_E_RECONNECTING);

    // The refresh reads the documents again.
    const size_t mark = camera.Mark();
    gige.device()->notify_reconnect(true);
    EXPECT_TRUE(gige.IsConnected());
    EXPECT_EQ(gige.GetLastError(), "success, no error.");
    // Exactly one read: the refresh must happen, and must not fetch the document twice.
    EXPECT_EQ(Only(camera.RequestsSince(mark), kReadMem, zqemu::kParamCapabilityWindow).size(), 1u);
    ExpectTablesOf(gige, camera.Model());
    gige.Close();
}

// The first row shows bit 1 being widened: 0x2 becomes 0x10E, which is bits 1, 2, 3 and 8. 0x30
// lacks bit 1 and passes unchanged. Without 3D binning, bit 1 is dropped with a warning, so 0x132
// is written as 0x130.
TEST(InterfaceGigeSetCapability, TheCalculateUpRuleAndAFailedWrite) {
    struct Row {
        Profile profile;
        unsigned int value;
        uint32_t written;
        bool warned;
    };
    // The K5's function document offers 3D binning, the W9's does not.
    const Row rows[] = {{Profile::kGeneric, 2, 0x10E, false},
                        {Profile::kGeneric, 0x30, 0x30, false},
                        {Profile::kW9, 0x132, 0x130, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ProfileCamera camera(row.profile);
        InterfaceGige gige;
        ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
        LogCapture logs;
        // The call succeeds even when it drops a bit, so only the log and the register show that
        // less was written than asked.
        EXPECT_EQ(gige.SetCapability(ZQ_INT_CALCULATE_UP, row.value), ZQ_SUCCESS);
        EXPECT_EQ(camera.Model().ReadRegister(kCalculateUpReg), row.written);
        EXPECT_EQ(logs.Contains(el::Level::Warning,
                                " device feature capility has no ZQ_INT_3D_BINNING_MODE node, "
                                "not support tof algor move up"),
                  row.warned);
        gige.Close();
    }

    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    // Added after the open, so only the write under test meets it.
    camera.AddFault(kWriteReg, kAlgorithmModeReg, zqemu::ControlFaultKind::kStatus, 0x8006, 100);
    LogCapture logs;
    EXPECT_EQ(gige.SetCapability(ZQ_INT_ALGORITHM_MODE, 1), ZQ_E_DEVICE_ERROR);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " SetCapability, type:1065 value:1 bret:0"));
    // The interface remembers a mode only once the camera has accepted it, so a refused write
    // leaves the old 0.
    EXPECT_EQ(gige.algorithm_mode(), 0);
    gige.Close();
}

// The emulator's embedded documents must stay identical to the fixture files of the capability
// tests. A change to one side has to be made on the other, or tests that expect the same values
// would be using different cameras.
TEST(EmulatorDocuments, AreTheCapabilityFixtures) {
    namespace docs = zqemu::document_data;
    EXPECT_EQ(docs::kMainParamCapability, captest::ReadCapabilityFixture("main_param_capability.json"));
    EXPECT_EQ(docs::kMainFuncCapability, captest::ReadCapabilityFixture("main_func_capability.json"));
    EXPECT_EQ(docs::kMainFilter, captest::ReadCapabilityFixture("main_filter.json"));
    EXPECT_EQ(docs::kTwoSensorParamCapability, captest::ReadCapabilityFixture("two_sensor_param_capability.json"));
    EXPECT_EQ(docs::kTwoSensorFuncCapability, captest::ReadCapabilityFixture("two_sensor_func_capability.json"));
    EXPECT_EQ(docs::kTwoSensorFilter, captest::ReadCapabilityFixture("two_sensor_filter.json"));
}

}  // namespace
