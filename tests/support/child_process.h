// Runs a helper program as a child process (posix_spawn), bounded in time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zqtest {

struct ChildResult {
    bool started = false;
    bool exited = false;  // ended by exit(); exit_code is valid
    int exit_code = -1;
    bool signaled = false;  // ended by a signal; signal is valid
    int signal = 0;
    bool timed_out = false;  // killed after the time limit
};

// Runs `argv` (argv[0] the program path) in `folder` (empty: the current
// one) with the current environment plus `env` (entries replace same-named
// ones), standard output and error into `output_file` (empty: inherited).
// Kills the child after `timeout_ms`.
ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& output_file, int timeout_ms = 20000, const std::string& folder = "");

// The same, started and left running: the child's process id, or -1.
// WaitChild then waits for it (killing it after `timeout_ms`).
int SpawnChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& output_file, const std::string& folder = "");
ChildResult WaitChild(int pid, int timeout_ms = 20000);

// Environment entries that keep a sanitizer runtime from taking the fatal
// signals itself, so the program's own handlers see them.
std::map<std::string, std::string> SanitizerSignalEnv();

}  // namespace zqtest
