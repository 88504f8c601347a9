// The command channel of the second family against the emulated camera on
// loopback: the bytes of each command, status replies, data blocks, the
// receive time-outs and the texts of every failure.  Each test holds the
// admission lease while it drives the channel, so no heartbeat probe runs
// between its exchanges.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "include/zq_camera_api.h"
#include "tests/support/log_capture.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::InterfaceTovrik;
using zqemu_test::Bytes;

class TovrikChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // Info lines too.  Set before the open: the log's set-up must not
        // change while the heartbeat thread logs.
        FqSetInfoOutput(0, false, "", 0);
        ASSERT_EQ(camera_.Open(device_), ZQ_SUCCESS);
    }
    // The emulator's record of the commands with `code`.
    std::vector<zqemu::SecondCommandRecord> Commands(int code) {
        std::vector<zqemu::SecondCommandRecord> found;
        for (const auto& command : camera_.Channel().commands) {
            if (command.code == code) {
                found.push_back(command);
            }
        }
        return found;
    }
    void Knobs(const std::function<void(zqemu::SecondChannelKnobs&)>& edit) {
        camera_.Camera().EditKnobs([&](zqemu::Knobs& k) { edit(k.second_channel); });
    }
    void Block(int code, const Bytes& bytes) {
        camera_.Camera().EditSecondChannel([&](zqemu::SecondChannelState& s) {
            s.blocks[code] = {zqemu::SecondBlock::Form::kDirect, bytes};
        });
    }

    // Installed before the open starts the heartbeat thread and removed
    // after the device has ended: the log's callbacks must not change while
    // that thread logs.  A test's own capture then only shares it.
    zqtest::LogCapture capture_;
    zqtest::OneSecondCamera camera_;
    InterfaceTovrik device_;
};

