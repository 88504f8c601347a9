// Adapters, addresses, the choice of the local address and the echo check,
// each in network namespaces made for the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "api/common/common_net.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace {

using zqtest::LogCapture;
using zqtest::NetLab;
using zqtest::NetLink;
using zqtest::Netns;
using zqtest::RunInNetLab;

// The echo check reports at Info level, which the default configuration
// leaves off.
class InfoLogging {
public:
    // Turns Info on for all loggers as long as the object lives. The destructor sets the level to
    // false without looking at what it was before, so Info is off once any one instance ends, even
    // if another is still in scope.
    InfoLogging() { Set("true"); }
    ~InfoLogging() { Set("false"); }

private:
    // Easylogging++ takes configuration values as text, hence "true" and "false" instead of a
    // bool.
    static void Set(const char* on) {
        el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, on);
    }
};

// Returns the full text of each captured line that has exactly this level and contains the
// fragment, in the order of the capture. Comparing the result with a vector checks wording, number
// and order at once, where Count() gives only a number.
std::vector<std::string> Texts(const LogCapture& log, el::Level level, const std::string& fragment) {
    std::vector<std::string> found;
    for (const zqtest::LogLine& line : log.Lines()) {
        if (line.level == level && line.text.find(fragment) != std::string::npos) {
            found.push_back(line.text);
        }
    }
    return found;
}

// Uses the steady clock, so a change of the system time cannot disturb a measurement. The cast
// truncates: 389.9 ms counts as 389 and fails a lower bound of 390.
long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// In a namespace without a route the resolver's query cannot leave: the
// name fails and the integer keeps its value.
TEST(ParseIpv4InNetns, UnknownNameFails) {
    RunInNetLab([](NetLab&) {
        uint32_t address = 0x0A000005;
        EXPECT_FALSE(FQAPI::ParseIpv4("no-such-host.invalid", address));
        EXPECT_EQ(address, 0x0A000005u);
    });
}

TEST(LocalAdaptersInNetns, MapsAndAddressListShowEachInterface) {
    RunInNetLab([](NetLab& lab) {
        NetLink a, b;
        lab.AddCamera("10.61.0.1/24", "10.61.0.2/24", &a);
        lab.AddCamera("192.168.7.5/24", "192.168.7.6/24", &b);
        // An interface with no address at either end. The maps still have to list it, under the
        // placeholder 0.0.0.0.
        NetLink bare = lab.Connect(lab.AddNamespace(), "", "");
        ASSERT_GE(bare.index, 0);
        lab.Library().MustRun({"ip", "addr", "add", "10.61.0.9/16", "dev", a.library_if});

        FQAPI::AdapterMacMap macs;
        FQAPI::AdapterAddressMap addresses;
        FQAPI::GetLocalAdapterInfo(macs, addresses);
        // Whole maps are compared, so an extra entry fails too: loopback must not appear. The
        // addresses under one MAC are a vector, which makes their order part of the check.
        const FQAPI::AdapterMacMap expected_macs = {
            {a.library_mac, {"10.61.0.1", "10.61.0.9"}},
            {b.library_mac, {"192.168.7.5"}},
            {bare.library_mac, {"0.0.0.0"}},
        };
        EXPECT_EQ(macs, expected_macs);
        // Each value is the netmask, a '*' and the interface name, keyed by the address.
        const FQAPI::AdapterAddressMap expected_addresses = {
            {"0.0.0.0", "0.0.0.0*" + bare.library_if},
            {"10.61.0.1", "255.255.255.0*" + a.library_if},
            {"10.61.0.9", "255.255.0.0*" + a.library_if},
            {"192.168.7.5", "255.255.255.0*" + b.library_if},
        };
        EXPECT_EQ(addresses, expected_addresses);

        InfoLogging info;
        LogCapture log;
        // The old entry must be gone afterwards: the call replaces the content of the list and
        // does not append to it.
        std::vector<std::string> ips = {"stale"};
        FQAPI::getLocalIpList(ips);
        EXPECT_EQ(ips, (std::vector<std::string>{"10.61.0.1", "10.61.0.9", "192.168.7.5"}));
        // Loopback is logged here although the returned list leaves it out. The interface without
        // an address appears in neither.
        EXPECT_EQ(Texts(log, el::Level::Info, "SOCKET: local ip "),
                  (std::vector<std::string>{"SOCKET: local ip 127.0.0.1", "SOCKET: local ip 10.61.0.1",
                                            "SOCKET: local ip 10.61.0.9", "SOCKET: local ip 192.168.7.5"}));

        // Two interfaces with one MAC keep all their addresses under it.
        lab.Library().MustRun({"ip", "link", "set", b.library_if, "address", a.library_mac});
        // Emptied first, so that the sizes below describe this call alone and the former MAC of
        // the second interface cannot linger as a third key.
        macs.clear();
        addresses.clear();
        FQAPI::GetLocalAdapterInfo(macs, addresses);
        EXPECT_EQ(macs[a.library_mac], (std::vector<std::string>{"10.61.0.1", "10.61.0.9", "192.168.7.5"}));
        // Two keys remain, the shared MAC and that of the bare interface. The address map is keyed
        // by address, so the shared MAC merges nothing there and it keeps four entries.
        EXPECT_EQ(macs.size(), 2u);
        EXPECT_EQ(addresses.size(), 4u);
    });
}

