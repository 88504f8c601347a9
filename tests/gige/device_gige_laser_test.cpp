// FQAPI::DeviceGige's laser scans against an emulated camera's UDP 9700:
// one datagram of values, the pieces when that is not answered, the camera's
// refusals and silence, the channel kept between scans, and the records the
// application must not be able to turn into a crash or a flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "emulator/net_util.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using zqemu::LaserFault;
using zqemu::LaserStage;
using zqtest::LogCapture;

// The application's scan record and its values.
struct Scan {
    // The record keeps a raw pointer into this vector's storage, so the vector must not be
    // resized, and the Scan must outlive the call that is given its record. A copied Scan would
    // still point at the first one's values.
    std::vector<float> values;
    // Laid out by byte offset: filler at 0 to 11, then the floats angle_min at 12, angle_max at 16
    // and increment at 20, filler at 24 to 35, the count as a float at 36, and the address of the
    // values at 40 to 47.
    uint8_t record[48] = {};

    // The number of values allocated and the number the record claims are separate arguments, so a
    // test can claim 1e9 values while owning one. The default angles describe five values: (1 -
    // (-1)) / 0.5 + 1 = 5.
    Scan(size_t count, float count_field, float angle_min = -1.0f, float angle_max = 1.0f, float increment = 0.5f)
        : values(count) {
        for (size_t i = 0; i < count; ++i) {
            // The values run 1.0, 1.25, 1.5 and so on, which a float holds exactly. Neighbours
            // differ, so a lost or shifted value shows in a byte comparison.
            values[i] = 0.25f * static_cast<float>(i) + 1.0f;
        }
        for (size_t i = 0; i < 12; ++i) {
            // The filler counts up from 0x10 and from 0x40, so a byte that moves or changes on its
            // way to the camera does not go unnoticed.
            record[i] = static_cast<uint8_t>(0x10 + i);
            record[24 + i] = static_cast<uint8_t>(0x40 + i);
        }
        std::memcpy(record + 12, &angle_min, 4);
        std::memcpy(record + 16, &angle_max, 4);
        std::memcpy(record + 20, &increment, 4);
        std::memcpy(record + 36, &count_field, 4);
        // What goes into the record is the address and not the values, copied as 8 bytes; this
        // relies on 64-bit pointers.
        const float* data = values.data();
        std::memcpy(record + 40, &data, 8);
    }
    // Read from the record again at each call, because send_laser_info may have replaced the count
    // the constructor put there.
    float CountField() const {
        float count = 0.0f;
        std::memcpy(&count, record + 36, 4);
        return count;
    }
    // The floats as they lie in memory, 4 bytes each, to compare with what the camera received: 5
    // values give 20 bytes.
    Bytes ValueBytes() const {
        const auto* p = reinterpret_cast<const uint8_t*>(values.data());
        return Bytes(p, p + values.size() * 4);
    }
};

class Laser : public ::testing::Test {
protected:
    void SetUp() override { device_ = camera_.Open(); }

    zqemu::CameraModel& Model() { return camera_.Model(); }
    // Keeps the order of recording and drops the traffic of other ports, so the control requests
    // made while opening do not disturb the counts.
    std::vector<zqemu::RecordedDatagram> LaserDatagrams() {
        std::vector<zqemu::RecordedDatagram> kept;
        for (auto& datagram : Model().Recorded()) {
            if (datagram.port == zqemu::kLaserPort) {
                kept.push_back(datagram);
            }
        }
        return kept;
    }
    // Adds to the faults already set and does not replace them. A fault is not used up by one
    // scan: RepeatedFailuresLeaveOneLine sets one and expects three failures from it.
    void Fault(LaserStage stage, LaserFault::Kind kind, uint32_t value = 0) {
        Model().EditKnobs([&](zqemu::Knobs& k) { k.laser.faults.push_back({stage, kind, value}); });
    }

    // Declared before device_, so it is destroyed after it: the device goes away while its camera
    // still exists.
    ProfileCamera camera_{zqemu::Profile::kGeneric};
    std::unique_ptr<FQAPI::DeviceGige> device_;
};

