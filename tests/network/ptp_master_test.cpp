// The time-sync master between network namespaces: the master on the library
// side, a scripted slave on each camera side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/common/logging.h"
#include "api/network/ptp.h"
#include "tests/network/ptp_test_slave.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using zqtest::MakeSlave;
using zqtest::PtpSlave;
using zqtest::SlaveMessage;

void EnableInfoLog() { el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "true"); }

// The fields every message of the master carries.
void ExpectMasterHeader(const SlaveMessage& m, uint64_t identity, uint16_t port_number) {
    static const std::map<uint8_t, std::vector<uint64_t>> kShape = {
        // type: length, flagField, controlField, port
        {0x0, {44, 0x0200, 0x00, zqtest::kPtpEventPort}},
        {0x8, {44, 0x0000, 0x02, zqtest::kPtpGeneralPort}},
        {0x9, {54, 0x0200, 0x03, zqtest::kPtpEventPort}},
        {0xB, {64, 0x0008, 0x05, zqtest::kPtpGeneralPort}},
    };
    const auto shape = kShape.find(m.type());
    ASSERT_NE(shape, kShape.end()) << "type " << int(m.type());
    SCOPED_TRACE("type " + std::to_string(m.type()) + " seq " + std::to_string(m.sequence()));
    EXPECT_EQ(m.bytes.size(), shape->second[0]);
    EXPECT_EQ(m.bytes[0] & 0xF0, 0);          // transportSpecific
    EXPECT_EQ(m.bytes[1], 0x02);              // versionPTP
    EXPECT_EQ(m.Be(2, 2), shape->second[0]);  // messageLength
    EXPECT_EQ(m.bytes[4], 10);                // domainNumber
    EXPECT_EQ(m.Be(6, 2), shape->second[1]);
    EXPECT_EQ(m.Be(8, 8), 0u);  // correctionField
    EXPECT_EQ(m.clock_identity(), identity);
    EXPECT_EQ(m.source_port(), port_number);
    EXPECT_EQ(m.bytes[32], shape->second[2]);
    EXPECT_EQ(m.bytes[33], 5);  // logMessageInterval: the longest period itself
    EXPECT_EQ(m.port, shape->second[3]);
}

bool IsType(const SlaveMessage& m, uint8_t type) { return m.type() == type; }

