// The UDP socket on loopback: set-up, sending, request and reply, draining,
// closing, and both receive loops against their callback table.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/network/socket_udp.h"
#include "tests/network/socket_failure.h"
#include "tests/network/udp_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using namespace std::chrono_literals;
using zqtest::CallRecorder;
using zqtest::LogCapture;
using zqtest::RecvCall;
using zqtest::UdpPeer;
using Clock = std::chrono::steady_clock;

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int GetIntOption(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, option, &value, &size);
    return value;
}

int OpenDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

// True once `fd` has a datagram waiting (loopback delivers during the send).
bool WaitReadable(int fd, int limit_ms = 2000) {
    pollfd waiter{fd, POLLIN, 0};
    return ::poll(&waiter, 1, limit_ms) == 1;
}

// A socket aimed at `peer` and bound to 127.0.0.1 on a free port, written to
// *local, with the socket's own time-outs of `timeout_ms`.
void AimAt(SocketUdp& socket, const UdpPeer& peer, int* local, const std::string& ip = "127.0.0.1",
           int timeout_ms = 1000) {
    int port = peer.port();
    ASSERT_TRUE(socket.InitSock(ip, port, timeout_ms));
    int bound = 0;
    ASSERT_TRUE(socket.BindSock(ip, bound));
    ASSERT_GT(bound, 0);
    *local = bound;
}

class InfoLogging {
public:
    InfoLogging() { el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "true"); }
    ~InfoLogging() { el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "false"); }
};

TEST(SocketUdpSetUp, OptionsOfEverySocket) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the size Warning of the process's first socket
    LogCapture log;
    SocketUdp a;
    int port = 9;
    ASSERT_TRUE(a.InitSock("127.0.0.1", port, 250));
    const int fd = a.handle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetIntOption(fd, SO_REUSEADDR), 1);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    timeval timeout{};
    socklen_t size = sizeof timeout;
    // The kernel keeps time-outs in clock ticks: read back within one tick.
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size);
    EXPECT_NEAR(timeout.tv_sec * 1000 + timeout.tv_usec / 1000, 250, 10);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size);
    EXPECT_NEAR(timeout.tv_sec * 1000 + timeout.tv_usec / 1000, 250, 10);
    const int receive_buffer = GetIntOption(fd, SO_RCVBUF);
    EXPECT_GT(receive_buffer, 212992);  // raised as far as the kernel lets it

    // A time-out of 0 or below means 1000 ms; the size Warning comes once a process.
    SocketUdp b;
    ASSERT_TRUE(b.InitSock("127.0.0.1", port, 0));
    ::getsockopt(b.handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &size);
    EXPECT_NEAR(timeout.tv_sec * 1000 + timeout.tv_usec / 1000, 1000, 10);
    EXPECT_EQ(log.Count(el::Level::Warning, "getsockopt(SO_RCVBUF) "), 1);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "getsockopt(SO_RCVBUF) " + std::to_string(receive_buffer)))
        << log.Dump();
}

TEST(SocketUdpSetUp, InitSockRejectsPortBelowOneAndKeepsTheOldSocket) {
    LogCapture log;
    SocketUdp socket;
    int port = 0;
    EXPECT_FALSE(socket.InitSock("127.0.0.1", port, 1000));
    EXPECT_EQ(socket.handle(), -1);
    EXPECT_TRUE(log.Contains(el::Level::Error, "InitSock failed, please check input param"));

    port = 5000;
    ASSERT_TRUE(socket.InitSock("127.0.0.1", port, 1000));
    const int fd = socket.handle();
    port = -3;
    EXPECT_FALSE(socket.InitSock("127.0.0.1", port, 1000));
    EXPECT_EQ(socket.handle(), fd);
    EXPECT_EQ(GetIntOption(fd, SO_TYPE), SOCK_DGRAM);  // still open
}

// Without a socket nothing goes on: one Error line with the errno text, no
// option errors, and the object stays without a socket.
TEST(SocketUdpSetUp, NoSocketFromTheSystemFailsAtOnce) {
    UdpPeer peer;
    sockaddr_in to = zqtest::Address("127.0.0.1", peer.port());
    const std::string line = "create udp socket failed, errno=" + std::to_string(EMFILE) + " ";
    struct Case {
        const char* name;
        std::function<bool(SocketUdp&)> call;
    };
    const Case cases[] = {
        {"InitSock",
         [](SocketUdp& s) {
             int port = 9;
             return s.InitSock("127.0.0.1", port, 100);
         }},
        {"InitSock broadcast",
         [](SocketUdp& s) {
             int port = 9;
             return s.InitSock("", port, 100);
         }},
        {"Connect", [&to](SocketUdp& s) { return s.Connect(to); }},
        {"InitWithBindConn",
         [](SocketUdp& s) {
             int local = 0, remote = 9;
             return s.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, 100);
         }},
        {"SendOnce", [&to](SocketUdp&) { return SocketUdp::SendOnce("x", 1, to); }},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SocketUdp socket;
        bool result = true;
        {
            zqtest::RefuseSockets refuse;
            result = c.call(socket);
        }
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(socket.handle(), -1) << c.name;
        EXPECT_TRUE(log.Contains(el::Level::Error, line)) << c.name << log.Dump();
        EXPECT_EQ(log.Count(el::Level::Error, "setsockopt"), 0) << c.name << log.Dump();
    }
    EXPECT_FALSE(peer.Receive(50ms).has_value());
}

