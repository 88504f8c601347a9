// Network namespaces for tests: broadcast, multicast, several local networks
// and ICMP, without touching the host's own interfaces.
//
// How to use it
//
//   TEST(Discovery, FindsCameraOnEachNetwork) {
//       zqtest::RunInNetLab([](zqtest::NetLab& lab) {
//           zqtest::NetLink a;
//           zqtest::Netns& camera = lab.AddCamera("10.61.0.1/24", "10.61.0.2/24", &a);
//           std::thread peer = camera.Thread([&] { /* sockets made here live in the camera side */ });
//           ... library calls: they see only the library side's interfaces ...
//           peer.join();
//       });
//   }
//
// - RunInNetLab forks a child process, moves it into a fresh network
//   namespace (the library side: loopback up, nothing else) and runs the body
//   there; the library's threads started by the body inherit that namespace.
//   The parent waits for the child (bounded by `limit`, then it is killed) and
//   turns its end into the test's result: gtest failures inside the body are
//   printed by the child and fail the test; GTEST_SKIP inside the body skips
//   it.  Call RunInNetLab as the last statement of the test, from a test that
//   has started no thread of its own before it (the fork copies only the
//   calling thread).
// - Camera sides: lab.AddNamespace() makes another namespace (loopback up);
//   lab.Connect() joins it to the library side with a veth pair and the
//   addresses given ("a.b.c.d/len", or empty for none); lab.AddCamera() does
//   both.  Each Connect is its own network: two links with two subnets give
//   the library side "two local networks".  Interface names are "zl<N>" on
//   the library side and "zc<N>" on the peer, MACs 02:5a:00:00:<N>:01 and
//   02:5a:00:00:<N>:02, N counting links from 0 (NetLink tells them).
// - Code runs in a camera side as a thread (Netns::Thread, or ScopedNetns for
//   the current thread: sockets belong to the namespace of the thread that
//   made them) or as a program (Netns::Spawn, e.g. the camera emulator).
//   Netns::Run runs a command there and waits (no shell is involved).
// - Any addresses may be used: nothing in the namespaces has a route to the
//   host's networks, so no datagram leaves the machine.
// - Cleanup: the namespaces have no names; they are held only by descriptors
//   and processes of the child, which dies with the test process
//   (PR_SET_PDEATHSIG), as do the programs it spawned.  A failed, timed-out
//   or killed test leaves nothing behind, and parallel tests cannot clash.
// - As root plain network namespaces are used; otherwise a user namespace
//   with its own root.  When neither can be made the test is skipped with the
//   reason, except with the environment variable CI=true, where it fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zqtest {

// A program started in a namespace; killed (SIGTERM, then SIGKILL after a
// second) when this handle is destroyed.
class NetnsProcess {
public:
    NetnsProcess() = default;
    explicit NetnsProcess(pid_t pid) : pid_(pid) {}
    ~NetnsProcess();
    NetnsProcess(NetnsProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    NetnsProcess& operator=(NetnsProcess&& other) noexcept;
    NetnsProcess(const NetnsProcess&) = delete;
    NetnsProcess& operator=(const NetnsProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Waits up to `limit` for the program to end; returns its exit status
    // (128 + signal when killed by one), or -1 when it is still running.
    int Wait(std::chrono::milliseconds limit);
    // Sends `signal` and waits for the end (SIGKILL after a second).
    int Stop(int signal = 15);

private:
    pid_t pid_ = -1;
};

// One network namespace of the lab.
class Netns {
public:
    explicit Netns(int fd) : fd_(fd) {}
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    // A descriptor of the namespace (for setns).
    int fd() const { return fd_; }

    // Runs argv (argv[0] found in PATH) inside this namespace and waits up to
    // `limit`.  Returns the exit status (-1 when it could not be started or
    // was killed at the limit); stdout and stderr go to *output when given.
    int Run(const std::vector<std::string>& argv, std::string* output = nullptr,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Run that adds a test failure, with the command's output, unless the
    // status is 0.
    bool MustRun(const std::vector<std::string>& argv) const;

    // Writes `value` to /proc/sys/<key> as seen in this namespace, e.g.
    // Sysctl("net/ipv4/icmp_echo_ignore_all", "1").
    bool Sysctl(const std::string& key, const std::string& value) const;

    // A thread running `body` inside this namespace.
    std::thread Thread(std::function<void()> body) const;

    // Starts argv inside this namespace; it inherits stdout and stderr and
    // dies with the test.  Call it from the test body's own thread (the
    // program is tied to the life of the thread that started it).
    NetnsProcess Spawn(const std::vector<std::string>& argv) const;

private:
    int fd_;
};

// Moves the calling thread into `target` until destruction.
class ScopedNetns {
public:
    explicit ScopedNetns(const Netns& target);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;
    bool ok() const { return ok_; }

private:
    int previous_ = -1;
    bool ok_ = false;
};

// One veth pair between the library side and a peer.
struct NetLink {
    int index = -1;
    std::string library_if, peer_if;    // "zl<N>", "zc<N>"
    std::string library_mac, peer_mac;  // lower-case hexadecimal with colons
    std::string library_ip, peer_ip;    // without the prefix length; empty when none
    std::string netmask;                // of the library side's address
};

class NetLab {
public:
    NetLab();  // inside RunInNetLab only
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    // The namespace the body runs in.
    Netns& Library() { return *library_; }
    // A new namespace with its loopback up.
    Netns& AddNamespace();
    // A veth pair from the library side to `peer`, both ends up, with the
    // addresses given ("a.b.c.d/len", or empty).  Returns once both ends
    // carry what is sent on them (the kernel finishes bringing a link up on
    // a worker of its own).  Adds a test failure and returns a link with
    // index -1 when it cannot be made.
    NetLink Connect(Netns& peer, const std::string& library_cidr, const std::string& peer_cidr);
    // AddNamespace and Connect.
    Netns& AddCamera(const std::string& library_cidr, const std::string& camera_cidr, NetLink* link = nullptr);

private:
    std::unique_ptr<Netns> library_;
    std::vector<std::unique_ptr<Netns>> peers_;
    int links_ = 0;
};

// Runs `body` in a child process inside a fresh network namespace; see the
// top of this file.
void RunInNetLab(const std::function<void(NetLab&)>& body, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zqtest
