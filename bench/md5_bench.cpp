// MD5 of a 64 MiB file: the library's MD5 against md5sum on the same file,
// in the same run, alternating so both see the same page cache.
//   zq_bench_md5 [folder] [rounds]      (defaults: /tmp, 7)
// Prints the median times and their ratio (goal: at most 1.25).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/common/md5.h"
#include "bench/bench_goal.h"

// POSIX leaves this declaration to the program; RunMd5sum hands it to posix_spawnp so that the
// child gets the same environment as the benchmark.
extern char** environ;

namespace {

constexpr size_t kFileSize = 64u * 1024 * 1024;
constexpr double kGoal = 1.25;

using Clock = std::chrono::steady_clock;

// Fills the file from a xorshift generator with a fixed seed, so every run hashes the same bytes.
// The seed must not be zero, since shifts and xors of zero stay zero. The size is a multiple of 8,
// so the 8-byte steps leave no tail unfilled.
bool WriteTestFile(const std::string& path) {
    std::vector<char> bytes(kFileSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::copy_n(reinterpret_cast<const char*>(&x), 8, bytes.data() + i);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Runs md5sum on the file; returns its digest text (empty on failure).
std::string RunMd5sum(const std::string& path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is how the digest text gets
    // back here.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string file = path;
    char program[] = "md5sum";
    char* argv[] = {program, file.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end before reading: while it stays open, read() would
    // never report end of file and the loop below would hang after md5sum exits.
    close(pipe_fds[1]);
    std::string output;
    char chunk[256];
    ssize_t got = 0;
    while (spawned == 0 && (got = read(pipe_fds[0], chunk, sizeof(chunk))) > 0) {
        output.append(chunk, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    // The order matters: pid is only meaningful after a successful spawn, so waitpid is skipped
    // otherwise. Waiting also reaps the child, so that rounds leave no zombies behind.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "";
    }
    // md5sum prints 32 hex digits and then the file name; only the digits are kept. Shorter output
    // passes through as it is and fails the size check in main.
    return output.substr(0, std::min<size_t>(32, output.size()));
}

// Sorts its own copy, so the caller's round order is kept. Needs at least one value; 7 rounds give
// index 3, and an even count gives the upper of the two middle values.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    // atoi yields 0 for text that is not a number; the lower bound of 1 keeps the medians from
    // being taken of nothing.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::string path = folder + "/zq_bench_md5_" + std::to_string(getpid()) + ".bin";
    if (!WriteTestFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    // One untimed pass of each warms the page cache.
    const std::string reference = RunMd5sum(path);
    const std::string ours = MD5(path.c_str()).ToString();
    int result = 0;
    if (reference.size() != 32 || ours != reference) {
        std::fprintf(stderr, "digests differ: md5sum '%s', MD5 '%s'\n", reference.c_str(), ours.c_str());
        result = 1;
    }

    std::vector<double> md5sum_ms;
    std::vector<double> md5_ms;
    // A mismatch ends the loop through `result` instead of returning, so the file is still removed
    // below.
    for (int round = 0; round < rounds && result == 0; ++round) {
        Clock::time_point start = Clock::now();
        const std::string theirs = RunMd5sum(path);
        md5sum_ms.push_back(MillisecondsSince(start));

        start = Clock::now();
        MD5 md5(path.c_str());
        const std::string mine = md5.ToString();
        md5_ms.push_back(MillisecondsSince(start));
        // Each timed digest is checked too, outside the timed spans, so a time counts only if the
        // whole file was hashed correctly.
        if (theirs != reference || mine != reference || md5.file_size != kFileSize) {
            std::fprintf(stderr, "round %d: digests differ\n", round);
            result = 1;
        }
    }
    std::remove(path.c_str());
    if (result != 0) {
        return result;
    }

    const double theirs = Median(md5sum_ms);
    const double mine = Median(md5_ms);
    const double ratio = mine / theirs;
    const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
    std::printf("file: 64 MiB, rounds: %d, digest %s\n", rounds, reference.c_str());
    std::printf("md5sum: %8.1f ms  (%6.1f MiB/s, median, process start included)\n", theirs, mib / theirs * 1000.0);
    std::printf("MD5:    %8.1f ms  (%6.1f MiB/s, median)\n", mine, mib / mine * 1000.0);
    const bool met = zqbench::ReportGoal("MD5 of 64 MiB / md5sum", zqbench::Figures(mine, theirs, "ms"), ratio,
                                         zqbench::Bound::kAtMost, kGoal);
    // Exit codes: 0 when the goal is met, 2 when it is missed, 1 for a write failure or a wrong
    // digest.
    return met ? 0 : 2;
}