// Announce, two-step Sync and Follow_Up, Delay_Resp for each Delay_Req of
// the master's domain in the next phase, then a prompt stop.
TEST(PtpMaster, ServesASlaveOnItsLink) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& camera = lab.AddCamera("10.71.0.9/24", "10.71.0.2/24", &link);
        std::unique_ptr<PtpSlave> slave = MakeSlave(camera, link.peer_ip);
        ASSERT_TRUE(slave->ok());
        EnableInfoLog();
        zqtest::LogCapture logs;

        auto master = std::make_shared<Ptp>(link.library_ip, 5);
        ASSERT_TRUE(master->running()) << logs.Dump();
        const uint64_t identity = zqtest::Eui64OfMac(link.library_mac);
        EXPECT_EQ(master->port_number(), 9);
        EXPECT_EQ(master->clock_quality(), 9);

        // The first Announce leaves during construction, the first phase
        // (Announce 1, Sync 0, Follow_Up 0) about 500 ms later.
        std::vector<SlaveMessage> seen;
        SlaveMessage m;
        ASSERT_TRUE(slave->ReceiveUntil([](const SlaveMessage& x) { return IsType(x, 0x8); }, &m, 3s, &seen))
            << "no Follow_Up";
        // Order holds within each port: two sockets do not tell which of
        // two datagrams sent microseconds apart came first.
        std::vector<SlaveMessage> general, event;
        for (const SlaveMessage& x : seen) {
            (x.port == zqtest::kPtpGeneralPort ? general : event).push_back(x);
            ExpectMasterHeader(x, identity, 9);
        }
        ASSERT_EQ(general.size(), 3u);
        ASSERT_EQ(event.size(), 1u);
        EXPECT_TRUE(IsType(general[0], 0xB) && general[0].sequence() == 0);
        EXPECT_TRUE(IsType(general[1], 0xB) && general[1].sequence() == 1);
        EXPECT_TRUE(IsType(general[2], 0x8) && general[2].sequence() == 0);
        EXPECT_TRUE(IsType(event[0], 0x0) && event[0].sequence() == 0);
        EXPECT_GE(general[1].arrived - general[0].arrived, 400ms);
        // Announce body: priorities, clock quality and grandmaster identity.
        const SlaveMessage& announce = general[0];
        EXPECT_EQ(announce.Be(44, 3), 0u);
        EXPECT_EQ(announce.bytes[47], 0x60);
        EXPECT_EQ(announce.Be(48, 4), 9u);
        EXPECT_EQ(announce.bytes[52], 0x5B);
        EXPECT_EQ(announce.Be(53, 8), 9u);
        EXPECT_EQ(announce.Be(61, 3), 0u);
        // The time stamps come from the wall clock; t1 is taken after the
        // Sync left, so it is not before the Sync's own time stamp.
        const int64_t sync_origin = event[0].timestamp_ns();
        const int64_t t1 = general[2].timestamp_ns();
        EXPECT_LE(sync_origin, t1);
        EXPECT_LT(t1 - sync_origin, 100000000);
        EXPECT_LE(t1, general[2].arrived_wall_ns);
        EXPECT_EQ(sync_origin % 100, 0);

        // Three requests and a short one in one period, and one of domain 0.
        const uint64_t requester = 0x001122FFFE334455ull;
        const int64_t before_requests = zqtest::WallNowNs();
        ASSERT_TRUE(slave->SendDelayReq(10, requester, 1, 7));
        ASSERT_TRUE(slave->SendDelayReq(10, requester, 2, 8, 44, 0x11));  // high nibble ignored
        ASSERT_TRUE(slave->SendDelayReq(0, requester, 3, 100));
        ASSERT_TRUE(slave->SendDelayReq(10, requester, 4, 9));
        ASSERT_TRUE(slave->SendDelayReq(10, requester, 5, 0x0A0B, 30));  // no sequence bytes: reads 0
        std::vector<SlaveMessage> responses;
        seen.clear();
        ASSERT_TRUE(slave->ReceiveUntil(
            [&](const SlaveMessage& x) {
                if (IsType(x, 0x9)) {
                    responses.push_back(x);
                }
                return responses.size() == 4;
            },
            &m, 3s, &seen))
            << "responses: " << responses.size();
        const uint16_t expected_sequences[] = {7, 8, 9, 0};
        const uint16_t expected_ports[] = {1, 2, 4, 5};
        for (size_t i = 0; i < responses.size(); ++i) {
            const SlaveMessage& r = responses[i];
            ExpectMasterHeader(r, identity, 9);
            EXPECT_EQ(r.sequence(), expected_sequences[i]);
            EXPECT_EQ(r.Be(44, 8), requester);
            EXPECT_EQ(r.Be(52, 2), expected_ports[i]);
            // t4: when the request arrived, on the same wall clock.
            EXPECT_GE(r.timestamp_ns(), before_requests - 1000);
            EXPECT_LE(r.timestamp_ns(), r.arrived_wall_ns);
        }
        // Up to the next phase nothing answers the domain-0 request.
        ASSERT_TRUE(slave->ReceiveUntil([](const SlaveMessage& x) { return IsType(x, 0x0); }, &m, 3s, &seen));
        for (const SlaveMessage& x : seen) {
            EXPECT_FALSE(IsType(x, 0x9) && x.sequence() == 100) << "domain 0 was answered";
        }
        EXPECT_EQ(master->pending_delay_req_count(), 0u);

        logs.Clear();
        const auto stop_begin = std::chrono::steady_clock::now();
        master->stop();
        const auto stop_time = std::chrono::steady_clock::now() - stop_begin;
        EXPECT_LT(stop_time, 300ms);
        std::printf("Ptp::stop took %.1f ms\n", std::chrono::duration<double, std::milli>(stop_time).count());
        EXPECT_TRUE(logs.Contains(el::Level::Info, " close work_thread_"));
        EXPECT_TRUE(logs.Contains(el::Level::Info, " leave work_recv, udp port:31900"));
        EXPECT_TRUE(logs.Contains(el::Level::Info, " leave work_recv, udp port:32000"));
        EXPECT_FALSE(master->running());

        // A stopped master stops again (a close, then the destructor) with
        // nothing to do and nothing to say.
        logs.Clear();
        master->stop();
        master.reset();
        EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    });
}

// Two masters on two links of the host: each hears and answers only its own
// link, though both channels of each share the ports.
TEST(PtpMaster, EachMasterAnswersOnlyItsOwnLink) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link_a, link_b;
        zqtest::Netns& camera_a = lab.AddCamera("10.72.1.1/24", "10.72.1.2/24", &link_a);
        zqtest::Netns& camera_b = lab.AddCamera("10.72.2.3/24", "10.72.2.2/24", &link_b);
        std::unique_ptr<PtpSlave> slave_a = MakeSlave(camera_a, link_a.peer_ip);
        std::unique_ptr<PtpSlave> slave_b = MakeSlave(camera_b, link_b.peer_ip);
        ASSERT_TRUE(slave_a->ok() && slave_b->ok());

        auto master_a = std::make_shared<Ptp>(link_a.library_ip, 2);
        auto master_b = std::make_shared<Ptp>(link_b.library_ip, 2);
        ASSERT_TRUE(master_a->running() && master_b->running());

        // Both slaves read up to their master's first Follow_Up: whatever
        // they read after it was sent after the requests.
        SlaveMessage m;
        ASSERT_TRUE(slave_a->ReceiveUntil([](const SlaveMessage& x) { return IsType(x, 0x8); }, &m, 3s));
        ASSERT_TRUE(slave_b->ReceiveUntil([](const SlaveMessage& x) { return IsType(x, 0x8); }, &m, 3s));
        ASSERT_TRUE(slave_a->SendDelayReq(10, 0xA1, 1, 41));
        ASSERT_TRUE(slave_b->SendDelayReq(10, 0xB2, 1, 42));

        // Until each slave has seen two more phases of its master, the
        // responses it gets are its own request's, from its own master.
        for (PtpSlave* slave : {slave_a.get(), slave_b.get()}) {
            const bool is_a = slave == slave_a.get();
            std::vector<SlaveMessage> seen;
            int syncs = 0;
            ASSERT_TRUE(slave->ReceiveUntil([&](const SlaveMessage& x) { return IsType(x, 0x0) && ++syncs == 2; }, &m,
                                            6s, &seen));
            int responses = 0;
            for (const SlaveMessage& x : seen) {
                EXPECT_EQ(x.source_port(), is_a ? 1 : 3) << "a message of the other link's master";
                if (IsType(x, 0x9)) {
                    ++responses;
                    EXPECT_EQ(x.sequence(), is_a ? 41 : 42);
                    EXPECT_EQ(x.Be(44, 8), is_a ? 0xA1u : 0xB2u);
                }
            }
            EXPECT_EQ(responses, 1) << (is_a ? "link a" : "link b");
        }
    });
}

