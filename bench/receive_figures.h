// What the receive benchmarks measure with: a count of the allocations the
// program makes (replacements of the global operator new and delete, and of
// pthread_setname_np; include this header in one file of a benchmark program
// only), but for those of the device's heartbeat and reconnect threads, whose
// once-a-second work is not the receive path, and a thread's CPU clock.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/gige/frame_store.h"

namespace zqbench {

inline std::atomic<uint64_t> g_allocations{0};

inline uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

// Bumped after every thread name the program sets (pthread_setname_np,
// below): a thread is named by its starter only after it has started, so a
// name read before then may be out of date.
inline std::atomic<uint64_t> g_names_set{1};

// False on the device's heartbeat and reconnect threads.  The name is read
// once per thread and again only after some thread was named since, so
// counting costs no system call.
inline bool CountsAllocations() {
    thread_local uint64_t read_at = 0;  // g_names_set when the name was read; 0: never
    thread_local bool counts = true;
    const uint64_t names_set = g_names_set.load(std::memory_order_acquire);
    if (read_at != names_set) {
        char name[17] = {};
        counts = prctl(PR_GET_NAME, name, 0, 0, 0) != 0 ||
                 (std::strcmp(name, "zq_heart") != 0 && std::strcmp(name, "zq_reconnect") != 0);
        read_at = names_set;
    }
    return counts;
}

// CPU seconds the thread has used so far; 0 when its clock cannot be read.
inline double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock = 0;
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What a new-frame callback counts: complete parts (each read as a consumer
// would look at it, first and last sample) and lost ones.
struct PartTally {
    std::atomic<uint64_t> complete{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> sink{0};

    void Take(int code, const FQAPI::frame_in_data_info* info) {
        if (code != 0 || info->data == nullptr) {
            lost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const size_t n = static_cast<size_t>(info->width) * static_cast<size_t>(info->height) * 2;
        sink.fetch_add(info->data[0] + info->data[n - 1], std::memory_order_relaxed);
        complete.fetch_add(1, std::memory_order_relaxed);
    }
};

// The emulator's child process: `run(in, out)` on the child's ends of two
// pipes, its result the child's exit code; the parent keeps the other ends.
// Fork before the benchmark starts a thread of its own.
struct ChildPipes {
    pid_t pid = -1;
    int to = -1;    // the parent writes here
    int from = -1;  // and reads here
};

template <typename Run>
ChildPipes ForkChild(Run run) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    ChildPipes pipes;
    pipes.pid = fork();
    if (pipes.pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        _exit(run(to_child[0], from_child[1]));
    }
    close(to_child[0]);
    close(from_child[1]);
    pipes.to = to_child[1];
    pipes.from = from_child[0];
    return pipes;
}

// Reads `size` bytes, however the pipe hands them over; false at its end.
inline bool ReadFull(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zqbench

// GCC cannot see that these new and delete belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The library names its threads with pthread_setname_np; this definition
// stands in for the C library's, which it calls, and tells the allocation
// count that the names have changed.
extern "C" int pthread_setname_np(pthread_t thread, const char* name) {
    using SetName = int (*)(pthread_t, const char*);
    static const SetName real = reinterpret_cast<SetName>(dlsym(RTLD_NEXT, "pthread_setname_np"));
    const int result = real != nullptr ? real(thread, name) : ENOSYS;
    zqbench::g_names_set.fetch_add(1, std::memory_order_release);
    return result;
}

void* operator new(size_t size) {
    if (zqbench::CountsAllocations()) {
        zqbench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
