// The second family's texts on UDP 8088: "TRGET" and its reply, "TRSET"
// and its answer.  Pure functions, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zqemu {

constexpr uint16_t kSecondPort = 8088;
constexpr size_t kSecondIdLength = 11;

// Exactly the five characters "TRGET".
bool IsTrget(const uint8_t* data, size_t size);

// The camera id cut or blank-padded to 11 characters, then the IP text,
// then (with `with_hash`) '#' and the MAC text.
std::string BuildTrgetReply(const std::string& camera_id, const std::string& ip_text, const std::string& mac_text,
                            bool with_hash);

// "TRSET", the first 11 (or fewer) characters of `camera_id` (or those
// padded with blanks to 11, as the camera announces its id), the new IP
// text: the text behind the id when the datagram is meant for this camera,
// otherwise nothing.  The text is not checked here.
std::optional<std::string> MatchTrset(const uint8_t* data, size_t size, const std::string& camera_id);

}  // namespace zqemu
