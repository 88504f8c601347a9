// A crashing application leaves "VarivuRadOdud.dmp" in its current folder and
// still dies by its signal; the previous signal actions come back at unload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/platform/crash_handler.h"
#include "include/zq_camera_api.h"
#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

namespace {

using zqtest::ReadFile;
using zqtest::RunChild;

struct CrashCase {
    const char* kind;
    int signal;
    const char* report_line;
};

TEST(CrashDump, CrashingChildLeavesTheReportAndDiesByItsSignal) {
    const std::vector<CrashCase> cases = {
        {"segv", SIGSEGV, "signal: 11 SIGSEGV"}, {"abort", SIGABRT, "signal: 6 SIGABRT"},
        {"throw", SIGABRT, "signal: 6 SIGABRT"}, {"fpe", SIGFPE, "signal: 8 SIGFPE"},
        {"bus", SIGBUS, "signal: 7 SIGBUS"},     {"ill", SIGILL, "signal: 4 SIGILL"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.kind);
        std::filesystem::remove("VarivuRadOdud.dmp");
        const zqtest::ChildResult result =
            RunChild({ZQ_TEST_CHILD_PATH, "crash", c.kind}, zqtest::SanitizerSignalEnv(), "child.out");
        ASSERT_TRUE(result.started);
        EXPECT_TRUE(result.signaled) << "exit " << result.exit_code << "\n" << ReadFile("child.out");
        EXPECT_EQ(result.signal, c.signal);
        const std::string report = ReadFile("VarivuRadOdud.dmp");
        EXPECT_NE(report.find(c.report_line), std::string::npos) << report;
        EXPECT_NE(report.find("fault address: 0x"), std::string::npos) << report;
        EXPECT_NE(report.find("rip 0x"), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
    }
    // Without FqSetInfoOutput nothing is installed and nothing is written.
    std::filesystem::remove("VarivuRadOdud.dmp");
    const zqtest::ChildResult plain =
        RunChild({ZQ_TEST_CHILD_PATH, "crash-unprepared"}, zqtest::SanitizerSignalEnv(), "child.out");
    EXPECT_TRUE(plain.signaled);
    EXPECT_EQ(plain.signal, SIGSEGV);
    EXPECT_FALSE(std::filesystem::exists("VarivuRadOdud.dmp"));
}

TEST(CrashDump, TheReportFollowsNoLinkInItsPlace) {
    // A link in the report's place would have the crash truncate and write
    // whatever it names.
    std::filesystem::remove("VarivuRadOdud.dmp");
    std::ofstream("crash-link-target.txt") << "kept";
    std::filesystem::create_symlink("crash-link-target.txt", "VarivuRadOdud.dmp");
    const zqtest::ChildResult result =
        RunChild({ZQ_TEST_CHILD_PATH, "crash", "segv"}, zqtest::SanitizerSignalEnv(), "child.out");
    EXPECT_TRUE(result.signaled) << "exit " << result.exit_code << "\n" << ReadFile("child.out");
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(ReadFile("crash-link-target.txt"), "kept");
    EXPECT_TRUE(std::filesystem::is_symlink("VarivuRadOdud.dmp"));
    std::filesystem::remove("VarivuRadOdud.dmp");
    std::filesystem::remove("crash-link-target.txt");
}

// A pipe nobody reads in the report's place must not hold the crashing
// process in the report's open: it ends by its signal, the pipe left as it was.
TEST(CrashDump, APipeInTheReportsPlaceDoesNotHoldTheProcess) {
    std::filesystem::remove("VarivuRadOdud.dmp");
    ASSERT_EQ(::mkfifo("VarivuRadOdud.dmp", 0600), 0);
    const zqtest::ChildResult result =
        RunChild({ZQ_TEST_CHILD_PATH, "crash", "segv"}, zqtest::SanitizerSignalEnv(), "child.out");
    EXPECT_FALSE(result.timed_out) << "the report's open waited for a reader";
    EXPECT_TRUE(result.signaled) << "exit " << result.exit_code << "\n" << ReadFile("child.out");
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(std::filesystem::status("VarivuRadOdud.dmp").type(), std::filesystem::file_type::fifo);
    std::filesystem::remove("VarivuRadOdud.dmp");
}

void OwnHandler(int) {}

TEST(CrashDump, PreviousActionsComeBack) {
    struct sigaction own {};
    own.sa_handler = OwnHandler;
    sigemptyset(&own.sa_mask);
    struct sigaction saved {};
    // An earlier test's install is undone first: the next is the first.
    FQAPI::platform::RestoreCrashHandler();
    ASSERT_EQ(sigaction(SIGBUS, &own, &saved), 0);
    FqSetInfoOutput(1, false, "", 0);
    FqSetInfoOutput(1, false, "", 0);  // a second install keeps the first's record
    struct sigaction now {};
    sigaction(SIGBUS, nullptr, &now);
    EXPECT_NE(now.sa_handler, &OwnHandler);
    FQAPI::platform::RestoreCrashHandler();
    sigaction(SIGBUS, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &OwnHandler);
    sigaction(SIGBUS, &saved, nullptr);
}

}  // namespace
