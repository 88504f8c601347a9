/*
 * Turns camera descriptions, written as family:ip,key=value text or as a JSON document, into
 * emulated cameras. Both forms look their keys up in the same tables of small functions, each of
 * which writes its value into a CameraDescription. Defaults that depend on which keys were given
 * are filled in after the last key. A description is then expanded into as many cameras as its
 * count says, and each is added to the emulator and filled with files, profile contents, memory
 * and registers. Input that does not parse ends in std::invalid_argument.
 */
#include "emulator/camera_description.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "emulator/depth_scene.h"
#include "emulator/emulator.h"

namespace zqemu {

namespace {

// Being marked noreturn, it can end a function that returns a value, as in ToBool, with no return
// statement after it.
[[noreturn]] void Bad(const std::string& what) { throw std::invalid_argument(what); }

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. `used` must reach
// the end of the text, so "12ab" is refused, and it is 0 when stoull threw, as for empty text or a
// number beyond 64 bits. The leading minus needs its own test because stoull accepts it and wraps:
// "-18446744073709551615" would read as 1.
uint64_t ToNumber(const std::string& key, const std::string& value, uint64_t max) {
    size_t used = 0;
    unsigned long long number = 0;
    try {
        number = std::stoull(value, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != value.size() || number > max || value[0] == '-') {
        Bad(key + "=" + value + ": not a number up to " + std::to_string(max));
    }
    return number;
}

// The spellings are matched exactly, so "True" or "on" is refused rather than read as false.
bool ToBool(const std::string& key, const std::string& value) {
    if (value == "1" || value == "true" || value == "yes") {
        return true;
    }
    if (value == "0" || value == "false" || value == "no") {
        return false;
    }
    Bad(key + "=" + value + ": not 0 or 1");
}

uint32_t ToIp(const std::string& key, const std::string& value) {
    auto ip = ParseIpv4(value);
    if (!ip) {
        Bad(key + "=" + value + ": not an IPv4 address");
    }
    return *ip;
}

Route ToRoute(const std::string& key, const std::string& value) {
    auto route = ParseRoute(value);
    if (!route) {
        Bad(key + "=" + value + ": not auto, unicast, broadcast or none");
    }
    return *route;
}

// Empty parts are kept: "a::b" gives "a", "" and "b". Empty text gives one empty part, so the
// result has at least one element and callers may read parts[0] without a test.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // For the last part `end` is npos, and the length is then larger than what remains; substr
        // cuts it to the end of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// The value a name stands for in a table of (name, value); false when none.
template <typename T, size_t N>
bool FindName(const std::pair<const char*, T> (&table)[N], const std::string& name, T& value) {
    // `value` is written only on a match, so after a failed lookup the caller's field still holds
    // its default.
    for (const auto& entry : table) {
        if (name == entry.first) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

// "data:3:refuse:5" gives stage kData, index 3, kind kRefuse and value 5. Without the fourth part,
// the value stays at FileFault's own default.
FileFault ToFault(const std::string& value) {
    // stage:index:kind[:value]
    auto parts = Split(value, ':');
    if (parts.size() < 3 || parts.size() > 4) {
        Bad("fault=" + value + ": not stage:index:kind[:value]");
    }
    FileFault fault;
    static const std::pair<const char*, FileStage> kStages[] = {
        {"begin", FileStage::kBegin}, {"data", FileStage::kData}, {"end", FileStage::kEnd}, {"head", FileStage::kHead}};
    static const std::pair<const char*, FileFaultKind> kKinds[] = {
        {"refuse", FileFaultKind::kRefuse},        {"wrong-id", FileFaultKind::kWrongId},
        {"wrong-type", FileFaultKind::kWrongType}, {"close", FileFaultKind::kClose},
        {"silence", FileFaultKind::kSilence},      {"huge-len", FileFaultKind::kHugeLength}};
    // Both names are looked up before either result is tested, as one message lists the choices
    // for both.
    const bool stage_known = FindName(kStages, parts[0], fault.stage);
    const bool kind_known = FindName(kKinds, parts[2], fault.kind);
    if (!stage_known || !kind_known) {
        Bad("fault=" + value +
            ": stage is begin, data, end or head; kind is refuse, wrong-id, wrong-type, close, "
            "silence or huge-len");
    }
    fault.index = static_cast<uint32_t>(ToNumber("fault index", parts[1], 0xFFFFFFFFu));
    if (parts.size() == 4) {
        fault.value = static_cast<uint32_t>(ToNumber("fault value", parts[3], 0xFFFFFFFFu));
    }
    return fault;
}

// Reads the parts from left to right with `at` as the position of the kind, which depends on the
// stage. "block:2:short:3" has its kind at 2, behind the index; "end:refuse" has it at 1.
LegacyFault ToLegacyFault(const std::string& value) {
    // stage[:index]:kind[:value]; only a block takes an index
    auto parts = Split(value, ':');
    static const std::pair<const char*, LegacyStage> kStages[] = {{"start", LegacyStage::kStart},
                                                                  {"block", LegacyStage::kBlock},
                                                                  {"remainder", LegacyStage::kRemainder},
                                                                  {"end", LegacyStage::kEnd}};
    static const std::pair<const char*, LegacyFaultKind> kKinds[] = {{"refuse", LegacyFaultKind::kRefuse},
                                                                     {"silence", LegacyFaultKind::kSilence},
                                                                     {"short", LegacyFaultKind::kShort}};
    // Throws through Bad, so the code behind a call of it runs only when the check before it
    // passed. Below, parts[1] and parts[at] are read on the strength of that.
    auto bad = [&value]() {
        Bad("legacy-fault=" + value +
            ": not stage[:index]:kind[:value], stage start|block|remainder|end (block with its index), "
            "kind refuse|silence|short");
    };
    LegacyFault fault;
    if (parts.empty() || !FindName(kStages, parts[0], fault.stage)) {
        bad();
    }
    size_t at = 1;
    if (fault.stage == LegacyStage::kBlock) {
        // A block needs at least stage, index and kind. This comes before parts[1] is read as the
        // index.
        if (parts.size() < 3) {
            bad();
        }
        fault.index = static_cast<uint32_t>(ToNumber("legacy-fault index", parts[1], 65535));
        at = 2;
    }
    // From `at` on there must be the kind and at most one value. "start:1:refuse" has an
    // acceptable length, but its "1" is then looked up as a kind and refused there.
    if (parts.size() < at + 1 || parts.size() > at + 2) {
        bad();
    }
    if (!FindName(kKinds, parts[at], fault.kind)) {
        bad();
    }
    if (parts.size() == at + 2) {
        fault.value = static_cast<uint16_t>(ToNumber("legacy-fault value", parts[at + 1], 65535));
    }
    return fault;
}

// The laser form has no index, so the kind is always the second part: "piece:short:10" gives
// kPiece, kShort and 10.
LaserFault ToLaserFault(const std::string& value) {
    // stage:kind[:value]
    auto parts = Split(value, ':');
    static const std::pair<const char*, LaserStage> kStages[] = {{"head", LaserStage::kHead},
                                                                 {"whole", LaserStage::kWhole},
                                                                 {"piece", LaserStage::kPiece},
                                                                 {"end", LaserStage::kEnd}};
    static const std::pair<const char*, LaserFault::Kind> kKinds[] = {{"silence", LaserFault::Kind::kSilence},
                                                                      {"code", LaserFault::Kind::kCode},
                                                                      {"short", LaserFault::Kind::kShort}};
    auto bad = [&value]() {
        Bad("laser-fault=" + value + ": not stage:kind[:value], stage head|whole|piece|end, kind silence|code|short");
    };
    if (parts.size() < 2 || parts.size() > 3) {
        bad();
    }
    LaserFault fault;
    const bool stage_known = FindName(kStages, parts[0], fault.stage);
    const bool kind_known = FindName(kKinds, parts[1], fault.kind);
    if (!stage_known || !kind_known) {
        bad();
    }
    if (parts.size() == 3) {
        fault.value = static_cast<uint32_t>(ToNumber("laser-fault value", parts[2], 0xFFFFFFFFu));
    }
    return fault;
}

// The whole file is read while the description is parsed, so an unreadable path fails there and
// not at a download. An empty file is accepted and gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Bad("serve: cannot read " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `digits` is a minimum filled up with zeros: Hex(0x105, 6) is "000105", and a longer value is not
// cut. A 64-bit value takes at most 16 digits, which fits the buffer.
std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof(text), "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// Each half may be decimal or hexadecimal and takes up to 32 bits: "0x0A00:1" gives (2560, 1).
// Callers that need a tighter bound on a half test it themselves.
std::pair<uint32_t, uint32_t> ToNumberPair(const std::string& key, const std::string& value) {
    auto parts = Split(value, ':');
    if (parts.size() != 2) {
        Bad(key + "=" + value + ": not A:B");
    }
    return {static_cast<uint32_t>(ToNumber(key, parts[0], 0xFFFFFFFFu)),
            static_cast<uint32_t>(ToNumber(key, parts[1], 0xFFFFFFFFu))};
}

// "readreg:0x0A00:2:status:5:1" gives command 0x0080, address 0x0A00, count 2, kind kStatus, value
// 5 and skip 1. The kind is the fourth part, yet it is checked before the numbers are read, so a
// text with several mistakes reports the names first.
ControlFault ToControlFault(const std::string& value) {
    // command:address:count:kind[:value[:skip]], command and address "any" for all
    auto parts = Split(value, ':');
    if (parts.size() < 4 || parts.size() > 6) {
        Bad("gvcp-fault=" + value + ": not command:address:count:kind[:value[:skip]]");
    }
    static const std::pair<const char*, uint16_t> kCommands[] = {
        {"any", 0}, {"readreg", 0x0080}, {"writereg", 0x0082}, {"readmem", 0x0084}, {"writemem", 0x0086}};
    static const std::pair<const char*, ControlFaultKind> kKinds[] = {{"none", ControlFaultKind::kNoReply},
                                                                      {"delay", ControlFaultKind::kDelay},
                                                                      {"twice", ControlFaultKind::kTwice},
                                                                      {"stale-id", ControlFaultKind::kStaleId},
                                                                      {"wrong-ack", ControlFaultKind::kWrongAck},
                                                                      {"short", ControlFaultKind::kShort},
                                                                      {"status", ControlFaultKind::kStatus},
                                                                      {"length", ControlFaultKind::kPayloadLength},
                                                                      {"other-addr", ControlFaultKind::kOtherAddress},
                                                                      {"longer", ControlFaultKind::kLonger},
                                                                      {"index", ControlFaultKind::kIndex}};
    ControlFault fault;
    const bool command_known = FindName(kCommands, parts[0], fault.command);
    const bool kind_known = FindName(kKinds, parts[3], fault.kind);
    if (!command_known || !kind_known) {
        Bad("gvcp-fault=" + value +
            ": command is any, readreg, writereg, readmem or writemem; kind is none, delay, twice, stale-id, "
            "wrong-ack, short, status, length, other-addr, longer or index");
    }
    // "any" leaves `address` at ControlFault's default. The command has no such special case,
    // since "any" is a row of its table, with the value 0.
    if (parts[1] != "any") {
        fault.address = static_cast<uint32_t>(ToNumber("gvcp-fault address", parts[1], 0xFFFFFFFFu));
    }
    fault.count = static_cast<uint32_t>(ToNumber("gvcp-fault count", parts[2], 0xFFFFFFFFu));
    if (parts.size() >= 5) {
        fault.value = static_cast<uint32_t>(ToNumber("gvcp-fault value", parts[4], 0xFFFFFFFFu));
    }
    // The skip stands behind the value, so a text that gives a skip must give a value as well,
    // even for a kind that has no use for one.
    if (parts.size() == 6) {
        fault.skip = static_cast<uint32_t>(ToNumber("gvcp-fault skip", parts[5], 0xFFFFFFFFu));
    }
    return fault;
}

// One key=value of a description, and the description it goes into.
struct KeyValue {
    // References, not copies: a KeyValue lives for the one call that applies it and must not be
    // kept. Because the description is held by reference, the const accessors below can still hand
    // out parts of it to write to.
    CameraDescription& description;
    const std::string& key;
    const std::string& value;

    Identity& Id() const { return description.identity; }
    Knobs& Knob() const { return description.knobs; }
    uint64_t Number(uint64_t max) const { return ToNumber(key, value, max); }
    uint32_t Word() const { return static_cast<uint32_t>(Number(0xFFFFFFFFu)); }
    std::chrono::milliseconds Ms(uint64_t max) const { return std::chrono::milliseconds(Number(max)); }
    bool Flag() const { return ToBool(key, value); }
    uint32_t Ip() const { return ToIp(key, value); }
    // The text, or nothing for "none".
    std::optional<std::string> TextOrNone() const {
        // Only the word "none" gives no text. An empty value, as in "trset=", is a present but
        // empty string.
        return value == "none" ? std::nullopt : std::optional<std::string>(value);
    }
};

// What a key does with its value; throws std::invalid_argument naming a bad one.
using KeyStep = void (*)(const KeyValue& given);

// `apply` is a plain function pointer, so a lambda in the tables may not capture anything;
// whatever a row needs has to come in through the KeyValue.
struct KeyRow {
    const char* key;
    KeyStep apply;
};

// Ten minutes, the bound for the delay keys.
constexpr uint64_t kLongestMs = 600000;

void ApplyMac(const KeyValue& given) {
    auto mac = ParseMac(given.value);
    if (!mac) {
        Bad("mac=" + given.value + ": not six hexadecimal byte pairs");
    }
    // `mac_given` makes ExpandDescription count up from this address. Without it, each camera's
    // MAC is made from its IP address.
    given.Id().mac = *mac;
    given.description.mac_given = true;
}

void ApplyProfileKey(const KeyValue& given) {
    CameraDescription& description = given.description;
    auto profile = ParseProfile(given.value);
    if (!profile && given.value != "none") {
        Bad("profile=" + given.value + ": not generic, 1005, 2002, 2101, 4002, 1003, 6001 or none");
    }
    // "none" leaves the profile empty but still sets `profile_given`, and that keeps
    // FinishDescription from putting the default profile in.
    description.profile = profile;
    description.profile_given = true;
    if (profile) {
        // The two flags say which fields the text has already set, so the profile leaves those
        // alone. A fw or type key that comes later simply writes over the profile's value, and so
        // the order of the keys does not matter.
        ApplyProfileIdentity(*profile, description.identity, description.firmware_given, description.type_given);
    }
}

// Byte i comes from the digits at 2i and 2i + 1: a value starting "00a1" gives 0x00 and 0xa1. The
// "0x" put in front makes ToNumber read each pair as hexadecimal, and a pair with another
// character in it is refused.
void ApplyFfId(const KeyValue& given) {
    if (given.value.size() != 16) {
        Bad("ffid=" + given.value + ": not 16 hexadecimal digits");
    }
    for (size_t i = 0; i < 8; ++i) {
        given.Id().ff_id[i] = static_cast<uint8_t>(ToNumber(given.key, "0x" + given.value.substr(2 * i, 2), 255));
    }
}

// A:B, the two counts; the values and bytes are 1, 2, 3, ...
void ApplyKpzu(const KeyValue& given) {
    auto parts = Split(given.value, ':');
    if (parts.size() != 2) {
        Bad("kpzu=" + given.value + ": not A:B");
    }
    KpzuExtension ext;
    // The limit of 127 is what an int8_t holds. "2:1" gives values_a 1 to 6 and bytes_b 1 to 3,
    // three for each count.
    ext.count_a = static_cast<int8_t>(ToNumber(given.key, parts[0], 127));
    ext.count_b = static_cast<int8_t>(ToNumber(given.key, parts[1], 127));
    for (int i = 0; i < 3 * ext.count_a; ++i) {
        ext.values_a.push_back(static_cast<uint16_t>(i + 1));
    }
    for (int i = 0; i < 3 * ext.count_b; ++i) {
        // With a count of 127 there are 381 bytes, more than a byte can number: the cast wraps,
        // and the 256th is 0.
        ext.bytes_b.push_back(static_cast<uint8_t>(i + 1));
    }
    given.Id().kpzu = ext;
}

// Who the camera is: its address, the fields of its discovery answer, its profile.
const KeyRow kIdentityKeys[] = {
    {"ip", [](const KeyValue& given) { given.Id().ip = given.Ip(); }},
    {"mask", [](const KeyValue& given) { given.Id().netmask = given.Ip(); }},
    {"gw",
     [](const KeyValue& given) {
         // Without this flag each expanded camera gets a gateway worked out from its own address
         // and the netmask.
         given.Id().gateway = given.Ip();
         given.description.gateway_given = true;
     }},
    {"mac", ApplyMac},
    {"count", [](const KeyValue& given) { given.description.count = static_cast<size_t>(given.Number(4096)); }},
    {"type",
     [](const KeyValue& given) {
         // The flag keeps a profile, also the default one put in after the last key, from
         // replacing this value. The fw key below works in the same way.
         given.Id().device_type_code = given.Word();
         given.description.type_given = true;
     }},
    {"rgb", [](const KeyValue& given) { given.Id().rgb_encoding = given.Word(); }},
    {"fw",
     [](const KeyValue& given) {
         given.Id().firmware_version = given.value;
         given.description.firmware_given = true;
     }},
    {"profile", ApplyProfileKey},
    {"id",
     [](const KeyValue& given) {
         // A given id is used as it stands for a single camera. With a count above 1 it becomes
         // the front part of each camera's id, so that they differ; the serial number is treated
         // alike.
         given.Id().camera_id = given.value;
         given.description.id_given = true;
     }},
    {"sn",
     [](const KeyValue& given) {
         given.Id().serial_number = given.value;
         given.description.serial_given = true;
     }},
    {"name", [](const KeyValue& given) { given.Id().user_name = given.value; }},
    {"manufacturer", [](const KeyValue& given) { given.Id().manufacturer = given.value; }},
    {"model", [](const KeyValue& given) { given.Id().model_name = given.value; }},
    {"ffid", ApplyFfId},
    {"ffport", [](const KeyValue& given) { given.Id().ff_port = static_cast<uint16_t>(given.Number(65535)); }},
    {"kpzu", ApplyKpzu},
};

// FindName writes straight into the knob, which stays as it was when the name is unknown and the
// call throws.
void ApplyTrget(const KeyValue& given) {
    static const std::pair<const char*, Knobs::TrgetForm> kForms[] = {{"hash", Knobs::TrgetForm::kWithHash},
                                                                      {"nohash", Knobs::TrgetForm::kWithoutHash},
                                                                      {"none", Knobs::TrgetForm::kNone}};
    if (!FindName(kForms, given.value, given.Knob().trget)) {
        Bad("trget=" + given.value + ": not hash, nohash or none");
    }
}

// How the camera answers discovery, force IP, the second family's TRGET and
// TRSET, and whether its command server listens.
const KeyRow kAnswerKeys[] = {
    {"reply", [](const KeyValue& given) { given.Knob().discovery = ToRoute(given.key, given.value); }},
    {"delay", [](const KeyValue& given) { given.Knob().reply_delay = given.Ms(kLongestMs); }},
    {"forceip", [](const KeyValue& given) { given.Knob().force_ip = ToRoute(given.key, given.value); }},
    {"forceip-from", [](const KeyValue& given) { given.Knob().force_ip_from = given.Ip(); }},
    {"forceip-take", [](const KeyValue& given) { given.Knob().force_ip_takes_address = given.Flag(); }},
    {"trget", ApplyTrget},
    {"trset", [](const KeyValue& given) { given.Knob().trset_reply = given.TextOrNone(); }},
    {"trset-from", [](const KeyValue& given) { given.Knob().trset_from = given.Ip(); }},
    {"trset-take", [](const KeyValue& given) { given.Knob().trset_takes_address = given.Flag(); }},
    {"command", [](const KeyValue& given) { given.Knob().second_channel.listening = given.Flag(); }},
    {"greeting", [](const KeyValue& given) { given.Knob().second_channel.greeting = given.TextOrNone(); }},
    {"command-silent", [](const KeyValue& given) { given.Knob().second_channel.silent = given.Flag(); }},
};

// Only the first colon separates, so a path may hold more of them: "6:dir/a:b" is type 6 and the
// path "dir/a:b".
void ApplyServe(const KeyValue& given) {
    size_t colon = given.value.find(':');
    if (colon == std::string::npos) {
        Bad("serve=" + given.value + ": not TYPE:PATH");
    }
    int type = static_cast<int>(ToNumber(given.key, given.value.substr(0, colon), 0x7FFFFFFF));
    // The key may be repeated, each use adding a file. The contents are read here once and later
    // handed to every camera of the description.
    given.description.files.emplace_back(type, ReadFile(given.value.substr(colon + 1)));
}

void ApplyCameraFiles(const KeyValue& given) {
    if (given.value != "plain" && given.value != "escaping") {
        Bad("camera-files=" + given.value + ": not plain or escaping");
    }
    // Only the choice is noted here. The files are made in ApplyControlContents, once a camera
    // exists to hold them.
    given.description.camera_files = given.value == "plain" ? LocationMapForm::kPlain : LocationMapForm::kEscaping;
}

// The file channel, the legacy block transfer and the laser scans, with their faults.
const KeyRow kTransferKeys[] = {
    {"file", [](const KeyValue& given) { given.Knob().file_channel = given.Flag(); }},
    {"serve", ApplyServe},
    {"fault", [](const KeyValue& given) { given.Knob().file_faults.push_back(ToFault(given.value)); }},
    {"one-byte", [](const KeyValue& given) { given.Knob().one_byte_pieces = given.Flag(); }},
    {"head-md5", [](const KeyValue& given) { given.Knob().head_md5 = given.value; }},
    {"wrong-md5",
     [](const KeyValue& given) {
         // Uses the same knob as head-md5, with a text of 32 letters f. If both are given the one
         // applied later stays, while wrong-md5=0 changes nothing and so does not undo a head-md5.
         if (given.Flag()) {
             given.Knob().head_md5 = std::string(32, 'f');
         }
     }},
    {"verify-md5", [](const KeyValue& given) { given.Knob().verify_upload_md5 = given.Flag(); }},
    {"chunk", [](const KeyValue& given) { given.Knob().data_chunk = static_cast<uint32_t>(given.Number(1u << 30)); }},
    {"camera-files", ApplyCameraFiles},
    {"legacy", [](const KeyValue& given) { given.Knob().legacy.enabled = given.Flag(); }},
    {"legacy-fault", [](const KeyValue& given) { given.Knob().legacy.faults.push_back(ToLegacyFault(given.value)); }},
    {"laser", [](const KeyValue& given) { given.Knob().laser.enabled = given.Flag(); }},
    {"laser-whole-silent", [](const KeyValue& given) { given.Knob().laser.whole_silent = given.Flag(); }},
    {"laser-fault", [](const KeyValue& given) { given.Knob().laser.faults.push_back(ToLaserFault(given.value)); }},
};

void ApplyMemoryArea(const KeyValue& given) {
    auto area = ToNumberPair(given.key, given.value);
    // ToNumberPair allows 32 bits for the size, hence this tighter bound. Exactly 67108864 bytes
    // are still accepted.
    if (area.second > (64u << 20)) {
        Bad(given.key + "=" + given.value + ": an area is at most 64 MiB");
    }
    given.description.memory_areas.push_back(area);
}

void ApplyPrivilege(const KeyValue& given) {
    if (given.value != "shared" && given.value != "exclusive" && given.value != "elsewhere") {
        Bad("privilege=" + given.value + ": not shared, exclusive or elsewhere");
    }
    // Both flags are written each time, so a later privilege key fully replaces an earlier one;
    // "shared" clears both.
    given.Knob().control.privilege_exclusive = given.value == "exclusive";
    given.Knob().control.privilege_held_elsewhere = given.value == "elsewhere";
}

// Every control request after the first N: no answer.
void ApplySilentAfter(const KeyValue& given) {
    // A fault that lets the first N requests through and then applies up to the largest count.
    // Command, address and kind are not set here: the function rests on ControlFault's defaults
    // for them, so changing those defaults changes this key.
    ControlFault silence;
    silence.count = 0xFFFFFFFFu;
    silence.skip = given.Word();
    given.Knob().control_faults.push_back(silence);
}

// The control channel: registers, memory areas, the privilege and the faults.
const KeyRow kControlKeys[] = {
    {"reg", [](const KeyValue& given) { given.description.registers.push_back(ToNumberPair(given.key, given.value)); }},
    {"mem", ApplyMemoryArea},
    {"unknown-reg",
     [](const KeyValue& given) {
         // "fail" stores no value, and an unknown register is then one that cannot be read.
         // Otherwise the text must be a 32-bit number.
         given.Knob().control.unknown_register_value =
             given.value == "fail" ? std::nullopt : std::optional<uint32_t>(given.Word());
     }},
    {"privilege", ApplyPrivilege},
    {"readmem-full", [](const KeyValue& given) { given.Knob().control.readmem_full_reply = given.Flag(); }},
    {"readback",
     [](const KeyValue& given) {
         const auto forced = ToNumberPair(given.key, given.value);
         // Keyed by address, so a second readback for the same register replaces the first.
         given.Knob().control.read_back[forced.first] = forced.second;
     }},
    {"gvcp-fault", [](const KeyValue& given) { given.Knob().control_faults.push_back(ToControlFault(given.value)); }},
    {"gvcp-silent-after", ApplySilentAfter},
};

// "1021:500" makes the answer to command 1021 come 500 ms later. The pair allows 32 bits on each
// side, so the time is bounded here. A repeated code replaces its earlier delay, and different
// codes add up to a list.
void ApplyCommandLate(const KeyValue& given) {
    const auto late = ToNumberPair(given.key, given.value);
    if (late.second > kLongestMs) {
        Bad(given.key + "=" + given.value + ": at most " + std::to_string(kLongestMs) + " ms");
    }
    given.Knob().second_channel.late_for[static_cast<int>(late.first)] = std::chrono::milliseconds(late.second);
}

// command-close-after and command-reset-after: the same but for the reset.
void ApplyCommandEnd(const KeyValue& given) {
    // The two keys share these fields, so of several the last one applied decides both the number
    // and the way the connection ends.
    given.Knob().second_channel.end_after = given.Word();
    given.Knob().second_channel.end_with_reset = given.key == "command-reset-after";
}

// "640x480" sets the ids 1021, 1041 and 1512 to 640 and the ids 1022, 1042 and 1513 to 480. They
// reach the camera's second channel in ApplyControlContents.
void ApplyCommandSize(const KeyValue& given) {
    // The first 'x' ends the width, so the width cannot be written in hexadecimal: its "0x" would
    // be taken as the separator.
    const size_t x = given.value.find('x');
    if (x == std::string::npos) {
        Bad(given.key + "=" + given.value + ": not WIDTHxHEIGHT");
    }
    const auto width = static_cast<int32_t>(ToNumber(given.key, given.value.substr(0, x), 0x7FFFFFFF));
    const auto height = static_cast<int32_t>(ToNumber(given.key, given.value.substr(x + 1), 0x7FFFFFFF));
    for (const int id : {1021, 1041, 1512}) {  // the 3D, colour and raw images
        given.description.second_values[id] = width;
        given.description.second_values[id + 1] = height;
    }
}

// The faults of the second family's command server, and the image sizes it reports.
const KeyRow kSecondChannelKeys[] = {
    {"command-silent-after", [](const KeyValue& given) { given.Knob().second_channel.silent_after = given.Word(); }},
    {"command-trickle", [](const KeyValue& given) { given.Knob().second_channel.trickle = given.Ms(kLongestMs); }},
    {"command-delay", [](const KeyValue& given) { given.Knob().second_channel.reply_delay = given.Ms(kLongestMs); }},
    {"command-late", ApplyCommandLate},
    {"command-vanish", [](const KeyValue& given) { given.Knob().second_channel.vanish = given.Flag(); }},
    {"command-close-after", ApplyCommandEnd},
    {"command-reset-after", ApplyCommandEnd},
    {"command-size", ApplyCommandSize},
};

// WIDTHxHEIGHT@MM of the depth-scene keys, the distance from `min_distance` on.
struct SceneSize {
    int width = 0;
    int height = 0;
    int distance = 0;
};

// In "640x480@1500" the 'x' is at 3 and the '@' at 7, so the height is the 7 - 3 - 1 = 3
// characters from 4 on. An '@' before the 'x' is refused, since that length would wrap around.
SceneSize ToSceneSize(const std::string& key, const std::string& value, uint64_t min_distance) {
    const size_t x = value.find('x');
    const size_t at = value.find('@');
    if (x == std::string::npos || at == std::string::npos || at < x) {
        Bad(key + "=" + value + ": not WIDTHxHEIGHT@MM");
    }
    SceneSize size;
    // The bound of 8192 a side keeps an image at 67108864 pixels or fewer, and 65535 is the
    // largest distance a 16-bit depth sample holds.
    size.width = static_cast<int>(ToNumber(key, value.substr(0, x), 8192));
    size.height = static_cast<int>(ToNumber(key, value.substr(x + 1, at - x - 1), 8192));
    size.distance = static_cast<int>(ToNumber(key, value.substr(at + 1), 65535));
    if (static_cast<uint64_t>(size.distance) < min_distance) {
        Bad(key + "=" + value + ": the distance is at least " + std::to_string(min_distance) + " mm");
    }
    return size;
}

// A flat wall seen straight on, as every depth frame of that size (frames
// of another size keep the pattern).
void ApplyWall(const KeyValue& given) {
    // Every pixel gets the same value, and a distance of 0 is allowed here. Only the depth image
    // is set: an amplitude image from an earlier scene key stays. The image is constant and held
    // by a shared pointer, so it need not be made again for each camera of a count.
    const SceneSize size = ToSceneSize(given.key, given.value, 0);
    given.Knob().stream.shape.depth_image = std::make_shared<const std::vector<uint16_t>>(
        static_cast<size_t>(size.width) * static_cast<size_t>(size.height), static_cast<uint16_t>(size.distance));
}

void ApplyScene(const KeyValue& given) {
    // Nearer than 1 m the sphere's front would come within 400 mm of the lens.
    const SceneSize size = ToSceneSize(given.key, given.value, 1000);
    // Rendering uses the intrinsics of the profile data, so a host that projects the depth back
    // with that same lens finds the walls and bodies where the scene puts them.
    LensIntrinsics lens;
    std::copy(std::begin(profile_data::kTofIntrinsics), std::end(profile_data::kTofIntrinsics), lens.begin());
    const SceneImages images = RenderScene(StandardScene(size.distance), lens, size.width, size.height);
    GvspStreamConfig& shape = given.Knob().stream.shape;
    // Both images are replaced together, so a scene applied after a wall takes over its depth too.
    shape.depth_image = images.depth;
    shape.amplitude_image = images.amplitude;
}

// What the depth frames show.
const KeyRow kSceneKeys[] = {
    {"wall", ApplyWall},
    {"scene", ApplyScene},
};

// Every key a description takes, by concern.
struct KeyTable {
    // A pointer pair instead of an array, because the key arrays have different lengths and could
    // not stand in one table otherwise.
    const KeyRow* begin;
    const KeyRow* end;
};

// The only list that the lookup and DescriptionKeys go through: an array of rows that is not
// entered here has no effect. Key names must differ across all the arrays, as the first match in
// this order is taken.
const KeyTable kKeyTables[] = {
    {std::begin(kIdentityKeys), std::end(kIdentityKeys)},           {std::begin(kAnswerKeys), std::end(kAnswerKeys)},
    {std::begin(kTransferKeys), std::end(kTransferKeys)},           {std::begin(kControlKeys), std::end(kControlKeys)},
    {std::begin(kSecondChannelKeys), std::end(kSecondChannelKeys)}, {std::begin(kSceneKeys), std::end(kSceneKeys)},
};

// The description as the text gives it, before the defaults that depend on
// every key.
CameraDescription StartDescription(const std::string& text) {
    // The first colon ends the family, so later values may hold colons, as a MAC address does.
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        Bad(text + ": not family:ip[,key=value...]");
    }
    auto family = ParseFamily(text.substr(0, colon));
    if (!family) {
        Bad(text + ": the family is gvcp, ff or second");
    }
    CameraDescription description;
    description.identity.family = *family;
    if (*family == Family::kSecond) {
        // Set before the keys are applied, so that "file=1" can still turn the channel on for this
        // family.
        description.knobs.file_channel = false;
    }
    auto parts = Split(text.substr(colon + 1), ',');
    // The address goes through the table like any other key and gets the same check and message.
    // parts[0] exists even when nothing follows the colon, and the empty text is then refused as
    // an address.
    ApplyDescriptionKey(description, "ip", parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
        // Only the first '=' separates, so a value may contain others. A comma cannot be part of a
        // value in this form, since the text was already split at commas.
        size_t equals = parts[i].find('=');
        if (equals == std::string::npos) {
            Bad(parts[i] + ": not key=value");
        }
        ApplyDescriptionKey(description, parts[i].substr(0, equals), parts[i].substr(equals + 1));
    }
    return description;
}

// A GVCP camera without a profile key is a complete K7, so that the first
// try of an application opens and streams; profile=none keeps a camera that
// answers discovery and little else.
void FinishDescription(CameraDescription& description) {
    // Must run after the last key: only then does `profile_given` tell a missing profile from
    // "none", and the two other flags tell which fields the profile has to leave alone.
    if (description.identity.family == Family::kGvcp && !description.profile_given) {
        description.profile = kDefaultProfile;
        ApplyProfileIdentity(kDefaultProfile, description.identity, description.firmware_given, description.type_given);
    }
}

}  // namespace

// The order lets the more specific setting win. The profile lays down a complete camera, then come
// the download files, and the memory areas and registers of the text follow, so that a reg key
// replaces the value the profile gave the same register. Registers come after the areas for the
// same reason: a value written first could be lost to an area defined over it.
void ApplyControlContents(const CameraDescription& description, CameraModel& camera) {
    if (description.profile) {
        ApplyProfile(*description.profile, camera);
    }
    if (description.camera_files) {
        ApplyCameraFiles(camera, *description.camera_files);
    }
    for (const auto& area : description.memory_areas) {
        camera.DefineMemory(area.first, area.second);
    }
    for (const auto& reg : description.registers) {
        camera.WriteRegister(reg.first, reg.second);
    }
    // The lambda holds the description by reference, and the stored numbers are turned into the
    // channel's own value form here. Without a command-size key the channel's state is not
    // touched.
    if (!description.second_values.empty()) {
        camera.EditSecondChannel([&description](SecondChannelState& state) {
            for (const auto& value : description.second_values) {
                state.values[value.first] = SecondInt(value.second);
            }
        });
    }
}

// Searches the tables from front to back and applies the first row with exactly this name. Nothing
// is undone when a row throws: keys applied before it remain in `description`, so a caller should
// drop the description after an exception.
void ApplyDescriptionKey(CameraDescription& description, const std::string& key, const std::string& value) {
    for (const KeyTable& table : kKeyTables) {
        for (const KeyRow* row = table.begin; row != table.end; ++row) {
            if (key == row->key) {
                row->apply(KeyValue{description, key, value});
                return;
            }
        }
    }
    Bad("unknown key " + key);
}

// The names in table order, read from the same rows the lookup uses, so the list cannot differ
// from what is accepted.
std::vector<std::string> DescriptionKeys() {
    std::vector<std::string> keys;
    for (const KeyTable& table : kKeyTables) {
        for (const KeyRow* row = table.begin; row != table.end; ++row) {
            keys.push_back(row->key);
        }
    }
    return keys;
}

// For "ff:IP,count=3", StartDescription sets the family, the address and the count, and
// FinishDescription then adds nothing, as the default profile is for the gvcp family alone.
CameraDescription ParseCameraDescription(const std::string& text) {
    CameraDescription description = StartDescription(text);
    FinishDescription(description);
    return description;
}

// Reads an object with a "cameras" array and gives one description per element, in the array's
// order. An error in any element throws, so the caller gets every camera or none. An empty array
// gives an empty list.
std::vector<CameraDescription> ParseDescriptionJson(const std::string& json_text) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json_text);
    } catch (const std::exception& error) {
        // The JSON library's exception is turned into std::invalid_argument here, so a caller has
        // the same type to catch as for a bad key.
        Bad(std::string("camera file: ") + error.what());
    }
    if (!document.is_object() || !document.contains("cameras") || !document["cameras"].is_array()) {
        Bad("camera file: no \"cameras\" array");
    }
    // Brings a JSON value into the text form the key functions read: "a" stays a, 3 becomes "3",
    // true becomes "1". Other values keep their JSON spelling, so 3.0 becomes "3.0", which
    // ToNumber refuses.
    auto text_of = [](const nlohmann::json& value) -> std::string {
        if (value.is_string()) {
            return value.get<std::string>();
        }
        if (value.is_boolean()) {
            return value.get<bool>() ? "1" : "0";
        }
        return value.dump();
    };
    std::vector<CameraDescription> descriptions;
    for (const auto& entry : document["cameras"]) {
        if (!entry.is_object() || !entry.contains("family") || !entry.contains("ip")) {
            Bad("camera file: every camera needs \"family\" and \"ip\"");
        }
        // Joined into the short text form, so that family and address pass the same checks as on a
        // command line. Both keys are then skipped in the loop below.
        CameraDescription description = StartDescription(text_of(entry["family"]) + ":" + text_of(entry["ip"]));
        // The library keeps an object's members sorted by name, so keys are applied in that order
        // and not as written. Where two keys set the same thing the later name wins: with both
        // "scene" and "wall" present, the wall's depth image stays.
        for (const auto& item : entry.items()) {
            if (item.key() == "family" || item.key() == "ip") {
                continue;
            }
            // An array stands for a repeated key: "reg": ["1:2", "3:4"] has the effect of two reg
            // keys. An empty array applies nothing.
            if (item.value().is_array()) {
                for (const auto& element : item.value()) {
                    ApplyDescriptionKey(description, item.key(), text_of(element));
                }
            } else {
                ApplyDescriptionKey(description, item.key(), text_of(item.value()));
            }
        }
        FinishDescription(description);
        descriptions.push_back(std::move(description));
    }
    return descriptions;
}

