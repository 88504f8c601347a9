/*
 * Starts a program with a merged environment, redirected output and an optional working folder,
 * then waits for it within a time limit and reports how it ended. RunChild chains the two halves:
 * the process id from SpawnChild goes straight into WaitChild, which turns the -1 of a failed
 * start into a result with started false. A caller that uses SpawnChild alone must pass the id to
 * WaitChild later, because that is where the child is reaped.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

extern char** environ;

namespace zqtest {

int SpawnChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& output_file, const std::string& folder) {
    // Merging by name leaves one entry per variable, so the child does not see both an inherited
    // and a replacing value.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& entry : env) {
        merged[entry.first] = entry.second;
    }
    std::vector<std::string> env_texts;
    for (const auto& entry : merged) {
        env_texts.push_back(entry.first + "=" + entry.second);
    }
    std::vector<char*> env_pointers;
    // The pointers refer into env_texts, which must be complete by now: growing it later could
    // move the strings.
    for (std::string& text : env_texts) {
        env_pointers.push_back(text.data());
    }
    env_pointers.push_back(nullptr);
    // posix_spawn takes non-const char pointers, so the arguments are copied. argv must hold at
    // least the program path, since args[0] is read below.
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& text : args) {
        arg_pointers.push_back(text.data());
    }
    arg_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error duplicates descriptor 1, so both streams share one file offset and do not
        // overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // After the open: the output file's path is the caller's.
    if (!folder.empty()) {
        // The actions run in the child before the program is executed, so a relative argv[0] is
        // looked up from `folder`.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and 0 means success.
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? static_cast<int>(pid) : -1;
}

ChildResult WaitChild(int pid, int timeout_ms) {
    ChildResult result;
    // Besides a failed spawn, this keeps 0 and negative values from waitpid and kill, where they
    // stand for groups of processes.
    if (pid <= 0) {
        return result;
    }
    result.started = true;
    // waitpid blocks on a helper thread; the future bounds the wait.
    std::future<int> ended = std::async(std::launch::async, [pid] {
        int status = 0;
        // A signal handled by this process can interrupt waitpid, so the wait is repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    });
    if (ended.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        // SIGKILL cannot be caught or ignored, so the helper's waitpid can return and get() below
        // can finish. A child killed here is normally reported as both timed_out and signaled.
        kill(pid, SIGKILL);
        result.timed_out = true;
    }
    const int status = ended.get();
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
    return result;
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& output_file, int timeout_ms, const std::string& folder) {
    return WaitChild(SpawnChild(argv, env, output_file, folder), timeout_ms);
}

std::map<std::string, std::string> SanitizerSignalEnv() {
    // The same options go under three names because each sanitizer runtime reads its own variable.
    const std::string options =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1:"
        "detect_leaks=0";
    return {{"ASAN_OPTIONS", options}, {"TSAN_OPTIONS", options}, {"UBSAN_OPTIONS", options}};
}

}  // namespace zqtest
