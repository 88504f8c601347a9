// The TCP client against a plain listening socket of the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/common/byte_order.h"
#include "api/network/file_msg.h"
#include "api/network/socket_tcp.h"
#include "emulator/md5.h"
#include "tests/network/socket_failure.h"
#include "tests/network/udp_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using zqtest::LogCapture;
using Clock = std::chrono::steady_clock;

// Checks address formatting and the client's connect, send, receive and file upload, with both
// ends of a loopback connection played in one process. A Listener takes a port from the system,
// and the function given to Serve acts as the peer on its own thread while the test body drives
// SocketTcp and checks return codes, log lines and elapsed time. Atomics, futures and captured
// references carry state between the two threads, so what a peer uses has to outlive it, and its
// results are read after Join or through a future. Waits on the peer side are bounded, so its
// thread ends even when the client stays silent.
long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A listening socket on 127.0.0.1; Serve runs `peer` on the accepted
// connection in a thread of its own.
class Listener {
public:
    // The socket listens before the constructor returns, so a client can connect even if the Serve
    // thread has not reached accept yet: the system completes the handshake and queues the
    // connection.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system pick a free port, which keeps tests from colliding on a fixed
        // number.
        sockaddr_in local = zqtest::Address("127.0.0.1", 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(fd_, 4);
        // The port the system picked is known only after the bind, so it is read back here and
        // turned from network to host byte order.
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    // The join comes before the close because the thread polls and accepts on fd_. Destroying a
    // std::thread that is still joinable would also end the process. Without a Serve there is
    // nothing to join.
    ~Listener() {
        if (server_.joinable()) {
            server_.join();
        }
        ::close(fd_);
    }
    int port() const { return port_; }

    // Serves a single connection. A second call needs a Join in between, since assigning over a
    // joinable std::thread terminates the process.
    void Serve(std::function<void(int)> peer) {
        server_ = std::thread([this, peer = std::move(peer)] {
            pollfd waiter{fd_, POLLIN, 0};
            // If no client arrives within five seconds the thread returns without calling the
            // peer, so a failed connect cannot block the join for good.
            if (::poll(&waiter, 1, 5000) != 1) {
                return;
            }
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection >= 0) {
                // The connection is closed as soon as the peer returns, so a peer hangs up by
                // returning and must not close the descriptor itself.
                peer(connection);
                ::close(connection);
            }
        });
    }
    // Once this returns, the peer has finished and its connection is closed. The destructor may
    // still follow, because a joined thread is no longer joinable.
    void Join() {
        if (server_.joinable()) {
            server_.join();
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread server_;
};

// Does one receive, so the result may be shorter than what the other end sent. Silence for
// limit_ms, a closed connection and an error all give an empty string, and callers cannot tell
// them apart.
std::string ReadSome(int fd, size_t most = 4096, int limit_ms = 3000) {
    pollfd waiter{fd, POLLIN, 0};
    if (::poll(&waiter, 1, limit_ms) != 1) {
        return std::string();
    }
    std::string data(most, '\0');
    const ssize_t n = ::recv(fd, &data[0], most, 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

// Loops because send may take just part of the data. An error ends the write silently, and the
// test notices by what the client then receives.
void WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Waits until the peer closes its end (bounded).
void WaitForClose(int fd) {
    // With a silent client this is 100 waits of 50 ms, about five seconds, after which the peer
    // gives up.
    for (int i = 0; i < 100; ++i) {
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, 50) == 1) {
            char byte;
            // Data that still arrives is thrown away a byte at a time; 0 means the other end
            // closed, and a negative result ends the wait too.
            if (::recv(fd, &byte, 1, 0) <= 0) {
                return;
            }
        }
    }
}

// Connects from a local port of the system's choice. The ports are passed as variables because
// InitWithBindConn writes the ones it really used back into them.
bool ConnectTo(SocketTcp& socket, const Listener& listener, int timeout_ms = 1000) {
    int local = 0;
    int remote = listener.port();
    return socket.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, timeout_ms);
}

TEST(SockAddrToString, FormatsByFamily) {
    const sockaddr_in v4 = zqtest::Address("192.168.1.10", 9900);
    EXPECT_EQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&v4), true), "192.168.1.10:9900");
    EXPECT_EQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&v4), false), "192.168.1.10");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    // IPv6 addresses get no brackets, so the port simply follows the last colon.
    EXPECT_EQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&v6), true), "fe80::1:80");
    // A family other than IPv4 and IPv6, like a null pointer, yields an empty string rather than
    // an error.
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&other), true), "");
    EXPECT_EQ(SockAddrToString(nullptr, true), "");
}

