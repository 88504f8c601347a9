#include "api/tovrik/tovrik_capabilities.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/common/decimal_reader.h"
#include "api/common/json_util.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/gige/gige_capability_documents.h"  // the records in the tables' notation, shared with the GigE tables

namespace FQAPI {

namespace {

using capability_detail::FloatRecord;
using capability_detail::IntRecord;
using Json = nlohmann::json;

constexpr int32_t kNoId = 0;

struct IntKey {
    const char* key;
    int32_t id;
    int32_t min;
    int32_t max;
    int32_t cur;
    bool settable;
    // Rows whose default maximum is the maximum the map holds for this id
    // when the row is reached.
    int32_t max_from = kNoId;
};

// Tried in this order on every element; the first key the element holds
// decides.
constexpr IntKey kIntKeys[] = {
    {"first_exposure", ZQ_INT_FIRST_EXPOSURE, 0, 500000, 10000, true},
    {"second_exposure", ZQ_INT_SECOND_EXPOSURE, 0, 500000, 0, true},
    {"tof_gain", ZQ_INT_GAIN, 0, 100, 10, true},
    {"tof_depth", ZQ_INT_MIN_DEPTH, 0, 1000, 200, true},
    {"tof_amp", ZQ_INT_MIN_AMPLITUDE, 0, 1024, 5, true},
    {"tof_width", ZQ_INT_3D_IMAGE_WIDTH, 0, 1280, 1280, true},
    {"tof_height", ZQ_INT_3D_IMAGE_HEIGHT, 0, 1024, 1024, true},
    {"tof_binning_mode", ZQ_INT_3D_BINNING_MODE, 0, 2, 0, true},
    {"3d_offset_x", ZQ_INT_3D_IMAGE_OFFSET_X, 0, 0, 0, true, ZQ_INT_3D_IMAGE_WIDTH},
    {"3d_offset_y", ZQ_INT_3D_IMAGE_OFFSET_Y, 0, 0, 0, true, ZQ_INT_3D_IMAGE_HEIGHT},
    {"depth_data_type", ZQ_INT_3D_DEPTH_DATA_TYPE, 0, 5, 5, false},
    {"amp_data_type", ZQ_INT_3D_AMPLITUDE_DATA_TYPE, 0, 5, 0, false},
    {"tof_amp_channel", ZQ_INT_3D_AMPLITUDE_CHANNEL, 1, 3, 1, false},
    {"rgb_width", ZQ_INT_2D_IMAGE_WIDTH, 0, 1920, 1920, true},
    {"rgb_height", ZQ_INT_2D_IMAGE_HEIGHT, 0, 1080, 1080, true},
    {"rgb_binning_mode", ZQ_INT_2D_BINNING_MODE, 0, 2, 0, true},
    {"rgb_data_type", ZQ_INT_2D_IMAGE_DATA_TYPE, 0, 5, 0, false},
    {"rgb_channel", ZQ_INT_2D_IMAGE_CHANNEL, 1, 3, 1, false},
    {"tof_amp_get_type", ZQ_INT_3D_AMPLITUDE_GET_TYPE, 0, 0, 0, true},
    {"tof_amp_exposure", ZQ_INT_3D_AMPLITUDE_EXPOSURE, 0, 0, 0, true},
    {"tof_amp_intensity", ZQ_INT_3D_AMPLITUDE_INTENSITY, 0, 0, 0, true},
    {"code_mode", ZQ_INT_CODE_MODE, 0, 3, 0, true},
    {"bit_depth", ZQ_INT_BIT_DEPTH, 0, 10, 8, true},
    {"link_speed", ZQ_INT_LINK_SPEED, 0, 1000, 1000, true},
    {"pattern_index", ZQ_INT_PATTERN_INDEX, -1, 1000, 0, true},
    {"rgbd_align", ZQ_INT_RGBD_ALIGN_MODE, 0, 2, 0, true},
    {"trigger_mode", ZQ_INT_TRIGGER_MODE, 0, 2, 0, true},
    {"raw_width", ZQ_INT_RAW_WIDTH, 0, 1280, 1280, true},
    {"raw_height", ZQ_INT_RAW_HEIGHT, 0, 1024, 1024, true},
    {"raw_data_type", ZQ_INT_RAW_DATA_TYPE, 0, 5, 0, false},
};

struct FloatKey {
    const char* key;
    int32_t id;
    float min;
    float max;
    float cur;
    bool settable;
};

// Tried after the int keys, in this order.
constexpr FloatKey kFloatKeys[] = {
    {"confidence", ZQ_FLOAT_FILTER_LEVEL, 0.0f, 1.0f, 0.5f, true},
    {"est_out_exposure", ZQ_FLOAT_EST_OUT_EXPOSURE, 0.0f, 1.0f, 0.3f, true},
    {"light_intensity", ZQ_FLOAT_LIGHT_INTENSITY, 0.0f, 1.0f, 0.5f, true},
    {"cam_temperature", ZQ_FLOAT_DEVICE_TEMPERATURE, 0.0f, 60.0f, 0.0f, true},
    {"sensor_temperature", ZQ_FLOAT_SENSOR_TEMPERATURE, 0.0f, 60.0f, 0.0f, false},
};

struct FuncKey {
    const char* key;
    int32_t ids[3];  // kNoId where the key names fewer
};

constexpr FuncKey kFuncKeys[] = {
    {"enable_3d_depth", {ZQ_BOOL_ENABLE_3D_DEPTH_STREAM}},
    {"enable_3d_amp", {ZQ_BOOL_ENABLE_3D_AMP_STREAM}},
    {"enable_3d_hflip", {ZQ_BOOL_ENABLE_3D_HFLIP}},
    {"enable_3d_vflip", {ZQ_BOOL_ENABLE_3D_VFLIP}},
    {"enable_3d_auto_exposure", {ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE}},
    {"enable_3d_undistort", {ZQ_BOOL_ENABLE_3D_UNDISTORT}},
    {"enable_3d_flicker", {ZQ_BOOL_ENABLE_ANTI_FLICKER}},
    {"enable_3d_hdr", {ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR}},
    {"enable_3d_temp", {ZQ_BOOL_ENABLE_TOF_TEMP}},
    {"enable_3d_depth_calib", {ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE}},
    {"enable_2d_stream", {ZQ_BOOL_ENABLE_2D_STREAM}},
    {"enable_2d_auto_exposure", {ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE}},
    {"enable_2d_hflip", {ZQ_BOOL_ENABLE_2D_HFLIP}},
    {"enable_2d_vflip", {ZQ_BOOL_ENABLE_2D_VFLIP}},
    {"enable_2d_undistort", {ZQ_BOOL_ENABLE_2D_UNDISTORT}},
    {"enable_2d_todepth", {ZQ_BOOL_ENABLE_2D_TO_DEPTH}},
    {"enable_raw_stream", {ZQ_BOOL_ENABLE_GRAY_DATA}},
    {"enable_background_amp", {ZQ_BOOL_ENABLE_BACKGROUND_AMP}},
    {"cmd_back_version", {ZQ_CMD_RETURN_VERSION}},
    {"cmd_restart", {ZQ_CMD_RESTART_DEVICE}},
    {"cmd_white_balance", {ZQ_CMD_WHITE_BALANCE}},
    {"cmd_reset_param", {ZQ_CMD_RESET_PARAM}},
    {"cmd_save_param", {ZQ_CMD_SAVE_PARAM}},
    {"cmd_save_default_param", {ZQ_CMD_SAVE_DEFAULT_PARARM}},
    {"image_info", {ZQ_PTR_DEPTH_IMAGE_INFO, ZQ_PTR_AMP_IMAGE_INFO, ZQ_PTR_RGB_IMAGE_INFO}},
};

// A support code or an int range: true 1, false 0, an integer its low 32
// bits, a floating-point number truncated toward zero.  A floating-point
// number whose truncation lies outside the int range has no int value: it
// is a type error like a string, and ends the parse.
int32_t DocumentInt(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>()));
        case Json::value_t::number_unsigned:
            return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            constexpr double kBelow = static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0;
            constexpr double kAbove = static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0;
            if (!(number > kBelow && number < kAbove)) {
                throw Json::type_error::create(302, "number " + value.dump() + " is outside the int range", &value);
            }
            return static_cast<int32_t>(number);
        }
        default:
            return value.get<int32_t>();  // the JSON library's type error
    }
}

