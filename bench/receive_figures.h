// What the receive benchmarks measure with: a count of every allocation the
// program makes (replacements of the global operator new and delete; include
// this header in one file of a benchmark program only) and a thread's CPU
// clock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zqbench {

inline std::atomic<uint64_t> g_allocations{0};

inline uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

// CPU seconds the thread has used so far; 0 when its clock cannot be read.
inline double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock = 0;
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace zqbench

// GCC cannot see that these new and delete belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    zqbench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