TEST(SocketUdpSetUp, BindWritesBackOnlyAChosenPort) {
    UdpPeer peer;
    SocketUdp socket;
    int remote = peer.port();
    ASSERT_TRUE(socket.InitSock("127.0.0.1", remote, 1000));
    int chosen = 0;
    ASSERT_TRUE(socket.BindSock("127.0.0.1", chosen));
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&bound), &size);
    EXPECT_EQ(chosen, ntohs(bound.sin_port));

    UdpPeer taken;  // a free port; SO_REUSEADDR on both lets the socket share it
    const int free_port = taken.port();
    SocketUdp second;
    ASSERT_TRUE(second.InitSock("127.0.0.1", remote, 1000));
    int given = free_port;
    EXPECT_TRUE(second.BindSock("127.0.0.1", given));
    EXPECT_EQ(given, free_port);

    LogCapture log;
    SocketUdp third;
    ASSERT_TRUE(third.InitSock("127.0.0.1", remote, 1000));
    int port = 0;
    EXPECT_FALSE(third.BindSock("not an address", port));
    EXPECT_TRUE(log.Contains(el::Level::Error, "bind localip failed, errno=" + std::to_string(EINVAL)));
}

TEST(SocketUdpSetUp, ConnectFailureClosesAndTheNextConnectStartsAfresh) {
    LogCapture log;
    SocketUdp socket;
    sockaddr_in bad{};
    bad.sin_family = 12345;  // no such family
    EXPECT_FALSE(socket.Connect(bad));
    EXPECT_EQ(socket.handle(), -1);
    EXPECT_FALSE(socket.connected());
    EXPECT_TRUE(log.Contains(el::Level::Error, "Failed to connect to remote , errno=" + std::to_string(EAFNOSUPPORT)))
        << log.Dump();

    UdpPeer peer;
    int port = peer.port();
    ASSERT_TRUE(socket.ConnectRemote("127.0.0.1", port));
    EXPECT_GE(socket.handle(), 0);
    EXPECT_TRUE(socket.connected());
    ASSERT_TRUE(socket.Send("x", 1));
    EXPECT_EQ(peer.Receive(2s).value_or(""), "x");
}

TEST(SocketUdpSetUp, InitWithBindConnTalksToOnePeerOnly) {
    UdpPeer peer, stranger;
    SocketUdp socket;
    int local = 0;
    int remote = peer.port();
    ASSERT_TRUE(socket.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, 500));
    EXPECT_GT(local, 0);
    EXPECT_TRUE(socket.connected());
    ASSERT_TRUE(stranger.SendTo("127.0.0.1", static_cast<uint16_t>(local), "stranger"));
    ASSERT_TRUE(peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "peer"));
    EXPECT_EQ(socket.DoRequestString("q", 1000, 0), "peer");

    LogCapture log;
    SocketUdp failing;
    int zero = 0;
    int taken = local;
    EXPECT_FALSE(failing.InitWithBindConn("127.0.0.1", "127.0.0.1", taken, zero, 500));
    EXPECT_TRUE(log.Contains(el::Level::Error, "SOCKET: InitSock error, remote ip 127.0.0.1 remote port: 0"));
    int bad_local = 0;
    remote = peer.port();
    EXPECT_FALSE(failing.InitWithBindConn("203.0.113.254", "127.0.0.1", bad_local, remote, 500));
    EXPECT_TRUE(log.Contains(el::Level::Error, "SOCKET: BindSock error, local ip 203.0.113.254 local port: 0"));
    EXPECT_EQ(failing.handle(), -1);
}

TEST(SocketUdpSending, SendSendToAndSendOnce) {
    UdpPeer peer, other;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    EXPECT_FALSE(socket.connected());
    ASSERT_TRUE(socket.Send("to the remote address", 21));
    EXPECT_EQ(peer.Receive(2s).value_or(""), "to the remote address");
    const sockaddr_in to = zqtest::Address("127.0.0.1", other.port());
    ASSERT_TRUE(socket.SendTo("elsewhere", 9, &to));
    EXPECT_EQ(other.Receive(2s).value_or(""), "elsewhere");
    EXPECT_FALSE(socket.SendTo("x", 1, nullptr));

    const int before = OpenDescriptors();
    sockaddr_in target = zqtest::Address("127.0.0.1", peer.port());
    EXPECT_TRUE(SocketUdp::SendOnce("\xA5\xA5\xA5\xFF", 4, target));
    EXPECT_EQ(peer.Receive(2s).value_or(""), "\xA5\xA5\xA5\xFF");
    sockaddr_in bad{};
    bad.sin_family = 12345;
    EXPECT_FALSE(SocketUdp::SendOnce("x", 1, bad));
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SocketUdpRequest, ArgumentChecksAndSizeLimits) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the lines of the process's first and every 500th failure
    LogCapture log;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const std::string big(65536, 'b');
    EXPECT_EQ(socket.DoRequest(nullptr, 4, 10, 0), "");
    EXPECT_EQ(socket.DoRequest("abc", 0, 10, 0), "");
    EXPECT_EQ(socket.DoRequest(big.data(), big.size(), 10, 0), "");
    EXPECT_FALSE(peer.Receive(50ms).has_value());  // nothing was sent
    // Every 500th bad call is logged.
    EXPECT_EQ(log.Count(el::Level::Error, "sent failed, input param illegal, dlen="), 0);
    for (int i = 3; i < 500; ++i) {
        socket.DoRequest("abc", 0, 0, 0);
    }
    EXPECT_EQ(log.Count(el::Level::Error, "sent failed, input param illegal, dlen=0 when DoRequest"), 1);

    // 65535 bytes pass the check; over IPv4 the send itself refuses them.
    EXPECT_EQ(socket.DoRequest(big.data(), 65535, 10, 0), "");
    EXPECT_TRUE(log.Contains(el::Level::Error, "sent failed, errno=" + std::to_string(EMSGSIZE)));
    EXPECT_TRUE(log.Contains(el::Level::Error, " , dlen=65535 when DoRequest"));
    ASSERT_EQ(socket.DoRequest(big.data(), 65507, 10, 0), "");
    EXPECT_EQ(peer.Receive(2s).value_or("").size(), 65507u);
}

