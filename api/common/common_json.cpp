/*
 * Reads, completes and rewrites settings held as JSON text. A call parses its text into a local
 * document, works on that and, when it edits, dumps the result back into the caller's string, so
 * the only data that outlives a call is the constant table of user filter defaults. The filter
 * functions run their bodies inside CatchJsonErrors, while the key lookup has its own try block;
 * helpers below them may therefore throw freely. FilterSection decides where a setting lives, and
 * overloads picked by a typed null pointer decide how it is converted.
 */
#include "api/common/common_json.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "api/common/json_util.h"
#include "api/common/log_text.h"

namespace FQAPI {

namespace {

using Json = nlohmann::json;

constexpr const char* kFilterList = "filter_func";
constexpr const char* kFuncName = "func_name";
constexpr const char* kFuncParam = "func_param";
constexpr const char* kIsEnable = "is_enable";
constexpr const char* kMotionBlurTolerance = "motion_blur_tolerance";
constexpr int kDefaultMotionBlurTolerance = 1000;

// Internal filters the camera lists but the user must never see or send.
const char* const kHiddenFilters[] = {"global", "depth_calib", "merge", "Binning", "mode", "scale", "edgePreserve"};

// The user filters, in the order they are completed, with their defaults.
const std::vector<std::pair<std::string, Json>>& UserFilters() {
    // Built once, at the first call, and shared read-only afterwards. L1Smooth has no parameters,
    // yet its null is still written as "func_param", so a later completion finds the member
    // present and leaves it alone.
    static const std::vector<std::pair<std::string, Json>> filters = {
        {"median", Json::object({{"r", 2}})},
        {"floodfill", Json::object({{"distance_k", 0.02}, {"distance_b", 10}, {"threshold", 20}})},
        {"rmFlyPix", Json::object({{"k0", 20}, {"k1", 0.04}, {"r", 2}})},
        {"bilateral", Json::object({{"sigma_a", 1}, {"sigma_d", 1}})},
        {"kalman", Json::object({{"rest_diff", 0.01}})},
        {"overexposurefilter", Json::object({{"overexposure_r", 10}, {"overexposure_thr", 1800}})},
        {"L1Smooth", Json(nullptr)},
    };
    return filters;
}

// The name must match exactly, case included. An entry that is no object, or whose name is missing
// or not a string, answers false instead of throwing: tidying keeps it and completion never takes
// it for a user filter. The is_string test has to stay before get_ref, which throws on another
// type.
bool HasFuncName(const Json& entry, const std::string& name) {
    if (!entry.is_object()) {
        return false;
    }
    const auto found = entry.find(kFuncName);
    return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == name;
}

bool IsHiddenFilter(const Json& entry) {
    for (const char* hidden : kHiddenFilters) {
        if (HasFuncName(entry, hidden)) {
            return true;
        }
    }
    return false;
}

// Drops the area members and the hidden filters; other entries keep their order.
void TidyFilterDocument(Json& doc) {
    // Erasing by key from anything but an object throws, so other documents leave here unchanged.
    if (!doc.is_object()) {
        return;
    }
    doc.erase("det_area");
    doc.erase("rm_area");
    const auto list = doc.find(kFilterList);
    if (list == doc.end() || !list->is_array()) {
        return;
    }
    // Erasing invalidates the old iterators, so the loop goes on from the one erase returns and
    // asks for end() again each turn. A list of "global", "median", "merge" comes out as "median"
    // alone.
    for (auto entry = list->begin(); entry != list->end();) {
        entry = IsHiddenFilter(*entry) ? list->erase(entry) : entry + 1;
    }
}

// Gives every user filter an entry with parameters and an enable flag.  A
// list that is neither an array nor null cannot take an entry: the JSON
// library's type error ends the call.
void CompleteUserFilters(Json& doc) {
    // On a null document this write turns it into an object; on an array or a scalar the subscript
    // by name throws and ends the call.
    if (!doc.contains(kMotionBlurTolerance)) {
        doc[kMotionBlurTolerance] = kDefaultMotionBlurTolerance;
    }
    // A missing list is created here as null, and the first push_back below turns it into an
    // array, so the search works from the next filter on. The reference stays valid because no
    // member is added to or removed from the document after this point.
    Json& list = doc[kFilterList];
    for (const auto& filter : UserFilters()) {
        // Only the first entry with the name is completed; a later duplicate stays as it is.
        Json* existing = nullptr;
        if (list.is_array()) {
            for (Json& entry : list) {
                if (HasFuncName(entry, filter.first)) {
                    existing = &entry;
                    break;
                }
            }
        }
        if (existing != nullptr) {
            // Presence is tested, not content, so what the entry already says wins. An entry with
            // "func_name" "median" and "is_enable" true gains "func_param" {"r":2} and stays
            // enabled.
            if (!existing->contains(kFuncParam)) {
                (*existing)[kFuncParam] = filter.second;
            }
            if (!existing->contains(kIsEnable)) {
                (*existing)[kIsEnable] = false;
            }
        } else {
            // Each inner pair starts with a string, which is what makes the JSON library build an
            // object here and not an array of arrays.
            list.push_back(Json{{kFuncName, filter.first}, {kFuncParam, filter.second}, {kIsEnable, false}});
        }
    }
}

// The object that holds `key`, or nullptr for a top-level setting.
const char* FilterSection(const std::string& key) {
    if (key == "filter_level") {
        return "filter_simple";
    }
    if (key == "smooth_level" || key == "noise_level" || key == "time_level") {
        return "filter_module";
    }
    return nullptr;
}

// Truncation toward zero, clamped to the integer's range (NaN gives 0).
template <typename Integer>
Integer TruncateToInteger(double number) {
    // Taken from min() because max() of a 64-bit integer has no exact double and would round up to
    // 2^63. For int the limit is 2147483648.0: 2147483647.9 passes and truncates to 2147483647,
    // while 3e9 is clamped to that same maximum.
    constexpr double kLimit = -static_cast<double>(std::numeric_limits<Integer>::min());  // 2^(bits-1), exact
    // NaN must be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (number != number) {
        return 0;
    }
    if (number >= kLimit) {
        return std::numeric_limits<Integer>::max();
    }
    if (number < -kLimit) {
        return std::numeric_limits<Integer>::min();
    }
    return static_cast<Integer>(number);
}

// A setting read as int: integers as they are, floating point truncated,
// booleans 0 or 1; anything else is the JSON library's type error.
int SettingAs(const Json& setting, int*) {
    // The unnamed pointer only selects the overload. Both integer cases are needed because the
    // parser stores 12 as unsigned and -12 as signed. Strings, null, arrays and objects reach the
    // default, where get throws.
    switch (setting.type()) {
        case Json::value_t::number_integer:
            return static_cast<int>(setting.get<int64_t>());
        case Json::value_t::number_unsigned:
            return static_cast<int>(setting.get<uint64_t>());
        case Json::value_t::number_float:
            return TruncateToInteger<int>(setting.get<double>());
        case Json::value_t::boolean:
            return setting.get<bool>() ? 1 : 0;
        default:
            return setting.get<int>();
    }
}

float SettingAs(const Json& setting, float*) {
    if (setting.is_number()) {
        return NarrowToFloat(setting.get<double>());
    }
    if (setting.is_boolean()) {
        return setting.get<bool>() ? 1.0f : 0.0f;
    }
    return setting.get<float>();
}

// Floats are stored widened to double, so they read back as the same float.
Json SettingJson(int value) { return Json(value); }
// 0.1f, for example, appears in the text as 0.10000000149011612.
Json SettingJson(float value) { return Json(static_cast<double>(value)); }

void WarnMissing(const std::string& place) { LOG(WARNING) << " not exist " << place << " in filterjson"; }

// Raises the library's own type error, so callers handle it like one from get. The noreturn mark
// lets the int64_t lookup end in this call without a return value.
[[noreturn]] void ThrowNotNumber(const Json& value) {
    throw Json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Accepts true and false only; a 1 or 0 in the text throws and is reported as a failed lookup.
bool LookupAs(const Json& member, bool*) { return member.get<bool>(); }

// Stricter than SettingAs: a boolean is no number here and throws.
double LookupAs(const Json& member, double*) {
    if (!member.is_number()) {
        ThrowNotNumber(member);
    }
    return member.get<double>();
}

// Floating point is truncated and clamped, so 2.9 gives 2 and 1e30 gives the largest int64_t;
// booleans throw.
int64_t LookupAs(const Json& member, int64_t*) {
    switch (member.type()) {
        case Json::value_t::number_integer:
            return member.get<int64_t>();
        case Json::value_t::number_unsigned:
            return static_cast<int64_t>(member.get<uint64_t>());
        case Json::value_t::number_float:
            return TruncateToInteger<int64_t>(member.get<double>());
        default:
            ThrowNotNumber(member);
    }
}

}  // namespace

ZQ_STATE OperateFilterStringValue(std::string& json_text, std::string& key, std::string& rest_text, bool rest,
                                  bool complete) {
    return CatchJsonErrors(kParseInputErrorTexts, json_text, ZQ_E_FILE_INVALID, [&]() {
        Json doc = ReadFirstJsonValue(json_text);
        // Checked after parsing, so a broken text fails whatever the key is.
        if (key != kFilterList) {
            return ZQ_SUCCESS;
        }
        // Without `complete` the list must already exist; with it, CompleteUserFilters creates a
        // missing one.
        if (!complete && !(doc.is_object() && doc.contains(kFilterList))) {
            WarnMissing(kFilterList);
            return ZQ_E_FILE_INVALID;
        }
        TidyFilterDocument(doc);
        if (complete) {
            CompleteUserFilters(doc);
        }
        // Both texts are serialised before either is replaced.
        std::string doc_text = doc.dump();
        std::string rest_doc_text;
        // Clearing the list changes the document itself, so the full text has to be dumped before
        // this block.
        if (rest) {
            const auto list = doc.find(kFilterList);
            if (list != doc.end() && list->is_array()) {
                list->clear();
            }
            rest_doc_text = doc.dump();
        }
        // dump can throw, for instance on invalid UTF-8, but these moves cannot: the two strings
        // change together or not at all.
        json_text = std::move(doc_text);
        if (rest) {
            rest_text = std::move(rest_doc_text);
        }
        return ZQ_SUCCESS;
    });
}

// Stores into `value` only after the conversion succeeded, so a failure leaves the caller's
// default in place. The warning names the place looked for: a missing "filter_module" is reported
// under that name, not as "smooth_level".
template <typename T>
ZQ_STATE GetFilterJsonValue(std::string& json_text, std::string& key, T& value) {
    return CatchJsonErrors(kParseInputErrorTexts, json_text, ZQ_E_FILE_INVALID, [&]() {
        const Json doc = ReadFirstJsonValue(json_text);
        const char* section = FilterSection(key);
        const std::string place = section != nullptr ? section : key;
        if (!doc.is_object() || !doc.contains(place)) {
            WarnMissing(place);
            return ZQ_E_FILE_INVALID;
        }
        // A section without the key makes at() throw, which ends as the failure result; operator[]
        // on a const document would be undefined for a missing key.
        const Json& setting = section != nullptr ? doc.at(place).at(key) : doc.at(place);
        value = SettingAs(setting, static_cast<T*>(nullptr));
        return ZQ_SUCCESS;
    });
}

template <typename T>
ZQ_STATE SetFilterJsonValue(std::string& json_text, std::string& key, T& value, bool add) {
    return CatchJsonErrors(kParseInputErrorTexts, json_text, ZQ_E_FILE_INVALID, [&]() {
        Json doc = ReadFirstJsonValue(json_text);
        const char* section = FilterSection(key);
        const std::string place = section != nullptr ? section : key;
        // With `add` off this is the only condition: an existing section takes the setting even if
        // it did not hold it before.
        const bool has_place = doc.is_object() && doc.contains(place);
        bool write = true;
        if (!add) {
            if (!has_place) {
                WarnMissing(place);
                return ZQ_E_FILE_INVALID;
            }
        } else if (section == nullptr || key == "filter_level") {
            // "filter_level" is a default only for a document without "filter_simple".
            write = !has_place;
        } else {
            // The levels in "filter_module" are filled in one by one: with
            // {"filter_module":{"noise_level":2}}, adding "smooth_level" writes it, while adding
            // "noise_level" keeps the 2.
            write = !has_place || !doc.at(place).contains(key);
        }
        if (write) {
            // The subscripts create a missing section and member on the way. A section that is
            // neither an object nor null throws, before json_text is touched.
            Json& target = section != nullptr ? doc[place][key] : doc[place];
            target = SettingJson(value);
        }
        // Done even when nothing was written, so the text is normalised either way.
        json_text = doc.dump();
        return ZQ_SUCCESS;
    });
}

// A missing key returns false silently, whereas a parse failure or a member of the wrong type also
// leaves an Error line.
template <typename T>
bool findJsonValueByKey(const std::string& json_text, const std::string& key, T* value, bool only_check) {
    try {
        const Json doc = ReadWholeJsonValue(json_text);
        if (!doc.is_object()) {
            return false;
        }
        const auto member = doc.find(key);
        if (member == doc.end()) {
            return false;
        }
        // A check accepts a member of any type and never touches `value`, which may then be null.
        if (only_check) {
            return true;
        }
        *value = LookupAs(*member, static_cast<T*>(nullptr));
        return true;
    } catch (const std::exception& error) {
        LOG(ERROR) << "json:" << EscapeForLog(json_text) << "key:" << EscapeForLog(key)
                   << "json pasrse rec exception: " << EscapeForLog(error.what());
    }
    return false;
}

// The templates are defined only in this source file, so callers can link just the types listed
// here. Another type needs its line here and its own overload of SettingAs, and of SettingJson for
// writing, or of LookupAs.
template ZQ_STATE GetFilterJsonValue<int>(std::string&, std::string&, int&);
template ZQ_STATE GetFilterJsonValue<float>(std::string&, std::string&, float&);
template ZQ_STATE SetFilterJsonValue<int>(std::string&, std::string&, int&, bool);
template ZQ_STATE SetFilterJsonValue<float>(std::string&, std::string&, float&, bool);
template bool findJsonValueByKey<bool>(const std::string&, const std::string&, bool*, bool);
template bool findJsonValueByKey<double>(const std::string&, const std::string&, double*, bool);
template bool findJsonValueByKey<int64_t>(const std::string&, const std::string&, int64_t*, bool);

}  // namespace FQAPI
