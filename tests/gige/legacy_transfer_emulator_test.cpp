// The library's legacy-transfer packets, sent stop-and-wait through
// SocketUdp from host port 8889 to the emulated two-sensor camera's UDP 8889
// on loopback: what the camera keeps, its checksum check and refusals, and
// the knobs that refuse, shorten or silence a stage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/gige/legacy_transfer_packets.h"
#include "api/network/socket_udp.h"
#include "emulator/wire_legacy.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using FQAPI::LegacyKind;
using FQAPI::LegacyReplyStatus;

// Bounded waits of the test; the transfer's own (100 s, 150 s) are the device driver's.
constexpr unsigned kReplyWaitMs = 3000;
// Used where the camera is meant to stay silent: the whole wait is spent each time, so it is kept
// short.
constexpr unsigned kSilenceWaitMs = 300;

// Where a transfer stopped and the reply that stopped it; after a full pass the reply is the one
// to the end request.
struct StepResult {
    std::string step;  // "start", "block N", "remainder", "end", or "" when all passed
    FQAPI::LegacyReply reply;
};

// What the device driver does: each request in turn, each after the last
// one's reply; the first step that fails ends the transfer.
StepResult Transfer(SocketUdp& socket, const FQAPI::LegacyPayload& payload, unsigned wait_ms = kReplyWaitMs) {
    // Sends one request and waits for its answer. The parser gets only the bytes DoRequest
    // returned, so silence has to show in the parsed status as well.
    auto ask = [&](const uint8_t* data, size_t size) {
        std::string reply = socket.DoRequest(reinterpret_cast<const char*>(data), size, wait_ms,
                                             static_cast<unsigned>(FQAPI::kLegacyReplyMax));
        return FQAPI::ParseLegacyReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    };
    auto start = FQAPI::BuildLegacyStart(payload);
    auto reply = ask(start.data(), start.size());
    if (reply.status != LegacyReplyStatus::kAccepted) {
        return {"start", reply};
    }
    size_t middle = FQAPI::LegacyMiddleBlocks(payload.data.size());
    // The bound is inclusive: indexes below `middle` are the middle blocks and index `middle` is
    // the remainder. With no middle blocks the loop still runs once, so a remainder is sent even
    // for an empty payload.
    for (size_t index = 0; index <= middle; ++index) {
        auto block = FQAPI::BuildLegacyBlock(payload.data.data(), payload.data.size(), index);
        reply = ask(block.bytes.data(), block.size);
        if (reply.status != LegacyReplyStatus::kAccepted) {
            return {index < middle ? "block " + std::to_string(index) : "remainder", reply};
        }
    }
    auto end = FQAPI::BuildLegacyEnd(payload.kind);
    reply = ask(end.data(), end.size());
    if (reply.status != LegacyReplyStatus::kAccepted) {
        return {"end", reply};
    }
    return {"", reply};
}

// Runs one emulated camera and the host socket that talks to it. Each test calls StartCamera
// first, since the emulator and the socket are not ready before that.
class LegacyTransfer : public testing::Test {
protected:
    // Starts the camera with the given faults at address base_ and binds the host side to base_ +
    // 1. ASSERT_TRUE leaves the function it stands in, which is why this one returns void.
    void StartCamera(const std::vector<zqemu::LegacyFault>& faults = {}) {
        emulator_ = zqemu_test::StartOnLoopback(
            [&](zqemu::Emulator& emulator, uint32_t base) {
                zqemu::Knobs knobs;
                // The knobs must be complete before AddCamera, which takes them along with the
                // identity.
                knobs.legacy.enabled = true;
                knobs.legacy.faults = faults;
                emulator.AddCamera(zqemu_test::GvcpIdentity(base, 0x025a00004002ull), knobs);
            },
            &base_);
        std::string local = zqemu::FormatIpv4(base_ + 1);
        std::string camera = zqemu::FormatIpv4(base_);
        int local_port = FQAPI::kLegacyTransferPort;
        int remote_port = FQAPI::kLegacyTransferPort;
        ASSERT_TRUE(socket_.InitWithBindConn(local, camera, local_port, remote_port,
                                             static_cast<int>(FQAPI::kLegacySocketTimeoutMs)));
    }
    zqemu::CameraModel& Camera() { return emulator_->Camera(0); }

