// The register of a public feature on an emulated GigE camera, as the
// library's feature map places it, so a test sets a feature by its id.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "api/gige/gige_feature_regs.h"
#include "emulator/camera_model.h"

namespace zqtest {

// The register address of feature `id`; a failure (and 0) when it has none.
inline uint32_t FeatureAddress(int id) {
    uint32_t address = 0;
    EXPECT_TRUE(FQAPI::FeatureRegister(id, address)) << "feature " << id << " has no register";
    return address;
}

// Writes `value` to the register of feature `id`, as the camera would hold it.
inline void SetFeature(zqemu::CameraModel& camera, int id, uint32_t value) {
    uint32_t address = 0;
    ASSERT_TRUE(FQAPI::FeatureRegister(id, address)) << "feature " << id << " has no register";
    camera.WriteRegister(address, value);
}

}  // namespace zqtest
