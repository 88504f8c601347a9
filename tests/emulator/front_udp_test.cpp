// The UDP front ends on loopback (127.0.0.0/8 is local): unicast discovery
// of the three forms, the 9800 record, "TRGET"/"TRSET" and force IP.
// Broadcast needs network namespaces and is left to the namespace tests.
#include <gtest/gtest.h>

#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;
using zqemu_test::Be16;
using zqemu_test::Be32;
using zqemu_test::Bytes;
using zqemu_test::GvcpIdentity;
using zqemu_test::SecondIdentity;
using zqemu_test::StartOnLoopback;
using zqemu_test::UdpClient;

constexpr auto kWait = 2000ms;    // an answer that is coming comes well within this
// A passing silence check waits out this whole time, since the absence of an answer shows in no
// other way; raising it lengthens the run by that much per check.
constexpr auto kSilence = 300ms;  // how long an answer that must not come is awaited

// Builds a GVCP header with no payload: key 0x42, flags, command 0x0002, length 0, then the
// request id, high byte first. Id 0x0102 ends the message with 01 02. Flag 0x01 asks for an
// acknowledgement; 0x11 also allows it to be broadcast.
Bytes DiscoveryCmd(uint16_t req_id, uint8_t flags = 0x01) {
    return {0x42, flags, 0x00, 0x02, 0x00, 0x00, static_cast<uint8_t>(req_id >> 8), static_cast<uint8_t>(req_id)};
}

// Builds the 64-byte FORCEIP command. The buffer starts zeroed, so the bytes between the fields go
// out as 0 and just the header, MAC and three addresses are filled in.
Bytes ForceIpCmd(uint16_t req_id, const zqemu::Mac& mac, uint32_t ip, uint32_t mask, uint32_t gateway) {
    Bytes command(64, 0);
    // The length field 0x0038 is 56, the 64 bytes less this 8-byte header; it must change along
    // with the buffer size.
    const Bytes header = {
        0x42, 0x01, 0x00, 0x04, 0x00, 0x38, static_cast<uint8_t>(req_id >> 8), static_cast<uint8_t>(req_id)};
    std::copy(header.begin(), header.end(), command.begin());
    std::copy(mac.begin(), mac.end(), command.begin() + 10);
    // Writes the addresses high byte first whatever the host's byte order: for 0x7F000102 the
    // shifts 24, 16, 8 and 0 put 7F 00 01 02 at offsets 28 to 31. The gateway ends on byte 63, the
    // last of the buffer.
    for (int i = 0; i < 4; ++i) {
        command[28 + i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
        command[44 + i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
        command[60 + i] = static_cast<uint8_t>(gateway >> (24 - 8 * i));
    }
    return command;
}

// Waits until the camera has seen `count` requests of a kind, then makes
// sure no answer follows.
void ExpectNoAnswer(const UdpClient& client, zqemu::CameraModel& camera,
                    const std::function<uint64_t(const zqemu::Counters&)>& seen, uint64_t count) {
    // The counter shows that the request arrived, so the silence checked next is the camera's
    // choice and not a lost or late datagram. `count` is the running total for this camera, not
    // the number sent since the last check.
    EXPECT_TRUE(camera.WaitFor([&] { return seen(camera.GetCounters()) >= count; }, kWait));
    EXPECT_FALSE(client.Receive(kSilence));
}

TEST(FrontGvcp, UnicastDiscoveryAnswersFromTheCamerasAddress) {
    uint32_t base = 0;
    auto emulator = StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t b) {
            for (uint32_t i = 0; i < 3; ++i) {
                zqemu::Identity id = GvcpIdentity(b + i, 0x0000000001A0 + i);
                // Type code and MAC both vary with i, so an ack built from another camera's
                // identity fails the checks below.
                id.device_type_code = 20 + i;
                e.AddCamera(id);
            }
        },
        &base);
    UdpClient client;
    for (uint32_t i = 0; i < 3; ++i) {
        client.SendTo(base + i, 3956, DiscoveryCmd(static_cast<uint16_t>(0x100 + i)));
        sockaddr_in from{};
        auto ack = client.Receive(kWait, &from);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->size(), 256u);
        EXPECT_EQ(zqemu::SockaddrIp(from), base + i);
        EXPECT_EQ(zqemu::SockaddrPort(from), 3956);
        // One read covers two fields: the high half is the status 0x0000, the low half the command
        // 0x0003.
        EXPECT_EQ(Be32(*ack, 0), 0x00000003u);  // status 0, DISCOVERY_ACK
        EXPECT_EQ(Be16(*ack, 6), 0x100 + i);
        // Offset 20 holds the low four bytes of the MAC; for i = 2 that is 0x000001A2.
        EXPECT_EQ(Be32(*ack, 20), 0x000001A0u + i);
        EXPECT_EQ(Be32(*ack, 32), 20u + i);
        EXPECT_EQ(Be32(*ack, 44), base + i);
    }
    // Three discoveries were sent, one to each address, and camera 1 counts just its own.
    EXPECT_EQ(emulator->Camera(1).GetCounters().discovery_answered, 1u);
}

