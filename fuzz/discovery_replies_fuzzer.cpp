// libFuzzer entry for the three discovery-reply parsers.  Every input goes
// to each parser as it is, and once more in the shape each form needs to be
// read deeply (an 0xFF prefix, a DISCOVERY_ACK header of 256 bytes), so the
// fuzzer does not have to find those first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api/manager/discovery_replies.h"

namespace {

void Exercise(const FQAPI::DeviceInfo& info) {
    ZqDeviceInfo out;
    info.ToZqDeviceInfo(&out);
    (void)info.GetCameraTag(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FQAPI::DeviceInfo info;
    (void)FQAPI::ClassifyDiscoveryReply(data, size);
    if (FQAPI::ParseGvcpDiscoveryAck(data, size, "192.168.1.5", 5001, info)) {
        Exercise(info);
    }
    FQAPI::FfReplyResult ff = FQAPI::ParseFfReply(data, size, "10.0.0.1", 1005);
    Exercise(ff.info);
    FQAPI::DeviceInfo text;
    if (FQAPI::ParseSecondFamilyReply(data, size, "192.168.1.5", text)) {
        Exercise(text);
    }

    // The same bytes behind an 0xFF prefix, cut where the receive loop cuts.
    uint8_t shaped[FQAPI::kDiscoveryReceiveSize];
    const size_t body = std::min(size, sizeof(shaped) - FQAPI::kFfPrefixSize);
    std::memset(shaped, 0xFF, FQAPI::kFfPrefixSize);
    if (body > 0) {
        std::memcpy(shaped + FQAPI::kFfPrefixSize, data, body);
    }
    ff = FQAPI::ParseFfReply(shaped, FQAPI::kFfPrefixSize + body, "10.0.0.1", 1005);
    Exercise(ff.info);

    // As the body of a DISCOVERY_ACK.
    uint8_t ack[FQAPI::kGvcpDiscoveryAckSize] = {0, 0, 0, 3};
    std::memcpy(ack + 4, data, std::min(size, sizeof(ack) - 4));
    FQAPI::DeviceInfo gvcp;
    if (FQAPI::ParseGvcpDiscoveryAck(ack, sizeof(ack), "192.168.1.5", 5001, gvcp)) {
        Exercise(gvcp);
    }
    return 0;
}
