// The master's messages read back by a real dissector: a capture taken inside
// the test's namespace, decoded by tshark with both ports as PTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/network/ptp.h"
#include "tests/network/ptp_test_slave.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;

// Walks PATH in order and stops at the first directory where the program may be executed. With
// PATH unset it tries /usr/bin and /bin; empty entries are skipped.
bool InPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The order matters twice: tshark is asked for the columns in this order, and ParseFields pairs
// cell i with name i. frame.number must stay first, because ParseFields knows a data row by its
// leading digit.
const std::vector<std::string> kFields = {
    "frame.number",
    "udp.dstport",
    "ptp.v2.messagetype",
    "ptp.v2.versionptp",
    "ptp.v2.messagelength",
    "ptp.v2.domainnumber",
    "ptp.v2.flags.twostep",
    "ptp.v2.flags.timescale",
    "ptp.v2.clockidentity",
    "ptp.v2.sourceportid",
    "ptp.v2.sequenceid",
    "ptp.v2.controlfield",
    "ptp.v2.logmessageperiod",
    "ptp.v2.an.priority1",
    "ptp.v2.an.priority2",
    "ptp.v2.an.grandmasterclockvariance",
    "ptp.v2.an.grandmasterclockidentity",
    "ptp.v2.dr.requestingsourceportidentity",
    "ptp.v2.dr.requestingsourceportid",
    "_ws.malformed",
};

// One decoded PTP frame: field name to text.
using Frame = std::map<std::string, std::string>;

std::vector<Frame> ParseFields(const std::string& output) {
    std::vector<Frame> frames;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The cast is needed because isdigit is undefined for a negative char.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
            continue;  // tshark's own notes on stderr
        }
        std::vector<std::string> values;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ';')) {
            values.push_back(cell);
        }
        // getline yields no cell after a trailing separator, so "1;31900;" gives two cells.
        // Padding to the full width turns the lost tail into empty strings, which is what the
        // check of _ws.malformed expects from a good frame.
        values.resize(kFields.size());
        Frame frame;
        for (size_t i = 0; i < kFields.size(); ++i) {
            frame[kFields[i]] = values[i];
        }
        frames.push_back(frame);
    }
    return frames;
}

