// The helper program of the process-level tests: an application linked with
// the library's objects, whose processing library is whatever its library
// search finds.
//   manager_child loader <log folder>   GPU answers and log set-up
//   manager_child crash <kind>          FqSetInfoOutput, then crashes
//   manager_child crash-unprepared      crashes without FqSetInfoOutput
//   manager_child after-end <library>   loads the shared library after
//                                       registering an atexit handler, which
//                                       then calls its exports: after the
//                                       library's end
#include <dlfcn.h>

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

// The exports of the shared library loaded by RunAfterEnd.
struct Loaded {
    ZQ_STATE (*set_info)(int, bool, const char*, int) = nullptr;
    ZQ_STATE (*log)(const char*) = nullptr;
    ZQ_STATE (*last_error)(char*, int, uint64_t) = nullptr;
    ZQ_STATE (*special)(uint64_t, const char*, void*) = nullptr;
    ZQ_STATE (*stop)(uint64_t) = nullptr;
    ZQ_STATE (*close)(uint64_t) = nullptr;
    ZQ_STATE (*open)(const char*, ZQ_DEVICE_TYPE, uint64_t*, ZqDeviceInfo*) = nullptr;
    ZQ_STATE (*set_gpu)(bool) = nullptr;
    ZQ_STATE (*get_gpu)(bool*) = nullptr;
};
Loaded g_loaded;

template <typename Fn>
bool Find(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    return fn != nullptr;
}

// Registered before the library loads, so it runs after the library's
// statics are destroyed at the exit.  The address is never reached: the
// list is empty and the type 0.
void CallAfterEnd() {
    const Loaded& api = g_loaded;
    const ZQ_STATE logged = api.log("after the end");
    const ZQ_STATE set_info = api.set_info(0, false, "log", 0);
    const ZQ_STATE stopped = api.stop(5);
    const ZQ_STATE closed = api.close(5);
    int privilege = 2;
    const ZQ_STATE special = api.special(5, "ZqSetPrivilege", &privilege);
    uint64_t handle = 0;
    ZqDeviceInfo info{};
    const ZQ_STATE opened = api.open("10.0.0.1", static_cast<ZQ_DEVICE_TYPE>(0), &handle, &info);
    bool gpu = true;
    const ZQ_STATE set_gpu = api.set_gpu(true);
    const ZQ_STATE get_gpu = api.get_gpu(&gpu);
    char text[128] = {0};
    const ZQ_STATE last = api.last_error(text, sizeof(text), 0);
    std::printf(
        "after-end log:%d set_info:%d stop:%d close:%d special:%d open:%d set_gpu:%d get_gpu:%d gpu:%d "
        "last:%d text:%s\n",
        logged, set_info, stopped, closed, special, opened, set_gpu, get_gpu, gpu ? 1 : 0, last, text);
    std::fflush(stdout);
}

int RunAfterEnd(const char* path) {
    std::atexit(CallAfterEnd);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 3;
    }
    Loaded& api = g_loaded;
    if (!Find(library, "FqSetInfoOutput", api.set_info) || !Find(library, "FqLog", api.log) ||
        !Find(library, "FqGetLastError", api.last_error) || !Find(library, "FqSpecialControl", api.special) ||
        !Find(library, "FqStopStream", api.stop) || !Find(library, "FqCloseDevice", api.close) ||
        !Find(library, "FqOpenDevice_", api.open) || !Find(library, "FqSetGpuEnable", api.set_gpu) ||
        !Find(library, "FqGetGpuEnable", api.get_gpu)) {
        return 4;
    }
    // The log set up, the device manager made, the processing library asked.
    api.set_info(1, false, "log", 0);
    int privilege = 2;
    api.special(5, "ZqSetPrivilege", &privilege);
    bool gpu = false;
    api.get_gpu(&gpu);
    std::printf("loaded\n");
    std::fflush(stdout);
    return 0;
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
    if (argc >= 3 && std::strcmp(argv[1], "after-end") == 0) {
        return RunAfterEnd(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "crash-unprepared") == 0) {
        Crash("segv");
    }
    return 2;
}