// A float range: true 1.0, false 0.0, numbers in single precision; beyond
// the float range the infinity of its sign (the conversion would otherwise
// have no defined result).
float DocumentFloat(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0f : 0.0f;
    }
    if (!value.is_number()) {
        return value.get<float>();  // the JSON library's type error
    }
    const double number = value.get<double>();
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        return number < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(number);
}

// Hands each element of the document's "capability_list" to `on_element` in
// order: the elements of an array, the member values of an object in the
// order of their names, nothing for null, any other value once.  Only the
// first JSON value of the text is read.  An exception ends the walk with one
// Error line; what was stored before it stays.
template <typename OnElement>
void ForEachCapability(const std::string& device_name, const std::string& document, const char* failure_text,
                       OnElement&& on_element) {
    const char* what = nullptr;
    std::string text;
    try {
        // A null root becomes an object without members here; any other
        // value that is no object is the library's type error.
        Json root = ReadFirstJsonValue(document);
        const Json& list = root["capability_list"];
        for (const Json& element : list) {
            on_element(element);
        }
        return;
    } catch (const std::exception& error) {
        text = error.what();
        what = text.empty() ? "Unknown exception" : text.c_str();
    } catch (...) {
        what = "Unknown exception";
    }
    LOG(ERROR) << device_name << " ocured exception ," << EscapeForLog(what) << failure_text << EscapeForLog(document);
}

