// Cost of discovery's per-reply work: each reply form parsed into a record,
// and the public list of 100 devices built from the found records, beside
// the kernel's receive of the same datagrams on loopback in the same run
// (goal: the parsing at most 1x the receive, the list at most 1x the
// receives of its 100 replies).  Plain program: prints ns per operation.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/manager/device_manager.h"
#include "api/manager/discovery_replies.h"
#include "bench/bench_goal.h"
#include "bench/loopback_udp.h"

namespace {

// Builds one sample reply per form, times the parsers on them in tight loops, then times loopback
// receives of datagrams of the same sizes and reports each pair as a ratio. The samples are made
// once, before any timing, so building them costs the figures nothing. Each timed body stores a
// value from its result here; the variable is volatile, so the compiler must perform every store
// and cannot drop the work as unused.
volatile uint64_t g_sink;

// Returns the lowest of five round averages, since interruptions by other work only add time and
// the fastest round is the least disturbed. With 200000 iterations the body runs 1000000 times in
// all. The body is a template parameter, so it can be inlined into the loop. The iteration count
// must be above zero because it divides the time.
template <typename Body>
double Measure(const char* name, int iterations, Body&& body) {
    constexpr int kRounds = 5;
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) {
            body();
        }
        const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / iterations);
    }
    std::printf("%-36s %10.1f ns/op\n", name, best);
    return best;
}

// Offsets count from the start of the datagram, its 8-byte header included. The zero fill also
// ends the texts: the 10 characters at 144 are followed by zeros up to the next text at 176.
std::vector<uint8_t> GvcpAck() {
    std::vector<uint8_t> b(256, 0);
    b[3] = 3;
    const uint8_t mac[6] = {0x02, 0x5a, 0x51, 0, 1, 2};
    std::memcpy(&b[18], mac, 6);
    b[35] = 4;
    const uint8_t ip[4] = {192, 168, 1, 20};
    std::memcpy(&b[44], ip, 4);
    std::memcpy(&b[144], "V1.2.3_abc", 10);
    std::memcpy(&b[176], "ZQ01AB0000000042", 16);
    std::memcpy(&b[224], "SN000042", 8);
    return b;
}

std::vector<uint8_t> FfReply() {
    std::vector<uint8_t> b(562, 0);
    std::memset(b.data(), 0xFF, 8);
    b[10] = 0x02;
    const uint8_t id[8] = {0x35, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x12, 0x34};  // as swapped on the wire
    std::memcpy(&b[262], id, 8);
    std::memcpy(&b[520], "kpzu", 4);
    b[524] = 1;
    b[525] = 2;
    return b;
}

}  // namespace

int main() {
    const std::vector<uint8_t> ack = GvcpAck();
    const std::vector<uint8_t> ff = FfReply();
    // The address follows the leading digits with no separator; only the part after it is set off,
    // by a '#'. The text is 36 bytes long, and both the parser and the loopback receive get that
    // size.
    const std::string text = "TR123456789192.168.1.20#aabbccddeeff";
    const std::string local = "192.168.1.5";
    constexpr int kReplies = 200000;

    const double ack_ns = Measure("GVCP DISCOVERY_ACK", kReplies, [&] {
        // A fresh record per call, so its construction and destruction count as part of the
        // parsing cost.
        FQAPI::DeviceInfo info;
        FQAPI::ParseGvcpDiscoveryAck(ack.data(), ack.size(), local, 5001, info);
        g_sink = info.handle;
    });
    const double ff_ns = Measure("0xFF reply with extension", kReplies, [&] {
        FQAPI::FfReplyResult result = FQAPI::ParseFfReply(ff.data(), ff.size(), "10.0.0.1", 5001);
        g_sink = result.info.handle;
    });
    const double text_ns = Measure("second-family text reply", kReplies, [&] {
        FQAPI::DeviceInfo info;
        FQAPI::ParseSecondFamilyReply(reinterpret_cast<const uint8_t*>(text.data()), text.size(), local, info);
        g_sink = info.handle;
    });
    // Printed for information only: the result is not kept and no goal is set on it.
    Measure("search context text", kReplies, [&] {
        std::string ip;
        int type = 0;
        FQAPI::ParseSearchContext("192.168.1.5#255.255.255.0*eth0@5001", ip, type);
        g_sink = static_cast<uint64_t>(type);
    });

    FQAPI::DeviceManager manager;
    std::map<uint64_t, FQAPI::DeviceInfo> found;
    for (uint64_t handle = 1; handle <= 100; ++handle) {
        FQAPI::DeviceInfo info;
        FQAPI::ParseGvcpDiscoveryAck(ack.data(), ack.size(), local, 5001, info);
        // All 100 records are parsed from the same acknowledgement, so each gets its own handle to
        // stay distinct in the map and in the list.
        info.handle = handle;
        found[handle] = info;
    }
    // Done once, outside the timed body, so only GetDevlist is measured.
    manager.SetFoundDevices(found);
    const double list_ns = Measure("public list of 100 devices", 2000, [&] {
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        manager.GetDevlist(&list, &count);
        g_sink = list[count - 1].handle;
    });

    const double ack_receive = zqbench::LoopbackReceiveNs(ack.size());
    const double ff_receive = zqbench::LoopbackReceiveNs(ff.size());
    const double text_receive = zqbench::LoopbackReceiveNs(text.size());
    std::printf("loopback receive of a %zu-, %zu- and %zu-byte datagram: %.1f, %.1f, %.1f ns\n", ack.size(), ff.size(),
                text.size(), ack_receive, ff_receive, text_receive);
    // The list is held against 100 receives: at 500 ns per receive it may take 50000 ns, and 40000
    // ns would give a ratio of 0.8.
    const struct {
        const char* what;
        double ns, receive_ns;
    } goals[] = {
        {"GVCP DISCOVERY_ACK parsed / received", ack_ns, ack_receive},
        {"0xFF reply parsed / received", ff_ns, ff_receive},
        {"second-family text reply parsed / received", text_ns, text_receive},
        {"public list of 100 devices / 100 acknowledgements received", list_ns, 100 * ack_receive},
    };
    bool met = true;
    for (const auto& goal : goals) {
        // The &= does not short-circuit, so later goals are still reported after one is missed.
        met &= zqbench::ReportGoal(goal.what, zqbench::Figures(goal.ns, goal.receive_ns, "ns"),
                                   goal.ns / goal.receive_ns, zqbench::Bound::kAtMost, 1.0);
    }
    return met ? 0 : 2;
}
