#include "api/manager/discovery_replies.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "api/common/byte_order.h"
#include "api/common/decimal_reader.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint16_t kDiscoveryAckCommand = 0x0003;

// A zero-padded text field: up to its first zero byte, at most `field` bytes.
std::string FieldText(const uint8_t* p, size_t field) {
    const void* zero = std::memchr(p, 0, field);
    const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : field;
    return std::string(reinterpret_cast<const char*>(p), length);
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string CutAtZero(const std::string& text) { return text.substr(0, text.find('\0')); }

// The drop test's text: each of the first 500 bytes written as "%02x " one
// position further than the one before, so only the first digit of each
// survives, then the second digit of the last byte and the blank.
char DropTextDigit(const uint8_t* bytes, size_t at) {
    return at < kFfDropTextBytes ? kHexDigits[bytes[at] >> 4] : kHexDigits[bytes[kFfDropTextBytes - 1] & 0x0F];
}

std::string DropTestText(const uint8_t* bytes) {
    std::string text(kFfDropTextBytes + 2, ' ');
    for (size_t i = 0; i <= kFfDropTextBytes; ++i) {
        text[i] = DropTextDigit(bytes, i);
    }
    return text;
}

// A mark (0x80) in each of the eight bytes of `word` whose first hex digit
// is 3, and in no other.
uint64_t FirstDigitThreeMarks(uint64_t word) {
    constexpr uint64_t kHigh = 0x8080808080808080ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
    // Zero exactly in the bytes sought; then a byte-wise "is zero" without
    // carries between bytes.
    const uint64_t differs = (word & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull;
    return ~(((differs & kLow7) + kLow7) | differs) & kHigh;
}

// Whether the text holds "00300030", without making it.  Each place holding
// the pattern's first '3' (its third character) is a byte whose first digit
// is 3; those are found eight bytes at a time and only there is the pattern
// tried.
bool DropTestMatches(const uint8_t* bytes) {
    static constexpr char kPattern[] = "00300030";
    constexpr size_t kLength = sizeof(kPattern) - 1;
    constexpr size_t kThree = 2;                                   // where the pattern's first '3' is
    constexpr size_t kLastStart = kFfDropTextBytes + 1 - kLength;  // the text has 501 digits
    auto matches_at = [bytes](size_t start) {
        size_t matched = 0;
        while (matched < kLength && DropTextDigit(bytes, start + matched) == kPattern[matched]) {
            ++matched;
        }
        return matched == kLength;
    };
    // The bytes that can hold that '3', rounded up to whole words: all among
    // the 500 whose first digits the text holds.
    constexpr size_t kScanEnd = (kLastStart + kThree + 1 + 7) / 8 * 8;
    static_assert(kScanEnd <= kFfDropTextBytes, "the scan stays within the text's bytes");
    for (size_t at = 0; at < kScanEnd; at += 8) {
        for (uint64_t marks = FirstDigitThreeMarks(ReadLe64(bytes + at)); marks != 0; marks &= marks - 1) {
            const size_t three = at + static_cast<size_t>(__builtin_ctzll(marks)) / 8;
            if (three >= kThree && three - kThree <= kLastStart && matches_at(three - kThree)) {
                return true;
            }
        }
    }
    return false;
}

// The "kpzu" extension at datagram byte 520; nothing when the tag does not
// match, a count is negative or the block would run past the datagram.
void ReadKpzuExtension(const DiscoveryReplyBuffer& reply, DeviceInfo& info) {
    const uint8_t* tag = reply.bytes + kFfKpzuOffset;
    if (std::memcmp(tag, "kpzu", 4) != 0) {
        return;
    }
    const int count_a = static_cast<int8_t>(tag[4]);
    const int count_b = static_cast<int8_t>(tag[5]);
    const size_t values_at = kFfKpzuOffset + 6;
    if (count_a < 0 || count_b < 0 ||
        values_at + 6 * static_cast<size_t>(count_a) + 3 * static_cast<size_t>(count_b) + 16 + 8 > reply.size) {
        return;
    }
    info.ext_count_a = count_a;
    info.ext_count_b = count_b;
    const uint8_t* p = reply.bytes + values_at;
    info.ext_list_a.resize(3 * static_cast<size_t>(count_a));
    for (uint16_t& value : info.ext_list_a) {
        value = ReadBe16(p);
        p += 2;
    }
    info.ext_list_b.assign(p, p + 3 * count_b);
    p += 3 * count_b;
    std::memcpy(info.ext_block, p, sizeof(info.ext_block));
    std::memcpy(&info.ext_value, p + sizeof(info.ext_block), sizeof(info.ext_value));
}

}  // namespace

DiscoveryReplyBuffer::DiscoveryReplyBuffer(const uint8_t* data, size_t datagram_size)
    : size(data == nullptr ? 0 : std::min(datagram_size, kDiscoveryReceiveSize)) {
    if (size > 0) {
        std::memcpy(bytes, data, size);
    }
    std::memset(bytes + size, 0, sizeof(bytes) - size);
}

DiscoveryReplyForm ClassifyDiscoveryReply(const uint8_t* data, size_t size) {
    if (data == nullptr) {
        return DiscoveryReplyForm::kIgnored;
    }
    if (size == kGvcpDiscoveryAckSize) {
        return ReadBe16(data) == 0 && ReadBe16(data + 2) == kDiscoveryAckCommand ? DiscoveryReplyForm::kGvcpAck
                                                                                 : DiscoveryReplyForm::kIgnored;
    }
    if (size > kFfPrefixSize && std::all_of(data, data + kFfPrefixSize, [](uint8_t b) { return b == 0xFF; })) {
        return DiscoveryReplyForm::kFfReply;
    }
    return DiscoveryReplyForm::kTextReply;
}

int GvcpDeviceTypeFromCode(uint32_t code) { return DeviceTypeOfModelCode(code).value_or(static_cast<int>(code)); }

bool IsNewGvcpTypeCode(uint32_t code) {
    if (DeviceTypeOfModelCode(code)) {
        return false;  // in the table
    }
    return !DeviceTypeTraitsOf(static_cast<int>(code)).sends_own_number;
}

bool ParseGvcpDiscoveryAck(const uint8_t* data, size_t size, const std::string& local_ip, int default_type,
                           DeviceInfo& info, uint32_t* type_code) {
    if (ClassifyDiscoveryReply(data, size) != DiscoveryReplyForm::kGvcpAck) {
        return false;
    }
    info.control_port = kGvcpControlPort;
    info.device_type = default_type;
    info.mac_high = ReadBe16(data + 18);
    info.mac_low = ReadBe32(data + 20);
    info.mac = BytesToString(data, 18, 24, true, ':');
    info.handle = (static_cast<uint64_t>(info.mac_high) << 32) | info.mac_low;
    const uint32_t code = ReadBe32(data + 32);
    info.device_type = GvcpDeviceTypeFromCode(code);
    if (type_code != nullptr) {
        *type_code = code;
    }
    info.rgb_enc_type = ReadBe32(data + 36);
    info.ip = BytesToString(data, 44, 48, false, '.');
    info.netmask = BytesToString(data, 60, 64, false, '.');
    info.gateway = BytesToString(data, 76, 80, false, '.');
    info.firmware_version = FieldText(data + 144, 32);
    info.camera_id = Upper(FieldText(data + 176, 48));
    info.serial_number = Upper(FieldText(data + 224, 16));
    info.local_ip = local_ip;
    return true;
}

DeviceInfo DeviceInfo::FromDiscoveryAck(DiscoveryReplyBuffer& reply) {
    uint8_t* block = reply.bytes + kFfPrefixSize;
    // Each group of four bytes [a b c d] becomes [c d a b]: its two halves
    // trade places, whatever the host's byte order.
    for (size_t i = 0; i < kFfBlockSize; i += 4) {
        uint32_t group;
        std::memcpy(&group, block + i, sizeof(group));
        group = (group << 16) | (group >> 16);
        std::memcpy(block + i, &group, sizeof(group));
    }
    DeviceInfo info;
    info.mac = BytesToString(block, 0, 6, true, ':');
    info.ip = BytesToString(block, 6, 10, false, '.');
    info.control_port = ReadBe16(block + 14);
    info.serial_number = FieldText(block + 32, 16);
    std::memcpy(info.TOF_Intr, block + 48, sizeof(info.TOF_Intr));
    std::memcpy(info.RGB_Intr, block + 84, sizeof(info.RGB_Intr));
    std::memcpy(info.RD_TD_RGB_Extr, block + 120, 6 * sizeof(float));
    info.reply_values.resize(16);
    std::memcpy(info.reply_values.data(), block + 144, 16 * sizeof(uint32_t));
    // Block bytes 256-261 lie past the transformed part.
    info.camera_id = BytesToString(block, 254, 262, true, 0);
    const std::string_view id = info.camera_id;
    info.device_type = DeviceTypeOfFfModelChar(id[4]);
    info.model_code = id.substr(4, 4);
    info.firmware_version = id.substr(8, 4);
    info.handle = ReadHexHandle(id.substr(12, 4));
    ReadKpzuExtension(reply, info);
    return info;
}

FfReplyResult ParseFfReply(const uint8_t* data, size_t size, const std::string& sender_ip, int default_type) {
    DiscoveryReplyBuffer reply(data, size);
    FfReplyResult result{false, DeviceInfo::FromDiscoveryAck(reply), {}};  // the record built in place
    if (result.info.camera_id == "35013501000a3501" || DropTestMatches(reply.bytes)) {
        result.drop_text = DropTestText(reply.bytes);
        return result;
    }
    // A camera that does not know its address sends 0.0.0.0: it is where the
    // reply came from.
    if (result.info.ip.empty() || result.info.ip == "0.0.0.0") {
        result.info.ip = sender_ip;
    }
    if (result.info.device_type == 0) {
        result.info.device_type = default_type;
    }
    result.accepted = true;
    return result;
}

bool ParseSecondFamilyReply(const uint8_t* data, size_t size, const std::string& local_ip, DeviceInfo& info) {
    if (data == nullptr || size < kSecondReplyMinSize) {
        return false;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("TR") == std::string::npos) {
        return false;
    }
    info.camera_id = text.substr(0, 11);
    const std::string rest = text.substr(11);
    const size_t hash = rest.find('#');
    // Texts end at a zero byte, as the public record reads them: padding
    // cannot turn into part of an address or a handle.
    if (hash == std::string::npos) {
        info.ip = CutAtZero(rest);
        info.handle = static_cast<uint64_t>(ReadDecimal(text.data() + 8, text.data() + 11).value);
    } else {
        info.ip = CutAtZero(rest.substr(0, hash));
        info.mac = CutAtZero(rest.substr(hash + 1));
        info.handle = ReadHexHandle(info.mac);
    }
    info.device_type = kSecondFamilyType;
    info.control_port = kSecondControlPort;
    info.local_ip = local_ip;
    return true;
}

uint64_t ReadHexHandle(std::string_view text) {
    if (text.size() > 16) {
        return ~uint64_t{0};
    }
    uint64_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            value += static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value += static_cast<uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value += static_cast<uint64_t>(c - 'A' + 10);
        }
        if (i + 1 < text.size()) {
            value *= 16;
        }
    }
    return value;
}

std::string MakeSearchContext(const std::string& local_ip, const std::string& adapter_value, int default_type) {
    return local_ip + "#" + adapter_value + "@" + std::to_string(default_type);
}

bool ParseSearchContext(const char* text, std::string& local_ip, int& default_type) {
    if (text == nullptr) {
        return false;
    }
    const char* hash = std::strchr(text, '#');
    const char* at = std::strrchr(text, '@');
    if (hash == nullptr || at == nullptr) {
        return false;
    }
    local_ip.assign(text, hash);
    default_type = ReadDecimalInt(at + 1, at + 1 + std::strlen(at + 1));
    return true;
}

}  // namespace FQAPI
