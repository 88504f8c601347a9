// Stand-in for the unhandled-exception filter and its minidump: handlers for
// the fatal signals that write a plain-text crash report and let the process
// end by its signal.
#pragma once

namespace FQAPI {
namespace platform {

// The signals a crash report is written for (an uncaught C++ exception ends
// in SIGABRT).
constexpr int kCrashSignals[] = {11 /*SIGSEGV*/, 7 /*SIGBUS*/, 4 /*SIGILL*/, 8 /*SIGFPE*/, 6 /*SIGABRT*/};

// Installs the handlers (again on every call).  On a crash the handler
// creates `file_name` in the current folder, writes the signal, the fault
// address, the registers and a backtrace with async-signal-safe calls only,
// then restores the action that was in place before the first install and
// re-raises the signal.  `file_name` must outlive the handlers (a literal).
void InstallCrashHandler(const char* file_name);

// Puts back the actions found by the first install, on each signal whose
// handler is still this one (a handler installed after it stays); nothing
// when none is installed.  Runs at unload so no handler points into
// unloaded code.
void RestoreCrashHandler();

}  // namespace platform
}  // namespace FQAPI
