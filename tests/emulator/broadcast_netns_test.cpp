// Broadcast needs network namespaces: the emulator plays its cameras in a
// camera-side namespace joined to the test's own by veth pairs, and the
// test speaks the host's side with plain sockets.
#include <gtest/gtest.h>

#include "tests/emulator/emu_test_util.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using zqemu_test::Be32;
using zqemu_test::Bytes;

constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

zqemu::UniqueFd Udp(uint32_t ip, uint16_t port) {
    zqemu::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    timeval tv{0, 300000};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in local = zqemu::MakeSockaddr(ip, port);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    return fd;
}

void SendTo(const zqemu::UniqueFd& fd, uint32_t ip, uint16_t port, const Bytes& bytes) {
    sockaddr_in to = zqemu::MakeSockaddr(ip, port);
    EXPECT_EQ(sendto(fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
}

// Every datagram that arrives until the socket stays quiet for 300 ms (at
// most 50), with its sender.
std::vector<std::pair<uint32_t, Bytes>> Collect(const zqemu::UniqueFd& fd) {
    std::vector<std::pair<uint32_t, Bytes>> got;
    for (int i = 0; i < 50; ++i) {
        // A datagram longer than the buffer would be cut to 2048 bytes; the longest reply expected
        // here has 270.
        Bytes buffer(2048);
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = recvfrom(fd.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // The timeout set in Udp ends the loop here, and so does any other receive error. An empty
        // datagram gives 0 and is kept.
        if (n < 0) {
            break;
        }
        buffer.resize(static_cast<size_t>(n));
        got.emplace_back(zqemu::SockaddrIp(from), buffer);
    }
    return got;
}

// A GVCP discovery request: key 0x42, the flags, command 0x0002, payload length 0 and the request
// id, high byte first. In the flags, 0x01 asks for an answer and 0x10 allows it to be broadcast,
// so 0x11 asks for both.
Bytes Discovery(uint16_t id, uint8_t flags) {
    return {0x42, flags, 0, 2, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

TEST(EmulatorNetns, BroadcastsReachTheCamerasOfTheirSegment) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.61.0.1/24", "10.61.0.10/24");
        lab.Connect(side, "10.62.0.1/24", "10.62.0.10/24");
        // The emulator plays three cameras on this segment, so the namespace needs the two further
        // addresses before the emulator starts.
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.61.0.11/24", "dev", "zc0"}));
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.61.0.12/24", "dev", "zc0"}));
        const uint32_t net1 = 0x0A3D0000;  // 10.61.0.0
        const uint32_t net2 = 0x0A3E0000;  // 10.62.0.0

        zqemu::Emulator emulator;
        zqemu::Identity gvcp = zqemu_test::GvcpIdentity(net1 + 10, 0x025a51000010);
        zqemu::Identity ff = zqemu_test::GvcpIdentity(net1 + 11, 0x025a51000011);
        ff.family = zqemu::Family::kFfReply;
        zqemu::Identity second = zqemu_test::GvcpIdentity(net1 + 12, 0x025a51000012);
        second.family = zqemu::Family::kSecond;
        second.camera_id = "TR000000012";
        zqemu::Identity other = zqemu_test::GvcpIdentity(net2 + 10, 0x025a51000020);
        zqemu::CameraModel& gvcp_camera = emulator.AddCamera(gvcp);
        emulator.AddCamera(ff);
        zqemu::CameraModel& second_camera = emulator.AddCamera(second);
        emulator.AddCamera(other);
        {
            // Sockets stay in the namespace they were created in, and new threads inherit their
            // creator's. The scope closes before the host's sockets are opened, since those belong
            // in the test's own namespace.
            zqtest::ScopedNetns camera_side(side);  // the emulator's sockets and threads live there
            ASSERT_TRUE(camera_side.ok());
            emulator.Start();
        }

        zqemu::UniqueFd host = Udp(net1 + 1, 9800);  // sends, and gets unicast answers
        zqemu::UniqueFd broadcasts = Udp(0, 9800);   // gets the broadcast answers
        // Flags 0x11: both cameras of the first segment answer by broadcast,
        // each from its own address; the camera on the other segment is silent.
        SendTo(host, kLimitedBroadcast, 3956, Discovery(0x11, 0x11));
        auto answers = Collect(broadcasts);
        ASSERT_EQ(answers.size(), 2u);
        // The cameras answer in no fixed order; sorting the pairs puts the lower sender address
        // first.
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers[0].first, net1 + 10);
        EXPECT_EQ(answers[0].second.size(), 256u);
        // The current address stands at byte 44 of the reply: 8 bytes of header and 36 into the
        // payload.
        EXPECT_EQ(Be32(answers[0].second, 44), net1 + 10);
        EXPECT_EQ(answers[1].first, net1 + 11);
        EXPECT_EQ(answers[1].second.size(), 270u);
        EXPECT_TRUE(Collect(host).empty());

        // Flags 0x01: unicast answers.
        SendTo(host, kLimitedBroadcast, 3956, Discovery(0x12, 0x01));
        EXPECT_EQ(Collect(host).size(), 2u);
        EXPECT_TRUE(Collect(broadcasts).empty());

        // "TRGET" and "TRSET" by broadcast, answered by unicast.
        SendTo(host, kLimitedBroadcast, 8088, Bytes({'T', 'R', 'G', 'E', 'T'}));
        auto trget = Collect(host);
        ASSERT_EQ(trget.size(), 1u);
        EXPECT_EQ(std::string(trget[0].second.begin(), trget[0].second.end()), "TR00000001210.61.0.12#025a51000012");
        // The command, the 11-character id and the new address follow each other without
        // separators.
        std::string trset = "TRSETTR00000001210.61.0.60";
        SendTo(host, kLimitedBroadcast, 8088, Bytes(trset.begin(), trset.end()));
        auto answer = Collect(host);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].first, net1 + 12);
        EXPECT_EQ(answer[0].second, Bytes({'0'}));
        EXPECT_EQ(second_camera.Ip(), net1 + 60);

        // FORCEIP by broadcast, acknowledged by broadcast on request; the
        // next discovery tells the new address.
        gvcp_camera.EditKnobs([](zqemu::Knobs& k) { k.force_ip = zqemu::Route::kBroadcast; });
        // FORCEIP is 8 bytes of header and 56 (0x38) of payload, 64 in all. The header holds
        // command 0x0004 and id 0x0031; the MAC that picks the camera goes to byte 10 and the new
        // address to byte 28. Mask and gateway stay zero.
        Bytes force(64, 0);
        const Bytes head = {0x42, 0x01, 0x00, 0x04, 0x00, 0x38, 0x00, 0x31};
        std::copy(head.begin(), head.end(), force.begin());
        std::copy(gvcp.mac.begin(), gvcp.mac.end(), force.begin() + 10);
        const Bytes new_ip = {10, 61, 0, 70};
        std::copy(new_ip.begin(), new_ip.end(), force.begin() + 28);
        SendTo(host, kLimitedBroadcast, 3956, force);
        auto ack = Collect(broadcasts);
        ASSERT_EQ(ack.size(), 1u);
        // Status 0, command 0x0005, no payload, and the id of the request.
        EXPECT_EQ(ack[0].second, Bytes({0, 0, 0, 5, 0, 0, 0, 0x31}));
        SendTo(host, kLimitedBroadcast, 3956, Discovery(0x13, 0x01));
        bool moved = false;
        for (const auto& reply : Collect(host)) {
            // Both GVCP-speaking cameras answer, in either order. The size check leaves out the
            // 270-byte reply and makes sure byte 44 exists before it is read.
            moved = moved || (reply.second.size() == 256 && Be32(reply.second, 44) == net1 + 70);
        }
        EXPECT_TRUE(moved);
        emulator.Stop();
    });
}