    // Members are destroyed in reverse order, so the socket goes before the emulator it talks to.
    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t base_ = 0;
    SocketUdp socket_;
};

// Test bytes that make a swapped or repeated block visible. 960 * 131 is 64 modulo 256, and i /
// 960 adds 1 more, so bytes 960 apart differ by 65: data[1] is 138 and data[961] is 203. Without
// that term the pattern would repeat every 3840 bytes. Byte 0 is then replaced by `first`; size 0
// gives an empty vector.
Bytes Data(size_t size, uint8_t first) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + i / 960 + 7);
    }
    if (!data.empty()) {
        data[0] = first;
    }
    return data;
}

// Sizes just below, at and above 960 and at twice 960 exercise the split between middle blocks and
// remainder. All transfers use one camera and one socket, so each must also leave the camera ready
// for the next.
TEST_F(LegacyTransfer, EveryBlockEdgeArrivesWholeInBothModes) {
    StartCamera();
    const size_t sizes[] = {0, 1, 2, 959, 960, 961, 1920, 2500};
    size_t datagrams = 0;
    for (size_t size : sizes) {
        for (LegacyKind kind : {LegacyKind::kParam, LegacyKind::kFirmware}) {
            if (kind == LegacyKind::kParam && size < 2) {
                continue;  // a parameter file has its two leading bytes
            }
            Bytes file = Data(size, 1);
            std::string hex;
            if (kind == LegacyKind::kFirmware) {
                // The same bytes written as text, 16 per line.
                static const char kDigits[] = "0123456789ABCDEF";
                // Writes each byte as two digits, high half first, with a space or line end after
                // it. Both kinds must therefore prepare to the same payload data, which is
                // compared with `file` before sending.
                for (size_t i = 0; i < file.size(); ++i) {
                    hex += kDigits[file[i] >> 4];
                    hex += kDigits[file[i] & 15];
                    hex += (i % 16 == 15) ? "\r\n" : " ";
                }
            }
            auto payload = FQAPI::PrepareLegacyPayload(
                kind, kind == LegacyKind::kParam ? file : Bytes(hex.begin(), hex.end()), nullptr);
            ASSERT_TRUE(payload);
            ASSERT_EQ(payload->data, file);
            StepResult result = Transfer(socket_, *payload);
            ASSERT_EQ(result.step, "") << size << " bytes, code " << result.reply.code;
            // Start, remainder and end make three, plus the middle blocks. The sum runs over all
            // transfers because the camera's record is read once, after the loop.
            datagrams += 3 + FQAPI::LegacyMiddleBlocks(size);

            // Uploads are looked up by number, 5 for firmware and 2 for parameters, so one kind
            // cannot pass on the other's data.
            auto stored = Camera().LastUpload(kind == LegacyKind::kFirmware ? 5 : 2);
            ASSERT_TRUE(stored);
            EXPECT_EQ(*stored->bytes, file) << size << " bytes";
            EXPECT_EQ(stored->msg_index, payload->block_id);
            EXPECT_EQ(stored->name, kind == LegacyKind::kFirmware ? "legacy-firmware" : "legacy-param");
        }
    }
    // Every datagram reached port 8889 from host port 8889, one per step.
    auto recorded = Camera().Recorded();
    // An equal count also shows that no request was sent twice.
    ASSERT_EQ(recorded.size(), datagrams);
    for (const auto& datagram : recorded) {
        EXPECT_EQ(datagram.port, 8889);
        EXPECT_EQ(zqemu::SockaddrPort(datagram.from), 8889);
        EXPECT_EQ(zqemu::SockaddrIp(datagram.from), base_ + 1);
    }
}

