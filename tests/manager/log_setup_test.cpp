// FqSetInfoOutput and the log around it: file, format, levels, version
// lines, the processing library's bridge, backups, a failed dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/logging.h"
#include "api/manager/zq_camera_api_log.h"
#include "api/manager/zq_globals.h"
#include "include/zq_camera_api.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_file.h"
#include "tests/support/test_process.h"

namespace {

using zqtest::LogCapture;
using zqtest::ReadFile;

std::string LogText(const std::string& file = "./log/zq_camera.log") {
    el::Loggers::flushAll();
    return ReadFile(file);
}

bool Has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

TEST(LogSetup, FileFormatAndVersionLines) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the process's first FqSetInfoOutput
    EXPECT_FALSE(FQAPI::LogSetupDone());
    EXPECT_EQ(FqSetInfoOutput(1, false, nullptr, 0), ZQ_SUCCESS);
    EXPECT_TRUE(FQAPI::LogSetupDone());
    const std::string text = LogText();
    // "[%levshort%datetime %thread] %fbase %line %msg"
    const std::regex version_line(
        R"(\[W\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [^\]]+\] zq_camera_api_log\.cpp \d+ api version:2\.4\.25,20240710\n)");
    EXPECT_TRUE(std::regex_search(text, version_line)) << text;
    EXPECT_TRUE(Has(text, "api begin FqSetInfoOutput log_path:./log/zq_camera.log log_level:1\n")) << text;
    // The processing library beside the library answers with its version.
    EXPECT_TRUE(Has(text, "DataProcess version:1.2.11\n")) << text;
}

// Until FqSetInfoOutput the log lies under the home folder: HOME when it is
// set.  The test launcher makes HOME the test's own folder.
TEST(LogSetup, DefaultLogLiesInTheHomeFolder) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the folder is chosen as the library loads
    ASSERT_TRUE(std::filesystem::is_directory("VOLQA/log"));
    EXPECT_TRUE(std::filesystem::equivalent(FQAPI::DefaultLogFolder(), "VOLQA/log")) << FQAPI::DefaultLogFolder();

    std::filesystem::create_directories("elsewhere");
    const std::string home = std::filesystem::absolute("elsewhere").string();
    const zqtest::ChildResult result =
        zqtest::RunChild({ZQ_TEST_CHILD_PATH, "loader", "log_child"}, {{"HOME", home}}, "child.out");
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    const std::string text = ReadFile(home + "/VOLQA/log/zq_camera.log");
    EXPECT_TRUE(Has(text, "LibManager Load Library:libZqDataProcess.so")) << text;
}

