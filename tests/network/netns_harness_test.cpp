// The namespace harness itself: isolation, links, programs, and how the
// body's end becomes the test's result.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/network/udp_peer.h"
#include "tests/support/netns.h"

namespace {

using zqtest::NetLab;
using zqtest::NetLink;
using zqtest::Netns;
using zqtest::RunInNetLab;

// Builds small network labs and probes them from both sides: the inode of a thread's namespace
// entry tells where it runs (0 if it can't be read), interface lists show what it sees, and
// datagrams prove that links carry traffic. The body's own thread stays on the library side, while
// work on the other side goes through that namespace's Thread, Run or Spawn. The last two tests
// look from outside at what a finished lab leaves: whether a spawned program is gone, and which
// failure the caller gets.
ino_t NamespaceInode() {
    struct stat info {};
    return ::stat("/proc/thread-self/ns/net", &info) == 0 ? info.st_ino : 0;
}

std::vector<std::string> InterfaceNames() {
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    // A null list, which is how if_nameindex fails, gives no names; otherwise an entry with index
    // 0 ends the array.
    for (struct if_nameindex* entry = list; entry != nullptr && entry->if_index != 0; ++entry) {
        names.push_back(entry->if_name);
    }
    if_freenameindex(list);
    return names;
}

// Returns a bound UDP socket that the caller closes, or -1. Port 0 lets the kernel choose one. A
// socket belongs to the namespace of the thread that creates it, so the calling thread decides
// which side of the link it is on.
int UdpSocket(const std::string& ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(NetnsHarness, BodyRunsInAFreshNamespaceJoinedToItsCameras) {
    // Read before the lab starts and captured by value, since the same call inside the body
    // reports the body's namespace.
    const ino_t host = NamespaceInode();
    RunInNetLab([host](NetLab& lab) {
        EXPECT_NE(NamespaceInode(), host);
        EXPECT_EQ(InterfaceNames(), std::vector<std::string>{"lo"});

        NetLink link;
        Netns& camera = lab.AddCamera("10.70.0.1/24", "10.70.0.2/24", &link);
        EXPECT_EQ(link.index, 0);
        EXPECT_EQ(link.library_if, "zl0");
        EXPECT_EQ(link.peer_if, "zc0");
        EXPECT_EQ(link.library_mac, "02:5a:00:00:00:01");
        EXPECT_EQ(link.peer_mac, "02:5a:00:00:00:02");
        EXPECT_EQ(link.library_ip, "10.70.0.1");
        EXPECT_EQ(link.peer_ip, "10.70.0.2");
        EXPECT_EQ(link.netmask, "255.255.255.0");
        // Only the library end has appeared; zc0 sits in the camera's namespace.
        EXPECT_EQ(InterfaceNames(), (std::vector<std::string>{"lo", "zl0"}));

        // A datagram from the camera side's thread reaches the library side.
        const int receiver = UdpSocket("10.70.0.1", 47000);
        // The receiver must be bound before the sender starts, because a datagram to a port nobody
        // holds is dropped.
        ASSERT_GE(receiver, 0);
        std::promise<ino_t> camera_namespace;
        std::thread sender = camera.Thread([&camera_namespace] {
            camera_namespace.set_value(NamespaceInode());
            const int fd = UdpSocket("10.70.0.2", 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(47000);
            inet_pton(AF_INET, "10.70.0.1", &to.sin_addr);
            EXPECT_EQ(::sendto(fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
            ::close(fd);
        });
        sender.join();
        EXPECT_NE(camera_namespace.get_future().get(), NamespaceInode());
        pollfd waiter{receiver, POLLIN, 0};
        ASSERT_EQ(::poll(&waiter, 1, 2000), 1);
        char data[8] = {};
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        EXPECT_EQ(::recvfrom(receiver, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &from_size), 2);
        char text[INET_ADDRSTRLEN] = {};
        EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), "10.70.0.2");
        ::close(receiver);

        std::string output;
        EXPECT_EQ(camera.Run({"ip", "-o", "-4", "addr", "show", "dev", "zc0"}, &output), 0);
        EXPECT_NE(output.find("10.70.0.2/24"), std::string::npos) << output;
        EXPECT_NE(camera.Run({"ip", "link", "show", "dev", "zl0"}, &output), 0);  // not on the camera side
    });
}

// Whether `receiver` gets a datagram from `sender` within two seconds (a
// broadcast's own looped-back copy is passed over).
bool HeardFrom(const zqtest::UdpPeer& receiver, const std::string& sender) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        // The time left is worked out anew on every pass, so datagrams that are passed over don't
        // restart the two seconds.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        sockaddr_in from{};
        if (left.count() <= 0 || !receiver.Receive(left, &from)) {
            return false;
        }
        char text[INET_ADDRSTRLEN] = {};
        if (sender == inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) {
            return true;
        }
    }
}

// Each end of a link carries what it sends as soon as the link is made: the
// end brought up first must not still wait for the kernel to attach its
// transmit queue (broadcast, so no address resolution retries a loss).
TEST(NetnsHarness, EachEndCarriesItsFirstDatagramOnceConnected) {
    RunInNetLab([](NetLab& lab) {
        for (int i = 0; i < 4; ++i) {
            const std::string net = "10.71." + std::to_string(i) + ".";
            NetLink link;
            Netns& camera = lab.AddCamera(net + "1/24", net + "2/24", &link);
            ASSERT_EQ(link.index, i);
            std::unique_ptr<zqtest::UdpPeer> peer;
            // Only the creation has to happen on the camera's thread: a socket keeps its namespace
            // for life, so the body's thread can use this one after the join.
            camera.Thread([&peer] { peer = std::make_unique<zqtest::UdpPeer>("0.0.0.0", 47001, true); }).join();
            const zqtest::UdpPeer library("0.0.0.0", 47001, true);
            ASSERT_TRUE(peer->bound() && library.bound());
            EXPECT_TRUE(library.SendTo(net + "255", 47001, "hi") && HeardFrom(*peer, link.library_ip))
                << link.library_if;
            EXPECT_TRUE(peer->SendTo(net + "255", 47001, "hi") && HeardFrom(library, link.peer_ip)) << link.peer_if;
        }
    });
}

TEST(NetnsHarness, SpawnedProgramsEndWithTheBody) {
    RunInNetLab([](NetLab& lab) {
        Netns& camera = lab.AddNamespace();
        zqtest::NetnsProcess sleeper = camera.Spawn({"sleep", "30"});
        ASSERT_TRUE(sleeper.running());
        // The body runs in a process of its own, so the pid comes back through a file; a captured
        // variable would change only in that process.
        std::ofstream("spawned.pid") << sleeper.pid();
        EXPECT_EQ(sleeper.Wait(std::chrono::milliseconds(50)), -1);  // still running
        zqtest::NetnsProcess quick = camera.Spawn({"true"});
        EXPECT_EQ(quick.Wait(std::chrono::seconds(10)), 0);
        // `sleeper` is still running here; the lab ends it.
    });
    pid_t pid = 0;
    std::ifstream("spawned.pid") >> pid;
    // If the file couldn't be read, pid stays 0, and kill with pid 0 addresses the caller's own
    // process group instead of one process.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests for existence. An ended but unreaped process still
    // counts as existing, so ESRCH requires that the sleeper was also reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(NetnsHarness, BodyEndsBecomeTestResults) {
    // An exit status other than 0 must give a nonfatal failure in the caller, while running over
    // the limit gives a fatal one. pause returns only after a signal handler has run, so the 300
    // ms limit has to end the second body.
    EXPECT_NONFATAL_FAILURE(RunInNetLab([](NetLab&) { std::_Exit(3); }), "failed in its namespace");
    EXPECT_FATAL_FAILURE(RunInNetLab([](NetLab&) { ::pause(); }, std::chrono::milliseconds(300)),
                         "did not end within 300 ms");
}

}  // namespace
