// Everything the library builds at load lives in this one translation unit,
// because C++ orders static initialisation only within a translation unit.
// The order below is the load order; unload runs it backwards:
//   1. the empty holder of the socket-layer guard (released last, after the
//      device manager, which is made later and so destroyed earlier);
//   2. the logging storage, then its default configuration (before anything
//      can log);
//   3. the processing-library loader (its messages go to the default log);
//   4. the guard that puts back the signal actions the crash report replaced
//      (no handler may point into an unloaded library);
//   5. the process-wide last-error text;
//   6. the mark of the library's end, so the first to go: from its end on
//      nothing is logged and the exports do no work (LibraryEnded).
// The command-name table is a compile-time constant and needs no slot; the
// set-up flags are constant-initialised atomics.
#include "api/manager/zq_globals.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "api/common/lib_manager.h"
#include "api/common/logging.h"
#include "api/common/wsa_manager.h"
#include "api/manager/zq_camera_api_log.h"
#include "api/platform/crash_handler.h"

namespace FQAPI {

std::shared_ptr<WSAmanager> g_wsaManager;

}  // namespace FQAPI

INITIALIZE_EASYLOGGINGPP

namespace FQAPI {

namespace {

struct DefaultLogConfiguration {
    DefaultLogConfiguration() { InstallDefaultLogConfiguration(ResolveDefaultLogFolder()); }
};
DefaultLogConfiguration g_defaultLogConfiguration;

}  // namespace

std::shared_ptr<LibManager> g_libManager = std::make_shared<LibManager>(kDataProcessLibName);

namespace {

struct CrashHandlerRestore {
    ~CrashHandlerRestore() { platform::RestoreCrashHandler(); }
};
CrashHandlerRestore g_crashHandlerRestore;

std::mutex g_lastErrorMutex;
std::string g_lastError = kNoErrorText;

std::atomic<bool> g_logSetupDone{false};
std::atomic<bool> g_gpuSetupDone{false};

struct EndMark {
    ~EndMark() { MarkLibraryEnded(); }
};
EndMark g_endMark;

}  // namespace

std::string GetGlobalLastError() {
    if (LibraryEnded()) {
        return kEndedText;  // the text itself may be gone
    }
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    return g_lastError;
}

void SetGlobalLastError(const std::string& text) {
    if (LibraryEnded()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    g_lastError = text;
}

bool LogSetupDone() { return g_logSetupDone.load(); }
void MarkLogSetupDone() { g_logSetupDone.store(true); }
bool GpuSetupDone() { return g_gpuSetupDone.load(); }
void MarkGpuSetupDone() { g_gpuSetupDone.store(true); }

}  // namespace FQAPI
