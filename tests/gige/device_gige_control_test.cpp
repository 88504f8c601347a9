// FQAPI::DeviceGige's control channel against the camera emulator on a
// loopback range of the test's own (camera at .2, library at .3; no address
// text contains "127.0.0.1"): the six accessors in both modes, what goes
// over the wire, the tries of retry mode, draining, every malformed
// acknowledgement with its exact log line, the fixed-point registers of the
// two-sensor camera, the control privilege per controller and the thinning
// of the lines while reconnecting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/device_gige.h"
#include "tests/emulator/emu_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using zqemu::ControlFault;
using zqemu::ControlFaultKind;
using zqemu::ControlRecord;
using zqtest::LogCapture;
using Bytes = std::vector<uint8_t>;
using Kind = ControlFaultKind;

constexpr auto kWait = 10s;  // generous: an event that is coming comes well within this

constexpr uint32_t kReg = 0x10000054;  // " ZQ_INT_TRIGGER_MODE(0x10000054) "
constexpr uint32_t kMem = 0x100080C8;  // " TOF_EXTR_REG(0X100080C8) ", 96 bytes
// Request codes as they stand in the header. The acknowledgement of a request carries the code
// plus one, so 0x0080 is answered by 0x0081 (129). The malformed-acknowledgement tables depend on
// this.
constexpr uint16_t kReadReg = 0x0080;
constexpr uint16_t kWriteReg = 0x0082;
constexpr uint16_t kReadMem = 0x0084;
constexpr uint16_t kWriteMem = 0x0086;

// Joins two bytes, high byte first, as the wire has them. Offset 4 of a request is the payload
// length: 0x02 0x18 there gives 536. The caller must know that at + 1 lies inside the datagram.
uint16_t Be16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// Each search starts again from the beginning of the text, so `value` must not contain `field` and
// `field` must not be empty, or the loop would not end. The placeholders in braces used here meet
// both conditions.
std::string Replace(std::string text, const std::string& field, const std::string& value) {
    for (size_t at; (at = text.find(field)) != std::string::npos;) {
        text.replace(at, field.size(), value);
    }
    return text;
}

// Each test gets its own emulator with one camera, so registers, faults, counters and recorded
// requests start afresh. Tests hold their devices as locals, which are destroyed before the
// fixture and its emulator.
class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // The chosen base address comes back through `&base_`. CameraIp() and HostIp() are
        // computed from it, so neither may be used before this call has returned.
        emulator_ = zqemu_test::StartOnLoopback(
            [](zqemu::Emulator& e, uint32_t base) { e.AddCamera(zqemu_test::GvcpIdentity(base + 1, 0x0270)); }, &base_);
        // 7 is the value that the read tests expect back. Writes use 9, so a write that took
        // effect can be told from one that did not.
        Model().WriteRegister(kReg, 7);
        Model().DefineMemory(kMem, 96);
    }

    zqemu::CameraModel& Model() { return emulator_->Camera(0); }
    std::string CameraIp() const { return zqemu::FormatIpv4(base_ + 1); }
    std::string HostIp() const { return zqemu::FormatIpv4(base_ + 2); }

    // `retry` false selects the one-wait mode, true the retry mode. The default type has no
    // fixed-point registers, so values come back as they were stored. The checks inside are EXPECT
    // because ASSERT returns without a value and can't be used in a function that returns one.
    std::unique_ptr<FQAPI::DeviceGige> Device(bool retry, ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5) {
        auto device = std::make_unique<FQAPI::DeviceGige>(type);
        EXPECT_TRUE(device->connect_control(CameraIp(), HostIp()));
        device->set_request_resend(retry);
        return device;
    }

    // `value` depends on the kind: milliseconds for a delay, a status code, a length or a request
    // id. `count` is how many requests the fault strikes, and every try of retry mode uses one up.
    // Tests that want no good answer at all pass 1000, far more than the ten tries of the longest
    // plan.
    void AddFault(uint16_t command, Kind kind, uint32_t value = 0, uint32_t count = 1) {
        ControlFault fault;
        fault.command = command;
        fault.kind = kind;
        fault.value = value;
        fault.count = count;
        // Faults are appended, not replaced, and two of them can act on the same request: kStaleId
        // followed by kTwice gives two copies with the stale id.
        Model().EditKnobs([&](zqemu::Knobs& k) { k.control_faults.push_back(fault); });
    }

    std::vector<ControlRecord> Requests() { return Model().ControlRequests(); }
    // The requests that arrived after the first `mark`, once there are at least `count` of them.
    std::vector<ControlRecord> RequestsAfter(size_t mark, size_t count) {
        // `count` is only the least number to wait for. Whatever has arrived by then is returned,
        // so tests also compare the size exactly to notice a request too many.
        EXPECT_TRUE(Model().WaitFor([&] { return Requests().size() >= mark + count; }, kWait));
        auto all = Requests();
        // The clamp keeps the first iterator inside the list when it is shorter than `mark`. A
        // failed wait then gives a short or empty result instead of undefined behaviour.
        return std::vector<ControlRecord>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
    }
    // The count runs from the start of the emulator, not from a mark, and a duplicate counts as an
    // answer of its own. After one normal read and one read answered twice it is 3.
    bool WaitAnswered(uint64_t count) {
        return Model().WaitFor([&] { return Model().GetCounters().control_answered >= count; }, kWait);
    }

    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t base_ = 0;
};

