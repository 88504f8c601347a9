#include "emulator/camera_description.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "emulator/depth_scene.h"
#include "emulator/emulator.h"

namespace zqemu {

namespace {

[[noreturn]] void Bad(const std::string& what) { throw std::invalid_argument(what); }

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

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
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
    for (const auto& entry : table) {
        if (name == entry.first) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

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
    auto bad = [&value]() {
        Bad("legacy-fault=" + value +
            ": not stage[:index]:kind[:value], stage start|block|remainder|end (block with its index), "
            "kind refuse|silence|short");
    };
    LegacyFault fault;
    bool stage_known = false;
    for (const auto& stage : kStages) {
        if (!parts.empty() && parts[0] == stage.first) {
            fault.stage = stage.second;
            stage_known = true;
        }
    }
    if (!stage_known) {
        bad();
    }
    size_t at = 1;
    if (fault.stage == LegacyStage::kBlock) {
        if (parts.size() < 3) {
            bad();
        }
        fault.index = static_cast<uint32_t>(ToNumber("legacy-fault index", parts[1], 65535));
        at = 2;
    }
    if (parts.size() < at + 1 || parts.size() > at + 2) {
        bad();
    }
    bool kind_known = false;
    for (const auto& kind : kKinds) {
        if (parts[at] == kind.first) {
            fault.kind = kind.second;
            kind_known = true;
        }
    }
    if (!kind_known) {
        bad();
    }
    if (parts.size() == at + 2) {
        fault.value = static_cast<uint16_t>(ToNumber("legacy-fault value", parts[at + 1], 65535));
    }
    return fault;
}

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
    bool stage_known = false;
    bool kind_known = false;
    for (const auto& stage : kStages) {
        if (parts[0] == stage.first) {
            fault.stage = stage.second;
            stage_known = true;
        }
    }
    for (const auto& kind : kKinds) {
        if (parts[1] == kind.first) {
            fault.kind = kind.second;
            kind_known = true;
        }
    }
    if (!stage_known || !kind_known) {
        bad();
    }
    if (parts.size() == 3) {
        fault.value = static_cast<uint32_t>(ToNumber("laser-fault value", parts[2], 0xFFFFFFFFu));
    }
    return fault;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Bad("serve: cannot read " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof(text), "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::pair<uint32_t, uint32_t> ToNumberPair(const std::string& key, const std::string& value) {
    auto parts = Split(value, ':');
    if (parts.size() != 2) {
        Bad(key + "=" + value + ": not A:B");
    }
    return {static_cast<uint32_t>(ToNumber(key, parts[0], 0xFFFFFFFFu)),
            static_cast<uint32_t>(ToNumber(key, parts[1], 0xFFFFFFFFu))};
}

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
    if (parts[1] != "any") {
        fault.address = static_cast<uint32_t>(ToNumber("gvcp-fault address", parts[1], 0xFFFFFFFFu));
    }
    fault.count = static_cast<uint32_t>(ToNumber("gvcp-fault count", parts[2], 0xFFFFFFFFu));
    if (parts.size() >= 5) {
        fault.value = static_cast<uint32_t>(ToNumber("gvcp-fault value", parts[4], 0xFFFFFFFFu));
    }
    if (parts.size() == 6) {
        fault.skip = static_cast<uint32_t>(ToNumber("gvcp-fault skip", parts[5], 0xFFFFFFFFu));
    }
    return fault;
}

// The control channel's keys; false for a key that is not one of them.
bool ApplyControlKey(CameraDescription& description, const std::string& key, const std::string& value) {
    ControlKnobs& control = description.knobs.control;
    if (key == "reg") {
        description.registers.push_back(ToNumberPair(key, value));
    } else if (key == "mem") {
        auto area = ToNumberPair(key, value);
        if (area.second > (64u << 20)) {
            Bad(key + "=" + value + ": an area is at most 64 MiB");
        }
        description.memory_areas.push_back(area);
    } else if (key == "unknown-reg") {
        control.unknown_register_value =
            value == "fail" ? std::nullopt
                            : std::optional<uint32_t>(static_cast<uint32_t>(ToNumber(key, value, 0xFFFFFFFFu)));
    } else if (key == "privilege") {
        if (value != "shared" && value != "exclusive" && value != "elsewhere") {
            Bad("privilege=" + value + ": not shared, exclusive or elsewhere");
        }
        control.privilege_exclusive = value == "exclusive";
        control.privilege_held_elsewhere = value == "elsewhere";
    } else if (key == "readmem-full") {
        control.readmem_full_reply = ToBool(key, value);
    } else if (key == "readback") {
        auto forced = ToNumberPair(key, value);
        control.read_back[forced.first] = forced.second;
    } else if (key == "gvcp-fault") {
        description.knobs.control_faults.push_back(ToControlFault(value));
    } else if (key == "gvcp-silent-after") {
        ControlFault silence;  // every control request after the first N: no answer
        silence.count = 0xFFFFFFFFu;
        silence.skip = static_cast<uint32_t>(ToNumber(key, value, 0xFFFFFFFFu));
        description.knobs.control_faults.push_back(silence);
    } else {
        return false;
    }
    return true;
}

// The faults of the second family's command server; false for a key that is
// not one of them.
bool ApplySecondChannelKey(CameraDescription& description, const std::string& key, const std::string& value) {
    SecondChannelKnobs& channel = description.knobs.second_channel;
    constexpr uint64_t kLongestMs = 600000;
    if (key == "command-silent-after") {
        channel.silent_after = ToNumber(key, value, 0xFFFFFFFFu);
    } else if (key == "command-trickle") {
        channel.trickle = std::chrono::milliseconds(ToNumber(key, value, kLongestMs));
    } else if (key == "command-delay") {
        channel.reply_delay = std::chrono::milliseconds(ToNumber(key, value, kLongestMs));
    } else if (key == "command-late") {
        const auto late = ToNumberPair(key, value);
        if (late.second > kLongestMs) {
            Bad(key + "=" + value + ": at most " + std::to_string(kLongestMs) + " ms");
        }
        channel.late_for[static_cast<int>(late.first)] = std::chrono::milliseconds(late.second);
    } else if (key == "command-vanish") {
        channel.vanish = ToBool(key, value);
    } else if (key == "command-close-after" || key == "command-reset-after") {
        channel.end_after = ToNumber(key, value, 0xFFFFFFFFu);
        channel.end_with_reset = key == "command-reset-after";
    } else if (key == "command-size") {
        const size_t x = value.find('x');
        if (x == std::string::npos) {
            Bad(key + "=" + value + ": not WIDTHxHEIGHT");
        }
        const auto width = static_cast<int32_t>(ToNumber(key, value.substr(0, x), 0x7FFFFFFF));
        const auto height = static_cast<int32_t>(ToNumber(key, value.substr(x + 1), 0x7FFFFFFF));
        for (const int id : {1021, 1041, 1512}) {  // the 3D, colour and raw images
            description.second_values[id] = width;
            description.second_values[id + 1] = height;
        }
    } else {
        return false;
    }
    return true;
}

// WIDTHxHEIGHT@MM of the depth-scene keys, the distance from `min_distance` on.
struct SceneSize {
    int width = 0;
    int height = 0;
    int distance = 0;
};

SceneSize ToSceneSize(const std::string& key, const std::string& value, uint64_t min_distance) {
    const size_t x = value.find('x');
    const size_t at = value.find('@');
    if (x == std::string::npos || at == std::string::npos || at < x) {
        Bad(key + "=" + value + ": not WIDTHxHEIGHT@MM");
    }
    SceneSize size;
    size.width = static_cast<int>(ToNumber(key, value.substr(0, x), 8192));
    size.height = static_cast<int>(ToNumber(key, value.substr(x + 1, at - x - 1), 8192));
    size.distance = static_cast<int>(ToNumber(key, value.substr(at + 1), 65535));
    if (static_cast<uint64_t>(size.distance) < min_distance) {
        Bad(key + "=" + value + ": the distance is at least " + std::to_string(min_distance) + " mm");
    }
    return size;
}

// The depth-scene keys; false for a key that is not one of them.
bool ApplySceneKey(CameraDescription& description, const std::string& key, const std::string& value) {
    GvspStreamConfig& shape = description.knobs.stream.shape;
    if (key == "wall") {
        // A flat wall seen straight on, as every depth frame of that size
        // (frames of another size keep the pattern).
        const SceneSize size = ToSceneSize(key, value, 0);
        shape.depth_image = std::make_shared<const std::vector<uint16_t>>(
            static_cast<size_t>(size.width) * static_cast<size_t>(size.height), static_cast<uint16_t>(size.distance));
    } else if (key == "scene") {
        // Nearer than 1 m the sphere's front would come within 400 mm of the lens.
        const SceneSize size = ToSceneSize(key, value, 1000);
        LensIntrinsics lens;
        std::copy(std::begin(profile_data::kTofIntrinsics), std::end(profile_data::kTofIntrinsics), lens.begin());
        const SceneImages images = RenderScene(StandardScene(size.distance), lens, size.width, size.height);
        shape.depth_image = images.depth;
        shape.amplitude_image = images.amplitude;
    } else {
        return false;
    }
    return true;
}

// The description as the text gives it, before the defaults that depend on
// every key.
CameraDescription StartDescription(const std::string& text) {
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
        description.knobs.file_channel = false;
    }
    auto parts = Split(text.substr(colon + 1), ',');
    ApplyDescriptionKey(description, "ip", parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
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
    if (description.identity.family == Family::kGvcp && !description.profile_given) {
        description.profile = kDefaultProfile;
        ApplyProfileIdentity(kDefaultProfile, description.identity, description.firmware_given, description.type_given);
    }
}

}  // namespace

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
    if (!description.second_values.empty()) {
        camera.EditSecondChannel([&description](SecondChannelState& state) {
            for (const auto& value : description.second_values) {
                state.values[value.first] = SecondInt(value.second);
            }
        });
    }
}

