// A stand-in for libZqDataProcess.so, built in several variants: the version
// text it reports (ZQ_DOUBLE_VERSION), or no GetLibVersion at all
// (ZQ_DOUBLE_NO_VERSION).  It passes the GPU switch back unchanged and, once
// its log callback is set, reports its set-up and one message per level.
#include <atomic>
#include <string>

#include "dataprocess/include/zq_data_process.h"

namespace {
std::atomic<bool> g_gpu{false};
std::string g_logPath = "(unset)";
int g_logLevel = -1;
bool g_logConsole = false;
}  // namespace

#ifndef ZQ_DOUBLE_NO_VERSION
extern "C" ZQ_DP_API const char* GetLibVersion(void) { return ZQ_DOUBLE_VERSION; }
#endif

extern "C" ZQ_DP_API void SetLogPath(const char* folder, int level, bool console) {
    g_logPath = folder == nullptr ? "(null)" : folder;
    g_logLevel = level;
    g_logConsole = console;
}

extern "C" ZQ_DP_API ZQ_STATE SetLogCallback(ZqDataProcessLogCallback callback, void* user) {
    if (callback != nullptr) {
        const std::string setup = "double log path [" + g_logPath + "] level " + std::to_string(g_logLevel) +
                                  " console " + std::to_string(g_logConsole ? 1 : 0) +
                                  (user == nullptr ? " user null" : " user set");
        callback(setup.c_str(), 1, user);
        callback("double says info", 0, user);
        callback("double says warning", 1, user);
        callback("double says error", 2, user);
        callback("double says level 3", 3, user);
        callback(nullptr, 1, user);
    }
    return ZQ_SUCCESS;
}

extern "C" ZQ_DP_API void SetEnableGpu(bool enable) { g_gpu.store(enable); }

extern "C" ZQ_DP_API bool GetGpuEnable(void) { return g_gpu.load(); }
