// The library's one logging entry point: easylogging++ with the logger
// "default".  Every translation unit gets the same ELPP_* defines from the
// build, so the storage layout agrees everywhere.
#pragma once

#include <atomic>

#include <easylogging++.h>

namespace FQAPI {

// True once the library's end has begun (the device manager's end, else the
// first of the load-time statics to go): from then on nothing is logged and
// the exports do no work.  The application may still call them from its
// atexit handlers or static destructors, which can run after the library's
// statics, the logging storage among them, are gone.
inline std::atomic<bool> g_libraryEnded{false};
inline bool LibraryEnded() { return g_libraryEnded.load(std::memory_order_acquire); }
inline void MarkLibraryEnded() { g_libraryEnded.store(true, std::memory_order_release); }

// Turns a log line into a void expression for the conditional below.
struct LogVoidify {
    template <typename T>
    void operator&(T&&) const {}
};

}  // namespace FQAPI

// easylogging++'s LOG, skipped once the library has ended.  An expression,
// not an if: a caller's following else stays the caller's.
#undef LOG
#define LOG(LEVEL) ::FQAPI::LibraryEnded() ? (void)0 : ::FQAPI::LogVoidify() & CLOG(LEVEL, ELPP_CURR_FILE_LOGGER_ID)