// Two local networks: A 10.0.0.5/24 with a camera at 10.0.0.20, B
// 192.168.1.5/24 with a camera at 192.168.1.20 that also routes to
// 172.16.0.9 (reachable only by echo, from either local address).
void BuildTwoNetworks(NetLab& lab) {
    lab.AddCamera("10.0.0.5/24", "10.0.0.20/24");
    Netns& b = lab.AddCamera("192.168.1.5/24", "192.168.1.20/24");
    // Neither local /24 contains this address, so the subnet comparison cannot match it and only
    // an echo can decide.
    b.MustRun({"ip", "addr", "add", "172.16.0.9/32", "dev", "lo"});
    b.MustRun({"ip", "route", "add", "default", "via", "192.168.1.5"});
    lab.Library().MustRun({"ip", "route", "add", "172.16.0.0/24", "via", "192.168.1.20"});
}

TEST(CheckIsSmoothNetWorkInNetns, ChoosesBySubnetThenPreferenceThenEcho) {
    RunInNetLab([](NetLab& lab) {
        BuildTwoNetworks(lab);
        struct Case {
            const char* name;
            // Both input and expectation depend on this argument: it goes in as the preferred
            // local address and comes back as the chosen one.
            std::string local;
            const char* camera;
            const char* mask;
            bool result;
            const char* chosen;
            int echoes;  // " Sent icmp message" lines
        };
        const Case cases[] = {
            {"same subnet, no echo", "", "10.0.0.20", "255.255.255.0", true, "10.0.0.5", 0},
            {"a 192. local address on the subnet, no echo", "192.168.1.5", "192.168.1.20", "255.255.255.0", true,
             "192.168.1.5", 0},
            {"each side masked with its own netmask", "", "10.0.7.77", "255.0.0.0", true, "10.0.0.5", 0},
            {"echo fallback in key order", "", "172.16.0.9", "255.255.255.0", true, "10.0.0.5", 1},
            {"a 192. local address is tried first", "192.168.1.5", "172.16.0.9", "255.255.255.0", true, "192.168.1.5",
             1},
            {"the walk takes the first key that reaches", "", "192.168.1.20", "255.255.255.0", true, "10.0.0.5", 1},
            {"the camera's own address is never chosen", "", "10.0.0.5", "255.255.255.0", true, "192.168.1.5", 1},
            {"bad camera mask falls back on the echo", "", "192.168.1.20", "", true, "10.0.0.5", 1},
            {"unreachable leaves the local address", "keep", "172.31.0.9", "255.255.255.0", false, "keep", 4},
        };
        InfoLogging info;
        for (const Case& c : cases) {
            // A new capture for each case, so the echo count starts from zero.
            LogCapture log;
            // The call may overwrite its first argument and the table is const, so it works on a
            // copy.
            std::string local = c.local;
            EXPECT_EQ(FQAPI::CheckIsSmoothNetWork(local, c.camera, c.mask), c.result) << c.name;
            EXPECT_EQ(local, c.chosen) << c.name;
            // Failed sends carry this text too, which is why the unreachable case counts 4 and not
            // 0.
            EXPECT_EQ(log.Count(el::Level::Info, " Sent icmp message from "), c.echoes) << c.name << "\n" << log.Dump();
        }

        LogCapture log;
        std::string local;
        EXPECT_FALSE(FQAPI::CheckIsSmoothNetWork(local, "172.31.0.9", "255.255.255.0"));
        // One error line for each local address tried, not for each echo. The numbers in it are
        // the attempts (2) and the time-out in milliseconds (200).
        EXPECT_EQ(Texts(log, el::Level::Error, "ping "),
                  (std::vector<std::string>{"ping  -n 2 -w 200 -S 10.0.0.5  172.31.0.9 failed",
                                            "ping  -n 2 -w 200 -S 192.168.1.5  172.31.0.9 failed"}));
    });
}

