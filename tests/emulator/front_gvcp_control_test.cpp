// The camera's control channel on UDP 3956, spoken to by a plain socket of
// the test: the acknowledgements' byte layouts, registers and memory areas,
// the reply sizes of READMEM, the control privilege per controller, what
// the camera records, and a few of its faults.  The library's own channel
// is tested against it in tests/gige/.
#include <gtest/gtest.h>

#include "emulator/wire_gvcp.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;
using zqemu_test::Be16;
using zqemu_test::Be32;
using zqemu_test::Bytes;
using zqemu_test::StartOnLoopback;
using zqemu_test::UdpClient;

// Upper bound for each answer or counter the tests expect. A passing run rarely waits this long,
// while a missing answer costs the full two seconds.
constexpr auto kWait = 2000ms;

// Appends in network order, highest byte first: 0x10000054 becomes 10 00 00 54.
void Put32(Bytes& b, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
    }
}

// The eight bytes before each payload. `length` counts only what follows them, so a read of one
// register passes 4 although its datagram is 12 bytes long.
Bytes Header(uint16_t command, uint16_t length, uint16_t req_id) {
    return {0x42,
            0x01,
            static_cast<uint8_t>(command >> 8),
            static_cast<uint8_t>(command),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(req_id >> 8),
            static_cast<uint8_t>(req_id)};
}

Bytes ReadReg(uint16_t id, uint32_t address) {
    Bytes b = Header(0x0080, 4, id);
    Put32(b, address);
    return b;
}

// The header's length is fixed from the pairs before any padding is added: two pairs with `pad_to`
// 544 give a datagram of 544 bytes that still declares 16. A `pad_to` below the natural size
// changes nothing.
Bytes WriteReg(uint16_t id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs, size_t pad_to = 0) {
    Bytes b = Header(0x0082, static_cast<uint16_t>(8 * pairs.size()), id);
    for (const auto& pair : pairs) {
        Put32(b, pair.first);
        Put32(b, pair.second);
    }
    if (b.size() < pad_to) {
        b.resize(pad_to, 0);
    }
    return b;
}

// The count occupies the low half of the second payload word and the high half stays zero, hence
// the fixed payload length of 8.
Bytes ReadMem(uint16_t id, uint32_t address, uint16_t count) {
    Bytes b = Header(0x0084, 8, id);
    Put32(b, address);
    b.push_back(0);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(count >> 8));
    b.push_back(static_cast<uint8_t>(count));
    return b;
}

// The declared length covers the address as well as the data, so 3072 bytes of data declare 3076.
Bytes WriteMem(uint16_t id, uint32_t address, const Bytes& data) {
    Bytes b = Header(0x0086, static_cast<uint16_t>(4 + data.size()), id);
    Put32(b, address);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Googletest builds a new fixture for each test, so registers, knobs, privilege and recorded
// requests never carry over from one test to another.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        // The call fills `base_` through the pointer, so `ip_` can be derived only after it
        // returns.
        emulator_ = StartOnLoopback(
            [](zqemu::Emulator& e, uint32_t b) { e.AddCamera(zqemu_test::GvcpIdentity(b + 1, 0x0291)); }, &base_);
        ip_ = base_ + 1;
    }
    zqemu::CameraModel& Camera() { return emulator_->Camera(0); }
    // Sends one request and takes the next datagram in the socket's queue as its answer, without
    // comparing ids. A test that provokes a second answer must read it itself, or the next call
    // would return it. On a timeout the expectations fail without stopping the test and the result
    // is empty.
    Bytes Ask(const UdpClient& client, const Bytes& request) {
        client.SendTo(ip_, 3956, request);
        sockaddr_in from{};
        auto answer = client.Receive(kWait, &from);
        EXPECT_TRUE(answer);
        EXPECT_EQ(zqemu::SockaddrIp(from), ip_);
        EXPECT_EQ(zqemu::SockaddrPort(from), 3956);
        return answer ? *answer : Bytes{};
    }

    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t base_ = 0;
    uint32_t ip_ = 0;
};