TEST_F(TovrikChannel, CommandBytesAndTheLastCommand) {
    std::unique_lock<std::mutex> lease;
    ASSERT_EQ(device_.Admit(0, lease), ZQ_SUCCESS);
    const struct {
        int code;
        Bytes bytes;
    } cases[] = {{9, {'9'}}, {4002, {0xA2, 0x0F}}, {11008, {0x00, 0x2B}}, {13104, {0x30, 0x33}}, {5168, {0x30, 0x14}}};
    for (const auto& c : cases) {
        ASSERT_EQ(device_.SendCmd(c.code), ZQ_SUCCESS) << c.code;
        ASSERT_EQ(device_.RevCmd(), ZQ_SUCCESS) << c.code;
        ASSERT_TRUE(
            camera_.WaitChannel([&](const zqemu::SecondChannelState& s) { return s.CountCommands(c.code) == 1; }));
        EXPECT_EQ(Commands(c.code).at(0).bytes, c.bytes) << c.code;
        EXPECT_EQ(device_.LastCommandCode(), c.code);
    }
    // NULL leaves the last command as it was; it is the single byte "0".
    ASSERT_EQ(device_.SendCmd(9), ZQ_SUCCESS);
    ASSERT_EQ(device_.RevCmd(), ZQ_SUCCESS);
    ASSERT_EQ(device_.SendCmd(0), ZQ_SUCCESS);
    EXPECT_EQ(device_.LastCommandCode(), 9);
    ASSERT_TRUE(camera_.WaitChannel([](const zqemu::SecondChannelState& s) { return s.probes == 1; }));
    EXPECT_EQ(Commands(0).at(0).bytes, Bytes{'0'});

    // SET_DATE: "V", its status, then 64 bytes of local time.
    ASSERT_EQ(device_.SendCmd(38), ZQ_SUCCESS);
    ASSERT_EQ(device_.RevCmdLongTime(device_.LongCommandTimeoutMs()), ZQ_SUCCESS);
    const auto payload = FQAPI::BuildTovrikDatePayload(InterfaceTovrik::GetCurrentTime());
    ASSERT_EQ(device_.SendData(payload.data(), static_cast<long>(payload.size())), ZQ_SUCCESS);
    ASSERT_TRUE(camera_.WaitChannel([](const zqemu::SecondChannelState& s) { return s.dates.size() == 1; }));
    EXPECT_EQ(Commands(38).at(0).bytes, Bytes{'V'});
    EXPECT_TRUE(std::regex_match(camera_.Channel().dates.at(0), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
        << camera_.Channel().dates.at(0);
    EXPECT_EQ(Commands(38).at(0).payload.size(), 64u);

    // A payload of no bytes sends nothing.
    const size_t before = camera_.Channel().commands.size();
    EXPECT_EQ(device_.SendData("x", 0), ZQ_SUCCESS);
    ASSERT_EQ(device_.SendCmd(9), ZQ_SUCCESS);
    ASSERT_EQ(device_.RevCmd(), ZQ_SUCCESS);
    ASSERT_TRUE(
        camera_.WaitChannel([&](const zqemu::SecondChannelState& s) { return s.commands.size() == before + 1; }));
    EXPECT_EQ(camera_.Channel().commands.back().code, 9);
    EXPECT_FALSE(device_.ProbeRequested());
}

TEST_F(TovrikChannel, StatusReplies) {
    const struct {
        int code;
        std::string reply;
        ZQ_STATE result;
        std::string error_text;
    } cases[] = {
        {5901, "0", ZQ_SUCCESS, ""},
        {5902, "00", ZQ_E_DEVICE_ERROR, "00"},
        {5903, "1", ZQ_E_DEVICE_ERROR, "1"},
        {5904, "0 x", ZQ_E_DEVICE_ERROR, "0 x"},
        {5905, std::string("0\0more", 6), ZQ_SUCCESS, ""},
        {5906, "bad\nERROR forged line", ZQ_E_DEVICE_ERROR, "bad\nERROR forged line"},
    };
    Knobs([&](zqemu::SecondChannelKnobs& k) {
        for (const auto& c : cases) {
            k.status_for[c.code] = c.reply;
        }
    });
    zqtest::LogCapture log;
    std::unique_lock<std::mutex> lease;
    ASSERT_EQ(device_.Admit(0, lease), ZQ_SUCCESS);
    for (const auto& c : cases) {
        ASSERT_EQ(device_.SendCmd(c.code), ZQ_SUCCESS);
        EXPECT_EQ(device_.RevCmd(), c.result) << c.code;
        if (c.result != ZQ_SUCCESS) {
            EXPECT_EQ(device_.GetLastError(), c.error_text) << c.code;
        }
        EXPECT_FALSE(device_.ProbeRequested()) << "a camera's refusal asks for no probe";
    }
    // The camera's text reaches the log escaped: no line of its own.
    EXPECT_TRUE(log.ContainsText("Device: bad\\x0aERROR forged line")) << log.Dump();
    EXPECT_FALSE(log.ContainsText("Device: bad\n"));

    // A reply that fills the whole receive: logged, the rest drained, its
    // first 1023 bytes judged; the next exchange is clean.
    Knobs([](zqemu::SecondChannelKnobs& k) { k.status_for[5910] = std::string(1500, 'e'); });
    ASSERT_EQ(device_.SendCmd(5910), ZQ_SUCCESS);
    EXPECT_EQ(device_.RevCmd(), ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(device_.GetLastError(), std::string(1023, 'e'));
    EXPECT_TRUE(log.Contains(el::Level::Error, device_.DeviceName() + "receive size 1024")) << log.Dump();
    EXPECT_TRUE(log.ContainsText("clean buffer recv num 476")) << log.Dump();
    ASSERT_EQ(device_.SendCmd(5901), ZQ_SUCCESS);
    EXPECT_EQ(device_.RevCmd(), ZQ_SUCCESS);
}

TEST_F(TovrikChannel, ReceiveTimeOuts) {
    Knobs([](zqemu::SecondChannelKnobs& k) { k.no_reply_for = {1011, 5003}; });
    std::unique_lock<std::mutex> lease;
    ASSERT_EQ(device_.Admit(0, lease), ZQ_SUCCESS);
    ASSERT_EQ(device_.SendCmd(1011), ZQ_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_.RevCmd(), ZQ_E_NETWORK_ERROR);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms) << "one receive time-out of 1500 ms";
    const std::string name = GetFeatureString(1011);
    EXPECT_TRUE(std::regex_match(device_.GetLastError(),
                                 std::regex("Receive State " + name + R"( errno\[110\] TIME OUT \d+ms)")))
        << device_.GetLastError();
    EXPECT_TRUE(device_.ProbeRequested());

    ASSERT_EQ(device_.SendCmd(5003), ZQ_SUCCESS);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_.RevCmdLongTime(device_.LongCommandTimeoutMs()), ZQ_E_NETWORK_ERROR);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4000ms) << "receive time-outs until 4000 ms have passed";
    EXPECT_TRUE(std::regex_match(
        device_.GetLastError(),
        std::regex(std::string("Receive State Long ") + GetFeatureString(5003) + R"( errno\[110\] TIME OUT \d+ ms)")))
        << device_.GetLastError();
}