TEST(FrontGvcp, DiscoveryKnobs) {
    uint32_t base = 0;
    auto emulator = StartOnLoopback([](zqemu::Emulator& e, uint32_t b) { e.AddCamera(GvcpIdentity(b, 0x10)); }, &base);
    zqemu::CameraModel& camera = emulator->Camera(0);
    UdpClient client;

    // Not at all.
    camera.EditKnobs([](zqemu::Knobs& k) { k.discovery = zqemu::Route::kNone; });
    client.SendTo(base, 3956, DiscoveryCmd(1));
    ExpectNoAnswer(
        client, camera, [](const zqemu::Counters& c) { return c.discovery_seen; }, 1);

    // A delay: the answer comes, and not before it.
    camera.EditKnobs([](zqemu::Knobs& k) {
        // Knob edits add up on the same camera, so the route must be set back from kNone before an
        // answer can come.
        k.discovery = zqemu::Route::kUnicast;
        k.reply_delay = 250ms;
    });
    // Taken before the send, so the measured time cannot come out shorter than the camera's delay.
    auto sent = std::chrono::steady_clock::now();
    // Flag 0x11 would allow a broadcast answer, yet kUnicast overrides it and the reply still
    // reaches this client.
    client.SendTo(base, 3956, DiscoveryCmd(2, 0x11));
    auto ack = client.Receive(kWait);
    ASSERT_TRUE(ack);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
    EXPECT_EQ(Be16(*ack, 6), 2);

    // Broadcast is not sent outside a test namespace: the answer is dropped.
    camera.EditKnobs([](zqemu::Knobs& k) {
        k.discovery = zqemu::Route::kAsAsked;
        k.reply_delay = 0ms;
    });
    client.SendTo(base, 3956, DiscoveryCmd(3, 0x11));
    // The total is 3 because the unanswered first request and the delayed second one were counted
    // as well.
    ExpectNoAnswer(
        client, camera, [](const zqemu::Counters& c) { return c.discovery_seen; }, 3);
}