// A port that cannot be bound: the master says so, stops the channel that
// did start and never sends; its queue still takes at most its cap.
TEST(PtpMaster, FailedStartLeavesNothingRunning) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& camera = lab.AddCamera("10.74.0.1/24", "10.74.0.2/24", &link);
        std::unique_ptr<PtpSlave> slave = MakeSlave(camera, link.peer_ip);
        ASSERT_TRUE(slave->ok());

        // Holds the general port without SO_REUSEADDR, so no one else binds it.
        const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(zqtest::kPtpGeneralPort);
        ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);

        EnableInfoLog();
        zqtest::LogCapture logs;
        {
            Ptp master(link.library_ip, 5);
            EXPECT_FALSE(master.running());
            EXPECT_TRUE(logs.Contains(el::Level::Error, "bind datagram socket errno="));
            EXPECT_TRUE(logs.Contains(el::Level::Info, "ptp_general_udp bind_port:32000 failed"));
            EXPECT_FALSE(logs.ContainsText("ptp_event_udp bind_port"));
            EXPECT_TRUE(logs.Contains(el::Level::Error, " start mutlicast udp failed"));
            EXPECT_TRUE(logs.Contains(el::Level::Warning, " start ptp server failed"));
            // The event channel had started; it was stopped again.
            EXPECT_TRUE(logs.Contains(el::Level::Info, " leave work_recv, udp port:31900")) << logs.Dump();

            SlaveMessage m;
            EXPECT_FALSE(slave->Receive(&m, 700ms)) << "a master that failed to start sent type " << int(m.type());

            // A flood of requests costs at most the queue's cap.
            std::vector<char> request(44, 0);
            request[0] = 0x01;
            request[4] = 10;
            for (int i = 0; i < 1000; ++i) {
                request[31] = static_cast<char>(i);
                master.parse_event_buffer(request.data(), static_cast<int>(request.size()));
            }
            request[4] = 0;
            master.parse_event_buffer(request.data(), 44);
            master.parse_general_buffer(request.data(), 44);
            EXPECT_EQ(master.pending_delay_req_count(), Ptp::kMaxPendingDelayReq);
            EXPECT_EQ(master.dropped_delay_req_count(), 1000u - Ptp::kMaxPendingDelayReq);
        }
        EXPECT_TRUE(logs.Contains(el::Level::Warning, "dropped 744 PTP_DELAY_REQ"));
        ::close(holder);
    });
}

// Without an address the master takes one of the host's; with none at all it
// starts nothing and logs nothing after the byte-order line.
TEST(PtpMaster, LocalAddressFromTheHost) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        EnableInfoLog();
        {
            zqtest::LogCapture logs;
            Ptp idle("", 5);
            EXPECT_EQ(idle.local_ip(), "");
            EXPECT_FALSE(idle.running());
            // The address list names the loopback address it leaves out.
            const std::vector<zqtest::LogLine> lines = logs.Lines();
            ASSERT_GE(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, " this pc is small endian");
            for (size_t i = 1; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].text.rfind("SOCKET: local ip ", 0), 0u) << logs.Dump();
            }
        }

        zqtest::NetLink other, preferred;
        lab.AddCamera("10.73.0.1/24", "10.73.0.2/24", &other);
        lab.AddCamera("192.168.100.7/24", "192.168.100.8/24", &preferred);
        Ptp master("", 5);
        EXPECT_EQ(master.local_ip(), "192.168.100.7");
        EXPECT_EQ(master.port_number(), 7);
        EXPECT_TRUE(master.running());
        char identity[16];
        PtpClockIdentityFromMac(preferred.library_mac, identity);
        EXPECT_EQ(master.clock_identity(), std::string(identity, 16));
    });
}

}  // namespace