TEST(SocketUdpRequest, ReplyIsTheFirstDatagramOfAtLeastOneByte) {
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const uint16_t port = static_cast<uint16_t>(local);

    // A datagram queued before the request counts as its reply.
    ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "queued"));
    ASSERT_TRUE(WaitReadable(socket.handle()));
    EXPECT_EQ(socket.DoRequest("q", 1, 1000, 0), "queued");
    ASSERT_TRUE(peer.Receive(1s).has_value());

    // Empty and too long (1473 > 1472 with reply_size 0) datagrams are skipped;
    // zero bytes inside a reply are kept.
    std::thread answer([&] {
        ASSERT_TRUE(peer.Receive(2s).has_value());
        peer.SendTo("127.0.0.1", port, "");
        peer.SendTo("127.0.0.1", port, std::string(1473, 'L'));
        peer.SendTo("127.0.0.1", port, std::string("a\0b", 3));
    });
    EXPECT_EQ(socket.DoRequest("q", 1, 2000, 0), std::string("a\0b", 3));
    answer.join();

    // reply_size bounds the reply.
    ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "12345"));
    ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "123"));
    ASSERT_TRUE(WaitReadable(socket.handle()));
    EXPECT_EQ(socket.DoRequest("q", 1, 1000, 4), "123");
}

// Upper bounds on wall time are kept far from what a loaded machine needs:
// the socket's own time-outs are a minute, so "at once" is anything well
// below that.
constexpr long kLongMs = 60000;
constexpr long kFarBelowLongMs = 30000;

TEST(SocketUdpRequest, TimeOutZeroMakesOneAttemptAndTimeOutsWaitInPoll) {
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local, "127.0.0.1", kLongMs);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket.DoRequest("q", 1, 0, 0), "");
    EXPECT_LT(Ms(Clock::now() - start), kFarBelowLongMs);

    ASSERT_TRUE(peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "ready"));
    ASSERT_TRUE(WaitReadable(socket.handle()));
    EXPECT_EQ(socket.DoRequest("q", 1, 0, 0), "ready");

    std::clock_t cpu = std::clock();
    start = Clock::now();
    EXPECT_EQ(socket.DoRequest("q", 1, 300, 0), "");
    const long waited = Ms(Clock::now() - start);
    EXPECT_GE(waited, 299);
    EXPECT_LT(waited, kFarBelowLongMs);
    // Waiting costs (next to) no processor time: no spinning.
    EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 0.1);
}

TEST(SocketUdpRequest, ARefusedPortIsNoReplyAndARestartedPeerAnswers) {
    auto peer = std::make_unique<UdpPeer>();
    const uint16_t camera_port = peer->port();
    SocketUdp socket;
    int local = 0;
    int remote = camera_port;
    ASSERT_TRUE(socket.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, 1000));
    peer.reset();  // the camera goes away: its port answers with port-unreachable

    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket.DoRequest("q", 1, 200, 0), "");
    EXPECT_GE(Ms(Clock::now() - start), 199);  // the refusal did not end the wait

    std::promise<void> restarted;
    std::thread camera([&] {
        UdpPeer again("127.0.0.1", camera_port);
        ASSERT_TRUE(again.bound());
        restarted.set_value();
        if (again.Receive(3s).has_value()) {
            again.SendTo("127.0.0.1", static_cast<uint16_t>(local), "back");
        }
    });
    restarted.get_future().wait();
    EXPECT_EQ(socket.DoRequest("q", 1, 2000, 0), "back");
    camera.join();
}

TEST(SocketUdpDrain, CleanSocketBuffReadsAllWaitingAndReturnsOnClosed) {
    InfoLogging info;
    LogCapture log;
    UdpPeer peer;
    SocketUdp socket;
    socket.CleanSocketBuff();  // no socket: returns at once
    int local = 0;
    AimAt(socket, peer, &local);
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), text));
    }
    ASSERT_TRUE(WaitReadable(socket.handle()));
    socket.CleanSocketBuff();
    EXPECT_EQ(log.Count(el::Level::Info, "clean buffer recv num:"), 3) << log.Dump();
    EXPECT_TRUE(log.Contains(el::Level::Info, "clean buffer recv num:5 buff:three"));
    EXPECT_EQ(socket.DoRequest("q", 1, 0, 0), "");
}

