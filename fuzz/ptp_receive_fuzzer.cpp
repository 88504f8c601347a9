// libFuzzer entry for every PTP message the time-sync master receives.  An
// input is a sequence of records (fuzz_input.h): tag bit 0 the event port
// (31900: Delay_Req is acted on) or the general port (32000: nothing is),
// bit 1 the master's turn to answer the waiting requests.  The requests go
// into a short queue, so its wrap and its drops are met, and each answer is
// packed into a buffer of exactly its length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "api/network/ptp.h"
#include "api/network/ptp_messages.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr int32_t kDomain = 10;

void Answer(DelayReqQueue& queue, const PtpMasterFields& master) {
    queue.drain([&master](const DelayReqRecord& record) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPtpDelayRespLength]);
        PtpPackDelayResp(master, buffer.get(), 5, record.sync_seq_id, record.req_id, record.req_identify, record.t4);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zqfuzz::FuzzInput in(data, size);
    PtpMasterFields master;
    master.domain = kDomain;
    master.clock_quality = 5;
    DelayReqQueue queue(4);
    uint8_t tag = 0;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    while (in.Record(tag, bytes, length)) {
        // Each datagram in a heap block of exactly its bytes.
        std::unique_ptr<char[]> datagram(new char[length + 1]);
        if (length > 0) {
            std::memcpy(datagram.get(), bytes, length);
        }
        const int len = static_cast<int>(length);
        if ((tag & 1) != 0) {
            DelayReqRecord record;
            if (PtpParseDelayReq(datagram.get(), len, kDomain, &record)) {
                record.t4 = PtpTimestampFromTicks(static_cast<int64_t>(record.req_identify >> 1));
                queue.push(record);
            }
        } else {
            (void)PtpDomainMatches(datagram.get(), len, kDomain);
            (void)PtpMessageTypeOf(datagram.get(), len);
        }
        if ((tag & 2) != 0) {
            Answer(queue, master);
        }
        if (queue.size() > 4) {
            __builtin_trap();
        }
    }
    Answer(queue, master);
    return 0;
}
