// The three forms of discovery reply, and the text a search hands to its
// receive callback, as pure functions: bytes in, a device record out.  No
// sockets, no locks, no logging (the callers log what these report).
//
// Every read is bounded by the datagram: a reply is read as the receive
// loop's zeroed 1472-byte buffer holds it (its bytes, then zeros; longer
// datagrams cut at 1472), so short or malformed replies cannot make a parser
// read outside what arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/manager/device_info.h"

namespace FQAPI {

constexpr size_t kDiscoveryReceiveSize = 1472;
constexpr size_t kGvcpDiscoveryAckSize = 256;
constexpr size_t kFfPrefixSize = 8;
constexpr size_t kFfBlockSize = 256;
constexpr size_t kFfKpzuOffset = 520;     // datagram offset of the "kpzu" tag
constexpr size_t kFfDropTextBytes = 500;  // bytes the drop test's text is made from
constexpr size_t kSecondReplyMinSize = 18;
constexpr int kGvcpControlPort = 3956;
constexpr int kSecondControlPort = 8088;
constexpr int kFfAnswerPort = 9800;
// What an 0xFF-prefixed reply is answered with, at the sender's port 9800.
constexpr uint8_t kFfAnswer[4] = {0xA5, 0xA5, 0xA5, 0xFF};
// The second family's discovery request, without a terminating zero.
constexpr char kTrgetRequest[] = "TRGET";
constexpr size_t kTrgetRequestSize = 5;

// Which parser a datagram goes to.
enum class DiscoveryReplyForm {
    kGvcpAck,    // 256 bytes, status 0, command 0x0003
    kIgnored,    // any other 256-byte datagram (also one beginning with 0xFF bytes)
    kFfReply,    // longer than 8 bytes, the first 8 all 0xFF
    kTextReply,  // anything else: perhaps a second-family text
};
DiscoveryReplyForm ClassifyDiscoveryReply(const uint8_t* data, size_t size);

// The receive buffer of one reply: the datagram's bytes followed by zeros.
struct DiscoveryReplyBuffer {
    DiscoveryReplyBuffer(const uint8_t* data, size_t size);
    uint8_t bytes[kDiscoveryReceiveSize];
    size_t size;  // the datagram's length, at most kDiscoveryReceiveSize
};

// The device type of a DISCOVERY_ACK's model code (bytes 32-35): the type
// table's, or the code itself when no row names it.
int GvcpDeviceTypeFromCode(uint32_t code);
// A code no row names, other than the numbers of the types that send their
// own (1006, 1007, 2005): worth a warning.
bool IsNewGvcpTypeCode(uint32_t code);

// A GVCP DISCOVERY_ACK into `info` (control port 3956, type from the code,
// `default_type` first); false, with `info` untouched, unless the datagram is
// one.  `type_code` receives the code of bytes 32-35.
bool ParseGvcpDiscoveryAck(const uint8_t* data, size_t size, const std::string& local_ip, int default_type,
                           DeviceInfo& info, uint32_t* type_code = nullptr);

// The verdict on an 0xFF-prefixed reply.
struct FfReplyResult {
    bool accepted = false;
    DeviceInfo info;
    std::string drop_text;  // when dropped: the text the warning line shows
};
// An 0xFF-prefixed reply (ClassifyDiscoveryReply said kFfReply).  An address
// of 0.0.0.0 (or none) becomes `sender_ip`; a type of 0 `default_type`.  An
// extension with a negative count, or one running past the datagram, is left
// out whole.  Dropped: the camera id 35013501000a3501, or "00300030" in the
// drop-test text.
FfReplyResult ParseFfReply(const uint8_t* data, size_t size, const std::string& sender_ip, int default_type);

// A second-family text reply: 18 bytes or more, "TR" somewhere.  False when
// it is none.
bool ParseSecondFamilyReply(const uint8_t* data, size_t size, const std::string& local_ip, DeviceInfo& info);

// Hexadecimal digits to a handle: other characters add nothing; a text longer
// than 16 characters gives all bits set; the empty text 0.
uint64_t ReadHexHandle(std::string_view text);

// The search context text: local address + "#" + adapter value (netmask "*"
// name) + "@" + default device type.
std::string MakeSearchContext(const std::string& local_ip, const std::string& adapter_value, int default_type);
// The local address (before the first '#') and the default type (after the
// last '@', so an adapter name holding '#', '*' or '@' changes neither);
// false without '#' or '@'.
bool ParseSearchContext(const char* text, std::string& local_ip, int& default_type);

}  // namespace FQAPI