// A camera that trickles a block, a byte every 30 ms (6 s for all of it):
// the block's one deadline ends the read after 4500 ms, however often a
// byte comes, and the channel is out of step (the rest is still on its way).
TEST_F(TovrikChannel, ATrickledBlockHasOneDeadline) {
    Block(34, Bytes(200, 'x'));
    Knobs([](zqemu::SecondChannelKnobs& k) { k.trickle = 30ms; });
    std::unique_lock<std::mutex> lease;
    ASSERT_EQ(device_.Admit(0, lease), ZQ_SUCCESS);
    char buffer[200];
    ASSERT_EQ(device_.SendCmd(34), ZQ_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_.RevData(buffer, sizeof(buffer), 4500), ZQ_E_NETWORK_ERROR);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 5500ms) << "the limit is for the whole block";
    EXPECT_TRUE(
        std::regex_match(device_.GetLastError(), std::regex(R"(Receive Data GET_TEMP errno\[110\] TIME OUT \d+ms)")))
        << device_.GetLastError();
    EXPECT_TRUE(device_.OutOfStep());
    EXPECT_TRUE(device_.SocketValid());
}

TEST_F(TovrikChannel, DataBlocks) {
    Block(34, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    Block(4001, Bytes{'1', '.', '1', '.', '8', '#', '2'});
    Block(31, Bytes(1500, 'k'));
    Knobs([](zqemu::SecondChannelKnobs& k) {
        k.split_writes = 3;
        k.split_pause = 30ms;
    });
    std::unique_lock<std::mutex> lease;
    ASSERT_EQ(device_.Admit(0, lease), ZQ_SUCCESS);
    // 10 bytes in pieces: read until all are there, never past the length.
    char buffer[16];
    std::memset(buffer, 0x55, sizeof(buffer));
    ASSERT_EQ(device_.SendCmd(34), ZQ_SUCCESS);
    ASSERT_EQ(device_.RevData(buffer, 10, 4500), ZQ_SUCCESS);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    for (size_t i = 10; i < sizeof(buffer); ++i) {
        EXPECT_EQ(buffer[i], 0x55) << i;
    }
    // Length 0: the first receive that brings data, at most 1024 bytes.
    Knobs([](zqemu::SecondChannelKnobs& k) { k = {}; });
    char text[1024 + 8];
    std::memset(text, 0, sizeof(text));
    ASSERT_EQ(device_.SendCmd(4001), ZQ_SUCCESS);
    ASSERT_EQ(device_.RevData(text, 0, 4500), ZQ_SUCCESS);
    EXPECT_STREQ(text, "1.1.8#2");
    std::memset(text, 0x55, sizeof(text));
    ASSERT_EQ(device_.SendCmd(31), ZQ_SUCCESS);
    ASSERT_EQ(device_.RevData(text, 0, 4500), ZQ_SUCCESS);
    for (size_t i = 1024; i < sizeof(text); ++i) {
        EXPECT_EQ(text[i], 0x55) << i;
    }
    device_.cleanSocketBuff();
    EXPECT_FALSE(device_.ProbeRequested());
}

// The camera closes or resets its side in the middle of a block: the text
// says which, and the connection is given up at once (the heartbeat
// reconnects), so nothing more goes out on it.
TEST_F(TovrikChannel, ClosedAndResetMidBlockGiveTheConnectionUp) {
    const struct {
        bool reset;
        const char* text;
    } cases[] = {{false, "Server Closed. "}, {true, "Receive Data GET_TEMP errno[104]"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(camera_.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 1; }));
        Block(34, Bytes(10, 'x'));
        Knobs([&](zqemu::SecondChannelKnobs& k) {
            k.cut_block_after = 4;
            k.cut_with_reset = c.reset;
        });
        std::unique_lock<std::mutex> lease;
        ASSERT_EQ(device_.Admit(0, lease), ZQ_SUCCESS) << c.text;
        char buffer[10];
        ASSERT_EQ(device_.SendCmd(34), ZQ_SUCCESS);
        EXPECT_EQ(device_.RevData(buffer, 10, 4500), ZQ_E_NETWORK_ERROR);
        EXPECT_EQ(device_.GetLastError(), c.text);
        EXPECT_TRUE(device_.ProbeRequested());
        EXPECT_FALSE(device_.SocketValid()) << c.text;
        EXPECT_TRUE(device_.HeartbeatInFlight()) << "admission answers \"Device Disconnected\"";
        EXPECT_EQ(device_.SendCmd(0), ZQ_E_NETWORK_ERROR);
        EXPECT_EQ(device_.GetLastError(), "Send Command NULL errno[9]");
        const size_t probes = camera_.Channel().probes;
        lease.unlock();
        // The heartbeat reconnects; the camera never saw the NULL.
        Knobs([](zqemu::SecondChannelKnobs& k) { k = {}; });
        ASSERT_TRUE(camera_.WaitDates(c.reset ? 2 : 1)) << c.text;
        EXPECT_EQ(camera_.Channel().probes, probes);
    }
}