TEST_F(Laser, ScanInOneDatagramWithItsCountComputedAndWrittenBack) {
    // A count field of 0 asks for the count to be computed from the angles: (1 - (-1)) / 0.5 + 1 =
    // 5, which matches the five values allocated.
    Scan scan(5, 0.0f, -1.0f, 1.0f, 0.5f);
    ASSERT_EQ(device_->send_laser_info(scan.record, 0), ZQ_SUCCESS);
    EXPECT_EQ(scan.CountField(), 5.0f) << "the computed count goes back into the record";

    const auto scans = Model().LaserScans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_FALSE(scans[0].in_pieces);
    EXPECT_EQ(scans[0].values, scan.ValueBytes());
    ASSERT_EQ(scans[0].head.size(), 48u);
    // These 40 bytes include the count at offset 36. The record is read after the call, so the
    // head must have carried the computed 5 and not the 0 that was passed in.
    EXPECT_EQ(Bytes(scans[0].head.begin(), scans[0].head.begin() + 40), Bytes(scan.record, scan.record + 40));
    EXPECT_EQ(Bytes(scans[0].head.begin() + 40, scans[0].head.end()), Bytes(8, 0))
        << "the record's pointer field goes out as zero";
    const auto datagrams = LaserDatagrams();
    // A scan is a 48-byte head followed by its values, here 5 * 4 = 20 bytes.
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].bytes.size(), 48u);
    EXPECT_EQ(datagrams[1].bytes.size(), 20u);
    EXPECT_EQ(zqemu::SockaddrIp(datagrams[0].from), camera_.HostAddress())
        << "from the address the camera was opened through";
}

struct PieceCase {
    size_t values;
    // Expected sizes in bytes, whereas the field above counts floats.
    std::vector<size_t> pieces;
};

TEST_F(Laser, UnansweredDatagramIsSentAgainInPieces) {
    // The camera leaves the single datagram of values unanswered, which is what makes the device
    // fall back to pieces.
    Model().EditKnobs([](zqemu::Knobs& k) { k.laser.whole_silent = true; });
    // 368 values are 1472 bytes and fill one piece exactly, with no empty piece after it; 400
    // values are 1600 bytes and split into 1472 and 128.
    const PieceCase cases[] = {{368, {1472}}, {400, {1472, 128}}};
    for (const PieceCase& c : cases) {
        Scan scan(c.values, static_cast<float>(c.values));
        ASSERT_EQ(device_->send_laser_info(scan.record, 0), ZQ_SUCCESS) << c.values;
        const auto scans = Model().LaserScans();
        ASSERT_FALSE(scans.empty());
        EXPECT_TRUE(scans.back().in_pieces) << c.values;
        EXPECT_EQ(scans.back().piece_sizes, c.pieces) << c.values;
        EXPECT_EQ(scans.back().values, scan.ValueBytes()) << c.values;
    }
    // One scan per case: the unanswered first attempt does not count as a scan of its own.
    EXPECT_EQ(Model().LaserScans().size(), 2u);
}

TEST_F(Laser, SecondScanKeepsTheChannel) {
    Scan first(3, 3.0f);
    Scan second(7, 7.0f);
    ASSERT_EQ(device_->send_laser_info(first.record, 0), ZQ_SUCCESS);
    ASSERT_EQ(device_->send_laser_info(second.record, 0), ZQ_SUCCESS);
    const auto datagrams = LaserDatagrams();
    ASSERT_EQ(datagrams.size(), 4u);
    for (const auto& datagram : datagrams) {
        // An unchanged source port across both scans shows that the socket was kept and not opened
        // anew.
        EXPECT_EQ(zqemu::SockaddrPort(datagram.from), zqemu::SockaddrPort(datagrams[0].from));
    }
    EXPECT_EQ(Model().LaserScans().size(), 2u);
}

struct FailureCase {
    const char* name;
    LaserStage stage;
    LaserFault::Kind kind;
    uint32_t value;
    // Set in the rows that fail on a piece, since pieces are sent only after the single datagram
    // went unanswered.
    bool whole_silent;
    // 400 values give two pieces, so there is both a middle and an end piece to fail; 4 values are
    // enough for the other rows.
    size_t values;
    const char* line;
};