TEST(SocketTcpConnect, LocalPortChosenAndTimeOutDefaults) {
    Listener listener;
    listener.Serve([](int connection) { WaitForClose(connection); });
    LogCapture log;
    SocketTcp socket;
    int local = 0;
    int remote = listener.port();
    // The time-out of 0 is the case under test: it must turn into the default of 1000 ms that the
    // socket options show below.
    ASSERT_TRUE(socket.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, 0));
    EXPECT_TRUE(socket.connected());
    EXPECT_GT(local, 0);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "round bind tcp localport:" + std::to_string(local)));
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&bound), &size);
    // The port reported to the caller must be the one the system really bound, not merely some
    // positive number.
    EXPECT_EQ(ntohs(bound.sin_port), local);
    timeval timeout{};
    size = sizeof timeout;
    ::getsockopt(socket.handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &size);
    // One second and 0 microseconds give 1 * 1000 + 0 = 1000. The margin of 10 ms allows for the
    // system rounding the time-out to its clock ticks.
    EXPECT_NEAR(timeout.tv_sec * 1000 + timeout.tv_usec / 1000, 1000, 10);
    ::getsockopt(socket.handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &size);
    EXPECT_NEAR(timeout.tv_sec * 1000 + timeout.tv_usec / 1000, 1000, 10);
}

TEST(SocketTcpConnect, SendBufferGrowsByOneHundredTwentyEightEachTime) {
    Listener listener;
    listener.Serve([](int connection) { WaitForClose(connection); });
    SocketTcp socket;
    ASSERT_TRUE(ConnectTo(socket, listener));
    // The expected lines are logged at Info level, so that level is switched on for this test. The
    // setting is global to the loggers, which is why the end of the test switches it off again.
    el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "true");
    for (int round = 0; round < 3; ++round) {
        // A fresh capture per round, so a line from an earlier round cannot satisfy this one.
        LogCapture log;
        // The size is read anew each round, because the system may grant a different size than the
        // one asked for.
        int before = 0;
        socklen_t size = sizeof before;
        ::getsockopt(socket.handle(), SOL_SOCKET, SO_SNDBUF, &before, &size);
        socket.SetSock(500);
        // A shift by 7 multiplies by 128: 16384 becomes 2097152. The shift is done in 64 bits
        // because 16777216 already gives 2147483648, one more than an int holds, and the result is
        // then capped at INT32_MAX.
        const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(before) << 7, INT32_MAX);
        EXPECT_TRUE(log.Contains(el::Level::Info, "setsockopt(SO_SNDBUF) socket_SendBuf=" + std::to_string(wanted)))
            << log.Dump();
    }
    el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "false");
}

TEST(SocketTcpConnect, FailuresLeaveNoSocket) {
    struct Case {
        const char* name;
        const char* local_ip;
        bool refuse;  // connect to a port nobody listens on
        std::vector<std::string> lines;
    };
    int closed_port = 0;
    {
        // Takes a free port and gives it up at the end of the block, so a connect to it is
        // refused.
        Listener gone;
        closed_port = gone.port();
    }
    const std::string closed = std::to_string(closed_port);
    const Case cases[] = {
        {"not a local address",
         "203.0.113.254",
         false,
         {"bind localip failed, errno=" + std::to_string(EADDRNOTAVAIL),
          "SOCKET: BindSock error, local ip 203.0.113.254 local port: 0"}},
        {"not an address",
         "local",
         false,
         {"bind localip failed, errno=" + std::to_string(EINVAL),
          "SOCKET: BindSock error, local ip local local port: 0"}},
        {"refused",
         "127.0.0.1",
         true,
         {"Failed to connect to remote 127.0.0.1:" + closed + ", errno=" + std::to_string(ECONNREFUSED),
          "SOCKET: Connect error, remote ip 127.0.0.1 remote port: " + closed}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SocketTcp socket;
        int local = 0;
        // The two bind cases are expected to fail before any connect, so port 9 just has to be
        // nonzero.
        int remote = c.refuse ? closed_port : 9;
        EXPECT_FALSE(socket.InitWithBindConn(c.local_ip, "127.0.0.1", local, remote, 500)) << c.name;
        // A failed connect must leave the handle at -1 whichever step failed, with no descriptor
        // left behind.
        EXPECT_EQ(socket.handle(), -1) << c.name;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log.Contains(el::Level::Error, line)) << c.name << ": " << line << "\n" << log.Dump();
        }
    }
}