// The Error and Warning lines, without the warnings of unlabelled addresses.
std::vector<zqtest::LogLine> Failures(const LogCapture& capture) {
    // The lines keep the order in which they were captured. The warning about an address without a
    // label is left out because it says nothing about whether the exchange succeeded.
    std::vector<zqtest::LogLine> lines;
    for (const auto& line : capture.Lines()) {
        if ((line.level == el::Level::Error || line.level == el::Level::Warning) &&
            line.text.find("not found this regaddr") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// --- Round trips ---------------------------------------------------------

class RoundTrip : public ControlChannel, public ::testing::WithParamInterface<bool> {};

// Runs every accessor against a camera without faults and checks both ends: what the camera then
// holds, and what was sent. The wire expectations are the same in both modes, as retry mode
// differs only when a try fails.
TEST_P(RoundTrip, EveryAccessor) {
    auto device = Device(GetParam());
    LogCapture capture;
    // Taken after the device has connected, so that only the calls below are counted.
    const size_t mark = Requests().size();

    EXPECT_TRUE(device->set_reg(kReg, 9, 2000));
    EXPECT_EQ(Model().ReadRegister(kReg), 9u);
    unsigned int value = 0;
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    EXPECT_EQ(value, 9u);

    // 0x41C80000 has exponent 131, which is 2^4, and fraction 1.5625, hence 25.0. The two-sensor
    // camera would treat this same register as a raw value to be scaled.
    Model().WriteRegister(0x10002230, 0x41C80000);  // 25.0f as bits; not fixed point on this camera
    float real = 0;
    EXPECT_TRUE(device->get_reg<float>(0x10002230, real, 2000));
    EXPECT_EQ(real, 25.0f);

    // The pairs are given out of order on purpose. The list is a map sorted by address, so the
    // request begins with 0x10000048, which is the address expected for it below.
    EXPECT_TRUE(device->set_reg_list({{0x10000050, 0x55}, {0x10000048, 1}, {0x1000004C, 0x30}}));
    EXPECT_EQ(Model().ReadRegister(0x10000048), 1u);
    EXPECT_EQ(Model().ReadRegister(0x1000004C), 0x30u);
    EXPECT_EQ(Model().ReadRegister(0x10000050), 0x55u);

    // Multiplying by 3 modulo 256 gives 96 different bytes, so a shifted or swapped byte can't go
    // unnoticed. The last one, for i = 95, is 286 and wraps to 30.
    Bytes block(96);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(3 * i + 1);
    }
    EXPECT_TRUE(device->set_mem(kMem, block.data(), static_cast<uint16_t>(block.size())));
    EXPECT_EQ(Model().ReadMemory(kMem, 96), block);
    Bytes back(96, 0);
    uint16_t received = 0;
    EXPECT_TRUE(device->get_mem(kMem, 96, back.data(), received, false));
    EXPECT_EQ(received, 96);
    EXPECT_EQ(back, block);
    EXPECT_TRUE(Failures(capture).empty()) << capture.Dump();

    // What went over the wire: one datagram per call, header key 0x42, flag
    // 0x01 (acknowledge), the command, the payload length, a fresh id each.
    const auto sent = RequestsAfter(mark, 6);
    // ASSERT, because the loop below indexes six entries.
    ASSERT_EQ(sent.size(), 6u);
    // Sizes are the 8-byte header plus the payload: 8 + 4 for a register read, 8 + 8 for a
    // register write, 8 + 4 + 96 for the memory write. The list write is the exception: its
    // datagram has the full 544 bytes whatever it holds, while its length field counts only the
    // three pairs used, 3 * 8 = 24.
    const struct {
        uint16_t command;
        size_t size;
        uint16_t length;
        uint32_t address;
    } expected[] = {{kWriteReg, 16, 8, kReg},         {kReadReg, 12, 4, kReg},     {kReadReg, 12, 4, 0x10002230},
                    {kWriteReg, 544, 24, 0x10000048}, {kWriteMem, 108, 100, kMem}, {kReadMem, 16, 8, kMem}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(sent[i].command, expected[i].command) << i;
        EXPECT_EQ(sent[i].bytes.size(), expected[i].size) << i;
        EXPECT_EQ(sent[i].bytes[0], 0x42) << i;
        EXPECT_EQ(sent[i].bytes[1], 0x01) << i;
        EXPECT_EQ(Be16(sent[i].bytes, 4), expected[i].length) << i;
        EXPECT_EQ(sent[i].address, expected[i].address) << i;
        // Holds in retry mode as well: the first answer arrives in time, so nothing is sent twice.
        EXPECT_EQ(sent[i].try_number, 1u) << i;
        EXPECT_EQ(zqemu::SockaddrIp(sent[i].from), base_ + 2) << i;  // from the host address it was bound to
        // Only neighbouring ids are compared; the first request has no predecessor in this list.
        if (i > 0) {
            EXPECT_NE(sent[i].req_id, sent[i - 1].req_id) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Retry" : "OneWait"; });

// The limit comes from the fixed datagram: 67 pairs of 8 bytes are 536, and with the 8-byte header
// that fills the 544 bytes exactly.
TEST_F(ControlChannel, RegisterListOf67GoesOut68IsRefused) {
    auto device = Device(false);
    LogCapture capture;
    std::map<uint32_t, uint32_t> pairs;
    for (uint32_t i = 0; i < 67; ++i) {
        pairs[0x10001000 + 4 * i] = 1000 + i;
    }
    size_t mark = Requests().size();
    EXPECT_TRUE(device->set_reg_list(pairs));
    auto sent = RequestsAfter(mark, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 544u);
    EXPECT_EQ(Be16(sent[0].bytes, 4), 536);
    // The last pair, at index 66, has the value 1000 + 66. Finding it in the camera shows that the
    // list was not cut short.
    EXPECT_EQ(Model().ReadRegister(0x10001000 + 4 * 66), 1066u);

    // A new address, so the map really grows to 68 entries; writing to an address already in it
    // would leave 67.
    pairs[0x10002000] = 1;
    // The mark is taken before the refused call and used again after the empty list below, so a
    // request sent by the refused call would show up as a second entry.
    mark = Requests().size();
    EXPECT_FALSE(device->set_reg_list(pairs));
    auto failures = Failures(capture);
    ASSERT_EQ(failures.size(), 1u) << capture.Dump();
    EXPECT_EQ(failures[0].level, el::Level::Error);
    EXPECT_EQ(failures[0].text, device->device_info()->camera_tag +
                                    " set_reg_list once set max reg num is 67, but now recv set regsize:68");

    // Nothing went out: the next request is the first the camera sees.
    EXPECT_TRUE(device->set_reg_list({}));
    sent = RequestsAfter(mark, 1);
    ASSERT_EQ(sent.size(), 1u);
    // Even an empty list is sent and acknowledged: the datagram keeps its full size and only the
    // length field drops to 0.
    EXPECT_EQ(sent[0].bytes.size(), 544u);
    EXPECT_EQ(Be16(sent[0].bytes, 4), 0);
}

TEST_F(ControlChannel, MemoryArgumentsAreCheckedBeforeAnythingIsSent) {
    // The block is far larger than the requests below, so a refusal can't come from the camera
    // running out of memory at that address.
    Model().DefineMemory(0x1000B178, 0x20000);
    auto device = Device(false);
    LogCapture capture;
    // One byte more than the largest write, so that the refused length still describes a real
    // buffer.
    Bytes block(3073, 0x5A);
    size_t mark = Requests().size();
    // The three ways to be refused: 3073 is one above the limit of 3072, then a length of zero,
    // then a null buffer.
    EXPECT_FALSE(device->set_mem(0x1000B178, block.data(), 3073));
    EXPECT_FALSE(device->set_mem(0x1000B178, block.data(), 0));
    EXPECT_FALSE(device->set_mem(0x1000B178, nullptr, 8));
    // 99 is a marker. Refused reads must leave `received` alone, so it has to be 99 still after
    // both.
    uint16_t received = 99;
    EXPECT_FALSE(device->get_mem(0x1000B178, 0, block.data(), received, false));
    EXPECT_FALSE(device->get_mem(0x1000B178, 8, nullptr, received, false));
    EXPECT_EQ(received, 99);
    const std::string tag = device->device_info()->camera_tag;
    EXPECT_EQ(capture.Count(el::Level::Error, tag + " set_mem failed, input param illegal"), 3) << capture.Dump();
    EXPECT_EQ(capture.Count(el::Level::Error, tag + " get_mem failed, input param illegal"), 2) << capture.Dump();

    // The limit itself is accepted. `mark` dates from before the refused calls, so the single
    // request found below also proves that those sent nothing. Its size is 8 + 4 + 3072 = 3084.
    EXPECT_TRUE(device->set_mem(0x1000B178, block.data(), 3072));
    auto sent = RequestsAfter(mark, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 3084u);
    EXPECT_EQ(Model().ReadMemory(0x1000B178, 3072), Bytes(3072, 0x5A));
}

// --- Waits and tries -----------------------------------------------------

enum class Op { kGetReg, kSetReg, kSetRegList, kGetMem, kSetMem };

// The single write and the list write share one command code, so a fault added for one of them
// strikes the other too. Tests therefore add faults right before the call they are meant for.
uint16_t CommandOf(Op op) {
    switch (op) {
        case Op::kGetReg:
            return kReadReg;
        case Op::kSetReg:
        case Op::kSetRegList:
            return kWriteReg;
        case Op::kGetMem:
            return kReadMem;
        case Op::kSetMem:
            return kWriteMem;
    }
    // Reached only with a value outside the enum; every listed operation returns above.
    return 0;
}

// One call of an accessor on the test's register or memory block.
bool Call(FQAPI::DeviceGige& device, Op op, int timeout_ms, unsigned int* value = nullptr) {
    // Gives the register read somewhere to put its result when the caller has no interest in it.
    unsigned int ignored = 0;
    uint16_t received = 0;
    // Serves as the data to write and as the place to read into, so both memory operations work on
    // 8 bytes. The expected lines with need_datalen:8 and data_len:8 rest on that.
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    switch (op) {
        case Op::kGetReg:
            return device.get_reg<unsigned int>(kReg, value != nullptr ? *value : ignored, timeout_ms);
        case Op::kSetReg:
            return device.set_reg(kReg, 9, timeout_ms);
        case Op::kSetRegList:
            // The list write and the two memory accessors take no timeout, so `timeout_ms` has no
            // effect on them.
            return device.set_reg_list({{0x10000048, 1}, {0x1000004C, 0x30}});
        case Op::kGetMem:
            return device.get_mem(kMem, 8, bytes, received, false);
        case Op::kSetMem:
            return device.set_mem(kMem, bytes, 8);
    }
    return false;
}

struct TriesCase {
    const char* name;
    Op op;
    // 0 for the accessors that take no timeout.
    int timeout_ms;
    // How many times the request must be sent before the call gives up.
    uint32_t tries;
};

// Lets the test framework print the case by its name instead of dumping the bytes of the struct.
void PrintTo(const TriesCase& c, std::ostream* out) { *out << c.name; }

class RetryTries : public ControlChannel, public ::testing::WithParamInterface<TriesCase> {};

// A camera that never answers: every try sends the very same bytes (same
// request id), as many times as the accessor's plan says, then one line.
TEST_P(RetryTries, SameBytesAsOftenAsThePlanSays) {
    const TriesCase& c = GetParam();
    auto device = Device(true);
    // 1000 is beyond every plan in the table, so no try is answered.
    AddFault(CommandOf(c.op), Kind::kNoReply, 0, 1000);
    LogCapture capture;
    const size_t mark = Requests().size();
    EXPECT_FALSE(Call(*device, c.op, c.timeout_ms));
    const auto sent = RequestsAfter(mark, c.tries);
    // An exact count: one try too many fails here as well as one too few. It also guards the use
    // of sent[0] below.
    ASSERT_EQ(sent.size(), c.tries);
    for (const ControlRecord& record : sent) {
        EXPECT_EQ(record.bytes, sent[0].bytes);
    }
    EXPECT_EQ(Model().ControlTries(sent[0].req_id), c.tries);
    const auto failures = Failures(capture);
    ASSERT_EQ(failures.size(), 1u) << capture.Dump();
    // Only this part is compared, since the start of the line differs between the accessors. The
    // id ties the line to the request that was just recorded.
    EXPECT_NE(failures[0].text.find(" reqId:" + std::to_string(sent[0].req_id) + " recv rsp msg timeout.."),
              std::string::npos)
        << failures[0].text;
}

// The figures follow from tries of 200 ms: 2000 / 200 = 10, 1000 / 200 = 5, 400 / 200 = 2. A
// timeout below one try still gives a minimum, which is two tries for get_reg and one for set_reg.
// The accessors without a timeout make ten.
INSTANTIATE_TEST_SUITE_P(
    Plans, RetryTries,
    ::testing::Values(TriesCase{"get_reg_2000", Op::kGetReg, 2000, 10}, TriesCase{"get_reg_400", Op::kGetReg, 400, 2},
                      TriesCase{"get_reg_10", Op::kGetReg, 10, 2}, TriesCase{"set_reg_2000", Op::kSetReg, 2000, 10},
                      TriesCase{"set_reg_1000", Op::kSetReg, 1000, 5}, TriesCase{"set_reg_400", Op::kSetReg, 400, 2},
                      TriesCase{"set_reg_10", Op::kSetReg, 10, 1}, TriesCase{"get_mem", Op::kGetMem, 0, 10},
                      TriesCase{"set_mem", Op::kSetMem, 0, 10}, TriesCase{"set_reg_list", Op::kSetRegList, 0, 10}),
    [](const ::testing::TestParamInfo<TriesCase>& info) { return info.param.name; });

TEST_F(ControlChannel, OneWaitReadWaits2000WhateverItIsGiven) {
    auto device = Device(false);
    // The answer comes after 500 ms, long past the 10 ms that the call asks for but well within
    // 2000 ms. The read can succeed only if the argument is not what limits the wait.
    AddFault(kReadReg, Kind::kDelay, 500);
    unsigned int value = 0;
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 10));
    EXPECT_EQ(value, 7u);
}

TEST_F(ControlChannel, OneWaitWriteWaitsItsTimeout) {
    auto device = Device(false);
    // Ten times the 100 ms given below, so the write gives up well before its acknowledgement
    // comes.
    AddFault(kWriteReg, Kind::kDelay, 1000);
    LogCapture capture;
    EXPECT_FALSE(device->set_reg(kReg, 9, 100));
    const auto failures = Failures(capture);
    ASSERT_EQ(failures.size(), 1u) << capture.Dump();
    // The label brings its own space at both ends, so the one at the end of the expected text
    // belongs to the match.
    EXPECT_EQ(failures[0].text, device->device_info()->camera_tag + " " + CameraIp() +
                                    " request WRITEREG_CMD timeout, reg_addr: ZQ_INT_TRIGGER_MODE(0x10000054) ");
    // The late answer is dropped before the next request.
    ASSERT_TRUE(WaitAnswered(1));
    // The late acknowledgement has to be on the socket before this read begins. If it came after
    // the drain, the read would take it for its own answer and fail on the id.
    unsigned int value = 0;
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    // 9 and not 7: the camera carried out the write although the call reported a failure. A
    // timeout says nothing about whether a register was changed.
    EXPECT_EQ(value, 9u);
}

// The application command area works before it answers: each try waits
// 10 s there, 200 ms elsewhere.
TEST_F(ControlChannel, RetryWriteToTheCommandAreaWaitsLonger) {
    Model().DefineMemory(0x1002D5F0, 64);
    auto device = Device(true);
    // 500 ms lies between the two waits: too long for a try of 200 ms, short for one of 10 s. The
    // same fault therefore separates the two kinds of address.
    AddFault(kWriteMem, Kind::kDelay, 500, 1000);
    uint8_t bytes[8] = {};
    size_t mark = Requests().size();
    EXPECT_TRUE(device->set_mem(0x1002D5F0, bytes, 8));
    auto sent = RequestsAfter(mark, 1);
    EXPECT_EQ(Model().ControlTries(sent[0].req_id), 1u);

    mark = Requests().size();
    EXPECT_TRUE(device->set_mem(kMem, bytes, 8));  // the first try's late answer ends a later try
    sent = RequestsAfter(mark, 1);
    // With tries of 200 ms the answer to the first one arrives at about 500 ms, while a later try
    // is waiting. It is accepted because all tries carry the same request id. The exact number
    // depends on timing, so only the lower bound is checked.
    EXPECT_GE(Model().ControlTries(sent[0].req_id), 2u);
}

// --- Stale and duplicate acknowledgements, draining ----------------------

// One-wait mode drains only after a failed exchange: a duplicate left by a
// successful one is met by the next request, which fails on its id and
// leaves the drain to the one after.
TEST_F(ControlChannel, OneWaitDrainsOnlyAfterAFailure) {
    auto device = Device(false);
    LogCapture capture;
    AddFault(kReadReg, Kind::kTwice);
    // Taken before the first read, so index 0 of the requests after it is the read whose duplicate
    // is left over.
    const size_t mark = Requests().size();
    unsigned int value = 0;
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    ASSERT_TRUE(WaitAnswered(2));  // the duplicate waits on the socket

    EXPECT_FALSE(device->get_reg<unsigned int>(kReg, value, 2000));
    ASSERT_TRUE(WaitAnswered(3));  // and now this request's own answer
    const uint16_t first_id = RequestsAfter(mark, 2)[0].req_id;
    const auto failures = Failures(capture);
    ASSERT_EQ(failures.size(), 1u) << capture.Dump();
    // The id in the line is that of the first request. This shows that the second read failed on
    // the leftover duplicate and not on an answer to itself.
    EXPECT_EQ(failures[0].text, device->device_info()->camera_tag +
                                    " recv READREG_ACK failed, reg_addr: ZQ_INT_TRIGGER_MODE(0x10000054)  ackId:" +
                                    std::to_string(first_id));

    // Cleared so that the 7 checked below can only come from this read; the first one had already
    // stored the same value.
    value = 0;
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    EXPECT_EQ(value, 7u);
    const auto sent = RequestsAfter(mark, 3);
    ASSERT_EQ(sent.size(), 3u);  // each request sent once
    for (const auto& record : sent) {
        EXPECT_EQ(record.try_number, 1u);
    }
}

TEST_F(ControlChannel, OneWaitStaleAckFailsAndTheNextRequestDrains) {
    auto device = Device(false);
    unsigned int value = 0;
    // There has to be an earlier exchange, since the fault below answers with the id of a previous
    // request when it is given no id of its own.
    ASSERT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    const uint16_t earlier = Requests().back().req_id;
    // This fault and the next strike the same request, which is answered by two copies that both
    // carry the earlier id. The failing read consumes one and leaves the other on the socket.
    AddFault(kReadReg, Kind::kStaleId);
    AddFault(kReadReg, Kind::kTwice);
    LogCapture capture;
    EXPECT_FALSE(device->get_reg<unsigned int>(kReg, value, 2000));
    // One answer for the first read and two for the second. Waiting for all three makes sure that
    // the second copy is there to be drained.
    ASSERT_TRUE(WaitAnswered(3));
    EXPECT_EQ(capture.Count(el::Level::Error, " ackId:" + std::to_string(earlier)), 1) << capture.Dump();
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));  // the second stale copy was drained
}

TEST_F(ControlChannel, RetryStaleAckFailsTheTryAndTheSameRequestGoesAgain) {
    auto device = Device(true);
    unsigned int value = 0;
    ASSERT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    // Strikes one try only, so the second try gets a good answer and the call succeeds.
    AddFault(kReadReg, Kind::kStaleId);
    LogCapture capture;
    const size_t mark = Requests().size();
    value = 0;
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    EXPECT_EQ(value, 7u);
    const auto sent = RequestsAfter(mark, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
    EXPECT_EQ(sent[1].try_number, 2u);
    // A failed try is not reported as an error or a warning when a later one succeeds; only the
    // outcome of the whole call is.
    EXPECT_TRUE(Failures(capture).empty()) << capture.Dump();
}

// Retry mode drains before its first try, whatever happened before.
TEST_F(ControlChannel, RetryDrainsBeforeTheFirstTry) {
    auto device = Device(true);
    // The read itself succeeds and leaves its duplicate behind. In one-wait mode the same
    // situation makes the next read fail.
    AddFault(kReadReg, Kind::kTwice);
    unsigned int value = 0;
    ASSERT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    // The duplicate must have been sent before the next call drains, or the test would not
    // exercise the drain.
    ASSERT_TRUE(WaitAnswered(2));
    const size_t mark = Requests().size();
    EXPECT_TRUE(device->get_reg<unsigned int>(kReg, value, 2000));
    EXPECT_EQ(RequestsAfter(mark, 1)[0].try_number, 1u);
    // Had the duplicate been taken for an answer, its wrong id would have cost a try and a second
    // request would be recorded.
    EXPECT_EQ(Requests().size(), mark + 1);
}

// --- Malformed and refused acknowledgements ------------------------------

struct AckCase {
    const char* name;
    bool retry;
    Op op;
    // kWrongAck answers with a code two above the right one: a register read expects 129 and gets
    // 131, a memory read expects 133 and gets 135. Those are the numbers in the expected lines.
    Kind kind;
    // For kShort this is the size of the datagram in bytes, for kPayloadLength what the header's
    // length field claims, for kLonger the number of extra data bytes.
    uint32_t value;
    bool ok;
    // Ignored when `ok` is true, because no line is expected then.
    el::Level level;
    const char* text;  // after the camera tag; {name} the register's label, {id} the request id, {ip} the camera
};

void PrintTo(const AckCase& c, std::ostream* out) { *out << c.name; }

class MalformedAck : public ControlChannel, public ::testing::WithParamInterface<AckCase> {};

// Each fault strikes every try, so retry mode fails after its last one.
TEST_P(MalformedAck, ResultAndLine) {
    const AckCase& c = GetParam();
    auto device = Device(c.retry);
    AddFault(CommandOf(c.op), c.kind, c.value, 1000);
    LogCapture capture;
    const size_t mark = Requests().size();
    // A marker that the camera never sends, so a read that stores nothing can be told from one
    // that stores the 7.
    unsigned int value = 0xABCD;
    EXPECT_EQ(Call(*device, c.op, 2000, &value), c.ok) << capture.Dump();
    const auto failures = Failures(capture);
    if (c.ok) {
        EXPECT_TRUE(failures.empty()) << capture.Dump();
        if (c.op == Op::kGetReg) {
            // A payload length of 0 counts as success without a value: the call returns true and
            // the caller's variable keeps 0xABCD. Callers therefore can't conclude from true alone
            // that the variable was written.
            EXPECT_EQ(value, c.kind == Kind::kPayloadLength ? 0xABCDu : 7u);  // no value: left alone
        }
        return;
    }
    const auto sent = RequestsAfter(mark, 1);
    // Call() uses kMem for the memory operations and kReg for the single-register ones, and the
    // two have different labels. The lines of the list write contain no label, so the choice has
    // no effect there.
    const bool memory = c.op == Op::kGetMem || c.op == Op::kSetMem;
    std::string expected = c.text;
    expected = Replace(expected, "{name}", memory ? " TOF_EXTR_REG(0X100080C8) " : " ZQ_INT_TRIGGER_MODE(0x10000054) ");
    // All tries of a call share one id, so the first recorded request gives the right one in both
    // modes.
    expected = Replace(expected, "{id}", std::to_string(sent[0].req_id));
    expected = Replace(expected, "{ip}", CameraIp());
    // One line per call, also in retry mode, where ten tries have failed by then.
    ASSERT_EQ(failures.size(), 1u) << capture.Dump();
    EXPECT_EQ(failures[0].level, c.level);
    EXPECT_EQ(failures[0].text, device->device_info()->camera_tag + expected);
}

// Short names to keep the tables readable. Of all the cases, only the list write in one-wait mode
// reports failures as warnings.
constexpr el::Level E = el::Level::Error;
constexpr el::Level W = el::Level::Warning;

// Statuses appear in decimal: 0x800B is 32779 and 0x8006 is 32774, while 0x8001 is accepted as
// success. Memory acknowledgements are checked against the datagram: 8 header bytes, 4 address
// bytes and 8 data bytes make the recvlen:20 of the two length cases. For a memory write the
// returned index may equal the 8 bytes sent but not exceed them. Against the single-register
// cases, a payload length other than 4 or 0 is an error.
INSTANTIATE_TEST_SUITE_P(
    OneWait, MalformedAck,
    ::testing::Values(AckCase{"get_reg_no_reply", false, Op::kGetReg, Kind::kNoReply, 0, false, E,
                              " request READREG_CMD timeout, reg_addr: {name}"},
                      AckCase{"get_reg_short", false, Op::kGetReg, Kind::kShort, 4, false, E,
                              " recv READREG_ACK failed, reg_addr:{name} recvlen:4"},
                      AckCase{"get_reg_command", false, Op::kGetReg, Kind::kWrongAck, 0, false, E,
                              " recv READREG_ACK failed, reg_addr:{name} header->acknowledge:131"},
                      AckCase{"get_reg_id", false, Op::kGetReg, Kind::kStaleId, 0x7777, false, E,
                              " recv READREG_ACK failed, reg_addr:{name} ackId:30583"},
                      AckCase{"get_reg_status", false, Op::kGetReg, Kind::kStatus, 0x800B, false, E,
                              " recv READREG_ACK failed, reg_addr:{name} header->status:32779"},
                      AckCase{"get_reg_status_8001", false, Op::kGetReg, Kind::kStatus, 0x8001, true, E, ""},
                      AckCase{"get_reg_no_value", false, Op::kGetReg, Kind::kPayloadLength, 0, true, E, ""},
                      AckCase{"get_reg_length_6", false, Op::kGetReg, Kind::kPayloadLength, 6, false, E,
                              " packlen not match, data_len:6 reg_addr : {name}"},
                      AckCase{"get_reg_length_past_datagram", false, Op::kGetReg, Kind::kPayloadLength, 400, false, E,
                              " packlen not match, data_len:400 reg_addr : {name}"},
                      AckCase{"get_mem_no_reply", false, Op::kGetMem, Kind::kNoReply, 0, false, E,
                              " request READMEM_CMD timeout reg_addr:{name}"},
                      AckCase{"get_mem_short", false, Op::kGetMem, Kind::kShort, 7, false, E,
                              " recv READMEM_ACK rsp len error, recvlen:7 reg_addr:{name}"},
                      AckCase{"get_mem_command", false, Op::kGetMem, Kind::kWrongAck, 0, false, E,
                              " recv READREG_ACK failed, header->acknowledge:135 reg_addr:{name}"},
                      AckCase{"get_mem_id", false, Op::kGetMem, Kind::kStaleId, 0x7777, false, E,
                              " recv READMEM_ACK reqId error, ackId:30583 reg_addr:{name}"},
                      AckCase{"get_mem_status", false, Op::kGetMem, Kind::kStatus, 0x8006, false, E,
                              " recv READMEM_ACK rsp header status error, status:32774 reg_addr:{name}"},
                      AckCase{"get_mem_status_8001", false, Op::kGetMem, Kind::kStatus, 0x8001, true, E, ""},
                      AckCase{"get_mem_other_address", false, Op::kGetMem, Kind::kOtherAddress, 0, false, E,
                              " recv READMEM_ACK ret_addr error, ret_addr:{name} need_datalen:8 recv_datalen:8"},
                      AckCase{"get_mem_longer", false, Op::kGetMem, Kind::kLonger, 2, false, E,
                              " recv READMEM_ACK ret_addr error, ret_addr:{name} need_datalen:8 recv_datalen:10"},
                      AckCase{"get_mem_length_under_4", false, Op::kGetMem, Kind::kPayloadLength, 2, false, E,
                              " recv READMEM_ACK rsp len error, recvlen:20 reg_addr:{name}"},
                      AckCase{"get_mem_length_past_datagram", false, Op::kGetMem, Kind::kPayloadLength, 1000, false, E,
                              " recv READMEM_ACK rsp len error, recvlen:20 reg_addr:{name}"},
                      AckCase{"set_mem_no_reply", false, Op::kSetMem, Kind::kNoReply, 0, false, E,
                              " request set_mem timeout reg_addr:{name}"},
                      AckCase{"set_mem_short", false, Op::kSetMem, Kind::kShort, 5, false, E,
                              " recv WRITEMEM_ACK rsp len error, recvlen:5 reg_addr:{name}"},
                      AckCase{"set_mem_no_index", false, Op::kSetMem, Kind::kShort, 10, false, E,
                              " recv WRITEMEM_ACK rsp len error, recvlen:10 reg_addr:{name}"},
                      AckCase{"set_mem_command", false, Op::kSetMem, Kind::kWrongAck, 0, false, E,
                              " recv WRITEMEM_ACK failed, header->acknowledge:137 reg_addr:{name}"},
                      AckCase{"set_mem_id", false, Op::kSetMem, Kind::kStaleId, 0x7777, false, E,
                              " recv WRITEMEM_ACK reqId error, ackId:30583 reg_addr:{name}"},
                      AckCase{"set_mem_status", false, Op::kSetMem, Kind::kStatus, 0x800B, false, E,
                              " recv WRITEMEM_ACK rsp header status error, status:32779 reg_addr:{name}"},
                      AckCase{"set_mem_index_above", false, Op::kSetMem, Kind::kIndex, 9, false, E,
                              " recv WRITEMEM_ACK error, cntindx:9 send data_len:8 reg_addr:{name}"},
                      AckCase{"set_mem_index_equal", false, Op::kSetMem, Kind::kIndex, 8, true, E, ""},
                      AckCase{"set_reg_no_reply", false, Op::kSetReg, Kind::kNoReply, 0, false, E,
                              " {ip} request WRITEREG_CMD timeout, reg_addr:{name}"},
                      AckCase{"set_reg_short", false, Op::kSetReg, Kind::kShort, 3, false, E,
                              " recv WRITEREG_ACK failed, reg_addr:{name}, recvlen:3"},
                      AckCase{"set_reg_command", false, Op::kSetReg, Kind::kWrongAck, 0, false, E,
                              " recv WRITEREG_ACK failed, reg_addr:{name}, header->acknowledge:133"},
                      AckCase{"set_reg_id", false, Op::kSetReg, Kind::kStaleId, 0x7777, false, E,
                              " recv WRITEREG_ACK failed, reg_addr:{name} header->ackId:30583"},
                      AckCase{"set_reg_status", false, Op::kSetReg, Kind::kStatus, 0x800B, false, E,
                              " recv WRITEREG_ACK failed, reg_addr:{name}, header->status:32779"},
                      AckCase{"set_reg_list_no_reply", false, Op::kSetRegList, Kind::kNoReply, 0, false, W,
                              " request WRITEREG_CMD failed"},
                      AckCase{"set_reg_list_short", false, Op::kSetRegList, Kind::kShort, 2, false, W,
                              " recv WRITEREG_ACK failed, recvlen:2"},
                      AckCase{"set_reg_list_command", false, Op::kSetRegList, Kind::kWrongAck, 0, false, W,
                              " recv WRITEREG_ACK failed, header->acknowledge:133"},
                      AckCase{"set_reg_list_id", false, Op::kSetRegList, Kind::kStaleId, 0x7777, false, W,
                              " recv WRITEREG_ACK failed, header->ackId:30583"},
                      AckCase{"set_reg_list_status", false, Op::kSetRegList, Kind::kStatus, 0x800B, false, W,
                              " recv WRITEREG_ACK failed, header->status:32779"}),
    [](const ::testing::TestParamInfo<AckCase>& info) { return info.param.name; });

// Retry mode words its lines differently. A register reply that is too short is reported as a
// timeout. For memory reads recv_datalen is the claimed payload length less the 4 address bytes,
// so 1000 gives 996, and a length of 2 gives 0 and not a negative number. A register value of the
// wrong length has a line of its own, without the request id.
INSTANTIATE_TEST_SUITE_P(
    Retry, MalformedAck,
    ::testing::Values(
        AckCase{"get_reg_no_reply", true, Op::kGetReg, Kind::kNoReply, 0, false, E,
                " get_reg failed, reg_addr:{name} reqId:{id} recv rsp msg timeout.."},
        AckCase{"get_reg_short", true, Op::kGetReg, Kind::kShort, 4, false, E,
                " get_reg failed, reg_addr:{name} reqId:{id} recv rsp msg timeout.."},
        AckCase{"get_reg_command", true, Op::kGetReg, Kind::kWrongAck, 0, false, E,
                " get_reg failed, reg_addr:{name} reqId:{id} recv rsp cmd not match.."},
        AckCase{"get_reg_id", true, Op::kGetReg, Kind::kStaleId, 0x7777, false, E,
                " get_reg failed, reg_addr:{name} reqId:{id} recv rsp reqId not match.."},
        AckCase{"get_reg_status", true, Op::kGetReg, Kind::kStatus, 0x800B, false, E,
                " get_reg failed, reg_addr:{name} reqId:{id} recv rsp status not match.. rsp_code:32779"},
        AckCase{"get_reg_status_8001", true, Op::kGetReg, Kind::kStatus, 0x8001, true, E, ""},
        AckCase{"get_reg_length_6", true, Op::kGetReg, Kind::kPayloadLength, 6, false, E,
                " packlen not match, rsp_header_len:6 reg_addr : {name}"},
        AckCase{"get_reg_length_past_datagram", true, Op::kGetReg, Kind::kPayloadLength, 400, false, E,
                " packlen not match, rsp_header_len:400 reg_addr : {name}"},
        AckCase{"get_mem_command", true, Op::kGetMem, Kind::kWrongAck, 0, false, E,
                " get_mem failed, reg_addr:{name} reqId:{id} recv rsp cmd not match.."},
        AckCase{"get_mem_other_address", true, Op::kGetMem, Kind::kOtherAddress, 0, false, E,
                " get_mem failed, reg_addr:{name} reqId:{id} need_datalen:8 recv_datalen:8"},
        AckCase{"get_mem_longer", true, Op::kGetMem, Kind::kLonger, 2, false, E,
                " get_mem failed, reg_addr:{name} reqId:{id} need_datalen:8 recv_datalen:10"},
        AckCase{"get_mem_length_under_4", true, Op::kGetMem, Kind::kPayloadLength, 2, false, E,
                " get_mem failed, reg_addr:{name} reqId:{id} need_datalen:8 recv_datalen:0"},
        AckCase{"get_mem_length_past_datagram", true, Op::kGetMem, Kind::kPayloadLength, 1000, false, E,
                " get_mem failed, reg_addr:{name} reqId:{id} need_datalen:8 recv_datalen:996"},
        AckCase{"set_mem_status", true, Op::kSetMem, Kind::kStatus, 0x8006, false, E,
                " set_mem failed, reg_addr:{name} reqId:{id} recv rsp status not match.. rsp_code:32774"},
        AckCase{"set_mem_no_index", true, Op::kSetMem, Kind::kShort, 10, false, E,
                " set_mem failed, reg_addr:{name} reqId:{id}recv WRITEMEM_ACK rsp len error, recvlen:10"},
        AckCase{"set_mem_index_above", true, Op::kSetMem, Kind::kIndex, 9, false, E,
                " set_mem failed, reg_addr:{name} reqId:{id}recv WRITEMEM_ACK error, cntindx:9 send data_len:8"},
        AckCase{"set_reg_id", true, Op::kSetReg, Kind::kStaleId, 0x7777, false, E,
                " set_reg failed, reg_addr:{name} reqId:{id} recv rsp reqId not match.."},
        AckCase{"set_reg_status", true, Op::kSetReg, Kind::kStatus, 0x800B, false, E,
                " set_reg failed, reg_addr:{name} reqId:{id} recv rsp status not match.. rsp_code:32779"},
        AckCase{"set_reg_list_command", true, Op::kSetRegList, Kind::kWrongAck, 0, false, E,
                " set_reg_list failed, reg_list_size:2 reqId:{id} recv rsp cmd not match.."},
        AckCase{"set_reg_list_no_reply", true, Op::kSetRegList, Kind::kNoReply, 0, false, E,
                " set_reg_list failed, reg_list_size:2 reqId:{id} recv rsp msg timeout.."}),
    [](const ::testing::TestParamInfo<AckCase>& info) { return info.param.name; });

// The memory accessors of retry mode keep the status of the last
// acknowledgement of their own request; one-wait mode leaves it alone.
TEST_F(ControlChannel, LastErrorCodeOfTheMemoryAccessors) {
    auto device = Device(true);
    uint8_t bytes[8] = {};
    uint16_t received = 0;
    // Earlier faults are removed first. They were added for 1000 requests and would otherwise go
    // on striking along with the new one.
    auto faults = [&](uint16_t command, Kind kind, uint32_t value) {
        Model().EditKnobs([](zqemu::Knobs& k) { k.control_faults.clear(); });
        AddFault(command, kind, value, 1000);
    };
    faults(kReadMem, Kind::kStatus, 0x8001);
    EXPECT_TRUE(device->get_mem(kMem, 8, bytes, received, false));
    // The code is kept after a successful call too, so a value other than 0 does not mean that the
    // call failed.
    EXPECT_EQ(device->get_last_error_code(), 0x8001);
    faults(kReadMem, Kind::kStaleId, 0x7777);  // no acknowledgement of its own
    EXPECT_FALSE(device->get_mem(kMem, 8, bytes, received, false));
    // The 0x8001 of the previous call is gone: an acknowledgement with a foreign id contributes no
    // status, and the code does not carry over from one call to the next in this mode.
    EXPECT_EQ(device->get_last_error_code(), 0);
    faults(kWriteMem, Kind::kStatus, 0x800B);
    EXPECT_FALSE(device->set_mem(kMem, bytes, 8));
    EXPECT_EQ(device->get_last_error_code(), 0x800B);

    // The same device changes mode, so the code left by the failed write is still stored in it.
    device->set_request_resend(false);
    faults(kReadMem, Kind::kStatus, 0x8001);
    EXPECT_TRUE(device->get_mem(kMem, 8, bytes, received, false));
    // The read was answered with 0x8001, yet the 0x800B from retry mode remains. After a one-wait
    // call this code may therefore belong to a much older exchange.
    EXPECT_EQ(device->get_last_error_code(), 0x800B);
}

// --- Register values -----------------------------------------------------

TEST_F(ControlChannel, TwoSensorCameraFixedPoint) {
    // Fixed point here means 128 units to one: 3200 / 128 = 25 and 3263 / 128 = 25.4921875. Read
    // as an integer the fraction is cut off, so 3263 gives 25 and 64 gives 0. Only certain
    // addresses of one camera type are scaled; the last three rows show that another address or
    // another type leaves the raw value alone.
    const struct {
        ZQ_DEVICE_TYPE type;
        uint32_t address;
        uint32_t raw;
        unsigned int as_int;
        // 0 marks a row without scaling, so a row that really expects 0.0 can't be written this
        // way.
        float as_float;  // NaN-free; compared bit for bit below when not fixed point
    } cases[] = {
        {ZQ_DEVICE_W9, 0x10002038, 3200, 25, 25.0f},       {ZQ_DEVICE_W9, 0x10002038, 3263, 25, 25.4921875f},
        {ZQ_DEVICE_W9, 0x10002034, 3263, 25, 25.4921875f}, {ZQ_DEVICE_W9, 0x10007030, 128, 1, 1.0f},
        {ZQ_DEVICE_W9, 0x10007034, 64, 0, 0.5f},           {ZQ_DEVICE_W9, 0x10002230, 6400, 50, 50.0f},
        {ZQ_DEVICE_W9, 0x10002030, 3200, 3200, 0},  // another register: as it is
        {ZQ_DEVICE_W8, 0x10002038, 3200, 3200, 0},  // another camera: as it is
        {ZQ_DEVICE_K5, 0x10002038, 3263, 3263, 0},
    };
    for (const auto& c : cases) {
        // The type is fixed when the device is constructed, so each case needs a device of its
        // own.
        auto device = Device(false, c.type);
        Model().WriteRegister(c.address, c.raw);
        unsigned int as_int = 0;
        float as_float = 0;
        ASSERT_TRUE(device->get_reg<unsigned int>(c.address, as_int, 2000));
        ASSERT_TRUE(device->get_reg<float>(c.address, as_float, 2000));
        EXPECT_EQ(as_int, c.as_int) << c.type << " " << std::hex << c.address;
        if (c.as_float != 0) {
            EXPECT_EQ(as_float, c.as_float) << c.type << " " << std::hex << c.address;
        } else {
            uint32_t bits = 0;
            // Copies the bits without converting. An unscaled register read as float is expected
            // to hold the raw bits, not the number 3200 as a float.
            std::memcpy(&bits, &as_float, sizeof bits);
            EXPECT_EQ(bits, c.raw) << c.type << " " << std::hex << c.address;
        }
    }
}

// --- One-datagram reads --------------------------------------------------

TEST_F(ControlChannel, LargeBlocksComeInOneDatagram) {
    Bytes document(3072);
    for (size_t i = 0; i < document.size(); ++i) {
        // The pattern repeats every 256 bytes. The offset of 1472 used below is not a multiple of
        // 256, so data from the start of the block could not pass for data from that offset.
        document[i] = static_cast<uint8_t>(i * 7);
    }
    for (uint32_t base : {0x10008D28u, 0x1002E1F0u, 0x1000B178u}) {
        // Everything read below must lie inside a defined block. The custom area has to reach
        // beyond 1472 + 1472 bytes, the other two are read from their start for 3072.
        Model().DefineMemory(base, base == 0x1000B178u ? 0x20000 : 3072);
        Model().WriteMemory(base, document.data(), document.size());
    }
    auto device = Device(false);
    Bytes out(3072, 0);
    uint16_t received = 0;
    // The capability document: one datagram of 3084 bytes.
    EXPECT_TRUE(device->get_mem(0x10008D28, 3072, out.data(), received, false));
    EXPECT_EQ(received, 3072);
    EXPECT_EQ(out, document);
    // A calibration window is read with the usual buffer: 1460 bytes come,
    // at most what was asked for.
    std::fill(out.begin(), out.end(), 0);
    EXPECT_TRUE(device->get_mem(0x1002E1F0, 3072, out.data(), received, false));
    // The call still returns true, with fewer bytes than the 3072 asked for. Callers have to go by
    // `received` and fetch the rest themselves. With header and address, 1460 data bytes make a
    // datagram of 1472.
    EXPECT_EQ(received, 1460);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1460, document.begin()));
    // A full piece of the custom area, read in one-datagram mode.
    EXPECT_TRUE(device->get_mem(0x1000B178 + 1472, 1472, out.data(), received, true));
    // This reply is 8 + 4 + 1472 = 1484 bytes, more than the 1472 that the previous read received.
    // The last argument is what makes it fit.
    EXPECT_EQ(received, 1472);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1472, document.begin() + 1472));

    // Longer than the buffer: no reply at all.
    LogCapture capture;
    // The camera now sends the whole block instead of limiting it to 1460 bytes. The library drops
    // a datagram that exceeds its buffer, so the caller sees a timeout although an answer was
    // sent.
    Model().EditKnobs([](zqemu::Knobs& k) { k.control.readmem_full_reply = true; });
    EXPECT_FALSE(device->get_mem(0x1002E1F0, 3072, out.data(), received, false));
    EXPECT_EQ(capture.Count(el::Level::Error,
                            " request READMEM_CMD timeout reg_addr:tof_rgb_intr_json_mem_addr(0x1002e1f0) "),
              1)
        << capture.Dump();
}