template <typename Record, typename Value, typename Convert>
Record ReadEntry(const Json& value, Record record, Convert&& convert) {
    if (!value.is_object()) {
        return record;
    }
    const auto min = value.find("min");
    if (min != value.end()) {
        record.min_value = convert(*min);
    }
    const auto max = value.find("max");
    if (max != value.end()) {
        record.max_value = convert(*max);
    }
    const auto support = value.find("support");
    if (support != value.end()) {
        const int32_t code = DocumentInt(*support);
        record.ext_value = static_cast<Value>(code);
        if (code == kTovrikSupportNone || code == kTovrikSupportReadOnly) {
            record.is_enable = false;
        }
    }
    return record;
}

// read_int_entry: false, storing nothing, when the element does not hold
// the key.
bool ReadIntEntry(const Json& element, const IntKey& key, int32_t default_max, TovrikIntMap& ints) {
    if (!element.is_object()) {
        return false;
    }
    const auto found = element.find(key.key);
    if (found == element.end()) {
        return false;
    }
    const ZqIntValueInfo defaults = IntRecord(key.settable, key.cur, default_max, key.min, 1);
    ints[key.id] = ReadEntry<ZqIntValueInfo, int32_t>(*found, defaults, DocumentInt);
    return true;
}

bool ReadFloatEntry(const Json& element, const FloatKey& key, TovrikFloatMap& floats) {
    if (!element.is_object()) {
        return false;
    }
    const auto found = element.find(key.key);
    if (found == element.end()) {
        return false;
    }
    const ZqFloatValueInfo defaults = FloatRecord(key.settable, key.cur, key.max, key.min, 1.0f);
    floats[key.id] = ReadEntry<ZqFloatValueInfo, float>(*found, defaults, DocumentFloat);
    return true;
}

void ReadParamElement(const Json& element, TovrikIntMap& ints, TovrikFloatMap& floats) {
    for (const IntKey& key : kIntKeys) {
        // The offsets' default maximum is the size the map holds when the
        // row is reached (an all-zero entry is made when there is none), so
        // the order of the elements matters.
        const int32_t default_max = key.max_from != kNoId ? ints[key.max_from].max_value : key.max;
        if (ReadIntEntry(element, key, default_max, ints)) {
            return;
        }
    }
    for (const FloatKey& key : kFloatKeys) {
        if (ReadFloatEntry(element, key, floats)) {
            return;
        }
    }
}

// Absent, or described as not supported or settable only.
bool NeedsDefault(const TovrikIntMap& ints, int32_t id) {
    const auto found = ints.find(id);
    return found == ints.end() || found->second.ext_value == kTovrikSupportNone ||
           found->second.ext_value == kTovrikSupportSetOnly;
}

}  // namespace

std::string TovrikReceivedText(const char* data, std::size_t size) {
    if (data == nullptr) {
        return {};
    }
    const void* zero = std::memchr(data, '\0', size);
    return std::string(data, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : size);
}

TovrikVersion SplitTovrikVersion(const std::string& text) {
    TovrikVersion version;
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos) {
        version.firmware = text;
        return version;
    }
    version.firmware = text.substr(0, hash);
    version.algorithm = text.substr(hash + 1);
    return version;
}

