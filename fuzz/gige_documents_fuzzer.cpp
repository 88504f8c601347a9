// libFuzzer entry for the GigE camera's documents and the capability tables
// built from them.  An input is two bytes of camera facts, then the
// documents, each ended by the byte 0x1E: the parameter capabilities, the
// function capabilities, the filter parameters, a sensor's calibration, the
// algorithm version text and the processing library's version text (none:
// the library is not loaded).
//
//   byte 0: bit 0 recent firmware, bit 1 device open, bit 2 a ToF fault,
//           bit 3 a colour fault, bits 4-5 the colour encoding, bit 6 the
//           documents read through memory (the window's bytes up to the
//           first zero, at most 3072 of them) instead of fetched as files
//           (kept whole), bit 7 a library version text follows
//   byte 1: the device type (one of kTypes) and the depth-to-Z switch
//
// The tables are then read and edited as the interface does: the depth data
// type record, a filter setting written into the camera's filter document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/common/common_json.h"
#include "api/gige/gige_capabilities.h"
#include "api/gige/memory_documents.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr int32_t kTypes[] = {1001, 1003, 1005, 2002, 2101, 4002, 6001, 1002};
constexpr uint8_t kEnd = 0x1E;

std::string Document(zqfuzz::FuzzInput& in, bool through_memory) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    in.Piece(kEnd, bytes, size);
    const char* text = reinterpret_cast<const char*>(bytes);
    if (through_memory) {
        return FQAPI::DocumentWindowText(text, size < FQAPI::kDocumentWindowBytes ? size : FQAPI::kDocumentWindowBytes);
    }
    return std::string(text, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zqfuzz::FuzzInput in(data, size);
    const uint8_t facts_bits = in.Byte();
    const uint8_t type_bits = in.Byte();
    const bool memory = (facts_bits & 0x40) != 0;

    FQAPI::CapabilityCameraFacts facts;
    facts.device_name = "camera_fuzz_10.0.0.5_3956";
    facts.device_type = kTypes[type_bits & 7];
    facts.recent_firmware = (facts_bits & 1) != 0;
    facts.device_opened = (facts_bits & 2) != 0;
    facts.tof_sensor_status = (facts_bits & 4) != 0 ? 1 : 0;
    facts.rgb_sensor_status = (facts_bits & 8) != 0 ? 1 : 0;
    facts.colour_encoding = (facts_bits >> 4) & 3;

    const std::string param = Document(in, memory);
    const std::string func = Document(in, memory);
    std::string filter_text = Document(in, memory);
    std::string calibration = Document(in, memory);
    facts.algorithm_version = Document(in, memory);
    if ((facts_bits & 0x80) != 0) {
        facts.library_version = Document(in, memory);
    }

    FQAPI::IntCapabilityMap ints;
    FQAPI::FloatCapabilityMap floats;
    FQAPI::FuncCapabilityMap funcs;
    std::string filter_func;
    bool newer_format = false;
    const FQAPI::CapabilityLoadResult result =
        FQAPI::LoadCapabilityTables(facts, param, func, FQAPI::FilterDocument{filter_text, filter_func, newer_format},
                                    FQAPI::CapabilityMaps{ints, floats, funcs});
    (void)result;
    FQAPI::PutDepthDataTypeCapability(ints, (type_bits >> 3) & 1);

    // What a feature write does to the camera's filter document.
    std::string key = "filter_level";
    int level = 0;
    if (FQAPI::GetFilterJsonValue<int>(filter_text, key, level) == ZQ_SUCCESS) {
        level = level + 1;
        (void)FQAPI::SetFilterJsonValue<int>(filter_text, key, level, false);
    }
    std::string func_key = "filter_func";
    std::string rest;
    (void)FQAPI::OperateFilterStringValue(filter_text, func_key, rest, true, newer_format);

    // A sensor's calibration document, as the device record keeps it.
    float tof[9] = {};
    float rgb[9] = {};
    float rgb_extrinsics[12] = {};
    float virtual_extrinsics[12] = {};
    float distortion[10] = {};
    FQAPI::ApplyCalibrationDocument(calibration, {tof, rgb, rgb_extrinsics, virtual_extrinsics, distortion});
    bool unified = false;
    (void)FQAPI::findJsonValueByKey<bool>(calibration, "unified_depth", &unified, false);
    return 0;
}
