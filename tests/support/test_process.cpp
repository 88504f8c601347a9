/*
 * Isolates tests from each other's files and, on request, from each other's process state. A gtest
 * listener counts test starts and gives each test after the first a temporary working folder,
 * which is also its HOME. RunInFreshProcess reads the same counter: the first test started runs in
 * place, a later one is run again by a child process filtered to it. In the child that test is the
 * first, so the recursion ends there; this needs the listener to be installed before the tests
 * run.
 */
#include "tests/support/test_process.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

namespace zqtest {

namespace {

namespace fs = std::filesystem;

// Tests started in this process, every repeat included.
std::atomic<int> g_tests_started{0};

// A child test of a fresh process is bounded by CTest's own limit per test.
constexpr int kFreshProcessLimitMs = 280000;

std::string MakeFolderIn(const std::string& parent, const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the same string becomes the result.
    std::string pattern = parent + "/" + prefix + ".XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::string ThisProgram() {
    char path[PATH_MAX + 1] = {};
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    // readlink writes no terminating zero; the returned length marks the end.
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

class OwnFolderPerTest : public testing::EmptyTestEventListener {
public:
    OwnFolderPerTest() : launch_folder_(fs::current_path().string()) {
        if (const char* home = std::getenv("HOME")) {
            launch_home_ = home;
        }
    }

    void OnTestStart(const testing::TestInfo&) override {
        if (g_tests_started.fetch_add(1) == 0) {
            return;  // the launch folder is as fresh as the launcher made it
        }
        folder_ = MakeFolderIn(launch_folder_, "test");
        if (folder_.empty() || chdir(folder_.c_str()) != 0) {
            ADD_FAILURE() << "no working folder of its own below " << launch_folder_;
            return;
        }
        setenv("HOME", folder_.c_str(), 1);
    }

    void OnTestEnd(const testing::TestInfo&) override {
        // Empty for the first test and when no folder could be made. A folder that was made but
        // could not be entered is still removed.
        if (folder_.empty()) {
            return;
        }
        // Left before it is removed, or the process would stand in a deleted folder.
        if (chdir(launch_folder_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << launch_folder_;
        }
        if (launch_home_) {
            setenv("HOME", launch_home_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        folder_.clear();
    }

private:
    const std::string launch_folder_;
    std::optional<std::string> launch_home_;
    std::string folder_;
};

}  // namespace

// gtest takes ownership of the listener and deletes it.
void GiveEachTestItsOwnFolder() { testing::UnitTest::GetInstance()->listeners().Append(new OwnFolderPerTest); }

FreshProcess RunInFreshProcess() {
    if (g_tests_started.load() == 1) {
        return FreshProcess::kHere;
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const std::string folder = MakeFolderIn(fs::current_path().string(), "fresh");
    if (folder.empty()) {
        ADD_FAILURE() << "no folder for the fresh process";
        return FreshProcess::kDone;
    }
    const std::string output = folder + ".out";
    // The explicit repeat and shuffle flags override values the child would take from the
    // environment.
    const ChildResult result =
        RunChild({ThisProgram(), "--gtest_filter=" + name, "--gtest_repeat=1", "--gtest_shuffle=0"},
                 {{"HOME", folder}, {"GTEST_OUTPUT", ""}}, output, kFreshProcessLimitMs, folder);
    const std::string text = ReadFile(output);
    if (!result.exited || result.exit_code != 0) {
        ADD_FAILURE() << name << " in a fresh process: "
                      << (result.timed_out  ? "timed out"
                          : result.signaled ? "signal " + std::to_string(result.signal)
                                            : "exit code " + std::to_string(result.exit_code))
                      << "\n"
                      << text;
        return FreshProcess::kDone;
    }
    // gtest exits with 0 for a skipped test too, so only the output tells the two apart.
    if (text.find("[  SKIPPED ] " + name) != std::string::npos) {
        return FreshProcess::kSkipped;
    }
    // A filter that matches nothing may also exit with 0, so the OK line is demanded as proof.
    if (text.find("[       OK ] " + name) == std::string::npos) {
        ADD_FAILURE() << name << " did not run in its fresh process\n" << text;
    }
    return FreshProcess::kDone;
}

}  // namespace zqtest
