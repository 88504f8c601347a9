// Set-up and switches of the processing library: version, log bridge, GPU.
#include <atomic>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "dataprocess/include/zq_data_process.h"
#include "dataprocess/src/data_process_log.h"

namespace zqdp {

namespace {

constexpr const char* kVersion = "1.2.11";

// Recursive: a callback may itself set the callback, or log through a call
// it makes, on the thread that holds it.
std::recursive_mutex g_logMutex;
ZqDataProcessLogCallback g_logCallback = nullptr;
void* g_logUser = nullptr;
std::atomic<int> g_logLevel{1};

std::atomic<bool> g_gpuRequested{false};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQ_DP_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(ZQ_DP_UNDER_TSAN)
// ThreadSanitizer cannot see the synchronisation inside OpenCV's thread pool
// (TBB, not built for it) and reports it as races; under it OpenCV runs its
// work on the calling thread.
const bool g_sequentialOpenCv = [] {
    cv::setNumThreads(0);
    return true;
}();
#endif

}  // namespace

// How many callbacks this thread is inside.  A callback is told of what its
// own calls log, but one whose every call logs again (one that sets itself
// as the callback, say) would otherwise recurse until the stack ends.
thread_local int t_callbackDepth = 0;
constexpr int kMostNestedCallbacks = 8;

void Log(int level, const std::string& text) {
    if (level < g_logLevel.load() || t_callbackDepth >= kMostNestedCallbacks) {
        return;
    }
    // Held while the callback runs, so a callback being replaced is never
    // called after SetLogCallback returned.
    std::lock_guard<std::recursive_mutex> lock(g_logMutex);
    if (g_logCallback != nullptr) {
        struct Depth {
            Depth() { ++t_callbackDepth; }
            ~Depth() { --t_callbackDepth; }
        } depth;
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
        std::lock_guard<std::recursive_mutex> lock(zqdp::g_logMutex);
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