int32_t TovrikVersionValue(const std::string& firmware) {
    const auto number = [](const std::string& text) {
        return static_cast<int64_t>(ReadDecimalInt(text.data(), text.data() + text.size()));
    };
    int64_t major = 0;
    int64_t minor = 0;
    std::string rest = firmware;
    std::size_t dot = rest.find('.');
    if (dot != std::string::npos) {
        major = number(rest.substr(0, dot));
        rest = rest.substr(dot + 1);
    }
    dot = rest.find('.');
    if (dot != std::string::npos) {
        minor = number(rest.substr(0, dot));
        rest = rest.substr(dot + 1);
    }
    std::size_t cut = rest.find('.');
    if (cut == std::string::npos) {
        cut = rest.find('_');
    }
    if (cut == std::string::npos) {
        cut = rest.find(',');
    }
    const int64_t third = number(rest.substr(0, cut));
    const int64_t value = major * 100 + minor * 10 + third;  // each below 2^31: no overflow in 64 bits
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value < kMin ? kMin : (value > kMax ? kMax : value));
}

void ApplyTovrikParamDefaults(TovrikIntMap& ints) {
    if (NeedsDefault(ints, ZQ_INT_2D_IMAGE_CHANNEL)) {
        ints[ZQ_INT_2D_IMAGE_CHANNEL] = IntRecord(false, 3, 3, 1, 1);
    }
    if (NeedsDefault(ints, ZQ_INT_3D_AMPLITUDE_CHANNEL)) {
        ints[ZQ_INT_3D_AMPLITUDE_CHANNEL] = IntRecord(false, 1, 3, 1, 1);
    }
    if (NeedsDefault(ints, ZQ_INT_3D_DEPTH_DATA_TYPE)) {
        ints[ZQ_INT_3D_DEPTH_DATA_TYPE] = IntRecord(false, 5, 5, 0, 1);
    }
    if (NeedsDefault(ints, ZQ_INT_3D_AMPLITUDE_DATA_TYPE)) {
        ints[ZQ_INT_3D_AMPLITUDE_DATA_TYPE] = IntRecord(false, 0, 5, 0, 1);
    }
    if (NeedsDefault(ints, ZQ_INT_2D_IMAGE_DATA_TYPE)) {
        ints[ZQ_INT_2D_IMAGE_DATA_TYPE] = IntRecord(false, 0, 5, 0, 1);
    }
    const auto min_depth = ints.find(ZQ_INT_MIN_DEPTH);
    if (ints.count(ZQ_INT_MAX_DEPTH) == 0 && min_depth != ints.end()) {
        ints[ZQ_INT_MAX_DEPTH] = min_depth->second;
    }
    if (ints.count(ZQ_INT_FILTER_MODE) == 0) {
        ints[ZQ_INT_FILTER_MODE] = IntRecord(false, 1, 3, 1, 1);
    }
}

void ParseTovrikParamCapabilities(const std::string& device_name, const std::string& document, TovrikIntMap& ints,
                                  TovrikFloatMap& floats) {
    if (!document.empty()) {
        ForEachCapability(device_name, document, " : parse capility jsonfile failed, jsonfile:",
                          [&](const Json& element) { ReadParamElement(element, ints, floats); });
    }
    ApplyTovrikParamDefaults(ints);
}

void ParseTovrikFuncCapabilities(const std::string& device_name, const std::string& document,
                                 TovrikSupportMap& support) {
    if (!document.empty()) {
        ForEachCapability(device_name, document,
                          " : parse func capility jsonfile failed, jsonfile:", [&](const Json& element) {
                              if (!element.is_object()) {
                                  return;
                              }
                              for (const FuncKey& key : kFuncKeys) {
                                  const auto found = element.find(key.key);
                                  if (found == element.end()) {
                                      continue;
                                  }
                                  const int32_t code = DocumentInt(*found);
                                  for (const int32_t id : key.ids) {
                                      if (id != kNoId) {
                                          support[id] = code;
                                      }
                                  }
                                  return;
                              }
                          });
    }
    // The connection state is always readable: it is answered from the
    // interface.
    support[ZQ_BOOL_CONNECT_STATE] = kTovrikSupportReadOnly;
}

}  // namespace FQAPI
