// What a second-family camera says of itself, as pure functions: the version
// text and its value, and the two capability documents as the tables they
// fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/tovrik/tovrik_capabilities.h"
#include "include/zq_camera_api.h"
#include "tests/support/log_capture.h"

namespace {

using FQAPI::TovrikFloatMap;
using FQAPI::TovrikIntMap;
using FQAPI::TovrikSupportMap;

// {is_enable, cur, max, min, ext}, as the tables write records.
struct IntEntry {
    // Expected is_enable. The cases tie it to the support code: 0 and 2 make it false, while 1 and
    // 3 leave a row as it was.
    bool settable;
    // The order is positional in the expected values below: the maximum stands before the minimum.
    // ext carries the support code, which is 1 when the document gives none, so {true, 10, 100, 2,
    // 3} is current 10, maximum 100, minimum 2, support 3.
    int32_t cur, max, min, ext;
};
// The support code is a float here as well, so a support of 3 is expected as 3.0f.
struct FloatEntry {
    bool settable;
    float cur, max, min, ext;
};

// The reserve bytes are not carried over, so comparing two entries says nothing about them; the
// int examples check them separately.
IntEntry Of(const ZqIntValueInfo& r) { return {r.is_enable, r.cur_value, r.max_value, r.min_value, r.ext_value}; }
FloatEntry Of(const ZqFloatValueInfo& r) { return {r.is_enable, r.cur_value, r.max_value, r.min_value, r.ext_value}; }
bool operator==(const IntEntry& a, const IntEntry& b) {
    return a.settable == b.settable && a.cur == b.cur && a.max == b.max && a.min == b.min && a.ext == b.ext;
}
// Exact comparison is enough: the expected values are literals or infinities, and an infinity
// equals itself. A NaN would never match.
bool operator==(const FloatEntry& a, const FloatEntry& b) {
    return a.settable == b.settable && a.cur == b.cur && a.max == b.max && a.min == b.min && a.ext == b.ext;
}
// GoogleTest prints both sides of a failed EXPECT_EQ through this operator; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const IntEntry& e) {
    return out << "{" << e.settable << ", " << e.cur << ", " << e.max << ", " << e.min << ", " << e.ext << "}";
}
std::ostream& operator<<(std::ostream& out, const FloatEntry& e) {
    return out << "{" << e.settable << ", " << e.cur << ", " << e.max << ", " << e.min << ", " << e.ext << "}";
}

// The elements are pasted in as they are, so a caller writes the commas between them and may pass
// one, several or a broken one. For {"tof_gain": 1} the result is {"capability_list":[{"tof_gain":
// 1}]}.
std::string List(const std::string& elements) { return R"({"capability_list":[)" + elements + "]}"; }

// The ids the default entries add to any parameter document.
const std::vector<int32_t> kDefaultIds = {ZQ_INT_3D_DEPTH_DATA_TYPE,     ZQ_INT_3D_AMPLITUDE_CHANNEL,
                                          ZQ_INT_3D_AMPLITUDE_DATA_TYPE, ZQ_INT_2D_IMAGE_CHANNEL,
                                          ZQ_INT_2D_IMAGE_DATA_TYPE,     ZQ_INT_FILTER_MODE};

// Keeps the map's own iteration order. The callers compare with ascending lists, so this relies on
// the map iterating by ascending id.
std::vector<int32_t> Ids(const TovrikIntMap& ints) {
    std::vector<int32_t> ids;
    for (const auto& entry : ints) {
        ids.push_back(entry.first);
    }
    return ids;
}

