// libFuzzer entry for the two-sensor camera's replies on the legacy block
// transfer (UDP 8889).  Every input is one reply as the request's receive
// holds it (at most kLegacyReplyMax bytes), read for each step.
#include <cstddef>
#include <cstdint>

#include "api/gige/legacy_transfer_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t got = size < FQAPI::kLegacyReplyMax ? size : FQAPI::kLegacyReplyMax;
    const FQAPI::LegacyReply reply = FQAPI::ParseLegacyReply(size == 0 ? nullptr : data, got);
    const bool accepted = reply.status == FQAPI::LegacyReplyStatus::kAccepted;
    // Silence, a reply too short for its code, a refusal, an acceptance: never two at once.
    if ((got == 0) != (reply.status == FQAPI::LegacyReplyStatus::kNoReply) ||
        (got > 0 && got < FQAPI::kLegacyReplyMin) != (reply.status == FQAPI::LegacyReplyStatus::kTooShort) ||
        (accepted && reply.code != 0)) {
        __builtin_trap();
    }
    return 0;
}