TEST(SocketUdpDrain, ADrainIsBoundedAndLogsThePeersBytesEscaped) {
    InfoLogging info;
    LogCapture log;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const uint16_t port = static_cast<uint16_t>(local);
    ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "forged\n2026-01-01 INFO [default] \x1b[2J"));
    constexpr int kQueued = 100;
    for (int i = 1; i < kQueued; ++i) {
        ASSERT_TRUE(peer.SendTo("127.0.0.1", port, std::to_string(i)));
    }
    ASSERT_TRUE(WaitReadable(socket.handle()));
    socket.CleanSocketBuff();
    EXPECT_EQ(log.Count(el::Level::Info, "clean buffer recv num:"), 64);
    EXPECT_TRUE(log.Contains(el::Level::Info, "buff:forged\\x0a2026-01-01 INFO [default] \\x1b[2J")) << log.Dump();
    socket.CleanSocketBuff();  // the rest
    EXPECT_EQ(log.Count(el::Level::Info, "clean buffer recv num:"), kQueued);
}

TEST(SocketUdpClose, CloseTwiceAndAfterwardsNothingWorks) {
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    socket.CloseSock();
    EXPECT_EQ(socket.handle(), -1);
    socket.CloseSock();
    EXPECT_EQ(socket.handle(), -1);
    EXPECT_FALSE(socket.Send("x", 1));
    EXPECT_EQ(socket.DoRequest("x", 1, 10, 0), "");
    // A closed object can be set up again.
    AimAt(socket, peer, &local);
    EXPECT_TRUE(socket.Send("again", 5));
    EXPECT_EQ(peer.Receive(2s).value_or(""), "again");
}

// --- the blocking loop ---------------------------------------------------------

TEST(SocketUdpBlockingLoop, CallbackTable) {
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const uint16_t port = static_cast<uint16_t>(local);
    std::thread sender([&] {
        peer.SendTo("127.0.0.1", port, "first");
        peer.SendTo("127.0.0.1", port, "");
        peer.SendTo("127.0.0.1", port, std::string(1473, 'x'));
        peer.SendTo("127.0.0.1", port, std::string(1472, 'y'));
        peer.SendTo("127.0.0.1", port, "last");
    });
    sender.join();
    CallRecorder recorder;
    recorder.Decide([](const RecvCall& call) { return call.data == "last"; });
    int user = 0;
    socket.StartAsyncRecvCharMsg(3000, recorder.Callback(), &user);
    const std::vector<RecvCall> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].ip, "127.0.0.1");
    EXPECT_EQ(calls[0].data, "first");
    EXPECT_EQ(calls[0].len, 5);
    EXPECT_TRUE(calls[1].null_ip && calls[1].null_data);
    EXPECT_EQ(calls[1].len, 0);  // the empty datagram
    EXPECT_TRUE(calls[2].null_ip && calls[2].null_data);
    EXPECT_EQ(calls[2].len, -1);  // longer than 1472: lost
    EXPECT_EQ(calls[3].len, 1472);
    EXPECT_EQ(calls[3].data, std::string(1472, 'y'));
    EXPECT_EQ(calls[4].data, "last");
    for (SocketUdp* s : recorder.Sockets()) {
        EXPECT_EQ(s, &socket);
    }
    for (void* u : recorder.Users()) {
        EXPECT_EQ(u, &user);
    }
}

TEST(SocketUdpBlockingLoop, IdleCallsAndTimeOuts) {
    CallRecorder recorder;
    CallRecorder idle;
    CallRecorder stop;
    UdpPeer peer;
    SocketUdp socket;
    // No socket: returns at once, no call.
    Clock::time_point start = Clock::now();
    socket.StartAsyncRecvCharMsg(kLongMs, recorder.Callback(), nullptr);
    EXPECT_LT(Ms(Clock::now() - start), kFarBelowLongMs);
    EXPECT_TRUE(recorder.Calls().empty());

    int local = 0;
    AimAt(socket, peer, &local);
    // Time-out 0 means 500 ms: one idle call after about 500 ms, then the end.
    start = Clock::now();
    socket.StartAsyncRecvCharMsg(0, recorder.Callback(), nullptr);
    long elapsed = Ms(Clock::now() - start);
    EXPECT_GE(elapsed, 490);
    EXPECT_LT(elapsed, kFarBelowLongMs);
    std::vector<RecvCall> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 1u);  // one wait of 500 ms already reaches the end
    EXPECT_TRUE(calls[0].null_ip && calls[0].null_data && calls[0].len == 0);

    // Idle calls at least 500 ms apart but the last, which waits only what
    // is left of 1100 ms: three calls at most, fewer when a wait came back
    // late; the loop ends with the last.
    start = Clock::now();
    socket.StartAsyncRecvCharMsg(1100, idle.Callback(), nullptr);
    elapsed = Ms(Clock::now() - start);
    EXPECT_GE(elapsed, 1100);
    EXPECT_LT(elapsed, kFarBelowLongMs);
    calls = idle.Calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_LE(calls.size(), 3u);
    EXPECT_GE(Ms(calls[0].at - start), 490);
    EXPECT_GE(Ms(calls.back().at - start), 1100);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].null_ip && calls[i].null_data && calls[i].len == 0) << i;
        if (i > 0 && i + 1 < calls.size()) {
            EXPECT_GE(Ms(calls[i].at - calls[i - 1].at), 490) << i;
        }
    }

    // A time-out that is no multiple of 500 ms is kept as well, not rounded
    // up to the next whole wait.
    start = Clock::now();
    socket.StartAsyncRecvCharMsg(550, idle.Callback(), nullptr);
    elapsed = Ms(Clock::now() - start);
    EXPECT_GE(elapsed, 550);
    EXPECT_LT(elapsed, 950);

    // A true result ends the loop at once.
    ASSERT_TRUE(peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "done"));
    start = Clock::now();
    socket.StartAsyncRecvCharMsg(kLongMs, stop.Callback(true), nullptr);
    EXPECT_LT(Ms(Clock::now() - start), kFarBelowLongMs);
    EXPECT_EQ(stop.Calls().size(), 1u);
}

