// The camera's register map as the device layer knows it: one fixed label
// per register or memory address (its name and its address), put into every
// log line about an access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FQAPI {

// Number of labelled addresses.
constexpr size_t kGigeRegisterLabels = 196;

// The label of `address`, or null when the map has none.  Pure: no log.
const char* FindGigeRegisterLabel(uint32_t address);

// The label of `address`; an address outside the map writes a Warning and
// gives its decimal text, held per thread until the thread's next call for
// an unlabelled address (so it outlives the caller's log line).
const char* GigeRegisterName(uint32_t address);

}  // namespace FQAPI
