/*
 * Turns a calibration text into a camera model and a rigid motion. The JSON is parsed, its four
 * arrays are pulled out under length and magnitude bounds, and then the shape of the camera matrix
 * and the rotation are checked. The first check that fails sets the error text and ends the call.
 * The output is filled before the rotation is tested, so it counts only when the answer is
 * ZQ_DP_OK.
 */
#include "dataprocess/src/sensor_calibration.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataprocess/include/zq_data_process.h"

namespace zqdp {

namespace {

using Json = nlohmann::json;

// The numbers of array `name` (between `fewest` and `most` of them, each
// within +-limit); an empty list when it is missing and not required.
bool ReadArray(const Json& document, const char* name, size_t fewest, size_t most, double limit, bool required,
               std::vector<double>* values, std::string* error) {
    // Emptied first, so that an optional array that is missing leaves an empty list, which the
    // caller takes as the sign to use its default.
    values->clear();
    auto found = document.find(name);
    if (found == document.end()) {
        if (required) {
            *error = std::string("\"") + name + "\" is missing";
        }
        return !required;
    }
    if (!found->is_array() || found->size() < fewest || found->size() > most) {
        *error = std::string("\"") + name + "\" is not an array of the right length";
        return false;
    }
    for (const Json& value : *found) {
        if (!value.is_number() || !std::isfinite(value.get<double>()) || std::fabs(value.get<double>()) > limit) {
            *error = std::string("\"") + name + "\" holds a value out of range";
            return false;
        }
        values->push_back(value.get<double>());
    }
    return true;
}

// Columns must be orthonormal to within 1e-3 per element of r^T r. The determinant then rules out
// mirrorings: diag(1, 1, -1) passes the product test but has determinant -1.
bool IsRotation(const cv::Matx33d& r) {
    const cv::Matx33d product = r.t() * r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (std::fabs(product(i, j) - (i == j ? 1.0 : 0.0)) > 1e-3) {
                return false;
            }
        }
    }
    return cv::determinant(r) > 0.0;
}

}  // namespace

int ParseSensorCalibration(const char* text, int width, int height, SensorCalibration* sensor, std::string* error) {
    if (text == nullptr) {
        *error = "no calibration document";
        return ZQ_DP_E_ARGUMENT;
    }
    // With exceptions turned off, malformed text comes back as a discarded value.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        *error = "the calibration document is not a JSON object";
        return ZQ_DP_E_ARGUMENT;
    }
    std::vector<double> k;
    std::vector<double> d;
    std::vector<double> r;
    std::vector<double> t;
    if (!ReadArray(document, "Intr_TOF", 9, 9, 1e5, true, &k, error) ||
        !ReadArray(document, "distCoeffs_TOF", 4, 5, 1e3, true, &d, error) ||
        !ReadArray(document, "RDtoVirtualTOF", 9, 9, 1.5, false, &r, error) ||
        !ReadArray(document, "TDtoVirtualTOF", 3, 3, 1e5, false, &t, error)) {
        return ZQ_DP_E_ARGUMENT;
    }
    // A pinhole without skew, its principal point near the image.
    const bool pinhole = k[1] == 0.0 && k[3] == 0.0 && k[6] == 0.0 && k[7] == 0.0 && k[8] == 1.0;
    // The principal point may lie outside the image by one image size: for a width of 640, k[2]
    // may run from -640 to 1280.
    if (!pinhole || !(k[0] > 0.0) || !(k[4] > 0.0) || k[2] < -width || k[2] > 2.0 * width || k[5] < -height ||
        k[5] > 2.0 * height) {
        *error = "\"Intr_TOF\" is not a camera matrix of this image";
        return ZQ_DP_E_ARGUMENT;
    }
    // A document with four coefficients gets 0 as its fifth.
    d.resize(5, 0.0);
    sensor->camera = CameraModel::FromHost(k.data(), d.data(), width, height);
    sensor->r = r.empty() ? cv::Matx33d::eye() : cv::Matx33d(r.data());
    sensor->t = t.empty() ? cv::Vec3d() : cv::Vec3d(t[0], t[1], t[2]);
    if (!IsRotation(sensor->r)) {
        *error = "\"RDtoVirtualTOF\" is not a rotation";
        return ZQ_DP_E_ARGUMENT;
    }
    return ZQ_DP_OK;
}

}  // namespace zqdp