TEST_F(Control, RegistersAndTheirAcknowledgements) {
    UdpClient client;
    Bytes ack = Ask(client, WriteReg(0x0101, {{0x10000054, 9}}));
    // Status 0, command 0x0083, payload length 4 and the echoed id, then two reserved bytes and
    // the number of pairs written.
    EXPECT_EQ(ack, (Bytes{0, 0, 0x00, 0x83, 0, 4, 0x01, 0x01, 0, 0, 0, 1}));
    ack = Ask(client, ReadReg(0x0102, 0x10000054));
    EXPECT_EQ(ack, (Bytes{0, 0, 0x00, 0x81, 0, 4, 0x01, 0x02, 0, 0, 0, 9}));

    // A list datagram is always 544 bytes; only payload-length / 8 pairs count.
    ack = Ask(client, WriteReg(0x0103, {{0x10000048, 1}, {0x1000004C, 0x30}}, 544));
    EXPECT_EQ(Be16(ack, 0), 0);
    EXPECT_EQ(Be32(ack, 8), 2u);  // reserved, then the index: two written
    EXPECT_EQ(Camera().ReadRegister(0x1000004C), 0x30u);
    EXPECT_FALSE(Camera().ReadRegister(0));  // the zero padding wrote nothing

    // A register never written: a failure status, or the knob's default.
    ack = Ask(client, ReadReg(0x0104, 0x10000058));
    // The refusal is a bare header: payload length 0, no value, and the id still echoed.
    EXPECT_EQ(ack, (Bytes{0x80, 0x0B, 0x00, 0x81, 0, 0, 0x01, 0x04}));
    Camera().EditKnobs([](zqemu::Knobs& k) { k.control.unknown_register_value = 0xCAFE; });
    ack = Ask(client, ReadReg(0x0105, 0x10000058));
    EXPECT_EQ(Be32(ack, 8), 0xCAFEu);

    // A register that does not keep what was written.
    Camera().EditKnobs([](zqemu::Knobs& k) { k.control.read_back[0x10000054] = 3; });
    Ask(client, WriteReg(0x0106, {{0x10000054, 11}}));
    ack = Ask(client, ReadReg(0x0107, 0x10000054));
    // The knob changes only what a read over the wire reports; the model itself still holds the 11
    // that was written.
    EXPECT_EQ(Be32(ack, 8), 3u);
    EXPECT_EQ(Camera().ReadRegister(0x10000054), 11u);
}

TEST_F(Control, MemoryAndItsReplySizes) {
    // Each byte holds its own offset modulo 256, so the first and last bytes of a reply show where
    // its data began and how much came.
    Bytes block(3072);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    Camera().DefineMemory(0x10008D28, 3072);     // a one-datagram document
    Camera().DefineMemory(0x1002E1F0, 3072);     // a calibration window
    Camera().DefineMemory(0x1005C000, 0x20000);  // the user-data area
    UdpClient client;
    Bytes ack = Ask(client, WriteMem(0x0201, 0x10008D28, block));
    EXPECT_EQ(ack, (Bytes{0, 0, 0x00, 0x87, 0, 4, 0x02, 0x01, 0, 0, 0x0C, 0x00}));
    Ask(client, WriteMem(0x0202, 0x1002E1F0, block));
    Ask(client, WriteMem(0x0203, 0x1005C000 + 1472, block));

    // `data` is the number of bytes expected back, which can be less than `count`. The reply adds
    // 12 bytes of header and address, so a limit of 1472 leaves 1460 for data. The last area is
    // not held to that limit: its 1472 bytes of data make a reply of 1484.
    const struct {
        uint32_t address;
        uint16_t count;
        size_t data;
    } cases[] = {
        {0x10008D28, 3072, 3072},                                          // in one datagram of count + 12
        {0x1002E1F0, 3072, 1460},                                          // what fits 1472 bytes
        {0x1002E1F0, 100, 100},          {0x1005C000 + 1472, 1472, 1472},  // a full piece of a custom area
        {0x1005C000 + 1472, 1000, 1000},
    };
    uint16_t id = 0x0210;
    for (const auto& c : cases) {
        ack = Ask(client, ReadMem(++id, c.address, c.count));
        // Fatal, because the checks below index up to the last expected byte.
        ASSERT_EQ(ack.size(), 12 + c.data) << std::hex << c.address << " " << c.count;
        EXPECT_EQ(Be16(ack, 2), 0x0085);
        EXPECT_EQ(Be16(ack, 4), 4 + c.data);
        EXPECT_EQ(Be32(ack, 8), c.address);
        EXPECT_EQ(ack[12], 0);
        // For 1460 bytes the last offset is 1459, which is 179 modulo 256.
        EXPECT_EQ(ack[12 + c.data - 1], static_cast<uint8_t>(c.data - 1));
    }
    // With this knob the window that was cut to 1460 bytes returns all 3072, plus the 12 in front.
    Camera().EditKnobs([](zqemu::Knobs& k) { k.control.readmem_full_reply = true; });
    EXPECT_EQ(Ask(client, ReadMem(++id, 0x1002E1F0, 3072)).size(), 3084u);

    // Outside every area.
    ack = Ask(client, ReadMem(++id, 0x1002E1F0 + 3000, 100));
    EXPECT_EQ(Be16(ack, 0), 0x800B);
    ack = Ask(client, WriteMem(++id, 0x30000000, {1, 2}));
    EXPECT_EQ(Be16(ack, 0), 0x800B);
    EXPECT_EQ(Be16(ack, 10), 0);
}