TEST(SocketTcpConnect, NoSocketFromTheSystemFailsAtOnce) {
    Listener listener;
    LogCapture log;
    SocketTcp socket;
    int local = 0;
    int remote = listener.port();
    // Starts as true so that the false checked below can only come from the call.
    bool connected = true;
    {
        // Sockets are refused just inside this block, so the checks after it run under normal
        // conditions again.
        zqtest::RefuseSockets refuse;
        connected = socket.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, 500);
    }
    EXPECT_FALSE(connected);
    EXPECT_EQ(socket.handle(), -1);
    EXPECT_FALSE(socket.connected());
    // The space after the number keeps a longer error number that begins with the same digits from
    // matching.
    EXPECT_TRUE(log.Contains(el::Level::Error, "create tcp socket failed, errno=" + std::to_string(EMFILE) + " "))
        << log.Dump();
    // The attempt must stop at the failed socket call: no option is set and no bind is tried on a
    // descriptor of -1.
    EXPECT_EQ(log.Count(el::Level::Error, "setsockopt"), 0) << log.Dump();
    EXPECT_EQ(log.Count(el::Level::Error, "bind localip failed"), 0) << log.Dump();
}

TEST(SocketTcpConnect, RemotePortZeroMeans9900) {
    // In a namespace of its own, where surely nothing listens on 9900.
    zqtest::RunInNetLab([](zqtest::NetLab&) {
        LogCapture log;
        SocketTcp socket;
        int local = 0;
        int remote = 0;
        EXPECT_FALSE(socket.InitWithBindConn("127.0.0.1", "127.0.0.1", local, remote, 500));
        // The default port is written back to the caller's variable, not just used inside the
        // call.
        EXPECT_EQ(remote, 9900);
        EXPECT_TRUE(log.Contains(el::Level::Error, "Failed to connect to remote 127.0.0.1:9900, errno=")) << log.Dump();
    });
}

TEST(SocketTcpExchange, ArgumentChecks) {
    LogCapture log;
    SocketTcp socket;
    std::string reply = "kept";
    char buffer[4];
    // The socket is never connected in this test. Bad arguments are reported ahead of the missing
    // connection, so the same call gives a different error once its arguments are valid.
    EXPECT_FALSE(socket.Send(nullptr, 3));
    EXPECT_FALSE(socket.Send("abc", 0));
    EXPECT_EQ(log.Count(el::Level::Error, "msg is NULL or msg len <= 0"), 2);
    EXPECT_FALSE(socket.Send("abc", 3));
    EXPECT_TRUE(log.Contains(el::Level::Error, "not connect before Send"));
    EXPECT_EQ(socket.DoRequest(nullptr, 3, 100, reply), -1);
    EXPECT_EQ(socket.DoRequest("abc", -1, 100, reply), -1);
    EXPECT_TRUE(log.Contains(el::Level::Error, "sent failed, input param illegal, dlen=-1 when DoRequest"));
    // With valid arguments the missing connection shows: -2, where the illegal arguments above
    // gave -1.
    EXPECT_EQ(socket.DoRequest("abc", 3, 100, reply), -2);
    EXPECT_TRUE(log.Contains(el::Level::Error, " , dlen=3 when DoRequest"));
    EXPECT_EQ(socket.RecvBuff(nullptr, 4, 100, true), -1);
    EXPECT_EQ(socket.RecvBuff(buffer, 0, 100, true), -1);
    EXPECT_TRUE(log.Contains(el::Level::Error, "recvbuff failed, input param illegal, len=0 when RecvBuff"));
    // None of the failed requests may touch the caller's reply.
    EXPECT_EQ(reply, "kept");
}

