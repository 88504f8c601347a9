#include "api/manager/discovery_replies.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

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

// Whether the text holds "00300030", without making it.
bool DropTestMatches(const uint8_t* bytes) {
    static constexpr char kPattern[] = "00300030";
    constexpr size_t kLength = sizeof(kPattern) - 1;
    for (size_t start = 0; start + kLength <= kFfDropTextBytes + 1; ++start) {
        size_t matched = 0;
        while (matched < kLength && DropTextDigit(bytes, start + matched) == kPattern[matched]) {
            ++matched;
        }
        if (matched == kLength) {
            return true;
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
    for (int i = 0; i < 3 * count_a; ++i, p += 2) {
        info.ext_list_a.push_back(ReadBe16(p));
    }
    info.ext_list_b.assign(p, p + 3 * count_b);
    p += 3 * count_b;
    std::memcpy(info.ext_block, p, sizeof(info.ext_block));
    std::memcpy(&info.ext_value, p + sizeof(info.ext_block), sizeof(info.ext_value));
}

}  // namespace

DiscoveryReplyBuffer::DiscoveryReplyBuffer(const uint8_t* data, size_t datagram_size)
    : size(data == nullptr ? 0 : std::min(datagram_size, kDiscoveryReceiveSize)) {
    std::memset(bytes, 0, sizeof(bytes));
    if (size > 0) {
        std::memcpy(bytes, data, size);
    }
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
    for (size_t i = 0; i < kFfBlockSize; i += 4) {
        std::swap(block[i], block[i + 2]);
        std::swap(block[i + 1], block[i + 3]);
    }
    DeviceInfo info;
    info.mac = BytesToString(block, 0, 6, true, ':');
    info.ip = BytesToString(block, 6, 10, false, '.');
    info.control_port = ReadBe16(block + 14);
    info.serial_number = FieldText(block + 32, 16);
    std::memcpy(info.TOF_Intr, block + 48, sizeof(info.TOF_Intr));
    std::memcpy(info.RGB_Intr, block + 84, sizeof(info.RGB_Intr));
    std::memcpy(info.RD_TD_RGB_Extr, block + 120, 6 * sizeof(float));
    for (size_t i = 0; i < 16; ++i) {
        uint32_t value;
        std::memcpy(&value, block + 144 + 4 * i, sizeof(value));
        info.reply_values.push_back(value);
    }
    // Block bytes 256-261 lie past the transformed part.
    info.camera_id = BytesToString(block, 254, 262, true, 0);
    info.device_type = DeviceTypeOfFfModelChar(info.camera_id[4]);
    info.model_code = info.camera_id.substr(4, 4);
    info.firmware_version = info.camera_id.substr(8, 4);
    info.handle = ReadHexHandle(info.camera_id.substr(12, 4));
    ReadKpzuExtension(reply, info);
    return info;
}

FfReplyResult ParseFfReply(const uint8_t* data, size_t size, const std::string& sender_ip, int default_type) {
    FfReplyResult result;
    DiscoveryReplyBuffer reply(data, size);
    result.info = DeviceInfo::FromDiscoveryAck(reply);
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

uint64_t ReadHexHandle(const std::string& text) {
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