TEST(SocketUdpBlockingLoop, EmptyCallbackStartsNothing) {
    LogCapture log;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const Clock::time_point start = Clock::now();
    socket.StartAsyncRecvCharMsg(kLongMs, RecvCharMsgCallback(), nullptr);
    socket.StartSyncRecvCharMsg(RecvCharMsgCallback(), nullptr, kLongMs);
    EXPECT_LT(Ms(Clock::now() - start), kFarBelowLongMs);
    EXPECT_EQ(log.Count(el::Level::Error, "msgcb is null, please check first"), 2);
    EXPECT_FALSE(socket.running());
}

// --- the receive thread --------------------------------------------------------

TEST(SocketUdpReceiveThread, CallbackTableOnLoopback) {
    CallRecorder recorder;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    int user = 0;
    socket.StartSyncRecvCharMsg(recorder.Callback(), &user, 50);
    EXPECT_TRUE(socket.running());
    const uint16_t port = static_cast<uint16_t>(local);
    peer.SendTo("127.0.0.1", port, "a");
    peer.SendTo("127.0.0.1", port, "");
    peer.SendTo("127.0.0.1", port, std::string(9000, 'n'));  // whole: the remote is 127.0.0.1
    peer.SendTo("127.0.0.1", port, std::string(9001, 'o'));
    peer.SendTo("127.0.0.1", port, "z");
    ASSERT_TRUE(recorder.WaitForDataCalls(3, 3s));
    socket.CloseSock();
    const std::vector<RecvCall> data = recorder.DataCalls();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].data, "a");
    EXPECT_EQ(data[0].ip, "127.0.0.1");
    EXPECT_EQ(data[1].len, 9000);
    EXPECT_EQ(data[1].data, std::string(9000, 'n'));
    EXPECT_EQ(data[2].data, "z");
    int failed = 0;
    for (const RecvCall& call : recorder.Calls()) {
        if (call.null_data) {
            EXPECT_TRUE(call.null_ip);
            EXPECT_TRUE(call.len == -1 || call.len == 0) << call.len;  // a failed receive, or an idle call
            failed += call.len == -1 ? 1 : 0;
        }
    }
    EXPECT_EQ(failed, 2);  // the empty and the oversized datagram
    for (void* u : recorder.Users()) {
        EXPECT_EQ(u, &user);
    }
}

// A held loop reads nothing and calls nothing; what came meanwhile waits on
// the socket and is delivered once the loop resumes.
TEST(SocketUdpReceiveThread, HoldLeavesDatagramsQueuedUntilResumed) {
    CallRecorder recorder;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const uint16_t port = static_cast<uint16_t>(local);
    socket.SetReceiveHold(true);  // no loop yet: nothing to hold
    EXPECT_EQ(socket.receive_state(), 0);
    socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50);
    EXPECT_EQ(socket.receive_state(), 1);
    peer.SendTo("127.0.0.1", port, "a");
    ASSERT_TRUE(recorder.WaitForDataCalls(1, 3s));

    socket.SetReceiveHold(true);
    EXPECT_EQ(socket.receive_state(), 2);
    peer.SendTo("127.0.0.1", port, "b");
    peer.SendTo("127.0.0.1", port, "c");
    EXPECT_FALSE(recorder.WaitForDataCalls(2, 300ms));
    EXPECT_TRUE(WaitReadable(socket.handle(), 0));  // still queued
    const size_t calls = recorder.Calls().size();

    socket.SetReceiveHold(false);
    EXPECT_EQ(socket.receive_state(), 1);
    ASSERT_TRUE(recorder.WaitForDataCalls(3, 3s));
    const auto data = recorder.DataCalls();
    EXPECT_EQ(data[1].data, "b");
    EXPECT_EQ(data[2].data, "c");
    EXPECT_GE(recorder.Calls().size(), calls + 2);

    // A close ends a held loop too.
    socket.SetReceiveHold(true);
    socket.CloseSock();
    EXPECT_EQ(socket.receive_state(), 0);
}

// With a placement, each predicted datagram's body goes straight to its
// place and is taken there; the first one refused, and every later one of
// the same read, reaches the callback whole, its parts gathered again.
TEST(SocketUdpReceiveThread, PlacedDatagramsAreTakenWhereTheyLieUntilOneIsRefused) {
    CallRecorder recorder;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const uint16_t port = static_cast<uint16_t>(local);
    // Queued before the loop starts, so its first read takes all four.
    peer.SendTo("127.0.0.1", port, "P1abcdefgh");
    peer.SendTo("127.0.0.1", port, "P2ijklmnop");
    peer.SendTo("127.0.0.1", port, "X3qrstuvwxyz");  // refused, longer than its head and room
    peer.SendTo("127.0.0.1", port, "P4ABCDEFGH");    // after the refusal: whole, not taken
    ASSERT_TRUE(WaitReadable(socket.handle(), 1000));
    std::string places(4 * 8, '.');
    std::mutex mutex;
    std::vector<unsigned> asked;
    ReceivePlacement placement;
    placement.predict = [&places](ReceivePlace* out, unsigned count) {
        const unsigned n = std::min(count, 4u);
        for (unsigned i = 0; i < n; ++i) {
            out[i] = ReceivePlace{&places[i * 8], 2, 8};
        }
        return n;
    };
    placement.take = [&](unsigned index, const char* head, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(index);
        return head[0] == 'P' && len == 10;
    };
    socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50, 0, 0, placement);
    ASSERT_TRUE(recorder.WaitForDataCalls(2, 3s));
    socket.CloseSock();
    const std::vector<RecvCall> data = recorder.DataCalls();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].data, "X3qrstuvwxyz");
    EXPECT_EQ(data[1].data, "P4ABCDEFGH");
    EXPECT_EQ(places.substr(0, 16), "abcdefghijklmnop");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asked, (std::vector<unsigned>{0, 1, 2}));
}

