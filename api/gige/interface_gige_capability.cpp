// The GigE interface's three capability tables: loaded from the camera's
// documents by the pure builders of gige_capabilities.h, under the one
// capability lock, which every read and write of a map takes too, each for
// the map access alone (a parameter-group load reloads the tables after its
// write has let the lock go).
#include <map>
#include <string>
#include <utility>

#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

using CapabilityLock = MutexLock;

}  // namespace

// Facts about the camera are gathered before the capability lock is taken, so the lock covers only
// the table building and the storing of its results. With no device it returns at once and leaves
// the tables as they were. The filter document is taken by value because its text is moved into
// the working copy below.
void InterfaceGige::InitCapilityList(std::string filter_document) {
    if (!device_) {
        return;
    }
    // The shared pointer is kept for the whole call: info refers into the record, which must not
    // be released while the facts are copied.
    const std::shared_ptr<const DeviceInfo> record = device_->device_info();
    const DeviceInfo& info = *record;
    CapabilityCameraFacts facts;
    facts.device_name = DeviceName();
    facts.device_type = info.device_type;
    facts.recent_firmware = recent_firmware_.load();
    facts.device_opened = device_->is_opened();
    facts.colour_encoding = static_cast<int32_t>(info.rgb_enc_type);
    facts.tof_sensor_status = static_cast<uint32_t>(info.tofsensor_status);
    facts.rgb_sensor_status = static_cast<uint32_t>(info.rgbsensor_status);
    facts.algorithm_version = info.algorithm_version;
    facts.library_version = ProcessingLibraryVersion();

    CapabilityLoadResult result;
    {
        CapabilityLock lock(capability_mutex_);
        // The filter texts are loaded in copies: what GetStringValue handed
        // out stays put unless the loading changed it.
        std::string filter_text = std::move(filter_document);
        std::string filter_func = filter_func_text_;
        result = LoadCapabilityTables(facts, param_capability_json_, func_capability_json_,
                                      FilterDocument{filter_text, filter_func, filter_format_flag_},
                                      CapabilityMaps{int_capability_, float_capability_, bool_cmd_support_});
        // Both texts are stored while the lock is still held, so FilterText cannot see a new table
        // set beside an old filter text.
        ReplaceIfChanged(json_conf_, std::move(filter_text));
        ReplaceIfChanged(filter_func_text_, std::move(filter_func));
        // SetCapability stores the same two values again after a write of ZQ_INT_2D_ENCODE_TYPE.
        colour_channels_.store(result.colour.channels);
        colour_element_type_.store(result.colour.element_type);
        // With nothing withdrawn, the device keeps the parameter list it already has; an empty map
        // is not sent.
        if (!result.withdrawn.empty()) {
            device_->set_param_list(std::map<int, unsigned int>(result.withdrawn.begin(), result.withdrawn.end()));
        }
    }
}

// Reloads the integer and float tables from the parameter document already held; the bool and
// command table is not passed and stays as it is.
void InterfaceGige::InitParamCapbility() {
    CapabilityLock lock(capability_mutex_);
    LoadParamCapabilities(DeviceName(), param_capability_json_, recent_firmware_.load(), int_capability_,
                          float_capability_);
}

// Counterpart for the function document, which feeds the integer table as well as the bool and
// command table. The device type comes from the interface's own member, so no device is needed.
void InterfaceGige::InitFuncCapbility() {
    CapabilityLock lock(capability_mutex_);
    LoadFuncCapabilities(DeviceName(), func_capability_json_, recent_firmware_.load(), device_type_, int_capability_,
                         bool_cmd_support_);
}

// Starts from the filter texts already stored, where InitCapilityList is handed a new document.
// Without a device the algorithm version is passed as an empty string.
void InterfaceGige::InitFilterParams() {
    const std::string algorithm_version = device_ ? device_->device_info()->algorithm_version : std::string();
    const std::optional<std::string> library_version = ProcessingLibraryVersion();
    // The filter lock is taken before the capability lock. Code that needs both has to keep this
    // order, or two threads can block each other.
    MutexLock filter(filter_mutex_);
    CapabilityLock lock(capability_mutex_);
    std::string filter_text = json_conf_;
    std::string filter_func = filter_func_text_;
    LoadFilterParams(algorithm_version, library_version, FilterDocument{filter_text, filter_func, filter_format_flag_},
                     int_capability_, float_capability_);
    ReplaceIfChanged(json_conf_, std::move(filter_text));
    ReplaceIfChanged(filter_func_text_, std::move(filter_func));
}

// The lock lasts for one entry only, so two calls in a row are not one atomic change and a reader
// may copy the map between them.
void InterfaceGige::put_int_capability(int id, int min, int max, int cur, bool available) {
    CapabilityLock lock(capability_mutex_);
    PutIntCapability(int_capability_, id, min, max, cur, available);
}

void InterfaceGige::put_float_capability(int id, float min, float max, float cur, bool available) {
    CapabilityLock lock(capability_mutex_);
    PutFloatCapability(float_capability_, id, min, max, cur, available);
}

// Rebuilds the depth data type entry from the distance-to-Z switch. SetCapability calls it after
// writing that switch, so the entry follows the new setting.
ZQ_STATE InterfaceGige::UpdateDepthDataTypeCapability() {
    unsigned int distance_to_z = 0;
    if (!device_ || !device_->get_one_param(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, distance_to_z, true)) {
        // A missing device or a failed read counts as switched off, and the entry is still
        // written.
        distance_to_z = 0;
    }
    // Taken only after the device has answered, so readers of the maps do not wait for that read.
    CapabilityLock lock(capability_mutex_);
    PutDepthDataTypeCapability(int_capability_, distance_to_z);
    return ZQ_SUCCESS;
}

// Returns a copy made while the lock is held. The caller can walk it without locking, but later
// loads do not show in it.
IntCapabilityMap InterfaceGige::IntCapabilities() {
    CapabilityLock lock(capability_mutex_);
    return int_capability_;
}

FloatCapabilityMap InterfaceGige::FloatCapabilities() {
    CapabilityLock lock(capability_mutex_);
    return float_capability_;
}

FuncCapabilityMap InterfaceGige::FuncCapabilities() {
    CapabilityLock lock(capability_mutex_);
    return bool_cmd_support_;
}

std::string InterfaceGige::ParamCapabilityText() {
    CapabilityLock lock(capability_mutex_);
    return param_capability_json_;
}

std::string InterfaceGige::FuncCapabilityText() {
    CapabilityLock lock(capability_mutex_);
    return func_capability_json_;
}

// The result is a copy, so a later ReplaceIfChanged on the stored text does not touch what the
// caller holds.
std::string InterfaceGige::FilterText() {
    CapabilityLock lock(capability_mutex_);
    return json_conf_;
}

}  // namespace FQAPI