// Gives each camera its own copy of the identity and knobs, and changes only what must differ:
// address, MAC, serial number, camera id and gateway. A count of 0 gives no cameras.
std::vector<std::pair<Identity, Knobs>> ExpandDescription(const CameraDescription& description) {
    std::vector<std::pair<Identity, Knobs>> cameras;
    for (size_t i = 0; i < description.count; ++i) {
        Identity id = description.identity;
        id.ip = description.identity.ip + static_cast<uint32_t>(i);
        if (description.mac_given) {
            // Counted as one number, so a carry goes into the next byte: after a last byte of ff
            // comes 00, with the byte before it one higher.
            id.mac = NumberToMac(MacToNumber(description.identity.mac) + i);
        } else {
            // Locally administered, the address's last three bytes behind.
            id.mac = NumberToMac(0x025a51000000ull | (id.ip & 0xFFFFFF));
        }
        // The last three address bytes as six digits: 0, 1 and 5 give "000105". Neighbouring
        // cameras differ in it because their addresses do.
        std::string suffix = Hex(id.ip & 0xFFFFFF, 6);
        // A given serial number is left alone for a single camera. With sn=A, a count of 2 and the
        // suffix above, the two cameras get "A000105" and "A000106".
        if (!description.serial_given || description.count > 1) {
            id.serial_number =
                (description.serial_given ? description.identity.serial_number : std::string("SN")) + suffix;
        }
        if (!description.id_given || description.count > 1) {
            if (id.family == Family::kSecond) {
                // "TR" marks the family's replies; characters 8-10 stay decimal.
                char text[16];
                if (description.id_given) {
                    // The given id is cut or filled up with zeros to 8 characters, then three
                    // decimal digits of the camera's index follow: "CAM" gives "CAM00000000", then
                    // "CAM00000001". These 11 characters and the closing zero fit in `text`.
                    std::string base = description.identity.camera_id.substr(0, 8);
                    base.resize(8, '0');
                    std::snprintf(text, sizeof(text), "%s%03u", base.c_str(), static_cast<unsigned>(i % 1000));
                } else {
                    // The address as a decimal number, kept to nine digits: 1500000007 gives
                    // "TR500000007", 11 characters as in the branch above.
                    std::snprintf(text, sizeof(text), "TR%09u", static_cast<unsigned>(id.ip % 1000000000u));
                }
                id.camera_id = text;
            } else if (description.profile && !description.id_given) {
                // The 16 characters of a main-family id, as the device layer reads it.
                id.camera_id = "ZQ01000000" + suffix;
            } else {
                // For a given id that several cameras share, or a camera with no profile, the
                // suffix makes the difference.
                id.camera_id = (description.id_given ? description.identity.camera_id : std::string("ZQ")) + suffix;
            }
        }
        if (!description.gateway_given) {
            // Taken from the camera's own address, already moved on by i. With a netmask whose
            // last byte is 0, an address ending in 5 gets a gateway ending in 1.
            id.gateway = (id.ip & id.netmask) | 1;
        }
        cameras.emplace_back(id, description.knobs);
    }
    return cameras;
}

