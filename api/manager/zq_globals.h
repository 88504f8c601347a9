// Process-wide state made when the library is loaded.
#pragma once

#include <string>

namespace FQAPI {

constexpr const char* kNoErrorText = "success, no error.";

// The process-wide last-error text ("success, no error." at load).  Many
// threads write and read it: reads copy it out under its lock.
std::string GetGlobalLastError();
void SetGlobalLastError(const std::string& text);

}  // namespace FQAPI