TEST(FrontGvcp, FfCameraAnswersWithItsReplyAndRecordsPort9800) {
    uint32_t base = 0;
    auto emulator = StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t b) {
            zqemu::Identity id = GvcpIdentity(b, 0x20);
            id.family = zqemu::Family::kFfReply;
            id.ff_id = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x35, 0x01};
            e.AddCamera(id);
        },
        &base);
    UdpClient client;
    client.SendTo(base, 3956, DiscoveryCmd(9));
    auto reply = client.Receive(kWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 270u);
    // These eight 0xFF bytes tell this reply from an ordinary ack, which begins with a zero
    // status.
    EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 8), Bytes(8, 0xFF));

    client.SendTo(base, 9800, Bytes({0xA5, 0xA5, 0xA5, 0xFF}));
    zqemu::CameraModel& camera = emulator->Camera(0);
    // Port 9800 is checked through the camera's record and not through a reply, so the test has to
    // wait for the datagram to be taken in.
    ASSERT_TRUE(camera.WaitFor([&] { return !camera.Recorded().empty(); }, kWait));
    auto recorded = camera.Recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].bytes, Bytes({0xA5, 0xA5, 0xA5, 0xFF}));
    EXPECT_EQ(recorded[0].port, 9800);
    EXPECT_EQ(zqemu::SockaddrPort(recorded[0].from), client.Port());
}

TEST(FrontGvcp, ForceIpForTheMatchingMac) {
    uint32_t base = 0;
    auto emulator = StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t b) {
            e.AddCamera(GvcpIdentity(b, 0x0A0B0C0D0E01));
            e.AddCamera(GvcpIdentity(b + 1, 0x0A0B0C0D0E02));
        },
        &base);
    zqemu::CameraModel& first = emulator->Camera(0);
    zqemu::CameraModel& second = emulator->Camera(1);
    UdpClient client;
    uint32_t new_ip = base + 100;  // local too: the camera moves its sockets there

    // Another camera's MAC: ignored.
    client.SendTo(base, 3956, ForceIpCmd(0x21, second.GetIdentity().mac, new_ip, 0xFFFF0000, base));
    // ExpectNoAnswer does not fit here: a foreign MAC leaves force_ip_seen at 0, so there is no
    // count to wait for.
    EXPECT_FALSE(client.Receive(kSilence));
    EXPECT_EQ(first.GetCounters().force_ip_seen, 0u);

    // The camera's own: acknowledged from where it was, then it moves.
    client.SendTo(base, 3956, ForceIpCmd(0x22, first.GetIdentity().mac, new_ip, 0xFFFF0000, base));
    sockaddr_in from{};
    auto ack = client.Receive(kWait, &from);
    ASSERT_TRUE(ack);
    // Status 0, command 0x0005, length 0 and the id of the second request, 0x22.
    EXPECT_EQ(*ack, Bytes({0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x22}));
    EXPECT_EQ(zqemu::SockaddrIp(from), base);
    // Read straight after the ack with no wait, so the camera must have changed its identity by
    // the time the ack can be received.
    zqemu::Identity moved = first.GetIdentity();
    EXPECT_EQ(moved.ip, new_ip);
    EXPECT_EQ(moved.netmask, 0xFFFF0000u);
    EXPECT_EQ(moved.gateway, base);

    // Later discoveries answer with the new address, from it.
    auto reply = client.AskUntilAnswered(
        new_ip, 3956, [](int attempt) { return DiscoveryCmd(static_cast<uint16_t>(0x30 + attempt)); }, &from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Be32(*reply, 44), new_ip);
    EXPECT_EQ(zqemu::SockaddrIp(from), new_ip);
}

TEST(FrontGvcp, ForceIpKnobs) {
    uint32_t base = 0;
    auto emulator = StartOnLoopback([](zqemu::Emulator& e, uint32_t b) { e.AddCamera(GvcpIdentity(b, 0x31)); }, &base);
    zqemu::CameraModel& camera = emulator->Camera(0);
    zqemu::Mac mac = camera.GetIdentity().mac;
    UdpClient client;

    // Answering and taking the address are separate knobs; the second stays false for the rest of
    // this test.
    camera.EditKnobs([](zqemu::Knobs& k) {
        k.force_ip = zqemu::Route::kNone;
        k.force_ip_takes_address = false;
    });
    client.SendTo(base, 3956, ForceIpCmd(1, mac, base + 7, 0xFFFFFF00, base));
    ExpectNoAnswer(
        client, camera, [](const zqemu::Counters& c) { return c.force_ip_seen; }, 1);
    EXPECT_EQ(camera.Ip(), base);

    uint32_t other = base + 50;
    camera.EditKnobs([&](zqemu::Knobs& k) {
        k.force_ip = zqemu::Route::kUnicast;
        k.force_ip_from = other;
    });
    client.SendTo(base, 3956, ForceIpCmd(2, mac, base + 7, 0xFFFFFF00, base));
    sockaddr_in from{};
    ASSERT_TRUE(client.Receive(kWait, &from));
    EXPECT_EQ(zqemu::SockaddrIp(from), other);
    // The request was acknowledged, but force_ip_takes_address is still false from the first edit.
    EXPECT_EQ(camera.Ip(), base);
}

