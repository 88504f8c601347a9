// The parameter-capability document: defaults, entries, key order, the
// fill-in rules and the document faults, each result compared as a whole map.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/gige/gige_capabilities.h"
#include "tests/gige/capability_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using captest::EmptyDocumentFloats;
using captest::EmptyDocumentInts;
using captest::F;
using captest::I;
using captest::kExposureGroupIds;
using captest::kFixed;
using captest::kSettable;
using captest::SameMap;
using FQAPI::FloatCapabilityMap;
using FQAPI::IntCapabilityMap;
using FQAPI::LoadParamCapabilities;

// Checks how the parameter-capability document becomes two maps, one of integer and one of float
// records with value, limits and support. Defaults are written first, the document's elements then
// replace records one by one, and fill-in rules derive further records from those, such as
// exposure copies, frequency limits and offsets. Expected maps start from the empty document's
// result and are compared whole, so an unwanted side effect also fails. A fault stops the reading
// but not the fill-ins. Most tests load into fresh maps; the reload test keeps its maps across
// calls.
struct Loaded {
    IntCapabilityMap ints;
    FloatCapabilityMap floats;
};

// Starts from empty maps on each call, so nothing carries over between cases. The log id is fixed
// to cam1, which the fault test expects at the start of the line.
Loaded Load(const std::string& document, bool recent_firmware = true) {
    Loaded loaded;
    LoadParamCapabilities("cam1", document, recent_firmware, loaded.ints, loaded.floats);
    return loaded;
}

// Despite the name, callers also pass several elements separated by commas; the text is only
// placed between the list's brackets.
std::string OneElement(const std::string& element) { return R"({"capability_list": [)" + element + "]}"; }

// Mirrors the fill-in for the first exposure: 1001 is the entry itself, while 1003 and the group
// ids receive equal records. It describes recent firmware, since older firmware has its own record
// for 1003.
void SetExposureCopies(IntCapabilityMap& ints, const ZqIntValueInfo& first) {
    ints[1001] = first;
    ints[1003] = first;
    for (const int32_t id : kExposureGroupIds) {
        ints[id] = first;
    }
}