TEST(SocketTcpExchange, RequestTakesOneReceiveOfAtMost1024Bytes) {
    const std::string big(1500, 'B');
    Listener listener;  // joins its peer before what the peer uses goes
    listener.Serve([&big](int connection) {
        if (ReadSome(connection) == "ping") {
            // The length 5 is given explicitly because the text holds a zero byte. The reply must
            // keep it, which shows that the client goes by the received count and not by string
            // length.
            WriteAll(connection, std::string("po\0ng", 5));
        }
        if (ReadSome(connection) == "big") {
            WriteAll(connection, big);
        }
        WaitForClose(connection);
    });
    SocketTcp socket;
    ASSERT_TRUE(ConnectTo(socket, listener));
    // The old content must be replaced by the reply, not extended.
    std::string reply = "old";
    ASSERT_EQ(socket.DoRequest("ping", 4, 1000, reply), 0);
    EXPECT_EQ(reply, std::string("po\0ng", 5));
    ASSERT_EQ(socket.DoRequest("big", 3, 1000, reply), 0);
    // TCP may hand over fewer bytes than were sent, so the test accepts 1 to 1024. A reply of 1024
    // leaves 1500 - 1024 = 476 bytes for the read below.
    EXPECT_GE(reply.size(), 1u);
    EXPECT_LE(reply.size(), 1024u);
    // The rest stays in the socket for the next read.
    std::string rest(big.size() - reply.size(), '\0');
    ASSERT_EQ(socket.RecvBuff(&rest[0], static_cast<int>(rest.size()), 1000, true), 0);
    EXPECT_EQ(reply + rest, big);
}

TEST(SocketTcpExchange, PeerClosedOrSilentGivesMinusThree) {
    struct Case {
        const char* name;
        bool close;
        const char* line;
        long min_ms;
    };
    const Case cases[] = {
        {"closed", true, "tcp socket server closed", 0},
        {"silent", false, "recv timeout when DoRequest", 290},
    };
    for (const Case& c : cases) {
        // Declared ahead of the listener, so the future is still alive while the peer thread waits
        // on it.
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        Listener listener;
        listener.Serve([&c, &finished](int connection) {
            // The request is read before closing, since closing with unread data can reset the
            // connection instead of ending it in order.
            ReadSome(connection);
            if (!c.close) {
                // Keeps the connection open without answering until the test has its result, so
                // the client meets silence and not a close.
                finished.wait_for(5s);
            }
        });
        LogCapture log;
        SocketTcp socket;
        ASSERT_TRUE(ConnectTo(socket, listener, 300));
        std::string reply;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(socket.DoRequest("q", 1, 300, reply), -3) << c.name;
        // The silent case allows 290 ms for a time-out of 300, a small margin for timer rounding.
        EXPECT_GE(Ms(Clock::now() - start), c.min_ms) << c.name;
        EXPECT_LT(Ms(Clock::now() - start), 3000) << c.name;
        EXPECT_TRUE(log.Contains(el::Level::Error, c.line)) << c.name << "\n" << log.Dump();
        // Releases the silent peer before the join, which would otherwise last until the peer's
        // own five seconds are over.
        done.set_value();
        listener.Join();
    }
}