// A camera text that is neither an address nor a name that resolves fails
// before anything is sent: one lookup (which cannot leave this namespace),
// and no echo (read as inet_addr reads it, such a text is 255.255.255.255).
TEST(CheckIsSmoothNetWorkInNetns, TextThatIsNoAddressSendsNothing) {
    RunInNetLab([](NetLab& lab) {
        BuildTwoNetworks(lab);
        InfoLogging info;
        for (const char* camera : {"cam1", "192.168.1.300", "", "no-such-host.invalid"}) {
            LogCapture log;
            // A preferred address that would be tried first with a valid camera. It must survive
            // the failure unchanged.
            std::string local = "192.168.1.5";
            EXPECT_FALSE(FQAPI::CheckIsSmoothNetWork(local, camera, "255.255.255.0")) << camera;
            EXPECT_EQ(local, "192.168.1.5") << camera;
            EXPECT_EQ(log.Count(el::Level::Info, " Sent icmp message from "), 0) << camera << "\n" << log.Dump();
            EXPECT_EQ(log.Count(el::Level::Error, " camera ip illegal:"), 1) << camera << "\n" << log.Dump();
        }
        LogCapture log;
        // PingTest called directly has to reject the text by itself, without the check made in
        // CheckIsSmoothNetWork.
        EXPECT_FALSE(FQAPI::PingTest("10.0.0.5", "cam1", 200, 2));
        EXPECT_EQ(log.Count(el::Level::Info, " Sent icmp message from "), 0) << log.Dump();
        EXPECT_EQ(
            log.Count(el::Level::Error, " ping destination illegal:cam1, not an IPv4 address or a name that resolves"),
            1)
            << log.Dump();
    });
}

