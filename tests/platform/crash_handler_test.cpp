// The crash handlers' removal at unload: it puts back what was there before
// only where the handler is still the library's own.
#include "api/platform/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

void LaterHandler(int) {}

struct Saved {
    int signal;
    struct sigaction action;
};

TEST(CrashHandler, RemovalLeavesAHandlerInstalledAfterTheLibrarys) {
    FQAPI::platform::RestoreCrashHandler();  // whatever an earlier install left
    Saved before[] = {{SIGBUS, {}}, {SIGSEGV, {}}};
    for (Saved& saved : before) {
        ASSERT_EQ(sigaction(saved.signal, nullptr, &saved.action), 0);
    }
    FQAPI::platform::InstallCrashHandler("crash-handler-test.dmp");
    // The application puts a handler of its own on one of the signals.
    struct sigaction later {};
    later.sa_handler = LaterHandler;
    sigemptyset(&later.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &later, nullptr), 0);

    FQAPI::platform::RestoreCrashHandler();
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &LaterHandler) << "the application's handler stays";
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, before[1].action.sa_handler) << "the library's own goes, what was before it comes back";
    EXPECT_EQ(now.sa_flags & SA_SIGINFO, before[1].action.sa_flags & SA_SIGINFO);

    for (const Saved& saved : before) {
        sigaction(saved.signal, &saved.action, nullptr);
    }
}

}  // namespace