// Every address the host writes becomes a register the camera keeps: there
// is a bound, so writes of ever new addresses (over the control channel or
// in an imported parameter file) cannot make it grow without one.
TEST_F(Control, RegistersAreKeptWithinTheirBound) {
    uint32_t address = 0x20000000;
    size_t added = 0;
    // The loop allows one write more than the limit, so a camera without a bound ends it with
    // `added` at `kMaxRegisters` + 1 and fails the assertion instead of running on. Otherwise
    // `address` is left at the first one refused, which the checks below rely on.
    while (added <= zqemu::kMaxRegisters && Camera().WriteRegister(address, 1)) {
        address += 4;
        ++added;
    }
    ASSERT_LE(added, zqemu::kMaxRegisters) << "no bound";
    EXPECT_FALSE(Camera().ReadRegister(address));
    EXPECT_TRUE(Camera().WriteRegister(0x20000000, 5)) << "one the camera holds is written";

    UdpClient client;
    // A held address, a new one, then another held one. The list stops at the refusal: the first
    // pair stays written, the index reports 1, and the third register keeps its 1 although writing
    // it alone would have succeeded.
    Bytes ack = Ask(client, WriteReg(0x0901, {{0x20000000, 6}, {address, 7}, {0x20000004, 8}}));
    EXPECT_EQ(Be16(ack, 0), 0x800B);
    EXPECT_EQ(Be32(ack, 8), 1u) << "written up to the new address";
    EXPECT_EQ(Camera().ReadRegister(0x20000000), 6u);
    EXPECT_FALSE(Camera().ReadRegister(address));
    EXPECT_EQ(Camera().ReadRegister(0x20000004), 1u);

    // The import meets the same full register set: the line for a held address takes effect, the
    // one for a new address does not.
    const std::string lines = "0x20000000=9\n0x30000000=9\n";
    zqemu::StoredFile import;
    import.file_type = 14;
    import.bytes = std::make_shared<const std::vector<uint8_t>>(lines.begin(), lines.end());
    Camera().StoreUpload(import);
    EXPECT_EQ(Camera().ReadRegister(0x20000000), 9u);
    EXPECT_FALSE(Camera().ReadRegister(0x30000000));
}

