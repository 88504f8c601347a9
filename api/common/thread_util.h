// Joining the library's threads safely.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>

namespace FQAPI {

// Joins `thread` when it is joinable.  When the caller *is* that thread (an
// application that calls exit() from a callback running on a library thread
// reaches the library's destructors on that very thread), joining would throw
// and end the process, so the thread is detached instead: it is already on
// its way out.  Returns true when the thread was joined.
inline bool JoinThread(std::thread& thread) {
    if (!thread.joinable()) {
        return false;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

// Names `thread` (at most 15 characters are kept), so that tools and tests
// can tell the library's threads apart; done by the starting thread, so the
// name is there before the start returns.
inline void SetThreadName(std::thread& thread, const char* name) {
    const std::string kept = std::string(name).substr(0, 15);
    pthread_setname_np(thread.native_handle(), kept.c_str());
}

}  // namespace FQAPI
