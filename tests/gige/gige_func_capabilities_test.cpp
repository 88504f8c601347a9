// The function-capability document: defaults by firmware and device type,
// support values, key order, the fill-in rules and the document faults.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "api/gige/gige_capabilities.h"
#include "tests/gige/capability_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using captest::I;
using captest::kSettable;
using captest::SameMap;
using FQAPI::FuncCapabilityMap;
using FQAPI::IntCapabilityMap;
using FQAPI::LoadFuncCapabilities;

// Checks how the function-capability document becomes a map from capability id to support value. A
// test builds a JSON text, loads it into fresh maps and compares the result with the empty
// document's map plus the expected differences. Firmware age and device type choose further
// defaults, the document's elements are read in order over them, and fill-in rules then add what
// is still absent. The integer map goes in as well as out, because the colour binning record is
// added there unless one is already present.
struct Loaded {
    IntCapabilityMap ints;
    FuncCapabilityMap funcs;
};

// The defaults stand for recent firmware on a K5 with no parameter document loaded before. The
// integer map is taken by value, so a test can pass its expected map and still compare against it
// unchanged.
Loaded Load(const std::string& document, bool recent_firmware = true, int32_t device_type = ZQ_DEVICE_K5,
            IntCapabilityMap ints = {}) {
    Loaded loaded;
    loaded.ints = std::move(ints);
    LoadFuncCapabilities("cam1", document, recent_firmware, device_type, loaded.ints, loaded.funcs);
    return loaded;
}

// Takes the elements as one text, already separated by commas, and wraps them in the list object
// the loader looks for.
std::string List(const std::string& elements) { return R"({"capability_list": [)" + elements + "]}"; }

const ZqIntValueInfo kColourBinning = I(kSettable, 0, 2, 0, 1);

// An empty document on recent firmware: the defaults and fill-ins only.
FuncCapabilityMap EmptyDocumentFuncs() {
    // Returns a new map on each call, so a test can edit its copy freely. The values are support
    // values, not flags: 3001 and 3111 stand at 2, the others at 1.
    return {{3002, 1}, {3003, 1}, {3011, 1}, {3104, 1}, {3106, 1},
            {3001, 2}, {3111, 2}, {3020, 1}, {3122, 1}, {3108, 1}};
}

// Adds an id that is absent and overwrites one that is present, so where two calls or assignments
// touch the same id the later one counts.
void Set(FuncCapabilityMap& funcs, std::initializer_list<int32_t> ids, int32_t support) {
    for (const int32_t id : ids) {
        funcs[id] = support;
    }
}

TEST(FuncCapabilities, EmptyDocumentGivesTheDefaultsAndFillIns) {
    // The capture has to exist before the load to see its log lines. An empty text is a normal
    // input that logs nothing, unlike a text that cannot be parsed.
    zqtest::LogCapture logs;
    const Loaded loaded = Load("");
    EXPECT_TRUE(SameMap(loaded.funcs, EmptyDocumentFuncs()));
    EXPECT_TRUE(SameMap(loaded.ints, IntCapabilityMap{{1045, kColourBinning}}));
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

// Older firmware by device type.
struct FirmwareCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and made of
    // letters, digits and underscores.
    const char* name;
    bool recent_firmware;
    int32_t device_type;
    // Edits a copy of the empty document's map, so a case states only its differences; an empty
    // function means that the device type changes nothing.
    std::function<void(FuncCapabilityMap&)> change;
};

// GoogleTest finds this overload by the argument's type and prints the case name on failure
// instead of the bytes of the structure.
void PrintTo(const FirmwareCase& c, std::ostream* out) { *out << c.name; }

// Support 1 is expected for these ids on the older-firmware device types tested here. 3103 and
// 3009 are among them, which matters to the fault test below.
const std::initializer_list<int32_t> kOlderFirmwareIds = {3101, 3102, 3103, 3004, 3005, 3009, 3013, 3014, 3110,
                                                          3018, 3112, 5003, 5007, 5101, 5102, 3113, 3114};

