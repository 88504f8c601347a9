/*
 * Turns state values and feature ids into constant strings, using tables built at compile time
 * from the public header's lists. States are found by direct index. Feature ids 0 to 44 come from
 * g_cmdNames, the others from a binary search over kFeatures. FeatureName wraps that search for
 * log lines and, unlike the plain lookups, writes a warning when an id has no name.
 */
#include "api/manager/zq_camera_api_names.h"

#include <array>
#include <cstring>

#include "api/common/logging.h"
#include "api/manager/zq_cmd_names.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

struct StateEntry {
    int value;
    const char* name;
    const char* text;
};

#define ZQ_X_STATE_ENTRY_(name, value, text) {value, " " #name, text},
constexpr StateEntry kStates[] = {ZQ_STATE_LIST(ZQ_X_STATE_ENTRY_)};
#undef ZQ_X_STATE_ENTRY_

// From -29 to 25 inclusive is 55 slots for 30 states, so some slots stay holes.
constexpr std::size_t kStateSlots = kStateTableMax - kStateTableMin + 1;

struct StateTable {
    std::array<const char*, kStateSlots> names{};
    std::array<const char*, kStateSlots> texts{};
};

// One bounded lookup by value + 29; holes give the unknown text.
constexpr StateTable MakeStateTable() {
    StateTable table{};
    for (std::size_t i = 0; i < kStateSlots; ++i) {
        table.names[i] = kUnknownErrorText;
        table.texts[i] = kUnknownErrorText;
    }
    // Runs after the fill, so listed states replace the unknown text: -29 lands in slot 0, 25 in
    // slot 54. A value outside the range stops the build, since the table is a constant
    // expression.
    for (const StateEntry& entry : kStates) {
        table.names[static_cast<std::size_t>(entry.value - kStateTableMin)] = entry.name;
        table.texts[static_cast<std::size_t>(entry.value - kStateTableMin)] = entry.text;
    }
    return table;
}

constexpr StateTable kStateTable = MakeStateTable();

struct FeatureEntry {
    int id;
    const char* name;
};

#define ZQ_X_FEATURE_ENTRY_(name, value) {value, #name},
constexpr FeatureEntry kFeatures[] = {ZQ_FEATURE_LIST(ZQ_X_FEATURE_ENTRY_)};
#undef ZQ_X_FEATURE_ENTRY_

// Equal neighbours fail too, because the binary search needs strictly rising ids.
constexpr bool FeaturesAscending() {
    for (std::size_t i = 1; i < sizeof(kFeatures) / sizeof(kFeatures[0]); ++i) {
        if (kFeatures[i - 1].id >= kFeatures[i].id) {
            return false;
        }
    }
    return true;
}

static_assert(sizeof(kStates) / sizeof(kStates[0]) == 30, "30 states");
static_assert(sizeof(kFeatures) / sizeof(kFeatures[0]) == 216, "216 named feature ids");
static_assert(FeaturesAscending(), "feature ids ascend and never repeat");

}  // namespace

const char* StateName(int state) {
    if (state < kStateTableMin || state > kStateTableMax) {
        return kUnknownErrorText;
    }
    return kStateTable.names[static_cast<std::size_t>(state - kStateTableMin)];
}

const char* StateText(int state) {
    if (state < kStateTableMin || state > kStateTableMax) {
        return kUnknownErrorText;
    }
    return kStateTable.texts[static_cast<std::size_t>(state - kStateTableMin)];
}

const char* FindFeatureName(int id) {
    if (id >= 0 && id < static_cast<int>(kCmdNameCount)) {
        return g_cmdNames[id];
    }
    id = FeatureLookupId(id);
    std::size_t low = 0;
    std::size_t high = sizeof(kFeatures) / sizeof(kFeatures[0]);
    // Narrows to the first entry whose id is not below the wanted one. When every id is smaller,
    // low ends at the table size, hence the bound test before the read.
    while (low < high) {
        std::size_t mid = low + (high - low) / 2;
        if (kFeatures[mid].id < id) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < sizeof(kFeatures) / sizeof(kFeatures[0]) && kFeatures[low].id == id) {
        return kFeatures[low].name;
    }
    return nullptr;
}

FeatureName::FeatureName(int id) : text_(FindFeatureName(id)) {
    if (text_ == nullptr) {
        text_ = kUnknownFeatureText;
        // Logs the reduced id: a failed lookup of 10500 is reported as 500.
        LOG(WARNING) << "Not found this cmd:" << FeatureLookupId(id);
    }
}

std::size_t NamedFeatureCount() { return sizeof(kFeatures) / sizeof(kFeatures[0]); }

}  // namespace FQAPI