// The time-out bounds the whole read: a peer that trickles bytes, or a
// socket whose own receive time-out is far longer, cannot stretch it.
TEST(SocketTcpExchange, OneDeadlinePerRead) {
    struct Case {
        const char* name;
        bool trickle;  // one byte every 100 ms, else silence
        bool request;  // DoRequest, else RecvBuff of 60 bytes
        const char* line;
    };
    const Case cases[] = {
        {"trickling peer, RecvBuff", true, false, "recv timeout when RecvBuff"},
        {"silent peer, RecvBuff", false, false, "recv timeout when RecvBuff"},
        {"silent peer, DoRequest", false, true, "recv timeout when DoRequest"},
    };
    for (const Case& c : cases) {
        std::atomic<bool> done{false};
        Listener listener;
        listener.Serve([&c, &done](int connection) {
            // Runs for about six seconds at most, 600 steps of 10 ms, and stops early once the
            // test has its result.
            for (int i = 0; i < 600 && !done.load(); ++i) {
                // One byte every tenth step is one per 100 ms, so a 500 ms read sees about five of
                // its 60 bytes. A time-out restarted by each byte would never expire here.
                if (c.trickle && i % 10 == 0) {
                    WriteAll(connection, "t");
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        LogCapture log;
        SocketTcp socket;
        ASSERT_TRUE(ConnectTo(socket, listener, 60000)) << c.name;  // the socket's own time-out: a minute
        const Clock::time_point start = Clock::now();
        int rc = 0;
        if (c.request) {
            std::string reply;
            rc = socket.DoRequest("q", 1, 300, reply);
        } else {
            char buffer[60] = {};
            rc = socket.RecvBuff(buffer, sizeof buffer, 500, true);
        }
        const long took = Ms(Clock::now() - start);
        done.store(true);
        EXPECT_EQ(rc, -3) << c.name;
        // A peer that gives up and closes also leads to -3, so the log line is what proves that
        // the deadline ended the read.
        EXPECT_TRUE(log.Contains(el::Level::Error, c.line)) << c.name << "\n" << log.Dump();
        EXPECT_LT(took, 30000) << c.name << ": far below the socket's minute";
        listener.Join();
    }
}

TEST(SocketTcpExchange, RecvBuffAllOrFirstData) {
    std::promise<void> go;
    std::future<void> next = go.get_future();
    Listener listener;
    listener.Serve([&next](int connection) {
        WriteAll(connection, "ab");
        // Holds the rest back until the first read is checked, so that read cannot see more than
        // "ab".
        next.wait_for(5s);
        // In pieces: an all-receive gathers them.
        WriteAll(connection, "cd");
        WriteAll(connection, "ef");
        WriteAll(connection, "gh");
        WriteAll(connection, "x");  // then the peer closes in the middle of the next buffer
    });
    SocketTcp socket;
    ASSERT_TRUE(ConnectTo(socket, listener));
    char buffer[8] = {};
    ASSERT_EQ(socket.RecvBuff(buffer, 8, 1000, false), 0);  // fewer than 8 bytes, still 0
    EXPECT_EQ(std::string(buffer, 2), "ab");
    go.set_value();
    char all[6] = {};
    ASSERT_EQ(socket.RecvBuff(all, 6, 2000, true), 0);
    // The read stops at exactly six bytes; the "x" sent behind them stays in the socket for the
    // next call.
    EXPECT_EQ(std::string(all, 6), "cdefgh");
    char cut[4] = {};
    LogCapture log;
    EXPECT_EQ(socket.RecvBuff(cut, 4, 2000, true), -3);
    // Bytes that arrived before the close are left in the buffer even though the call fails.
    EXPECT_EQ(cut[0], 'x');
    EXPECT_TRUE(log.Contains(el::Level::Error, "tcp socket server closed"));
}

TEST(SocketTcpExchange, SendingToAClosedPeerNeitherKillsNorSucceeds) {
    Listener listener;
    listener.Serve([](int) {});  // accepts and closes at once
    SocketTcp socket;
    ASSERT_TRUE(ConnectTo(socket, listener));
    // After the join the peer's end is surely closed, so the sends below cannot race with it.
    listener.Join();
    const std::string chunk(64 * 1024, 'c');
    bool failed = false;
    // The first sends may still succeed, because the system takes data into its buffer before the
    // peer's reset comes back. Up to 200 chunks of 64 KiB, 12.5 MiB in all, give the failure time
    // to show.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !socket.Send(chunk.data(), static_cast<int>(chunk.size()));
    }
    EXPECT_TRUE(failed);  // and no SIGPIPE ended the process
}

TEST(SocketTcpExchange, LargeBufferIsSentWhole) {
    // The odd 17 bytes leave a remainder after any split into round blocks, so a lost tail would
    // show in the total.
    const std::string payload(3 * 1024 * 1024 + 17, 'p');
    std::promise<size_t> received;
    Listener listener;
    listener.Serve([&payload, &received](int connection) {
        size_t total = 0;
        std::string chunk;
        // An empty read, after a close or three seconds of silence, ends the loop, so the total is
        // reported even when the send fell short.
        while (total < payload.size() && !(chunk = ReadSome(connection, 1 << 16)).empty()) {
            total += chunk.size();
        }
        received.set_value(total);
    });
    SocketTcp socket;
    ASSERT_TRUE(ConnectTo(socket, listener, 3000));
    EXPECT_TRUE(socket.Send(payload.data(), static_cast<int>(payload.size())));
    auto total = received.get_future();
    // Checked before get, which would block without limit if the total never came.
    ASSERT_EQ(total.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(total.get(), payload.size());
}

TEST(SocketTcpExchange, ASendThatCannotFinishInItsTimeOutFails) {
    std::promise<void> release;
    std::future<void> released = release.get_future();
    Listener listener;
    listener.Serve([&released](int) { released.wait_for(10s); });  // reads nothing
    SocketTcp socket;
    ASSERT_TRUE(ConnectTo(socket, listener, 300));
    // Far more than both ends' buffers hold: the send stops part-way at its time-out.
    const std::string flood(64 * 1024 * 1024, 'f');
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(socket.Send(flood.data(), static_cast<int>(flood.size())));
    // Generous against the 300 ms time-out, yet well below the ten seconds for which the peer
    // holds the connection.
    EXPECT_LT(Ms(Clock::now() - start), 5000);
    // Wakes the peer, so the listener's destructor does not have to wait out those ten seconds.
    release.set_value();
}

// The time-out bounds the whole send as it bounds a read: a peer that takes
// a little within each of the socket's waits cannot stretch it.
TEST(SocketTcpExchange, ATricklingReaderCannotStretchASendPastItsTimeOut) {
    std::atomic<bool> done{false};
    Listener listener;
    listener.Serve([&done](int connection) {
        // 16 KiB every 20 ms, for at most ten seconds.
        for (int i = 0; i < 500 && !done.load(); ++i) {
            // At most 16 KiB per round makes 500 rounds come to about 7.8 MiB, far less than the
            // 32 MiB sent. The send therefore cannot finish, however long it keeps going.
            ReadSome(connection, 16 * 1024, 20);
            std::this_thread::sleep_for(20ms);
        }
    });
    SocketTcp socket;
    ASSERT_TRUE(ConnectTo(socket, listener, 300));
    // Small buffers on this end, so each of the socket's waits ends with
    // what the peer took meanwhile.
    const int small = 32 * 1024;
    ASSERT_EQ(::setsockopt(socket.handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string flood(32 * 1024 * 1024, 'f');
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(socket.Send(flood.data(), static_cast<int>(flood.size())));
    const long took = Ms(Clock::now() - start);
    // Set before the checks so that the peer stops at its next round.
    done.store(true);
    EXPECT_LT(took, 4000) << "the peer trickles for ten seconds";
    listener.Join();
}

// ---- an upload whose file changes once it is announced -------------------------

// Reads exactly `size` bytes (false at the end of the stream or after
// `limit_ms` of silence).
bool ReadExactly(int fd, uint8_t* out, size_t size, int limit_ms = 3000) {
    size_t done = 0;
    while (done < size) {
        pollfd waiter{fd, POLLIN, 0};
        // The limit covers each wait on its own and starts again after received data; it does not
        // bound the whole read.
        if (::poll(&waiter, 1, limit_ms) != 1) {
            return false;
        }
        // Asks for no more than is still missing, so the bytes of a following message stay in the
        // socket.
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The answer carries the request id, type and index of the message it belongs to. Its bytes are
// copied by length, since the fields contain zero bytes.
void Answer(int fd, uint32_t reqid, uint32_t type, uint32_t index) {
    uint8_t rsp[kFileMsgRspSize];
    BuildFileMsgRsp(rsp, reqid, type, index, 0);
    WriteAll(fd, std::string(reinterpret_cast<const char*>(rsp), sizeof rsp));
}

// What a camera that accepts every message received of one upload.
struct UploadSeen {
    // The fields are filled on the listener's thread without a lock, so the test has to join the
    // listener before reading them.
    uint64_t announced_length = 0;
    std::string announced_md5;
    std::vector<uint8_t> data;
    bool ended = false;
};

// Takes the upload's begin, runs `meanwhile` before answering it, then
// answers every data message and the end.
void TakeUpload(int fd, const std::function<void()>& meanwhile, UploadSeen& seen) {
    uint8_t begin[kFileMsgBeginSize];
    if (!ReadExactly(fd, begin, sizeof begin)) {
        return;
    }
    const uint32_t reqid = FQAPI::ReadLe32(begin);
    // The begin message holds the request id at offset 0, the 64-bit file length at 16 and the MD5
    // text at 24.
    seen.announced_length = FQAPI::ReadLe64(begin + 16);
    const char* md5 = reinterpret_cast<const char*>(begin + 24);
    // The length is bounded by the field size because the text may fill the field with no zero
    // byte behind it.
    seen.announced_md5.assign(md5, ::strnlen(md5, kFileMsgMd5Field));
    // The file changes at this point, when it has been announced but the client has not yet been
    // answered.
    meanwhile();
    Answer(fd, reqid, kFileMsgBegin, 0);
    // Bounds the number of messages, so a client that never sends its end cannot keep the peer
    // busy forever.
    for (int messages = 0; messages < 16; ++messages) {
        uint8_t header[kFileMsgHeaderSize];
        if (!ReadExactly(fd, header, sizeof header)) {
            return;
        }
        const FileMsgHeader parsed = ParseFileMsgHeader(header);
        if (parsed.type == kFileMsgEnd) {
            seen.ended = true;
            Answer(fd, reqid, kFileMsgEnd, 0);
            return;
        }
        uint8_t length[4];
        // A length word follows the header of a data message. Any other type makes the peer
        // return, which closes the connection on the client.
        if (parsed.type != kFileMsgData || !ReadExactly(fd, length, sizeof length)) {
            return;
        }
        const size_t size = FQAPI::ReadLe32(length);
        const size_t at = seen.data.size();
        seen.data.resize(at + size);
        if (size > kFileChunk || !ReadExactly(fd, seen.data.data() + at, size)) {
            return;
        }
        Answer(fd, reqid, kFileMsgData, parsed.index);
    }
}

// Rewrites an existing file in place, so a reader that already has it open sees the new content.
void WriteBytes(const char* path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file is hashed and read through one open: replaced, cut short or
// grown once its begin went out, what the camera gets is what the begin
// announced, or the upload fails without its end.
TEST(SocketTcpFileUpload, AFileThatChangesOnceAnnouncedSendsWhatWasHashedOrFails) {
    const std::vector<uint8_t> original(3000, 0x11);
    const std::string original_md5 = zqemu::Md5Hex(original.data(), original.size());
    // "grown" rewrites the file with 4000 bytes of the same value, so its first 3000 still match
    // the announced hash and the upload succeeds. "cut short" leaves 1000 of the announced 3000,
    // and the upload must fail with -7.
    const struct {
        const char* name;
        std::function<void()> change;
        int rc;
        bool ended;
    } cases[] = {
        {"replaced",
         [] {
             WriteBytes("next.bin", std::vector<uint8_t>(3000, 0x22));
             // The rename gives the name to a different file, while a descriptor opened earlier
             // keeps reading the old one. Reopening by name would send the 0x22 bytes.
             ASSERT_EQ(std::rename("next.bin", "up.bin"), 0);
         },
         0, true},
        {"grown", [] { WriteBytes("up.bin", std::vector<uint8_t>(4000, 0x11)); }, 0, true},
        {"cut short", [] { ASSERT_EQ(::truncate("up.bin", 1000), 0); }, -7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the original content, which the case before may have changed.
        WriteBytes("up.bin", original);
        Listener listener;
        UploadSeen seen;
        listener.Serve([&](int fd) { TakeUpload(fd, c.change, seen); });
        {
            SocketTcp socket;
            ASSERT_TRUE(ConnectTo(socket, listener));
            EXPECT_EQ(socket.SendFile("up.bin", 2, 0), c.rc);
        }
        // Waits for the peer to finish, since it may still be writing to seen after SendFile has
        // returned.
        listener.Join();
        EXPECT_EQ(seen.announced_length, original.size());
        EXPECT_EQ(seen.announced_md5, original_md5);
        EXPECT_EQ(seen.ended, c.ended);
        if (c.ended) {
            EXPECT_EQ(seen.data, original);
        } else {
            // Not even the 1000 bytes that are still in the file may reach the camera as data.
            EXPECT_TRUE(seen.data.empty());
        }
    }
}

}  // namespace
