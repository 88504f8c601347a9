// The emulator's data for the processing library: the speckle pair and
// scenes, the two-sensor calibration documents, and where the camera keeps
// them.  Checked from the formats and the rig's geometry alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "emulator/camera_model.h"
#include "emulator/processing_data.h"

namespace {

TEST(ProcessingData, SpecklePairFormats) {
    const zqemu::SpeckleRig rig;
    const std::vector<uint8_t> pgm = zqemu::SpeckleReferencePgm(rig);
    const std::string head = "P5\n800 672\n65535\n";
    ASSERT_EQ(pgm.size(), head.size() + size_t(2) * 800 * 672);
    EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + head.size()), head);

    const nlohmann::json config = nlohmann::json::parse(zqemu::SpeckleConfigJson(rig));
    EXPECT_EQ(config.at("width"), 800);
    EXPECT_EQ(config.at("height"), 672);
    EXPECT_EQ(config.at("focal_length"), rig.focal_length);
    EXPECT_EQ(config.at("baseline"), rig.baseline);
    EXPECT_EQ(config.at("reference_distance"), rig.reference_distance);
    EXPECT_EQ(config.at("block_size"), rig.block_size);

    zqemu::CameraModel camera({}, {});
    zqemu::PutSpeckleFiles(camera, rig);
    const auto reference = camera.ServedFile(24);
    const auto served_config = camera.ServedFile(25);
    ASSERT_TRUE(reference && served_config);
    EXPECT_EQ(*reference->bytes, pgm);
    EXPECT_EQ(std::string(served_config->bytes->begin(), served_config->bytes->end()), zqemu::SpeckleConfigJson(rig));
}

// A wall at Z shows the reference's pattern shifted by f b (1/Z - 1/Z0)
// pixels: at the Z of a ten-pixel shift the image matches the reference ten
// pixels over, and less well at every other shift.
TEST(ProcessingData, SpeckleSceneShiftsThePattern) {
    const zqemu::SpeckleRig rig;
    const std::vector<uint8_t> pgm = zqemu::SpeckleReferencePgm(rig);
    const size_t head = pgm.size() - size_t(2) * rig.width * rig.height;
    auto reference = [&](int u, int v) {
        const size_t i = head + (size_t(v) * rig.width + u) * 2;
        return double((pgm[i] << 8) | pgm[i + 1]);
    };
    const double fb = rig.focal_length * rig.baseline;
    const double z = 1.0 / (1.0 / rig.reference_distance - 10.0 / fb);  // image(u) shows reference(u + 10)
    const std::vector<uint16_t> image = zqemu::RenderSpecklePlane(rig, z);
    auto correlation = [&](int shift) {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        int n = 0;
        for (int v = 100; v < 500; v += 3) {
            for (int u = 100; u < 600; ++u) {
                const double a = image[size_t(v) * rig.width + u];
                const double b = reference(u + shift, v);
                sa += a;
                sb += b;
                saa += a * a;
                sbb += b * b;
                sab += a * b;
                ++n;
            }
        }
        const double cov = sab / n - sa / n * sb / n;
        return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
    };
    const double peak = correlation(10);
    EXPECT_GT(peak, 0.97);
    EXPECT_LT(correlation(9), peak - 0.1);
    EXPECT_LT(correlation(11), peak - 0.1);
    for (int shift : {6, 14, 0, -10}) {
        EXPECT_LT(correlation(shift), 0.3) << shift;
    }
}

TEST(ProcessingData, TwoSensorDocumentsInTheirWindows) {
    const zqemu::TwoSensorRig rig = zqemu::DefaultTwoSensorRig();
    zqemu::CameraModel camera({}, {});
    zqemu::PutTwoSensorCalibration(camera, rig);
    const zqemu::SensorCalibration* sensors[2] = {&rig.first, &rig.second};
    const uint32_t windows[2] = {zqemu::kCalibrationWindow0, zqemu::kCalibrationWindow1};
    for (int i = 0; i < 2; ++i) {
        const auto window = camera.ReadMemory(windows[i], zqemu::kCalibrationWindowSize);
        ASSERT_TRUE(window);
        const std::string text(reinterpret_cast<const char*>(window->data()));  // up to the first zero byte
        EXPECT_EQ(text, zqemu::CalibrationDocument(*sensors[i]));
        const nlohmann::json document = nlohmann::json::parse(text);
        EXPECT_EQ(document.at("Intr_TOF").size(), 9u);
        EXPECT_EQ(document.at("Intr_TOF")[0], sensors[i]->k[0]);
        EXPECT_EQ(document.at("distCoeffs_TOF").size(), 5u);
        EXPECT_EQ(document.at("RDtoVirtualTOF").size(), 9u);
        EXPECT_EQ(document.at("TDtoVirtualTOF")[0], sensors[i]->t[0]);
    }
    // The second sensor is turned: its rotation is one, and not the identity.
    const auto& r = rig.second.r;
    EXPECT_NEAR(r[0] * r[0] + r[3] * r[3] + r[6] * r[6], 1.0, 1e-12);
    EXPECT_LT(r[0], 0.95);
}

}  // namespace