// --- Control privilege ---------------------------------------------------

TEST_F(ControlChannel, PrivilegeIsPerController) {
    auto first = Device(false);
    auto second = Device(false);  // another port of the same host: another controller
    // 99 is neither of the two values that the register returns here, so a read that stored
    // nothing would be noticed.
    unsigned int value = 99;
    ASSERT_TRUE(first->set_reg(0x0A00, 2, 2000));
    ASSERT_TRUE(first->get_reg<unsigned int>(0x0A00, value, 2000));
    EXPECT_EQ(value, 2u);
    // The same register reads 2 for the controller that wrote it and 0 for the other one, so the
    // value describes the one who asks and not the camera as a whole.
    ASSERT_TRUE(second->get_reg<unsigned int>(0x0A00, value, 2000));
    EXPECT_EQ(value, 0u);

    // From here on the camera refuses the privilege to a second controller while the first holds
    // it. The write below gets status 0x8006, logged as 32774.
    Model().EditKnobs([](zqemu::Knobs& k) { k.control.privilege_exclusive = true; });
    LogCapture capture;
    EXPECT_FALSE(second->set_reg(0x0A00, 2, 2000));
    EXPECT_EQ(capture.Count(el::Level::Error,
                            " recv WRITEREG_ACK failed, reg_addr: CTRL_REG_ADDR(0X00000A00) , "
                            "header->status:32774"),
              1)
        << capture.Dump();
    // Writing 0 gives the privilege up. This must come before the second controller's write, which
    // would be refused again otherwise.
    ASSERT_TRUE(first->set_reg(0x0A00, 0, 2000));
    EXPECT_TRUE(second->set_reg(0x0A00, 2, 2000));
    ASSERT_TRUE(first->get_reg<unsigned int>(0x0A00, value, 2000));
    EXPECT_EQ(value, 0u);

    // Now the register reads 2 even for the first controller, which gave the privilege up earlier
    // and has not taken it again.
    Model().EditKnobs([](zqemu::Knobs& k) { k.control.privilege_held_elsewhere = true; });
    ASSERT_TRUE(first->get_reg<unsigned int>(0x0A00, value, 2000));
    EXPECT_EQ(value, 2u);
}