// Line ends alone carry no digits, so the payload is empty, yet the transfer still takes its three
// requests.
TEST_F(LegacyTransfer, AFirmwareTextWithoutDigitsSendsAnEmptyRemainder) {
    StartCamera();
    auto payload = FQAPI::PrepareLegacyPayload(LegacyKind::kFirmware, {'\r', '\n'}, nullptr);
    ASSERT_TRUE(payload);
    ASSERT_EQ(Transfer(socket_, *payload).step, "");
    auto recorded = Camera().Recorded();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].bytes, (Bytes{0xEF, 0xEF, 0xFE, 0x02, 0, 0, 0, 0, 0x00, 0x30, 0, 0, 0, 0}));
    // With no data to carry, the remainder is still a two-byte datagram, so the camera has
    // something to answer.
    EXPECT_EQ(recorded[1].bytes, (Bytes{0, 0}));
    EXPECT_EQ(recorded[2].bytes, (Bytes{0xEF, 0xEF, 0xFE, 0x04}));
    auto stored = Camera().LastUpload(5);
    // An upload that finished with no bytes is present but empty, unlike one that never finished,
    // which gives no value.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->bytes->empty());
}

TEST_F(LegacyTransfer, TheCameraChecksItsChecksumAndTheOrder) {
    StartCamera();
    auto payload = FQAPI::PrepareLegacyPayload(LegacyKind::kParam, Data(2000, 1), nullptr);
    ASSERT_TRUE(payload);
    auto wrong = *payload;
    // Flips one bit in a copy, so the sum is certain to be wrong while `payload` stays good for
    // the last transfer. Every block is still accepted; only the end request brings the refusal,
    // and nothing is stored.
    wrong.checksum ^= 0x0100;
    StepResult result = Transfer(socket_, wrong);
    EXPECT_EQ(result.step, "end");
    EXPECT_EQ(result.reply.status, LegacyReplyStatus::kRefused);
    EXPECT_EQ(result.reply.code, zqemu::kLegacyErrChecksum);
    EXPECT_FALSE(Camera().LastUpload(2));

    // A block out of turn is refused, and so is an end without a start.
    auto start = FQAPI::BuildLegacyStart(*payload);
    auto ask = [&](const uint8_t* data, size_t size) {
        std::string reply = socket_.DoRequest(reinterpret_cast<const char*>(data), size, kReplyWaitMs, 1472);
        return FQAPI::ParseLegacyReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    };
    EXPECT_EQ(ask(start.data(), start.size()).status, LegacyReplyStatus::kAccepted);
    // Block 1 straight after the start, where block 0 is due.
    auto second = FQAPI::BuildLegacyBlock(payload->data.data(), payload->data.size(), 1);
    EXPECT_EQ(ask(second.bytes.data(), second.size).code, zqemu::kLegacyErrOrder);
    // No block has been accepted since the start, so this end is out of order too.
    auto end = FQAPI::BuildLegacyEnd(LegacyKind::kParam);
    EXPECT_EQ(ask(end.data(), end.size()).code, zqemu::kLegacyErrOrder);
    // The mode's end code must match: a firmware end after a parameter file.
    Bytes one = {1, 2, 3};
    auto small = FQAPI::PrepareLegacyPayload(LegacyKind::kParam, one, nullptr);
    start = FQAPI::BuildLegacyStart(*small);
    EXPECT_EQ(ask(start.data(), start.size()).status, LegacyReplyStatus::kAccepted);
    // Three bytes leave no middle block, so index 0 is already the remainder and the end may
    // follow.
    auto remainder = FQAPI::BuildLegacyBlock(small->data.data(), small->data.size(), 0);
    EXPECT_EQ(ask(remainder.bytes.data(), remainder.size).status, LegacyReplyStatus::kAccepted);
    end = FQAPI::BuildLegacyEnd(LegacyKind::kFirmware);
    EXPECT_EQ(ask(end.data(), end.size()).code, zqemu::kLegacyErrMode);
    // And the whole transfer goes through afterwards.
    EXPECT_EQ(Transfer(socket_, *payload).step, "");
}

