// The emulator's streams as the camera's registers drive them: what the
// channel, layout, size, rate, trigger and enable registers (and the
// read-back knob) make of the sender's configuration, and a stream started
// and stopped by writes to 0x10000000.
#include <gtest/gtest.h>

#include <chrono>

#include "emulator/emulator.h"
#include "emulator/front_gvsp_registers.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;
using zqemu::GvspKind;

TEST(FrontGvspRegisters, TheRegistersShapeTheStream) {
    zqemu::Knobs knobs;
    knobs.control.read_back[0x0D44] = 1400;  // channel 1 keeps 1400-byte packets
    zqemu::CameraModel camera(zqemu_test::GvcpIdentity(0x7F000102u, 1), knobs);
    camera.WriteRegister(0x0904, 4);
    camera.WriteRegister(0x0D18, 0x7F000103u);
    camera.WriteRegister(0x0D00, 40000);
    camera.WriteRegister(0x0D04, 1500);
    camera.WriteRegister(0x0D58, 0x7F000103u);
    camera.WriteRegister(0x0D40, 40001);
    camera.WriteRegister(0x0D44, 9000);
    camera.WriteRegister(0x10000024, 1);  // depth
    camera.WriteRegister(0x10000028, 1);  // colour, JPEG
    camera.WriteRegister(0x10000058, 4);
    camera.WriteRegister(0x1000005C, 2);  // algorithm data
    camera.WriteRegister(0x10002004, 320);
    camera.WriteRegister(0x10002008, 240);
    camera.WriteRegister(0x1000202C, 15);
    camera.WriteRegister(0x10000054, 1);

    zqemu::GvspStreamConfig config = zqemu::ComposeStreamConfig(camera);
    EXPECT_EQ(config.camera_ip, 0x7F000102u);
    EXPECT_FALSE(config.single_channel);
    EXPECT_EQ(config.channels[0].ip, 0x7F000103u);
    EXPECT_EQ(config.channels[0].port, 40000);
    EXPECT_EQ(config.channels[0].packet_size, 1500u);
    EXPECT_EQ(config.channels[1].port, 40001);
    EXPECT_EQ(config.channels[1].packet_size, 1400u);  // as read back
    EXPECT_EQ(config.channels[2].port, 0);             // never configured: nothing goes there
    EXPECT_EQ(config.kinds, (std::vector<GvspKind>{GvspKind::kDepth, GvspKind::kJpeg, GvspKind::kAlgorithm}));
    EXPECT_EQ(config.width, 320u);
    EXPECT_EQ(config.height, 240u);
    EXPECT_EQ(config.fps, 15);
    EXPECT_TRUE(config.trigger);

    // Encodings 1-3 are the encoded form, 0 the uncompressed one; one
    // channel puts everything on channel 0; kinds can be given instead.
    camera.WriteRegister(0x10000058, 2);
    camera.WriteRegister(0x0904, 1);
    config = zqemu::ComposeStreamConfig(camera);
    EXPECT_TRUE(config.single_channel);
    EXPECT_EQ(config.kinds[1], GvspKind::kEncoded);
    camera.WriteRegister(0x10000058, 0);
    EXPECT_EQ(zqemu::ComposeStreamConfig(camera).kinds[1], GvspKind::kColour);
    camera.EditKnobs([](zqemu::Knobs& k) {
        k.stream.kinds_as_given = true;
        k.stream.shape.kinds = {GvspKind::kRaw};
    });
    EXPECT_EQ(zqemu::ComposeStreamConfig(camera).kinds, (std::vector<GvspKind>{GvspKind::kRaw}));
}

