#include "api/common/api_version.h"

namespace FQAPI {

// Kept even where nothing reads it: the marker identifies the binary.
__attribute__((used)) const char kApiVersionMarker[] = "API_VERSION:2.4.25,20240710";

}  // namespace FQAPI
