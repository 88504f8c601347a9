// Records written as the capability tables' notation, whole-map comparison
// with a readable difference, and the documents under tests/gige/data/.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "api/gige/gige_capabilities.h"
#include "api/gige/gige_capability_documents.h"

inline bool operator==(const ZqIntValueInfo& a, const ZqIntValueInfo& b) {
    return a.is_enable == b.is_enable && a.cur_value == b.cur_value && a.max_value == b.max_value &&
           a.min_value == b.min_value && a.ext_value == b.ext_value &&
           std::memcmp(a.reserve, b.reserve, sizeof(a.reserve)) == 0;
}

inline bool operator==(const ZqFloatValueInfo& a, const ZqFloatValueInfo& b) {
    return a.is_enable == b.is_enable && a.cur_value == b.cur_value && a.max_value == b.max_value &&
           a.min_value == b.min_value && a.ext_value == b.ext_value &&
           std::memcmp(a.reserve, b.reserve, sizeof(a.reserve)) == 0;
}

template <typename Record>
bool TailIsZero(const Record& record) {
    for (const auto byte : record.reserve) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

// {settable, current, maximum, minimum, support value}
template <typename Record>
void PrintRecord(const Record& record, std::ostream* out) {
    *out << "{" << (record.is_enable ? "settable" : "not settable") << ", " << record.cur_value << ", "
         << record.max_value << ", " << record.min_value << ", " << record.ext_value
         << (TailIsZero(record) ? "" : ", tail not zero") << "}";
}

inline void PrintTo(const ZqIntValueInfo& record, std::ostream* out) { PrintRecord(record, out); }
inline void PrintTo(const ZqFloatValueInfo& record, std::ostream* out) { PrintRecord(record, out); }

namespace captest {

// Records in the tables' notation: {settable, current, maximum, minimum, support value}.
inline ZqIntValueInfo I(bool settable, int32_t cur, int32_t max, int32_t min, int32_t support) {
    return FQAPI::capability_detail::IntRecord(settable, cur, max, min, support);
}

inline ZqFloatValueInfo F(bool settable, float cur, float max, float min, float support) {
    return FQAPI::capability_detail::FloatRecord(settable, cur, max, min, support);
}

constexpr bool kSettable = true;
constexpr bool kFixed = false;

template <typename Value>
std::string Show(const Value& value) {
    std::ostringstream out;
    out << ::testing::PrintToString(value);
    return out.str();
}

// Equal maps, or every id that is missing, extra or different.
template <typename Map>
::testing::AssertionResult SameMap(const Map& actual, const Map& expected) {
    std::ostringstream differences;
    for (const auto& [id, value] : expected) {
        const auto found = actual.find(id);
        if (found == actual.end()) {
            differences << "\n  " << id << " missing, expected " << Show(value);
        } else if (!(found->second == value)) {
            differences << "\n  " << id << " is " << Show(found->second) << ", expected " << Show(value);
        }
    }
    for (const auto& [id, value] : actual) {
        if (expected.count(id) == 0) {
            differences << "\n  " << id << " not expected: " << Show(value);
        }
    }
    if (differences.str().empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << differences.str();
}

// The ids whose records copy the first exposure's when a document does not list them.
constexpr int32_t kExposureGroupIds[] = {1705, 1706, 1707, 1708, 1709, 1710, 1720, 1721,
                                         1722, 1723, 1724, 1725, 1726, 1727, 1728};

// The int map of an empty parameter document on recent firmware: the
// built-in defaults and what the fill-in rules derive from them.
inline FQAPI::IntCapabilityMap EmptyDocumentInts() {
    const ZqIntValueInfo exposure = I(kSettable, 0, 4095, 0, 1);
    FQAPI::IntCapabilityMap ints = {
        {1053, I(kFixed, 0, 4, 0, 1)},
        {1001, exposure},
        {1002, exposure},
        {1003, exposure},
        {1011, I(kSettable, 0, 65535, 0, 1)},
        {1012, I(kSettable, 0, 65535, 0, 1)},
        {1013, I(kSettable, 0, 4095, 0, 1)},
        {1014, I(kSettable, 0, 4095, 0, 1)},
        {1021, I(kFixed, 640, 640, 0, 1)},
        {1022, I(kFixed, 480, 480, 0, 1)},
        {1041, I(kFixed, 1280, 1280, 0, 1)},
        {1042, I(kFixed, 960, 960, 0, 1)},
        {1061, I(kSettable, 0, 1000, -100, 1)},
        {1062, I(kSettable, 0, 50, 0, 1)},
        {1065, I(kSettable, 0, 3, 0, 1)},
        {1018, I(kSettable, 0, 1, 0, 1)},
        {1520, I(kSettable, 0, 100, 0, 1)},
        // data types and channels
        {1026, I(kFixed, 2, 5, 0, 1)},
        {1035, I(kFixed, 2, 5, 0, 1)},
        {1031, I(kFixed, 1, 3, 1, 1)},
        {1046, I(kFixed, 3, 3, 1, 1)},
        {1047, I(kFixed, 0, 5, 0, 1)},
        {1514, I(kFixed, 2, 5, 0, 1)},
        // offsets span the image sizes
        {1023, I(kFixed, 0, 640, 0, 1)},
        {1024, I(kFixed, 0, 480, 0, 1)},
        {1043, I(kFixed, 0, 1280, 0, 1)},
        {1044, I(kFixed, 0, 960, 0, 1)},
        {1750, I(kSettable, 0, 4000, 0, 1)},
    };
    for (const int32_t id : kExposureGroupIds) {
        ints[id] = exposure;
    }
    return ints;
}

inline FQAPI::FloatCapabilityMap EmptyDocumentFloats() {
    const ZqFloatValueInfo rate = F(kFixed, 0.0f, 30.0f, 0.0f, 2.0f);
    return {
        {2103, F(kFixed, 0.0f, 70.0f, -20.0f, 2.0f)},
        {2104, F(kFixed, 0.0f, 220.0f, 60.0f, 2.0f)},
        {2105, F(kFixed, 0.0f, 70.0f, -20.0f, 2.0f)},
        {2007, F(kFixed, 0.0f, 120.0f, -40.0f, 1.0f)},
        {2102, F(kFixed, 0.0f, 120.0f, -100.0f, 2.0f)},
        {2004, rate},
        {2005, rate},
        {2006, rate},
        {2101, rate},
        {2106, rate},
    };
}

// A document of tests/gige/data/, by the folder's absolute path (a
// compiler launcher may make __FILE__ relative to the build folder, which
// the tests do not run in).
inline std::string ReadCapabilityFixture(const std::string& name) {
    const std::string folder = ZQ_TEST_GIGE_DATA;
    std::ifstream in(folder + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "no fixture " << folder << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace captest