// A log file that is a pipe nobody reads must not hold the load or a set-up
// (and every later line) in its open: it is left alone, as it was.  The
// default file at load is reached through a link, the set-up's directly.
TEST(LogSetup, ALogFileThatIsAPipeIsLeftAlone) {
    std::filesystem::create_directories("piped-home/VOLQA/log");
    std::filesystem::create_directories("piped");
    ASSERT_EQ(::mkfifo("piped/zq_camera.log", 0600), 0);
    ASSERT_EQ(::symlink("../../../piped/zq_camera.log", "piped-home/VOLQA/log/zq_camera.log"), 0);
    const std::string home = std::filesystem::absolute("piped-home").string();
    const zqtest::ChildResult result =
        zqtest::RunChild({ZQ_TEST_CHILD_PATH, "loader", "piped"}, {{"HOME", home}}, "child.out");
    EXPECT_FALSE(result.timed_out) << "the log's open waited for a reader";
    EXPECT_TRUE(result.exited && result.exit_code == 0) << "signal " << result.signal;
    EXPECT_TRUE(Has(ReadFile("child.out"), "setup:1")) << ReadFile("child.out");
    struct stat info {};
    ASSERT_EQ(::stat("piped/zq_camera.log", &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// The logging library keeps one stream per file name for the process: these
// relative names must open in the test's own folder.
TEST(LogSetup, FolderResolution) {
    ZQ_TEST_IN_FRESH_PROCESS();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {nullptr, "./log/"}, {"", "./log/"}, {"logs", "logs/"}, {"out\\", "out/"}, {"deep/", "deep/"}};
    for (const auto& c : cases) {
        const std::string resolved = FQAPI::ResolveLogFolder(c.first);
        EXPECT_EQ(resolved, c.second);
        EXPECT_TRUE(std::filesystem::is_directory(resolved)) << resolved;
    }
    FqSetInfoOutput(-5, false, "logs", 0);  // below 0 counts as 0
    const std::string text = LogText("logs/zq_camera.log");
    EXPECT_TRUE(Has(text, "api begin FqSetInfoOutput log_path:logs/zq_camera.log log_level:0")) << text;
}

// Which of the application's own lines reach the file at each level.
TEST(LogSetup, LevelFiltering) {
    ZQ_TEST_IN_FRESH_PROCESS();  // a stream per file name (see FolderResolution)
    struct Case {
        int level;
        bool info, warning, error;
    };
    const std::vector<Case> cases = {{0, true, true, true},
                                     {1, false, true, true},
                                     {2, false, false, true},
                                     {3, false, false, false},
                                     {9, false, false, false}};
    for (const Case& c : cases) {
        const std::string folder = "level" + std::to_string(c.level);
        FqSetInfoOutput(c.level, false, folder.c_str(), 0);
        EXPECT_EQ(FqLogEx("info line", 0), ZQ_SUCCESS);
        EXPECT_EQ(FqLog("warning line"), ZQ_SUCCESS);
        EXPECT_EQ(FqLogEx("warning ex line", 1), ZQ_SUCCESS);
        EXPECT_EQ(FqLogEx("error line", 2), ZQ_SUCCESS);
        EXPECT_EQ(FqLogEx("error seven line", 7), ZQ_SUCCESS);
        EXPECT_EQ(FqLogEx("negative line", -1), ZQ_SUCCESS);
        EXPECT_EQ(FqLog(nullptr), ZQ_SUCCESS);
        EXPECT_EQ(FqLogEx(nullptr, 1), ZQ_SUCCESS);
        const std::string text = LogText(folder + "/zq_camera.log");
        EXPECT_EQ(Has(text, "[I"), c.info) << c.level << "\n" << text;
        EXPECT_EQ(Has(text, "USERLOG:info line\n"), c.info) << c.level;
        EXPECT_EQ(Has(text, "USERLOG:warning line\n"), c.warning) << c.level;
        EXPECT_EQ(Has(text, "USERLOG:warning ex line\n"), c.warning) << c.level;
        EXPECT_EQ(Has(text, "USERLOG:error line\n"), c.error) << c.level;
        EXPECT_EQ(Has(text, "USERLOG:error seven line\n"), c.error) << c.level;
        EXPECT_FALSE(Has(text, "negative line"));
        EXPECT_EQ(Has(text, "api version:2.4.25,20240710"), c.warning) << c.level;
    }
}

TEST(LogSetup, UserLinesLevels) {
    FqSetInfoOutput(0, false, "", 0);
    LogCapture log;
    FqLog("hello");
    FqLogEx("low", 0);
    FqLogEx("high", 7);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "USERLOG:hello"));
    EXPECT_TRUE(log.Contains(el::Level::Info, "USERLOG:low"));
    EXPECT_TRUE(log.Contains(el::Level::Error, "USERLOG:high"));
    EXPECT_EQ(log.Lines().size(), 3u) << log.Dump();
}

// "Any thread may call it at any time": a set-up while other threads write
// lines (a callback's FqSetInfoOutput while the library logs on its own
// threads) leaves every line whole and races nothing (ThreadSanitizer sees
// the logging library reset a logger's counts without its lock otherwise).
TEST(LogSetup, ASetUpWhileOtherThreadsLogRacesNothing) {
    ZQ_TEST_IN_FRESH_PROCESS();  // a stream per file name (see FolderResolution)
    FqSetInfoOutput(1, false, "", 0);
    constexpr int kLines = 300;
    constexpr int kSetUps = 30;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kLines; ++i) {
                FqLog(("writer " + std::to_string(w) + " line " + std::to_string(i)).c_str());
            }
        });
    }
    for (int i = 0; i < kSetUps; ++i) {
        EXPECT_EQ(FqSetInfoOutput(1, false, "", 0), ZQ_SUCCESS);
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    const std::string text = LogText();
    EXPECT_TRUE(Has(text, "USERLOG:writer 0 line " + std::to_string(kLines - 1) + "\n"));
    EXPECT_TRUE(Has(text, "USERLOG:writer 1 line " + std::to_string(kLines - 1) + "\n"));
}

// Set-ups on several threads at once (the first opens of two cameras on two
// threads each set the log up) race nothing and leave the log usable.
TEST(LogSetup, SetUpsOnSeveralThreadsAtOnceRaceNothing) {
    ZQ_TEST_IN_FRESH_PROCESS();  // a stream per file name (see FolderResolution)
    constexpr int kThreads = 3;
    constexpr int kSetUps = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kSetUps; ++i) {
                const std::string folder = "set" + std::to_string(t) + "_" + std::to_string(i % 4);
                EXPECT_EQ(FqSetInfoOutput(1, false, folder.c_str(), 0), ZQ_SUCCESS);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    FqSetInfoOutput(1, false, "after", 0);
    FqLog("after the set-ups");
    const std::string text = LogText("after/zq_camera.log");
    EXPECT_TRUE(Has(text, "USERLOG:after the set-ups\n")) << text;
}

