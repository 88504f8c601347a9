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

// The name of a feature id for a log line: resolve it in a statement of its
// own, then put text() into the line.  An id without a name writes the
// Warning "Not found this cmd:" and the id when it is resolved, and is named
// "Unknow cmd".  A lookup that logs must never run inside another log
// statement (the lines interleave and the logger's locks are taken in two
// orders), so text() answers only a named object:
//     const FeatureName feature(id);
//     LOG(ERROR) << DeviceName() << " ... " << feature.text();
// while `LOG(ERROR) << FeatureName(id).text()` does not compile.  The library
// names features only this way; the export GetFeatureString is the
// application's.
class FeatureName {
public:
    explicit FeatureName(int id);
    const char* text() const& { return text_; }
    const char* text() const&& = delete;

private:
    const char* text_;
};

// Number of named feature ids (the 216 of the public header).
std::size_t NamedFeatureCount();

}  // namespace FQAPI
