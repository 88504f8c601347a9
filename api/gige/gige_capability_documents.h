// Internal to the capability builders: how the camera's two capability
// documents are read (the "capability_list" elements, the numbers in them)
// and the records written in the tables' notation.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/common/json_util.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/gige/gige_capabilities.h"

namespace FQAPI {
namespace capability_detail {

using Json = nlohmann::json;

// {settable, current, maximum, minimum, support value}, zero tail.
template <typename Record, typename Value>
Record CapabilityRecord(bool settable, Value cur, Value max, Value min, Value support) {
    Record record{};
    record.is_enable = settable;
    record.cur_value = cur;
    record.max_value = max;
    record.min_value = min;
    record.ext_value = support;
    return record;
}

inline ZqIntValueInfo IntRecord(bool settable, int32_t cur, int32_t max, int32_t min, int32_t support) {
    return CapabilityRecord<ZqIntValueInfo>(settable, cur, max, min, support);
}

inline ZqFloatValueInfo FloatRecord(bool settable, float cur, float max, float min, float support) {
    return CapabilityRecord<ZqFloatValueInfo>(settable, cur, max, min, support);
}

// A document number as an int: integers as they are, floating point
// truncated, booleans 0 or 1; none when it lies outside the int range.  Any
// other JSON type is the JSON library's type error.
std::optional<int32_t> DocumentInt(const Json& value);
// The same as a float; none when it lies outside the float range.
std::optional<float> DocumentFloat(const Json& value);

// Hands each element of the document's "capability_list" to `on_element`,
// in document order (the member values of an object, in key order; a single
// other value is one element).  Only the first JSON value of the text is
// read.  An empty document does nothing; any standard exception ends the
// reading with the Error line device name + " ocured exception ," + what +
// `failure_text` + the document, and what was read before it stays.
template <typename OnElement>
void ForEachCapabilityElement(const std::string& device_name, const std::string& document, const char* failure_text,
                              OnElement&& on_element) {
    if (document.empty()) {
        return;
    }
    try {
        // A null root becomes an empty object here; any other non-object
        // root is the library's type error.
        Json root = ReadFirstJsonValue(document);
        const Json& list = root["capability_list"];
        for (const Json& element : list) {
            on_element(element);
        }
    } catch (const std::exception& error) {
        LOG(ERROR) << device_name << " ocured exception ," << EscapeForLog(error.what()) << failure_text
                   << EscapeForLog(document);
    }
}

}  // namespace capability_detail
}  // namespace FQAPI