TEST_F(Control, DocumentWindowsAndTheirFailingReads) {
    Camera().SetDocument(0x10008D28, "{\"capability_list\": []}");
    Camera().SetDocument(0x1002E1F0, std::string(2000, 'c'));
    UdpClient client;
    Bytes ack = Ask(client, ReadMem(0x0301, 0x10008D28, 3072));
    ASSERT_EQ(ack.size(), 3084u);  // a one-datagram document
    // The text is 23 characters long, so it fills bytes 12 to 34; the window beyond it reads as
    // zeros, and a reader finds the end of the text there.
    EXPECT_EQ(std::string(ack.begin() + 12, ack.begin() + 35), "{\"capability_list\": []}");
    EXPECT_EQ(ack[35], 0);
    ack = Ask(client, ReadMem(0x0302, 0x1002E1F0, 3072));
    EXPECT_EQ(ack.size(), 12u + 1460u) << "a calibration window answers within 1472 bytes";

    Camera().EditKnobs([](zqemu::Knobs& k) { k.control.failing_document_reads = {0x10008D28}; });
    ack = Ask(client, ReadMem(0x0303, 0x10008D28, 3072));
    // Unlike a refused register read, this failure still carries the address as a four-byte
    // payload, but no data.
    EXPECT_EQ(ack, (Bytes{0x80, 0x06, 0x00, 0x85, 0, 4, 0x03, 0x03, 0x10, 0x00, 0x8D, 0x28}));
    ack = Ask(client, ReadMem(0x0304, 0x1002E1F0, 100));
    EXPECT_EQ(Be16(ack, 0), 0) << "only the windows named fail";
    // Writes still go in.
    ack = Ask(client, WriteMem(0x0305, 0x10008D28, {'{', '}'}));
    EXPECT_EQ(Be16(ack, 0), 0);
    // The two bytes written replace the longer text entirely; nothing of its old tail remains in
    // the document.
    EXPECT_EQ(Camera().Document(0x10008D28), "{}");
}

TEST_F(Control, PrivilegePerController) {
    // Both sockets share the host, so the port is what can tell the two controllers apart.
    UdpClient first;
    UdpClient second;
    EXPECT_EQ(Be32(Ask(first, ReadReg(1, 0x0A00)), 8), 0u);
    EXPECT_EQ(Be16(Ask(first, WriteReg(2, {{0x0A00, 2}})), 0), 0);
    EXPECT_EQ(Be32(Ask(first, ReadReg(3, 0x0A00)), 8), 2u);
    // The register answers for whoever asks: the holder reads 2 while the other socket reads 0 at
    // the same moment.
    EXPECT_EQ(Be32(Ask(second, ReadReg(4, 0x0A00)), 8), 0u);
    ASSERT_TRUE(Camera().Controller());
    EXPECT_EQ(zqemu::SockaddrPort(*Camera().Controller()), first.Port());

    // Taking it over is refused only when the camera is exclusive.
    Camera().EditKnobs([](zqemu::Knobs& k) { k.control.privilege_exclusive = true; });
    EXPECT_EQ(Be16(Ask(second, WriteReg(5, {{0x0A00, 2}})), 0), 0x8006);
    EXPECT_EQ(Be16(Ask(second, WriteReg(6, {{0x0A00, 0}})), 0), 0);  // not its own to release: nothing changes
    EXPECT_EQ(Be32(Ask(first, ReadReg(7, 0x0A00)), 8), 2u);
    EXPECT_EQ(Be16(Ask(first, WriteReg(8, {{0x0A00, 0}})), 0), 0);
    EXPECT_FALSE(Camera().Controller());
    // Exclusive refuses a takeover only while somebody holds the privilege; once the first socket
    // has released it, the second gets it.
    EXPECT_EQ(Be16(Ask(second, WriteReg(9, {{0x0A00, 2}})), 0), 0);

    Camera().EditKnobs([](zqemu::Knobs& k) { k.control.privilege_held_elsewhere = true; });
    // The first socket gave up its privilege above, yet now reads 2, whereas a non-holder read 0
    // before the knob was set.
    EXPECT_EQ(Be32(Ask(first, ReadReg(10, 0x0A00)), 8), 2u);
}

TEST_F(Control, RecordsAndCountsTries) {
    UdpClient client;
    const Bytes request = ReadReg(0x0301, 0x10000054);
    // Set directly on the model, so it does not appear among the four recorded requests.
    Camera().WriteRegister(0x10000054, 1);
    // The same id sent again counts as a further try of one request, yet each datagram gets its
    // own record.
    for (int i = 0; i < 3; ++i) {
        Ask(client, request);
    }
    Ask(client, WriteReg(0x0302, {{0x10000054, 5}}));
    EXPECT_EQ(Camera().ControlTries(0x0301), 3u);
    EXPECT_EQ(Camera().ControlTries(0x0302), 1u);
    EXPECT_EQ(Camera().ControlTries(0x0303), 0u);
    const auto records = Camera().ControlRequests();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].bytes, request);
    EXPECT_EQ(records[2].try_number, 3u);
    EXPECT_EQ(records[3].command, 0x0082);
    EXPECT_EQ(records[3].address, 0x10000054u);
    EXPECT_EQ(zqemu::SockaddrPort(records[3].from), client.Port());
    EXPECT_EQ(Camera().GetCounters().control_seen, 4u);
    // Counted just after the send.
    EXPECT_TRUE(Camera().WaitFor([&] { return Camera().GetCounters().control_answered == 4; }, kWait));
}