TEST_F(ControlChannel, UnknownRegisters) {
    auto device = Device(false);
    unsigned int value = 0;
    LogCapture capture;
    // Nothing in this test or the fixture has written to this address, so the camera answers with
    // status 0x800B, logged as 32779.
    EXPECT_FALSE(device->get_reg<unsigned int>(0x10000058, value, 2000));
    EXPECT_EQ(capture.Count(el::Level::Error, " header->status:32779"), 1) << capture.Dump();
    // With this set, the camera answers reads of unknown registers with the given value, and the
    // library reports success. Nothing tells the caller that the register does not exist.
    Model().EditKnobs([](zqemu::Knobs& k) { k.control.unknown_register_value = 0x1234; });
    EXPECT_TRUE(device->get_reg<unsigned int>(0x10000058, value, 2000));
    EXPECT_EQ(value, 0x1234u);
}

// --- Threads and logs ----------------------------------------------------

class Concurrent : public ControlChannel, public ::testing::WithParamInterface<bool> {};

// Exchanges from several threads do not mix: each gets its own answer.
TEST_P(Concurrent, EachThreadGetsItsOwnAnswer) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    for (uint32_t t = 0; t < kThreads; ++t) {
        // Every thread has a register and a value of its own, so an answer that reached the wrong
        // thread shows up as a wrong number. Thread 2 reads 0x10003008 and must get 102 each time.
        Model().WriteRegister(0x10003000 + 4 * t, 100 + t);
    }
    // All threads share this one device; separate devices would not test that its exchanges are
    // kept apart.
    auto device = Device(GetParam());
    // One counter per thread, so the threads never write to the same element and need no lock.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run. The
        // rest may be captured by reference, as the threads are joined before it goes out of
        // scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                unsigned int value = 0;
                if (!device->get_reg<unsigned int>(0x10003000 + 4 * t, value, 2000) || value != 100 + t) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read only after every thread has been joined. Comparing the whole vector shows which thread
    // failed and how often.
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, Concurrent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Retry" : "OneWait"; });