// Spells a 64-bit identity the way tshark prints it: 5 becomes 0x0000000000000005. That takes 18
// characters and the terminator, which fit in the 24 bytes.
std::string Hex16(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

TEST(PtpDissector, EveryMessageIsWellFormedPtpV2) {
    // Both programs are needed: dumpcap takes the capture and tshark decodes it.
    if (!InPath("tshark") || !InPath("dumpcap")) {
        const char* ci = std::getenv("CI");
        // In CI an absent tool fails the test, so a broken setup cannot pass as a skip.
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "tshark is missing: scripts/setup-deps installs it";
        }
        GTEST_SKIP() << "tshark is not installed (scripts/setup-deps installs it)";
    }
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string capture = std::string(cwd) + "/ptp.pcapng";

    zqtest::RunInNetLab([&](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& camera = lab.AddCamera("10.78.0.5/24", "10.78.0.6/24", &link);
        std::unique_ptr<zqtest::PtpSlave> slave = zqtest::MakeSlave(camera, link.peer_ip);
        ASSERT_TRUE(slave->ok());

        // Ends by itself after the first two phases and the exchange:
        // Announce; Announce, Sync, Follow_Up; Delay_Req; Announce, Sync,
        // Follow_Up, Delay_Resp.  The duration bounds it should any be lost.
        zqtest::NetnsProcess dumpcap = camera.Spawn(
            {"dumpcap", "-q", "-i", link.peer_if, "-f", "udp", "-c", "9", "-a", "duration:20", "-w", capture});
        // dumpcap writes the file's header once the interface is open.
        bool ready = false;
        // At most 500 polls of 20 ms, about 10 s. The master must not be created before this,
        // since its first Announce leaves during construction and is one of the nine packets
        // dumpcap counts.
        for (int i = 0; i < 500 && !ready; ++i) {
            ready = ::access(capture.c_str(), R_OK) == 0;
            if (!ready) {
                std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_TRUE(ready) << "dumpcap did not start";

        auto master = std::make_shared<Ptp>(link.library_ip, 5);
        ASSERT_TRUE(master->running());
        zqtest::SlaveMessage m;
        // Makes a predicate for one message type. The inner lambda holds the type by value because
        // it outlives this call.
        auto is = [](uint8_t type) { return [type](const zqtest::SlaveMessage& x) { return x.type() == type; }; };
        // Waiting for the Follow_Up puts the first four packets ahead of the request, which makes
        // it the fifth; the next phase and the Delay_Resp bring the count to nine.
        ASSERT_TRUE(slave->ReceiveUntil(is(0x8), &m, 3s));
        const uint64_t requester = 0x0011223344556677ull;
        // The two bytes of the sequence differ, so a swap would show: 0x0102 must read back as
        // 258, not 513.
        ASSERT_TRUE(slave->SendDelayReq(10, requester, 3, 0x0102));
        ASSERT_TRUE(slave->ReceiveUntil(is(0x9), &m, 3s));
        // The master runs until the capture has its packets.
        EXPECT_EQ(dumpcap.Wait(20s), 0) << "dumpcap did not end by itself";
        master->stop();

        // Neither port is one tshark knows as PTP, so both are mapped to its dissector by hand.
        // The field run and the full decode share this start.
        const std::vector<std::string> decode = {
            "tshark", "-n", "-r", capture, "-d", "udp.port==31900,ptp", "-d", "udp.port==32000,ptp"};
        std::vector<std::string> fields = decode;
        // The separator must be the one ParseFields splits on, and occurrence=f keeps the first
        // value of a repeated field so that the columns stay aligned.
        for (const std::string& f :
             {std::string("-Y"), std::string("udp"), std::string("-T"), std::string("fields"), std::string("-E"),
              std::string("separator=;"), std::string("-E"), std::string("occurrence=f")}) {
            fields.push_back(f);
        }
        for (const std::string& field : kFields) {
            fields.push_back("-e");
            fields.push_back(field);
        }
        std::string output;
        ASSERT_EQ(lab.Library().Run(fields, &output), 0) << output;
        const std::vector<Frame> frames = ParseFields(output);

        const std::string identity = Hex16(zqtest::Eui64OfMac(link.library_mac));
        // type: length, two-step, timescale, control
        const std::map<std::string, std::vector<std::string>> shapes = {
            {"0x00", {"44", "1", "0", "0"}}, {"0x01", {"44", "0", "0", "1"}}, {"0x08", {"44", "0", "0", "2"}},
            {"0x09", {"54", "1", "0", "3"}}, {"0x0b", {"64", "0", "1", "5"}},
        };
        std::set<std::string> types;
        for (const Frame& f : frames) {
            const std::string& type = f.at("ptp.v2.messagetype");
            SCOPED_TRACE("frame " + f.at("frame.number") + " type " + type);
            // A frame tshark did not take as PTP has an empty type. Stopping here keeps the later
            // checks from reporting on blank cells.
            ASSERT_FALSE(type.empty()) << "not dissected as PTP";
            types.insert(type);
            EXPECT_EQ(f.at("_ws.malformed"), "");
            EXPECT_EQ(f.at("ptp.v2.versionptp"), "2");
            EXPECT_EQ(f.at("ptp.v2.domainnumber"), "10");
            const auto shape = shapes.find(type);
            ASSERT_NE(shape, shapes.end());
            EXPECT_EQ(f.at("ptp.v2.messagelength"), shape->second[0]);
            EXPECT_EQ(f.at("ptp.v2.flags.twostep"), shape->second[1]);
            EXPECT_EQ(f.at("ptp.v2.flags.timescale"), shape->second[2]);
            EXPECT_EQ(f.at("ptp.v2.controlfield"), shape->second[3]);
            // Follow_Up and Announce go to the general port 32000; Sync, Delay_Req and Delay_Resp
            // use the event port 31900.
            EXPECT_EQ(f.at("udp.dstport"), type == "0x08" || type == "0x0b" ? "32000" : "31900");
            if (type == "0x01") {
                EXPECT_EQ(f.at("ptp.v2.clockidentity"), Hex16(requester));
                continue;  // the slave's request
            }
            EXPECT_EQ(f.at("ptp.v2.clockidentity"), identity);
            // The port number is the last byte of the library address, 10.78.0.5. The 5 in the
            // next check is instead the period passed to the constructor.
            EXPECT_EQ(f.at("ptp.v2.sourceportid"), "5");
            EXPECT_EQ(f.at("ptp.v2.logmessageperiod"), "5");
            if (type == "0x0b") {
                EXPECT_EQ(f.at("ptp.v2.an.priority1"), "96");
                EXPECT_EQ(f.at("ptp.v2.an.priority2"), "91");
                EXPECT_EQ(f.at("ptp.v2.an.grandmasterclockvariance"), "5");
                EXPECT_EQ(f.at("ptp.v2.an.grandmasterclockidentity"), Hex16(5));
            }
            if (type == "0x09") {
                EXPECT_EQ(f.at("ptp.v2.sequenceid"), "258");
                // The response must name the requester's identity and port, by which a slave knows
                // that the answer is its own.
                EXPECT_EQ(f.at("ptp.v2.dr.requestingsourceportidentity"), Hex16(requester));
                EXPECT_EQ(f.at("ptp.v2.dr.requestingsourceportid"), "3");
            }
        }
        // Shows that the loop saw all five kinds. Without it an empty capture would pass, as there
        // would be no frame to check.
        EXPECT_EQ(types, (std::set<std::string>{"0x00", "0x01", "0x08", "0x09", "0x0b"})) << output;

        // The full decode names no malformed or erroneous packet.
        std::vector<std::string> verbose = decode;
        verbose.push_back("-V");
        ASSERT_EQ(lab.Library().Run(verbose, &output), 0);
        EXPECT_EQ(output.find("Malformed"), std::string::npos);
        EXPECT_EQ(output.find("Expert Info (Error"), std::string::npos);
        // The two searches above would also succeed on empty output; this one shows that PTP was
        // really decoded.
        EXPECT_NE(output.find("Precision Time Protocol (IEEE1588)"), std::string::npos);
    });
}

}  // namespace