// Sizes come from whatever the host wrote: one no sensor sends leaves the
// size as it was, so the sender never builds a frame it cannot hold.
TEST(FrontGvspRegisters, ASizeNoSensorSendsIsNotTaken) {
    struct Case {
        uint32_t width;
        uint32_t height;
    };
    const Case cases[] = {{0xFFFFFFFFu, 0xFFFFFFFFu}, {65536, 65536}, {8193, 480}, {640, 8193}, {8192, 8192}};
    for (const Case& c : cases) {
        zqemu::CameraModel camera(zqemu_test::GvcpIdentity(0x7F000102u, 1), zqemu::Knobs{});
        camera.WriteRegister(0x10000024, 1);  // depth
        camera.WriteRegister(0x10000028, 1);  // uncompressed colour
        camera.WriteRegister(0x10002004, c.width);
        camera.WriteRegister(0x10002008, c.height);
        camera.WriteRegister(0x10001004, c.width);
        camera.WriteRegister(0x10001008, c.height);
        const zqemu::GvspStreamConfig config = zqemu::ComposeStreamConfig(camera);
        const zqemu::GvspStreamConfig shape = camera.GetKnobs().stream.shape;
        EXPECT_EQ(config.width, shape.width) << c.width << "x" << c.height;
        EXPECT_EQ(config.height, shape.height) << c.width << "x" << c.height;
        EXPECT_EQ(config.colour_width, shape.colour_width) << c.width << "x" << c.height;
        EXPECT_EQ(config.colour_height, shape.colour_height) << c.width << "x" << c.height;
        EXPECT_LE(zqemu::GvspFrameBytes(config, GvspKind::kColour), zqemu::kMaxStreamFrameBytes);
    }
    // A size a sensor sends is taken.
    zqemu::CameraModel camera(zqemu_test::GvcpIdentity(0x7F000102u, 1), zqemu::Knobs{});
    camera.WriteRegister(0x10002004, 4096);
    camera.WriteRegister(0x10002008, 3072);
    const zqemu::GvspStreamConfig config = zqemu::ComposeStreamConfig(camera);
    EXPECT_EQ(config.width, 4096u);
    EXPECT_EQ(config.height, 3072u);
}

TEST(FrontGvspRegisters, TheStartRegisterStartsAndStopsTheSender) {
    uint32_t base = 0;
    auto emulator = zqemu_test::StartOnLoopback(
        [](zqemu::Emulator& e, uint32_t ip) { e.AddCamera(zqemu_test::GvcpIdentity(ip + 1, 7)); }, &base);
    zqemu::CameraModel& camera = emulator->Camera(0);
    zqemu_test::UdpClient host;
    camera.WriteRegister(0x0904, 1);
    camera.WriteRegister(0x10000024, 1);  // depth only, small, 50 frame sets a second
    camera.WriteRegister(0x10002004, 64);
    camera.WriteRegister(0x10002008, 8);
    camera.WriteRegister(0x1000202C, 50);
    camera.WriteRegister(0x0D18, 0x7F000001u);
    camera.WriteRegister(0x0D00, host.Port());
    camera.WriteRegister(0x0D04, 576);
    zqemu::FrontGvsp* sender = emulator->StreamSender(0);
    ASSERT_NE(sender, nullptr);
    EXPECT_FALSE(host.Receive(100ms));  // nothing before the start

    camera.WriteRegister(0x10000000, 1);
    sockaddr_in from{};
    const auto first = host.Receive(5000ms, &from);
    ASSERT_TRUE(first);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), base + 1);
    EXPECT_EQ(ntohs(from.sin_port), zqemu::kGvspPort);
    EXPECT_LE(first->size(), 576u - 28u);
    ASSERT_TRUE(sender->WaitForFrameSets(2, 5000ms));

    camera.WriteRegister(0x10000000, 0);
    const uint64_t sent = sender->Counters().frame_sets;
    // What was in flight drains; a sender that went on must not keep the
    // test here.
    const auto drained_by = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < drained_by && host.Receive(200ms)) {
    }
    EXPECT_EQ(sender->Counters().frame_sets, sent);
    EXPECT_FALSE(host.Receive(100ms));
}

}  // namespace
