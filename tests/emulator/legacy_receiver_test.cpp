// The camera's side of the legacy block transfer without sockets: the
// receiving state machine fed hand-written datagrams, and the description
// keys that turn the transfer on and set its faults.
#include <gtest/gtest.h>

#include <vector>

#include "emulator/camera_description.h"
#include "emulator/wire_legacy.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zqemu::LegacyStage;

// Builds the 14-byte start datagram with length and checksum high byte first: a length of 2000
// (0x7D0) goes out as 0, 0, 0x07, 0xD0. The fixed pair 0x00, 0x30 is what the receiver later
// reports as block_id 0x0030.
Bytes Start(uint8_t mode, uint32_t length, uint16_t checksum) {
    return {0xEF,
            0xEF,
            0xFE,
            mode,
            static_cast<uint8_t>(length >> 24),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0x00,
            0x30,
            0,
            0,
            static_cast<uint8_t>(checksum >> 8),
            static_cast<uint8_t>(checksum)};
}

// The receiver keeps the transfer's state between calls, so the order in which a test feeds its
// datagrams is part of what it checks.
zqemu::LegacyOutcome Feed(zqemu::LegacyReceiver& receiver, const Bytes& datagram) {
    return receiver.Handle(datagram.data(), datagram.size());
}

TEST(LegacyReceiver, TakesAStartTheRemainderAndTheEnd) {
    zqemu::LegacyReceiver receiver;
    // The checksum agrees with the sum of the payload bytes sent next: 1 + 2 + 3 = 6.
    auto outcome = Feed(receiver, Start(2, 3, 0x0006));
    EXPECT_EQ(outcome.stage, LegacyStage::kStart);
    EXPECT_EQ(outcome.code, 0);
    // The first two bytes are a header and do not reach the received data. Three bytes do not fill
    // a block, so the remainder follows the start directly.
    outcome = Feed(receiver, {0, 0, 1, 2, 3});
    EXPECT_EQ(outcome.stage, LegacyStage::kRemainder);
    EXPECT_EQ(outcome.code, 0);
    // The data is handed over with the end. Its mode byte has to fit the start's: 0x04 closes mode
    // 2 here, 0x08 closes mode 6 further down.
    outcome = Feed(receiver, {0xEF, 0xEF, 0xFE, 0x04});
    EXPECT_EQ(outcome.stage, LegacyStage::kEnd);
    EXPECT_EQ(outcome.code, 0);
    ASSERT_TRUE(outcome.received);
    EXPECT_EQ(outcome.received->data, (Bytes{1, 2, 3}));
    EXPECT_EQ(outcome.received->block_id, 0x0030);
    // The second argument goes out low byte first, 0x0102 as 0x02, 0x01, unlike the high-first
    // fields of the start datagram.
    auto reply = zqemu::BuildLegacyReply(LegacyStage::kEnd, 0x0102, 7);
    EXPECT_EQ(Bytes(reply.begin(), reply.end()), (Bytes{0xEF, 0xEF, 0xFE, 4, 0x02, 0x01, 0, 7}));
}

TEST(LegacyReceiver, RefusesWhatComesOutOfTurnOrCannotBeTaken) {
    // The size case announces 64 * 1048576 + 1 = 67108865 bytes, one more than 64 MiB, and is
    // refused at the start, before any data is sent.
    const struct {
        const char* what;
        std::vector<Bytes> datagrams;  // the last one is refused with `code`
        uint16_t code;
    } cases[] = {
        {"unknown mode", {Start(3, 10, 0)}, zqemu::kLegacyErrMode},
        {"more than the camera keeps", {Start(6, (64u << 20) + 1, 0)}, zqemu::kLegacyErrTooLarge},
        {"a block before any start", {Bytes(962, 0)}, zqemu::kLegacyErrOrder},
        {"an end before the remainder", {Start(2, 3, 6), {0xEF, 0xEF, 0xFE, 0x04}}, zqemu::kLegacyErrOrder},
        {"a remainder of the wrong size", {Start(2, 3, 6), {0, 0, 1, 2}}, zqemu::kLegacyErrOrder},
        {"a block that skips one",
         {Start(2, 2000, 0), Bytes(962, 0),
          [] {
              // The header numbers the block. The all-zero datagram before this one was block 0,
              // so block 1 is due and 2 leaves a gap. The length of 2000 has room for two 960-byte
              // payloads, so only the number is out of turn.
              Bytes b(962, 0);
              b[1] = 2;
              return b;
          }()},
         zqemu::kLegacyErrOrder},
        {"the parameter end after firmware",
         {Start(2, 1, 1), {0, 0, 1}, {0xEF, 0xEF, 0xFE, 0x08}},
         zqemu::kLegacyErrMode},
        {"a wrong checksum", {Start(6, 1, 2), {0, 0, 1}, {0xEF, 0xEF, 0xFE, 0x08}}, zqemu::kLegacyErrChecksum},
    };
    for (const auto& c : cases) {
        zqemu::LegacyReceiver receiver;
        // Everything before the last datagram must be accepted, or the refusal would come from the
        // wrong step. Comparing i + 1 makes the loop run zero times for a case of one datagram.
        for (size_t i = 0; i + 1 < c.datagrams.size(); ++i) {
            ASSERT_EQ(Feed(receiver, c.datagrams[i]).code, 0) << c.what << ", datagram " << i;
        }
        auto outcome = Feed(receiver, c.datagrams.back());
        EXPECT_EQ(outcome.code, c.code) << c.what;
        EXPECT_FALSE(outcome.received) << c.what;
        // A refusal drops the transfer: its end is refused too.
        EXPECT_EQ(Feed(receiver, {0xEF, 0xEF, 0xFE, 0x04}).code, zqemu::kLegacyErrOrder) << c.what;
    }
}