TEST(ParamCapabilities, EmptyDocumentGivesTheDefaultsAndFillIns) {
    // Declared before the load so that its log lines are caught; an empty text must not be
    // reported as a fault.
    zqtest::LogCapture logs;
    const Loaded loaded = Load("");
    EXPECT_TRUE(SameMap(loaded.ints, EmptyDocumentInts()));
    EXPECT_TRUE(SameMap(loaded.floats, EmptyDocumentFloats()));
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST(ParamCapabilities, OlderFirmwareAddsItsDefaultsAndKeepsThem) {
    // Without "third_exposure": older firmware keeps its own default for
    // 1003, recent firmware copies the first exposure.
    const std::string document = OneElement(R"({"first_exposure": {"min": 5, "max": 2000, "support": 1}})");
    // The maximum comes before the minimum in these helpers: min 5 and max 2000 are written as
    // 2000, 5. The number ahead of them is the record's value, which a plain entry leaves at 0,
    // even below its minimum.
    const ZqIntValueInfo first = I(kSettable, 0, 2000, 5, 1);

    IntCapabilityMap recent = EmptyDocumentInts();
    SetExposureCopies(recent, first);
    EXPECT_TRUE(SameMap(Load(document, true).ints, recent));

    // Starts from the recent result because the exposure copies apply here as well. 1003 has to be
    // overwritten after this copy, or it would hold the first exposure's 5 to 2000 instead of 0 to
    // 4095.
    IntCapabilityMap older = recent;
    older[1003] = I(kSettable, 0, 4095, 0, 1);
    // This default is fixed and its value equals its maximum, 1000, where the settable defaults
    // below have the value 0.
    older[1019] = I(kFixed, 1000, 1000, 100, 1);
    older[1505] = I(kSettable, 0, 4095, 0, 1);
    older[1508] = I(kSettable, 0, 4095, 1, 1);
    older[1509] = I(kSettable, 0, 4095, 1, 1);
    older[1512] = I(kFixed, 1920, 1920, 0, 1);
    older[1513] = I(kFixed, 5760, 5760, 0, 1);
    const Loaded loaded = Load(document, false);
    EXPECT_TRUE(SameMap(loaded.ints, older));
    // The older-firmware defaults touch integer records only.
    EXPECT_TRUE(SameMap(loaded.floats, EmptyDocumentFloats()));
}

// One document, and what it changes in the empty document's maps.
struct DocumentCase {
    // Also the test's name, so it must be unique and hold only letters, digits and underscores.
    const char* name;
    std::string document;
    // Receives both maps because one entry can reach into the other: the frame rates are integer
    // entries that limit float records.
    std::function<void(IntCapabilityMap&, FloatCapabilityMap&)> change;
};

// Lets GoogleTest name the case in a failure message instead of dumping its bytes.
void PrintTo(const DocumentCase& c, std::ostream* out) { *out << c.name; }

class ParamDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(ParamDocument, GivesTheDocumentDefaultsAndFillIns) {
    const DocumentCase& param = GetParam();
    IntCapabilityMap ints = EmptyDocumentInts();
    FloatCapabilityMap floats = EmptyDocumentFloats();
    // Runs on maps that already hold the defaults and fill-ins, so a case must also write each
    // derived record its document causes.
    param.change(ints, floats);
    const Loaded loaded = Load(param.document);
    EXPECT_TRUE(SameMap(loaded.ints, ints)) << param.document;
    EXPECT_TRUE(SameMap(loaded.floats, floats)) << param.document;
}

// The record that a tof_gain entry with min 0, max 100 and support 1 gives. The fault and reload
// tests rely on it too, so their documents must use the same numbers.
const ZqIntValueInfo kGain = I(kSettable, 0, 100, 0, 1);

// Each case gives a document and the edits it makes to the empty document's maps. An empty edit
// function says that the document is read without effect, which is a result to check and not a
// gap.
std::vector<DocumentCase> DocumentCases() {
    return {
        {"EntryFillsItsId", OneElement(R"({"tof_gain": {"min": 0, "max": 100, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1005] = kGain; }},
        {"SupportValuesDecideSettable",
         OneElement(R"({"tof_gain": {"min": 1, "max": 9, "support": 0}},)"
                    R"({"rgb_gain": {"min": 1, "max": 9, "support": 1}},)"
                    R"({"rgb_exposure": {"min": 1, "max": 9, "support": 2}},)"
                    R"({"heart_time": {"min": 1, "max": 9, "support": 3}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // Support 1 and 3 make a record settable, 0 and 2 leave it fixed. An entry with
             // support 0 is still recorded with its limits.
             ints[1005] = I(kFixed, 0, 9, 1, 0);
             ints[1052] = I(kSettable, 0, 9, 1, 1);
             ints[1051] = I(kFixed, 0, 9, 1, 2);
             ints[1067] = I(kSettable, 0, 9, 1, 3);
         }},
        {"MissingMembersCountAsZero", OneElement(R"({"tof_gain": {"max": 7}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1005] = I(kFixed, 0, 7, 0, 0); }},
        {"PlainNumberEntryIsNotSupported", OneElement(R"({"tof_gain": 5})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1005] = ZqIntValueInfo{}; }},
        {"NumbersTruncatedAndBooleans", OneElement(R"({"tof_gain": {"min": -3.7, "max": 10.9, "support": true}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1005] = I(kSettable, 0, 10, -3, 1); }},
        {"IntRangeLimitsKept", OneElement(R"({"tof_gain": {"min": -2147483648, "max": 2147483647, "support": 1.0}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1005] = I(kSettable, 0, 2147483647, -2147483648, 1); }},
        {"NumbersOutsideTheIntRangeAreAbsent",
         OneElement(R"({"tof_gain": {"min": -2147483649, "max": 4294967296, "support": 1e20}},)"
                    R"({"rgb_gain": {"min": 2147483648, "max": 2147483648.5, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // The three numbers here lie outside the int range, for example 4294967296, which is
             // 2 to the power 32. Each counts as 0, and since support is then 0 the record is
             // fixed.
             ints[1005] = I(kFixed, 0, 0, 0, 0);
             // Both limits are too large and become 0, but support 1 is valid, so the record stays
             // settable with an empty range.
             ints[1052] = I(kSettable, 0, 0, 0, 1);
         }},
        {"FirstKeyOfTheTableDecidesWithinAnElement",
         OneElement(R"({"tof_gain": {"min": 0, "max": 100, "support": 1},)"
                    R"( "first_exposure": {"min": 1, "max": 50, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { SetExposureCopies(ints, I(kSettable, 0, 50, 1, 1)); }},
        {"LaterElementReplacesAnEarlierRecord",
         OneElement(R"({"tof_gain": {"min": 0, "max": 100, "support": 1}},)"
                    R"({"tof_gain": {"min": 0, "max": 200, "support": 2}},)"
                    R"({"software_trigger_time": {"min": 0, "max": 10, "support": 1}},)"
                    R"({"hard_trigger_time": {"min": 0, "max": 20, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // The whole record is replaced, not merged: the maximum goes from 100 to 200, and
             // support 2 turns a settable record into a fixed one.
             ints[1005] = I(kFixed, 0, 200, 0, 2);
             // Both trigger time keys lead to this one id, so the later element, with maximum 20,
             // replaces the one with 10.
             ints[1087] = I(kSettable, 0, 20, 0, 1);
         }},
        {"UnknownKeysAndOtherElementsChangeNothing",
         OneElement(R"({"tof_gain_x": {"min": 0, "max": 1, "support": 1}}, "tof_gain", 3, null, [], {},)"
                    R"([{"tof_gain": {"min": 0, "max": 1, "support": 1}}])"),
         [](IntCapabilityMap&, FloatCapabilityMap&) {}},
        {"DepthPairFromOneEntry", OneElement(R"({"tof_depth": {"min": 100, "max": 8000, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // One entry fills two ids with the same range, here 100 to 8000; neither has limits
             // of its own in the document.
             ints[1011] = I(kSettable, 0, 8000, 100, 1);
             ints[1012] = ints[1011];
         }},
        {"AmplitudePairFromOneEntry", OneElement(R"({"tof_amp": {"min": 5, "max": 500, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             ints[1013] = I(kSettable, 0, 500, 5, 1);
             ints[1014] = ints[1013];
         }},
        {"ExposureGroupsCopyTheirFirstId",
         OneElement(R"({"first_exposure": {"min": 1, "max": 50, "support": 1}},)"
                    R"({"to1_freq3_first_exposure": {"min": 2, "max": 60, "support": 1}},)"
                    R"({"tof2_freq2_third_exposure": {"min": 3, "max": 70, "support": 2}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // The first exposure of a group spreads to the ids that follow it.
             SetExposureCopies(ints, I(kSettable, 0, 50, 1, 1));
             ints[1708] = ints[1709] = ints[1710] = I(kSettable, 0, 60, 2, 1);
             // A third exposure is not the source of its group, so this entry changes its own id
             // and no other.
             ints[1725] = I(kFixed, 0, 70, 3, 2);
         }},
        {"FrequenciesFromTheFirst",
         OneElement(R"({"tof_firstfreq": {"min": 10, "max": 100, "support": 1}},)"
                    R"({"tof2_firstfreq": {"min": 1, "max": 50, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             ints[1501] = I(kSettable, 0, 100, 10, 1);
             // The derived frequencies take the maximum 100 from the first one but start at 0, not
             // at its minimum 10.
             for (const int32_t id : {1502, 1701, 1712, 1713, 1730, 1731, 1732, 1733, 1734, 1735}) {
                 ints[id] = I(kSettable, 0, 100, 0, 1);
             }
             // The document asked for 1 to 50 here; the fill-in puts the first sensor's 10 to 100
             // in its place.
             ints[1711] = ints[1501];  // the document's own entry is replaced, minimum kept
         }},
        {"SecondSensorFrequenciesCopyThePresentOnes",
         OneElement(R"({"tof_secondfreq": {"min": 30, "max": 90, "support": 1}},)"
                    R"({"tof_thirdfreq": {"min": 40, "max": 80, "support": 2}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // Without a first frequency in the document, each second-sensor id copies its
             // counterpart exactly, minimum and support included: 1712 from 1502 and 1713 from
             // 1701.
             ints[1502] = ints[1712] = I(kSettable, 0, 90, 30, 1);
             ints[1701] = ints[1713] = I(kFixed, 0, 80, 40, 2);
         }},
        {"LoadGroupCopiesTheSaveGroup", OneElement(R"({"custom_param_group": {"min": 0, "max": 7, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1075] = ints[1076] = I(kSettable, 0, 7, 0, 1); }},
        {"UnsupportedOrWriteOnlyDataTypesGetTheirDefaults",
         OneElement(R"({"depth_data_type": {"min": 0, "max": 9, "support": 3}},)"
                    R"({"amp_data_type": {"min": 0, "max": 9, "support": 0}},)"
                    R"({"raw_data_type": {"min": 0, "max": 9, "support": 2}},)"
                    R"({"rgb_data_type": {"min": 0, "max": 9, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // Only the types with support 2 and 1 keep their entries. Those with support 3 and 0
             // are put back to their defaults, so they need no line here.
             ints[1514] = I(kFixed, 0, 9, 0, 2);
             ints[1047] = I(kSettable, 0, 9, 0, 1);
         }},
        {"ChannelsBelowTheirFloorAreRaised",
         OneElement(R"({"tof_amp_channel": {"min": 1, "max": 3, "support": 2}},)"
                    R"({"rgb_channel": {"min": 1, "max": 4, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             // The value starts at 0 and is raised to the floor of this id, which is 1; limits and
             // support stay as the document gives them.
             ints[1031] = I(kFixed, 1, 3, 1, 2);
             // The floor is 3 for this id. The value is raised to it even though the entry's
             // minimum is 1, and that minimum is not changed.
             ints[1046] = I(kSettable, 3, 4, 1, 1);
         }},
        {"OffsetsSpanTheDocumentsImageSizes",
         OneElement(R"({"tof_width": {"max": 320, "support": 2}}, {"rgb_height": {"max": 1080, "support": 2}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) {
             ints[1021] = I(kFixed, 0, 320, 0, 2);
             ints[1042] = I(kFixed, 0, 1080, 0, 2);
             // An offset runs from 0 to the image size on its axis, so width 320 gives a maximum
             // of 320. It has support 1 although the size itself has 2, and it is fixed.
             ints[1023] = I(kFixed, 0, 320, 0, 1);
             ints[1044] = I(kFixed, 0, 1080, 0, 1);
         }},
        {"LvdsDelayFromTheDocumentStays", OneElement(R"({"lvds_delay_time": {"min": 0, "max": 2000, "support": 2}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1750] = I(kFixed, 0, 2000, 0, 2); }},
        {"DepthFrameRateAlsoLimitsTheColourRates", OneElement(R"({"tof_fps": {"min": 1, "max": 15, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap& floats) {
             ints[1510] = I(kSettable, 0, 15, 1, 1);
             // With no colour rate in the document, the five float rates share the depth maximum
             // of 15. Their minimum is 0 and not the entry's 1, and they are fixed with support 2.
             for (const int32_t id : {2004, 2005, 2006, 2101, 2106}) {
                 floats[id] = F(kFixed, 0.0f, 15.0f, 0.0f, 2.0f);
             }
         }},
        {"ColourFrameRateLimitsTheColourRates",
         OneElement(R"({"tof_fps": {"max": 15, "support": 1}}, {"rgb_fps": {"max": 25, "support": 1}})"),
         [](IntCapabilityMap& ints, FloatCapabilityMap& floats) {
             ints[1510] = I(kSettable, 0, 15, 0, 1);
             ints[1511] = I(kSettable, 0, 25, 0, 1);
             // These two follow the depth rate even when a colour rate is present; the three on
             // the next line take the colour maximum of 25.
             floats[2004] = floats[2005] = F(kFixed, 0.0f, 15.0f, 0.0f, 2.0f);
             floats[2006] = floats[2101] = floats[2106] = F(kFixed, 0.0f, 25.0f, 0.0f, 2.0f);
         }},
        {"FloatEntries",
         OneElement(R"({"cam_temperature": {"min": -40.5, "max": 125.25, "support": 2}},)"
                    R"({"sensor_temperature": {"min": 1e39, "max": 90, "support": 3.9}})"),
         [](IntCapabilityMap&, FloatCapabilityMap& floats) {
             // Limits keep their fractions and the support value is stored as a float. The order
             // matches the integer helper, with the maximum ahead of the minimum.
             floats[2007] = F(kFixed, 0.0f, 125.25f, -40.5f, 2.0f);
             // 1e39 exceeds the largest float, about 3.4e38, so the minimum becomes 0. Support is
             // cut from 3.9 to 3 before it decides that the record is settable.
             floats[2102] = F(kSettable, 0.0f, 90.0f, 0.0f, 3.0f);  // beyond the float range: absent
         }},
        {"ListAsAnObjectGivesItsMemberValuesInKeyOrder",
         R"({"capability_list": {"b": {"tof_gain": {"max": 2, "support": 1}},)"
         R"( "a": {"tof_gain": {"max": 1, "support": 1}}}})",
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1005] = I(kSettable, 0, 2, 0, 1); }},
        {"ListObjectsKeysAreNotElements", R"({"capability_list": {"tof_gain": {"max": 3, "support": 1}}})",
         [](IntCapabilityMap&, FloatCapabilityMap&) {}},
        {"SingleValueListIsOneElement", R"({"capability_list": "tof_gain"})",
         [](IntCapabilityMap&, FloatCapabilityMap&) {}},
        {"OnlyTheFirstValueOfTheTextIsRead",
         OneElement(R"({"tof_gain": {"min": 0, "max": 100, "support": 1}})") + R"( {"capability_list": 1} trailing)",
         [](IntCapabilityMap& ints, FloatCapabilityMap&) { ints[1005] = kGain; }},
        {"NoListIsNoElement", R"({"list": [{"tof_gain": {"max": 3, "support": 1}}]})",
         [](IntCapabilityMap&, FloatCapabilityMap&) {}},
        {"NullRootIsNoElement", "null", [](IntCapabilityMap&, FloatCapabilityMap&) {}},
    };
}

// The name function shows the case by its own name instead of its index, so a reordered list does
// not rename the tests.
INSTANTIATE_TEST_SUITE_P(Cases, ParamDocument, ::testing::ValuesIn(DocumentCases()),
                         [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

// A faulty document ends its reading at the fault; what came before stays
// and the fill-in rules still run.
struct FaultCase {
    const char* name;
    // A good element placed ahead of the fault shows that earlier records survive, and one placed
    // after it that reading has stopped.
    std::string document;
    const char* what;  // the JSON library's text, or null when it is not checked
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ParamDocumentFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ParamDocumentFault, KeepsWhatCameBeforeAndLogsTheDocument) {
    const FaultCase& param = GetParam();
    zqtest::LogCapture logs;
    const Loaded loaded = Load(param.document);

    IntCapabilityMap ints = EmptyDocumentInts();
    // Stands in for a field of the case: a document that mentions tof_gain is expected to hold it,
    // with the usual numbers, ahead of the fault. A new case with the key after the fault, or with
    // other limits, would break this.
    if (param.document.find("tof_gain") != std::string::npos) {
        ints[1005] = kGain;
    }
    // The element that failed must leave no half-filled record: in the rgb_gain case, max and
    // support are valid, yet nothing is entered for it.
    EXPECT_TRUE(SameMap(loaded.ints, ints));
    EXPECT_TRUE(SameMap(loaded.floats, EmptyDocumentFloats()));

    const auto lines = logs.Lines();
    // Stops the test when the count is wrong, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << logs.Dump();
    EXPECT_EQ(lines[0].level, el::Level::Error);
    const std::string prefix = "cam1 ocured exception ,";
    const std::string suffix = " : parse capility jsonfile failed, jsonfile:" + param.document;
    // Searching backwards from position 0 can match only at the start, so this tests that the line
    // begins with the prefix.
    EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
    // Ends the test before the subtraction below could wrap around on a line shorter than the
    // suffix.
    ASSERT_GE(lines[0].text.size(), prefix.size() + suffix.size());
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - suffix.size()), suffix);
    if (param.what != nullptr) {
        EXPECT_EQ(lines[0].text, prefix + param.what + suffix);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParamDocumentFault,
    ::testing::Values(FaultCase{"NotJson", "capability_list", nullptr},
                      FaultCase{
                          "RootIsAnArray", R"([{"capability_list": []}])",
                          "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
                      FaultCase{"TextWhereANumberBelongs",
                                OneElement(R"({"tof_gain": {"min": 0, "max": 100, "support": 1}},)"
                                           R"({"rgb_gain": {"min": "1", "max": 5, "support": 1}},)"
                                           R"({"rgb_exposure": {"min": 0, "max": 5, "support": 1}})"),
                                "[json.exception.type_error.302] type must be number, but is string"},
                      FaultCase{"NullWhereANumberBelongs",
                                OneElement(R"({"tof_gain": {"min": 0, "max": 100, "support": 1}},)"
                                           R"({"cam_temperature": {"min": 0, "max": null, "support": 1}})"),
                                "[json.exception.type_error.302] type must be number, but is null"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(ParamCapabilities, ReloadReplacesAndAddsButNeverRemoves) {
    // The loader is called directly because the same two maps must pass through all three loads.
    IntCapabilityMap ints;
    FloatCapabilityMap floats;
    LoadParamCapabilities("cam1", OneElement(R"({"heart_time": {"max": 9, "support": 1}})"), true, ints, floats);
    LoadParamCapabilities("cam1", OneElement(R"({"tof_gain": {"min": 0, "max": 100, "support": 1}})"), true, ints,
                          floats);
    IntCapabilityMap expected = EmptyDocumentInts();
    // Comes from the first document. The second does not mention it, and the record stays because
    // a load writes records but does not clear the maps.
    expected[1067] = I(kSettable, 0, 9, 0, 1);
    expected[1005] = kGain;
    EXPECT_TRUE(SameMap(ints, expected));

    // The defaults are written again over what a write path changed.
    ints[1001].cur_value = 77;
    LoadParamCapabilities("cam1", "", true, ints, floats);
    EXPECT_TRUE(SameMap(ints, expected));
}

}  // namespace
