// The library's version: what FqGetApiVersion answers, and the marker text
// that the read-only data carries and the processing-library loader's banner
// prints.
#pragma once

namespace FQAPI {

constexpr const char* kApiVersion = "2.4.25,20240710";
extern const char kApiVersionMarker[];

}  // namespace FQAPI
