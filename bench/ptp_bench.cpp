// Cost of the time-sync master's per-message work: building each message,
// reading a received one, queueing a Delay_Req.  Plain program: prints ns per
// operation.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "api/network/ptp.h"

namespace {

volatile uint8_t g_sink;

template <typename Body>
void Measure(const char* name, Body&& body) {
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
}

}  // namespace

int main() {
    PtpMasterFields master;
    master.clock_quality = 5;
    master.max_period = 5;
    std::memcpy(master.clock_identity, "020000FFFEabcdef", 16);
    const PtpTimestamp stamp{1720000000, 123456700};
    uint8_t buffer[kPtpAnnounceLength];

    Measure("pack Sync", [&](int i) {
        PtpPackSync(master, buffer, 5, static_cast<uint16_t>(i), stamp);
        g_sink = buffer[31];
    });
    Measure("pack Follow_Up", [&](int i) {
        PtpPackFollowUp(master, buffer, 5, static_cast<uint16_t>(i), stamp);
        g_sink = buffer[31];
    });
    Measure("pack Delay_Resp", [&](int i) {
        PtpPackDelayResp(master, buffer, 5, static_cast<uint16_t>(i), 1, 0x001122FFFE334455ull, stamp);
        g_sink = buffer[31];
    });
    Measure("pack Announce", [&](int i) {
        PtpPackAnnounce(master, buffer, 5, static_cast<uint16_t>(i), stamp);
        g_sink = buffer[31];
    });
    Measure("wall clock time stamp", [&](int) { g_sink = static_cast<uint8_t>(PtpNow().na_seconds); });

    char request[MutlicastUdp::kReceiveBufferSize] = {};
    request[0] = kPtpDelayReq;
    request[4] = 10;
    Measure("parse Delay_Req", [&](int i) {
        request[31] = static_cast<char>(i);
        DelayReqRecord record;
        PtpParseDelayReq(request, 44, 10, &record);
        g_sink = static_cast<uint8_t>(record.sync_seq_id);
    });
    DelayReqQueue queue(Ptp::kMaxPendingDelayReq);
    Measure("queue Delay_Req (full ring)", [&](int i) {
        DelayReqRecord record;
        record.sync_seq_id = static_cast<uint16_t>(i);
        queue.push(record);
    });
    return 0;
}
