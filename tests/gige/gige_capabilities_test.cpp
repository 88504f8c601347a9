// The loading of the three capability tables: the record writers, the filter
// parameters, the RGB-D and colour-shape steps, the withdrawals for sensor
// faults, and whole loadings of the camera documents under tests/gige/data/.
#include "api/gige/gige_capabilities.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "api/common/lib_manager.h"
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
using captest::ReadCapabilityFixture;
using captest::SameMap;
using FQAPI::CapabilityCameraFacts;
using FQAPI::CapabilityLoadResult;
using FQAPI::CapabilityMaps;
using FQAPI::FilterDocument;
using FQAPI::FloatCapabilityMap;
using FQAPI::FuncCapabilityMap;
using FQAPI::IntCapabilityMap;
using FQAPI::ParamValueList;

// What an interface keeps: the three maps and the filter members.
struct Tables {
    IntCapabilityMap ints;
    FloatCapabilityMap floats;
    FuncCapabilityMap funcs;
    std::string filter;
    std::string filter_func;
    bool newer_format = false;

    // The returned bundle has to refer to the members, not hold copies: the tests pass it as a
    // temporary and then read the results from ints, floats and funcs. The Tables object must
    // therefore outlive the call.
    CapabilityMaps Maps() { return {ints, floats, funcs}; }
    // Works in both directions like Maps(): a loading reads the filter text from here and leaves
    // the rewritten text, the function text and the format flag in the members.
    FilterDocument Filter() { return {filter, filter_func, newer_format}; }
};

// The loading's closing line is at Info level, which the default log set-up leaves off.
void EnableInfoLog() { el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "true"); }

// The base set of facts for whole loadings; tests alter single facts to reach other branches. The
// two sensor status fields are left at their defaults, which must mean healthy, since the tests
// with unaltered statuses expect nothing withdrawn. The camera has to be marked as opened, because
// an unopened one loses the depth and the colour features together.
CapabilityCameraFacts HealthyCamera() {
    CapabilityCameraFacts camera;
    camera.device_name = "cam1";
    camera.device_type = ZQ_DEVICE_K7;
    camera.recent_firmware = true;
    camera.device_opened = true;
    camera.colour_encoding = 1;
    camera.algorithm_version = "1.1.8";  // below "1.2.11": the older filter layout
    return camera;
}

// --- the record writers -------------------------------------------------------

TEST(CapabilityRecords, PutIntReplacesTheWholeRecordWithSupportOne) {
    IntCapabilityMap ints;
    ints[1005] = I(kFixed, 9, 9, 9, 3);
    ints[1005].reserve[4] = 0x5a;
    FQAPI::PutIntCapability(ints, 1005, -4, 40, 7, true);  // minimum, maximum, current
    EXPECT_TRUE(SameMap(ints, IntCapabilityMap{{1005, I(kSettable, 7, 40, -4, 1)}}));
    // Here the id is not in the map yet, so the writer has to create the record. Support is 1 even
    // though the value is not settable: the flag and the support are separate facts.
    FQAPI::PutIntCapability(ints, 1090, 1, 3, 3, false);
    EXPECT_EQ(ints.at(1090), I(kFixed, 3, 3, 1, 1));
}

// The support comes from the id alone: 2 for 2004 to 2006 and 2101 to 2106, and 1 for the ids
// tested on either side of those ranges. The settable flag passed in is kept as given, so a record
// can be settable and still carry support 2.
TEST(CapabilityRecords, PutFloatGivesReadOnlySupportToRatesTemperaturesAndVoltage) {
    const struct {
        int32_t id;
        float support;
    } cases[] = {{2001, 1.0f}, {2003, 1.0f}, {2004, 2.0f}, {2005, 2.0f}, {2006, 2.0f}, {2007, 1.0f}, {2100, 1.0f},
                 {2101, 2.0f}, {2102, 2.0f}, {2103, 2.0f}, {2104, 2.0f}, {2105, 2.0f}, {2106, 2.0f}, {2107, 1.0f}};
    for (const auto& c : cases) {
        // A fresh map for each case, so the record read back can only come from this call.
        FloatCapabilityMap floats;
        FQAPI::PutFloatCapability(floats, c.id, -1.5f, 2.5f, 0.5f, true);
        EXPECT_EQ(floats.at(c.id), F(kSettable, 0.5f, 2.5f, -1.5f, c.support)) << c.id;
    }
}

TEST(CapabilityRecords, DepthDataTypeFollowsDistanceToZ) {
    // The argument counts as zero or non-zero: 0 gives data type 2, while 1 and 7 both give 3. The
    // earlier settable record is replaced whole by a fixed one with the range 0 to 5.
    for (const auto& [distance_to_z, data_type] : {std::pair<uint32_t, int32_t>{0, 2}, {1, 3}, {7, 3}}) {
        IntCapabilityMap ints = {{1026, I(kSettable, 9, 9, 9, 3)}};
        FQAPI::PutDepthDataTypeCapability(ints, distance_to_z);
        EXPECT_TRUE(SameMap(ints, IntCapabilityMap{{1026, I(kFixed, data_type, 5, 0, 1)}})) << distance_to_z;
    }
}