TEST(FrontSecond, TrgetTextForms) {
    uint32_t base = 0;
    auto emulator = StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t b) { e.AddCamera(SecondIdentity(b, 0xAABBCCDDEEFF, "TR123456789")); }, &base);
    zqemu::CameraModel& camera = emulator->Camera(0);
    UdpClient client;
    std::string ip = zqemu::FormatIpv4(base);
    // An empty `reply` means that silence is expected.
    struct Case {
        zqemu::Knobs::TrgetForm form;
        std::optional<std::string> reply;
    } cases[] = {
        {zqemu::Knobs::TrgetForm::kWithHash, "TR123456789" + ip + "#aabbccddeeff"},
        {zqemu::Knobs::TrgetForm::kWithoutHash, "TR123456789" + ip},
        {zqemu::Knobs::TrgetForm::kNone, std::nullopt},
    };
    // trget_seen keeps growing across the cases, so the silent third case must wait for 3, not 1.
    uint64_t sent = 0;
    for (const Case& c : cases) {
        camera.EditKnobs([&](zqemu::Knobs& k) { k.trget = c.form; });
        client.SendTo(base, 8088, "TRGET");
        ++sent;
        if (c.reply) {
            sockaddr_in from{};
            auto reply = client.Receive(kWait, &from);
            ASSERT_TRUE(reply);
            EXPECT_EQ(std::string(reply->begin(), reply->end()), *c.reply);
            EXPECT_EQ(zqemu::SockaddrIp(from), base);
            EXPECT_EQ(zqemu::SockaddrPort(from), 8088);
        } else {
            ExpectNoAnswer(
                client, camera, [](const zqemu::Counters& c) { return c.trget_seen; }, sent);
        }
    }
}