TEST_F(Laser, EveryFailedStepIsANetworkError) {
    const FailureCase cases[] = {
        {"head refused", LaserStage::kHead, LaserFault::Kind::kCode, 7, false, 4, " send laser head response error"},
        {"head short", LaserStage::kHead, LaserFault::Kind::kShort, 15, false, 4, " send laser head response error"},
        {"head silent", LaserStage::kHead, LaserFault::Kind::kSilence, 0, false, 4, " send laser head error"},
        {"values refused", LaserStage::kWhole, LaserFault::Kind::kCode, 3, false, 4,
         " send all laser data response error"},
        {"values answered short", LaserStage::kWhole, LaserFault::Kind::kShort, 8, false, 4,
         " send all laser data response error"},
        {"middle piece refused", LaserStage::kPiece, LaserFault::Kind::kCode, 2, true, 400,
         " send mid laser data response error"},
        {"last piece silent", LaserStage::kEnd, LaserFault::Kind::kSilence, 0, true, 400,
         " send end laser data response error"},
    };
    // A success arms the latch: another test's failure may have left it clear.
    Scan first(2, 2.0f);
    ASSERT_EQ(device_->send_laser_info(first.record, 0), ZQ_SUCCESS);
    for (const FailureCase& c : cases) {
        // Assigns the fault list instead of appending, so each row runs with exactly one fault.
        Model().EditKnobs([&](zqemu::Knobs& k) {
            k.laser.faults = {{c.stage, c.kind, c.value}};
            k.laser.whole_silent = c.whole_silent;
        });
        LogCapture log;
        Scan scan(c.values, static_cast<float>(c.values));
        EXPECT_EQ(device_->send_laser_info(scan.record, 0), ZQ_E_NETWORK_ERROR) << c.name;
        const std::string line = "{-3} send_laser_info " + device_->device_info()->camera_tag + c.line;
        EXPECT_EQ(log.Count(el::Level::Error, line), 1) << c.name << "\n" << log.Dump();
        // A success re-arms the latch, so the next case's line is written.
        Model().EditKnobs([](zqemu::Knobs& k) {
            k.laser.faults.clear();
            k.laser.whole_silent = false;
        });
        // Also shows that a failed scan does not spoil the next one on the same open device.
        Scan good(2, 2.0f);
        ASSERT_EQ(device_->send_laser_info(good.record, 0), ZQ_SUCCESS) << c.name;
    }
}

// The camera's replies carry nothing that names the request, but they come
// from its port 9700 alone: a well-formed answer from another local socket
// (also one on the camera's own address) does not answer the head.
TEST_F(Laser, ADatagramFromAnotherSocketIsNoAnswer) {
    using namespace std::chrono_literals;
    // A success first and last: the failure's line is written, and the
    // logging latch is left as it was found.
    Scan good(2, 2.0f);
    ASSERT_EQ(device_->send_laser_info(good.record, 0), ZQ_SUCCESS);
    // Taken after the first scan, so the wait below reacts to the new head and not to datagrams
    // already recorded.
    const size_t before = LaserDatagrams().size();
    // With the camera silent, the call stays waiting for an answer, which leaves time to send it
    // one from elsewhere.
    Fault(LaserStage::kHead, LaserFault::Kind::kSilence);
    Scan scan(2, 2.0f);
    LogCapture log;
    // Written by the scanning thread and read only after the join, so it needs no lock.
    ZQ_STATE result = ZQ_SUCCESS;
    std::thread scanning([&] { result = device_->send_laser_info(scan.record, 0); });
    const bool head_seen = Model().WaitFor([&] { return LaserDatagrams().size() > before; }, 5000ms);
    if (head_seen) {
        // The head's source address is where the device listens for its answer, so the foreign
        // answers go there.
        const sockaddr_in host = LaserDatagrams().back().from;
        for (const std::string& from : {device_->device_info()->ip, std::string("127.0.0.1")}) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The port stays 0 and the system picks one, so even the socket on the camera's own
            // address differs from the camera by its port.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            const uint8_t answer[16] = {};
            EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << from;
            EXPECT_EQ(::sendto(fd, answer, sizeof answer, 0, reinterpret_cast<const sockaddr*>(&host), sizeof host),
                      static_cast<ssize_t>(sizeof answer))
                << from;
            ::close(fd);
        }
    }
    // Stands outside the branch so that it runs even when no head was seen; destroying a thread
    // that was not joined would end the process. For the same reason the checks before it are
    // EXPECT and not ASSERT, which would return early.
    scanning.join();
    EXPECT_TRUE(head_seen);
    EXPECT_EQ(result, ZQ_E_NETWORK_ERROR);
    EXPECT_TRUE(log.Contains(el::Level::Error, " send laser head error")) << log.Dump();
    Model().EditKnobs([](zqemu::Knobs& k) { k.laser.faults.clear(); });
    EXPECT_EQ(device_->send_laser_info(good.record, 0), ZQ_SUCCESS);
}