// Reads the first echo request that reaches `camera` (a raw ICMP socket
// there) and hands back its ICMP data.
std::future<std::string> CaptureEchoRequest(const Netns& camera, std::thread& thread) {
    // Shared with the thread, which goes on using the promise after this function has returned.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> data = promise->get_future();
    std::promise<void> ready;
    std::future<void> listening = ready.get_future();
    thread = camera.Thread([promise, &ready] {
        // A raw ICMP socket gets a copy of each incoming message with its IP header. The camera's
        // kernel still answers the echo itself, so listening does not change the outcome of the
        // ping.
        const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        // Signalled even if the socket could not be opened; otherwise the caller would wait
        // forever. In that case the loop is skipped and the result is an empty string.
        ready.set_value();
        std::string found;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fd >= 0 && found.empty() && std::chrono::steady_clock::now() < deadline) {
            pollfd waiter{fd, POLLIN, 0};
            // Waits at most 100 ms at a time, so the five-second deadline is checked again even
            // when nothing arrives.
            if (::poll(&waiter, 1, 100) <= 0) {
                continue;
            }
            uint8_t packet[1500];
            const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
            // The low four bits of the first byte give the IP header length in 32-bit words: 0x45
            // means 5 * 4 = 20 bytes.
            const size_t ihl = n > 0 ? static_cast<size_t>(packet[0] & 0x0F) * 4 : 0;
            // Needs the full 8-byte ICMP header and type 8, echo request. A 60-byte packet with a
            // 20-byte IP header leaves 60 - 20 - 8 = 32 bytes of data.
            if (n > 0 && static_cast<size_t>(n) >= ihl + 8 && packet[ihl] == 8) {
                found.assign(reinterpret_cast<const char*>(packet + ihl + 8), static_cast<size_t>(n) - ihl - 8);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        // Set on every way out of the loop, so the future becomes ready even after a time-out,
        // then with an empty string.
        promise->set_value(found);
    });
    // The socket must exist before the caller sends, or the first request would be missed. The
    // wait also keeps `ready` alive, which the thread holds by reference to this stack frame.
    listening.wait();
    return data;
}

TEST(PingTestInNetns, AnsweredEchoStopsAfterTheFirst) {
    RunInNetLab([](NetLab& lab) {
        Netns& camera = lab.AddCamera("10.0.0.5/24", "10.0.0.20/24");
        std::thread capture;
        std::future<std::string> request = CaptureEchoRequest(camera, capture);

        InfoLogging info;
        LogCapture log;
        // Two attempts are allowed, but the answer to the first ends the loop, so only count 0 may
        // be logged.
        EXPECT_TRUE(FQAPI::PingTest("10.0.0.5", "10.0.0.20", 200, 2));
        const std::vector<std::string> sent = Texts(log, el::Level::Info, " Sent icmp message from ");
        EXPECT_EQ(sent,
                  (std::vector<std::string>{" Sent icmp message from 10.0.0.5 to 10.0.0.20 success, Sent count = 0"}));
        const std::vector<std::string> received = Texts(log, el::Level::Info, " Received ");
        ASSERT_EQ(received.size(), 1u) << log.Dump();
        // The round trip time varies, so only the start of the line is fixed: rfind with position
        // 0 returns 0 exactly when the text begins with it.
        EXPECT_EQ(
            received[0].rfind(" Received 1 icmp message responses from 10.0.0.20 Status = 0 RoundTrip time = ", 0), 0u)
            << received[0];
        EXPECT_NE(received[0].find(" milliseconds"), std::string::npos);
        EXPECT_EQ(log.Count(el::Level::Error, "ping "), 0);

        // One second longer than the capture's own deadline, so a request that never came shows as
        // a wrong payload below and not as a hang.
        ASSERT_EQ(request.wait_for(std::chrono::seconds(6)), std::future_status::ready);
        capture.join();
        // The payload is 31 characters and a NUL. The length is given because a string built from
        // the literal alone would end before the NUL.
        EXPECT_EQ(request.get(), std::string("This is Vireko VOLQA Ping Test \0", 32));
    });
}

TEST(PingTestInNetns, UnansweredEchoesAreEachLoggedThenFail) {
    RunInNetLab([](NetLab& lab) {
        Netns& camera = lab.AddCamera("10.0.0.5/24", "10.0.0.20/24");
        // The camera stays reachable but silent, so each attempt has to run into its time-out.
        ASSERT_TRUE(camera.Sysctl("net/ipv4/icmp_echo_ignore_all", "1"));

        InfoLogging info;
        {
            LogCapture log;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(FQAPI::PingTest("10.0.0.5", "10.0.0.20", 200, 2));
            // Two time-outs of 200 ms make 400, less 10 ms of tolerance for timers.
            EXPECT_GE(ElapsedMs(start), 390);
            // An echo without an answer is logged as "failed", even though it was sent. The count
            // in the text starts at 0.
            EXPECT_EQ(
                Texts(log, el::Level::Info, " Sent icmp message from "),
                (std::vector<std::string>{" Sent icmp message from 10.0.0.5 to 10.0.0.20 failed, Sent count = 0",
                                          " Sent icmp message from 10.0.0.5 to 10.0.0.20 failed, Sent count = 1"}));
            EXPECT_EQ(log.Count(el::Level::Info, " Request timed out"), 2);
            EXPECT_EQ(Texts(log, el::Level::Error, "ping "),
                      (std::vector<std::string>{"ping  -n 2 -w 200 -S 10.0.0.5  10.0.0.20 failed"}));
        }
        // Corrections: attempts below 1 mean 2, a time-out outside 1..1000 ms means 1000 ms.
        struct Case {
            int timeout_ms;
            int attempts;
            int echoes;
            long min_ms;
        };
        // Minimum times are attempts times time-out, a little reduced: 2 * 50 = 100 gives 95, 5 *
        // 30 = 150 gives 145. Time-outs of 0 and 5000 both become 1000, which gives 990.
        const Case cases[] = {{50, 0, 2, 95}, {50, -1, 2, 95}, {30, 5, 5, 145}, {0, 1, 1, 990}, {5000, 1, 1, 990}};
        for (const Case& c : cases) {
            LogCapture log;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(FQAPI::MyWinPing("10.0.0.5", "10.0.0.20", c.timeout_ms, c.attempts));
            const long elapsed = ElapsedMs(start);
            EXPECT_EQ(log.Count(el::Level::Info, " failed, Sent count = "), c.echoes) << c.timeout_ms;
            EXPECT_GE(elapsed, c.min_ms) << c.timeout_ms;
            // The upper bound matters for the 5000 ms case: 990 + 3000 = 3990, so a time-out used
            // uncorrected would fail here.
            EXPECT_LT(elapsed, c.min_ms + 3000) << c.timeout_ms;
        }
    });
}

TEST(PingTestInNetns, UnreachableAnswersCountAsNoAnswer) {
    RunInNetLab([](NetLab& lab) {
        Netns& router = lab.AddCamera("10.0.0.5/24", "10.0.0.1/24");
        // Without forwarding the router would drop packets for other networks instead of answering
        // with an ICMP error.
        ASSERT_TRUE(router.Sysctl("net/ipv4/ip_forward", "1"));
        // Linux limits the rate of ICMP errors; with the limit on, the second echo might get no
        // answer and the counts of 2 would fail.
        router.Sysctl("net/ipv4/icmp_ratelimit", "0");
        router.MustRun({"ip", "route", "add", "unreachable", "10.20.0.0/24"});
        lab.Library().MustRun({"ip", "route", "add", "10.20.0.0/24", "via", "10.0.0.1"});
        lab.Library().MustRun({"ip", "route", "add", "10.30.0.0/24", "via", "10.0.0.1"});

        struct Case {
            const char* destination;
            const char* status;
            const char* line;
        };
        const Case cases[] = {
            {"10.20.0.7", "Status = 11003", " Destination host was unreachable "},
            {"10.30.0.7", "Status = 11002", " Destination Network was unreachable "},
        };
        InfoLogging info;
        for (const Case& c : cases) {
            LogCapture log;
            EXPECT_FALSE(FQAPI::PingTest("10.0.0.5", c.destination, 200, 2)) << c.destination;
            // An ICMP error is still a reply, so the send is logged as "success" while PingTest
            // returns false. It does not end the loop either: both attempts are made.
            EXPECT_EQ(log.Count(el::Level::Info, " success, Sent count = "), 2) << log.Dump();
            EXPECT_EQ(log.Count(el::Level::Info, std::string(" icmp message responses from 10.0.0.1 ") + c.status), 2)
                << log.Dump();
            EXPECT_EQ(log.Count(el::Level::Info, c.line), 2) << log.Dump();
            EXPECT_EQ(
                log.Count(el::Level::Error, std::string("ping  -n 2 -w 200 -S 10.0.0.5  ") + c.destination + " failed"),
                1);
        }
    });
}

TEST(PingTestInNetns, NoRouteIsAnExtendedError) {
    RunInNetLab([](NetLab& lab) {
        lab.AddCamera("10.0.0.5/24", "10.0.0.20/24");
        InfoLogging info;
        LogCapture log;
        // No route leads to this destination, so the local kernel refuses the send with
        // ENETUNREACH. No reply is involved, and the error is logged by number for each of the two
        // attempts.
        EXPECT_FALSE(FQAPI::PingTest("10.0.0.5", "172.31.0.9", 200, 2));
        EXPECT_EQ(log.Count(el::Level::Info, " Extended error returned:" + std::to_string(ENETUNREACH)), 2)
            << log.Dump();
    });
}

}  // namespace
