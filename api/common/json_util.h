// Internal to the JSON helpers and the configuration store: the stream form
// of the parser and the one way their exceptions become a log line.
#pragma once

#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/common/log_text.h"
#include "api/common/logging.h"

namespace FQAPI {

// The first complete JSON value of `text`; whatever follows it is ignored.
// Throws the JSON library's parse error on an empty or malformed beginning.
inline nlohmann::json ReadFirstJsonValue(const std::string& text) {
    std::istringstream in(text);
    nlohmann::json value;
    in >> value;
    return value;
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