TEST_F(Laser, RepeatedFailuresLeaveOneLine) {
    Scan first(2, 2.0f);
    ASSERT_EQ(device_->send_laser_info(first.record, 0), ZQ_SUCCESS);  // arms the process's latch
    Fault(LaserStage::kHead, LaserFault::Kind::kCode, 1);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        Scan scan(2, 2.0f);
        EXPECT_EQ(device_->send_laser_info(scan.record, 0), ZQ_E_NETWORK_ERROR);
    }
    // Three equal failures with no success between them leave one line, because the first clears
    // the latch and only a success arms it again.
    EXPECT_EQ(log.Count(el::Level::Error, " send laser head response error"), 1);
}

TEST_F(Laser, BadRecordsAreRefusedBeforeAnythingIsSent) {
    LogCapture log;
    EXPECT_EQ(device_->send_laser_info(nullptr, 0), ZQ_E_INPUT_ILLEGAL);
    // The count field is a plausible 5, yet the record is refused for its zero increment alone.
    Scan no_increment(5, 5.0f, -1.0f, 1.0f, 0.0f);
    EXPECT_EQ(device_->send_laser_info(no_increment.record, 0), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(log.Contains(el::Level::Error, " input device laser data error, angle_increment:0")) << log.Dump();

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each of these records owns a single value, so accepting the count would read far past it.
    // NaN needs its own case because it compares false with everything and slips through a plain
    // "greater than" test.
    const float absurd[] = {1e9f, 65537.0f, nan, std::numeric_limits<float>::infinity()};
    for (float count : absurd) {
        Scan scan(1, count);
        EXPECT_EQ(device_->send_laser_info(scan.record, 0), ZQ_E_INPUT_ILLEGAL) << count;
    }
    // The count field is 0, so the count has to come from the angles, and a NaN angle makes that
    // result NaN too.
    Scan nan_angle(0, 0.0f, nan, 1.0f, 0.5f);
    EXPECT_EQ(device_->send_laser_info(nan_angle.record, 0), ZQ_E_INPUT_ILLEGAL);
    Scan no_values(3, 3.0f);
    // Clears the address of the values but leaves the count at 3, so following the record would
    // read from null.
    std::memset(no_values.record + 40, 0, 8);
    EXPECT_EQ(device_->send_laser_info(no_values.record, 0), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(LaserDatagrams().empty());

    // The count line is written every 50th time only.
    LogCapture counted;
    for (int i = 0; i < 50; ++i) {
        // Angles that no other record here uses, and that print exactly, so the line counted below
        // can come only from this loop.
        Scan scan(1, 1e9f, -2.0f, 2.0f, 0.25f);
        EXPECT_EQ(device_->send_laser_info(scan.record, 0), ZQ_E_INPUT_ILLEGAL);
    }
    const std::string line = device_->device_info()->camera_tag +
                             "[50] input device laser data error, angle_max:2 angle_min:-2 angle_increment:0.25";
    EXPECT_EQ(counted.Count(el::Level::Error, line), 1) << counted.Dump();
}

TEST(LaserClosed, RefusedWhenNotOpen) {
    FQAPI::DeviceGige device(ZQ_DEVICE_K5);
    // A valid record, so the closed device is the only ground for refusal.
    Scan scan(2, 2.0f);
    EXPECT_EQ(device.send_laser_info(scan.record, 0), ZQ_E_DEVICE_NOT_CONNECTED);
}

}  // namespace
