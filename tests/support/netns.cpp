/*
 * Runs a test body in a forked child that has its own network namespace, and turns the way the
 * child ends into the gtest result of the parent. The child reports a skip or a lack of namespaces
 * through a pipe, since gtest state recorded after the fork stays in the child. Inside it, NetLab
 * creates peer namespaces, held by descriptors, and joins them to the library side with veth pairs
 * made by the ip program. Threads and forked programs enter a namespace with setns before their
 * real work starts. Failures are recorded with ADD_FAILURE, and the child turns them into its exit
 * code.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zqtest {

namespace {

using Clock = std::chrono::steady_clock;

// Exit codes of the lab's child process.
constexpr int kExitReported = 77;  // a skip or an unavailable namespace, explained on the report pipe
constexpr int kExitOrphaned = 78;  // the test process died before the child got going

std::string ErrnoText(int error) { return std::to_string(error) + " " + std::generic_category().message(error); }

// Searches PATH first and then the fixed system folders, because an ordinary user's PATH often
// lacks the sbin ones. Empty entries are skipped, so an unset PATH, which makes the text begin
// with a colon, does no harm. Returns an empty string when nothing executable is found.
std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        if (colon == std::string::npos) {
            colon = path.size();
        }
        const std::string dir = path.substr(start, colon - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        // The last entry ends at path.size(), so this step moves start past the size and ends the
        // loop.
        start = colon + 1;
    }
    return std::string();
}

// argv as the exec call wants it; built before fork, as the child may only
// make async-signal-safe calls.
struct ExecArgs {
    // The program file to execute; argv[0] itself is passed on as the caller wrote it. Empty when
    // argv is empty or the program was not found, which callers check before they fork.
    std::string path;
    std::vector<std::string> strings;
    // Points into the buffers of `strings`, so that vector must not change once this is filled,
    // and a copy of the struct would still point into the original.
    std::vector<char*> pointers;

    explicit ExecArgs(const std::vector<std::string>& argv) : strings(argv) {
        if (!argv.empty()) {
            path = argv[0].find('/') != std::string::npos ? argv[0] : FindProgram(argv[0]);
        }
        for (std::string& s : strings) {
            pointers.push_back(s.data());
        }
        // execv finds the end of the arguments by this null pointer.
        pointers.push_back(nullptr);
    }
};

// The descriptor becomes readable when the process ends, which lets poll put a time limit on the
// wait; waitpid has none.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Folds both ways of ending into one number as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137. Results are never negative for an ended child, which leaves -1 free for
// "not ended".
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Waits up to `limit` for child `pid`; its decoded status, or -1 when it is
// still running.
int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
    const int pidfd = PidfdOpen(pid);
    if (pidfd >= 0) {
        const Clock::time_point deadline = Clock::now() + limit;
        for (;;) {
            // Recomputed on each round, so that signals interrupting poll do not stretch the
            // limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd waiter{pidfd, POLLIN, 0};
            // Clamped at 0 because poll takes a negative timeout as "wait forever".
            const int ready = ::poll(&waiter, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                ::close(pidfd);
                return -1;
            }
            break;
        }
        ::close(pidfd);
    }
    // After a successful poll the child has ended, so waitpid returns at once and reaps it; until
    // then it would stay a zombie.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return DecodeStatus(status);
}

// SIGKILL cannot be caught or ignored, so the wait that follows needs no limit. The exit status is
// dropped; callers supply their own.
void KillAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Continues after partial writes and interrupted calls; false means that some of the text may not
// have been written.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Collects until end of file or an error. On a pipe, end of file comes only when every write end
// is closed, so the caller has to close its own first.
std::string ReadAvailable(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool WriteFile(const std::string& path, const std::string& text) {
    // No O_CREAT or O_TRUNC: the targets are kernel files under /proc that exist already, and a
    // wrong path should fail instead of creating a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, text);
    ::close(fd);
    return ok;
}

// A new, unnamed network namespace, held by the returned descriptor only.
// The calling thread stays where it is (the work runs on a helper thread).
int NewNamespaceFd(int& error) {
    int fd = -1;
    error = 0;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        // thread-self, not self: /proc/self would show the namespace of the main thread, which has
        // not moved. The open descriptor keeps the namespace alive after this helper thread ends.
        fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
        }
    });
    maker.join();
    return fd;
}

// Moves the (single-threaded) lab child into its library-side namespace.
// Empty on success, else why namespaces cannot be made here.
std::string EnterLibrarySide() {
    // Checked before any namespace is made, because the lab's links and addresses are all set up
    // by this program.
    if (FindProgram("ip").empty()) {
        return "the ip program (Debian package iproute2) is not installed";
    }
    if (::unshare(CLONE_NEWNET) == 0) {
        return std::string();
    }
    const int plain_error = errno;
    // Read before unshare: in a new user namespace without a mapping, these calls return the
    // overflow ids instead of the real ones.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return "cannot create a network namespace: unshare(CLONE_NEWNET) errno=" + ErrnoText(plain_error) +
               ", with a user namespace errno=" + ErrnoText(errno);
    }
    // An unprivileged process may write gid_map only after setgroups has been denied. The maps
    // then make the present user and group id 0 inside, e.g. "0 1000 1" for uid 1000.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "cannot map the user into its user namespace, errno=" + ErrnoText(errno);
    }
    return std::string();
}

// Ends every test body: nothing survives but the exit code.
[[noreturn]] void LeaveChild(int code) {
    // _exit does not flush stdio, so failure texts still in the buffers would be lost. It also
    // skips exit handlers and static destructors, which belong to the parent, and keeps the child
    // from going on to the remaining tests.
    std::fflush(nullptr);
    ::_exit(code);
}

std::string SkipMessage() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return "skipped";
    }
    const testing::TestResult* result = info->result();
    // Searched from the end, so the latest skip supplies the message.
    for (int i = result->total_part_count() - 1; i >= 0; --i) {
        const testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.skipped()) {
            return part.message();
        }
    }
    return "skipped";
}

bool SplitCidr(const std::string& cidr, std::string& ip, std::string& netmask) {
    const size_t slash = cidr.find('/');
    ip = cidr.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) {
        prefix = std::atoi(cidr.c_str() + slash + 1);
    }
    if (prefix < 0 || prefix > 32) {
        return false;
    }
    // Prefix 0 is handled apart, since shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    netmask = std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
              std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
    return true;
}

std::string LinkMac(int index, int end) {
    // Six two-digit groups and five colons make 17 characters, plus the terminating zero. Index
    // 10, end 2 gives 02:5a:00:00:0a:02; only the low byte of the index is used.
    char text[18];
    std::snprintf(text, sizeof text, "02:5a:00:00:%02x:%02x", index & 0xFF, end);
    return text;
}

// Waits (bounded) until the link-watch worker has brought `if_name` in `ns`
// fully up: the operational state UP is set in the same step, under the
// rtnl lock, that attaches the interface's real transmit queue; a no-op
// change, which takes that lock, then makes sure the step has ended.
bool WaitUntilCarrying(const Netns& ns, const std::string& if_name) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    std::string output;
    for (;;) {
        // The spaces and the word "state" matter: the flags in angle brackets also contain UP as
        // soon as the link is enabled, before it can carry anything.
        if (ns.Run({"ip", "-o", "link", "show", "dev", if_name}, &output) == 0 &&
            output.find(" state UP ") != std::string::npos) {
            return ns.MustRun({"ip", "link", "set", "dev", if_name, "up"});
        }
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << if_name << " did not come up within 20 s: " << output;
            return false;
        }
        // Paces the polls of a state the kernel changes on its own worker.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// --- NetnsProcess -------------------------------------------------------------

NetnsProcess::~NetnsProcess() {
    if (pid_ > 0) {
        Stop();
    }
}

NetnsProcess& NetnsProcess::operator=(NetnsProcess&& other) noexcept {
    if (this != &other) {
        // The program held so far is stopped first, or nobody would be left to reap it. Taking the
        // pid away from `other` leaves one handle responsible for each process.
        if (pid_ > 0) {
            Stop();
        }
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

int NetnsProcess::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return -1;
    }
    const int status = WaitChild(pid_, limit);
    if (status >= 0) {
        // A reaped pid may be given to another process, so it is forgotten here and a later Stop
        // cannot signal a stranger. After a timeout it is kept, and Wait may be called again.
        pid_ = -1;
    }
    return status;
}

// Returns the decoded status, or -1 when the handle holds no process. A program that outlasts the
// second is reported as 137, killed by SIGKILL.
int NetnsProcess::Stop(int signal) {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, signal);
    int status = WaitChild(pid_, std::chrono::seconds(1));
    if (status < 0) {
        KillAndReap(pid_);
        status = 128 + SIGKILL;
    }
    pid_ = -1;
    return status;
}

// --- Netns ----------------------------------------------------------------------

Netns::~Netns() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Netns::Run(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds limit) const {
    ExecArgs args(argv);
    if (args.path.empty()) {
        if (output != nullptr) {
            *output = "program not found: " + (argv.empty() ? std::string() : argv[0]);
        }
        return -1;
    }
    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of other programs started meanwhile; one of them holding
    // the write end would delay the end of output. The dup2 copies in the child do not inherit the
    // flag, so they survive execv.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const int target = fd_;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return -1;
    }
    // Only async-signal-safe calls up to execv. Exit code 126 says the namespace could not be
    // entered, 127 that the program could not be executed.
    if (pid == 0) {
        if (::setns(target, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::execv(args.path.c_str(), args.pointers.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end above, so the read below sees end of file once the
    // program's side is closed.
    std::string text;
    const Clock::time_point deadline = Clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd waiter{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the timeout; a negative value is a failed poll, which leaves the loop without
        // counting as a timeout.
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the program closed its output: it is ending
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = -1;
    if (timed_out) {
        // The status stays -1 here, so a killed command cannot be taken for one that ended by
        // itself.
        KillAndReap(pid);
        text += "\n(killed after " + std::to_string(limit.count()) + " ms)";
    } else {
        status = WaitChild(pid, limit);
        if (status < 0) {
            KillAndReap(pid);
        }
    }
    if (output != nullptr) {
        *output = text;
    }
    return status;
}

bool Netns::MustRun(const std::vector<std::string>& argv) const {
    std::string output;
    const int status = Run(argv, &output);
    if (status != 0) {
        std::string command;
        for (const std::string& arg : argv) {
            command += arg + " ";
        }
        ADD_FAILURE() << "command failed (status " << status << "): " << command << "\n" << output;
        return false;
    }
    return true;
}

bool Netns::Sysctl(const std::string& key, const std::string& value) const {
    bool ok = false;
    // /proc/sys/net shows the namespace of the thread that opens it, hence the move into it. A
    // helper thread makes it, so the caller's own namespace is untouched. A failed write only
    // returns false and adds no test failure.
    std::thread writer([&] {
        ScopedNetns inside(*this);
        ok = inside.ok() && WriteFile("/proc/sys/" + key, value);
    });
    writer.join();
    return ok;
}

std::thread Netns::Thread(std::function<void()> body) const {
    const int target = fd_;
    // Only the descriptor's number is captured, so this Netns must live at least until the new
    // thread has called setns. An exception that leaves `body` ends the whole process, as in any
    // std::thread.
    return std::thread([target, body = std::move(body)] {
        if (::setns(target, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns into the namespace failed, errno=" << ErrnoText(errno);
            return;
        }
        body();
    });
}

NetnsProcess Netns::Spawn(const std::vector<std::string>& argv) const {
    ExecArgs args(argv);
    if (args.path.empty()) {
        ADD_FAILURE() << "program not found: " << (argv.empty() ? std::string() : argv[0]);
        return NetnsProcess();
    }
    const int target = fd_;
    const pid_t parent = ::getpid();
    // The program writes to the same stdout and stderr; flushing first keeps earlier text ahead of
    // its output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed, errno=" << ErrnoText(errno);
        return NetnsProcess();
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl took effect, the death signal would never come; a
        // changed parent pid reveals that. A failure here or in execv reaches the caller only as
        // exit status 126 or 127 from Wait.
        if (::getppid() != parent || ::setns(target, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        ::execv(args.path.c_str(), args.pointers.data());
        ::_exit(127);
    }
    return NetnsProcess(pid);
}

// --- ScopedNetns ------------------------------------------------------------------

ScopedNetns::ScopedNetns(const Netns& target) {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // Without a descriptor for the way back the thread does not move at all. Since setns acts on
    // the calling thread, the object has to be destroyed on the thread that made it.
    ok_ = previous_ >= 0 && ::setns(target.fd(), CLONE_NEWNET) == 0;
    if (!ok_) {
        ADD_FAILURE() << "setns into the namespace failed, errno=" << ErrnoText(errno);
    }
}

ScopedNetns::~ScopedNetns() {
    if (previous_ >= 0) {
        if (ok_ && ::setns(previous_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns back failed, errno=" << ErrnoText(errno);
        }
        ::close(previous_);
    }
}

// --- NetLab --------------------------------------------------------------------

NetLab::NetLab() {
    // The child is already in its new namespace here, so this descriptor stands for the library
    // side.
    library_ = std::make_unique<Netns>(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (library_->fd() < 0) {
        ADD_FAILURE() << "cannot open the library side's namespace, errno=" << ErrnoText(errno);
    }
    // Quiet links: no IPv6 chatter in the captures of later tests.
    library_->Sysctl("net/ipv6/conf/all/disable_ipv6", "1");
    // Interfaces created later, such as the veth ends, start from `default`. The results are not
    // checked: a kernel without IPv6 has no such files.
    library_->Sysctl("net/ipv6/conf/default/disable_ipv6", "1");
    library_->MustRun({"ip", "link", "set", "lo", "up"});
}

NetLab::~NetLab() = default;

Netns& NetLab::AddNamespace() {
    int error = 0;
    const int fd = NewNamespaceFd(error);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a network namespace, errno=" << ErrnoText(error);
    }
    // Added even when fd is -1, so that there is an object to return; later operations on it then
    // fail in setns. Holding peers by unique_ptr keeps returned references valid while the vector
    // grows.
    peers_.push_back(std::make_unique<Netns>(fd));
    Netns& peer = *peers_.back();
    peer.Sysctl("net/ipv6/conf/all/disable_ipv6", "1");
    peer.Sysctl("net/ipv6/conf/default/disable_ipv6", "1");
    peer.MustRun({"ip", "link", "set", "lo", "up"});
    return peer;
}

NetLink NetLab::Connect(Netns& peer, const std::string& library_cidr, const std::string& peer_cidr) {
    NetLink link;
    // The number is used up even if the link fails, so a later Connect cannot meet half-made
    // interfaces of the same name.
    const int index = links_++;
    link.library_if = "zl" + std::to_string(index);
    link.peer_if = "zc" + std::to_string(index);
    link.library_mac = LinkMac(index, 1);
    link.peer_mac = LinkMac(index, 2);
    std::string ignored;
    if ((!library_cidr.empty() && !SplitCidr(library_cidr, link.library_ip, link.netmask)) ||
        (!peer_cidr.empty() && !SplitCidr(peer_cidr, link.peer_ip, ignored))) {
        ADD_FAILURE() << "bad address: " << library_cidr << " / " << peer_cidr;
        return NetLink();
    }
    // The ip program is another process and does not inherit the close-on-exec descriptor, so it
    // reaches the peer namespace through this process's entry in /proc.
    const std::string peer_path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(peer.fd());
    bool ok = library_->MustRun({"ip", "link", "add", link.library_if, "address", link.library_mac, "type", "veth",
                                 "peer", "name", link.peer_if, "address", link.peer_mac, "netns", peer_path});
    if (ok && !library_cidr.empty()) {
        ok = library_->MustRun({"ip", "addr", "add", library_cidr, "dev", link.library_if});
    }
    if (ok && !peer_cidr.empty()) {
        ok = peer.MustRun({"ip", "addr", "add", peer_cidr, "dev", link.peer_if});
    }
    ok = ok && library_->MustRun({"ip", "link", "set", link.library_if, "up"}) &&
         peer.MustRun({"ip", "link", "set", link.peer_if, "up"});
    // The end brought up first has no carrier yet, so its transmit queue is
    // left on the kernel's dropping placeholder until the link-watch worker
    // handles the carrier event; with the rtnl lock contended that takes
    // seconds, and everything that end sends meanwhile is dropped.
    ok = ok && WaitUntilCarrying(*library_, link.library_if) && WaitUntilCarrying(peer, link.peer_if);
    // The step that failed has already added its test failure, and the steps after it were not
    // run.
    if (!ok) {
        return NetLink();
    }
    // Set last, so an index of 0 or more marks a link that is complete.
    link.index = index;
    return link;
}

Netns& NetLab::AddCamera(const std::string& library_cidr, const std::string& camera_cidr, NetLink* link) {
    Netns& camera = AddNamespace();
    // On failure the camera is still returned; the index -1 in *link tells the caller.
    NetLink made = Connect(camera, library_cidr, camera_cidr);
    if (link != nullptr) {
        *link = made;
    }
    return camera;
}

// --- RunInNetLab -------------------------------------------------------------------

void RunInNetLab(const std::function<void(NetLab&)>& body, std::chrono::milliseconds limit) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0) << ErrnoText(errno);
    // Text still buffered at the fork would be copied into the child and printed twice, as
    // LeaveChild flushes too.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork failed, errno=" << ErrnoText(errno);
    if (pid == 0) {
        ::close(report[0]);
        // The child, its namespaces and its programs end with the test process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            LeaveChild(kExitOrphaned);
        }
        const std::string reason = EnterLibrarySide();
        if (!reason.empty()) {
            // The first letter tells the parent the kind of report: U for unavailable namespaces,
            // S for a skip by the body.
            WriteAll(report[1], "U" + reason);
            LeaveChild(kExitReported);
        }
        {
            // This block destroys the lab before LeaveChild, whose _exit runs no destructors.
            NetLab lab;
            // A failure during the lab's set-up, or one recorded before the fork and inherited,
            // keeps the body from running.
            if (!testing::Test::HasFailure()) {
                try {
                    body(lab);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "exception from the test body: " << error.what();
                } catch (...) {
                    ADD_FAILURE() << "unknown exception from the test body";
                }
            }
        }
        // Tested before the skip, so a body that failed and then skipped counts as failed.
        if (testing::Test::HasFailure()) {
            LeaveChild(1);
        }
        if (testing::Test::IsSkipped()) {
            WriteAll(report[1], "S" + SkipMessage());
            LeaveChild(kExitReported);
        }
        LeaveChild(0);
    }
    ::close(report[1]);
    int status = WaitChild(pid, limit);
    if (status < 0) {
        KillAndReap(pid);
    }
    // Read only after the child has ended, so a report must fit into the pipe's buffer; a longer
    // one would block the child until the limit.
    const std::string message = ReadAvailable(report[0]);
    ::close(report[0]);
    ASSERT_GE(status, 0) << "the test body did not end within " << limit.count() << " ms and was killed";
    // Code and letter must both match, so a program that merely exits with 77 is not taken for a
    // skip.
    if (status == kExitReported && !message.empty() && message[0] == 'U') {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "network namespaces are needed (CI=true): " << message.substr(1);
        }
        GTEST_SKIP() << "network namespaces unavailable: " << message.substr(1);
    }
    if (status == kExitReported && !message.empty() && message[0] == 'S') {
        GTEST_SKIP() << message.substr(1);
    }
    // Reached by every other end: 0 passes, 1 means recorded failures, and a crash shows as 128
    // plus the signal, e.g. 139 for SIGSEGV (11).
    EXPECT_EQ(status, 0) << "the test body failed in its namespace (see the lines above)";
}

}  // namespace zqtest
