/*
 * Maps the camera's command codes to feature ids, turns values into their wire bytes and back, and
 * supplies the values a camera starts with. A code goes through SecondWrittenFeature or
 * SecondReadFeature to give an id, SecondValueSize gives the byte count of that id's value, and
 * the default map holds vectors of just that length. No state is kept: each function works from
 * its arguments, and 32-bit integers and float bits share one pair of little-endian helpers.
 */
#include "emulator/second_features.h"

#include <algorithm>
#include <cstring>

namespace zqemu {

namespace {

// Shifts rather than copies memory, so the order on the wire does not depend on the host's:
// 0x01020304 is stored as 04 03 02 01.
void PutLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Each byte is widened to uint32_t before its shift; left as a promoted int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// A write code is the feature id itself, so the range test is the whole mapping. 4006 lies outside
// it, which makes the algorithm version readable but not writable.
std::optional<int> SecondWrittenFeature(int code) {
    if (code >= 1000 && code <= 3999) {
        return code;
    }
    return std::nullopt;
}

std::optional<int> SecondReadFeature(int code) {
    if ((code >= kSecondReadBase + 1000 && code <= kSecondReadBase + 3999) ||
        code == kSecondReadBase + kSecondAlgorithmVersion) {
        // Taking the base off gives the id that a write uses, so both directions meet at one
        // stored value: 13002 reads 3002, and 14006 reads 4006. 14001 gives none.
        return code - kSecondReadBase;
    }
    return std::nullopt;
}

// The thousands of the id decide the type. Ids outside the two ranges tested, unknown ones too,
// get 4, so the id has to be checked before the size means anything.
size_t SecondValueSize(int id) {
    if (id >= 3000 && id <= 3999) {
        return 1;
    }
    if (id >= 4000 && id <= 4999) {
        return kSecondTextSize;
    }
    return 4;
}

std::vector<uint8_t> SecondInt(int32_t value) {
    std::vector<uint8_t> bytes(4);
    PutLe32(bytes.data(), static_cast<uint32_t>(value));
    return bytes;
}

// The bits are copied with memcpy, since a cast to an integer would convert the number instead.
// 0.5f has the bits 0x3F000000 and gives 00 00 00 3F.
std::vector<uint8_t> SecondFloat(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    std::vector<uint8_t> bytes(4);
    PutLe32(bytes.data(), bits);
    return bytes;
}

// The braces make a vector of one element holding 0 or 1, not a vector of that length.
std::vector<uint8_t> SecondBool(bool value) { return {static_cast<uint8_t>(value ? 1 : 0)}; }

std::vector<uint8_t> SecondText(const std::string& text) {
    std::vector<uint8_t> bytes(kSecondTextSize, 0);
    // The smaller of the two sizes keeps the copy inside both buffers. "2.0.3" fills 5 bytes and
    // leaves 59 zeros; a text of 64 bytes or more leaves no terminating zero.
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), kSecondTextSize));
    return bytes;
}

// Bytes after the fourth are ignored. The cast restores the sign, so FF FF FF FF gives -1; a
// result of 0 can mean a stored zero or a vector that is too short.
int32_t SecondIntOf(const std::vector<uint8_t>& bytes) {
    return bytes.size() < 4 ? 0 : static_cast<int32_t>(GetLe32(bytes.data()));
}

float SecondFloatOf(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) {
        return 0.0f;
    }
    const uint32_t bits = GetLe32(bytes.data());
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// A document cut at the limit loses its closing brackets and no longer parses as JSON, so a
// default document that grows has to stay within kSecondDocumentSize.
std::vector<uint8_t> SecondDocumentBytes(const std::string& text) {
    std::vector<uint8_t> bytes(kSecondDocumentSize, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), kSecondDocumentSize));
    return bytes;
}

// Low byte first for both values: a sensor value of 30000 (0x7530) goes out as 30 75, which the
// host reads as 30 degrees.
std::array<uint8_t, 4> SecondTemperatureBytes(uint16_t sensor, uint16_t device) {
    return {static_cast<uint8_t>(sensor & 0xFF), static_cast<uint8_t>(sensor >> 8), static_cast<uint8_t>(device & 0xFF),
            static_cast<uint8_t>(device >> 8)};
}

// No length comes with the pointer, so the caller must have kSecondRegionSize bytes ready. The
// corners are passed on as received, negative or reversed ones included.
SecondRegion DecodeSecondRegion(const uint8_t* data) {
    SecondRegion region;
    region.x0 = static_cast<int32_t>(GetLe32(data));
    region.y0 = static_cast<int32_t>(GetLe32(data + 4));
    region.x1 = static_cast<int32_t>(GetLe32(data + 8));
    region.y1 = static_cast<int32_t>(GetLe32(data + 12));
    return region;
}

// The part after the # is the same text as the value stored under kSecondAlgorithmVersion; the two
// literals are separate and have to be changed together.
std::string DefaultSecondVersion() { return "1.2.0#2.0.3"; }

