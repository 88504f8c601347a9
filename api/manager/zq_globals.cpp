// Everything the library builds at load lives in this one translation unit,
// because C++ orders static initialisation only within a translation unit.
// The order below is the load order; unload runs it backwards:
//   1. the logging storage, then its default configuration (before anything
//      can log);
//   2. the process-wide last-error text.
// The command-name table is a compile-time constant and needs no slot.
#include "api/manager/zq_globals.h"

#include <mutex>

#include "api/common/logging.h"
#include "api/manager/zq_camera_api_log.h"

INITIALIZE_EASYLOGGINGPP

namespace FQAPI {

namespace {

struct DefaultLogConfiguration {
    DefaultLogConfiguration() { InstallDefaultLogConfiguration(ResolveDefaultLogFolder()); }
};
DefaultLogConfiguration g_defaultLogConfiguration;

std::mutex g_lastErrorMutex;
std::string g_lastError = kNoErrorText;

}  // namespace

std::string GetGlobalLastError() {
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    return g_lastError;
}

void SetGlobalLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    g_lastError = text;
}

}  // namespace FQAPI