void ApplyDescriptionKey(CameraDescription& description, const std::string& key, const std::string& value) {
    Identity& id = description.identity;
    Knobs& knobs = description.knobs;
    if (key == "ip") {
        id.ip = ToIp(key, value);
    } else if (key == "mask") {
        id.netmask = ToIp(key, value);
    } else if (key == "gw") {
        id.gateway = ToIp(key, value);
        description.gateway_given = true;
    } else if (key == "mac") {
        auto mac = ParseMac(value);
        if (!mac) {
            Bad("mac=" + value + ": not six hexadecimal byte pairs");
        }
        id.mac = *mac;
        description.mac_given = true;
    } else if (key == "count") {
        description.count = static_cast<size_t>(ToNumber(key, value, 4096));
    } else if (key == "type") {
        id.device_type_code = static_cast<uint32_t>(ToNumber(key, value, 0xFFFFFFFFu));
        description.type_given = true;
    } else if (key == "rgb") {
        id.rgb_encoding = static_cast<uint32_t>(ToNumber(key, value, 0xFFFFFFFFu));
    } else if (key == "fw") {
        id.firmware_version = value;
        description.firmware_given = true;
    } else if (key == "profile") {
        auto profile = ParseProfile(value);
        if (!profile && value != "none") {
            Bad("profile=" + value + ": not generic, 1005, 2002, 2101, 4002, 1003, 6001 or none");
        }
        description.profile = profile;
        description.profile_given = true;
        if (profile) {
            ApplyProfileIdentity(*profile, id, description.firmware_given, description.type_given);
        }
    } else if (key == "id") {
        id.camera_id = value;
        description.id_given = true;
    } else if (key == "sn") {
        id.serial_number = value;
        description.serial_given = true;
    } else if (key == "name") {
        id.user_name = value;
    } else if (key == "manufacturer") {
        id.manufacturer = value;
    } else if (key == "model") {
        id.model_name = value;
    } else if (key == "ffid") {
        if (value.size() != 16) {
            Bad("ffid=" + value + ": not 16 hexadecimal digits");
        }
        for (size_t i = 0; i < 8; ++i) {
            id.ff_id[i] = static_cast<uint8_t>(ToNumber(key, "0x" + value.substr(2 * i, 2), 255));
        }
    } else if (key == "ffport") {
        id.ff_port = static_cast<uint16_t>(ToNumber(key, value, 65535));
    } else if (key == "kpzu") {
        // A:B, the two counts; the values and bytes are 1, 2, 3, ...
        auto parts = Split(value, ':');
        if (parts.size() != 2) {
            Bad("kpzu=" + value + ": not A:B");
        }
        KpzuExtension ext;
        ext.count_a = static_cast<int8_t>(ToNumber(key, parts[0], 127));
        ext.count_b = static_cast<int8_t>(ToNumber(key, parts[1], 127));
        for (int i = 0; i < 3 * ext.count_a; ++i) {
            ext.values_a.push_back(static_cast<uint16_t>(i + 1));
        }
        for (int i = 0; i < 3 * ext.count_b; ++i) {
            ext.bytes_b.push_back(static_cast<uint8_t>(i + 1));
        }
        id.kpzu = ext;
    } else if (key == "reply") {
        knobs.discovery = ToRoute(key, value);
    } else if (key == "delay") {
        knobs.reply_delay = std::chrono::milliseconds(ToNumber(key, value, 600000));
    } else if (key == "forceip") {
        knobs.force_ip = ToRoute(key, value);
    } else if (key == "forceip-from") {
        knobs.force_ip_from = ToIp(key, value);
    } else if (key == "forceip-take") {
        knobs.force_ip_takes_address = ToBool(key, value);
    } else if (key == "trget") {
        if (value == "hash") {
            knobs.trget = Knobs::TrgetForm::kWithHash;
        } else if (value == "nohash") {
            knobs.trget = Knobs::TrgetForm::kWithoutHash;
        } else if (value == "none") {
            knobs.trget = Knobs::TrgetForm::kNone;
        } else {
            Bad("trget=" + value + ": not hash, nohash or none");
        }
    } else if (key == "trset") {
        knobs.trset_reply = value == "none" ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "trset-from") {
        knobs.trset_from = ToIp(key, value);
    } else if (key == "trset-take") {
        knobs.trset_takes_address = ToBool(key, value);
    } else if (key == "command") {
        knobs.second_channel.listening = ToBool(key, value);
    } else if (key == "greeting") {
        knobs.second_channel.greeting = value == "none" ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "command-silent") {
        knobs.second_channel.silent = ToBool(key, value);
    } else if (key == "file") {
        knobs.file_channel = ToBool(key, value);
    } else if (key == "serve") {
        size_t colon = value.find(':');
        if (colon == std::string::npos) {
            Bad("serve=" + value + ": not TYPE:PATH");
        }
        int type = static_cast<int>(ToNumber(key, value.substr(0, colon), 0x7FFFFFFF));
        description.files.emplace_back(type, ReadFile(value.substr(colon + 1)));
    } else if (key == "fault") {
        knobs.file_faults.push_back(ToFault(value));
    } else if (key == "one-byte") {
        knobs.one_byte_pieces = ToBool(key, value);
    } else if (key == "head-md5") {
        knobs.head_md5 = value;
    } else if (key == "wrong-md5") {
        if (ToBool(key, value)) {
            knobs.head_md5 = std::string(32, 'f');
        }
    } else if (key == "verify-md5") {
        knobs.verify_upload_md5 = ToBool(key, value);
    } else if (key == "chunk") {
        knobs.data_chunk = static_cast<uint32_t>(ToNumber(key, value, 1u << 30));
    } else if (key == "camera-files") {
        if (value != "plain" && value != "escaping") {
            Bad("camera-files=" + value + ": not plain or escaping");
        }
        description.camera_files = value == "plain" ? LocationMapForm::kPlain : LocationMapForm::kEscaping;
    } else if (key == "legacy") {
        knobs.legacy.enabled = ToBool(key, value);
    } else if (key == "legacy-fault") {
        knobs.legacy.faults.push_back(ToLegacyFault(value));
    } else if (key == "laser") {
        knobs.laser.enabled = ToBool(key, value);
    } else if (key == "laser-whole-silent") {
        knobs.laser.whole_silent = ToBool(key, value);
    } else if (key == "laser-fault") {
        knobs.laser.faults.push_back(ToLaserFault(value));
    } else if (!ApplyControlKey(description, key, value) && !ApplySecondChannelKey(description, key, value) &&
               !ApplySceneKey(description, key, value)) {
        Bad("unknown key " + key);
    }
}