TEST(SocketUdpReceiveThread, BufferIs1472WhenTheRemoteIsNotLoopbackOne) {
    CallRecorder recorder;
    UdpPeer peer("127.0.0.2");
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local, "127.0.0.2");
    // Idle calls a minute apart: none comes between the two datagrams.
    socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, kLongMs);
    const uint16_t port = static_cast<uint16_t>(local);
    peer.SendTo("127.0.0.2", port, std::string(1473, 'x'));
    peer.SendTo("127.0.0.2", port, std::string(1472, 'y'));
    ASSERT_TRUE(recorder.WaitForDataCalls(1, 3s));
    const std::vector<RecvCall> calls = recorder.Calls();
    socket.CloseSock();
    // The longer one is lost: a failed receive, then the one that fits.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].null_ip && calls[0].null_data);
    EXPECT_EQ(calls[0].len, -1);
    EXPECT_EQ(calls[1].len, 1472);
    EXPECT_EQ(calls[1].data, std::string(1472, 'y'));
    EXPECT_EQ(calls[1].ip, "127.0.0.2");
    const std::vector<RecvCall> data = recorder.DataCalls();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].len, 1472);
    EXPECT_EQ(data[0].ip, "127.0.0.2");
}

TEST(SocketUdpReceiveThread, IdleCallsComeAboutEveryTimeOut) {
    CallRecorder recorder;
    CallRecorder slow;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    const Clock::time_point start = Clock::now();
    socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50);
    ASSERT_TRUE(recorder.WaitUntil([](const std::vector<RecvCall>& calls) { return calls.size() >= 10; }, 3s));
    const long elapsed = Ms(recorder.Calls()[9].at - start);
    socket.CloseSock();
    EXPECT_GE(elapsed, 490);  // ten calls of at least 50 ms each
    EXPECT_LT(elapsed, kFarBelowLongMs);

    // A time-out of 0 means 500 ms.
    AimAt(socket, peer, &local);
    const Clock::time_point again = Clock::now();
    socket.StartSyncRecvCharMsg(slow.Callback(), nullptr, 0);
    ASSERT_TRUE(slow.WaitUntil([](const std::vector<RecvCall>& calls) { return !calls.empty(); }, 3s));
    EXPECT_GE(Ms(slow.Calls()[0].at - again), 490);
}

// Empty and over-long datagrams are failed receives (length -1), not silent
// waits: amid datagrams none of them is an idle call, but once they alone
// have come for a whole time-out, the idle call comes.
TEST(SocketUdpReceiveThread, FailedReceivesAreNoTimeOutUntilTheyFillOne) {
    {
        CallRecorder recorder;
        UdpPeer peer;
        SocketUdp socket;
        int local = 0;
        AimAt(socket, peer, &local);
        socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, kLongMs);
        const uint16_t port = static_cast<uint16_t>(local);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(peer.SendTo("127.0.0.1", port, i % 2 == 0 ? std::string() : std::string(9001, 'x')));
        }
        ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "z"));
        ASSERT_TRUE(recorder.WaitForDataCalls(1, 3s));
        const std::vector<RecvCall> calls = recorder.Calls();
        socket.CloseSock();
        ASSERT_EQ(calls.size(), 5u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(calls[i].null_data);
            EXPECT_EQ(calls[i].len, -1) << i;
        }
        EXPECT_EQ(calls[4].data, "z");
    }
    {
        // Failed receives back to back, bounded in count and time, until an
        // idle call among them.
        CallRecorder recorder;
        UdpPeer peer;
        SocketUdp socket;
        int local = 0;
        AimAt(socket, peer, &local);
        socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50);
        auto idled = [](const std::vector<RecvCall>& calls) {
            return std::any_of(calls.begin(), calls.end(),
                               [](const RecvCall& call) { return call.null_data && call.len == 0; });
        };
        const Clock::time_point end = Clock::now() + 10s;
        for (int round = 0; round < 4000 && Clock::now() < end && !recorder.WaitUntil(idled, 0ms); ++round) {
            for (int i = 0; i < 64; ++i) {
                peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), std::string());
            }
        }
        EXPECT_TRUE(recorder.WaitUntil(idled, 3s));
        socket.CloseSock();
    }
}