TEST(LogSetup, ProcessingLibraryBridge) {
    FqSetInfoOutput(0, false, "", 0);
    LogCapture log;
    FQAPI::DataProcessLogCallback("dp info", 0, nullptr);
    FQAPI::DataProcessLogCallback("dp warning", 1, nullptr);
    FQAPI::DataProcessLogCallback("dp error", 2, nullptr);
    FQAPI::DataProcessLogCallback("dp three", 3, nullptr);
    FQAPI::DataProcessLogCallback("dp negative", -1, nullptr);
    FQAPI::DataProcessLogCallback(nullptr, 1, nullptr);
    ASSERT_EQ(log.Lines().size(), 3u) << log.Dump();
    EXPECT_TRUE(log.Contains(el::Level::Info, "dp info"));
    EXPECT_TRUE(log.Contains(el::Level::Warning, "dp warning"));
    EXPECT_TRUE(log.Contains(el::Level::Error, "dp error"));
    EXPECT_EQ(log.Lines()[0].text, "dp info") << "written alone, without a prefix";

    // The real processing library reports through the bridge once set up.
    log.Clear();
    FqSetGpuEnable(true);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "no GPU available")) << log.Dump();
}

// The newest "window N" a file holds, 0 when none.
int NewestWindow(const std::string& text) {
    int newest = 0;
    const std::regex window("USERLOG:window (\\d+)");
    for (std::sregex_iterator it(text.begin(), text.end(), window), end; it != end; ++it) {
        newest = std::max(newest, std::stoi((*it)[1]));
    }
    return newest;
}

// Before the file is emptied it is copied to the backups 1..5 in turn; the
// sixth roll-over overwrites backup 1.  (When the library rolls is the
// logging library's business; the numbering is ours.)
TEST(LogSetup, BackupsNumberOneToFiveThenOne) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the process's backup count, and a stream per file name
    FqSetInfoOutput(1, false, "", 0);
    // Every message finds the file full.
    el::Loggers::reconfigureAllLoggers(el::Level::Global, el::ConfigurationType::MaxLogFileSize, "1");
    for (int i = 1; i <= 7; ++i) {
        FqLog(("window " + std::to_string(i)).c_str());
        el::Loggers::flushAll();
    }
    std::vector<int> newest;
    for (int number = 1; number <= 5; ++number) {
        newest.push_back(NewestWindow(ReadFile("./log/zq_camera" + std::to_string(number) + ".log")));
    }
    EXPECT_FALSE(std::filesystem::exists("./log/zq_camera6.log"));
    // 2 < 3 < 4 < 5 < 1: backup 1 was written again after backup 5.
    EXPECT_GT(newest[1], 0);
    EXPECT_LT(newest[1], newest[2]);
    EXPECT_LT(newest[2], newest[3]);
    EXPECT_LT(newest[3], newest[4]);
    EXPECT_LT(newest[4], newest[0]);
}

TEST(LogSetup, BackupEdgeCases) {
    ZQ_TEST_IN_FRESH_PROCESS();  // backups are numbered by the process's count
    testing::internal::CaptureStdout();
    FQAPI::BackupLogFile(nullptr, 0);
    FQAPI::BackupLogFile("./log/zq_camera.txt", 10);  // no ".log": nothing copied
    FQAPI::BackupLogFile("./missing/zq_camera.log", 10);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, " backup log content to log file:./missing/zq_camera1.log failed \n");
    EXPECT_FALSE(std::filesystem::exists("./log/zq_camera.txt1.log"));
}

TEST(LogSetup, FailedDispatchDropsTheMessage) {
    testing::internal::CaptureStdout();
    FQAPI::RunGuardedDispatch([] { throw std::runtime_error("disk on fire"); });
    FQAPI::RunGuardedDispatch([] { throw 42; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "occured  std::exception, what:disk on fire");
    // The logger stays usable.
    LogCapture log;
    FqLog("still here");
    EXPECT_TRUE(log.Contains(el::Level::Warning, "USERLOG:still here"));
}

TEST(LogSetup, ConsoleCopyOnRequest) {
    testing::internal::CaptureStdout();
    FqSetInfoOutput(1, true, "", 0);
    FqLog("to the console");
    FqSetInfoOutput(1, false, "", 0);
    FqLog("file only");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Has(printed, "USERLOG:to the console")) << printed;
    EXPECT_FALSE(Has(printed, "USERLOG:file only")) << printed;
}

}  // namespace
