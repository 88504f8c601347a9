// The pure pieces of the GigE interface's processing set-up: which steps the
// host does (the process_move_up word), the camera's raw-size block, the
// library's K and D arrays, the binning factors and the R6's file paths.
// No lock, no log, no camera request.
#pragma once

#include <cstdint>
#include <string>

#include "api/gige/gige_capabilities.h"

namespace FQAPI {

// The bits of process_move_up, one per step the host performs.
constexpr uint32_t kMoveUpDepthToZ = 0x1;
constexpr uint32_t kMoveUpDepthRoiBinning = 0x2;
constexpr uint32_t kMoveUpDepthUndistort = 0x4;
constexpr uint32_t kMoveUpAlignToColour = 0x8;  // alignment mode 1
constexpr uint32_t kMoveUpColourRoiBinning = 0x10;
constexpr uint32_t kMoveUpColourUndistort = 0x20;
constexpr uint32_t kMoveUpAlignToDepth = 0x40;  // alignment mode 2
constexpr uint32_t kMoveUpDepthFilter = 0x100;
constexpr uint32_t kMoveUpSpeckle = 0x200;
constexpr uint32_t kMoveUpDepthSteps = 0x0F;   // bits 0 to 3
constexpr uint32_t kMoveUpColourSteps = 0xF0;  // bits 4 to 7

// The support value of the function-capability document that gives a step
// to the host.
constexpr int32_t kSupportOnHost = 6;

// process_move_up from the function-capability support table and the
// camera's ZQ_INT_CALCULATE_UP value.
uint32_t ProcessMoveUpWord(const FuncCapabilityMap& support, uint32_t calculate_up, int32_t device_type);

// The camera's raw-size block (272 bytes, 34 little-endian doubles).
struct RawSizeBlock {
    double tof_width = 0;
    double tof_height = 0;
    double tof[9] = {};  // fx, fy, cx, cy, k1, k2, p1, p2, k3
    double rgb_width = 0;
    double rgb_height = 0;
    double rgb[9] = {};
    double extrinsics[12] = {};  // rotation (nine), translation (three)

    // A size cut to an integer is not above 0 (or not a number): the camera
    // gave no raw block for that sensor.
    bool HasTof() const;
    bool HasRgb() const;
};
RawSizeBlock ReadRawSizeBlock(const uint8_t (&bytes)[272]);

// The library's camera matrix K {fx, 0, cx, 0, fy, cy, 0, 0, 1} and
// distortion D {k1, k2, p1, p2, k3} of nine intrinsics in the camera's order.
template <typename T>
void CameraArrays(const T (&intrinsics)[9], double (&k)[9], double (&d)[5]) {
    const double fx = intrinsics[0];
    const double fy = intrinsics[1];
    const double cx = intrinsics[2];
    const double cy = intrinsics[3];
    const double matrix[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        k[i] = matrix[i];
    }
    for (int i = 0; i < 5; ++i) {
        d[i] = intrinsics[4 + i];
    }
}

// The library's binning factor of a binning mode: 0.5 for 1, 0.25 for 2, else 1.
float BinningFactor(uint32_t mode);

// The R6's configuration file and reference image below its data folder
// (CameraDataFolder).  False, and both untouched, for an id the folder rule
// refuses.
bool SpeckleFilePaths(const std::string& camera_id, std::string& config_path, std::string& reference_path);

}  // namespace FQAPI
