// What the device layer knows of each feature: the camera register that
// holds it and the classes the write path treats apart, one row per feature
// of the public header.  Pure tables: no camera, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace FQAPI {

// The classes of a feature on the write path (bits of GigeFeatureRow::classes).
namespace feature_class {
enum : uint16_t {
    // A command: never cached, never read back, left out when the cache is
    // loaded from the camera (the firmware name is one: it restarts the camera).
    kCommand = 1 << 0,
    // Written even when the cache already holds the value (settings the camera
    // may change by itself, and one-shot actions).
    kAlwaysWritten = 1 << 1,
    // Followed by a write of 1 to the save register: the camera keeps it over
    // a restart.
    kSaved = 1 << 2,
    // Not read back after a write (commands never are).
    kNotReadBack = 1 << 3,
    // A write changes the image geometry (the sizes are read again) or the
    // calibration (the intrinsics and extrinsics are read again).
    kChangesGeometry = 1 << 4,
    kChangesCalibration = 1 << 5,
};
}  // namespace feature_class

// No register: the feature is the device layer's own, another family's, or
// served from the camera's documents and memory.
constexpr uint32_t kNoFeatureRegister = 0xFFFFFFFF;

struct GigeFeatureRow {
    int id;
    uint32_t reg = kNoFeatureRegister;  // a wire value: big-endian on the wire
    uint16_t classes = 0;               // feature_class bits
    // The wire image type (WireImageType) whose stream and frame store a
    // stream-enable feature switches, or 0.
    int stream_image_type = 0;
};

// The rows, one per feature id of the public header, in ascending id order.
struct GigeFeatureRows {
    const GigeFeatureRow* first;
    size_t count;
    const GigeFeatureRow* begin() const { return first; }
    const GigeFeatureRow* end() const { return first + count; }
    size_t size() const { return count; }
};
GigeFeatureRows GigeFeatures();

// The row of `id`, or null for an id the header does not name.
const GigeFeatureRow* FindGigeFeature(int id);

// Feature id -> register address of every row with a register, built when
// the library is loaded and read-only afterwards.  ZQ_BOOL_ENABLE_2D_TO_DEPTH
// and ZQ_INT_RGBD_ALIGN_MODE share one register.
extern const std::map<int, uint32_t> g_featureRegMap;

// The register of `id`; false (and `addr` untouched) when it has none.
bool FeatureRegister(int id, uint32_t& addr);

// The classes of `id`, as its row holds them (an id without a row: none, and
// read back).
bool IsCommandFeature(int id);
bool FeatureAlwaysWritten(int id);
bool FeatureIsSaved(int id);
bool FeatureIsReadBack(int id);
bool FeatureChangesGeometry(int id);
bool FeatureChangesCalibration(int id);
int StreamEnableImageType(int id);

}  // namespace FQAPI
