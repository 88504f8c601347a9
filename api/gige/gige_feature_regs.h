// The map from feature id to the camera register that holds the feature,
// and the classes of features the write path treats apart.  Pure tables:
// no camera, no lock.
#pragma once

#include <cstdint>
#include <map>

namespace FQAPI {

// Feature id -> register address (a wire value: big-endian on the wire).
// 136 pairs, built when the library is loaded and read-only afterwards.
// 3016 ZQ_BOOL_ENABLE_2D_TO_DEPTH and 1077 ZQ_INT_RGBD_ALIGN_MODE share
// one register.
extern const std::map<int, uint32_t> g_featureRegMap;

// The register of `id`; false (and `addr` untouched) when the map has none.
bool FeatureRegister(int id, uint32_t& addr);

// The commands of the map (5101, 5102, 5003, 5007, 5008, and 4003, the
// firmware name, which restarts the camera): never cached, never read back,
// left out when the cache is loaded from the camera.
bool IsCommandFeature(int id);

// Written even when the cache already holds the value (settings the camera
// may change by itself, and one-shot actions).
bool FeatureAlwaysWritten(int id);

// Followed by a write of 1 to the save register: the camera keeps them over
// a restart.
bool FeatureIsSaved(int id);

// Read back after a write and compared with the written value.
bool FeatureIsReadBack(int id);

// A write changes the image geometry (the sizes are read again) or the
// calibration (the intrinsics and extrinsics are read again).
bool FeatureChangesGeometry(int id);
bool FeatureChangesCalibration(int id);

// The wire image type (WireImageType) whose stream and frame store a
// stream-enable feature switches, or 0.
int StreamEnableImageType(int id);

}  // namespace FQAPI