// A fault and what the host must see of it. The fault names its stage, the block index, the kind
// and a number: the code for a refusal, the reply's length in bytes for a short answer. `code` is
// 0 when no full reply came.
struct FaultCase {
    const char* name;
    zqemu::LegacyFault fault;
    const char* step;
    LegacyReplyStatus status;
    uint16_t code;
    bool kept;  // the camera took the data (only its answer was cut short)
};

// GoogleTest finds this by argument type, so it has to stay in FaultCase's namespace; failures
// then print the case name instead of raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LegacyTransferFaults : public LegacyTransfer, public testing::WithParamInterface<FaultCase> {};

TEST_P(LegacyTransferFaults, FailTheirStepAsTheHostSeesIt) {
    const FaultCase& c = GetParam();
    StartCamera({c.fault});
    // 3000 bytes give at least three middle blocks, so the faults on blocks 0, 1 and 2 all hit a
    // middle block and not the remainder.
    auto payload = FQAPI::PrepareLegacyPayload(LegacyKind::kParam, Data(3000, 1), nullptr);
    ASSERT_TRUE(payload);
    unsigned wait = c.status == LegacyReplyStatus::kNoReply ? kSilenceWaitMs : kReplyWaitMs;
    StepResult result = Transfer(socket_, *payload, wait);
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.reply.status, c.status);
    EXPECT_EQ(result.reply.code, c.code);
    // A failed step on the host does not prove the camera dropped the data: with the end reply cut
    // to four bytes, the host reports "end" as failed while the upload is stored.
    EXPECT_EQ(Camera().LastUpload(2).has_value(), c.kept);
}

using Stage = zqemu::LegacyStage;
using Kind = zqemu::LegacyFaultKind;
// A refusal set up with code 0 reaches the host as code 1, as the remainder_refused row expects.
// The last argument names each test after its row, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Knobs, LegacyTransferFaults,
    testing::Values(
        FaultCase{"start_refused",
                  {Stage::kStart, 0, Kind::kRefuse, 0x0100},
                  "start",
                  LegacyReplyStatus::kRefused,
                  0x0100,
                  false},
        FaultCase{
            "start_silent", {Stage::kStart, 0, Kind::kSilence, 0}, "start", LegacyReplyStatus::kNoReply, 0, false},
        FaultCase{
            "start_five_bytes", {Stage::kStart, 0, Kind::kShort, 5}, "start", LegacyReplyStatus::kTooShort, 0, false},
        FaultCase{
            "block1_refused", {Stage::kBlock, 1, Kind::kRefuse, 9}, "block 1", LegacyReplyStatus::kRefused, 9, false},
        FaultCase{
            "block2_silent", {Stage::kBlock, 2, Kind::kSilence, 0}, "block 2", LegacyReplyStatus::kNoReply, 0, false},
        FaultCase{
            "block0_one_byte", {Stage::kBlock, 0, Kind::kShort, 1}, "block 0", LegacyReplyStatus::kTooShort, 0, false},
        FaultCase{"remainder_refused",
                  {Stage::kRemainder, 0, Kind::kRefuse, 0},
                  "remainder",
                  LegacyReplyStatus::kRefused,
                  1,
                  false},
        FaultCase{"remainder_silent",
                  {Stage::kRemainder, 0, Kind::kSilence, 0},
                  "remainder",
                  LegacyReplyStatus::kNoReply,
                  0,
                  false},
        FaultCase{"end_refused", {Stage::kEnd, 0, Kind::kRefuse, 3}, "end", LegacyReplyStatus::kRefused, 3, false},
        FaultCase{"end_silent", {Stage::kEnd, 0, Kind::kSilence, 0}, "end", LegacyReplyStatus::kNoReply, 0, false},
        FaultCase{"end_four_bytes", {Stage::kEnd, 0, Kind::kShort, 4}, "end", LegacyReplyStatus::kTooShort, 0, true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
