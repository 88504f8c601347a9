/*
 * Writes the broadcast request that gives a camera its address and recognises the reply, using
 * fixed byte offsets and no shared state. The header's request id lands at bytes 6-7, where the
 * reply's id is also read, so a caller can pair them.
 */
#include "api/manager/force_ip_packets.h"

#include <algorithm>

#include "api/common/byte_order.h"

namespace FQAPI {

std::array<uint8_t, kForceIpCmdSize> BuildForceIpCmd(const GvcpHeader& header, uint16_t mac_high, uint32_t mac_low,
                                                     uint32_t ip, uint32_t netmask, uint32_t gateway) {
    std::array<uint8_t, kForceIpCmdSize> datagram{};
    std::copy(header.bytes, header.bytes + sizeof(header.bytes), datagram.begin());
    WriteBe16(&datagram[10], mac_high);
    WriteBe32(&datagram[12], mac_low);
    WriteBe32(&datagram[28], ip);
    WriteBe32(&datagram[44], netmask);
    WriteBe32(&datagram[60], gateway);
    return datagram;
}

bool ParseForceIpAck(const uint8_t* data, size_t size, uint16_t& request_id) {
    // The null and size tests come first, so bytes 0-7 are read only when present; on failure
    // request_id keeps its value.
    if (data == nullptr || size < kForceIpAckMinSize || data[0] != 0 || data[1] != 0 ||
        ReadBe16(data + 2) != kGvcpForceIpAck) {
        return false;
    }
    request_id = ReadBe16(data + 6);
    return true;
}

}  // namespace FQAPI
