// A sensor's calibration document of the two-sensor camera, read and
// range-checked.  Pure functions.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "dataprocess/src/camera_model.h"

namespace zqdp {

// A sensor: its camera at `width` x `height` and its motion into the
// camera's common frame, X_common = r X_sensor + t.
struct SensorCalibration {
    CameraModel camera;
    cv::Matx33d r = cv::Matx33d::eye();
    cv::Vec3d t;
};

// Reads the document: "Intr_TOF" (nine numbers, K row-major),
// "distCoeffs_TOF" (k1 k2 p1 p2 and optionally k3), and optionally
// "RDtoVirtualTOF" (nine, a rotation, row-major) and "TDtoVirtualTOF"
// (three, mm), the identity and zero when missing; other members are
// ignored.  ZQ_DP_E_ARGUMENT (with `error`) when a member is missing, of the
// wrong kind or out of range.
int ParseSensorCalibration(const char* text, int width, int height, SensorCalibration* sensor, std::string* error);

}  // namespace zqdp