TEST(FrontSecond, TrsetAnswersAndTakesTheAddress) {
    uint32_t base = 0;
    auto emulator = StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t b) { e.AddCamera(SecondIdentity(b, 0x41, "TR000000041")); }, &base);
    zqemu::CameraModel& camera = emulator->Camera(0);
    UdpClient client;
    uint32_t new_ip = base + 9;
    // The parts run together with no separator: "TRSET", the camera's id, then the address as
    // dotted text.
    std::string request = "TRSETTR000000041" + zqemu::FormatIpv4(new_ip);

    // Another camera's id: nothing.
    client.SendTo(base, 8088, "TRSETTR000000042" + zqemu::FormatIpv4(new_ip));
    EXPECT_FALSE(client.Receive(kSilence));

    // An objection, the address kept.
    camera.EditKnobs([](zqemu::Knobs& k) {
        k.trset_reply = "busy";
        k.trset_takes_address = false;
    });
    client.SendTo(base, 8088, request);
    sockaddr_in from{};
    auto reply = client.Receive(kWait, &from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->end()), "busy");
    EXPECT_EQ(zqemu::SockaddrIp(from), base);
    EXPECT_EQ(camera.Ip(), base);

    // The answer from another address.
    camera.EditKnobs([&](zqemu::Knobs& k) { k.trset_from = base + 50; });
    // "busy" and the kept address still apply from the edit before; just the sender of the answer
    // changes.
    client.SendTo(base, 8088, request);
    reply = client.Receive(kWait, &from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(zqemu::SockaddrIp(from), base + 50);
    // Without this reset the later answers would still be set to come from base + 50.
    camera.EditKnobs([](zqemu::Knobs& k) { k.trset_from.reset(); });

    // Silence, the address kept.
    camera.EditKnobs([](zqemu::Knobs& k) { k.trset_reply.reset(); });
    client.SendTo(base, 8088, request);
    // The three are the requests with this camera's id: the objection, the answer from another
    // address and this one.
    ExpectNoAnswer(
        client, camera, [](const zqemu::Counters& c) { return c.trset_seen; }, 3);

    // "0", the address taken; "TRGET" then reports it.
    camera.EditKnobs([](zqemu::Knobs& k) {
        k.trset_reply = "0";
        k.trset_takes_address = true;
    });
    client.SendTo(base, 8088, request);
    reply = client.Receive(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->end()), "0");
    EXPECT_EQ(camera.Ip(), new_ip);
    // "TRGET" carries no request id, so the attempt number goes unused and repeats are identical.
    reply = client.AskUntilAnswered(new_ip, 8088, [](int) { return Bytes({'T', 'R', 'G', 'E', 'T'}); });
    ASSERT_TRUE(reply);
    // The '\0' separator gives the MAC as twelve hex digits run together, the form "TRGET"
    // reports.
    EXPECT_EQ(std::string(reply->begin(), reply->end()),
              "TR000000041" + zqemu::FormatIpv4(new_ip) + "#" + zqemu::FormatMac(camera.GetIdentity().mac, '\0'));
}

TEST(Emulator, PlaysManyCamerasWithDistinctAddresses) {
    uint32_t base = 0;
    constexpr uint32_t kCount = 101;
    auto emulator = StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t b) {
            for (uint32_t i = 0; i < kCount; ++i) {
                // The low four bytes of the MAC equal i, which lets an ack's MAC be checked
                // against its address.
                e.AddCamera(GvcpIdentity(b + i, 0x020000000000ull + i));
            }
        },
        &base);
    UdpClient client;
    // The requests go out before any ack is read, so answers may arrive in any order and are
    // matched by content.
    for (uint32_t i = 0; i < kCount; ++i) {
        client.SendTo(base + i, 3956, DiscoveryCmd(static_cast<uint16_t>(i + 1)));
    }
    std::vector<bool> seen(kCount, false);
    for (uint32_t received = 0; received < kCount; ++received) {
        auto ack = client.Receive(kWait);
        ASSERT_TRUE(ack) << "after " << received << " acks";
        // Unsigned arithmetic: an address below base wraps to a huge index, so the check on the
        // next line catches both ends before `seen` is indexed.
        uint32_t index = Be32(*ack, 44) - base;
        ASSERT_LT(index, kCount);
        EXPECT_EQ(Be32(*ack, 20), index);  // MAC low: distinct per camera
        // With kCount acks, indexes below kCount and no repeats, each camera must have answered
        // exactly once.
        EXPECT_FALSE(seen[index]);
        seen[index] = true;
    }
}

TEST(Emulator, StartFailsCleanlyOnATakenAddress) {
    uint32_t base = 0;
    auto first = StartOnLoopback([](zqemu::Emulator& e, uint32_t b) { e.AddCamera(GvcpIdentity(b, 1)); }, &base);
    zqemu::Emulator second;
    // Same address as the running camera, different MAC: the clash is over the address.
    second.AddCamera(GvcpIdentity(base, 2));
    EXPECT_THROW(second.Start(), std::runtime_error);
    // Stop must cope with an emulator whose Start threw, and must leave the first one's sockets
    // alone.
    second.Stop();
    // The first still answers.
    UdpClient client;
    client.SendTo(base, 3956, DiscoveryCmd(5));
    EXPECT_TRUE(client.Receive(kWait));
}

}  // namespace