// Runs the emulator as a program of its own. Its reply=broadcast setting wins over the request,
// whose flags 0x01 do not allow a broadcast answer.
TEST(EmulatorNetns, ProgramStartedInACameraNamespaceAnswersByBroadcast) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.63.0.1/24", "10.63.0.10/24");
        zqtest::NetnsProcess program =
            side.Spawn({ZQ_EMULATOR_PROGRAM, "--quiet", "gvcp:10.63.0.10,profile=none,reply=broadcast"});
        zqemu::UniqueFd host = Udp(0x0A3F0001, 9800);
        zqemu::UniqueFd broadcasts = Udp(0, 9800);
        std::vector<std::pair<uint32_t, Bytes>> answers;
        // An unanswered attempt costs the 300 ms that Collect waits, so the program has about 9
        // seconds to come up. Each attempt carries a new request id, starting at 1.
        for (int attempt = 0; attempt < 30 && answers.empty(); ++attempt) {  // until the program is up
            SendTo(host, kLimitedBroadcast, 3956, Discovery(static_cast<uint16_t>(attempt + 1), 0x01));
            answers = Collect(broadcasts);
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].first, 0x0A3F000Au);
        EXPECT_EQ(program.Stop(), 0);  // SIGTERM: a clean end
    });
}

}  // namespace
