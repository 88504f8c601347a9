#include "api/manager/force_ip_packets.h"

#include <algorithm>

namespace FQAPI {

namespace {

void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

}  // namespace

std::array<uint8_t, kForceIpCmdSize> BuildForceIpCmd(const GvcpHeader& header, uint16_t mac_high, uint32_t mac_low,
                                                     uint32_t ip, uint32_t netmask, uint32_t gateway) {
    std::array<uint8_t, kForceIpCmdSize> datagram{};
    std::copy(header.bytes, header.bytes + sizeof(header.bytes), datagram.begin());
    datagram[10] = static_cast<uint8_t>(mac_high >> 8);
    datagram[11] = static_cast<uint8_t>(mac_high);
    Put32(&datagram[12], mac_low);
    Put32(&datagram[28], ip);
    Put32(&datagram[44], netmask);
    Put32(&datagram[60], gateway);
    return datagram;
}

bool ParseForceIpAck(const uint8_t* data, size_t size, uint16_t& request_id) {
    if (data == nullptr || size < kForceIpAckMinSize || data[0] != 0 || data[1] != 0 ||
        ((data[2] << 8) | data[3]) != kGvcpForceIpAck) {
        return false;
    }
    request_id = static_cast<uint16_t>((data[6] << 8) | data[7]);
    return true;
}

}  // namespace FQAPI
