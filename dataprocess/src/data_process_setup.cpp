// Set-up and switches of the processing library: version, log bridge, GPU.
#include <atomic>
#include <mutex>
#include <string>

#include "dataprocess/include/zq_data_process.h"
#include "dataprocess/src/data_process_log.h"

namespace zqdp {

namespace {

constexpr const char* kVersion = "1.2.11";

std::mutex g_logMutex;
ZqDataProcessLogCallback g_logCallback = nullptr;
void* g_logUser = nullptr;
std::atomic<int> g_logLevel{1};

std::atomic<bool> g_gpuRequested{false};

}  // namespace

void Log(int level, const std::string& text) {
    if (level < g_logLevel.load()) {
        return;
    }
    // Held while the callback runs, so a callback being replaced is never
    // called after SetLogCallback returned.
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logCallback != nullptr) {
        g_logCallback(text.c_str(), level, g_logUser);
    }
}

}  // namespace zqdp

const char* GetLibVersion(void) { return zqdp::kVersion; }

void SetLogPath(const char* /*folder*/, int level, bool /*console*/) {
    // Messages reach the host's log through the callback alone; the level
    // filters them here already (0 all, 1 warnings and errors, 2 errors, 3 none).
    zqdp::g_logLevel.store(level < 0 ? 0 : level);
}

ZQ_STATE SetLogCallback(ZqDataProcessLogCallback callback, void* user) {
    {
        std::lock_guard<std::mutex> lock(zqdp::g_logMutex);
        zqdp::g_logCallback = callback;
        zqdp::g_logUser = user;
    }
    zqdp::Log(zqdp::kLogInfo, std::string("ZqDataProcess ") + zqdp::kVersion + " log callback set");
    return ZQ_SUCCESS;
}

void SetEnableGpu(bool enable) {
    zqdp::g_gpuRequested.store(enable);
    if (enable) {
        zqdp::Log(zqdp::kLogWarning, "ZqDataProcess: no GPU available, processing stays on the CPU");
    }
}

// This build has no GPU path: it answers that none is in use.
bool GetGpuEnable(void) { return false; }