// The sizes come before the offsets, whose maximum the host takes from them.
std::string DefaultSecondParamDocument() {
    // The adjacent raw literals join with nothing between them, so each entry carries its own
    // comma and the last one has none.
    return R"({"capability_list":[)"
           R"({"first_exposure":{"min":10,"max":400000,"support":1}},)"
           R"({"second_exposure":{"min":0,"max":400000,"support":1}},)"
           R"({"tof_gain":{"min":0,"max":100,"support":1}},)"
           R"({"tof_depth":{"min":100,"max":8000,"support":1}},)"
           R"({"tof_amp":{"min":0,"max":1024,"support":1}},)"
           R"({"tof_width":{"min":16,"max":640,"support":1}},)"
           R"({"tof_height":{"min":16,"max":480,"support":1}},)"
           R"({"tof_binning_mode":{"min":0,"max":2,"support":1}},)"
           R"({"3d_offset_x":{"support":1}},)"
           R"({"3d_offset_y":{"support":1}},)"
           R"({"depth_data_type":{"support":2}},)"
           R"({"amp_data_type":{"support":2}},)"
           R"({"tof_amp_channel":{"min":1,"max":3,"support":2}},)"
           R"({"rgb_width":{"min":0,"max":1920,"support":2}},)"
           R"({"rgb_height":{"min":0,"max":1080,"support":2}},)"
           R"({"rgb_binning_mode":{"min":0,"max":2,"support":1}},)"
           R"({"rgb_data_type":{"support":2}},)"
           R"({"rgb_channel":{"min":1,"max":3,"support":2}},)"
           R"({"rgbd_align":{"min":0,"max":1,"support":1}},)"
           R"({"trigger_mode":{"min":0,"max":2,"support":1}},)"
           R"({"raw_width":{"support":2}},)"
           R"({"raw_height":{"support":2}},)"
           R"({"confidence":{"min":0,"max":1,"support":1}},)"
           R"({"est_out_exposure":{"support":1}},)"
           R"({"light_intensity":{"min":0.1,"max":0.9,"support":1}},)"
           R"({"cam_temperature":{"min":-20,"max":85,"support":2}},)"
           R"({"sensor_temperature":{"min":-20,"max":85,"support":2}})"
           R"(]})";
}

std::string DefaultSecondFuncDocument() {
    return R"({"capability_list":[)"
           R"({"enable_3d_depth":1},{"enable_3d_amp":1},{"enable_3d_hflip":1},{"enable_3d_vflip":1},)"
           R"({"enable_3d_auto_exposure":1},{"enable_3d_undistort":1},{"enable_3d_flicker":0},)"
           R"({"enable_3d_hdr":1},{"enable_3d_temp":2},{"enable_3d_depth_calib":1},)"
           R"({"enable_2d_stream":1},{"enable_2d_auto_exposure":1},{"enable_2d_hflip":1},)"
           R"({"enable_2d_vflip":1},{"enable_2d_undistort":1},{"enable_2d_todepth":1},)"
           R"({"enable_raw_stream":1},{"enable_background_amp":3},)"
           R"({"cmd_back_version":1},{"cmd_restart":1},{"cmd_white_balance":1},)"
           R"({"cmd_reset_param":1},{"cmd_save_param":1},{"cmd_save_default_param":1},)"
           R"({"image_info":1})"
           R"(]})";
}

// The helper used for an id must match SecondValueSize: SecondInt for 1xxx, SecondFloat for 2xxx,
// SecondBool for 3xxx and SecondText for 4006. Another helper would store a length that differs
// from the size given for that id.
std::map<int, std::vector<uint8_t>> DefaultSecondValues() {
    std::map<int, std::vector<uint8_t>> values;
    const std::pair<int, int32_t> ints[] = {
        {1001, 12000}, {1002, 0}, {1005, 20}, {1011, 300}, {1012, 6000}, {1013, 8},    {1021, 640},
        {1022, 480},   {1023, 0}, {1024, 0},  {1025, 0},   {1031, 1},    {1041, 1280}, {1042, 720},
        {1045, 0},     {1046, 3}, {1069, 0},  {1077, 0},   {1512, 640},  {1513, 480},
    };
    for (const auto& entry : ints) {
        values[entry.first] = SecondInt(entry.second);
    }
    values[2001] = SecondFloat(0.5f);
    values[2002] = SecondFloat(0.25f);
    values[2003] = SecondFloat(0.75f);
    const std::pair<int, bool> bools[] = {
        {3002, true},  {3003, true},  {3004, false}, {3005, false}, {3006, true},  {3007, true},
        {3008, false}, {3011, true},  {3012, true},  {3013, false}, {3014, false}, {3015, true},
        {3016, false}, {3017, false}, {3019, false}, {3102, true},  {3105, false}, {3106, true},
    };
    for (const auto& entry : bools) {
        values[entry.first] = SecondBool(entry.second);
    }
    values[kSecondAlgorithmVersion] = SecondText("2.0.3");
    return values;
}

}  // namespace zqemu
