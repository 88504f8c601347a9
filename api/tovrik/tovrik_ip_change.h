// The second family's change of a camera's IPv4 address: one "TRSET"
// datagram broadcast to UDP 8088, then a 2 s window in which the camera may
// object.  The family's interface calls it for an open camera, and the
// device manager for a camera known only from discovery.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "include/zq_camera_api.h"

namespace FQAPI {

constexpr int kTrsetPort = 8088;
constexpr size_t kTrsetIdLength = 11;
constexpr size_t kTrsetBufferSize = 1024;

// "TRSET", the first 11 characters of the camera id and the new IP text, no
// terminating zero; like the camera's own buffer, it ends at a zero byte.
std::string BuildTrsetDatagram(const std::string& camera_id, const std::string& new_ip);

struct TovrikIpChange {
    std::string device_name;  // begins the log lines
    std::string local_ip;     // the request leaves from this address (any free port)
    std::string camera_id;
    // The camera's address now: an answer counts only from it or from the
    // new address (anyone on the segment sees the broadcast).
    std::string current_ip;
    std::string new_ip;
    std::chrono::milliseconds window{2000};
};

// An answer that reached the request's socket, from `sender`: one from
// neither the camera's address nor the new one is not the camera's; the
// text "0" (the answer is read up to its first zero byte) is no objection;
// anything else objects, as it came.
enum class TrsetAnswer { kForeign, kNoObjection, kObjection };
TrsetAnswer ReadTrsetAnswer(const TovrikIpChange& change, const std::string& sender, const char* data, size_t size);

// Sends the request and waits out the window.  0 when no objection came (a
// "0" is no objection; an answer is the text up to its first zero byte, and
// counts only from the current or the new address); -6 with the camera's
// answer in `error_text`; -3 when
// the socket cannot be made, set up, bound or sent from, with the step's
// label and the error code in `error_text`.
ZQ_STATE SendTovrikIpChange(const TovrikIpChange& change, std::string& error_text);

// The family's SetCameraInfo on the address: -4 ("Invalid Input IP.") for a
// new IP that is not a dotted IPv4 text; 0 at once, with nothing sent, when
// `opened` and the new IP equals the current one; -4 ("Input IP is an
// address of this host: " and the IP), nothing sent, for an address of this
// host or the local address; otherwise the exchange.
ZQ_STATE TovrikSetCameraInfo(const TovrikIpChange& change, bool opened, std::string& error_text);

}  // namespace FQAPI