// While reconnecting, each message is written every 40th (no or short
// reply) or every 20th time; the list write's lines always.
TEST_F(ControlChannel, FewerLinesWhileReconnecting) {
    auto device = Device(false);
    device->set_reconnecting(true);
    LogCapture capture;
    unsigned int value = 0;
    // One-wait mode sends one request per call, so the 80 faults are used up by exactly 80 calls
    // and none is left for the next part.
    AddFault(kReadReg, Kind::kShort, 4, 80);
    for (int i = 0; i < 80; ++i) {
        EXPECT_FALSE(device->get_reg<unsigned int>(kReg, value, 2000));
    }
    // 80 calls with one line in 40 make 2 lines.
    EXPECT_EQ(capture.Count(el::Level::Error, " recvlen:4"), 2) << capture.Dump();
    // A wrong command belongs to the other group: 40 calls with one line in 20 also make 2.
    AddFault(kReadReg, Kind::kWrongAck, 0, 40);
    for (int i = 0; i < 40; ++i) {
        EXPECT_FALSE(device->get_reg<unsigned int>(kReg, value, 2000));
    }
    // Only Error lines are counted, so the list write's warnings with the same words could not be
    // mistaken for these.
    EXPECT_EQ(capture.Count(el::Level::Error, " header->acknowledge:"), 2) << capture.Dump();
    AddFault(kWriteReg, Kind::kWrongAck, 0, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(device->set_reg_list({{0x10000048, 1}}));
    }
    // Three failures, three lines: the list write is not thinned.
    EXPECT_EQ(capture.Count(el::Level::Warning, " recv WRITEREG_ACK failed, header->acknowledge:"), 3);

    device->set_reconnecting(false);
    // Removes the two thinned lines with the same text, which would otherwise be included in the
    // count at the end.
    capture.Clear();
    AddFault(kReadReg, Kind::kShort, 4, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(device->get_reg<unsigned int>(kReg, value, 2000));
    }
    // Outside reconnecting every failure is written again, from the first one on, whatever was
    // counted before.
    EXPECT_EQ(capture.Count(el::Level::Error, " recvlen:4"), 3) << capture.Dump();
}

}  // namespace
