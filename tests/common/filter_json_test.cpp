/*
 * Checks the functions that tidy, complete, read and change a filter configuration held as JSON
 * text, and the nesting limit that they share with Config's JSON helpers. The table rows pass
 * copies of a document and a key, then compare the returned state, the text afterwards and the
 * captured log. A successful edit rewrites the text compact and with sorted members, while a
 * failure must leave it as it was. The set-up test chains the calls, each working on the text the
 * one before left, so there the order matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "api/common/common_json.h"
#include "api/common/config.h"
#include "api/common/json_util.h"
#include "tests/common/log_expect.h"
#include "tests/support/log_capture.h"

namespace {

using zqtest::LogCapture;
using zqtest::NoLine;
using zqtest::OneLine;

// The text of the exception stands between head and tail. The two are matched separately, so no
// test depends on the wording of the JSON library.
constexpr const char* kParseHead = "ocured std::exception ,";
const std::string kParseTail = " : parse input_json failed, input_json:";

// The seven user filters with their defaults, as an empty document completes them.
const std::string kCompletedList =
    R"([{"func_name":"median","func_param":{"r":2},"is_enable":false},)"
    R"({"func_name":"floodfill","func_param":{"distance_b":10,"distance_k":0.02,"threshold":20},"is_enable":false},)"
    R"({"func_name":"rmFlyPix","func_param":{"k0":20,"k1":0.04,"r":2},"is_enable":false},)"
    R"({"func_name":"bilateral","func_param":{"sigma_a":1,"sigma_d":1},"is_enable":false},)"
    R"({"func_name":"kalman","func_param":{"rest_diff":0.01},"is_enable":false},)"
    R"({"func_name":"overexposurefilter","func_param":{"overexposure_r":10,"overexposure_thr":1800},"is_enable":false},)"
    R"({"func_name":"L1Smooth","func_param":null,"is_enable":false}])";

// The log line a row expects: a warning when filter_func is not in the document, an error when an
// exception was caught, be it in parsing or in a later step.
enum class Log { kNone, kWarning, kError };

struct OperateCase {
    const char* name;
    std::string input;
    std::string key;
    // Asks for a second text in output: the finished document with its filter_func list emptied.
    bool rest;
    // Asks for the default filters and motion_blur_tolerance to be added where they are missing.
    bool complete;
    ZQ_STATE result;
    std::string document;  // the document text afterwards
    std::string output;    // the output text afterwards ("untouched" when not written)
    Log log;
};

// Only the key filter_func leads to changes; with another key the text must still parse but keeps
// even its spacing. Tidying drops rm_area, det_area and the list entries whose func_name is one of
// seven hidden names. The comparison is exact and needs an object with a string name, so "Merge",
// the bare string "merge" and a numeric func_name stay. A list that is not an array is left alone
// by tidying.
TEST(FilterJson, OperateFilterStringValueTable) {
    const std::string kMedian = R"({"func_name":"median","is_enable":true})";
    // Completing works per entry and per member: the first entry of a known name gets func_param
    // or is_enable if it lacks them, but an existing func_param is not filled up, so floodfill
    // keeps its empty one. A second median stays bare. Filters that are absent are appended in the
    // order of the defaults, after the entries already there. A missing or null list counts as
    // empty, while a number in its place, or an array as the document, raises an error.
    const OperateCase cases[] = {
        {"another key changes nothing", R"({"b": 1, "a": 2})", "filter_mode", true, true, ZQ_SUCCESS,
         R"({"b": 1, "a": 2})", "untouched", Log::kNone},
        {"another key still parses", "{oops", "filter_mode", false, false, ZQ_E_FILE_INVALID, "{oops", "untouched",
         Log::kError},
        {"no filter list", R"({"filter_mode":2})", "filter_func", true, false, ZQ_E_FILE_INVALID,
         R"({"filter_mode":2})", "untouched", Log::kWarning},
        {"an array is no document", "[1,2]", "filter_func", false, false, ZQ_E_FILE_INVALID, "[1,2]", "untouched",
         Log::kWarning},
        {"tidy only",
         R"({"rm_area":[1,2],"det_area":{},"filter_func":[{"func_name":"merge","is_enable":true},)" + kMedian +
             R"(],"filter_mode":2})",
         "filter_func", false, false, ZQ_SUCCESS, R"({"filter_func":[)" + kMedian + R"(],"filter_mode":2})",
         "untouched", Log::kNone},
        {"every hidden name goes, look-alikes stay",
         R"({"filter_func":[{"func_name":"global"},{"func_name":"depth_calib"},{"func_name":"Binning"},)"
         R"({"func_name":"mode"},{"func_name":"scale"},{"func_name":"edgePreserve"},{"func_name":"Merge"},)"
         R"("merge",5,{"func_name":5},{"name":"merge"}]})",
         "filter_func", false, false, ZQ_SUCCESS,
         R"({"filter_func":[{"func_name":"Merge"},"merge",5,{"func_name":5},{"name":"merge"}]})", "untouched",
         Log::kNone},
        {"complete an empty document", "{}", "filter_func", false, true, ZQ_SUCCESS,
         R"({"filter_func":)" + kCompletedList + R"(,"motion_blur_tolerance":1000})", "untouched", Log::kNone},
        {"complete keeps what entries have",
         R"({"motion_blur_tolerance":7,"filter_func":[{"func_name":"kalman","func_param":{"rest_diff":0.5}},)"
         R"({"func_name":"floodfill","func_param":{},"is_enable":true},{"func_name":"median","is_enable":true},)"
         R"({"func_name":"median"}]})",
         "filter_func", false, true, ZQ_SUCCESS,
         R"({"filter_func":[{"func_name":"kalman","func_param":{"rest_diff":0.5},"is_enable":false},)"
         R"({"func_name":"floodfill","func_param":{},"is_enable":true},)"
         R"({"func_name":"median","func_param":{"r":2},"is_enable":true},{"func_name":"median"},)"
         R"({"func_name":"rmFlyPix","func_param":{"k0":20,"k1":0.04,"r":2},"is_enable":false},)"
         R"({"func_name":"bilateral","func_param":{"sigma_a":1,"sigma_d":1},"is_enable":false},)"
         R"({"func_name":"overexposurefilter","func_param":{"overexposure_r":10,"overexposure_thr":1800},)"
         R"("is_enable":false},{"func_name":"L1Smooth","func_param":null,"is_enable":false}],)"
         R"("motion_blur_tolerance":7})",
         "untouched", Log::kNone},
        {"complete a null list", R"({"filter_func":null})", "filter_func", false, true, ZQ_SUCCESS,
         R"({"filter_func":)" + kCompletedList + R"(,"motion_blur_tolerance":1000})", "untouched", Log::kNone},
        {"a numeric list cannot be completed", R"({"filter_func":3})", "filter_func", false, true, ZQ_E_FILE_INVALID,
         R"({"filter_func":3})", "untouched", Log::kError},
        {"a numeric list can be tidied", R"({"filter_func":3,"rm_area":1})", "filter_func", false, false, ZQ_SUCCESS,
         R"({"filter_func":3})", "untouched", Log::kNone},
        {"an array cannot be completed", "[]", "filter_func", false, true, ZQ_E_FILE_INVALID, "[]", "untouched",
         Log::kError},
        {"rest empties the list", R"({"filter_mode":1,"rm_area":0,"filter_func":[)" + kMedian + "]}", "filter_func",
         true, false, ZQ_SUCCESS, R"({"filter_func":[)" + kMedian + R"(],"filter_mode":1})",
         R"({"filter_func":[],"filter_mode":1})", Log::kNone},
        {"rest after completing", "{}", "filter_func", true, true, ZQ_SUCCESS,
         R"({"filter_func":)" + kCompletedList + R"(,"motion_blur_tolerance":1000})",
         R"({"filter_func":[],"motion_blur_tolerance":1000})", Log::kNone},
        {"text form: sorted, compact, UTF-8 kept, the rest ignored",
         "{ \"z\" : \"caf\xc3\xa9\", \"a\" : [ 1.50, 2e0 ], \"filter_func\" : [ ] } trailing", "filter_func", false,
         false, ZQ_SUCCESS, "{\"a\":[1.5,2.0],\"filter_func\":[],\"z\":\"caf\xc3\xa9\"}", "untouched", Log::kNone},
        {"empty text", "", "filter_func", true, true, ZQ_E_FILE_INVALID, "", "untouched", Log::kError},
    };
    for (const OperateCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::string document = c.input;
        std::string key = c.key;
        // A marker no row expects as real output, so it shows whether the function wrote to output
        // at all.
        std::string output = "untouched";
        // With both flags set, completing comes first and the second text is made from the result,
        // so it carries the added motion_blur_tolerance too. Text behind the first JSON value is
        // ignored in parsing and is gone once the document is rewritten.
        EXPECT_EQ(FQAPI::OperateFilterStringValue(document, key, output, c.rest, c.complete), c.result);
        EXPECT_EQ(document, c.document);
        EXPECT_EQ(output, c.output);
        switch (c.log) {
            case Log::kNone:
                EXPECT_TRUE(NoLine(capture));
                break;
            case Log::kWarning:
                EXPECT_TRUE(OneLine(capture, el::Level::Warning, " not exist filter_func in filterjson"));
                break;
            case Log::kError:
                // The tail quotes the text as it was passed in, so the row's input serves for the
                // comparison.
                EXPECT_TRUE(OneLine(capture, el::Level::Error, kParseHead, kParseTail + c.input));
                break;
        }
    }
}

TEST(FilterJson, OperateWithOneStringForBothTexts) {
    std::string text = R"({"filter_func":[{"func_name":"scale"}],"b":1})";
    std::string key = "filter_func";
    // Document and output are the same string here. Without rest nothing is written to output, so
    // the tidied document must be what remains in it.
    EXPECT_EQ(FQAPI::OperateFilterStringValue(text, key, text, false, false), ZQ_SUCCESS);
    EXPECT_EQ(text, R"({"b":1,"filter_func":[]})");
}

// One row serves both the int and the float form of GetFilterJsonValue. The two numbers are
// compared only when the call succeeds; failing rows carry zeros as fillers.
struct GetCase {
    const char* name;
    std::string document;
    std::string key;
    ZQ_STATE result;
    int int_value;
    float float_value;
    const char* warning;  // nullptr: an Error line when result fails
};

// The key decides where to look: filter_level inside filter_simple, smooth_level and time_level
// inside filter_module, other names at the top level. A missing section or top-level member gives
// a warning. A section that is there but lacks the key or is no object gives an error, as does a
// value that is neither number nor boolean. A boolean true reads as 1, and the int form cuts
// toward zero, so -2.9 becomes -2.
TEST(FilterJson, GetFilterJsonValueTable) {
    const GetCase cases[] = {
        {"level truncated or kept", R"({"filter_simple":{"filter_level":2.7}})", "filter_level", ZQ_SUCCESS, 2, 2.7f,
         nullptr},
        {"negative level truncates toward zero", R"({"filter_simple":{"filter_level":-2.9}})", "filter_level",
         ZQ_SUCCESS, -2, -2.9f, nullptr},
        {"section without the key", R"({"filter_simple":{}})", "filter_level", ZQ_E_FILE_INVALID, 0, 0, nullptr},
        {"section that is no object", R"({"filter_simple":3})", "filter_level", ZQ_E_FILE_INVALID, 0, 0, nullptr},
        {"no section", R"({"filter_level":1})", "filter_level", ZQ_E_FILE_INVALID, 0, 0,
         " not exist filter_simple in filterjson"},
        {"module level", R"({"filter_module":{"smooth_level":3,"noise_level":1}})", "smooth_level", ZQ_SUCCESS, 3, 3.0f,
         nullptr},
        {"no module", R"({"time_level":1})", "time_level", ZQ_E_FILE_INVALID, 0, 0,
         " not exist filter_module in filterjson"},
        {"top-level boolean", R"({"filter_mode":true})", "filter_mode", ZQ_SUCCESS, 1, 1.0f, nullptr},
        {"top-level string", R"({"filter_mode":"2"})", "filter_mode", ZQ_E_FILE_INVALID, 0, 0, nullptr},
        {"top-level null", R"({"filter_mode":null})", "filter_mode", ZQ_E_FILE_INVALID, 0, 0, nullptr},
        {"keys are case-sensitive", R"({"filter_mode":1})", "Filter_mode", ZQ_E_FILE_INVALID, 0, 0,
         " not exist Filter_mode in filterjson"},
        {"array document", R"([{"filter_mode":1}])", "filter_mode", ZQ_E_FILE_INVALID, 0, 0,
         " not exist filter_mode in filterjson"},
        {"trailing text ignored", R"({"motion_blur_tolerance":1000} {)", "motion_blur_tolerance", ZQ_SUCCESS, 1000,
         1000.0f, nullptr},
        {"not JSON", "filter", "filter_mode", ZQ_E_FILE_INVALID, 0, 0, nullptr},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::string document = c.document;
        std::string key = c.key;
        // No row holds 12345 or 123, so these values show that a failed call leaves its output
        // alone.
        int int_value = 12345;
        EXPECT_EQ(FQAPI::GetFilterJsonValue(document, key, int_value), c.result);
        float float_value = 123.0f;
        EXPECT_EQ(FQAPI::GetFilterJsonValue(document, key, float_value), c.result);
        EXPECT_EQ(document, c.document);
        if (c.result == ZQ_SUCCESS) {
            EXPECT_EQ(int_value, c.int_value);
            EXPECT_EQ(float_value, c.float_value);
            EXPECT_TRUE(NoLine(capture));
            continue;
        }
        EXPECT_EQ(int_value, 12345);
        EXPECT_EQ(float_value, 123.0f);
        const el::Level level = c.warning != nullptr ? el::Level::Warning : el::Level::Error;
        // Both forms were called under one capture, and each must log exactly one line.
        EXPECT_EQ(capture.Lines().size(), 2u) << capture.Dump();
        if (c.warning != nullptr) {
            EXPECT_EQ(capture.Count(level, c.warning), 2);
        } else {
            EXPECT_EQ(capture.Count(level, kParseHead), 2);
            EXPECT_EQ(capture.Count(level, kParseTail + c.document), 2);
        }
    }
}

// Numbers beyond the range of int must still count as success in both forms. The int that results
// is not compared; only the float is, and only for the two numbers whose outcome is an infinity.
TEST(FilterJson, GetOutOfRangeNumbersStaySafe) {
    for (const char* number : {"1e300", "-1e300", "9223372036854775807", "18446744073709551615"}) {
        std::string document = std::string(R"({"filter_mode":)") + number + "}";
        std::string key = "filter_mode";
        int int_value = 0;
        float float_value = 0;
        EXPECT_EQ(FQAPI::GetFilterJsonValue(document, key, int_value), ZQ_SUCCESS) << number;
        EXPECT_EQ(FQAPI::GetFilterJsonValue(document, key, float_value), ZQ_SUCCESS) << number;
        // 1e300 lies far above the largest float, about 3.4e38, so narrowing it gives infinity
        // with the sign kept.
        if (std::string(number) == "1e300") {
            EXPECT_EQ(float_value, std::numeric_limits<float>::infinity()) << number;
        } else if (std::string(number) == "-1e300") {
            EXPECT_EQ(float_value, -std::numeric_limits<float>::infinity()) << number;
        }
    }
}

struct SetCase {
    const char* name;
    std::string document;
    std::string key;
    // true stores the value only where there is none yet and may create the section; false
    // overwrites and needs the section or the top-level member to exist.
    bool add;
    ZQ_STATE result;
    std::string after;
    const char* warning;  // nullptr: an Error line when result fails
};

// An update needs the section but not the level in it, so smooth_level joins noise_level in an
// existing module. At the top level the member itself must exist, though its old type does not
// matter. Adding differs by section: filter_module receives a level it lacks, while an existing
// filter_simple is kept as it is, even when empty. A successful add rewrites the text even if the
// old value stays, which is why b moves to the front in the third row.
TEST(FilterJson, SetFilterJsonValueIntTable) {
    // Every case sets the int 3.
    const SetCase cases[] = {
        {"update a level beside another", R"({"filter_module":{"noise_level":1}})", "smooth_level", false, ZQ_SUCCESS,
         R"({"filter_module":{"noise_level":1,"smooth_level":3}})", nullptr},
        {"update needs the module", "{}", "smooth_level", false, ZQ_E_FILE_INVALID, "{}",
         " not exist filter_module in filterjson"},
        {"add keeps a level that is there", R"({ "filter_module" : { "smooth_level" : 5 }, "b":0 })", "smooth_level",
         true, ZQ_SUCCESS, R"({"b":0,"filter_module":{"smooth_level":5}})", nullptr},
        {"add a missing level", R"({"filter_module":{"smooth_level":5}})", "noise_level", true, ZQ_SUCCESS,
         R"({"filter_module":{"noise_level":3,"smooth_level":5}})", nullptr},
        {"add creates the module", "{}", "time_level", true, ZQ_SUCCESS, R"({"filter_module":{"time_level":3}})",
         nullptr},
        {"add keeps an empty filter_simple", R"({"filter_simple":{}})", "filter_level", true, ZQ_SUCCESS,
         R"({"filter_simple":{}})", nullptr},
        {"add creates filter_simple", R"({"a":1})", "filter_level", true, ZQ_SUCCESS,
         R"({"a":1,"filter_simple":{"filter_level":3}})", nullptr},
        {"update a level in filter_simple", R"({"filter_simple":{}})", "filter_level", false, ZQ_SUCCESS,
         R"({"filter_simple":{"filter_level":3}})", nullptr},
        {"update needs the top-level member", R"({"filter_module":{}})", "filter_mode", false, ZQ_E_FILE_INVALID,
         R"({"filter_module":{}})", " not exist filter_mode in filterjson"},
        {"update a top-level member of another type", R"({"filter_mode":"x"})", "filter_mode", false, ZQ_SUCCESS,
         R"({"filter_mode":3})", nullptr},
        {"add keeps a top-level member", R"({"motion_blur_tolerance":1000})", "motion_blur_tolerance", true, ZQ_SUCCESS,
         R"({"motion_blur_tolerance":1000})", nullptr},
        {"add a top-level member", "{}", "filter_mode", true, ZQ_SUCCESS, R"({"filter_mode":3})", nullptr},
        {"a section that is a number", R"({"filter_simple":3})", "filter_level", false, ZQ_E_FILE_INVALID,
         R"({"filter_simple":3})", nullptr},
        {"an array document cannot take a member", "[]", "filter_mode", true, ZQ_E_FILE_INVALID, "[]", nullptr},
        {"not JSON", "", "filter_mode", true, ZQ_E_FILE_INVALID, "", nullptr},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::string document = c.document;
        std::string key = c.key;
        // The variable's type selects the int form of the function, which stores 3 and not 3.0.
        int value = 3;
        EXPECT_EQ(FQAPI::SetFilterJsonValue(document, key, value, c.add), c.result);
        EXPECT_EQ(document, c.after);
        if (c.result == ZQ_SUCCESS) {
            EXPECT_TRUE(NoLine(capture));
        } else if (c.warning != nullptr) {
            EXPECT_TRUE(OneLine(capture, el::Level::Warning, c.warning));
        } else {
            // A warning text in the row marks a missing member. Failing rows without one expect
            // the exception line, as for a section that is a number or a document that is an
            // array.
            EXPECT_TRUE(OneLine(capture, el::Level::Error, kParseHead, kParseTail + c.document));
        }
    }
}

// JSON text is written from a double. 0.1f widened is not 0.1 but 0.10000000149011612, and that
// longer text is what brings back the same float when it is read and narrowed again. A whole
// number keeps its .0, so 0.0f does not turn into an integer in the text.
TEST(FilterJson, SetFloatStoresTheFloatWidened) {
    const struct {
        float value;
        const char* text;
    } cases[] = {{0.1f, "0.10000000149011612"}, {0.0f, "0.0"}, {2.5f, "2.5"}, {-1.0f, "-1.0"}};
    for (const auto& c : cases) {
        // The old value is an integer, so the test also shows that an update changes the number's
        // type.
        std::string document = R"({"filter_simple":{"filter_level":7}})";
        std::string key = "filter_level";
        float value = c.value;
        ASSERT_EQ(FQAPI::SetFilterJsonValue(document, key, value, false), ZQ_SUCCESS);
        EXPECT_EQ(document, std::string(R"({"filter_simple":{"filter_level":)") + c.text + "}}");
        float back = 99.0f;
        ASSERT_EQ(FQAPI::GetFilterJsonValue(document, key, back), ZQ_SUCCESS);
        EXPECT_EQ(back, c.value);
    }
}

TEST(FilterJson, ExtendedFilterSetUp) {
    // The defaults a camera with the extended filter set gets, then its user filters.
    std::string document = R"({"filter_mode":1,"filter_func":[{"func_name":"global"}]})";
    // filter_mode is already 1 in the document and adding keeps it, so the 2 here must not show up
    // in the result. smooth_level creates filter_module, and the two levels after it join that
    // section.
    const struct {
        const char* key;
        int value;
    } ints[] = {{"filter_mode", 2}, {"smooth_level", 1}, {"noise_level", 1}, {"time_level", 0}};
    for (const auto& setting : ints) {
        std::string key = setting.key;
        int value = setting.value;
        ASSERT_EQ(FQAPI::SetFilterJsonValue(document, key, value, true), ZQ_SUCCESS);
    }
    std::string key = "filter_level";
    // A float variable picks the float form, so the level is stored as 0.0. It is the first member
    // of filter_simple, which does not exist before this call.
    float level = 0.0f;
    ASSERT_EQ(FQAPI::SetFilterJsonValue(document, key, level, true), ZQ_SUCCESS);
    key = "filter_func";
    std::string rest;
    // This comes last so that both texts hold the settings added above. Tidying removes the global
    // entry, completing then fills the emptied list with the defaults.
    ASSERT_EQ(FQAPI::OperateFilterStringValue(document, key, rest, true, true), ZQ_SUCCESS);
    EXPECT_EQ(document, R"({"filter_func":)" + kCompletedList +
                            R"(,"filter_mode":1,"filter_module":{"noise_level":1,"smooth_level":1,"time_level":0},)"
                            R"("filter_simple":{"filter_level":0.0},"motion_blur_tolerance":1000})");
    // The second text differs from the document only in its empty filter_func list.
    EXPECT_EQ(rest, R"({"filter_func":[],"filter_mode":1,"filter_module":{"noise_level":1,"smooth_level":1,)"
                    R"("time_level":0},"filter_simple":{"filter_level":0.0},"motion_blur_tolerance":1000})");
}

TEST(FilterJson, InvalidUtf8KeyFailsWithoutChangingTheText) {
    std::string document = "{}";
    std::string key = "bad\xff";
    int value = 1;
    LogCapture capture;
    // Parsing succeeds and the member can be added in memory, but a key that is not UTF-8 cannot
    // be written out as text. The caller's string must be replaced only after that step, and the
    // failure is logged like a parse error.
    EXPECT_EQ(FQAPI::SetFilterJsonValue(document, key, value, true), ZQ_E_FILE_INVALID);
    EXPECT_EQ(document, "{}");
    EXPECT_TRUE(OneLine(capture, el::Level::Error, kParseHead, kParseTail + "{}"));
}

// Every parse of a document from outside refuses one nested deeper than
// kMaxJsonDepth before anything recurses over it (serialising a million
// levels would overflow the stack); a document at the limit is taken.
TEST(JsonDepth, EveryParseRefusesDeeperDocumentsAndTakesOnesAtTheLimit) {
    // An object with every member the entries look for; "deep" holds arrays
    // nested `arrays` deep below it.
    auto document = [](size_t arrays) {
        // The members beside deep let each entry below find what it looks for, so a refusal can
        // come only from the depth. The innermost array is empty, so the document is nested one
        // level deeper than the number of arrays.
        return R"({"filter_func":[],"filter_simple":{"filter_level":1},"map_name":"m","Zones":{"1":1},)"
               R"("ZoneIndex":0,"Intr":[1],"deep":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    FQAPI::Config* config = FQAPI::Config::GetInstance();
    const struct {
        const char* name;
        // Reduces the different return types and success values to one answer: true if the
        // document was accepted.
        std::function<bool(std::string&)> takes;
    } entries[] = {
        {"OperateFilterStringValue",
         [](std::string& text) {
             // With rest set, the document is serialised twice, deep member included, so
             // acceptance at the limit covers writing as well as parsing.
             std::string key = "filter_func";
             std::string rest;
             return FQAPI::OperateFilterStringValue(text, key, rest, true, false) == ZQ_SUCCESS;
         }},
        {"GetFilterJsonValue",
         [](std::string& text) {
             std::string key = "filter_level";
             int value = 0;
             return FQAPI::GetFilterJsonValue(text, key, value) == ZQ_SUCCESS;
         }},
        {"SetFilterJsonValue",
         [](std::string& text) {
             // filter_mode is not in the document, so it has to be added, and the deep document is
             // then written out again.
             std::string key = "filter_mode";
             int value = 2;
             return FQAPI::SetFilterJsonValue(text, key, value, true) == ZQ_SUCCESS;
         }},
        {"findJsonValueByKey",
         [](const std::string& text) { return FQAPI::findJsonValueByKey<bool>(text, "deep", nullptr, true); }},
        {"GetIntrJsonValue",
         [config](std::string& text) {
             // Nine slots are the most that GetIntrJsonValue fills; the one number under Intr
             // needs a single slot.
             float values[9];
             int count = 0;
             return config->GetIntrJsonValue(text, "Intr", values, count) == 0;
         }},
        {"ModifyLocationJsonFile",
         [config](std::string& text) { return config->ModifyLocationJsonFile(text, "m", "m"); }},
        {"ModifyObstacleJsonFile", [config](std::string& text) { return config->ModifyObstacleJsonFile(text, 1); }},
        {"OnlyCheckJsonFile", [config](const std::string& text) { return config->OnlyCheckJsonFile(text); }},
    };
    // Built from the constant, so the expected text follows a change of the limit.
    const std::string refused = "JSON document nested deeper than " + std::to_string(FQAPI::kMaxJsonDepth) + " levels";
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        std::string at_limit = document(FQAPI::kMaxJsonDepth - 1);  // the outer object is a level too
        EXPECT_TRUE(entry.takes(at_limit));
        // kMaxJsonDepth arrays plus the outer object are just one level too many, which checks the
        // exact border. The million shows that the refusal holds at a depth where recursion would
        // no longer be possible.
        for (const size_t arrays : {FQAPI::kMaxJsonDepth, size_t{1000000}}) {
            // A capture for each depth makes the count of one refusal apply to a single call.
            LogCapture capture;
            std::string deep = document(arrays);
            EXPECT_FALSE(entry.takes(deep)) << arrays;
            EXPECT_EQ(capture.Count(el::Level::Error, refused), 1) << arrays;
        }
    }
}

}  // namespace
