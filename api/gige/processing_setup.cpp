/*
 * Works out what the host needs before it processes images: which steps fall to it, the sensors'
 * raw sizes and intrinsics, the binning factor and the speckle file paths. ProcessMoveUpWord
 * merges the capability table with the camera's own word, while ReadRawSizeBlock decodes a block
 * whose HasTof and HasRgb tell whether each half is usable. The functions are independent and keep
 * no state.
 */
#include "api/gige/processing_setup.h"

#include <cstring>

#include "api/common/byte_order.h"
#include "api/gige/device_gige.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

// A feature missing from the table counts as not on the host.
bool OnHost(const FuncCapabilityMap& support, int32_t id) {
    const auto found = support.find(id);
    return found != support.end() && found->second == kSupportOnHost;
}

// Cut to an integer and above 0; also within an int, as the library takes it.
bool SizeGiven(double value) { return value >= 1.0 && value < 2147483648.0; }

}  // namespace

uint32_t ProcessMoveUpWord(const FuncCapabilityMap& support, uint32_t calculate_up, int32_t device_type) {
    struct Step {
        uint32_t bit;
        int32_t feature;
    };
    // In the camera's order: 0, 1, 2, 3, 6, 4, 5.
    const Step steps[] = {
        {kMoveUpDepthToZ, ZQ_BOOL_ENABLE_TOF_DISTANCETOZ},     {kMoveUpDepthRoiBinning, ZQ_INT_3D_BINNING_MODE},
        {kMoveUpDepthUndistort, ZQ_BOOL_ENABLE_3D_UNDISTORT},  {kMoveUpAlignToColour, ZQ_BOOL_ENABLE_2D_TO_DEPTH},
        {kMoveUpAlignToDepth, ZQ_BOOL_ENABLE_2D_TO_DEPTH},     {kMoveUpColourRoiBinning, ZQ_INT_2D_BINNING_MODE},
        {kMoveUpColourUndistort, ZQ_BOOL_ENABLE_2D_UNDISTORT},
    };
    uint32_t word = 0;
    for (const Step& step : steps) {
        // Either source is enough to set a bit. Both alignment steps share one feature, so a table
        // entry for it sets 0x8 and 0x40 together.
        if (OnHost(support, step.feature) || (calculate_up & step.bit) != 0) {
            word |= step.bit;
        }
    }
    // Any of bits 0 to 3 brings the filter along: undistortion alone gives 0x104. A device that
    // filters its own depth never gets the bit, even when calculate_up asks for it.
    if (!DeviceTypeTraitsOf(device_type).filters_own_depth &&
        ((word & kMoveUpDepthSteps) != 0 || (calculate_up & kMoveUpDepthFilter) != 0)) {
        word |= kMoveUpDepthFilter;
    }
    // Speckle has no table entry here; only calculate_up can set it.
    if ((calculate_up & kMoveUpSpeckle) != 0) {
        word |= kMoveUpSpeckle;
    }
    return word;
}

bool RawSizeBlock::HasTof() const { return SizeGiven(tof_width) && SizeGiven(tof_height); }
bool RawSizeBlock::HasRgb() const { return SizeGiven(rgb_width) && SizeGiven(rgb_height); }

RawSizeBlock ReadRawSizeBlock(const uint8_t (&bytes)[272]) {
    double values[34];
    for (size_t i = 0; i < 34; ++i) {
        // The bits are assembled as an integer first, so neither the host's byte order nor the
        // buffer's alignment matters.
        const uint64_t bits = ReadLe64(bytes + 8 * i);
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    RawSizeBlock block;
    // The order of these reads is the block's layout, 2 + 9 + 2 + 9 + 12 = 34 values; moving one
    // shifts those after it.
    const double* next = values;
    block.tof_width = *next++;
    block.tof_height = *next++;
    for (double& value : block.tof) {
        value = *next++;
    }
    block.rgb_width = *next++;
    block.rgb_height = *next++;
    for (double& value : block.rgb) {
        value = *next++;
    }
    for (double& value : block.extrinsics) {
        value = *next++;
    }
    return block;
}

float BinningFactor(uint32_t mode) {
    if (mode == 1) {
        return 0.5f;
    }
    if (mode == 2) {
        return 0.25f;
    }
    return 1.0f;
}

bool SpeckleFilePaths(const std::string& camera_id, std::string& config_path, std::string& reference_path) {
    // A local folder keeps both outputs unchanged when the id is refused.
    std::string folder;
    if (!CameraDataFolder(camera_id, folder)) {
        return false;
    }
    config_path = folder + "/r6_config.json";
    reference_path = folder + "/reference.pgm";
    return true;
}

}  // namespace FQAPI