TEST(LegacyReceiver, ANewStartBeginsAgain) {
    zqemu::LegacyReceiver receiver;
    ASSERT_EQ(Feed(receiver, Start(2, 2000, 0)).code, 0);
    ASSERT_EQ(Feed(receiver, Bytes(962, 0)).code, 0);
    // The abandoned transfer already held block 0. If the new start kept any of it, the two-byte
    // remainder would not fit the old length of 2000, or the result would begin with zeros instead
    // of being just 4, 5. The checksum is 4 + 5 = 9.
    ASSERT_EQ(Feed(receiver, Start(6, 2, 9)).code, 0);
    ASSERT_EQ(Feed(receiver, {0, 0, 4, 5}).code, 0);
    auto outcome = Feed(receiver, {0xEF, 0xEF, 0xFE, 0x08});
    ASSERT_TRUE(outcome.received);
    EXPECT_EQ(outcome.received->data, (Bytes{4, 5}));
}

TEST(LegacyReceiver, DescriptionKeysTurnItOnAndSetFaults) {
    // A repeated legacy-fault key adds to the list, in the order written. The fields are stage,
    // kind and an optional value; a block fault has the block's index between stage and kind.
    auto description = zqemu::ParseCameraDescription(
        "gvcp:10.0.0.5,legacy=1,legacy-fault=start:refuse:256,legacy-fault=block:3:silence,"
        "legacy-fault=remainder:short:4,legacy-fault=end:silence");
    EXPECT_TRUE(description.knobs.legacy.enabled);
    const auto& faults = description.knobs.legacy.faults;
    ASSERT_EQ(faults.size(), 4u);
    EXPECT_EQ(faults[0].stage, LegacyStage::kStart);
    EXPECT_EQ(faults[0].kind, zqemu::LegacyFaultKind::kRefuse);
    EXPECT_EQ(faults[0].value, 256);
    EXPECT_EQ(faults[1].stage, LegacyStage::kBlock);
    EXPECT_EQ(faults[1].index, 3u);
    EXPECT_EQ(faults[1].kind, zqemu::LegacyFaultKind::kSilence);
    EXPECT_EQ(faults[2].stage, LegacyStage::kRemainder);
    EXPECT_EQ(faults[2].kind, zqemu::LegacyFaultKind::kShort);
    EXPECT_EQ(faults[2].value, 4);
    EXPECT_EQ(faults[3].stage, LegacyStage::kEnd);
    EXPECT_FALSE(zqemu::ParseCameraDescription("gvcp:10.0.0.5").knobs.legacy.enabled);
    // In turn: a block fault without its index, an unknown stage, an unknown kind, a field too
    // many, and a switch value that is not understood.
    for (const char* bad : {"gvcp:10.0.0.5,legacy-fault=block:silence", "gvcp:10.0.0.5,legacy-fault=middle:refuse",
                            "gvcp:10.0.0.5,legacy-fault=end:loud", "gvcp:10.0.0.5,legacy-fault=start:refuse:1:2",
                            "gvcp:10.0.0.5,legacy=maybe"}) {
        EXPECT_THROW(zqemu::ParseCameraDescription(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
