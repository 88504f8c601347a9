// The scene with shape a single-sensor ToF camera can look at (the `scene=`
// key): a wall facing the camera, a box standing against it, a sphere in
// front of it and a dark patch on the wall that sends no light back, seen
// through a lens (the profiles' intrinsics), so the host's cloud of it shows
// each object at its place.  Camera coordinates in millimetres: x to the
// right, y down, z along the optical axis.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/processing_data.h"

namespace zqemu {

struct DepthScene {
    double wall = 1500;  // z of the wall
    // The box: x0..x1, y0..y1, its front face at z_front, its back on the wall.
    double box_x0 = -450, box_x1 = -150, box_y0 = -150, box_y1 = 250, box_front = 1000;
    // The sphere.
    double sphere_x = 300, sphere_y = 0, sphere_z = 1100, sphere_radius = 200;
    // The dark patch on the wall: no depth, no amplitude.
    double dark_x0 = 250, dark_x1 = 550, dark_y0 = -550, dark_y1 = -350;
};

// The scene with its wall `wall` mm away: the box's front 500 mm in front of
// the wall, the sphere's centre 400 mm (its nearest point 600 mm) in front
// of it, everything else as in DepthScene.
DepthScene StandardScene(double wall);

// What the camera hands out of a scene: per pixel, row-major, the depth as
// the Z distance in whole millimetres (0 where no light comes back) and the
// amplitude, 12 bits, falling with the square of the distance along the ray
// and with the cosine of the angle at which the ray meets the surface.
struct SceneImages {
    std::shared_ptr<const std::vector<uint16_t>> depth;
    std::shared_ptr<const std::vector<uint16_t>> amplitude;
};
SceneImages RenderScene(const DepthScene& scene, const LensIntrinsics& lens, int width, int height);

}  // namespace zqemu