TEST(SocketUdpReceiveThread, CloseEndsTheLoopAndTheNextStartJoinsIt) {
    // The enter and leave lines are written for the first five loops of a
    // process only.
    ZQ_TEST_IN_FRESH_PROCESS();
    CallRecorder first;
    CallRecorder second;
    InfoLogging info;
    LogCapture log;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    socket.StartSyncRecvCharMsg(first.Callback(), nullptr, kLongMs);
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "1");
    ASSERT_TRUE(first.WaitForDataCalls(1, 3s));
    Clock::time_point start = Clock::now();
    socket.CloseSock();
    EXPECT_FALSE(socket.running());
    // The close wakes the loop: it leaves well before its minute's time-out.
    ASSERT_TRUE(log.Contains(el::Level::Info, "enter RecvCharUdpMsg, threadid:") &&
                log.Contains(el::Level::Info, "  socket select timeout_s:60  timeout_us:0"));
    AimAt(socket, peer, &local);
    socket.StartSyncRecvCharMsg(second.Callback(), nullptr, kLongMs);  // joins the first
    EXPECT_LT(Ms(Clock::now() - start), kFarBelowLongMs);
    EXPECT_TRUE(log.Contains(el::Level::Info, "!!!!leave RecvCharUdpMsg, threadid:"));
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "2");
    ASSERT_TRUE(second.WaitForDataCalls(1, 3s));
    EXPECT_EQ(first.DataCalls().size(), 1u);
    EXPECT_EQ(second.DataCalls()[0].data, "2");
}

TEST(SocketUdpReceiveThread, ASecondStartWithoutACloseEndsTheFirstLoop) {
    CallRecorder first;
    CallRecorder second;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    socket.StartSyncRecvCharMsg(first.Callback(), nullptr, 50);
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "1");
    ASSERT_TRUE(first.WaitForDataCalls(1, 3s));
    auto restart = std::async(std::launch::async, [&] { socket.StartSyncRecvCharMsg(second.Callback(), nullptr, 50); });
    const bool restarted = restart.wait_for(5s) == std::future_status::ready;
    if (!restarted) {
        socket.CloseSock();  // ends the first loop, so the start and the test can end
    }
    restart.get();
    ASSERT_TRUE(restarted);
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "2");
    ASSERT_TRUE(second.WaitForDataCalls(1, 3s));
    socket.CloseSock();
    EXPECT_EQ(second.DataCalls()[0].data, "2");
    EXPECT_EQ(first.DataCalls().size(), 1u);
}

TEST(SocketUdpReceiveThread, AStartFromItsOwnCallbackIsRefusedAndTheLoopGoesOn) {
    LogCapture log;
    CallRecorder loop;
    CallRecorder other;  // the second loop's, had it started
    std::promise<std::thread::id> tried;
    std::atomic<bool> once{false};
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    RecvCharMsgCallback record = loop.Callback();
    socket.StartSyncRecvCharMsg(
        [&](const char* ip, const char* data, int& len, SocketUdp* self, void* user) {
            if (data != nullptr && !once.exchange(true)) {
                EXPECT_FALSE(self->StartSyncRecvCharMsg(other.Callback(), nullptr, 50));
                tried.set_value(std::this_thread::get_id());
            }
            return record(ip, data, len, self, user);
        },
        nullptr, 50);
    const uint16_t port = static_cast<uint16_t>(local);
    peer.SendTo("127.0.0.1", port, "1");
    std::future<std::thread::id> loop_thread = tried.get_future();
    ASSERT_EQ(loop_thread.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(loop_thread.get(), socket.receive_thread_id());  // still the first loop's thread
    EXPECT_TRUE(socket.running());
    peer.SendTo("127.0.0.1", port, "2");
    ASSERT_TRUE(loop.WaitForDataCalls(2, 3s));
    EXPECT_TRUE(log.Contains(el::Level::Error, "cannot be started from the socket's own receive loop")) << log.Dump();
    socket.CloseSock();
    EXPECT_TRUE(other.Calls().empty());
}

TEST(SocketUdpReceiveThread, AClosedLoopNeverSeesTheNextSocketsData) {
    UdpPeer peer;
    CallRecorder old_calls;  // outlive the sockets whose threads call them
    for (int round = 0; round < 20; ++round) {
        CallRecorder fresh_calls;
        auto old_socket = std::make_unique<SocketUdp>();
        int local = 0;
        AimAt(*old_socket, peer, &local);
        old_socket->StartSyncRecvCharMsg(old_calls.Callback(), nullptr, 50);
        old_socket->CloseSock();  // its loop may still be running

        SocketUdp fresh;
        int fresh_local = 0;
        AimAt(fresh, peer, &fresh_local);
        fresh.StartSyncRecvCharMsg(fresh_calls.Callback(), nullptr, 50);
        peer.SendTo("127.0.0.1", static_cast<uint16_t>(fresh_local), "fresh");
        ASSERT_TRUE(fresh_calls.WaitForDataCalls(1, 3s));
        old_socket.reset();  // joins
        EXPECT_TRUE(old_calls.DataCalls().empty()) << round;
    }
}

TEST(SocketUdpReceiveThread, DestructorJoinsAndNoCallFollows) {
    CallRecorder recorder;
    UdpPeer peer;
    int local = 0;
    {
        SocketUdp socket;
        AimAt(socket, peer, &local);
        socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50);
        ASSERT_TRUE(recorder.WaitUntil([](const std::vector<RecvCall>& calls) { return !calls.empty(); }, 3s));
    }
    const size_t calls = recorder.Calls().size();
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "late");
    EXPECT_FALSE(recorder.WaitUntil([calls](const std::vector<RecvCall>& c) { return c.size() > calls; }, 200ms));
}

