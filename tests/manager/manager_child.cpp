// The helper program of the process-level tests: an application linked with
// the library's objects, whose processing library is whatever its library
// search finds.
//   manager_child loader <log folder>   GPU answers and log set-up
//   manager_child crash <kind>          FqSetInfoOutput, then crashes
//   manager_child crash-unprepared      crashes without FqSetInfoOutput
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "api/common/lib_manager.h"
#include "api/common/logging.h"
#include "api/manager/zq_globals.h"
#include "include/zq_camera_api.h"

namespace {

int RunLoader(const char* folder) {
    bool gpu = true;
    FqGetGpuEnable(&gpu);
    std::printf("loaded:%d\n", FQAPI::DataProcessLoaded() ? 1 : 0);
    std::printf("gpu-before:%d\n", gpu ? 1 : 0);
    const ZQ_STATE set = FqSetGpuEnable(true);
    gpu = false;
    const ZQ_STATE get = FqGetGpuEnable(&gpu);
    std::printf("gpu-after:%d set:%d get:%d setup:%d\n", gpu ? 1 : 0, set, get, FQAPI::GpuSetupDone() ? 1 : 0);
    std::fflush(stdout);
    FqSetInfoOutput(0, false, folder, 0);
    el::Loggers::flushAll();
    return 0;
}

volatile int g_zero = 0;

[[noreturn]] void Crash(const char* kind) {
    if (std::strcmp(kind, "segv") == 0) {
        // An unmapped page, not null: a null store would be caught before it faults.
        *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(g_zero) + 64) = 1;
    } else if (std::strcmp(kind, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(kind, "throw") == 0) {
        throw std::runtime_error("nobody catches this");
    } else if (std::strcmp(kind, "fpe") == 0) {
        std::raise(SIGFPE);
    } else if (std::strcmp(kind, "bus") == 0) {
        std::raise(SIGBUS);
    } else if (std::strcmp(kind, "ill") == 0) {
        std::raise(SIGILL);
    }
    std::_Exit(99);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "loader") == 0) {
        return RunLoader(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "crash") == 0) {
        FqSetInfoOutput(1, false, "", 0);
        Crash(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "crash-unprepared") == 0) {
        Crash("segv");
    }
    return 2;
}
