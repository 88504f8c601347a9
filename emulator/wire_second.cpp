#include "emulator/wire_second.h"

#include <algorithm>
#include <cstring>

namespace zqemu {

bool IsTrget(const uint8_t* data, size_t size) { return size == 5 && std::memcmp(data, "TRGET", 5) == 0; }

std::string BuildTrgetReply(const std::string& camera_id, const std::string& ip_text, const std::string& mac_text,
                            bool with_hash) {
    std::string reply = camera_id.substr(0, kSecondIdLength);
    reply.resize(kSecondIdLength, ' ');
    reply += ip_text;
    if (with_hash) {
        reply += '#';
        reply += mac_text;
    }
    return reply;
}

std::optional<std::string> MatchTrset(const uint8_t* data, size_t size, const std::string& camera_id) {
    std::string id = camera_id.substr(0, kSecondIdLength);
    if (size < 5 + id.size() || std::memcmp(data, "TRSET", 5) != 0 ||
        std::memcmp(data + 5, id.data(), id.size()) != 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(data) + 5 + id.size(), size - 5 - id.size());
}

}  // namespace zqemu