TEST(SocketUdpReceiveThread, DestroyedFromItsOwnCallback) {
    // The loop's copy of the callback holds `token`; it goes when the loop
    // has ended, which the test waits for.
    struct Token {
        std::promise<void> gone;
        ~Token() { gone.set_value(); }
    };
    auto token = std::make_shared<Token>();
    std::future<void> loop_ended = token->gone.get_future();
    std::atomic<bool> deleted{false};
    std::atomic<int> calls_after_delete{0};
    UdpPeer peer;
    auto* socket = new SocketUdp;
    int local = 0;
    AimAt(*socket, peer, &local);
    socket->StartSyncRecvCharMsg(
        [&deleted, &calls_after_delete, token](const char*, const char* data, int&, SocketUdp* self, void*) {
            if (deleted.load()) {
                ++calls_after_delete;
            } else if (data != nullptr) {
                delete self;
                deleted.store(true);
            }
            return false;
        },
        nullptr, 50);
    token.reset();
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "bye");
    peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), "more");  // must not reach the dead object
    ASSERT_EQ(loop_ended.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(calls_after_delete.load(), 0);
}

TEST(SocketUdpReceiveThread, RefusalsAreNoDataAndTheLoopGoesOn) {
    CallRecorder recorder;
    LogCapture log;
    auto camera = std::make_unique<UdpPeer>();
    const uint16_t camera_port = camera->port();
    SocketUdp socket;
    int local = 0;
    int remote = camera_port;
    ASSERT_TRUE(socket.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, 1000));
    socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50);
    camera.reset();
    for (int i = 0; i < 5; ++i) {
        socket.Send("x", 1);  // each draws a port-unreachable
    }
    UdpPeer again("127.0.0.1", camera_port);
    ASSERT_TRUE(again.bound());
    again.SendTo("127.0.0.1", static_cast<uint16_t>(local), "restarted");
    ASSERT_TRUE(recorder.WaitForDataCalls(1, 3s));
    EXPECT_TRUE(socket.running());
    EXPECT_EQ(recorder.DataCalls()[0].data, "restarted");
}

TEST(SocketUdpReceiveThread, ManyDatagramsArriveInOrder) {
    CallRecorder recorder;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50);
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(peer.SendTo("127.0.0.1", static_cast<uint16_t>(local), std::to_string(i) + std::string(i, '.')));
    }
    ASSERT_TRUE(recorder.WaitForDataCalls(kCount, 5s));
    socket.CloseSock();
    const std::vector<RecvCall> data = recorder.DataCalls();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(data[static_cast<size_t>(i)].data, std::to_string(i) + std::string(i, '.'));
    }
}

TEST(SocketUdpReceiveThread, TheBufferSizeIsAParameterOfTheThread) {
    // A stream socket sized for 9000-byte packets takes 8972-byte datagrams
    // whole on any address; one byte more is a failed receive.  A size beyond
    // the largest datagram (65507 bytes) sizes no buffer, of the batch the
    // thread holds, beyond it.
    struct Case {
        size_t buffer_size;
        size_t largest;  // taken whole; one byte more (when a datagram can be that long) is refused
    };
    for (const Case& c : {Case{8972, 8972}, Case{size_t{1} << 40, 65507}}) {
        SCOPED_TRACE(c.buffer_size);
        CallRecorder recorder;
        UdpPeer peer("127.0.0.2");
        SocketUdp socket;
        int local = 0;
        AimAt(socket, peer, &local, "127.0.0.2");
        socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, kLongMs, c.buffer_size);
        const uint16_t port = static_cast<uint16_t>(local);
        const bool longer = c.largest < 65507;
        if (longer) {
            ASSERT_TRUE(peer.SendTo("127.0.0.2", port, std::string(c.largest + 1, 'x')));
        }
        ASSERT_TRUE(peer.SendTo("127.0.0.2", port, std::string(c.largest, 'y')));
        ASSERT_TRUE(recorder.WaitForDataCalls(1, 3s));
        const std::vector<RecvCall> calls = recorder.Calls();
        socket.CloseSock();
        ASSERT_EQ(calls.size(), longer ? 2u : 1u);
        EXPECT_TRUE(!longer || calls[0].null_data);
        EXPECT_EQ(calls.back().data, std::string(c.largest, 'y'));
    }
}

TEST(SocketUdpReceiveThread, GatheringDeliversEveryDatagramInOrderAndWaitsAgainWhenQuiet) {
    CallRecorder recorder;
    UdpPeer peer;
    SocketUdp socket;
    int local = 0;
    AimAt(socket, peer, &local);
    socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50, 0, 250);
    constexpr int kBurst = 300;
    const uint16_t port = static_cast<uint16_t>(local);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kBurst; ++i) {
            ASSERT_TRUE(peer.SendTo("127.0.0.1", port, std::to_string(round * kBurst + i)));
        }
        ASSERT_TRUE(recorder.WaitForDataCalls(static_cast<size_t>((round + 1) * kBurst), 5s));
        // Quiet again: the loop goes back to waiting and its idle calls come.
        const size_t before = recorder.Calls().size();
        ASSERT_TRUE(
            recorder.WaitUntil([&](const std::vector<RecvCall>& calls) { return calls.size() >= before + 2; }, 5000ms));
    }
    socket.CloseSock();
    const std::vector<RecvCall> data = recorder.DataCalls();
    ASSERT_EQ(data.size(), 2u * kBurst);
    for (int i = 0; i < 2 * kBurst; ++i) {
        EXPECT_EQ(data[static_cast<size_t>(i)].data, std::to_string(i));
    }
}

}  // namespace
