// Rate-limited log lines, counted per call site for the whole process.
// Lock-free: easylogging++'s own every-N and n-times counters take one
// process-wide lock on every hit, which per-datagram paths must not.
//
//   if (ZQ_LOG_EVERY_N(500)) LOG(ERROR) << "...";   // the 500th, 1000th, ... time
//   if (ZQ_LOG_FIRST_N(5)) LOG(INFO) << "...";      // the first 5 times
//   if (ZQ_LOG_FIRST_N_AND_EVERY(2, 500)) ...        // the first 2 and every 500th
#pragma once

#include <atomic>
#include <cstdint>

namespace FQAPI {

// The number of this hit, from 1.
inline uint64_t CountHit(std::atomic<uint64_t>& hits) { return hits.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace FQAPI

// Each expansion is a lambda of its own type, so each call site has its own counter.
#define ZQ_LOG_HIT_COUNT()                       \
    ([]() -> uint64_t {                          \
        static std::atomic<uint64_t> zq_hits{0}; \
        return ::FQAPI::CountHit(zq_hits);       \
    }())

#define ZQ_LOG_EVERY_N(n) (ZQ_LOG_HIT_COUNT() % static_cast<uint64_t>(n) == 0)
#define ZQ_LOG_FIRST_N(n) (ZQ_LOG_HIT_COUNT() <= static_cast<uint64_t>(n))
#define ZQ_LOG_FIRST_N_AND_EVERY(first, every)                                                       \
    ([](uint64_t zq_hit) {                                                                           \
        return zq_hit <= static_cast<uint64_t>(first) || zq_hit % static_cast<uint64_t>(every) == 0; \
    }(ZQ_LOG_HIT_COUNT()))