// Older firmware of the types that have a raw stream without listing it.
void OlderWithRawStream(FuncCapabilityMap& f) {
    Set(f, kOlderFirmwareIds, 1);
    f[3020] = 0;
    f[3105] = 1;
}

class FuncFirmware : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FuncFirmware, EmptyDocument) {
    const FirmwareCase& param = GetParam();
    FuncCapabilityMap expected = EmptyDocumentFuncs();
    param.change(expected);
    EXPECT_TRUE(SameMap(Load("", param.recent_firmware, param.device_type).funcs, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FuncFirmware,
    ::testing::Values(FirmwareCase{"RecentR5", true, ZQ_DEVICE_R5, [](FuncCapabilityMap&) {}},
                      FirmwareCase{"RecentK7", true, ZQ_DEVICE_K7, [](FuncCapabilityMap&) {}},
                      FirmwareCase{"OlderK5", false, ZQ_DEVICE_K5,
                                   [](FuncCapabilityMap& f) {
                                       Set(f, kOlderFirmwareIds, 1);
                                       // On recent firmware the same id ends at 1, because no
                                       // default exists and the fill-in adds it.
                                       f[3020] = 0;  // no synchronised frames: the fill-in finds an entry
                                   }},
                      FirmwareCase{"OlderD7OzeHasRawStream", false, ZQ_DEVICE_D7Oze, OlderWithRawStream},
                      FirmwareCase{"OlderR7IrerHasRawStream", false, ZQ_DEVICE_R7Irer, OlderWithRawStream},
                      FirmwareCase{"OlderK7HasRawStream", false, ZQ_DEVICE_K7, OlderWithRawStream},
                      FirmwareCase{"OlderR5", false, ZQ_DEVICE_R5,
                                   [](FuncCapabilityMap& f) {
                                       Set(f, kOlderFirmwareIds, 1);
                                       // Of these eight ids only 3007, 3015 and 3016 are new to
                                       // the map: 3104 and 3106 are in the empty document's map,
                                       // and 3110, 3018 and 3112 in the older-firmware list. All
                                       // eight are named because this device type forces them to 1
                                       // whatever its document says.
                                       Set(f, {3104, 3007, 3015, 3016, 3106, 3110, 3018, 3112}, 1);
                                       f[3020] = 0;
                                   }}),
    [](const ::testing::TestParamInfo<FirmwareCase>& info) { return info.param.name; });

TEST(FuncCapabilities, OlderR5OverridesItsDocument) {
    // The eight keys carry 0, 2 or 3, none of them the forced value 1, so a document value that
    // survived would show in the comparison.
    const std::string document =
        List(R"({"enable_3d_distancetoz": 0}, {"enable_3d_undistort": 2}, {"enable_2d_undistort": 3},)"
             R"({"enable_2d_todepth": 0}, {"enable_3d_depth_calib": 0}, {"enable_laser_bright": 0},)"
             R"({"enable_multi_machine": 2}, {"enable_apd_calib": 0})");
    FuncCapabilityMap expected = EmptyDocumentFuncs();
    Set(expected, kOlderFirmwareIds, 1);
    Set(expected, {3104, 3007, 3015, 3016, 3106, 3110, 3018, 3112}, 1);
    expected[3020] = 0;
    EXPECT_TRUE(SameMap(Load(document, false, ZQ_DEVICE_R5).funcs, expected));
}

// One document on recent firmware, and what it changes in the empty document's map.
struct DocumentCase {
    const char* name;
    // Elements are read in order, and within one element a single key counts: the first in the
    // loader's table, not the first in the text. A number outside the int range gives no value, so
    // 3002 keeps its default 1 and 3009, which has no default on recent firmware, gets no entry.
    std::string document;
    std::function<void(FuncCapabilityMap&)> change;
};

void PrintTo(const DocumentCase& c, std::ostream* out) { *out << c.name; }

class FuncDocument : public ::testing::TestWithParam<DocumentCase> {};

// The whole map is compared, so an entry the document should not have added fails the case just as
// a wrong value does.
TEST_P(FuncDocument, GivesTheDocumentDefaultsAndFillIns) {
    const DocumentCase& param = GetParam();
    FuncCapabilityMap expected = EmptyDocumentFuncs();
    param.change(expected);
    EXPECT_TRUE(SameMap(Load(param.document).funcs, expected)) << param.document;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FuncDocument,
    ::testing::Values(
        DocumentCase{
            "SupportValuesZeroToThree",
            List(R"({"enable_3d_hdr": 0}, {"enable_3d_fppn": 1}, {"cmd_restart": 2}, {"enable_custom_id": 3})"),
            [](FuncCapabilityMap& f) {
                // Support values are stored as given; 0 is an entry of its own and not the same as
                // an absent id.
                f[3009] = 0;
                f[3103] = 1;
                f[5003] = 2;
                f[4010] = 3;
            }},
        DocumentCase{"FirstKeyOfTheTableDecidesWithinAnElement", List(R"({"enable_3d_amp": 1, "enable_3d_depth": 2})"),
                     [](FuncCapabilityMap& f) { f[3002] = 2; }},
        DocumentCase{"LaterElementReplacesAnEarlierValue",
                     List(R"({"enable_3d_hdr": 2}, {"cmd_save_param": 1}, {"enable_3d_hdr": 1})"),
                     [](FuncCapabilityMap& f) {
                         // The text sets 3009 to 2 and then to 1. The last element wins, and the
                         // element between them is still read.
                         f[3009] = 1;
                         f[5101] = 1;
                     }},
        DocumentCase{"DocumentReplacesTheDefaults", List(R"({"enable_3d_depth": 0}, {"enable_2d_stream": 3})"),
                     [](FuncCapabilityMap& f) {
                         // The document is read after the defaults, so its 0 replaces the 1 that
                         // 3002 starts with, and the fill-ins leave that 0 alone because an entry
                         // exists.
                         f[3002] = 0;
                         f[3011] = 3;
                     }},
        DocumentCase{"NumbersTruncatedAndBooleans",
                     List(R"({"enable_3d_hdr": 2.9}, {"enable_dtof_stream": true}, {"cmd_white_balance": false},)"
                          R"({"enable_build_map": -1})"),
                     [](FuncCapabilityMap& f) {
                         // Fractions are cut off, so 2.9 gives 2, and true and false give 1 and 0.
                         // A negative value passes through without a range check.
                         f[3009] = 2;
                         f[3120] = 1;
                         f[5004] = 0;
                         f[3113] = -1;
                     }},
        DocumentCase{"NumbersOutsideTheIntRangeGiveNoValue",
                     List(R"({"enable_3d_depth": 4294967297}, {"enable_3d_hdr": 1e12},)"
                          R"({"enable_3d_hdr": -2147483649, "enable_3d_temp": 1}, {"enable_location": 2})"),
                     [](FuncCapabilityMap& f) { f[3114] = 2; }},
        DocumentCase{"SyncFrameHasNoKey", List(R"({"enable_sync_frame": 0})"), [](FuncCapabilityMap&) {}},
        DocumentCase{"ReconnectAndResendFromTheDocumentStay", List(R"({"enable_resend": 0})"),
                     [](FuncCapabilityMap& f) { f[3108] = 0; }},
        DocumentCase{"UnknownKeysAndOtherElementsAreSkipped",
                     List(R"({"enable_3d_depthx": 0}, "enable_3d_depth", 0, null, [{"enable_3d_depth": 0}], {})"),
                     [](FuncCapabilityMap&) {}},
        DocumentCase{"ListAsAnObjectGivesItsMemberValuesInKeyOrder",
                     R"({"capability_list": {"b": {"enable_3d_hdr": 2}, "a": {"enable_3d_hdr": 1}}})",
                     [](FuncCapabilityMap& f) { f[3009] = 2; }},
        DocumentCase{"OnlyTheFirstValueOfTheTextIsRead",
                     List(R"({"enable_3d_hdr": 2})") + R"( {"capability_list": [{"enable_3d_hdr": 1}]})",
                     [](FuncCapabilityMap& f) { f[3009] = 2; }},
        DocumentCase{"NullRootIsNoElement", "null", [](FuncCapabilityMap&) {}}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

TEST(FuncCapabilities, ColourBinningRecordFollowsTheDocument) {
    // Supported (any non-zero value) and not in the parameter document: range 0 to 2.
    EXPECT_TRUE(SameMap(Load(List(R"({"enable_2d_binning": 3})")).ints, IntCapabilityMap{{1045, kColourBinning}}));
    // Support 0 suppresses the record altogether, whereas an absent key leaves it in place, as the
    // empty document shows.
    EXPECT_TRUE(SameMap(Load(List(R"({"enable_2d_binning": 0})")).ints, IntCapabilityMap{}));
    // The parameter document's record stays.
    const IntCapabilityMap from_param = {{1045, I(kSettable, 0, 1, 0, 2)}};
    EXPECT_TRUE(SameMap(Load(List(R"({"enable_2d_binning": 1})"), true, ZQ_DEVICE_K5, from_param).ints, from_param));
}

TEST(FuncCapabilities, FaultEndsTheDocumentAndTheFillInsStillRun) {
    // The middle element holds text where a number belongs. The element before it is kept, and the
    // one after it is never reached.
    const std::string document = List(R"({"enable_3d_fppn": 2}, {"enable_3d_hdr": "on"}, {"enable_3d_temp": 1})");
    for (const bool recent : {true, false}) {
        // A new capture for each round keeps the count of log lines at one.
        zqtest::LogCapture logs;
        const Loaded loaded = Load(document, recent);
        FuncCapabilityMap expected = EmptyDocumentFuncs();
        if (!recent) {
            Set(expected, kOlderFirmwareIds, 1);  // 3009 keeps its older-firmware value
            expected[3020] = 0;
        }
        // Must follow the older-firmware step above: 3103 is in that list too, and the step would
        // put it back to 1 although the document says 2.
        expected[3103] = 2;
        EXPECT_TRUE(SameMap(loaded.funcs, expected)) << "recent " << recent;
        EXPECT_TRUE(SameMap(loaded.ints, IntCapabilityMap{{1045, kColourBinning}}));

        const auto lines = logs.Lines();
        ASSERT_EQ(lines.size(), 1u) << logs.Dump();
        EXPECT_EQ(lines[0].level, el::Level::Error);
        // Compared to the letter, spelling included, and the whole document closes the line. A
        // change to the log text has to be made here as well.
        EXPECT_EQ(lines[0].text,
                  "cam1 ocured exception ,[json.exception.type_error.302] type must be number, but is "
                  "string : parse func capility jsonfile failed, jsonfile:" +
                      document);
    }
}

TEST(FuncCapabilities, UnreadableDocumentsAreLogged) {
    // The first text is not JSON. The second parses, but its root is an array, so the list cannot
    // be looked up by name and its 3009 value is not entered. The exception texts differ, so only
    // the parts common to both are matched.
    for (const std::string& document : {std::string("{capability_list"), std::string(R"([{"enable_3d_hdr": 1}])")}) {
        zqtest::LogCapture logs;
        const Loaded loaded = Load(document);
        EXPECT_TRUE(SameMap(loaded.funcs, EmptyDocumentFuncs())) << document;
        EXPECT_EQ(logs.Count(el::Level::Error, " : parse func capility jsonfile failed, jsonfile:" + document), 1)
            << logs.Dump();
        EXPECT_EQ(logs.Count(el::Level::Error, "cam1 ocured exception ,[json.exception."), 1) << logs.Dump();
    }
}

}  // namespace