TEST(CapabilityRecords, ColourShapeByEncodingType) {
    // Encoding 0 is the single-channel case with element type 2. The other values tried, the
    // negative one included, fall back to three channels of element type 0, so an unknown encoding
    // still yields a usable shape.
    for (const auto& [encoding, channels, element_type] :
         {std::tuple<int32_t, int32_t, int32_t>{0, 1, 2}, {1, 3, 0}, {2, 3, 0}, {4, 3, 0}, {-1, 3, 0}}) {
        const FQAPI::ColourImageShape shape = FQAPI::ColourShapeOfEncoding(encoding);
        EXPECT_EQ(shape.channels, channels) << encoding;
        EXPECT_EQ(shape.element_type, element_type) << encoding;
        // Just 1046 exists beforehand, which covers both paths in one call: 1046 is overwritten,
        // support 3 becoming 1, and 1047 is created.
        IntCapabilityMap ints = {{1046, I(kSettable, 0, 9, 0, 3)}};
        FQAPI::PutColourShapeCapabilities(ints, shape);
        EXPECT_TRUE(SameMap(
            ints, IntCapabilityMap{{1046, I(kFixed, channels, 3, 1, 1)}, {1047, I(kFixed, element_type, 5, 0, 1)}}));
    }
}

// --- versions -------------------------------------------------------------------