TEST_F(Control, FaultsStrikeTheNextMatchingRequests) {
    Camera().WriteRegister(0x10000054, 1);
    Camera().WriteRegister(0x10000058, 2);
    // Queues a fault for register reads only. Without an address it matches a read of any
    // register, and `count` is how many matching requests it strikes before it is spent.
    auto fault = [&](zqemu::ControlFaultKind kind, uint32_t value, std::optional<uint32_t> address = {},
                     uint32_t count = 1) {
        zqemu::ControlFault f;
        f.command = 0x0080;
        f.address = address;
        f.kind = kind;
        f.value = value;
        f.count = count;
        Camera().EditKnobs([&](zqemu::Knobs& k) { k.control_faults.push_back(f); });
    };
    UdpClient client;
    fault(zqemu::ControlFaultKind::kStatus, 0x8001, 0x10000058, 2);
    EXPECT_EQ(Be16(Ask(client, ReadReg(1, 0x10000054)), 0), 0);  // another address
    EXPECT_EQ(Be16(Ask(client, ReadReg(2, 0x10000058)), 0), 0x8001);
    EXPECT_EQ(Be16(Ask(client, ReadReg(3, 0x10000058)), 0), 0x8001);
    EXPECT_EQ(Be16(Ask(client, ReadReg(4, 0x10000058)), 0), 0);  // used up

    fault(zqemu::ControlFaultKind::kStaleId, 0, {}, 2);
    // The ids jump from 4 to 9, so an answer of 4 shows that the camera remembers the earlier id
    // rather than subtracting one.
    EXPECT_EQ(Be16(Ask(client, ReadReg(9, 0x10000054)), 6), 4);  // the previous request's id
    EXPECT_EQ(Be16(Ask(client, ReadReg(9, 0x10000054)), 6), 4);  // a re-send: still the one before
    EXPECT_EQ(Be16(Ask(client, ReadReg(10, 0x10000054)), 6), 10);

    fault(zqemu::ControlFaultKind::kTwice, 0);
    Ask(client, ReadReg(11, 0x10000054));
    // Takes the duplicate out of the queue, so that the next request does not receive it as its
    // answer.
    EXPECT_EQ(Be16(*client.Receive(kWait), 6), 11);

    // Here the value is the size of the whole datagram, cut inside its header; for the next fault
    // it is the length the header claims, while the datagram keeps its 12 bytes.
    fault(zqemu::ControlFaultKind::kShort, 6);
    EXPECT_EQ(Ask(client, ReadReg(12, 0x10000054)).size(), 6u);
    fault(zqemu::ControlFaultKind::kPayloadLength, 400);
    Bytes ack = Ask(client, ReadReg(13, 0x10000054));
    EXPECT_EQ(ack.size(), 12u);
    EXPECT_EQ(Be16(ack, 4), 400);
    fault(zqemu::ControlFaultKind::kWrongAck, 0);
    // A register read answered with the command of a write acknowledgement instead of 0x0081.
    EXPECT_EQ(Be16(Ask(client, ReadReg(14, 0x10000054)), 2), 0x0083);

    fault(zqemu::ControlFaultKind::kNoReply, 0);
    // Sent without `Ask`, which would fail on silence. Waiting for the try to be counted first
    // proves that the request arrived, so the silence comes from the fault. The last wait always
    // runs its full time, hence the shorter limit.
    client.SendTo(ip_, 3956, ReadReg(15, 0x10000054));
    EXPECT_TRUE(Camera().WaitFor([&] { return Camera().ControlTries(15) == 1; }, kWait));
    EXPECT_FALSE(client.Receive(300ms));
}

}  // namespace
