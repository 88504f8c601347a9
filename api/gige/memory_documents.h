// The documents a GigE camera keeps in windows of its device memory (filter
// and algorithm parameters, the two capability documents, the calibration
// document of each sensor, version texts), and the calibration document's
// arrays.  Pure: no camera, no socket, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FQAPI {

// Window addresses.
constexpr uint32_t kFilterDocumentAddr = 0x10008128;        // FILTER_MEM_ADDR
constexpr uint32_t kAlgorithmParamsAddr = 0x10009928;       // ALGOR_PARAM_ADDR
constexpr uint32_t kParamCapabilityAddr = 0x10008D28;       // CAPABILITY_ADDR
constexpr uint32_t kFuncCapabilityAddr = 0x1002B1B8;        // the function-capability document
constexpr uint32_t kCalibrationDocumentAddr = 0x1002E1F0;   // tof_rgb_intr_json_mem_addr (sensor 0)
constexpr uint32_t kCalibrationDocumentAddr2 = 0x1002EDF0;  // tof_rgb_intr_json_mem_addr2 (sensor 1)

// A window read takes one 3072-byte block; a write through memory at most
// 1500 bytes.  Longer documents travel over the file channel.
constexpr uint16_t kDocumentWindowBytes = 3072;
constexpr size_t kDocumentMemoryWriteMax = 1500;
// What a document fetched over the file channel may hold at most (the
// camera announces the length; the documents are a few KiB).
constexpr size_t kDocumentFileMax = 1u << 20;

// A window's document as a read through memory brings it: the block's
// bytes up to the first zero byte (all of them when there is none).  A
// fetch over the file channel keeps the whole file instead; both texts go
// to the same readers.
std::string DocumentWindowText(const char* block, size_t size);

// The file-channel type of a window's document: 20 filter, 21 algorithm
// parameters (both directions), 22 parameter capabilities, 23 function
// capabilities (reads only); 0 for a window without one.
int DocumentFileType(uint32_t addr, bool read);

// The calibration arrays of one sensor, as the device record keeps them.
struct CalibrationArrays {
    float (&tof_intrinsics)[9];       // "Intr_TOF"
    float (&rgb_intrinsics)[9];       // "Intr_RGB"
    float (&rgb_extrinsics)[12];      // "RDtoRGB" (0-8), "TDtoRGB" (9-11)
    float (&virtual_extrinsics)[12];  // "RDtoVirtualTOF" (0-8), "TDtoVirtualTOF" (9-11)
    float (&distortion)[10];          // "distCoeffs_TOF" from place 0, then "distCoeffs_RGB"
};

// Fills the arrays from a calibration document, at most 9 values per key.
// A missing key leaves the places it fills directly as they were; a missing
// translation gives zeros in places 9-11.  The colour coefficients go from
// place m to place 9, m their count (the ToF count when they are missing,
// and then those places become zero).  A document that does not parse
// reads as one without any key (the reader logs it).
void ApplyCalibrationDocument(std::string& document, CalibrationArrays arrays);

}  // namespace FQAPI