CameraDescription ParseCameraDescription(const std::string& text) {
    CameraDescription description = StartDescription(text);
    FinishDescription(description);
    return description;
}

std::vector<CameraDescription> ParseDescriptionJson(const std::string& json_text) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json_text);
    } catch (const std::exception& error) {
        Bad(std::string("camera file: ") + error.what());
    }
    if (!document.is_object() || !document.contains("cameras") || !document["cameras"].is_array()) {
        Bad("camera file: no \"cameras\" array");
    }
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
        CameraDescription description = StartDescription(text_of(entry["family"]) + ":" + text_of(entry["ip"]));
        for (const auto& item : entry.items()) {
            if (item.key() == "family" || item.key() == "ip") {
                continue;
            }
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

std::vector<std::pair<Identity, Knobs>> ExpandDescription(const CameraDescription& description) {
    std::vector<std::pair<Identity, Knobs>> cameras;
    for (size_t i = 0; i < description.count; ++i) {
        Identity id = description.identity;
        id.ip = description.identity.ip + static_cast<uint32_t>(i);
        if (description.mac_given) {
            id.mac = NumberToMac(MacToNumber(description.identity.mac) + i);
        } else {
            // Locally administered, the address's last three bytes behind.
            id.mac = NumberToMac(0x025a51000000ull | (id.ip & 0xFFFFFF));
        }
        std::string suffix = Hex(id.ip & 0xFFFFFF, 6);
        if (!description.serial_given || description.count > 1) {
            id.serial_number =
                (description.serial_given ? description.identity.serial_number : std::string("SN")) + suffix;
        }
        if (!description.id_given || description.count > 1) {
            if (id.family == Family::kSecond) {
                // "TR" marks the family's replies; characters 8-10 stay decimal.
                char text[16];
                if (description.id_given) {
                    std::string base = description.identity.camera_id.substr(0, 8);
                    base.resize(8, '0');
                    std::snprintf(text, sizeof(text), "%s%03u", base.c_str(), static_cast<unsigned>(i % 1000));
                } else {
                    std::snprintf(text, sizeof(text), "TR%09u", static_cast<unsigned>(id.ip % 1000000000u));
                }
                id.camera_id = text;
            } else if (description.profile && !description.id_given) {
                // The 16 characters of a main-family id, as the device layer reads it.
                id.camera_id = "ZQ01000000" + suffix;
            } else {
                id.camera_id = (description.id_given ? description.identity.camera_id : std::string("ZQ")) + suffix;
            }
        }
        if (!description.gateway_given) {
            id.gateway = (id.ip & id.netmask) | 1;
        }
        cameras.emplace_back(id, description.knobs);
    }
    return cameras;
}

void AddDescribedCameras(Emulator& emulator, const CameraDescription& description) {
    for (const auto& camera : ExpandDescription(description)) {
        CameraModel& model = emulator.AddCamera(camera.first, camera.second);
        for (const auto& file : description.files) {
            model.PutFile(file.first, file.second);
        }
        ApplyControlContents(description, model);
    }
}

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
