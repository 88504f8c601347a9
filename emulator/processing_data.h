// What a camera keeps for the host's processing library beside its frames,
// generated from synthetic scenes: the speckle camera's reference pair
// (file types 24 "reference.pgm" and 25 "r6_config.json") with the speckle
// images of scenes in front of it, and the two-sensor camera's calibration
// documents (one per sensor, in the sensors' calibration memory windows).
// Written from the formats as the camera defines them; nothing here uses the
// processing library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zqemu {

class CameraModel;

// The speckle camera: a projector `baseline` mm to the right (+x) of the
// camera, with the camera's focal length and principal point and parallel
// axes, throws a fixed pattern of dots.  A surface at depth Z shows the
// pattern shifted by focal_length * baseline / Z pixels along the rows.
struct SpeckleRig {
    int width = 800;
    int height = 672;
    double focal_length = 580.0;         // pixels, both axes
    double reference_distance = 1000.0;  // mm: the plane the reference image shows
    double baseline = 50.0;              // mm
    uint32_t seed = 0x5eed01;            // the pattern's dots
    double background = 300.0;           // amplitude without dots (at the reference distance)
    double dot_peak = 2400.0;            // a dot's peak above the background
    double dot_sigma = 0.85;             // a dot's Gaussian radius, pixels
    double dots_per_pixel = 0.12;
    // The matching parameters the camera ships in its configuration.
    int block_size = 11;
    int texture_threshold = 10;

    double cx() const { return (width - 1) / 2.0; }
    double cy() const { return (height - 1) / 2.0; }
};

// "reference.pgm": the speckle image of the plane at the reference
// distance, binary 16-bit PGM ("P5", maxval 65535, big-endian samples).
std::vector<uint8_t> SpeckleReferencePgm(const SpeckleRig& rig);

// "r6_config.json": the rig and the matching parameters, e.g.
// {"baseline":50.0,"block_size":11,"focal_length":580.0,"height":672,
//  "reference_distance":1000.0,"texture_threshold":10,"width":800}
std::string SpeckleConfigJson(const SpeckleRig& rig);

// The speckle image (16-bit amplitude, rows packed) of a scene whose depth
// at pixel (u, v) is depth(u, v) mm (0 or less: nothing there, background
// light only).  Brightness falls with the square of the distance.
std::vector<uint16_t> RenderSpeckleImage(const SpeckleRig& rig, const std::function<double(int, int)>& depth);
// The same for a wall facing the camera at `distance` mm.
std::vector<uint16_t> RenderSpecklePlane(const SpeckleRig& rig, double distance);

// Serves the pair as the camera's files of types 24 and 25.
void PutSpeckleFiles(CameraModel& model, const SpeckleRig& rig);

// One ToF sensor of the two-sensor camera: K (fx 0 cx 0 fy cy 0 0 1) and D
// (k1 k2 p1 p2 k3) at the size of its half of the image, and the rigid
// motion R (row-major), T (mm) from the sensor into the camera's common
// ToF frame: X_common = R X_sensor + T.
struct SensorCalibration {
    std::array<double, 9> k{};
    std::array<double, 5> d{};
    std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> t{};
};

// The two-sensor camera: two sensors of width x half_height each, their
// images stacked (the first sensor's rows on top).  The first sensor's frame
// is the common frame; the second looks 20 degrees to its left, 60 mm aside.
struct TwoSensorRig {
    int width = 640;
    int half_height = 480;
    SensorCalibration first;
    SensorCalibration second;
};
TwoSensorRig DefaultTwoSensorRig();

// A sensor's calibration document, e.g.
// {"Intr_TOF":[fx,0,cx,0,fy,cy,0,0,1],"distCoeffs_TOF":[k1,k2,p1,p2,k3],
//  "RDtoVirtualTOF":[r0..r8],"TDtoVirtualTOF":[tx,ty,tz]}
std::string CalibrationDocument(const SensorCalibration& sensor);

// The camera's calibration memory windows of sensors 0 and 1 (3072 bytes
// each, camera_documents.h), holding the two documents.
constexpr uint32_t kCalibrationWindow0 = 0x1002E1F0;
constexpr uint32_t kCalibrationWindow1 = 0x1002EDF0;
constexpr uint32_t kCalibrationWindowSize = 3072;
void PutTwoSensorCalibration(CameraModel& model, const TwoSensorRig& rig);

}  // namespace zqemu
