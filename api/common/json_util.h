// Internal to the JSON helpers, the configuration store and the readers of
// the cameras' documents: the two forms of the parser every document from
// outside goes through, and the one way their exceptions become a log line.
#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/common/log_text.h"
#include "api/common/logging.h"

namespace FQAPI {

// Documents from outside nested deeper than this are refused: the JSON
// library parses any depth without recursion, but serialising or copying a
// value recurses once per level, and a deep enough one overflows the stack.
constexpr std::size_t kMaxJsonDepth = 64;

namespace json_detail {

// Follows the nesting of arrays and objects and stops the parse past the
// limit.  Errors stop it too: the parse proper reports them.
class DepthCheck : public nlohmann::json::json_sax_t {
public:
    bool too_deep() const { return too_deep_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return Enter(); }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t) override { return Enter(); }
    bool end_array() override { return Leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    bool Enter() {
        too_deep_ = ++depth_ > kMaxJsonDepth;
        return !too_deep_;
    }
    bool Leave() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

// Throws when `text` (only its first value unless `whole`) nests deeper
// than kMaxJsonDepth.
inline void RefuseDeepJson(const std::string& text, bool whole) {
    DepthCheck check;
    nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, whole);
    if (check.too_deep()) {
        throw std::length_error("JSON document nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
}

}  // namespace json_detail

// The first complete JSON value of `text`; whatever follows it is ignored.
// Throws the JSON library's parse error on an empty or malformed beginning,
// and std::length_error on a document nested deeper than kMaxJsonDepth.
inline nlohmann::json ReadFirstJsonValue(const std::string& text) {
    json_detail::RefuseDeepJson(text, false);
    std::istringstream in(text);
    nlohmann::json value;
    in >> value;
    return value;
}

// The whole of `text` as one JSON value (white space may follow it); throws
// as ReadFirstJsonValue does, and on anything else after the value.
inline nlohmann::json ReadWholeJsonValue(const std::string& text) {
    json_detail::RefuseDeepJson(text, true);
    return nlohmann::json::parse(text);
}

// A double beyond the float range would be undefined behaviour to convert:
// it reads as the infinity of its sign, NaN stays NaN.
inline float NarrowToFloat(double number) {
    if (number > std::numeric_limits<float>::max()) {
        return std::numeric_limits<float>::infinity();
    }
    if (number < -std::numeric_limits<float>::max()) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(number);
}

// The Error line of a caught exception: a standard one is written as
// standard_prefix + what() + standard_suffix + subject, any other as
// other_prefix + subject.  The subject (often a camera's document) and
// what() (which quotes it) are escaped.
struct JsonErrorTexts {
    const char* standard_prefix;
    const char* standard_suffix;
    const char* other_prefix;
};

constexpr JsonErrorTexts kParseInputErrorTexts{"ocured std::exception ,", " : parse input_json failed, input_json:",
                                               "ocured exception parse jsonfile failed, jsonfile:"};

// Runs `body` and returns its result; any exception is logged with `texts`
// and `subject` and gives `failure`.
template <typename Result, typename Body>
Result CatchJsonErrors(const JsonErrorTexts& texts, const std::string& subject, Result failure, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& error) {
        LOG(ERROR) << texts.standard_prefix << EscapeForLog(error.what()) << texts.standard_suffix
                   << EscapeForLog(subject);
    } catch (...) {
        LOG(ERROR) << texts.other_prefix << EscapeForLog(subject);
    }
    return failure;
}

}  // namespace FQAPI
