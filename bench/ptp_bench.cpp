// Cost of the time-sync master's per-message work: building each message,
// reading a received one, queueing a Delay_Req, beside the kernel's send or
// receive of the same message on loopback in the same run (goal: at most 1x).
// Plain program: prints ns per operation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "api/network/ptp.h"
#include "bench/bench_goal.h"
#include "bench/loopback_udp.h"

namespace {

// Writes to a volatile cannot be dropped, so the compiler must keep the work whose result is
// stored here.
volatile uint8_t g_sink;

// Returns the fastest of five rounds, in nanoseconds per call: interruptions only ever add time,
// so the minimum lies closest to the real cost.
template <typename Body>
double Measure(const char* name, Body&& body) {
    constexpr int kRounds = 5;
    constexpr int kIterations = 200000;
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kIterations; ++i) {
            body(i);
        }
        const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        if (spent.count() / kIterations < best) {
            best = spent.count() / kIterations;
        }
    }
    std::printf("%-28s %8.1f ns/op\n", name, best);
    return best;
}

}  // namespace

int main() {
    PtpMasterFields master;
    master.clock_quality = 5;
    master.max_period = 5;
    // Copies exactly the 16 digits, without the literal's terminating null.
    std::memcpy(master.clock_identity, "020000FFFEabcdef", 16);
    const PtpTimestamp stamp{1720000000, 123456700};
    // All four kinds of message are packed here, so the Announce length must cover the others too.
    uint8_t buffer[kPtpAnnounceLength];

    const double sync_ns = Measure("pack Sync", [&](int i) {
        // The cast wraps the sequence number at 65536, about three times a round. Bytes 30 and 31
        // of a PTP header hold that number, high byte first, so the byte read back changes with
        // each call.
        PtpPackSync(master, buffer, 5, static_cast<uint16_t>(i), stamp);
        g_sink = buffer[31];
    });
    const double follow_ns = Measure("pack Follow_Up", [&](int i) {
        PtpPackFollowUp(master, buffer, 5, static_cast<uint16_t>(i), stamp);
        g_sink = buffer[31];
    });
    const double resp_ns = Measure("pack Delay_Resp", [&](int i) {
        PtpPackDelayResp(master, buffer, 5, static_cast<uint16_t>(i), 1, 0x001122FFFE334455ull, stamp);
        g_sink = buffer[31];
    });
    const double announce_ns = Measure("pack Announce", [&](int i) {
        PtpPackAnnounce(master, buffer, 5, static_cast<uint16_t>(i), stamp);
        g_sink = buffer[31];
    });
    // Printed for information; no goal depends on it.
    Measure("wall clock time stamp", [&](int) { g_sink = static_cast<uint8_t>(PtpNow().na_seconds); });

    char request[MutlicastUdp::kReceiveBufferSize] = {};
    request[0] = kPtpDelayReq;
    // Byte 4 of a PTP header is the domain number; it equals the 10 passed to PtpParseDelayReq
    // below.
    request[4] = 10;
    const double parse_ns = Measure("parse Delay_Req", [&](int i) {
        request[31] = static_cast<char>(i);
        DelayReqRecord record;
        PtpParseDelayReq(request, 44, 10, &record);
        g_sink = static_cast<uint8_t>(record.sync_seq_id);
    });
    // Nothing takes records out, so after the first kMaxPendingDelayReq pushes each further one
    // meets a full queue.
    DelayReqQueue queue(Ptp::kMaxPendingDelayReq);
    const double queue_ns = Measure("queue Delay_Req (full ring)", [&](int i) {
        DelayReqRecord record;
        record.sync_seq_id = static_cast<uint16_t>(i);
        queue.push(record);
    });

    const double send_ns = zqbench::LoopbackSendNs(kPtpAnnounceLength);
    const double receive_ns = zqbench::LoopbackReceiveNs(44);
    std::printf("loopback send of a %zu-byte message %.1f ns, receive of a 44-byte one %.1f ns\n", kPtpAnnounceLength,
                send_ns, receive_ns);
    // The slowest of the four kinds stands for all, against a send of the Announce length.
    const double pack_ns = std::max(std::max(sync_ns, follow_ns), std::max(resp_ns, announce_ns));
    bool met =
        zqbench::ReportGoal("the costliest message packed / a loopback send of it",
                            zqbench::Figures(pack_ns, send_ns, "ns"), pack_ns / send_ns, zqbench::Bound::kAtMost, 1.0);
    // A received request is both parsed and queued, so the two costs are added before the
    // comparison.
    met &= zqbench::ReportGoal("Delay_Req parsed and queued / a loopback receive of it",
                               zqbench::Figures(parse_ns + queue_ns, receive_ns, "ns"),
                               (parse_ns + queue_ns) / receive_ns, zqbench::Bound::kAtMost, 1.0);
    return met ? 0 : 2;
}