// Expands the description and sets the cameras up one by one. The camera has to be added first,
// because its files and register contents are written into the model that AddCamera returns. If a
// later step throws, cameras already added stay in the emulator.
void AddDescribedCameras(Emulator& emulator, const CameraDescription& description) {
    for (const auto& camera : ExpandDescription(description)) {
        CameraModel& model = emulator.AddCamera(camera.first, camera.second);
        for (const auto& file : description.files) {
            model.PutFile(file.first, file.second);
        }
        ApplyControlContents(description, model);
    }
}

// Written by hand, apart from the profile lines, which ProfilesHelp() supplies in the middle. A
// key added to the tables therefore needs its line here as well, and defaults or limits quoted in
// the text have to be kept in step with the code, such as the scene's smallest distance of 1000.
std::string DescriptionKeysHelp() {
    return "  ip, mask, gw            address, netmask, gateway (gateway: the subnet's .1)\n"
           "  mac                     aa:bb:cc:dd:ee:ff (default 02:5a:51 and the address's last three bytes)\n"
           "  count                   this many cameras, one address and one MAC further each\n"
           "  type, rgb               DISCOVERY_ACK device type code (bytes 32-35) and rgb encoding word\n"
           "  fw, id, sn, name        firmware version, camera id, serial number, user name\n"
           "  manufacturer, model     the ack's name fields\n"
           "  ffid, ffport, kpzu      0xFF reply: the 8-byte id in hex, its port, extension counts A:B\n"
           "  reply, delay            discovery answer auto|unicast|broadcast|none; delay of every UDP answer in ms\n"
           "  forceip, forceip-from   force-IP answer unicast|broadcast|none; answer from this address\n"
           "  forceip-take            take the forced address (1)\n"
           "  trget                   hash|nohash|none\n"
           "  trset, trset-take       answer to TRSET (text, default 0; none for silence); take the address (1)\n"
           "  trset-from              answer TRSET from this address\n"
           "  command, greeting       second: serve TCP 8088 (1); its greeting (text, default 0; none for silence)\n"
           "  command-silent          second: accept on TCP 8088 and never answer\n"
           "  command-silent-after    second: answer the first N commands (all connections), then nothing, no\n"
           "                          greeting either\n"
           "  command-trickle         second: every answer one byte per write, MS apart\n"
           "  command-delay           second: MS before every status and data block\n"
           "  command-late            CODE:MS, second: the answer to command CODE MS later (repeatable)\n"
           "  command-vanish          second: vanish without a close (1): nothing read or written, arriving\n"
           "                          segments and SYNs dropped, so not even the kernel acknowledges\n"
           "  command-close-after     second: after N commands, close the connection at the next one (once)\n"
           "  command-reset-after     second: the same with a reset\n"
           "  command-size            WIDTHxHEIGHT, second: the 3D, colour and raw image sizes it reports\n"
           "  file                    serve the TCP file channel on 9900 (1 for gvcp and ff)\n"
           "  serve                   TYPE:PATH, a file downloads of that type get\n"
           "  fault                   stage:index:kind[:value], stage begin|data|end|head,\n"
           "                          kind refuse|wrong-id|wrong-type|close|silence|huge-len\n"
           "  one-byte, wrong-md5     write every file message in 1-byte pieces; announce a wrong MD5\n"
           "  head-md5, verify-md5    the MD5 text a download head announces; check uploads (1)\n"
           "  chunk                   bytes per download data message (2097152)\n"
           "  profile                 a complete main-family camera (registers, memory, sensor files) of a kind;\n"
           "                          sets fw and type unless given (reg and mem still win); gvcp cameras\n"
           "                          without it are of 1005; none: a gvcp camera that answers discovery only:\n" +
           ProfilesHelp() +
           "  reg, mem                ADDR:VALUE a register; BASE:SIZE a memory area (zeros); repeatable\n"
           "  unknown-reg             a register never written reads as VALUE, or fail (status 0x800B; default)\n"
           "  privilege               register 0x0A00: shared (default), exclusive (0x8006 to a second\n"
           "                          controller), elsewhere (reads answer 2 to everyone)\n"
           "  readmem-full            answer every READMEM in full, also past 1460 data bytes\n"
           "  readback                ADDR:VALUE, reads of the register answer VALUE whatever was written\n"
           "  gvcp-fault              command:address:count:kind[:value[:skip]], command any|readreg|writereg|\n"
           "                          readmem|writemem, address any or a number, skip: matching requests let\n"
           "                          through first, kind none|delay|twice|stale-id|wrong-ack|short|status|\n"
           "                          length|other-addr|longer|index\n"
           "  gvcp-silent-after       N: control requests after the first N get no answer (gvcp-fault\n"
           "                          any:any:4294967295:none:0:N)\n"
           "  camera-files            plain|escaping: serve the download files (csv 6, log archives 7 and 8,\n"
           "                          raw 9, location map 12 as a ZIP, escaping: with a \"../\" entry, map 13)\n"
           "  legacy                  serve the legacy block transfer on UDP 8889 (0)\n"
           "  legacy-fault            stage[:index]:kind[:value], stage start|block:N|remainder|end,\n"
           "                          kind refuse (code value)|silence|short (value bytes, 1-5)\n"
           "  wall                    WIDTHxHEIGHT@MM: depth frames of that size show a flat wall MM away\n"
           "  scene                   WIDTHxHEIGHT@MM (MM from 1000): depth and amplitude frames of that size\n"
           "                          show, through the profiles' lens (x right, y down, z ahead, in mm), a\n"
           "                          wall at z MM; a box against it, x -450..-150, y -150..250, its front at\n"
           "                          z MM-500; a sphere of radius 200 around (300, 0, MM-400), nearest at z\n"
           "                          MM-600; a dark patch on the wall, x 250..550, y -550..-350, with no depth.\n"
           "                          Depth is z in mm, amplitude (12 bits) 2000 at 1 m head-on, falling with\n"
           "                          the square of the distance and the cosine of the angle of incidence\n"
           "  laser                   serve laser scans on UDP 9700 (1)\n"
           "  laser-whole-silent      leave the values in one datagram unanswered, so pieces follow (0)\n"
           "  laser-fault             stage:kind[:value], stage head|whole|piece|end, kind silence|\n"
           "                          code (the answer's result, 1 when 0)|short (value bytes)\n";
}

}  // namespace zqemu
