#include "api/gige/memory_documents.h"

#include <algorithm>
#include <cstring>

#include "api/common/config.h"

namespace FQAPI {

namespace {

constexpr int kMostValues = 9;  // what the reader takes of one array

// The values under `key` into `out` from place 0; their count (`count`
// unchanged when the key is missing).
void ReadInto(std::string& document, const char* key, float* out, int& count) {
    Config::GetInstance()->GetIntrJsonValue(document, key, out, count);
}

// Rotation into places 0-8 as read, the first three translation values
// into 9-11 (zeros for what the document lacks).
void ReadExtrinsics(std::string& document, const char* rotation_key, const char* translation_key,
                    float (&extrinsics)[12]) {
    int count = 0;
    ReadInto(document, rotation_key, extrinsics, count);
    float translation[kMostValues] = {};
    count = 0;
    ReadInto(document, translation_key, translation, count);
    std::copy(translation, translation + 3, extrinsics + 9);
}

}  // namespace

std::string DocumentWindowText(const char* block, size_t size) { return std::string(block, strnlen(block, size)); }

int DocumentFileType(uint32_t addr, bool read) {
    switch (addr) {
        case kFilterDocumentAddr:
            return 20;
        case kAlgorithmParamsAddr:
            return 21;
        case kParamCapabilityAddr:
            return read ? 22 : 0;
        case kFuncCapabilityAddr:
            return read ? 23 : 0;
        default:
            return 0;
    }
}

void ApplyCalibrationDocument(std::string& document, CalibrationArrays arrays) {
    int count = 0;
    ReadInto(document, "Intr_TOF", arrays.tof_intrinsics, count);
    ReadInto(document, "Intr_RGB", arrays.rgb_intrinsics, count);
    ReadExtrinsics(document, "RDtoRGB", "TDtoRGB", arrays.rgb_extrinsics);
    ReadExtrinsics(document, "RDtoVirtualTOF", "TDtoVirtualTOF", arrays.virtual_extrinsics);

    // The colour coefficients follow the ToF ones: from place m, m being the
    // colour count, or without colour coefficients the ToF count (and zeros).
    int tof_count = 0;
    ReadInto(document, "distCoeffs_TOF", arrays.distortion, tof_count);
    float colour[10] = {};  // room for places 0-9 whatever m is
    int from = tof_count;
    ReadInto(document, "distCoeffs_RGB", colour, from);
    for (int place = from; place < 10; ++place) {
        arrays.distortion[place] = colour[place - from];
    }
}

}  // namespace FQAPI
