// The zq_camera_emulator program: "ready" once bound, a line per answered
// request, a clean end on SIGTERM; outside a namespace made for it, a word
// that it answers no broadcasts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs the emulator binary as a child process and reads its output through a pipe. Line and
// WaitFor consume that output, so a line passed over once cannot be found by a later call.
class Program {
public:
    explicit Program(std::vector<std::string> arguments) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Both streams share one pipe, so a test finds a message without knowing which stream
            // it was written to.
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            std::vector<char*> argv;
            // execv takes pointers to writable characters, hence the local copy. The strings must
            // stay alive until the call, and the array must end in a null pointer.
            std::string program = ZQ_EMULATOR_PROGRAM;
            argv.push_back(program.data());
            for (auto& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, and 127 differs from the 0 and 2 the tests expect.
            _exit(127);
        }
        // While the parent held a write end open, read would never report the end of output after
        // the child exits.
        close(out[1]);
        out_.Reset(out[0]);
    }
    ~Program() {
        // Once Wait has reaped the child its pid may belong to another process, so it must not be
        // signalled again. Waiting after SIGKILL leaves no zombie.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The next line of output within `timeout`.
    std::optional<std::string> Line(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One read can bring several lines, so the buffer is searched before polling;
            // otherwise a line already here would wait for new output.
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            // Worked out again on each pass, so output arriving in fragments cannot stretch the
            // timeout.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{out_.Get(), POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[512];
            ssize_t got = read(out_.Get(), chunk, sizeof(chunk));
            // At the end of output an unfinished last line stays in the buffer and is not
            // returned.
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Waits for a line containing `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
        // One deadline covers all the lines read, and the lines without the text are dropped.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = Line(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) {
                return false;
            }
            if (line->find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The exit status within `timeout`, or -1.
    int Wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal is reported as 128 plus its number, so an unhandled SIGTERM
                // (15) would give 143, not 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // With no descriptors, poll is just a 10 ms sleep between checks.
            poll(nullptr, 0, 10);
        }
        return -1;
    }

    pid_t Pid() const { return pid_; }

private:
    // Stays -1 when the pipe cannot be made, and the destructor then has nothing to kill.
    pid_t pid_ = -1;
    bool exited_ = false;
    zqemu::UniqueFd out_;
    std::string buffer_;
};

TEST(Program, ReadyAnswersAndEndsOnSigterm) {
    // A random loopback range, tried again when taken.  The test runs outside
    // any namespace made for the emulator, so before "ready" it says that it
    // answers no broadcasts.
    std::random_device seed;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Gives 127.x.y.1 with x from 64 to 243 and y from 0 to 255; the gvcp cameras start at the
        // next address.
        uint32_t base = (127u << 24) | ((64 + seed() % 180) << 16) | ((seed() % 256) << 8) | 1u;
        std::string second = "second:" + zqemu::FormatIpv4(base) + ",id=TR123456789";
        std::string gvcp = "gvcp:" + zqemu::FormatIpv4(base + 1) + ",count=2,profile=none";
        Program program({second, gvcp});
        bool ready = false;
        bool said_no_broadcasts = false;
        // Ends at "ready", when the output closes, or after five seconds without a complete line.
        // Only the first counts as a start.
        while (auto line = program.Line(5000ms)) {
            said_no_broadcasts =
                said_no_broadcasts || line->find("neither listens for nor sends broadcasts") != std::string::npos;
            if (*line == "ready") {
                ready = true;
                break;
            }
        }
        if (!ready) {
            ASSERT_NE(program.Wait(2000ms), 0);  // a taken range ends the program with an error
            continue;
        }
        EXPECT_TRUE(said_no_broadcasts);
        zqemu_test::UdpClient client;
        client.SendTo(base, 8088, "TRGET");
        auto reply = client.Receive(2000ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(std::string(reply->begin(), reply->begin() + 11), "TR123456789");
        EXPECT_TRUE(program.WaitFor("TRGET from", 2000ms));
        // A status of 0 shows that the program caught the signal and left by its own exit.
        kill(program.Pid(), SIGTERM);
        EXPECT_EQ(program.Wait(5000ms), 0);
        return;
    }
    FAIL() << "no free loopback range";
}

TEST(Program, HelpSaysWhatAPlainGvcpCameraIs) {
    Program program({"--help"});
    // These texts are awaited in the order the help prints them, because each WaitFor discards
    // what comes before its match.
    EXPECT_TRUE(program.WaitFor("gvcp:IP alone is a complete K7 camera (profile 1005) that opens and streams", 5000ms));
    EXPECT_TRUE(program.WaitFor("gvcp:IP,profile=none is one that answers discovery only", 5000ms));
    EXPECT_TRUE(program.WaitFor("  scene ", 5000ms));
    EXPECT_EQ(program.Wait(5000ms), 0);
}

TEST(Program, BadArgumentsEndWithUsage) {
    Program program({"gvcp:10.0.0.1,colour=red"});
    EXPECT_TRUE(program.WaitFor("unknown key colour", 5000ms));
    // Status 2 separates refused arguments from a failed execv, which would give 127.
    EXPECT_EQ(program.Wait(5000ms), 2);
}

}  // namespace
