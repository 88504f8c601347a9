#include "api/manager/gvcp_header.h"

#include <atomic>

#include "api/common/byte_order.h"

namespace FQAPI {

namespace {
std::atomic<uint16_t> g_gvcpRequestId{0};
}

uint16_t NextGvcpRequestId() {
    // Skip 0xFFFF and then 0: under contention another thread's id may come
    // between, which is harmless; every fetch-and-add hands out a distinct value.
    uint16_t id = g_gvcpRequestId.fetch_add(1);
    if (id == 0xFFFF) {
        id = g_gvcpRequestId.fetch_add(1);
    }
    if (id == 0) {
        id = g_gvcpRequestId.fetch_add(1);
    }
    return id;
}

GvcpHeader MakeGvcpHeader(uint16_t command, uint16_t length, uint8_t flags) {
    const uint16_t id = NextGvcpRequestId();
    GvcpHeader header{};
    header.bytes[0] = kGvcpKey;
    header.bytes[1] = flags;
    WriteBe16(header.bytes + 2, command);
    WriteBe16(header.bytes + 4, length);
    WriteBe16(header.bytes + 6, id);
    return header;
}

}  // namespace FQAPI