// A reset the host has not seen yet: the first send on it fails (and
// SIGPIPE never kills the process) and gives the connection up.
TEST_F(TovrikChannel, SendOnAResetConnection) {
    std::unique_lock<std::mutex> lease;
    ASSERT_EQ(device_.Admit(0, lease), ZQ_SUCCESS);
    camera_.Drop(true);
    ASSERT_TRUE(camera_.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    EXPECT_EQ(device_.SendCmd(0), ZQ_E_NETWORK_ERROR);
    EXPECT_TRUE(std::regex_match(device_.GetLastError(), std::regex(R"(Send Command NULL errno\[(32|104)\])")))
        << device_.GetLastError();
    EXPECT_FALSE(device_.SocketValid());
    EXPECT_EQ(device_.SendData("abc", 3), ZQ_E_NETWORK_ERROR);
    EXPECT_TRUE(std::regex_match(device_.GetLastError(), std::regex(R"(Send Data .* errno\[9\])")))
        << device_.GetLastError();
    EXPECT_TRUE(device_.ProbeRequested());
}

// A peer that greets, then never stops sending: the drain of stale bytes
// gives the connection up after its bound, so neither the open nor the close
// waits on it (the open succeeds with the camera lost).
TEST(TovrikChannelFree, APeerThatNeverStopsSendingIsGivenUp) {
    zqtest::OneSecondCamera camera;  // its address; the heartbeat reconnects to its 8088
    zqemu::UniqueFd listener = zqemu::ListenTcp(camera.IpNumber(), 0);
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        pollfd waiter{listener.Get(), POLLIN, 0};
        if (poll(&waiter, 1, 10000) <= 0) {
            return;
        }
        zqemu::UniqueFd connection(accept(listener.Get(), nullptr, nullptr));
        send(connection.Get(), "0", 1, MSG_NOSIGNAL);
        pollfd command{connection.Get(), POLLIN, 0};
        (void)poll(&command, 1, 10000);
        const std::vector<char> junk(64 * 1024, '7');
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
            pollfd writable{connection.Get(), POLLOUT, 0};
            if (poll(&writable, 1, 100) > 0 &&
                send(connection.Get(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
                errno != EWOULDBLOCK) {
                break;  // the host gave it up
            }
        }
    });
    InterfaceTovrik device;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    ZQ_STATE opened = ZQ_ERROR;
    std::thread step([&] {
        opened = camera.Open(device, ntohs(bound.sin_port));
        device.Close();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    });
    bool in_time = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        in_time = changed.wait_for(lock, 30s, [&] { return done; });
    }
    stop.store(true);  // ends a drain that would not end by itself
    step.join();
    flood.join();
    EXPECT_TRUE(in_time) << "the open and close waited on the flood";
    EXPECT_EQ(opened, ZQ_SUCCESS);
}

TEST(TovrikChannelFree, InternelCloseAndElapsed) {
    int invalid = InterfaceTovrik::kInvalidSocket;
    FQAPI::InternelClose(invalid);
    EXPECT_EQ(invalid, InterfaceTovrik::kInvalidSocket);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FQAPI::InternelClose(pair[0]);
    EXPECT_EQ(pair[0], InterfaceTovrik::kInvalidSocket);
    char got[4] = {};
    EXPECT_EQ(recv(pair[1], got, sizeof(got), 0), 1);
    EXPECT_EQ(got[0], ':');
    EXPECT_EQ(recv(pair[1], got, sizeof(got), 0), 0) << "closed after the one byte";
    close(pair[1]);
    EXPECT_GE(FQAPI::GetElapsedMs(std::chrono::steady_clock::now() - 1500ms), 1500);
}

}  // namespace
