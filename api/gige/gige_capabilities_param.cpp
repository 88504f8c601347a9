// The parameter-capability document: one record per int or float feature.
#include <cstddef>
#include <iterator>

#include "api/gige/gige_capabilities.h"
#include "api/gige/gige_capability_documents.h"

namespace FQAPI {

using capability_detail::DocumentFloat;
using capability_detail::DocumentInt;
using capability_detail::ForEachCapabilityElement;
using capability_detail::IntRecord;
using capability_detail::Json;

namespace {

// The numbers are listed as current, maximum, minimum, while PutIntCapability takes minimum,
// maximum, current. PutDefaults reorders them by field name, so new rows must follow the order
// given here.
struct IntDefault {
    int32_t id;
    bool settable;
    int32_t cur, max, min;
};

// The support value is not listed because PutFloatCapability derives it from the id.
struct FloatDefault {
    int32_t id;
    float cur, max, min;  // none of them settable
};

// Written before the document is read, in this order.
constexpr IntDefault kIntDefaults[] = {
    {ZQ_INT_2D_ENCODE_TYPE, false, 0, 4, 0},
    {ZQ_INT_FIRST_EXPOSURE, true, 0, 4095, 0},
    {ZQ_INT_SECOND_EXPOSURE, true, 0, 4095, 0},
    {ZQ_INT_MIN_DEPTH, true, 0, 65535, 0},
    {ZQ_INT_MAX_DEPTH, true, 0, 65535, 0},
    {ZQ_INT_MIN_AMPLITUDE, true, 0, 4095, 0},
    {ZQ_INT_MAX_AMPLITUDE, true, 0, 4095, 0},
    {ZQ_INT_3D_IMAGE_WIDTH, false, 640, 640, 0},
    {ZQ_INT_3D_IMAGE_HEIGHT, false, 480, 480, 0},
    {ZQ_INT_2D_IMAGE_WIDTH, false, 1280, 1280, 0},
    {ZQ_INT_2D_IMAGE_HEIGHT, false, 960, 960, 0},
    {ZQ_INT_TOF_GLOBAL_OFFSET, true, 0, 1000, -100},
    {ZQ_INT_3D_UNDISTORT_SCALE, true, 0, 50, 0},
    {ZQ_INT_ALGORITHM_MODE, true, 0, 3, 0},
    {ZQ_INT_WORK_MODE, true, 0, 1, 0},
    {ZQ_INT_2D_UNDISTORT_SCALE, true, 0, 100, 0},
};

// Each row reads current, maximum, minimum: the first one starts at 0 with a range of -20 to 70.
constexpr FloatDefault kFloatDefaults[] = {
    {ZQ_FLOAT_APD_TEMPERATURE, 0.0f, 70.0f, -20.0f},      {ZQ_FLOAT_APD_VOLTAGE, 0.0f, 220.0f, 60.0f},
    {ZQ_FLOAT_TOF2_TEMPERATURE, 0.0f, 70.0f, -20.0f},     {ZQ_FLOAT_DEVICE_TEMPERATURE, 0.0f, 120.0f, -40.0f},
    {ZQ_FLOAT_SENSOR_TEMPERATURE, 0.0f, 120.0f, -100.0f},
};

// Firmware older than "_231220" does not list these.
constexpr IntDefault kOlderFirmwareDefaults[] = {
    {ZQ_INT_THIRD_EXPOSURE, true, 0, 4095, 0}, {ZQ_INT_LINK_SPEED, false, 1000, 1000, 100},
    {ZQ_INT_TOF_FUSION_AMP, true, 0, 4095, 0}, {ZQ_INT_TOF_PLUSEH, true, 0, 4095, 1},
    {ZQ_INT_TOF_PLUSEL, true, 0, 4095, 1},     {ZQ_INT_RAW_WIDTH, false, 1920, 1920, 0},
    {ZQ_INT_RAW_HEIGHT, false, 5760, 5760, 0},
};

// `is_float` selects the map the record goes into, so it has to agree with the kind of id. Rows
// that leave it out are int features; only the two temperature keys set it.
struct ParamKey {
    const char* key;
    int32_t id;
    bool is_float = false;
};

// Tried in this order on every element; the first key the element holds
// decides.  Several keys share an id (the software and hardware trigger keys).
const ParamKey kParamKeys[] = {
    {"first_exposure", ZQ_INT_FIRST_EXPOSURE},
    {"second_exposure", ZQ_INT_SECOND_EXPOSURE},
    {"third_exposure", ZQ_INT_THIRD_EXPOSURE},
    {"tof_gain", ZQ_INT_GAIN},
    {"tof_depth", ZQ_INT_MIN_DEPTH},
    {"tof_amp", ZQ_INT_MIN_AMPLITUDE},
    {"tof_binning_mode", ZQ_INT_3D_BINNING_MODE},
    {"rgb_binning_mode", ZQ_INT_2D_BINNING_MODE},
    {"tof_amp_intensity", ZQ_INT_3D_AMPLITUDE_INTENSITY},
    {"depth_data_type", ZQ_INT_3D_DEPTH_DATA_TYPE},
    {"amp_data_type", ZQ_INT_3D_AMPLITUDE_DATA_TYPE},
    {"tof_amp_channel", ZQ_INT_3D_AMPLITUDE_CHANNEL},
    {"tof_width", ZQ_INT_3D_IMAGE_WIDTH},
    {"tof_height", ZQ_INT_3D_IMAGE_HEIGHT},
    {"rgb_encode_type", ZQ_INT_2D_ENCODE_TYPE},
    {"rgb_auto_exposure_level", ZQ_INT_2D_AUTO_EXPOSURE_LEVEL},
    {"rgb_width", ZQ_INT_2D_IMAGE_WIDTH},
    {"rgb_height", ZQ_INT_2D_IMAGE_HEIGHT},
    {"rgb_exposure", ZQ_INT_2D_MANUAL_EXPOSURE},
    {"rgb_gain", ZQ_INT_2D_MANUAL_GAIN},
    {"rgb_data_type", ZQ_INT_2D_IMAGE_DATA_TYPE},
    {"rgb_channel", ZQ_INT_2D_IMAGE_CHANNEL},
    {"raw_data_type", ZQ_INT_RAW_DATA_TYPE},
    {"work_mode", ZQ_INT_WORK_MODE},
    {"algor_mode", ZQ_INT_ALGORITHM_MODE},
    {"reloc_debug_mode", ZQ_INI_RELOC_DEBUG_MODE},
    {"modbus_addr", ZQ_INT_MODBUS_ADDR},
    {"link_speed", ZQ_INT_LINK_SPEED},
    {"tof_globaloffset", ZQ_INT_TOF_GLOBAL_OFFSET},
    {"tof_matrixscale", ZQ_INT_3D_UNDISTORT_SCALE},
    {"rgb_matrixscale", ZQ_INT_2D_UNDISTORT_SCALE},
    {"calculate_down", ZQ_INT_CALCULATE_UP},
    {"can_baud_rate", ZQ_INT_CAN_BAUD_RATE},
    {"can_node_id", ZQ_INT_CAN_NODE_ID},
    {"can_protocol_type", ZQ_INT_CAN_PROTOCOL_TYPE},
    {"pyramid_binning_level", ZQ_INT_FILTER_DETECT_LOW_SIGNAL},
    {"rgbd_align", ZQ_INT_RGBD_ALIGN_MODE},
    {"custom_param_group", ZQ_INT_SAVE_PARAMS_GROUP},
    {"max_3d_auto_exposure", ZQ_INT_3D_AUTO_EXPOSURE_MAX},
    {"min_3d_auto_exposure", ZQ_INT_3D_AUTO_EXPOSURE_MIN},
    {"tof_firstfreq", ZQ_INT_FIRST_FREQ},
    {"tof_secondfreq", ZQ_INT_SECOND_FREQ},
    {"tof_thirdfreq", ZQ_INT_THIRD_FREQ},
    {"tof_fusionamp", ZQ_INT_TOF_FUSION_AMP},
    {"tof_pluseh", ZQ_INT_TOF_PLUSEH},
    {"tof_plusel", ZQ_INT_TOF_PLUSEL},
    {"raw_width", ZQ_INT_RAW_WIDTH},
    {"raw_height", ZQ_INT_RAW_HEIGHT},
    {"3d_exposure_level", ZQ_INT_3D_AUTO_EXPOSURE_LEVEL},
    {"trigger_mode", ZQ_INT_TRIGGER_MODE},
    {"software_trigger_time", ZQ_INT_TRIGGER_DELAY_TIME},
    {"software_trigger_period", ZQ_INT_TRIGGER_MIN_PERIOD_TIME},
    {"software_trigger_frame_num", ZQ_INT_TRIGGER_FRAME_COUNT},
    {"hard_trigger_filter_time", ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME},
    {"hard_trigger_min_period", ZQ_INT_TRIGGER_MIN_PERIOD_TIME},
    {"hard_trigger_time", ZQ_INT_TRIGGER_DELAY_TIME},
    {"hard_trigger_frame_num", ZQ_INT_TRIGGER_FRAME_COUNT},
    {"io_out_mode", ZQ_INT_IO_WORK_MODE},
    {"io_out_userctrl_mode", ZQ_INT_IO_OUTPUT_STATE},
    {"lvds_delay_time", ZQ_INT_LVDS_DELAY_TIME},
    {"gvsp_packet_size", ZQ_INT_GVSP_PACKET_SIZE},
    {"heart_time", ZQ_INT_HEART_TIME},
    {"tof_fps", ZQ_INT_TOF_FPS},
    {"rgb_fps", ZQ_INT_RGB_FPS},
    {"cam_temperature", ZQ_FLOAT_DEVICE_TEMPERATURE, true},
    {"sensor_temperature", ZQ_FLOAT_SENSOR_TEMPERATURE, true},
    {"tof_freqmode", ZQ_INT_TOF_FREQMODE},
    {"3d_freq_mode", ZQ_INT_3D_FREQ_MODE},
    {"tof_roi_mode", ZQ_INT_ROI_MODE},
    {"tof_roi_index", ZQ_INT_TOF_ROI_INDEX},
    {"tof_depth_mode", ZQ_INT_DEPTH_MODE},
    {"tof_data_mode", ZQ_INT_TOF_DATA_MODE},
    {"dtof_width", ZQ_INT_DTOF_IMAGE_WIDTH},
    {"dtof_height", ZQ_INT_DTOF_IMAGE_HEIGHT},
    {"tof2_firstfreq", ZQ_INT_TOF2_FIRST_FREQ},
    {"tof2_secondfreq", ZQ_INT_TOF2_SECOND_FREQ},
    {"tof2_thirdfreq", ZQ_INT_TOF2_THIRD_FREQ},
    {"to1_freq2_first_exposure", ZQ_INT_SECOND_FREQ_HIGH_EXPOSURE},
    {"to1_freq2_second_exposure", ZQ_INT_SECOND_FREQ_LOW_EXPOSURE},
    {"to1_freq2_third_exposure", ZQ_INT_SECOND_FREQ_MID_EXPOSURE},
    {"to1_freq3_first_exposure", ZQ_INT_THIRD_FREQ_HIGH_EXPOSURE},
    {"to1_freq3_second_exposure", ZQ_INT_THIRD_FREQ_LOW_EXPOSURE},
    {"to1_freq3_third_exposure", ZQ_INT_THIRD_FREQ_MID_EXPOSURE},
    {"tof2_freq1_first_exposure", ZQ_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE},
    {"tof2_freq1_second_exposure", ZQ_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE},
    {"tof2_freq1_third_exposure", ZQ_INT_TOF2_FIRST_FREQ_MID_EXPOSURE},
    {"tof2_freq2_first_exposure", ZQ_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE},
    {"tof2_freq2_second_exposure", ZQ_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE},
    {"tof2_freq2_third_exposure", ZQ_INT_TOF2_SECOND_FREQ_MID_EXPOSURE},
    {"tof2_freq3_first_exposure", ZQ_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE},
    {"tof2_freq3_second_exposure", ZQ_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE},
    {"tof2_freq3_third_exposure", ZQ_INT_TOF2_THIRD_FREQ_MID_EXPOSURE},
    {"tof_calib_mode", ZQ_INT_TOF_CALIB_MODE},
};
// A row added to or lost from the table stops the build until this number is changed too.
static_assert(sizeof(kParamKeys) / sizeof(kParamKeys[0]) == 93, "the camera's 93 parameter keys");

// The exposure groups of the further frequencies and the second sensor:
// the first takes the first exposure's record, the other two the first's.
constexpr int32_t kExposureGroups[][3] = {
    {ZQ_INT_SECOND_FREQ_HIGH_EXPOSURE, ZQ_INT_SECOND_FREQ_LOW_EXPOSURE, ZQ_INT_SECOND_FREQ_MID_EXPOSURE},
    {ZQ_INT_THIRD_FREQ_HIGH_EXPOSURE, ZQ_INT_THIRD_FREQ_LOW_EXPOSURE, ZQ_INT_THIRD_FREQ_MID_EXPOSURE},
    {ZQ_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE, ZQ_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE, ZQ_INT_TOF2_FIRST_FREQ_MID_EXPOSURE},
    {ZQ_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE, ZQ_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE, ZQ_INT_TOF2_SECOND_FREQ_MID_EXPOSURE},
    {ZQ_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE, ZQ_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE, ZQ_INT_TOF2_THIRD_FREQ_MID_EXPOSURE},
};

// Frequencies a camera may not list: they take the first frequency's range from 0.
constexpr int32_t kFrequencyFillIns[] = {
    ZQ_INT_SECOND_FREQ,     ZQ_INT_THIRD_FREQ,      ZQ_INT_TOF2_FIRST_FREQ, ZQ_INT_TOF2_SECOND_FREQ,
    ZQ_INT_TOF2_THIRD_FREQ, ZQ_INT_TOF1_REAL_FREQ1, ZQ_INT_TOF1_REAL_FREQ2, ZQ_INT_TOF1_REAL_FREQ3,
    ZQ_INT_TOF2_REAL_FREQ1, ZQ_INT_TOF2_REAL_FREQ2, ZQ_INT_TOF2_REAL_FREQ3,
};

// Image data types and channels the frame pipeline depends on: a missing,
// unsupported or write-only record gets the default, and a current value
// below the floor is raised.
struct ImageFormatDefault {
    // The two steps are independent: the default replaces an unusable record, and the floor
    // corrects the current value of a record that was kept.
    int32_t id;
    int32_t cur, max, min;  // not settable, support value 1
    // For the colour channels the floor is 1 and the replacement 3, so a current value of 0
    // becomes 3. The data types have floor 0, so there only a negative value is raised.
    int32_t floor, raised_to;
};

constexpr ImageFormatDefault kImageFormatDefaults[] = {
    {ZQ_INT_3D_DEPTH_DATA_TYPE, 2, 5, 0, 0, 2},   {ZQ_INT_3D_AMPLITUDE_DATA_TYPE, 2, 5, 0, 0, 2},
    {ZQ_INT_3D_AMPLITUDE_CHANNEL, 1, 3, 1, 1, 1}, {ZQ_INT_2D_IMAGE_CHANNEL, 3, 3, 1, 1, 3},
    {ZQ_INT_2D_IMAGE_DATA_TYPE, 0, 5, 0, 0, 0},   {ZQ_INT_RAW_DATA_TYPE, 2, 5, 0, 0, 2},
};

// The second sensor's frequencies take the first sensor's records whole.
constexpr int32_t kSecondSensorFrequencies[][2] = {
    {ZQ_INT_FIRST_FREQ, ZQ_INT_TOF2_FIRST_FREQ},
    {ZQ_INT_SECOND_FREQ, ZQ_INT_TOF2_SECOND_FREQ},
    {ZQ_INT_THIRD_FREQ, ZQ_INT_TOF2_THIRD_FREQ},
};

// Image offsets span their image's width or height.
constexpr int32_t kImageOffsets[][2] = {
    {ZQ_INT_3D_IMAGE_OFFSET_X, ZQ_INT_3D_IMAGE_WIDTH},
    {ZQ_INT_3D_IMAGE_OFFSET_Y, ZQ_INT_3D_IMAGE_HEIGHT},
    {ZQ_INT_2D_IMAGE_OFFSET_X, ZQ_INT_2D_IMAGE_WIDTH},
    {ZQ_INT_2D_IMAGE_OFFSET_Y, ZQ_INT_2D_IMAGE_HEIGHT},
};

// Used as the maximum frame rate when the int map has no frame rate feature for either sensor.
constexpr float kDefaultFrameRate = 30.0f;
constexpr int32_t kDepthFrameRates[] = {ZQ_FLOAT_3D_DEPTH_FPS, ZQ_FLOAT_3D_AMPLITUDE_FPS};
// The raw and dToF rates are grouped with colour, so they take their maximum from the colour frame
// rate.
constexpr int32_t kColourFrameRates[] = {ZQ_FLOAT_2D_IMAGE_FPS, ZQ_FLOAT_RAW_FPS, ZQ_FLOAT_DTOF_FPS};

// Presence alone counts: a record with support value 0 is still present, so the fill-in rules do
// not replace it.
bool Has(const IntCapabilityMap& ints, int32_t id) { return ints.count(id) != 0; }

// Replaces whole records, so for these ids every load starts again from the built-in values.
void PutDefaults(const IntDefault* begin, const IntDefault* end, IntCapabilityMap& ints) {
    for (const IntDefault* entry = begin; entry != end; ++entry) {
        PutIntCapability(ints, entry->id, entry->min, entry->max, entry->cur, entry->settable);
    }
}

// A member "min", "max" or "support" of an entry; missing or out of range counts as 0.
int32_t IntMember(const Json& entry, const char* name) {
    // An entry without "support" therefore reads as not supported. A member of the wrong type,
    // such as a string, is not turned into 0 but throws from DocumentInt.
    const auto member = entry.find(name);
    return member == entry.end() ? 0 : DocumentInt(*member).value_or(0);
}

float FloatMember(const Json& entry, const char* name) {
    const auto member = entry.find(name);
    return member == entry.end() ? 0.0f : DocumentFloat(*member).value_or(0.0f);
}

// Only the two values that include setting count; 0, 2 and any number outside the known codes give
// a feature that is not settable.
bool SettableBySupport(int32_t support) { return support == 1 || support == 3; }

// The record of one document entry; an entry that is not an object gives an
// all-zero record (support value 0).
ZqIntValueInfo IntEntryRecord(const Json& entry) {
    if (!entry.is_object()) {
        return ZqIntValueInfo{};
    }
    const int32_t max = IntMember(entry, "max");
    const int32_t min = IntMember(entry, "min");
    const int32_t support = IntMember(entry, "support");
    return IntRecord(SettableBySupport(support), 0, max, min, support);
}

// Here the support value comes from the document and is stored as a float, instead of being
// derived from the id as in PutFloatCapability.
ZqFloatValueInfo FloatEntryRecord(const Json& entry) {
    if (!entry.is_object()) {
        return ZqFloatValueInfo{};
    }
    const float max = FloatMember(entry, "max");
    const float min = FloatMember(entry, "min");
    const int32_t support = IntMember(entry, "support");
    return capability_detail::FloatRecord(SettableBySupport(support), 0.0f, max, min, static_cast<float>(support));
}

// The entry reader: false when the element does not hold the key; otherwise
// the key's id gets the entry's record (built whole before anything changes).
bool ReadParamEntry(const Json& element, const ParamKey& key, IntCapabilityMap& ints, FloatCapabilityMap& floats) {
    // Returning false lets the caller try the next key; for an element that is not an object every
    // key fails and nothing is stored.
    if (!element.is_object()) {
        return false;
    }
    const auto entry = element.find(key.key);
    if (entry == element.end()) {
        return false;
    }
    // The right side of the assignment is evaluated before the map is indexed, so an entry of the
    // wrong type throws without leaving an empty record behind.
    if (key.is_float) {
        floats[key.id] = FloatEntryRecord(*entry);
    } else {
        ints[key.id] = IntEntryRecord(*entry);
    }
    // True means the key was found, even if its entry gave only a zero record, and ends the search
    // for this element.
    return true;
}

// The source must exist whenever the target is missing, because at() throws otherwise. The
// exposure rules meet this by checking the first exposure and by filling each group's first member
// before the other two.
void CopyWhenMissing(IntCapabilityMap& ints, int32_t to, int32_t from) {
    if (!Has(ints, to)) {
        const ZqIntValueInfo copy = ints.at(from);
        ints[to] = copy;
    }
}

// The opposite of CopyWhenMissing: an existing target is overwritten, and a missing source leaves
// it unchanged.
void ReplaceWhenPresent(IntCapabilityMap& ints, int32_t to, int32_t from) {
    const auto source = ints.find(from);
    if (source != ints.end()) {
        const ZqIntValueInfo copy = source->second;
        ints[to] = copy;
    }
}

// A missing record counts as maximum 0, which gives the derived offset the range 0 to 0.
int32_t MaximumOf(const IntCapabilityMap& ints, int32_t id) {
    const auto found = ints.find(id);
    return found == ints.end() ? 0 : found->second.max_value;
}

// These records describe only the range, with current value 0. PutFloatCapability gives them
// support value 2 through their ids.
void PutFrameRates(FloatCapabilityMap& floats, const int32_t* begin, const int32_t* end, float max) {
    for (const int32_t* id = begin; id != end; ++id) {
        PutFloatCapability(floats, *id, 0.0f, max, 0.0f, false);
    }
}

// The fill-in rules: entries derived from present ones, always after the document.
void ApplyParamFillIns(IntCapabilityMap& ints, FloatCapabilityMap& floats) {
    if (Has(ints, ZQ_INT_FIRST_EXPOSURE)) {
        CopyWhenMissing(ints, ZQ_INT_SECOND_EXPOSURE, ZQ_INT_FIRST_EXPOSURE);
        CopyWhenMissing(ints, ZQ_INT_THIRD_EXPOSURE, ZQ_INT_FIRST_EXPOSURE);
        for (const auto& group : kExposureGroups) {
            // The group's first member is settled before the other two copy it. If the document
            // gives only "to1_freq2_first_exposure" with maximum 2000, the low and mid exposures
            // of that group get 2000 as well, not the maximum of the plain first exposure.
            CopyWhenMissing(ints, group[0], ZQ_INT_FIRST_EXPOSURE);
            CopyWhenMissing(ints, group[1], group[0]);
            CopyWhenMissing(ints, group[2], group[0]);
        }
    }

    const auto first_freq = ints.find(ZQ_INT_FIRST_FREQ);
    if (first_freq != ints.end()) {
        // A copy is changed, so the first frequency keeps its own minimum: a range of 10 to 100
        // there becomes 0 to 100 for the frequencies filled in.
        ZqIntValueInfo from_zero = first_freq->second;
        from_zero.min_value = 0;
        for (const int32_t id : kFrequencyFillIns) {
            if (!Has(ints, id)) {
                ints[id] = from_zero;
            }
        }
    }

    // The key table has an entry for the group to save but none for the group to load, so loading
    // takes over the range of saving.
    ReplaceWhenPresent(ints, ZQ_INT_LOAD_PARAMS_GROUP, ZQ_INT_SAVE_PARAMS_GROUP);

    for (const ImageFormatDefault& format : kImageFormatDefaults) {
        // Indexing creates missing records on purpose, so the test below treats a missing feature
        // and an unsupported one alike.
        ZqIntValueInfo& record = ints[format.id];  // a missing id reads as support value 0
        // Support value 3 is included because such a feature cannot be read back, while 1 and 2
        // keep the document's record.
        if (record.ext_value == 0 || record.ext_value == 3) {
            record = IntRecord(false, format.cur, format.max, format.min, 1);
        }
        // Records read from the document have current value 0, so a supported "rgb_channel" entry
        // is raised to 3 here and "tof_amp_channel" to 1.
        if (record.cur_value < format.floor) {
            record.cur_value = format.raised_to;
        }
    }

    // One document entry describes both features of a pair.
    ReplaceWhenPresent(ints, ZQ_INT_MAX_AMPLITUDE, ZQ_INT_MIN_AMPLITUDE);
    // The keys "tof_depth" and "tof_amp" write only the minimum's id. With a "tof_depth" maximum
    // of 5000, the maximum depth gets the limit 5000 too, in place of its built-in 65535.
    ReplaceWhenPresent(ints, ZQ_INT_MAX_DEPTH, ZQ_INT_MIN_DEPTH);

    // Runs after the frequency fill-in, so a second or third frequency derived there is passed on
    // as well. It replaces what the document gave under the "tof2_" frequency keys, and the first
    // frequency is copied with its own minimum, not the 0 used above.
    for (const auto& pair : kSecondSensorFrequencies) {
        ReplaceWhenPresent(ints, pair[1], pair[0]);
    }

    // Needs the final image sizes, so it follows the document: a width with maximum 640 gives an X
    // offset from 0 to 640. The offsets are rewritten on every load.
    for (const auto& offset : kImageOffsets) {
        PutIntCapability(ints, offset[0], 0, MaximumOf(ints, offset[1]), 0, false);
    }

    if (!Has(ints, ZQ_INT_LVDS_DELAY_TIME)) {
        PutIntCapability(ints, ZQ_INT_LVDS_DELAY_TIME, 0, 4000, 0, true);
    }

    // The variable is carried from the depth sensor to the colour sensor. With a ToF maximum of 15
    // and no colour frame rate, both groups get 15; with a colour maximum of 25 the depth rates
    // keep 15 and the others get 25. With neither present, all get 30.
    float frame_rate = kDefaultFrameRate;
    if (Has(ints, ZQ_INT_TOF_FPS)) {
        frame_rate = static_cast<float>(ints.at(ZQ_INT_TOF_FPS).max_value);
    }
    PutFrameRates(floats, std::begin(kDepthFrameRates), std::end(kDepthFrameRates), frame_rate);
    if (Has(ints, ZQ_INT_RGB_FPS)) {
        frame_rate = static_cast<float>(ints.at(ZQ_INT_RGB_FPS).max_value);
    }
    PutFrameRates(floats, std::begin(kColourFrameRates), std::end(kColourFrameRates), frame_rate);
}

}  // namespace

// Like the function loader it layers defaults, document and derived entries. Ids without a
// built-in default keep a record from an earlier load when the new document does not mention them.
void LoadParamCapabilities(const std::string& device_name, const std::string& document, bool recent_firmware,
                           IntCapabilityMap& ints, FloatCapabilityMap& floats) {
    PutDefaults(std::begin(kIntDefaults), std::end(kIntDefaults), ints);
    for (const FloatDefault& entry : kFloatDefaults) {
        PutFloatCapability(floats, entry.id, entry.min, entry.max, entry.cur, false);
    }
    // The additions for older firmware also come before the document, so an entry the firmware
    // does list takes precedence.
    if (!recent_firmware) {
        PutDefaults(std::begin(kOlderFirmwareDefaults), std::end(kOlderFirmwareDefaults), ints);
    }

    ForEachCapabilityElement(device_name, document,
                             " : parse capility jsonfile failed, jsonfile:", [&](const Json& element) {
                                 // Each element is taken to describe one feature. The loop stops
                                 // at the first key found, so an element holding both "tof_width"
                                 // and "tof_height" sets only the width, which comes first in the
                                 // table.
                                 for (const ParamKey& key : kParamKeys) {
                                     if (ReadParamEntry(element, key, ints, floats)) {
                                         break;
                                     }
                                 }
                             });

    // Has to stay behind the document: run earlier, the rules would derive ranges from the
    // defaults and treat features the document describes as missing.
    ApplyParamFillIns(ints, floats);
}

}  // namespace FQAPI
