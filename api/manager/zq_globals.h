// Process-wide state made when the library is loaded.
#pragma once

#include <string>

namespace FQAPI {

constexpr const char* kNoErrorText = "success, no error.";
// The last-error text once the library has ended (LibraryEnded).
constexpr const char* kEndedText = "the library has ended, no call does any work";

// The process-wide last-error text ("success, no error." at load).  Many
// threads write and read it: reads copy it out under its lock.  Once the
// library has ended, writes are dropped and reads give kEndedText.
std::string GetGlobalLastError();
void SetGlobalLastError(const std::string& text);

// Set by the first FqSetInfoOutput / FqSetGpuEnable and never cleared; the
// first open applies the library's defaults only while they are false.
bool LogSetupDone();
void MarkLogSetupDone();
bool GpuSetupDone();
void MarkGpuSetupDone();

}  // namespace FQAPI
