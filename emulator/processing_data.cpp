/*
 * Generates the speckle camera's reference pair and scene images, and the two-sensor camera's
 * calibration documents and radial depth planes. Reference and scene images go through the same
 * renderer and take their dots from the rig's seed, so they show one pattern, shifted by depth,
 * while a different salt gives each its own sensor noise. The results are returned to the caller
 * or stored in a CameraModel. No outside randomness is used, so equal inputs repeat the same data.
 */
#include "emulator/processing_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "emulator/camera_model.h"

namespace zqemu {

namespace {

constexpr int kReferenceFileType = 24;
constexpr int kConfigFileType = 25;

// Deterministic 32-bit mixing (the same pattern on every machine and run).
uint32_t Mix(uint32_t x) {
    // Zero maps to zero here, so MakeDots adds a constant before each call to keep its state
    // moving.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Keeps the top 24 bits and scales them by 2^-24, giving a value from 0 up to but excluding 1:
// 0x80000000 becomes 0.5.
double Unit(uint32_t bits) { return (bits >> 8) * (1.0 / 16777216.0); }

// The standard normal distribution function, from a table (the renderer
// calls it tens of millions of times per image).
double Phi(double z) {
    constexpr int kSteps = 128;  // per unit
    constexpr double kRange = 6.0;
    static const std::vector<double> table = [] {
        // Holds 1538 entries for -6 to 6. The spare one at the end is needed when a z just below 6
        // rounds to position 1536, because the interpolation also reads the entry after it.
        std::vector<double> values(static_cast<size_t>(2 * kRange * kSteps) + 2);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = 0.5 * (1.0 + std::erf((static_cast<double>(i) / kSteps - kRange) * 0.7071067811865476));
        }
        return values;
    }();
    if (z <= -kRange) {
        return 0.0;
    }
    if (z >= kRange) {
        return 1.0;
    }
    // Interpolates linearly between neighbouring entries: z = 0 lands on position 768, whose value
    // is 0.5. The two range checks above keep the index inside the table.
    const double at = (z + kRange) * kSteps;
    const size_t i = static_cast<size_t>(at);
    const double f = at - static_cast<double>(i);
    return table[i] + f * (table[i + 1] - table[i]);
}

// The projector's dots, in random places over everything a surface 100 mm
// away or further can show.
struct Dot {
    double x;
    double y;
    double strength;  // dots of uneven brightness
};

// The area reaches far to the left because Render looks up positions shifted that way. With the
// default rig x runs from -298 (580 * 50 / 100 plus a margin of 8) to 808 and y from -8 to 680,
// which makes 91311 dots. The margin lets dots centred outside the image still spill into it.
std::vector<Dot> MakeDots(const SpeckleRig& rig) {
    const double x0 = -rig.focal_length * rig.baseline / 100.0 - 8.0;
    const double x1 = rig.width + 8.0;
    const double y0 = -8.0;
    const double y1 = rig.height + 8.0;
    const int count = static_cast<int>((x1 - x0) * (y1 - y0) * rig.dots_per_pixel);
    std::vector<Dot> dots;
    dots.reserve(static_cast<size_t>(count));
    uint32_t state = rig.seed;
    for (int i = 0; i < count; ++i) {
        // Each dot takes three draws in a fixed order: x, y, strength. Changing that order changes
        // the whole pattern for a given seed.
        state = Mix(state + 0x9e3779b9U);
        const double x = x0 + Unit(state) * (x1 - x0);
        state = Mix(state + 0x9e3779b9U);
        const double y = y0 + Unit(state) * (y1 - y0);
        state = Mix(state + 0x9e3779b9U);
        dots.push_back({x, y, 0.5 + Unit(state)});
    }
    return dots;
}

// Works row by row: picks the dots near the row, then sums for each pixel those near the spot it
// sees. `salt` affects only the noise; the dots depend on the rig alone.
std::vector<uint16_t> Render(const SpeckleRig& rig, const std::function<double(int, int)>& depth, uint32_t salt) {
    std::vector<Dot> dots = MakeDots(rig);
    // Sorted by y so that each row finds its first dot by binary search and can stop at the first
    // one beyond reach.
    std::sort(dots.begin(), dots.end(), [](const Dot& a, const Dot& b) { return a.y < b.y; });
    const double sigma = rig.dot_sigma;
    // Three sigma, past which a dot is negligible, plus half a pixel because each pixel integrates
    // over its full width: 3.05 pixels by default.
    const double reach = 3.0 * sigma + 0.5;
    // The volume under a Gaussian of this peak and sigma, about 10895 by default. The Phi
    // differences below are the fractions of it that fall into one pixel.
    const double norm = 2.0 * M_PI * sigma * sigma * rig.dot_peak;
    // Dividing this by the depth gives the shift: 29000 by default, so 29 pixels at 1000 mm and 58
    // at 500 mm.
    const double shift_at_unit = rig.focal_length * rig.baseline;
    std::vector<uint16_t> image(static_cast<size_t>(rig.width) * rig.height);
    // Per row: the dots that reach it, by x, each with its share of the row's
    // pixel height; a pixel then sums the dots within reach of its x.
    struct RowDot {
        double x;
        double weight;
    };
    std::vector<RowDot> row;
    for (int v = 0; v < rig.height; ++v) {
        row.clear();
        auto first =
            std::lower_bound(dots.begin(), dots.end(), v - reach, [](const Dot& a, double at) { return a.y < at; });
        for (auto dot = first; dot != dots.end() && dot->y <= v + reach; ++dot) {
            const double iy = Phi((v + 0.5 - dot->y) / sigma) - Phi((v - 0.5 - dot->y) / sigma);
            row.push_back({dot->x, norm * dot->strength * iy});
        }
        // The search by x below relies on this order.
        std::sort(row.begin(), row.end(), [](const RowDot& a, const RowDot& b) { return a.x < b.x; });
        for (int u = 0; u < rig.width; ++u) {
            const double z = depth(u, v);
            double value = 20.0;  // no surface: stray light only
            if (z > 0.0) {
                // The projector pixel this camera pixel sees on the surface.
                const double x = u - shift_at_unit / z;
                auto it = std::lower_bound(row.begin(), row.end(), x - reach,
                                           [](const RowDot& a, double at) { return a.x < at; });
                double sum = 0.0;
                for (; it != row.end() && it->x <= x + reach; ++it) {
                    sum += it->weight * (Phi((x + 0.5 - it->x) / sigma) - Phi((x - 0.5 - it->x) / sigma));
                }
                // Inverse square law: half the reference distance is four times as bright. The cap
                // of 16 is reached at a quarter of it, 250 mm by default.
                const double falloff = std::min(16.0, (rig.reference_distance / z) * (rig.reference_distance / z));
                value = (rig.background + sum) * falloff;
            }
            // Sensor noise: a few counts, independent per image.
            const uint32_t bits = Mix(static_cast<uint32_t>(v * rig.width + u) ^ Mix(salt));
            // Adds between -4 and +4 counts, fixed by the pixel's index and the salt.
            value += (Unit(bits) - 0.5) * 8.0;
            // Clamped before rounding, since noise or a near surface can push the value outside 16
            // bits.
            image[static_cast<size_t>(v) * rig.width + u] =
                static_cast<uint16_t>(std::lround(std::min(65535.0, std::max(0.0, value))));
        }
    }
    return image;
}

std::vector<uint8_t> TextBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

// The dots come from the same seed as in RenderSpeckleImage, or the two could not be matched; only
// the salt differs, so their noise does not correlate.
std::vector<uint8_t> SpeckleReferencePgm(const SpeckleRig& rig) {
    const std::vector<uint16_t> image = Render(
        rig, [&](int, int) { return rig.reference_distance; }, rig.seed ^ 0xA5A5A5A5U);
    char head[64];
    const int length = std::snprintf(head, sizeof head, "P5\n%d %d\n65535\n", rig.width, rig.height);
    // Takes exactly the printed characters, without the terminating zero, so the samples follow
    // the last newline directly.
    std::vector<uint8_t> bytes(head, head + length);
    bytes.reserve(bytes.size() + image.size() * 2);
    for (uint16_t sample : image) {
        bytes.push_back(static_cast<uint8_t>(sample >> 8));
        bytes.push_back(static_cast<uint8_t>(sample & 0xFF));
    }
    return bytes;
}

std::string SpeckleConfigJson(const SpeckleRig& rig) {
    nlohmann::json config = {
        {"width", rig.width},
        {"height", rig.height},
        {"focal_length", rig.focal_length},
        {"baseline", rig.baseline},
        {"reference_distance", rig.reference_distance},
        {"block_size", rig.block_size},
        {"texture_threshold", rig.texture_threshold},
    };
    return config.dump();
}

std::vector<uint16_t> RenderSpeckleImage(const SpeckleRig& rig, const std::function<double(int, int)>& depth) {
    return Render(rig, depth, rig.seed ^ 0x3C3C3C3CU);
}

std::vector<uint16_t> RenderSpecklePlane(const SpeckleRig& rig, double distance) {
    return RenderSpeckleImage(rig, [distance](int, int) { return distance; });
}

// Both files must describe the same rig, because the geometry in the configuration is what turns
// shifts against the reference image into depth.
void PutSpeckleFiles(CameraModel& model, const SpeckleRig& rig) {
    model.PutFile(kReferenceFileType, SpeckleReferencePgm(rig));
    model.PutFile(kConfigFileType, TextBytes(SpeckleConfigJson(rig)));
}

TwoSensorRig DefaultTwoSensorRig() {
    TwoSensorRig rig;
    rig.first.k = {520.0, 0.0, 319.5, 0.0, 521.0, 239.5, 0.0, 0.0, 1.0};
    rig.first.d = {-0.12, 0.03, 0.0005, -0.0003, 0.0};
    rig.second.k = {515.0, 0.0, 322.0, 0.0, 517.0, 241.0, 0.0, 0.0, 1.0};
    rig.second.d = {-0.10, 0.02, -0.0004, 0.0002, -0.004};
    // Turned 20 degrees about the y axis, so its optical axis points to the
    // common frame's -x, and 60 mm to that side.
    const double angle = -20.0 * M_PI / 180.0;
    // Row-major. The sensor's viewing direction (0, 0, 1) picks out the last column and becomes
    // about (-0.342, 0, 0.940) in the common frame.
    rig.second.r = {std::cos(angle), 0.0, std::sin(angle), 0.0, 1.0, 0.0, -std::sin(angle), 0.0, std::cos(angle)};
    rig.second.t = {-60.0, 0.0, 0.0};
    return rig;
}

std::string CalibrationDocument(const SensorCalibration& sensor) {
    nlohmann::json document = {
        {"Intr_TOF", sensor.k},
        {"distCoeffs_TOF", sensor.d},
        {"RDtoVirtualTOF", sensor.r},
        {"TDtoVirtualTOF", sensor.t},
    };
    return document.dump();
}

void PutTwoSensorCalibration(CameraModel& model, const TwoSensorRig& rig) {
    const SensorCalibration* sensors[2] = {&rig.first, &rig.second};
    const uint32_t windows[2] = {kCalibrationWindow0, kCalibrationWindow1};
    for (int i = 0; i < 2; ++i) {
        const std::string text = CalibrationDocument(*sensors[i]);
        // The text must leave at least one byte of the window free: 3071 bytes pass, 3072 throw.
        // The first sensor's document is already stored when the second one throws.
        if (text.size() >= kCalibrationWindowSize) {
            throw std::length_error("calibration document larger than its window");
        }
        model.SetDocument(windows[i], text);
    }
}

// Inverts the lens distortion, which has no closed form, by Newton's method starting at the
// distorted point. The result is the ray's x and y at z = 1. `lens` holds fx, fy, cx, cy and then
// k1, k2, p1, p2, k3, not the nine-element matrix of SensorCalibration.
std::array<double, 2> UndistortedRay(const LensIntrinsics& lens, double u, double v) {
    const double fx = lens[0], fy = lens[1], cx = lens[2], cy = lens[3];
    const double k1 = lens[4], k2 = lens[5], p1 = lens[6], p2 = lens[7], k3 = lens[8];
    const double xd = (u - cx) / fx;
    const double yd = (v - cy) / fy;
    double x = xd;
    double y = yd;
    for (int step = 0; step < 50; ++step) {
        const double r2 = x * x + y * y;
        const double c = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double dc = k1 + r2 * (2 * k2 + 3 * k3 * r2);  // dc / d(r2)
        // The errors: the current guess put through the forward model, minus the measured point.
        const double ex = c * x + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) - xd;
        const double ey = c * y + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y - yd;
        // The Jacobian of the forward model.
        const double a = c + 2 * x * x * dc + 2 * p1 * y + 6 * p2 * x;
        // Serves as both off-diagonal entries, since the two mixed derivatives are equal; that is
        // why the determinant subtracts b * b.
        const double b = 2 * x * y * dc + 2 * p1 * x + 2 * p2 * y;
        const double d = c + 2 * y * y * dc + 6 * p1 * y + 2 * p2 * x;
        const double det = a * d - b * b;
        // A singular matrix gives no step, so the current guess is returned as it is.
        if (det == 0) {
            break;
        }
        // Solves the 2x2 system for the step by Cramer's rule.
        const double sx = (d * ex - b * ey) / det;
        const double sy = (a * ey - b * ex) / det;
        x -= sx;
        y -= sy;
        // Ends once the step is down to rounding level; otherwise the loop stops after 50 rounds
        // with the last guess.
        if (std::fabs(sx) + std::fabs(sy) < 1e-15) {
            break;
        }
    }
    return {x, y};
}

// Stores the distance along each pixel's ray, not the plane's z. A ray of (0, 0) gives z itself,
// and one of (0.75, 0) gives 1.25 * z, so 1000 becomes 1250.
std::vector<uint16_t> RenderRadialDepthPlane(const LensIntrinsics& lens, int width, int height, double z) {
    // A negative width or height counts as zero, which gives an empty image and loops that never
    // run.
    std::vector<uint16_t> depth(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0)));
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const std::array<double, 2> ray = UndistortedRay(lens, u, v);
            const double distance = z * std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1);
            // Distances beyond 16 bits are held at 65535 instead of wrapping round.
            depth[static_cast<size_t>(v) * width + u] = static_cast<uint16_t>(std::lround(std::min(distance, 65535.0)));
        }
    }
    return depth;
}

}  // namespace zqemu
