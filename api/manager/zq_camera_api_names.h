// Lookups behind the exported text functions: state texts and feature names.
#pragma once

#include <cstddef>

#include "api/common/api_version.h"

namespace FQAPI {

constexpr int kStateTableMin = -29;
constexpr int kStateTableMax = 25;
constexpr const char* kUnknownErrorText = " Unknow Error";
constexpr const char* kUnknownFeatureText = "Unknow cmd";

// " ZQ_..." enumerator text and human text of a state; " Unknow Error"
// outside the table.  Never null, never logs.
const char* StateName(int state);
const char* StateText(int state);

// The id a feature name is looked up under: a second-family read code
// 10000 + id is named like the id.
constexpr int FeatureLookupId(int id) { return id > 10000 ? id - 10000 : id; }

// Name of a feature id or command code (0-44), or null when it has none.
// Does not log.
const char* FindFeatureName(int id);

// Number of named feature ids (the 216 of the public header).
std::size_t NamedFeatureCount();

}  // namespace FQAPI
