// What each test gets from the process it runs in, however the tests are
// run (CTest's one process per test, or a whole program with
// --gtest_repeat or --gtest_shuffle):
//
// - Its own working folder, also its home folder: the first test of the
//   process runs in the folder the program started in (the launcher's fresh
//   one); every later test in a fresh folder below it, removed when the test
//   ends.  A test writes only relative paths, or paths below its folder.
// - A fresh process when it asks for one.  A test of what the library does
//   the first time in a process (a process-wide counter that starts at 1, a
//   line written the first N times) begins with
//
//       ZQ_TEST_IN_FRESH_PROCESS();
//
//   It then runs here when no test ran before it in this process; otherwise
//   this program runs it alone in a child process (in a fresh folder of its
//   own), and the child's result is the test's.
#pragma once

#include <gtest/gtest.h>

namespace zqtest {

// Installs the per-test folders; the tests' main calls it once, before
// RUN_ALL_TESTS.
void GiveEachTestItsOwnFolder();

enum class FreshProcess {
    kHere,     // no test ran before: run the body here
    kDone,     // ran in a child process; its failures are reported
    kSkipped,  // the child skipped it
};
FreshProcess RunInFreshProcess();

}  // namespace zqtest

#define ZQ_TEST_IN_FRESH_PROCESS()                          \
    switch (::zqtest::RunInFreshProcess()) {                \
        case ::zqtest::FreshProcess::kHere:                 \
            break;                                          \
        case ::zqtest::FreshProcess::kSkipped:              \
            GTEST_SKIP() << "skipped in its fresh process"; \
        case ::zqtest::FreshProcess::kDone:                 \
            return;                                         \
    }
