// Writes that fail part-way, as on a full disk: a file-size limit for the
// process, with SIGXFSZ ignored so that a write past it fails with EFBIG.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace zqtest {

// Runs `body` with files limited to `bytes`, then lifts the limit again;
// returns what `body` returns.  False from `ok` when the limit could not be
// set (then `body` did not run and a default result comes back).
template <typename Body>
auto WithFileSizeLimit(rlim_t bytes, bool& ok, Body&& body) -> decltype(body()) {
    using Result = decltype(body());
    rlimit old_limit{};
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ok = ::getrlimit(RLIMIT_FSIZE, &old_limit) == 0 && ::sigaction(SIGXFSZ, &ignore, &old_action) == 0;
    if (!ok) {
        return Result();
    }
    rlimit small = old_limit;
    small.rlim_cur = bytes;
    ok = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    if (!ok) {
        ::sigaction(SIGXFSZ, &old_action, nullptr);
        return Result();
    }
    Result result = body();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    return result;
}

}  // namespace zqtest
