/*
 * Recognises the two request texts, builds the reply to the first and extracts the text carried by
 * the second, keeping no state between calls.
 */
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
    const std::string id = camera_id.substr(0, kSecondIdLength);
    // The id as the camera announces it (padded with blanks to 11), or as it is.
    std::string padded = id;
    padded.resize(kSecondIdLength, ' ');
    // The padded form goes first: with id "CAM1" the short form also matches a padded datagram,
    // and would leave the seven blanks in front of the returned text.
    for (const std::string& form : {padded, id}) {
        // The size test guards both comparisons. A datagram that stops right after the id yields
        // an empty text, not nullopt.
        if (size >= 5 + form.size() && std::memcmp(data, "TRSET", 5) == 0 &&
            std::memcmp(data + 5, form.data(), form.size()) == 0) {
            return std::string(reinterpret_cast<const char*>(data) + 5 + form.size(), size - 5 - form.size());
        }
    }
    return std::nullopt;
}

}  // namespace zqemu
