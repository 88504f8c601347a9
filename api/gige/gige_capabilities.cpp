// The loading sequence of the capability tables, the record writers, the
// filter parameters and the withdrawals for sensor faults.
#include "api/gige/gige_capabilities.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "api/common/common_json.h"
#include "api/common/lib_manager.h"
#include "api/gige/gige_capability_documents.h"

namespace FQAPI {

using capability_detail::FloatRecord;
using capability_detail::IntRecord;
using capability_detail::Json;

namespace {

// Filter documents of algorithm or processing-library versions above this
// text use the newer layout.
constexpr const char* kFilterFormatMark = "1.2.11";
// Firmware dated before this lacks some capability entries.
constexpr const char* kRecentFirmwareDate = "_231220";

// 3D features withdrawn when the ToF sensor is missing or faulty.
constexpr int32_t kTofFuncs[] = {
    ZQ_BOOL_ENABLE_3D_DEPTH_STREAM,
    ZQ_BOOL_ENABLE_3D_AMP_STREAM,
    ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE,
    ZQ_BOOL_ENABLE_3D_UNDISTORT,
    ZQ_BOOL_ENABLE_ANTI_FLICKER,
    ZQ_BOOL_ENABLE_BACKGROUND_AMP,
    ZQ_BOOL_ENABLE_MULTI_MACHINE,
    ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR,
    ZQ_BOOL_ENABLE_3D_HFLIP,
    ZQ_BOOL_ENABLE_3D_VFLIP,
    ZQ_BOOL_ENABLE_HDR,
    ZQ_BOOL_ENABLE_TOF_WIGGLING,
    ZQ_BOOL_ENABLE_TOF_TEMP,
    ZQ_BOOL_ENABLE_TOF_FPPN,
    ZQ_BOOL_ENABLE_TOF_DISTANCETOZ,
    ZQ_BOOL_ENABLE_GRAY_DATA,
    ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE,
};
constexpr int32_t kTofInts[] = {
    ZQ_INT_3D_BINNING_MODE,      ZQ_INT_3D_AUTO_EXPOSURE_LEVEL, ZQ_INT_3D_AMPLITUDE_EXPOSURE,
    ZQ_INT_3D_AUTO_EXPOSURE_MAX, ZQ_INT_3D_AUTO_EXPOSURE_MIN,   ZQ_INT_TOF_FPS,
    ZQ_INT_TOF_CALIB_MODE,       ZQ_INT_3D_UNDISTORT_SCALE,     ZQ_INT_TOF_GLOBAL_OFFSET,
};

// Colour features withdrawn when the colour sensor is missing or faulty.
constexpr int32_t kRgbFuncs[] = {
    ZQ_BOOL_ENABLE_2D_STREAM,   ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE, ZQ_BOOL_ENABLE_2D_UNDISTORT,
    ZQ_BOOL_ENABLE_2D_TO_DEPTH, ZQ_BOOL_ENABLE_2D_HFLIP,         ZQ_BOOL_ENABLE_2D_VFLIP,
};
constexpr int32_t kRgbInts[] = {
    ZQ_INT_2D_BINNING_MODE,    ZQ_INT_2D_ENCODE_TYPE, ZQ_INT_2D_AUTO_EXPOSURE_LEVEL,
    ZQ_INT_2D_MANUAL_EXPOSURE, ZQ_INT_RGB_FPS,        ZQ_INT_2D_UNDISTORT_SCALE,
};

// The frame rates, temperatures and the APD voltage are readable only.
bool IsReadOnlyFloat(int32_t id) {
    // Both ranges are inclusive and rest on the numbering of the ids, 2004 to 2006 and 2101 to
    // 2106. A new float id placed inside either range becomes readable only without any change
    // here.
    return (id >= ZQ_FLOAT_3D_DEPTH_FPS && id <= ZQ_FLOAT_2D_IMAGE_FPS) ||
           (id >= ZQ_FLOAT_RAW_FPS && id <= ZQ_FLOAT_DTOF_FPS);
}

// Support values 0; the int records keep their ranges and current values.
template <size_t NF, size_t NI>
void Withdraw(const int32_t (&func_ids)[NF], const int32_t (&int_ids)[NI], IntCapabilityMap& ints,
              FuncCapabilityMap& funcs, ParamValueList& withdrawn) {
    // Indexing creates an entry for a feature that neither document mentioned, so after a
    // withdrawal it reads as 0 instead of being absent.
    for (const int32_t id : func_ids) {
        funcs[id] = 0;
        withdrawn[id] = 0;
    }
    for (const int32_t id : int_ids) {
        // A missing id gets a new zero record here. An existing one loses only its settable flag
        // and support value.
        ZqIntValueInfo& record = ints[id];
        record.is_enable = false;
        record.ext_value = 0;
        // The 0 in this list is the value meant for the parameter cache. The current value in the
        // capability record itself is not touched.
        withdrawn[id] = 0;
    }
}

// The RGB-D alignment of a camera that can map colour to depth but does not
// describe it.
void AddRgbdAlignCapability(IntCapabilityMap& ints, const FuncCapabilityMap& funcs) {
    // The lookup uses find because the map is const and a missing entry must count as no colour
    // mapping. Any non-zero support value is enough, so 2 and 3 qualify as well as 1.
    const auto to_depth = funcs.find(ZQ_BOOL_ENABLE_2D_TO_DEPTH);
    if (ints.count(ZQ_INT_RGBD_ALIGN_MODE) == 0 && to_depth != funcs.end() && to_depth->second != 0) {
        PutIntCapability(ints, ZQ_INT_RGBD_ALIGN_MODE, 0, 1, 0, true);
    }
}

template <typename T>
void AddFilterDefault(std::string& text, const char* name, T value) {
    std::string key = name;
    SetFilterJsonValue<T>(text, key, value, true);  // only where missing; a failure leaves the text
}

}  // namespace

namespace capability_detail {

// Two kinds of failure are kept apart: a number outside the int range gives an empty result that
// the caller can replace, while a value of the wrong type throws. ReadFuncElement then keeps the
// id's earlier value, and IntMember falls back to 0.
std::optional<int32_t> DocumentInt(const Json& value) {
    // The limits are held in 64 bits so that the comparisons below run before any narrowing.
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    switch (value.type()) {
        case Json::value_t::number_integer: {
            // The JSON parser stores negative integers under this type and non-negative ones as
            // unsigned, so -5 arrives here and 5 in the next case.
            const int64_t number = value.get<int64_t>();
            if (number < kMin || number > kMax) {
                return std::nullopt;
            }
            return static_cast<int32_t>(number);
        }
        case Json::value_t::number_unsigned: {
            const uint64_t number = value.get<uint64_t>();
            // An unsigned number needs only the upper check: 2147483647 passes, 2147483648 gives
            // no value.
            if (number > static_cast<uint64_t>(kMax)) {
                return std::nullopt;
            }
            return static_cast<int32_t>(number);
        }
        case Json::value_t::number_float: {
            // Truncation toward zero must land inside the int range.
            const double number = value.get<double>();
            // Converting a double outside the int range is undefined, so the test comes before the
            // cast. The margin of 1 admits fractions that truncate to a limit: 2147483647.9
            // becomes 2147483647 and -2147483648.5 becomes -2147483648. Written as a negated
            // condition, it also rejects NaN, for which both comparisons are false.
            if (!(number > static_cast<double>(kMin) - 1.0 && number < static_cast<double>(kMax) + 1.0)) {
                return std::nullopt;
            }
            return static_cast<int32_t>(number);
        }
        case Json::value_t::boolean:
            // A document may write a support value as true or false; they read as 1 and 0.
            return value.get<bool>() ? 1 : 0;
        default:
            // Null, strings, arrays and objects end up here. The conversion throws for them, so no
            // value is returned.
            return value.get<int32_t>();  // the library's type error
    }
}

// Follows the same contract as DocumentInt: empty for a number that does not fit, an exception for
// a value that is neither number nor boolean.
std::optional<float> DocumentFloat(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0f : 0.0f;
    }
    if (!value.is_number()) {
        return value.get<float>();  // the library's type error
    }
    const double number = value.get<double>();
    // The check precedes the narrowing because a double beyond the float range has no defined
    // conversion. For example 1e39 is above FLT_MAX, about 3.4e38, and gives no value.
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX)) {
        return std::nullopt;
    }
    return static_cast<float>(number);
}

}  // namespace capability_detail

