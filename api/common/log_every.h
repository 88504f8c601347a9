// Rate-limited logging for lines on per-message paths.
#pragma once

#include <atomic>
#include <cstdint>

namespace FQAPI {

// One per log call site (a function-local static): Hit() is true on the first
// pass and then on every `n`-th pass, counted across all threads.  Lock-free.
class EveryN {
public:
    bool Hit(uint64_t n) { return hits_.fetch_add(1, std::memory_order_relaxed) % n == 0; }

private:
    std::atomic<uint64_t> hits_{0};
};

}  // namespace FQAPI
