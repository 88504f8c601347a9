// The GigE camera's three capability tables, built from the documents the
// camera keeps in its memory: the int and float capability maps (feature id
// to a whole 32-byte record) and the function-capability map (feature id of a
// bool feature, a command and the ids 1025, 1045 and 4010 to a support value).
// Support values: 0 not supported, 1 readable and settable, 2 readable only,
// 3 settable only.
//
// Pure functions over the interface's maps and plain inputs: no camera, no
// socket, no lock (the interface holds its map lock around them).  Document
// errors are logged and end only the reader concerned; nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "include/zq_camera_api.h"

namespace FQAPI {

// The types of the maps InterfaceBase keeps.
using IntCapabilityMap = std::map<int32_t, ZqIntValueInfo>;
using FloatCapabilityMap = std::map<int32_t, ZqFloatValueInfo>;
using FuncCapabilityMap = std::map<int32_t, int32_t>;
// Feature id to value, as the device's parameter cache takes it.
using ParamValueList = std::map<int32_t, uint32_t>;

// A view of one interface's three maps.
struct CapabilityMaps {
    IntCapabilityMap& ints;
    FloatCapabilityMap& floats;
    FuncCapabilityMap& funcs;
};

// A view of the interface's filter document and what the loading keeps of it.
struct FilterDocument {
    std::string& text;         // the filter document, rewritten by the loading
    std::string& filter_func;  // its filter-function text, refreshed
    bool& newer_format;        // the newer filter layout; the loading only ever sets it
};

// What the loading needs of the camera besides its documents.
struct CapabilityCameraFacts {
    std::string device_name;  // the camera tag every log line begins with
    int32_t device_type = 0;
    bool recent_firmware = true;  // IsRecentFirmware of the firmware version text
    bool device_opened = false;
    int32_t colour_encoding = 0;     // the device's colour encoding type
    uint32_t tof_sensor_status = 0;  // non-zero: the ToF sensor reports a fault
    uint32_t rgb_sensor_status = 0;  // non-zero: the colour sensor reports a fault
    std::string algorithm_version;
    std::optional<std::string> library_version;  // the processing library's, none when it is not loaded
};

struct ColourImageShape {
    int32_t channels = 1;
    int32_t element_type = 0;  // 0 8-bit, 2 16-bit
};

struct CapabilityLoadResult {
    ColourImageShape colour;
    // Features withdrawn for a missing or faulty sensor, each with 0, for the
    // device's parameter cache (empty: nothing withdrawn).
    ParamValueList withdrawn;
};

// Replaces the whole record of `id` (creating it): settable = available,
// support value 1 (floats: 2.0 for the frame rates, temperatures and the APD
// voltage, 2004-2006 and 2101-2106).  Note the order: minimum, maximum, current.
void PutIntCapability(IntCapabilityMap& ints, int32_t id, int32_t min, int32_t max, int32_t cur, bool available);
void PutFloatCapability(FloatCapabilityMap& floats, int32_t id, float min, float max, float cur, bool available);

// The whole loading, after every open, reconnect and parameter-group load:
// parameter capabilities, function capabilities, filter parameters, the RGB-D
// alignment fill-in, the colour image shape, the withdrawals for sensor
// faults; logs " InitCapilityList success".  The maps are filled over what
// they hold: entries are replaced or added, never removed.
CapabilityLoadResult LoadCapabilityTables(const CapabilityCameraFacts& camera, const std::string& param_document,
                                          const std::string& func_document, FilterDocument filter, CapabilityMaps maps);

// The parameter-capability document: built-in defaults (and the older
// firmware's), the document's entries, then the fill-in rules.
void LoadParamCapabilities(const std::string& device_name, const std::string& document, bool recent_firmware,
                           IntCapabilityMap& ints, FloatCapabilityMap& floats);

// The function-capability document: defaults, the document's support values,
// then the fill-in rules (one of which writes the int record of 1045).
void LoadFuncCapabilities(const std::string& device_name, const std::string& document, bool recent_firmware,
                          int32_t device_type, IntCapabilityMap& ints, FuncCapabilityMap& funcs);

// The filter format from the two version texts, the filter level and mode,
// the newer format's defaults, and the filter-function text.
void LoadFilterParams(const std::string& algorithm_version, const std::optional<std::string>& library_version,
                      FilterDocument filter, IntCapabilityMap& ints, FloatCapabilityMap& floats);

// True when `version` compares above "1.2.11" as text (byte by byte; on an
// equal prefix the longer text is the greater).
bool IsNewerFilterVersion(const std::string& version);

// The processing library's "GetLibVersion" text; none when the library is
// not loaded, does not export it or returns no text.
std::optional<std::string> ProcessingLibraryVersion();

// From the first '_' of the firmware version text to its end; empty without one.
std::string FirmwareDateText(const std::string& firmware_version);
// False when the version text has no '_' or its date text is below "_231220".
bool IsRecentFirmware(const std::string& firmware_version);

// Encoding type 0: one 16-bit channel; any other: three 8-bit channels.
ColourImageShape ColourShapeOfEncoding(int32_t colour_encoding);
// The readable-only records of 1046 (channels) and 1047 (element type).
void PutColourShapeCapabilities(IntCapabilityMap& ints, ColourImageShape shape);

// Sets the support values of the 3D features (device not open, or a ToF
// fault) and of the colour features (device not open, or a colour fault) to
// 0 and returns those ids, each with 0, for the parameter cache.
ParamValueList WithdrawSensorFeatures(bool device_opened, uint32_t tof_sensor_status, uint32_t rgb_sensor_status,
                                      IntCapabilityMap& ints, FuncCapabilityMap& funcs);

// The record of 1026 after the depth-to-Z switch (3104) changed: data type 3
// with it on, 2 with it off or unknown (`distance_to_z` 0).
void PutDepthDataTypeCapability(IntCapabilityMap& ints, uint32_t distance_to_z);

}  // namespace FQAPI