// Every field is overwritten, including a current value stored earlier. The record builder takes
// current, maximum, minimum, the reverse of this function's order; all are plain ints, so a mix-up
// would compile. The support value is 1 even when the feature is not settable.
void PutIntCapability(IntCapabilityMap& ints, int32_t id, int32_t min, int32_t max, int32_t cur, bool available) {
    ints[id] = IntRecord(available, cur, max, min, 1);
}

void PutFloatCapability(FloatCapabilityMap& floats, int32_t id, float min, float max, float cur, bool available) {
    // The support value depends on the id alone, not on `available`.
    floats[id] = FloatRecord(available, cur, max, min, IsReadOnlyFloat(id) ? 2.0f : 1.0f);
}

bool IsNewerFilterVersion(const std::string& version) { return version.compare(kFilterFormatMark) > 0; }

std::optional<std::string> ProcessingLibraryVersion() {
    // This test comes first because the library manager is dereferenced right after it.
    if (!DataProcessLoaded()) {
        return std::nullopt;
    }
    // The function type is taken from the declaration of GetLibVersion, so the looked-up pointer
    // follows any change of its signature.
    const auto get_version = g_libManager->GetFunction<decltype(&::GetLibVersion)>("GetLibVersion");
    if (!get_version) {
        return std::nullopt;
    }
    const char* text = get_version();
    // Building a std::string from a null pointer is undefined, hence the separate test.
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

std::string FirmwareDateText(const std::string& firmware_version) {
    const size_t mark = firmware_version.find('_');
    // The underscore stays in the result because the date it is compared with starts with one too:
    // "A1_231225" gives "_231225".
    return mark == std::string::npos ? std::string() : firmware_version.substr(mark);
}

bool IsRecentFirmware(const std::string& firmware_version) {
    // With a fixed number of digits, text order equals date order: "_231219" is below the mark,
    // "_231220" and "_240105" are not. Text after the date, as in "_231220_b", only makes it
    // greater.
    return firmware_version.find('_') != std::string::npos &&
           FirmwareDateText(firmware_version).compare(kRecentFirmwareDate) >= 0;
}

ColourImageShape ColourShapeOfEncoding(int32_t colour_encoding) {
    ColourImageShape shape;
    // Both branches set both fields, because the struct's defaults, one 8-bit channel, match
    // neither case.
    if (colour_encoding == 0) {
        shape.channels = 1;
        shape.element_type = 2;
    } else {
        shape.channels = 3;
        shape.element_type = 0;
    }
    return shape;
}

void PutColourShapeCapabilities(IntCapabilityMap& ints, ColourImageShape shape) {
    // These two records replace whatever the parameter document gave for the same ids, so the call
    // has to follow LoadParamCapabilities.
    PutIntCapability(ints, ZQ_INT_2D_IMAGE_CHANNEL, 1, 3, shape.channels, false);
    PutIntCapability(ints, ZQ_INT_2D_IMAGE_DATA_TYPE, 0, 5, shape.element_type, false);
}

// A device that is not open loses both groups whatever the status values say. The loaders write
// support values for many of the same ids, so this has to run after them. The caller must pass the
// returned list on to the parameter cache itself.
ParamValueList WithdrawSensorFeatures(bool device_opened, uint32_t tof_sensor_status, uint32_t rgb_sensor_status,
                                      IntCapabilityMap& ints, FuncCapabilityMap& funcs) {
    ParamValueList withdrawn;
    if (!device_opened || tof_sensor_status != 0) {
        Withdraw(kTofFuncs, kTofInts, ints, funcs, withdrawn);
    }
    if (!device_opened || rgb_sensor_status != 0) {
        Withdraw(kRgbFuncs, kRgbInts, ints, funcs, withdrawn);
    }
    return withdrawn;
}

void PutDepthDataTypeCapability(IntCapabilityMap& ints, uint32_t distance_to_z) {
    // The whole record is replaced, which also resets the range to 0 to 5 if the document gave
    // another.
    PutIntCapability(ints, ZQ_INT_3D_DEPTH_DATA_TYPE, 0, 5, distance_to_z != 0 ? 3 : 2, false);
}

// `filter` is passed by value, but its members are references, so the changes to the text, the
// function text and the flag reach the caller.
void LoadFilterParams(const std::string& algorithm_version, const std::optional<std::string>& library_version,
                      FilterDocument filter, IntCapabilityMap& ints, FloatCapabilityMap& floats) {
    // One newer version is enough. Without a processing library the algorithm version decides
    // alone, and a flag that is already set stays set.
    if (IsNewerFilterVersion(algorithm_version) || (library_version && IsNewerFilterVersion(*library_version))) {
        filter.newer_format = true;
    }

    if (!filter.text.empty()) {
        std::string key = "filter_level";
        float level = 0.0f;
        // This has to be read before the newer format adds its default "filter_level" below.
        // Afterwards a document that had no level could no longer be told from one that had.
        if (GetFilterJsonValue<float>(filter.text, key, level) != ZQ_SUCCESS) {
            // No overall level to set: the filter mode is shown, not offered.
            PutIntCapability(ints, ZQ_INT_FILTER_MODE, 1, 3, 3, false);
            // PutIntCapability has just written support value 1; this turns it into readable only.
            // In the newer format the settings loop below can replace the record with a settable
            // one.
            ints[ZQ_INT_FILTER_MODE].ext_value = 2;
        } else if (floats.count(ZQ_FLOAT_FILTER_LEVEL) == 0) {
            PutFloatCapability(floats, ZQ_FLOAT_FILTER_LEVEL, 0.0f, 1.0f, level, true);
        } else {
            // An existing record keeps its range, settable flag and support value, and only the
            // level is refreshed.
            floats[ZQ_FLOAT_FILTER_LEVEL].cur_value = level;
        }
    }

    // The defaults go into the text before the settings are read back from it, so a setting that
    // was missing gets a record with its default, for instance "smooth_level" with 1.
    if (filter.newer_format) {
        AddFilterDefault<int>(filter.text, "filter_mode", 2);
        AddFilterDefault<int>(filter.text, "smooth_level", 1);
        AddFilterDefault<int>(filter.text, "noise_level", 1);
        AddFilterDefault<int>(filter.text, "time_level", 0);
        AddFilterDefault<float>(filter.text, "filter_level", 0.0f);

        struct FilterSetting {
            const char* key;
            int32_t id;
            int32_t min, max;
        };
        constexpr FilterSetting kSettings[] = {
            {"smooth_level", ZQ_INT_FILTER_SMOOTH_LEVEL, 0, 3},
            {"noise_level", ZQ_INT_FILTER_NOISE_LEVEL, 0, 3},
            {"time_level", ZQ_INT_FILTER_TIME_LEVEL, 0, 3},
            {"filter_mode", ZQ_INT_FILTER_MODE, 1, 3},
        };
        for (const FilterSetting& setting : kSettings) {
            std::string key = setting.key;
            int value = 0;
            // A setting that cannot be read leaves its id's record as it was.
            if (GetFilterJsonValue<int>(filter.text, key, value) == ZQ_SUCCESS) {
                PutIntCapability(ints, setting.id, setting.min, setting.max, value, true);
            }
        }
        ZqIntValueInfo& mode = ints[ZQ_INT_FILTER_MODE];
        // Modes start at 1, so a mode of 0 or below is raised to 1. The index above creates the
        // record when no mode was read, and that zero record is raised as well.
        if (mode.cur_value <= 0) {
            mode.cur_value = 1;
        }
    }

    std::string key = "filter_func";
    // Runs last so that it sees the text with the defaults added and the final format flag.
    OperateFilterStringValue(filter.text, key, filter.filter_func, true, filter.newer_format);
}

CapabilityLoadResult LoadCapabilityTables(const CapabilityCameraFacts& camera, const std::string& param_document,
                                          const std::string& func_document, FilterDocument filter,
                                          CapabilityMaps maps) {
    // The parameter document comes first because the function loader checks the int map to see
    // whether colour binning was already described. The alignment rule after them needs both maps
    // filled.
    LoadParamCapabilities(camera.device_name, param_document, camera.recent_firmware, maps.ints, maps.floats);
    LoadFuncCapabilities(camera.device_name, func_document, camera.recent_firmware, camera.device_type, maps.ints,
                         maps.funcs);
    LoadFilterParams(camera.algorithm_version, camera.library_version, filter, maps.ints, maps.floats);
    AddRgbdAlignCapability(maps.ints, maps.funcs);

    CapabilityLoadResult result;
    // The colour shape follows the device's encoding type, not the documents: encoding 0 gives
    // channels 1 and element type 2.
    result.colour = ColourShapeOfEncoding(camera.colour_encoding);
    PutColourShapeCapabilities(maps.ints, result.colour);
    // Withdrawals come last. Run earlier, they would be undone by the loaders, which set support
    // values for the same features again.
    result.withdrawn = WithdrawSensorFeatures(camera.device_opened, camera.tof_sensor_status, camera.rgb_sensor_status,
                                              maps.ints, maps.funcs);
    LOG(INFO) << camera.device_name << " InitCapilityList success";
    return result;
}

}  // namespace FQAPI
