// An application that closes its device from inside a callback on one of the
// library's threads and exits while that callback still runs (the GigE
// family's receive thread and reconnect thread, the second family's data
// thread and heartbeat): the exit waits for the callback to finish its work,
// and nothing of the device is touched after it is gone.  Each case is a
// child process (callback_exit_child.cpp) bounded in time; a sanitizer
// report fails it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

namespace {

struct ExitCase {
    const char* name;
    const char* family;
    const char* kind;
    const char* sockets;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class CallbackExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CallbackExit, TheExitWaitsForTheCallbackThatClosedItsDevice) {
    const ExitCase& c = GetParam();
    std::map<std::string, std::string> env;
    // The child exits with its threads and the emulator still up: what it
    // leaves is not the point here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    const std::string output = std::string("child-") + c.name + ".out";
    const zqtest::ChildResult result =
        zqtest::RunChild({ZQ_TEST_CALLBACK_EXIT_CHILD_PATH, c.family, c.kind, c.sockets}, env, output, 60000);
    const std::string text = zqtest::ReadFile(output);
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out) << text;
    EXPECT_TRUE(result.exited) << text;
    EXPECT_EQ(result.exit_code, 0) << text;
    // The callback did its work during the exit, and the manager's
    // destructor waited for it.
    const size_t began = text.find("exit began");
    const size_t returned = text.find("callback returned");
    const size_t gone = text.find("manager gone");
    ASSERT_NE(began, std::string::npos) << text;
    ASSERT_NE(returned, std::string::npos) << text;
    ASSERT_NE(gone, std::string::npos) << text;
    EXPECT_LT(began, returned) << text;
    EXPECT_LT(returned, gone) << text;
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, CallbackExit,
                         ::testing::Values(ExitCase{"GigeFrameOneSocket", "gige", "frame", "1"},
                                           ExitCase{"GigeFrameSockets", "gige", "frame", "2"},
                                           ExitCase{"GigeStatus", "gige", "status", "1"},
                                           ExitCase{"SecondFrame", "second", "frame", "1"},
                                           ExitCase{"SecondStatus", "second", "status", "1"}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
