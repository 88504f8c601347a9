// The function-capability document: a support value per bool feature and
// command, and for the ids 1025, 1045 and 4010.
#include "api/gige/gige_capabilities.h"
#include "api/gige/gige_capability_documents.h"
#include "api/manager/device_types.h"

namespace FQAPI {

using capability_detail::DocumentInt;
using capability_detail::ForEachCapabilityElement;
using capability_detail::IntRecord;
using capability_detail::Json;

namespace {

// An entry holding 0 differs from a missing entry: the fill-in rules at the end of the loading add
// a value only where there is no entry at all.
constexpr int32_t kSupported = 1;
constexpr int32_t kReadOnly = 2;
constexpr int32_t kNotSupported = 0;

// The id is not always that of a bool feature; commands, the two binning modes and the custom id
// are looked up the same way.
struct FuncKey {
    const char* key;
    int32_t id;
};

// Tried in this order on every element; the first key the element holds decides.
constexpr FuncKey kFuncKeys[] = {
    {"enable_3d_depth", ZQ_BOOL_ENABLE_3D_DEPTH_STREAM},
    {"enable_3d_amp", ZQ_BOOL_ENABLE_3D_AMP_STREAM},
    {"enable_3d_hflip", ZQ_BOOL_ENABLE_3D_HFLIP},
    {"enable_3d_vflip", ZQ_BOOL_ENABLE_3D_VFLIP},
    {"enable_3d_auto_exposure", ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE},
    {"enable_3d_undistort", ZQ_BOOL_ENABLE_3D_UNDISTORT},
    {"enable_3d_binning", ZQ_INT_3D_BINNING_MODE},
    {"enable_3d_flicker", ZQ_BOOL_ENABLE_ANTI_FLICKER},
    {"enable_3d_hdr", ZQ_BOOL_ENABLE_HDR},
    {"enable_3d_wiggling", ZQ_BOOL_ENABLE_TOF_WIGGLING},
    {"enable_3d_temp", ZQ_BOOL_ENABLE_TOF_TEMP},
    {"enable_3d_fppn", ZQ_BOOL_ENABLE_TOF_FPPN},
    {"enable_3d_distancetoz", ZQ_BOOL_ENABLE_TOF_DISTANCETOZ},
    {"enable_3d_depth_calib", ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE},
    {"enable_3d_dcs", ZQ_BOOL_ENABLE_DCS},
    {"enable_2d_stream", ZQ_BOOL_ENABLE_2D_STREAM},
    {"enable_2d_auto_exposure", ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE},
    {"enable_2d_hflip", ZQ_BOOL_ENABLE_2D_HFLIP},
    {"enable_2d_vflip", ZQ_BOOL_ENABLE_2D_VFLIP},
    {"enable_2d_undistort", ZQ_BOOL_ENABLE_2D_UNDISTORT},
    {"enable_2d_todepth", ZQ_BOOL_ENABLE_2D_TO_DEPTH},
    {"enable_2d_binning", ZQ_INT_2D_BINNING_MODE},
    {"enable_laser_bright", ZQ_BOOL_ENABLE_LASER_BRIGHT},
    {"enable_raw_stream", ZQ_BOOL_ENABLE_GRAY_DATA},
    {"enable_background_amp", ZQ_BOOL_ENABLE_BACKGROUND_AMP},
    {"enable_multi_machine", ZQ_BOOL_ENABLE_MULTI_MACHINE},
    {"enable_multi_freqhdr", ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR},
    {"enable_apd_calib", ZQ_BOOL_ENABLE_APD_CALIB},
    {"enable_build_map", ZQ_BOOL_ENABLE_BUILD_MAP},
    {"enable_location", ZQ_BOOL_ENABLE_LOCATION},
    {"enable_resend", ZQ_BOOL_ENABLE_RESEND},
    {"cmd_back_version", ZQ_CMD_RETURN_VERSION},
    {"cmd_restart", ZQ_CMD_RESTART_DEVICE},
    {"cmd_white_balance", ZQ_CMD_WHITE_BALANCE},
    {"cmd_reset_param", ZQ_CMD_RESET_PARAM},
    {"cmd_save_param", ZQ_CMD_SAVE_PARAM},
    {"cmd_save_default_param", ZQ_CMD_SAVE_DEFAULT_PARARM},
    {"cmd_soft_trigger", ZQ_CMD_SOFTWARE_TRIGGER},
    {"enable_dtof_stream", ZQ_BOOL_ENABLE_DTOF_STREAM},
    {"enable_custom_id", ZQ_STRING_CUSTOM_ID},
};

// Every camera has these.
constexpr int32_t kAlwaysSupported[] = {
    ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, ZQ_BOOL_ENABLE_3D_AMP_STREAM,    ZQ_BOOL_ENABLE_2D_STREAM,
    ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE,
};

// Firmware older than "_231220" offers these without listing them.
constexpr int32_t kOlderFirmwareSupported[] = {
    ZQ_BOOL_ENABLE_TOF_WIGGLING,  ZQ_BOOL_ENABLE_TOF_TEMP,  ZQ_BOOL_ENABLE_TOF_FPPN,
    ZQ_BOOL_ENABLE_3D_HFLIP,      ZQ_BOOL_ENABLE_3D_VFLIP,  ZQ_BOOL_ENABLE_HDR,
    ZQ_BOOL_ENABLE_2D_HFLIP,      ZQ_BOOL_ENABLE_2D_VFLIP,  ZQ_BOOL_ENABLE_LASER_BRIGHT,
    ZQ_BOOL_ENABLE_MULTI_MACHINE, ZQ_BOOL_ENABLE_APD_CALIB, ZQ_CMD_RESTART_DEVICE,
    ZQ_CMD_RESET_PARAM,           ZQ_CMD_SAVE_PARAM,        ZQ_CMD_SAVE_DEFAULT_PARARM,
    ZQ_BOOL_ENABLE_BUILD_MAP,     ZQ_BOOL_ENABLE_LOCATION,
};

// The older R5 firmware's features, whatever its document says.
constexpr int32_t kOlderR5Supported[] = {
    ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, ZQ_BOOL_ENABLE_3D_UNDISTORT,     ZQ_BOOL_ENABLE_2D_UNDISTORT,
    ZQ_BOOL_ENABLE_2D_TO_DEPTH,     ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, ZQ_BOOL_ENABLE_LASER_BRIGHT,
    ZQ_BOOL_ENABLE_MULTI_MACHINE,   ZQ_BOOL_ENABLE_APD_CALIB,
};

// Overwrites whatever the map holds, so where a call stands in the loading decides whether the
// document can still change the result.
void SetSupport(FuncCapabilityMap& funcs, const int32_t* begin, const int32_t* end, int32_t support) {
    for (const int32_t* id = begin; id != end; ++id) {
        funcs[*id] = support;
    }
}

// The array length is deduced, so a list can grow or shrink without a count to keep in step.
template <size_t N>
void SetSupport(FuncCapabilityMap& funcs, const int32_t (&ids)[N], int32_t support) {
    SetSupport(funcs, ids, ids + N, support);
}

// Tests for presence, not for the value: a feature the document set to 0 stays at 0.
void SetSupportWhenMissing(FuncCapabilityMap& funcs, int32_t id, int32_t support) {
    if (funcs.count(id) == 0) {
        funcs[id] = support;
    }
}

// The first key of the table that the element holds gives its id the
// element's support value; a value out of the int range gives none.
void ReadFuncElement(const Json& element, FuncCapabilityMap& funcs) {
    // A document element that is a plain value or an array has no keys to look up and is passed
    // over, leaving the map unchanged.
    if (!element.is_object()) {
        return;
    }
    // Table order decides, not the order within the element. An element holding both
    // "enable_3d_hflip" and "enable_3d_depth" sets only the depth stream, because that key stands
    // earlier in the table; the flip value is ignored.
    for (const FuncKey& key : kFuncKeys) {
        const auto entry = element.find(key.key);
        if (entry == element.end()) {
            continue;
        }
        // Throws for a string or null, before the map is touched. A number such as 3000000000
        // gives no value, and the default written earlier stays.
        const std::optional<int32_t> support = DocumentInt(*entry);
        if (support) {
            funcs[key.id] = *support;
        }
        // The search ends here even when the value was out of range, so no later key of the same
        // element is tried.
        return;
    }
}

}  // namespace

// Works in three layers, each able to overrule the one before: built-in defaults, the document,
// then the fill-in rules. The int map must already hold the parameter capabilities, since the
// binning rule below depends on what is missing there.
void LoadFuncCapabilities(const std::string& device_name, const std::string& document, bool recent_firmware,
                          int32_t device_type, IntCapabilityMap& ints, FuncCapabilityMap& funcs) {
    // Written before the document is read, so a support value of 0 in the document still wins over
    // these.
    SetSupport(funcs, kAlwaysSupported, kSupported);
    if (!recent_firmware) {
        SetSupport(funcs, kOlderFirmwareSupported, kSupported);
        // The key table has no key for frame synchronisation, so the document cannot change this
        // 0. Because the entry now exists, the rule below that supplies 1 for a missing one leaves
        // it alone.
        funcs[ZQ_BOOL_ENABLE_SYNC_FRAME] = kNotSupported;
        // Only some device types get this default, and the document can still replace it through
        // "enable_raw_stream".
        if (DeviceTypeTraitsOf(device_type).older_firmware_raw_stream) {
            funcs[ZQ_BOOL_ENABLE_GRAY_DATA] = kSupported;
        }
    }

    ForEachCapabilityElement(device_name, document, " : parse func capility jsonfile failed, jsonfile:",
                             [&](const Json& element) { ReadFuncElement(element, funcs); });

    // Colour binning that the parameter document does not describe: range 0
    // to 2, unless this document says 0.
    if (ints.count(ZQ_INT_2D_BINNING_MODE) == 0) {
        // Uses find because indexing would insert a 0, which would then read as the document's
        // refusal. Only an explicit 0 prevents the record; a missing entry does not.
        const auto binning = funcs.find(ZQ_INT_2D_BINNING_MODE);
        if (binning == funcs.end() || binning->second != 0) {
            // In the builder's order this is settable, current 0, maximum 2, minimum 0, support
            // value 1.
            ints[ZQ_INT_2D_BINNING_MODE] = IntRecord(true, 0, 2, 0, 1);
        }
    }
    // Set after the document and without a condition, so these two are readable only on every
    // camera.
    funcs[ZQ_BOOL_CONNECT_STATE] = kReadOnly;
    funcs[ZQ_BOOL_ENABLE_2D_SUPPORT] = kReadOnly;
    SetSupportWhenMissing(funcs, ZQ_BOOL_ENABLE_SYNC_FRAME, kSupported);
    // Unlike the older-firmware list above, this one is applied after the document and overrules
    // it. With "enable_laser_bright" at 0 in the document, such a device still ends with 1.
    if (!recent_firmware && DeviceTypeTraitsOf(device_type).older_firmware_own_features) {
        SetSupport(funcs, kOlderR5Supported, kSupported);
        funcs[ZQ_BOOL_ENABLE_SYNC_FRAME] = kNotSupported;
    }
    // Automatic reconnection has no key in the table, so its value comes from here unless the map
    // already has one. Resending does have a key, and a 0 from the document is kept.
    SetSupportWhenMissing(funcs, ZQ_BOOL_ENABLE_AUTO_RECONNECT, kSupported);
    SetSupportWhenMissing(funcs, ZQ_BOOL_ENABLE_RESEND, kSupported);
}

}  // namespace FQAPI
