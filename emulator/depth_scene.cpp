/*
 * Casts one ray per pixel into a fixed arrangement of wall, box and sphere and turns the nearest
 * surface into a depth and an amplitude. A Hit starts at infinity, and the wall, box and sphere
 * tests in turn offer it their crossing through Nearer, which keeps the closest. Rays have z = 1,
 * so the ray parameter t is itself the depth in millimetres. Pixels with no hit, or whose nearest
 * hit is dark, keep the zeros the images start with.
 */
#include "emulator/depth_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zqemu {

namespace {

constexpr double kNoHit = std::numeric_limits<double>::infinity();
// The amplitude of a surface 1000 mm away, met head-on.
constexpr double kAmplitudeAt1m = 2000;
constexpr double kMaxAmplitude = 4095;  // 12 bits

struct Vec {
    double x, y, z;
};

Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Where the ray t * (x, y, 1) first meets a surface: t (= z) and the
// surface's normal there.
struct Hit {
    double t = kNoHit;
    Vec normal{0, 0, -1};
    bool dark = false;
};

// Rejects surfaces behind the camera. The whole Hit is replaced, so an object in front of the dark
// patch also clears its dark flag; on equal t the earlier surface stays.
void Nearer(Hit& best, double t, Vec normal, bool dark = false) {
    if (t > 0 && t < best.t) {
        best = {t, normal, dark};
    }
}

// The box's faces by the slab method: the ray enters through the face of
// the axis whose slab it enters last.
void HitBox(const DepthScene& s, Vec ray, Hit& best) {
    // With the default box, ray (-0.12, 0, 1) is inside the x slab for t 1250..3750 and the z slab
    // for 1000..1500. It enters last through x at 1250, so it meets the right-hand face at that
    // depth.
    const double lo[3] = {s.box_x0, s.box_y0, s.box_front};
    const double hi[3] = {s.box_x1, s.box_y1, s.wall};
    const double direction[3] = {ray.x, ray.y, ray.z};
    double enter = 0;
    double leave = kNoHit;
    int axis = -1;
    double side = 0;
    for (int i = 0; i < 3; ++i) {
        // A ray parallel to this slab stays at coordinate 0, so it is either inside throughout or
        // misses the box; dividing would fail here.
        if (direction[i] == 0) {
            if (0 < lo[i] || 0 > hi[i]) {
                return;
            }
            continue;
        }
        double t0 = lo[i] / direction[i];
        double t1 = hi[i] / direction[i];
        double facing = -1;  // the face at lo faces the negative axis
        if (t0 > t1) {
            std::swap(t0, t1);
            facing = 1;
        }
        if (t0 > enter) {
            enter = t0;
            axis = i;
            side = facing;
        }
        leave = std::min(leave, t1);
    }
    if (axis < 0 || enter > leave) {
        return;
    }
    Vec normal{0, 0, 0};
    (axis == 0 ? normal.x : axis == 1 ? normal.y : normal.z) = side;
    Nearer(best, enter, normal);
}

void HitSphere(const DepthScene& s, Vec ray, Hit& best) {
    const Vec centre{s.sphere_x, s.sphere_y, s.sphere_z};
    const double a = Dot(ray, ray);
    const double b = -2 * Dot(ray, centre);
    const double c = Dot(centre, centre) - s.sphere_radius * s.sphere_radius;
    const double discriminant = b * b - 4 * a * c;
    if (discriminant < 0) {
        return;
    }
    // The smaller root is the near side of the sphere. The optical axis misses the default sphere:
    // a = 1, b = -2200, c = 1260000 give a discriminant of -200000.
    const double t = (-b - std::sqrt(discriminant)) / (2 * a);
    Nearer(best, t, (1 / s.sphere_radius) * (t * ray - centre));
}

void HitWall(const DepthScene& s, Vec ray, Hit& best) {
    const double t = s.wall;
    const double x = t * ray.x;
    const double y = t * ray.y;
    const bool dark = x >= s.dark_x0 && x <= s.dark_x1 && y >= s.dark_y0 && y <= s.dark_y1;
    Nearer(best, t, {0, 0, -1}, dark);
}

}  // namespace

DepthScene StandardScene(double wall) {
    DepthScene scene;
    scene.wall = wall;
    scene.box_front = wall - 500;
    scene.sphere_z = wall - 400;
    return scene;
}

SceneImages RenderScene(const DepthScene& scene, const LensIntrinsics& lens, int width, int height) {
    const size_t pixels = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
    auto depth = std::make_shared<std::vector<uint16_t>>(pixels, 0);
    auto amplitude = std::make_shared<std::vector<uint16_t>>(pixels, 0);
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const std::array<double, 2> xy = UndistortedRay(lens, u, v);
            const Vec ray{xy[0], xy[1], 1};
            Hit hit;
            HitWall(scene, ray, hit);
            HitBox(scene, ray, hit);
            HitSphere(scene, ray, hit);
            const size_t i = static_cast<size_t>(v) * static_cast<size_t>(width) + static_cast<size_t>(u);
            if (hit.t == kNoHit || hit.dark) {
                continue;
            }
            (*depth)[i] = static_cast<uint16_t>(std::lround(std::min(hit.t, 65535.0)));
            const double length = std::sqrt(Dot(ray, ray));
            const double distance = hit.t * length / 1000;  // metres along the ray
            // Head-on at 1500 mm this gives 2000 / 1.5² = 889; nearer than about 0.7 m the 12-bit
            // limit holds it at 4095.
            const double incidence = std::fabs(Dot(hit.normal, ray)) / length;
            (*amplitude)[i] = static_cast<uint16_t>(
                std::lround(std::min(kMaxAmplitude, kAmplitudeAt1m * incidence / (distance * distance))));
        }
    }
    return {depth, amplitude};
}

}  // namespace zqemu