// The split happens at the first "#", so "1.1.8#2#3" keeps "2#3" as its algorithm part.
TEST(TovrikVersion, SplitAndValue) {
    const struct {
        std::string reply;
        std::string firmware;
        const char* algorithm;  // null: no "#"
        // The first number counts hundreds, the middle one tens and the last one ones, without a
        // limit of one digit: "1.0.12" is 100 + 0 + 12 = 112. With a single "." there are no tens,
        // so "2.1,7" is 200 + 1 = 201.
        int32_t value;
    } cases[] = {
        {"1.1.8#2.0.3", "1.1.8", "2.0.3", 118},
        {"1.1.9#2.0.3", "1.1.9", "2.0.3", 119},
        {"1.2.0#", "1.2.0", "", 120},
        {"1.2.3", "1.2.3", nullptr, 123},
        {"1.0.12", "1.0.12", nullptr, 112},
        {"1.1.8_230510", "1.1.8_230510", nullptr, 118},
        {"1.1_8", "1.1_8", nullptr, 101},  // the third number is cut at "_"
        {"2.1,7", "2.1,7", nullptr, 201},
        {"118", "118", nullptr, 118},
        {"", "", nullptr, 0},
        {"V1.1.8", "V1.1.8", nullptr, 18},  // no digits before the first "."
        {" 1. 2. 3", " 1. 2. 3", nullptr, 123},
        {"-1.0.0", "-1.0.0", nullptr, -100},
        {"1.1.8#2#3", "1.1.8", "2#3", 118},
        // Saturating: every number and the sum stay in the int range.
        {"99999999999999999999.9.9", "99999999999999999999.9.9", nullptr, std::numeric_limits<int32_t>::max()},
        {"-99999999999999999999.0.0", "-99999999999999999999.0.0", nullptr, std::numeric_limits<int32_t>::min()},
        {"21474836.47.7", "21474836.47.7", nullptr, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : cases) {
        const FQAPI::TovrikVersion version = FQAPI::SplitTovrikVersion(c.reply);
        EXPECT_EQ(version.firmware, c.firmware) << c.reply;
        EXPECT_EQ(version.algorithm.has_value(), c.algorithm != nullptr) << c.reply;
        // The expectation above does not stop the test when it fails, so both sides are tested
        // again before either is dereferenced.
        if (c.algorithm != nullptr && version.algorithm) {
            EXPECT_EQ(*version.algorithm, c.algorithm) << c.reply;
        }
        // Only the part before "#" is valued. The last case saturates in the sum, not in a single
        // number: 2147483600 + 470 + 7 = 2147484077 is above the int maximum 2147483647.
        EXPECT_EQ(FQAPI::TovrikVersionValue(version.firmware), c.value) << c.reply;
    }
    // No terminating zero follows the "x", so the length has to be passed along. The text ends at
    // the first zero byte, and what comes after it is dropped.
    const char received[] = {'1', '.', '2', '\0', 'x'};
    EXPECT_EQ(FQAPI::TovrikReceivedText(received, sizeof(received)), "1.2");
    EXPECT_EQ(FQAPI::TovrikReceivedText("abc", 3), "abc") << "no zero byte: all of it";
}

// The elements are applied in document order, which decides the offset cases: an offset takes the
// maximum of a width already read, and 0 when the width comes later.
TEST(TovrikParamDocument, Examples) {
    const struct {
        const char* name;
        std::string elements;
        // Only the ids listed here are looked up. Others may be in the map, such as the default
        // entries, and do not fail a case.
        std::vector<std::pair<int32_t, IntEntry>> ints;
    } cases[] = {
        {"a number counts as an object without members",
         R"({"first_exposure": 5})",
         {{ZQ_INT_FIRST_EXPOSURE, {true, 10000, 500000, 0, 1}}}},
        {"support 2 and a maximum",
         R"({"first_exposure": {"support": 2, "max": 200000}})",
         {{ZQ_INT_FIRST_EXPOSURE, {false, 10000, 200000, 0, 2}}}},
        {"support 0 is not settable", R"({"tof_gain": {"support": 0}})", {{ZQ_INT_GAIN, {false, 10, 100, 0, 0}}}},
        {"support 3 stays settable",
         R"({"tof_gain": {"support": 3, "min": 2}})",
         {{ZQ_INT_GAIN, {true, 10, 100, 2, 3}}}},
        {"support 1 leaves a row that is not settable so",
         R"({"depth_data_type": {"support": 1}})",
         {{ZQ_INT_3D_DEPTH_DATA_TYPE, {false, 5, 5, 0, 1}}}},
        {"the first key of the table decides",
         R"({"tof_gain": {"max": 7}, "first_exposure": {"max": 9}})",
         {{ZQ_INT_FIRST_EXPOSURE, {true, 10000, 9, 0, 1}}}},
        {"the maximum depth copies the minimum depth",
         R"({"tof_depth": {"min": 100, "max": 5000}})",
         {{ZQ_INT_MIN_DEPTH, {true, 200, 5000, 100, 1}}, {ZQ_INT_MAX_DEPTH, {true, 200, 5000, 100, 1}}}},
        {"a channel count of support 0 becomes the default",
         R"({"rgb_channel": {"support": 0}})",
         {{ZQ_INT_2D_IMAGE_CHANNEL, {false, 3, 3, 1, 1}}}},
        {"a readable channel count stays",
         R"({"rgb_channel": {"support": 2, "max": 4}})",
         {{ZQ_INT_2D_IMAGE_CHANNEL, {false, 1, 4, 1, 2}}}},
        {"a settable-only channel count becomes the default",
         R"({"tof_amp_channel": {"support": 3}})",
         {{ZQ_INT_3D_AMPLITUDE_CHANNEL, {false, 1, 3, 1, 1}}}},
        {"the offset after the width takes its maximum",
         R"({"tof_width": {"max": 640}}, {"3d_offset_x": {}}, {"tof_height": {"max": 480}}, {"3d_offset_y": 1})",
         {{ZQ_INT_3D_IMAGE_OFFSET_X, {true, 0, 640, 0, 1}}, {ZQ_INT_3D_IMAGE_OFFSET_Y, {true, 0, 480, 0, 1}}}},
        {"the offset before the width gets 0, the width overwrites the zero entry",
         R"({"3d_offset_x": {}}, {"tof_width": {"max": 640}})",
         {{ZQ_INT_3D_IMAGE_OFFSET_X, {true, 0, 0, 0, 1}}, {ZQ_INT_3D_IMAGE_WIDTH, {true, 1280, 640, 0, 1}}}},
        {"elements that reach the offset rows leave zero sizes",
         R"({"rgb_width": {}})",
         {{ZQ_INT_3D_IMAGE_WIDTH, {false, 0, 0, 0, 0}},
          {ZQ_INT_3D_IMAGE_HEIGHT, {false, 0, 0, 0, 0}},
          {ZQ_INT_2D_IMAGE_WIDTH, {true, 1920, 1920, 0, 1}}}},
        {"a repeated key: the last element wins",
         R"({"tof_gain": {"max": 50}}, {"tof_gain": {"max": 60}})",
         {{ZQ_INT_GAIN, {true, 10, 60, 0, 1}}}},
        {"number rule: bools, low 32 bits, truncation",
         R"({"first_exposure": {"min": true, "max": 4294967297, "support": false}},)"
         R"({"second_exposure": {"min": -1.9, "max": 1.9}},)"
         R"({"tof_gain": {"max": -4294967295, "min": 18446744073709551615}})",
         {{ZQ_INT_FIRST_EXPOSURE, {false, 10000, 1, 1, 0}},
          {ZQ_INT_SECOND_EXPOSURE, {true, 0, 1, -1, 1}},
          {ZQ_INT_GAIN, {true, 10, 1, -1, 1}}}},
        {"the pattern index may go below 0",
         R"({"pattern_index": {}})",
         {{ZQ_INT_PATTERN_INDEX, {true, 0, 1000, -1, 1}}}},
        {"unknown keys and values that are no object are skipped", R"({"nothing": 1}, 5, "text", [1], null)", {}},
    };
    // Fresh maps for each case, so a value the document does not name shows the row's own default
    // and not a leftover of the case before.
    for (const auto& c : cases) {
        TovrikIntMap ints;
        TovrikFloatMap floats;
        // Has to exist before the parse, since the error count is taken from what it captured.
        zqtest::LogCapture log;
        FQAPI::ParseTovrikParamCapabilities("cam ", List(c.elements), ints, floats);
        EXPECT_EQ(log.Count(el::Level::Error, "ocured exception"), 0) << c.name << log.Dump();
        for (const auto& expected : c.ints) {
            const auto found = ints.find(expected.first);
            // Fatal, because the next line dereferences the iterator. It leaves the whole test, so
            // the cases after a missing id are not run.
            ASSERT_NE(found, ints.end()) << c.name << " " << expected.first;
            // In the number rule case, 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1, so the
            // low 32 bits of both are 1; those of 18446744073709551615 are all ones, read as -1.
            // Fractions are cut toward zero: -1.9 gives -1.
            EXPECT_EQ(Of(found->second), expected.second) << c.name << " " << expected.first;
            // The comparison above leaves these bytes out, so a record with unset reserve bytes
            // would otherwise pass.
            for (uint8_t byte : found->second.reserve) {
                EXPECT_EQ(byte, 0);
            }
        }
        // None of these documents names a float key, and the default entries are ints only.
        EXPECT_TRUE(floats.empty()) << c.name;
    }
}

TEST(TovrikParamDocument, FloatEntries) {
    TovrikIntMap ints;
    TovrikFloatMap floats;
    // 1e39 is above the largest float, about 3.4e38, and turns into infinity instead of an error;
    // a bool counts as 1 or 0.
    FQAPI::ParseTovrikParamCapabilities(
        "cam ",
        List(R"({"confidence": {"support": 3}}, {"est_out_exposure": 1}, {"light_intensity": {"min": true, "max": 2}},)"
             R"({"cam_temperature": {"support": 2, "max": 1e39}}, {"sensor_temperature": {"min": -1e39}},)"
             R"({"first_exposure": 1, "confidence": {"max": 9}})"),
        ints, floats);
    // The filter level keeps its maximum of 1.0: the 9 given for "confidence" in the last element
    // must not arrive.
    const std::vector<std::pair<int32_t, FloatEntry>> expected = {
        {ZQ_FLOAT_FILTER_LEVEL, {true, 0.5f, 1.0f, 0.0f, 3.0f}},
        {ZQ_FLOAT_EST_OUT_EXPOSURE, {true, 0.3f, 1.0f, 0.0f, 1.0f}},
        {ZQ_FLOAT_LIGHT_INTENSITY, {true, 0.5f, 2.0f, 1.0f, 1.0f}},
        {ZQ_FLOAT_DEVICE_TEMPERATURE, {false, 0.0f, std::numeric_limits<float>::infinity(), 0.0f, 2.0f}},
        {ZQ_FLOAT_SENSOR_TEMPERATURE, {false, 0.0f, 60.0f, -std::numeric_limits<float>::infinity(), 1.0f}},
    };
    // With equal sizes and each expected id found below, the map can hold no further entry.
    ASSERT_EQ(floats.size(), expected.size());
    for (const auto& entry : expected) {
        EXPECT_EQ(Of(floats.at(entry.first)), entry.second) << entry.first;
    }
    // The int key of the last element comes first: the float key is not looked at.
    EXPECT_EQ(Of(ints.at(ZQ_INT_FIRST_EXPOSURE)), (IntEntry{true, 10000, 500000, 0, 1}));
}

// One pair of maps goes through both parses, so the second one meets the default entries the first
// one left.
TEST(TovrikParamDocument, DefaultEntriesAndWhatStays) {
    // An empty document: exactly the default entries.
    TovrikIntMap ints;
    TovrikFloatMap floats;
    FQAPI::ParseTovrikParamCapabilities("cam ", "", ints, floats);
    // Written as numbers, so a changed enum value fails here, whereas kDefaultIds would change
    // along with it.
    EXPECT_EQ(Ids(ints), (std::vector<int32_t>{1026, 1031, 1035, 1046, 1047, 1090}));
    EXPECT_EQ(Of(ints.at(ZQ_INT_2D_IMAGE_CHANNEL)), (IntEntry{false, 3, 3, 1, 1}));
    EXPECT_EQ(Of(ints.at(ZQ_INT_3D_AMPLITUDE_CHANNEL)), (IntEntry{false, 1, 3, 1, 1}));
    EXPECT_EQ(Of(ints.at(ZQ_INT_3D_DEPTH_DATA_TYPE)), (IntEntry{false, 5, 5, 0, 1}));
    EXPECT_EQ(Of(ints.at(ZQ_INT_3D_AMPLITUDE_DATA_TYPE)), (IntEntry{false, 0, 5, 0, 1}));
    EXPECT_EQ(Of(ints.at(ZQ_INT_2D_IMAGE_DATA_TYPE)), (IntEntry{false, 0, 5, 0, 1}));
    EXPECT_EQ(Of(ints.at(ZQ_INT_FILTER_MODE)), (IntEntry{false, 1, 3, 1, 1}));
    EXPECT_TRUE(floats.empty());

    // A second document overwrites what it names and leaves the rest; a
    // maximum depth already present is not copied again.
    ints[ZQ_INT_MAX_DEPTH] = ZqIntValueInfo{true, 1, 2, 3, 4, {}};
    // The sevens occur in neither the row nor the document, so one that survived the second parse
    // would show up.
    ints[ZQ_INT_LINK_SPEED] = ZqIntValueInfo{true, 7, 7, 7, 7, {}};
    FQAPI::ParseTovrikParamCapabilities(
        "cam ", List(R"({"tof_depth": {}}, {"amp_data_type": {"support": 2, "max": 3}}, {"link_speed": {"max": 100}})"),
        ints, floats);
    // "tof_depth" is in the second document, yet the four marker values set above are still there.
    EXPECT_EQ(Of(ints.at(ZQ_INT_MAX_DEPTH)), (IntEntry{true, 1, 2, 3, 4}));
    // The current value is the row's 1000 although the document lowers the maximum to 100: it is
    // not clamped to the range.
    EXPECT_EQ(Of(ints.at(ZQ_INT_LINK_SPEED)), (IntEntry{true, 1000, 100, 0, 1}));
    // The default entry would be maximum 5 and support 1; it does not replace what the document
    // has set.
    EXPECT_EQ(Of(ints.at(ZQ_INT_3D_AMPLITUDE_DATA_TYPE)), (IntEntry{false, 0, 3, 0, 2}));
}

TEST(TovrikParamDocument, ReadingAndErrors) {
    const struct {
        const char* name;
        // The document is parsed as a whole before anything is stored. The cut-short text ends
        // after 40 characters, inside the second element, and even its complete first element
        // leaves no entry. A type error comes later, while elements are applied: those before it
        // stay, the failing one and those after it are missing.
        std::string document;
        // Listed without the default ids, which are added before the comparison, for the error
        // cases too.
        std::vector<int32_t> ids;  // what the int map holds afterwards
        bool error;                // the exception line is logged
    } cases[] = {
        {"text after the document is not read", List(R"({"tof_gain": 1})") + "}}garbage\n{\"x\":", {1005}, false},
        {"the list as an object: its values in the order of their names",
         R"({"capability_list": {"b": {"3d_offset_x": 1}, "a": {"tof_width": {"max": 9}}}})",
         {1021, 1023},
         false},
        {"a single value is one element (it reaches the offset rows)",
         R"({"capability_list": 5})",
         {1021, 1022},
         false},
        {"no list", R"({"other": []})", {}, false},
        {"a null list", R"({"capability_list": null})", {}, false},
        {"a null document", "null", {}, false},
        {"a string where a number is expected: what came before stays",
         List(R"({"tof_gain": 1}, {"first_exposure": {"max": "9"}}, {"second_exposure": 1})"),
         {1005},
         true},
        {"a floating-point maximum beyond the int range is a type error",
         List(R"({"tof_gain": 1}, {"first_exposure": {"max": 1e20}}, {"second_exposure": 1})"),
         {1005},
         true},
        {"a support code beyond the int range too", List(R"({"tof_gain": {"support": -3e9}})"), {}, true},
        {"null where a number is expected", List(R"({"tof_gain": {"min": null}})"), {}, true},
        {"a document that is an array", "[1, 2]", {}, true},
        {"a document that is a number", "17", {}, true},
        {"not JSON", "{capability_list", {}, true},
        {"cut short", List(R"({"tof_gain": 1}, {"first_exposure":)").substr(0, 40), {}, true},
    };
    for (const auto& c : cases) {
        TovrikIntMap ints;
        TovrikFloatMap floats;
        zqtest::LogCapture log;
        FQAPI::ParseTovrikParamCapabilities("cam ", c.document, ints, floats);
        std::vector<int32_t> expected = c.ids;
        // The default entries are expected even after an exception. A default id must not also
        // stand in a case's own list, or it would be expected twice.
        for (int32_t id : kDefaultIds) {
            expected.push_back(id);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Ids(ints), expected) << c.name;
        // Exactly one line for a failed document, not one per element. The two spaces come from
        // the name, which ends in one, and the text after it, which begins with one.
        EXPECT_EQ(log.Count(el::Level::Error, "cam  ocured exception ,"), c.error ? 1 : 0) << c.name << log.Dump();
        if (c.error) {
            // Comparing with the document as written works because these texts hold printable
            // characters only; control bytes are escaped in the log.
            EXPECT_TRUE(log.Contains(el::Level::Error, " : parse capility jsonfile failed, jsonfile:" + c.document))
                << c.name << log.Dump();
        }
    }
}

TEST(TovrikParamDocument, TheDocumentReachesTheLogEscaped) {
    zqtest::LogCapture log;
    TovrikIntMap ints;
    TovrikFloatMap floats;
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
    // and the "E" of "ERROR" is one.
    FQAPI::ParseTovrikParamCapabilities("cam ",
                                        "{\"capability_list\n\x01"
                                        "ERROR forged",
                                        ints, floats);
    // The line feed appears as \x0a, so the forged text stays on the line of the message and
    // cannot begin one of its own. Quotes and braces are left as they are.
    EXPECT_TRUE(log.ContainsText("jsonfile:{\"capability_list\\x0a\\x01ERROR forged")) << log.Dump();
}

TEST(TovrikFuncDocument, Examples) {
    const struct {
        const char* name;
        std::string document;
        // Values are whole numbers cut from what the document gives: 2.7 becomes 2 and true
        // becomes 1. The entry {3001, 2} is expected in each case, after errors too.
        std::vector<std::pair<int32_t, int32_t>> support;  // the whole map
        bool error;
    } cases[] = {
        {"empty", "", {{3001, 2}}, false},
        {"image information for three ids",
         List(R"({"image_info": 2.7})"),
         {{3001, 2}, {6107, 2}, {6108, 2}, {6109, 2}},
         false},
        {"a bool", List(R"({"enable_3d_depth": true})"), {{3001, 2}, {3002, 1}}, false},
        {"hdr fills 3019", List(R"({"enable_3d_hdr": 1})"), {{3001, 2}, {3019, 1}}, false},
        {"the first key of the table decides",
         List(R"({"cmd_restart": 3, "enable_3d_amp": 0})"),
         {{3001, 2}, {3003, 0}},
         false},
        {"the connection state is always readable only",
         List(R"({"enable_3d_depth": 1}, {"enable_3d_amp": 2})"),
         {{3001, 2}, {3002, 1}, {3003, 2}},
         false},
        {"every key of the table",
         List(R"({"enable_3d_hflip":1},{"enable_3d_vflip":1},{"enable_3d_auto_exposure":1},)"
              R"({"enable_3d_undistort":1},{"enable_3d_flicker":1},{"enable_3d_temp":1},{"enable_3d_depth_calib":1},)"
              R"({"enable_2d_stream":1},{"enable_2d_auto_exposure":1},{"enable_2d_hflip":1},{"enable_2d_vflip":1},)"
              R"({"enable_2d_undistort":1},{"enable_2d_todepth":1},{"enable_raw_stream":1},)"
              R"({"enable_background_amp":1},{"cmd_back_version":1},{"cmd_white_balance":1},{"cmd_reset_param":1},)"
              R"({"cmd_save_param":1},{"cmd_save_default_param":1})"),
         {{3001, 2}, {3004, 1}, {3005, 1}, {3006, 1}, {3007, 1}, {3008, 1}, {3011, 1},
          {3012, 1}, {3013, 1}, {3014, 1}, {3015, 1}, {3016, 1}, {3017, 1}, {3102, 1},
          {3105, 1}, {3106, 1}, {5002, 1}, {5004, 1}, {5007, 1}, {5101, 1}, {5102, 1}},
         false},
        {"a string in the third element: the first two stay",
         List(R"({"enable_3d_depth": 1}, {"enable_3d_amp": 1}, {"enable_2d_stream": "on"})"),
         {{3001, 2}, {3002, 1}, {3003, 1}},
         true},
        {"not JSON", "]", {{3001, 2}}, true},
    };
    for (const auto& c : cases) {
        // Starts empty for each case, since the map is compared as a whole.
        TovrikSupportMap support;
        zqtest::LogCapture log;
        FQAPI::ParseTovrikFuncCapabilities("cam ", c.document, support);
        using Pairs = std::vector<std::pair<int32_t, int32_t>>;
        // Copied into a vector of plain pairs to match the expected list, which is in ascending
        // order of id. The alias keeps the commas of the type from being read as separators of the
        // macro's arguments.
        EXPECT_EQ(Pairs(support.begin(), support.end()), c.support) << c.name;
        EXPECT_EQ(log.Count(el::Level::Error, "cam  ocured exception ,"), c.error ? 1 : 0) << c.name << log.Dump();
        if (c.error) {
            // The wording differs from that of the parameter document by the word "func", which
            // tells the two apart in a log.
            EXPECT_TRUE(
                log.Contains(el::Level::Error, " : parse func capility jsonfile failed, jsonfile:" + c.document))
                << c.name;
        }
    }
}

}  // namespace