TEST(CapabilityVersions, FilterFormatComparesAsText) {
    // The comparison with "1.2.11" goes character by character, not number by number. "1.2.2" is
    // above it because '2' follows '1' at the fifth character, and "1.10.0" is below it because
    // '1' precedes '2' at the third. A longer text with the same beginning is above, so "1.2.110"
    // and "1.2.11a" count as newer; equal or empty text does not.
    const struct {
        const char* version;
        bool newer;
    } cases[] = {{"1.2.11", false}, {"1.2.2", true},   {"1.2.110", true}, {"1.10.0", false}, {"1.2.12", true},
                 {"1.2.1", false},  {"1.2.11a", true}, {"2", true},       {"", false},       {"1.2.10", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(FQAPI::IsNewerFilterVersion(c.version), c.newer) << c.version;
    }
}

TEST(CapabilityVersions, RecentFirmwareFromTheDateText) {
    // The date text is compared as text too, and "_231220" is the first of these that counts as
    // recent. A suffix does no harm, as in "_240614_beta", but a cut-off date such as "_23" sorts
    // below the limit. "_b_231219" is recent because 'b' sorts after '2', although its digits are
    // those of a date that is not. Without an underscore the date text is empty and the firmware
    // is not recent.
    const struct {
        const char* version;
        const char* date;
        bool recent;
    } cases[] = {{"V1.3.0", "", false},
                 {"V1.3.0_231220", "_231220", true},
                 {"V1.3.0_231219", "_231219", false},
                 {"V1.3.0_240614_beta", "_240614_beta", true},
                 {"V1.3.0_23", "_23", false},
                 {"_", "_", false},
                 {"V1_b_231219", "_b_231219", true}};  // the date text begins at the first '_'
    for (const auto& c : cases) {
        EXPECT_EQ(FQAPI::FirmwareDateText(c.version), c.date) << c.version;
        EXPECT_EQ(FQAPI::IsRecentFirmware(c.version), c.recent) << c.version;
    }
}

TEST(CapabilityVersions, ProcessingLibraryVersionOnlyWhenLoaded) {
    // The test holds whether or not the processing library can be loaded where it runs: the
    // version must be present exactly when the library is. The text is searched for "1.2" rather
    // than compared whole, so other text around the number is accepted.
    const std::optional<std::string> version = FQAPI::ProcessingLibraryVersion();
    EXPECT_EQ(version.has_value(), FQAPI::DataProcessLoaded());
    if (version) {
        EXPECT_NE(version->find("1.2"), std::string::npos) << *version;
    }
}

// --- filter parameters -----------------------------------------------------------

struct FilterCase {
    const char* name;
    const char* algorithm_version;
    // Empty stands for a processing library that gives no version; the camera's version then
    // decides alone.
    std::optional<std::string> library_version;
    bool newer;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case by its name in
// failure messages. It must stay in the namespace of FilterCase to be found.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class FilterFormat : public ::testing::TestWithParam<FilterCase> {};

// The newer format is chosen when either the camera's or the library's version text is above
// "1.2.11"; neither can veto the other. The flag starts false in a new Tables, so a true value
// afterwards was set by this call.
TEST_P(FilterFormat, SetByEitherVersionText) {
    const FilterCase& param = GetParam();
    Tables tables;
    tables.filter = "{}";
    FQAPI::LoadFilterParams(param.algorithm_version, param.library_version, tables.Filter(), tables.ints,
                            tables.floats);
    EXPECT_EQ(tables.newer_format, param.newer);
    // With the newer format the filter mode is there and at least 1, whatever the document holds.
    if (param.newer) {
        // This has to be a fatal check, since at() on the next line would throw if the record were
        // missing.
        ASSERT_EQ(tables.ints.count(ZQ_INT_FILTER_MODE), 1u);
        EXPECT_GE(tables.ints.at(ZQ_INT_FILTER_MODE).cur_value, 1);
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. In LibraryBelowCameraAbove the camera's "1.3" is above the limit because
// '3' follows '2' at the third character, and that is enough although the library's "1.2.1" is
// below it.
INSTANTIATE_TEST_SUITE_P(Cases, FilterFormat,
                         ::testing::Values(FilterCase{"Camera_1_2_11", "1.2.11", std::nullopt, false},
                                           FilterCase{"Camera_1_2_2", "1.2.2", std::nullopt, true},
                                           FilterCase{"Camera_1_2_110", "1.2.110", std::nullopt, true},
                                           FilterCase{"Camera_1_10_0", "1.10.0", std::nullopt, false},
                                           FilterCase{"LibraryAbove", "1.0.0", std::string("1.2.12"), true},
                                           FilterCase{"LibraryEqual", "1.0.0", std::string("1.2.11"), false},
                                           FilterCase{"LibraryBelowCameraAbove", "1.3", std::string("1.2.1"), true}),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(FilterParams, FlagIsNeverCleared) {
    Tables tables;
    // The flag is input as well as output. Both versions below are under the limit and would not
    // set it, so it stays true only because the loading leaves an earlier true value in place. A
    // caller that wants a new decision must reset it first.
    tables.newer_format = true;
    FQAPI::LoadFilterParams("1.0", std::string("1.0"), tables.Filter(), tables.ints, tables.floats);
    EXPECT_TRUE(tables.newer_format);
}

TEST(FilterParams, WithoutFilterLevelTheModeIsReadOnly) {
    Tables tables;
    // The document is a usable object but lacks "filter_simple", and "1.2.11" equals the limit and
    // so is not newer. The missing level makes the loading publish the filter mode as a fixed 3
    // within 1 to 3 with support 2, and create no float record.
    tables.filter = R"({"filter_func": []})";
    FQAPI::LoadFilterParams("1.2.11", std::nullopt, tables.Filter(), tables.ints, tables.floats);
    EXPECT_TRUE(SameMap(tables.ints, IntCapabilityMap{{ZQ_INT_FILTER_MODE, I(kFixed, 3, 3, 1, 2)}}));
    EXPECT_TRUE(tables.floats.empty());
    EXPECT_FALSE(tables.newer_format);
}

TEST(FilterParams, FilterLevelCreatesOrUpdatesTheFloatRecord) {
    Tables tables;
    // With no float record yet, the level creates one that is settable from 0 to 1 with support 1.
    // Because a level was found, no filter mode record is made.
    tables.filter = R"({"filter_simple": {"filter_level": 0.75}, "filter_func": []})";
    FQAPI::LoadFilterParams("1.0", std::nullopt, tables.Filter(), tables.ints, tables.floats);
    EXPECT_TRUE(SameMap(tables.floats, FloatCapabilityMap{{ZQ_FLOAT_FILTER_LEVEL, F(kSettable, 0.75f, 1, 0, 1)}}));
    EXPECT_TRUE(tables.ints.empty());

    // With a record already there, just the current value changes; flag, range and support stay.
    // The new 0.5 lies below the kept minimum of 2 and is stored as it is, so the value is not
    // clamped to the range.
    tables.floats[ZQ_FLOAT_FILTER_LEVEL] = F(kFixed, 0.1f, 5.0f, 2.0f, 2.0f);
    tables.filter = R"({"filter_simple": {"filter_level": 0.5}})";
    FQAPI::LoadFilterParams("1.0", std::nullopt, tables.Filter(), tables.ints, tables.floats);
    EXPECT_TRUE(SameMap(tables.floats, FloatCapabilityMap{{ZQ_FLOAT_FILTER_LEVEL, F(kFixed, 0.5f, 5.0f, 2.0f, 2.0f)}}));
}

TEST(FilterParams, EmptyDocumentLeavesTheFilterLevelAlone) {
    Tables tables;
    // Empty text is not treated like an object without a filter level: that one yields a read-only
    // mode record, this one yields nothing, and the filter text itself stays empty.
    FQAPI::LoadFilterParams("1.0", std::nullopt, tables.Filter(), tables.ints, tables.floats);
    EXPECT_TRUE(tables.ints.empty());
    EXPECT_TRUE(tables.floats.empty());
    EXPECT_TRUE(tables.filter.empty());
}

TEST(FilterParams, NewerFormatAddsTheMissingSettingsAndPublishesThem) {
    Tables tables;
    // This document is partly filled on purpose: noise level 3 must survive, while the smooth and
    // time levels, the filter level and the user filters are missing and have to be added.
    tables.filter = R"({"filter_mode": 0, "filter_module": {"noise_level": 3}, "filter_func": []})";
    FQAPI::LoadFilterParams("1.2.12", std::nullopt, tables.Filter(), tables.ints, tables.floats);
    EXPECT_TRUE(tables.newer_format);
    // No "filter_level" when it was read: the mode was read-only, then the
    // newer format's settings replace it; its 0 is raised to 1.
    EXPECT_TRUE(SameMap(tables.ints, IntCapabilityMap{{1090, I(kSettable, 1, 3, 1, 1)},
                                                      {1091, I(kSettable, 1, 3, 0, 1)},
                                                      {1092, I(kSettable, 3, 3, 0, 1)},
                                                      {1093, I(kSettable, 0, 3, 0, 1)}}));
    // The filter level 0.0 is added to the document after the level has been looked up, so this
    // loading publishes no float record for it.
    EXPECT_TRUE(tables.floats.empty());
    // Added only where missing; the user filters completed.
    EXPECT_NE(tables.filter.find(R"("filter_mode":0)"), std::string::npos) << tables.filter;
    // These searches depend on how the document is written out: keys in alphabetical order and no
    // spaces, whatever the spacing of the input. The mode's 0 stays 0 in the text although 1 is
    // published in the int record, so text and table can differ here.
    EXPECT_NE(tables.filter.find(R"("filter_module":{"noise_level":3,"smooth_level":1,"time_level":0})"),
              std::string::npos)
        << tables.filter;
    EXPECT_NE(tables.filter.find(R"("filter_simple":{"filter_level":0.0})"), std::string::npos) << tables.filter;
    EXPECT_NE(tables.filter.find(R"("func_name":"median")"), std::string::npos) << tables.filter;
    // The function text carries an empty filter list even though the median filter has just been
    // added to the full document; the two texts are not interchangeable.
    EXPECT_NE(tables.filter_func.find(R"("filter_func":[])"), std::string::npos) << tables.filter_func;
}

TEST(FilterParams, NewerFormatOverAnUnusableDocumentStillHasAFilterMode) {
    // Three ways for the text to be unusable: nothing at all, valid JSON that is not an object,
    // and an object whose mode has the wrong type. The loading must get through each of them and
    // still leave a mode of at least 1.
    for (const std::string document : {"", "[1, 2]", "{\"filter_mode\": \"two\"}"}) {
        Tables tables;
        tables.filter = document;
        FQAPI::LoadFilterParams("1.2.12", std::nullopt, tables.Filter(), tables.ints, tables.floats);
        ASSERT_EQ(tables.ints.count(ZQ_INT_FILTER_MODE), 1u) << document;
        EXPECT_GE(tables.ints.at(ZQ_INT_FILTER_MODE).cur_value, 1) << document;
    }
    // An empty document has no filter level to read: the lookup makes the entry.
    Tables tables;
    FQAPI::LoadFilterParams("1.2.12", std::nullopt, tables.Filter(), tables.ints, tables.floats);
    // The record comes from a map lookup that inserts a zeroed entry, and afterwards just the
    // current value is raised from 0 to 1. Range, flag and support therefore stay zero, unlike the
    // settable 1 to 3 record that a usable document gives.
    EXPECT_TRUE(SameMap(tables.ints, IntCapabilityMap{{ZQ_INT_FILTER_MODE, I(kFixed, 1, 0, 0, 0)}}));
}

TEST(FilterParams, FilterFunctionTextIsRefreshed) {
    Tables tables;
    tables.filter = ReadCapabilityFixture("main_filter.json");
    // The old text shares nothing with the expected one, so it must be overwritten, not extended.
    // Version "1.0" keeps the older format, which shows that the texts are refreshed without the
    // newer one.
    tables.filter_func = "stale";
    FQAPI::LoadFilterParams("1.0", std::nullopt, tables.Filter(), tables.ints, tables.floats);
    // The hidden filter "merge" is dropped from the document.
    EXPECT_EQ(tables.filter, R"({"filter_func":[{"func_name":"median","func_param":{"r":2},"is_enable":true}],)"
                             R"("filter_simple":{"filter_level":0.25}})");
    // The same document as the full text, with the list of filters emptied and the remaining
    // settings kept.
    EXPECT_EQ(tables.filter_func, R"({"filter_func":[],"filter_simple":{"filter_level":0.25}})");
}

// --- withdrawals -----------------------------------------------------------------

constexpr int32_t kTofFuncIds[] = {3002, 3003, 3006, 3007, 3008, 3017, 3018, 3019, 3004,
                                   3005, 3009, 3101, 3102, 3103, 3104, 3105, 3106};
// The int records that go together with the depth functions above. Withdrawing them clears the int
// table and adds to the cache, but does not touch a function entry that has the same id.
constexpr int32_t kTofIntIds[] = {1025, 1036, 1033, 1037, 1038, 1510, 1736, 1062, 1061};
constexpr int32_t kRgbFuncIds[] = {3011, 3012, 3015, 3016, 3013, 3014};
constexpr int32_t kRgbIntIds[] = {1045, 1053, 1054, 1051, 1511, 1520};

struct WithdrawCase {
    const char* name;
    bool opened;
    // Zero means healthy. The cases use 1, 2 and 3 as faults, so a non-zero status counts and not
    // one particular code.
    uint32_t tof_status, rgb_status;
    bool tof_withdrawn, rgb_withdrawn;
};

void PrintTo(const WithdrawCase& c, std::ostream* out) { *out << c.name; }

class Withdrawal : public ::testing::TestWithParam<WithdrawCase> {};

// Applies a withdrawal to the expected tables by a plain rule, independent of the code under test.
// The array lengths are deduced from the references, which lets one helper serve id lists of
// different sizes. Ids that are missing from the maps are created by the lookups, since a
// withdrawal must leave an entry for them as well.
template <size_t NF, size_t NI>
void ExpectWithdrawn(const int32_t (&func_ids)[NF], const int32_t (&int_ids)[NI], IntCapabilityMap& ints,
                     FuncCapabilityMap& funcs, ParamValueList& cache) {
    for (const int32_t id : func_ids) {
        funcs[id] = 0;
        cache[id] = 0;
    }
    for (const int32_t id : int_ids) {
        // Just the flag and the support are cleared; range and current value stay. For example
        // 1061 keeps its 5 within -100 to 1000, while 1036, which is not in the map, becomes a
        // zeroed record.
        ints[id].is_enable = false;
        ints[id].ext_value = 0;
        cache[id] = 0;
    }
}

TEST_P(Withdrawal, SupportValuesBecomeZeroAndTheCacheGetsZeros) {
    const WithdrawCase& param = GetParam();
    // Records with ranges and current values, and some ids missing.
    IntCapabilityMap ints = {{1025, I(kSettable, 1, 2, 0, 1)},   {1061, I(kSettable, 5, 1000, -100, 1)},
                             {1510, I(kFixed, 9, 30, 1, 2)},     {1045, I(kSettable, 1, 2, 0, 1)},
                             {1520, I(kSettable, 0, 100, 0, 3)}, {1005, I(kSettable, 0, 100, 0, 1)}};
    // The ids 3001 and 3020, like 1005 among the ints, belong to neither group and have to come
    // through each case unchanged.
    FuncCapabilityMap funcs = {{3002, 1}, {3009, 2}, {3011, 1}, {3016, 3}, {3001, 2}, {3020, 1}};
    // The expected tables are copied before the call, because the withdrawal changes the maps it
    // is given in place.
    IntCapabilityMap expected_ints = ints;
    FuncCapabilityMap expected_funcs = funcs;
    ParamValueList expected_cache;
    if (param.tof_withdrawn) {
        ExpectWithdrawn(kTofFuncIds, kTofIntIds, expected_ints, expected_funcs, expected_cache);
    }
    if (param.rgb_withdrawn) {
        ExpectWithdrawn(kRgbFuncIds, kRgbIntIds, expected_ints, expected_funcs, expected_cache);
    }
    const ParamValueList cache =
        FQAPI::WithdrawSensorFeatures(param.opened, param.tof_status, param.rgb_status, ints, funcs);
    EXPECT_TRUE(SameMap(ints, expected_ints));
    EXPECT_TRUE(SameMap(funcs, expected_funcs));
    EXPECT_EQ(cache, expected_cache);
}

// NotOpen has both statuses at zero and still loses both groups: a status is not relied on while
// the camera is closed.
INSTANTIATE_TEST_SUITE_P(Cases, Withdrawal,
                         ::testing::Values(WithdrawCase{"Healthy", true, 0, 0, false, false},
                                           WithdrawCase{"TofFault", true, 1, 0, true, false},
                                           WithdrawCase{"RgbFault", true, 0, 2, false, true},
                                           WithdrawCase{"BothFaults", true, 3, 3, true, true},
                                           WithdrawCase{"NotOpen", false, 0, 0, true, true}),
                         [](const ::testing::TestParamInfo<WithdrawCase>& info) { return info.param.name; });

// --- the loading sequence ---------------------------------------------------------

TEST(CapabilityLoading, AlignmentModeFilledWhenColourToDepthIsOffered) {
    const struct {
        const char* name;
        std::string func_document;
        std::string param_document;
        std::optional<ZqIntValueInfo> align;
    } cases[] = {
        {"Offered", R"({"capability_list": [{"enable_2d_todepth": 2}]})", "", I(kSettable, 0, 1, 0, 1)},
        {"NotOffered", R"({"capability_list": [{"enable_2d_todepth": 0}]})", "", std::nullopt},
        {"NotListed", "", "", std::nullopt},
        {"DescribedByTheCamera", R"({"capability_list": [{"enable_2d_todepth": 1}]})",
         R"({"capability_list": [{"rgbd_align": {"min": 0, "max": 3, "support": 2}}]})", I(kFixed, 0, 3, 0, 2)},
    };
    // The function document decides whether an alignment record is added: 2 counts as offered,
    // while 0 and an absent entry do not. The parameter document takes precedence over the
    // default, so the described range 0 to 3 with support 2 is not overwritten by 0 to 1.
    for (const auto& c : cases) {
        Tables tables;
        FQAPI::LoadCapabilityTables(HealthyCamera(), c.param_document, c.func_document, tables.Filter(), tables.Maps());
        const auto align = tables.ints.find(ZQ_INT_RGBD_ALIGN_MODE);
        // Fatal, because the iterator is dereferenced below when a record is expected.
        ASSERT_EQ(align != tables.ints.end(), c.align.has_value()) << c.name;
        if (c.align) {
            EXPECT_EQ(align->second, *c.align) << c.name;
        }
    }
}

TEST(CapabilityLoading, EmptyDocumentsOnAHealthyCamera) {
    // Both lines have to come before the loading: a message of a disabled level is not written,
    // and the capture has to exist when the closing line is.
    EnableInfoLog();
    zqtest::LogCapture logs;
    Tables tables;
    CapabilityCameraFacts camera = HealthyCamera();
    camera.colour_encoding = 0;
    const CapabilityLoadResult result = FQAPI::LoadCapabilityTables(camera, "", "", tables.Filter(), tables.Maps());

    // On top of the shared expectation for empty parameter text come the colour records: binning
    // from 0 to 2, and the shape of encoding 0, which is one channel of element type 2.
    IntCapabilityMap ints = EmptyDocumentInts();
    ints[1045] = I(kSettable, 0, 2, 0, 1);
    ints[1046] = I(kFixed, 1, 3, 1, 1);
    ints[1047] = I(kFixed, 2, 5, 0, 1);
    EXPECT_TRUE(SameMap(tables.ints, ints));
    EXPECT_TRUE(SameMap(tables.floats, EmptyDocumentFloats()));
    EXPECT_TRUE(SameMap(tables.funcs, FuncCapabilityMap{{3002, 1},
                                                        {3003, 1},
                                                        {3011, 1},
                                                        {3104, 1},
                                                        {3106, 1},
                                                        {3001, 2},
                                                        {3111, 2},
                                                        {3020, 1},
                                                        {3122, 1},
                                                        {3108, 1}}));
    EXPECT_EQ(result.colour.channels, 1);
    EXPECT_EQ(result.colour.element_type, 2);
    EXPECT_TRUE(result.withdrawn.empty());
    EXPECT_EQ(logs.Count(el::Level::Info, "cam1 InitCapilityList success"), 1) << logs.Dump();
}

TEST(CapabilityLoading, TofFaultMakesDepthStreamAndBinningUnsupported) {
    Tables tables;
    CapabilityCameraFacts camera = HealthyCamera();
    camera.tof_sensor_status = 1;
    const std::string param = R"({"capability_list": [{"tof_binning_mode": {"min": 0, "max": 2, "support": 1}}]})";
    const std::string func = R"({"capability_list": [{"enable_3d_binning": 1}, {"enable_3d_amp": 1}]})";
    const CapabilityLoadResult result =
        FQAPI::LoadCapabilityTables(camera, param, func, tables.Filter(), tables.Maps());
    EXPECT_EQ(tables.funcs.at(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM), 0);
    EXPECT_EQ(tables.funcs.at(ZQ_INT_3D_BINNING_MODE), 1);  // the write path asks the int record
    // The range 0 to 2 is still the one from the parameter document; the withdrawal cleared just
    // the flag and the support.
    EXPECT_EQ(tables.ints.at(ZQ_INT_3D_BINNING_MODE), I(kFixed, 0, 2, 0, 0));
    EXPECT_EQ(result.withdrawn.at(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM), 0u);
    EXPECT_EQ(result.withdrawn.at(ZQ_BOOL_ENABLE_3D_AMP_STREAM), 0u);
    // The result lists the whole depth group, 17 function ids and 9 int ids, whether or not the
    // documents mentioned them. The sum also requires that no id occurs in both lists, since a
    // repeated id would take one entry.
    EXPECT_EQ(result.withdrawn.size(), std::size(kTofFuncIds) + std::size(kTofIntIds));
    EXPECT_EQ(tables.funcs.at(ZQ_BOOL_ENABLE_2D_STREAM), 1);
}

// The main camera's documents (a recent K7 with a colour sensor).
IntCapabilityMap MainParamInts() {
    // Starts from what empty text gives and overlays what the document describes, so an id not
    // assigned below is expected to keep its default. The result is for the parameter step alone;
    // the whole loading changes further records afterwards.
    IntCapabilityMap ints = EmptyDocumentInts();
    const ZqIntValueInfo first = I(kSettable, 0, 3000, 10, 1);
    ints[1001] = ints[1003] = first;
    for (const int32_t id : kExposureGroupIds) {
        ints[id] = first;
    }
    ints[1002] = I(kSettable, 0, 1500, 10, 1);
    ints[1005] = I(kSettable, 0, 99, 0, 1);  // the element with "rgb_gain" too fills "tof_gain"
    ints[1011] = ints[1012] = I(kSettable, 0, 8000, 100, 1);
    // A record that the document gives support 2 is fixed, while supports 1 and 3 appear with
    // settable records, as in 1018 below. The current value is 0 unless the document or a default
    // supplies another.
    ints[1013] = ints[1014] = I(kFixed, 0, 4095, 0, 2);
    ints[1025] = I(kSettable, 0, 2, 0, 1);
    ints[1031] = I(kFixed, 1, 3, 1, 2);
    ints[1046] = I(kSettable, 3, 3, 1, 1);
    ints[1021] = I(kFixed, 0, 640, 0, 2);
    ints[1022] = I(kFixed, 0, 480, 0, 2);
    ints[1041] = I(kFixed, 0, 1920, 0, 2);
    ints[1042] = I(kFixed, 0, 1080, 0, 2);
    ints[1043] = I(kFixed, 0, 1920, 0, 1);
    ints[1044] = I(kFixed, 0, 1080, 0, 1);
    ints[1053] = I(kSettable, 0, 3, 0, 1);
    ints[1018] = I(kSettable, 0, 1, 0, 3);
    ints[1051] = I(kFixed, 0, 10000, 1, 0);
    ints[1501] = ints[1711] = I(kSettable, 0, 100, 10, 1);
    for (const int32_t id : {1502, 1712, 1730, 1731, 1732, 1733, 1734, 1735}) {
        ints[id] = I(kSettable, 0, 100, 0, 1);
    }
    ints[1701] = ints[1713] = I(kSettable, 0, 120, 20, 1);
    ints[1075] = ints[1076] = I(kSettable, 0, 7, 0, 1);
    ints[1087] = I(kSettable, 0, 5000, 0, 1);  // "hard_trigger_time" comes later
    ints[1510] = I(kSettable, 0, 15, 1, 1);
    ints[1511] = I(kFixed, 0, 25, 1, 2);
    ints[1061] = I(kSettable, 0, 500, -500, 1);
    ints[1066] = ZqIntValueInfo{};
    // The absent maximum reads as 0 while the minimum stays 1000, so this range is upside down.
    // The loading neither reorders nor rejects it, and code that clamps to a range must allow for
    // that.
    ints[1067] = I(kSettable, 0, 0, 1000, 1);  // a maximum beyond the int range is absent
    ints[1068] = I(kSettable, 0, 9000, 576, 1);
    ints[1750] = I(kSettable, 0, 2000, 0, 1);
    return ints;
}

// Here the support is the document's own and not derived from the id as in PutFloatCapability:
// 2102 has support 1 and 2007 has support 2, the reverse of what that writer gives them.
FloatCapabilityMap MainParamFloats() {
    FloatCapabilityMap floats = EmptyDocumentFloats();
    floats[2007] = F(kFixed, 0, 125.5f, -40, 2);
    floats[2102] = F(kSettable, 0, 100, -20, 1);
    floats[2004] = floats[2005] = F(kFixed, 0, 15, 0, 2);
    floats[2006] = floats[2101] = floats[2106] = F(kFixed, 0, 25, 0, 2);
    return floats;
}

TEST(CapabilityDocuments, MainParameterDocument) {
    IntCapabilityMap ints;
    FloatCapabilityMap floats;
    FQAPI::LoadParamCapabilities("cam1", ReadCapabilityFixture("main_param_capability.json"), true, ints, floats);
    EXPECT_TRUE(SameMap(ints, MainParamInts()));
    EXPECT_TRUE(SameMap(floats, MainParamFloats()));
}

// The values are support numbers, so the zeros at 3105 and 3108 mean listed but unsupported, which
// is not the same as absent. The ids 1025 and 1045 are int parameters that have an entry in this
// table as well.
FuncCapabilityMap MainFuncs() {
    return {{3002, 2}, {3003, 1}, {3004, 1}, {3005, 1}, {3006, 1}, {3007, 1}, {1025, 1}, {3009, 1}, {3104, 3},
            {3011, 1}, {3012, 1}, {3016, 1}, {1045, 3}, {3105, 0}, {3018, 1}, {5003, 1}, {5101, 1}, {5008, 3},
            {4010, 1}, {3108, 0}, {3008, 1}, {3106, 1}, {3001, 2}, {3111, 2}, {3020, 1}, {3122, 1}};
}

TEST(CapabilityDocuments, MainFunctionDocument) {
    IntCapabilityMap ints;
    FuncCapabilityMap funcs;
    FQAPI::LoadFuncCapabilities("cam1", ReadCapabilityFixture("main_func_capability.json"), true, ZQ_DEVICE_K7, ints,
                                funcs);
    EXPECT_TRUE(SameMap(funcs, MainFuncs()));
    // The int map started empty, so this record was made by the function step: colour binning is
    // offered, and without a described range it gets 0 to 2.
    EXPECT_TRUE(SameMap(ints, IntCapabilityMap{{1045, I(kSettable, 0, 2, 0, 1)}}));
}

TEST(CapabilityDocuments, MainCameraLoadsWholeAndReloadsTheSame) {
    EnableInfoLog();
    zqtest::LogCapture logs;
    Tables tables;
    tables.filter = ReadCapabilityFixture("main_filter.json");
    CapabilityCameraFacts camera = HealthyCamera();
    camera.device_name = "cam-main";
    const std::string param = ReadCapabilityFixture("main_param_capability.json");
    const std::string func = ReadCapabilityFixture("main_func_capability.json");
    const CapabilityLoadResult result =
        FQAPI::LoadCapabilityTables(camera, param, func, tables.Filter(), tables.Maps());

    // The expectation is built in the order of the steps, parameters first and then the additions
    // of later ones. This matters for 1046, where the document's settable record gives way to the
    // fixed one derived from the encoding.
    IntCapabilityMap ints = MainParamInts();
    ints[1045] = I(kSettable, 0, 2, 0, 1);  // colour binning offered, not described
    ints[1077] = I(kSettable, 0, 1, 0, 1);  // colour to depth offered
    ints[1046] = I(kFixed, 3, 3, 1, 1);     // the colour shape of encoding 1
    ints[1047] = I(kFixed, 0, 5, 0, 1);
    FloatCapabilityMap floats = MainParamFloats();
    // The filter document's level of 0.25 creates this record, since no parameter element
    // describes it.
    floats[2001] = F(kSettable, 0.25f, 1, 0, 1);
    EXPECT_TRUE(SameMap(tables.ints, ints));
    EXPECT_TRUE(SameMap(tables.floats, floats));
    EXPECT_TRUE(SameMap(tables.funcs, MainFuncs()));
    EXPECT_FALSE(tables.newer_format);
    EXPECT_EQ(result.colour.channels, 3);
    EXPECT_EQ(result.colour.element_type, 0);
    EXPECT_TRUE(result.withdrawn.empty());
    EXPECT_EQ(logs.Count(el::Level::Error, ""), 0) << logs.Dump();
    EXPECT_EQ(logs.Count(el::Level::Info, "cam-main InitCapilityList success"), 1);

    // A reconnect loads the same documents over the tables.
    FQAPI::LoadCapabilityTables(camera, param, func, tables.Filter(), tables.Maps());
    // The second loading starts from filled maps, so steps that add a record only where none
    // exists now find their own earlier result. Equal tables show that nothing accumulates or
    // drifts over reconnects.
    EXPECT_TRUE(SameMap(tables.ints, ints));
    EXPECT_TRUE(SameMap(tables.floats, floats));
    EXPECT_TRUE(SameMap(tables.funcs, MainFuncs()));
}

TEST(CapabilityDocuments, TwoSensorCameraWithoutColourSensor) {
    Tables tables;
    tables.filter = ReadCapabilityFixture("two_sensor_filter.json");
    CapabilityCameraFacts camera = HealthyCamera();
    camera.device_name = "cam-w9";
    camera.device_type = ZQ_DEVICE_W9;
    camera.colour_encoding = 0;
    // The failed colour sensor triggers the withdrawal, and the algorithm version on the next line
    // selects the newer filter format, so this one camera exercises both late branches together.
    camera.rgb_sensor_status = 2;
    camera.algorithm_version = "1.2.12";
    const CapabilityLoadResult result = FQAPI::LoadCapabilityTables(
        camera, ReadCapabilityFixture("two_sensor_param_capability.json"),
        ReadCapabilityFixture("two_sensor_func_capability.json"), tables.Filter(), tables.Maps());

    IntCapabilityMap ints = EmptyDocumentInts();
    const ZqIntValueInfo first = I(kSettable, 0, 2500, 0, 1);  // the later element replaced the first
    ints[1001] = first;
    for (const int32_t id : kExposureGroupIds) {
        ints[id] = first;
    }
    ints[1003] = I(kSettable, 0, 500, 0, 1);
    ints[1720] = ints[1721] = I(kSettable, 0, 1000, 0, 1);
    ints[1722] = I(kFixed, 0, 300, 0, 2);
    ints[1501] = ints[1711] = I(kSettable, 0, 120, 60, 1);
    ints[1502] = ints[1712] = I(kSettable, 0, 100, 30, 1);
    for (const int32_t id : {1701, 1713, 1730, 1731, 1732, 1733, 1734, 1735}) {
        ints[id] = I(kSettable, 0, 120, 0, 1);
    }
    ints[1510] = I(kSettable, 0, 20, 1, 1);
    ints[1736] = I(kSettable, 0, 2, 0, 1);
    ints[1021] = I(kFixed, 0, 320, 0, 2);
    ints[1022] = I(kFixed, 0, 240, 0, 2);
    ints[1023] = I(kFixed, 0, 320, 0, 1);
    ints[1024] = I(kFixed, 0, 240, 0, 1);
    ints[1080] = I(kFixed, 0, 64, 0, 2);
    // newer filter format
    ints[1090] = I(kSettable, 2, 3, 1, 1);
    // Mode and levels come from the filter document, and 1090 to 1093 get their ranges from the
    // newer format: the mode starts at 1, the three levels at 0.
    ints[1091] = I(kSettable, 2, 3, 0, 1);
    ints[1092] = I(kSettable, 3, 3, 0, 1);
    ints[1093] = I(kSettable, 0, 3, 0, 1);
    ints[1077] = I(kSettable, 0, 1, 0, 1);  // added before the colour features are withdrawn
    ints[1046] = I(kFixed, 1, 3, 1, 1);
    ints[1047] = I(kFixed, 2, 5, 0, 1);
    // colour withdrawn
    ints[1045] = I(kFixed, 0, 1, 0, 0);
    // Records that were described keep their ranges, 0 to 4 here and 0 to 100 for 1520, and lose
    // their flag and support. The three ids on the last line of this group end as zeroed records,
    // which is what a withdrawal creates for a missing id.
    ints[1053] = I(kFixed, 0, 4, 0, 0);
    ints[1520] = I(kFixed, 0, 100, 0, 0);
    ints[1054] = ints[1051] = ints[1511] = ZqIntValueInfo{};

    FloatCapabilityMap floats = EmptyDocumentFloats();
    for (const int32_t id : {2004, 2005, 2006, 2101, 2106}) {
        floats[id] = F(kFixed, 0, 20, 0, 2);
    }
    // The six colour functions are all present with 0 after the withdrawal. The depth functions
    // keep their support, because the depth sensor's status was left healthy.
    const FuncCapabilityMap funcs = {{3002, 1}, {3003, 1}, {3011, 0}, {3104, 1}, {3106, 1}, {3016, 0}, {3007, 2},
                                     {1045, 0}, {5101, 1}, {3120, 1}, {3001, 2}, {3111, 2}, {3020, 1}, {3122, 1},
                                     {3108, 1}, {3012, 0}, {3015, 0}, {3013, 0}, {3014, 0}};
    EXPECT_TRUE(SameMap(tables.ints, ints));
    EXPECT_TRUE(SameMap(tables.floats, floats));
    EXPECT_TRUE(SameMap(tables.funcs, funcs));
    EXPECT_TRUE(tables.newer_format);
    // The ids are written out instead of being taken from the lists above, so a mistake in those
    // lists would show here. There are twelve, six functions and six int parameters, and 1077 is
    // not among them, which is why its record stays settable.
    EXPECT_EQ(result.withdrawn, (ParamValueList{{3011, 0},
                                                {3012, 0},
                                                {3015, 0},
                                                {3016, 0},
                                                {3013, 0},
                                                {3014, 0},
                                                {1045, 0},
                                                {1053, 0},
                                                {1054, 0},
                                                {1051, 0},
                                                {1511, 0},
                                                {1520, 0}}));
}

}  // namespace
