/*
 * Renders test images of flat walls and panels by casting a ray through each pixel, and measures
 * where brightness edges fall in an image. Ray undoes the distortion that Project applies, and the
 * renderers get their viewing directions from it. For panels, Hit picks the nearest surface in the
 * ToF camera's frame; the colour renderer therefore first moves its rays into that frame with
 * ToTof. Depth images hold the distance along the ray, not Z.
 */
#include "tests/dataprocess/scene.h"

#include <cmath>

namespace zqdptest {

void TestCamera::Project(double x, double y, double* u, double* v) const {
    const double r2 = x * x + y * y;
    const double c = 1.0 + d[0] * r2 + d[1] * r2 * r2 + d[4] * r2 * r2 * r2;
    const double xd = c * x + 2.0 * d[2] * x * y + d[3] * (r2 + 2.0 * x * x);
    const double yd = c * y + d[2] * (r2 + 2.0 * y * y) + 2.0 * d[3] * x * y;
    *u = fx * xd + cx;
    *v = fy * yd + cy;
}

// Inverts the distortion by Newton's method, starting from the distorted point itself. Without
// distortion the first residual is 0 and the loop ends at once. After 30 steps the last estimate
// is returned with no sign that it did not settle.
void TestCamera::Ray(double u, double v, double* x, double* y) const {
    const double tx = (u - cx) / fx;
    const double ty = (v - cy) / fy;
    double px = tx;
    double py = ty;
    for (int i = 0; i < 30; ++i) {
        const double r2 = px * px + py * py;
        const double c = 1.0 + d[0] * r2 + d[1] * r2 * r2 + d[4] * r2 * r2 * r2;
        // The derivative of c by r2; since r2 changes by 2 px per unit of px, it enters the terms
        // below as 2 px dc and 2 py dc.
        const double dc = d[0] + 2.0 * d[1] * r2 + 3.0 * d[4] * r2 * r2;
        const double xd = c * px + 2.0 * d[2] * px * py + d[3] * (r2 + 2.0 * px * px);
        const double yd = c * py + d[2] * (r2 + 2.0 * py * py) + 2.0 * d[3] * px * py;
        // The Jacobian of (xd, yd) by (px, py), row by row: a and b for xd, e and f for yd. It
        // must change together with the model in Project.
        const double a = c + 2.0 * px * px * dc + 2.0 * d[2] * py + 6.0 * d[3] * px;
        const double b = 2.0 * px * py * dc + 2.0 * d[2] * px + 2.0 * d[3] * py;
        const double e = 2.0 * px * py * dc + 2.0 * d[2] * px + 2.0 * d[3] * py;
        const double f = c + 2.0 * py * py * dc + 6.0 * d[2] * py + 2.0 * d[3] * px;
        const double ex = xd - tx;
        const double ey = yd - ty;
        const double det = a * f - b * e;
        px -= (f * ex - b * ey) / det;
        py -= (a * ey - e * ex) / det;
        // The residual was taken before the step above, so the returned point is one step better
        // than the one tested.
        if (std::fabs(ex) + std::fabs(ey) < 1e-14) {
            break;
        }
    }
    *x = px;
    *y = py;
}

TestCamera DistortedCamera() {
    TestCamera camera;
    camera.d = {-0.28, 0.09, 0.0012, -0.0009, -0.012};
    return camera;
}

void RenderWall(const TestCamera& camera, const Wall& wall, Image16* depth, Image16* amplitude) {
    *depth = Image16(camera.width, camera.height);
    *amplitude = Image16(camera.width, camera.height);
    constexpr int kSub = 4;
    for (int v = 0; v < camera.height; ++v) {
        for (int u = 0; u < camera.width; ++u) {
            double x = 0.0;
            double y = 0.0;
            camera.Ray(u, v, &x, &y);
            // Scales Z by the length of (x, y, 1): at x = 0.75, y = 0 a wall at 1500 gives 1875.
            // The rectangle plays no part, as the ground lies in the same plane.
            depth->At(u, v) = static_cast<uint16_t>(std::lround(wall.z * std::sqrt(x * x + y * y + 1.0)));
            double sum = 0.0;
            for (int j = 0; j < kSub; ++j) {
                for (int i = 0; i < kSub; ++i) {
                    // Pixel centres lie at whole coordinates, so the four samples each way sit at
                    // -0.375, -0.125, 0.125 and 0.375 from u and v.
                    camera.Ray(u - 0.5 + (i + 0.5) / kSub, v - 0.5 + (j + 0.5) / kSub, &x, &y);
                    const double wx = x * wall.z;
                    const double wy = y * wall.z;
                    const bool in = wx >= wall.x0 && wx <= wall.x1 && wy >= wall.y0 && wy <= wall.y1;
                    sum += in ? wall.inside : wall.outside;
                }
            }
            // With 4 of the 16 samples inside, levels of 1000 and 200 give (4 * 1000 + 12 * 200) /
            // 16 = 400.
            amplitude->At(u, v) = static_cast<uint16_t>(std::lround(sum / (kSub * kSub)));
        }
    }
}

double EdgeCrossing(const ZqMat& image, int line, bool column, double near, const Wall& wall) {
    const double mid = 0.5 * (wall.inside + wall.outside);
    const int length = column ? image.rows : image.cols;
    auto sample = [&](int at) -> double { return column ? Sample16(image, line, at) : Sample16(image, at, line); };
    double best = -1.0;
    for (int u = 0; u + 1 < length; ++u) {
        const double a = sample(u);
        const double b = sample(u + 1);
        // A sample exactly on the level counts as a crossing; a != b keeps the division below from
        // being by 0. With mid 600, samples 400 and 800 at u = 10 cross at 10.5.
        if ((a - mid) * (b - mid) <= 0.0 && a != b) {
            const double at = u + (mid - a) / (b - a);
            if (best < 0.0 || std::fabs(at - near) < std::fabs(best - near)) {
                best = at;
            }
        }
    }
    return best;
}

bool Hit(const std::vector<Panel>& panels, const Point3& origin, const Point3& direction, Point3* point,
         const Panel** panel) {
    double best = -1.0;
    for (const Panel& candidate : panels) {
        if (std::fabs(direction.z) < 1e-12) {
            continue;
        }
        const double s = (candidate.z - origin.z) / direction.z;
        // Skips panels behind the origin and those no nearer than the best so far; of two at the
        // same distance the earlier in the list wins.
        if (s <= 0.0 || (best >= 0.0 && s >= best)) {
            continue;
        }
        const double x = origin.x + s * direction.x;
        const double y = origin.y + s * direction.y;
        if (x >= candidate.x0 && x <= candidate.x1 && y >= candidate.y0 && y <= candidate.y1) {
            // The pointer set below refers into the caller's vector, which must outlive its use.
            // On a miss neither output is written.
            best = s;
            *point = {x, y, candidate.z};
            *panel = &candidate;
        }
    }
    return best >= 0.0;
}

void PanelColour(const Panel& panel, const Point3& point, uint8_t rgb[3]) {
    auto triangle = [](double mm) {
        // 4096 is eight whole periods, so the shift makes negative places positive without moving
        // the wave: both 100 and -100 give level 100.
        const double phase = std::fmod(std::fabs(mm + 4096.0), 512.0);
        return static_cast<uint8_t>(
            std::lround(phase < 256.0 ? phase * 255.0 / 256.0 : (512.0 - phase) * 255.0 / 256.0));
    };
    rgb[0] = triangle(point.x);
    rgb[1] = triangle(point.y);
    rgb[2] = panel.blue;
}

Point3 ColourRig::ToColour(const Point3& p) const {
    return {r[0] * p.x + r[1] * p.y + r[2] * p.z + t[0], r[3] * p.x + r[4] * p.y + r[5] * p.z + t[1],
            r[6] * p.x + r[7] * p.y + r[8] * p.z + t[2]};
}

// Uses the transpose of r as its inverse, which holds only while r is a pure rotation.
Point3 ColourRig::ToTof(const Point3& p) const {
    const double x = p.x - t[0];
    const double y = p.y - t[1];
    const double z = p.z - t[2];
    return {r[0] * x + r[3] * y + r[6] * z, r[1] * x + r[4] * y + r[7] * z, r[2] * x + r[5] * y + r[8] * z};
}

void RenderPanels(const TestCamera& tof, const std::vector<Panel>& panels, Image16* depth, Image16* amplitude) {
    *depth = Image16(tof.width, tof.height);
    *amplitude = Image16(tof.width, tof.height);
    for (int v = 0; v < tof.height; ++v) {
        for (int u = 0; u < tof.width; ++u) {
            double x = 0.0;
            double y = 0.0;
            tof.Ray(u, v, &x, &y);
            Point3 point;
            const Panel* panel = nullptr;
            // The direction has z = 1 from the origin, so a hit's s equals its Z. Pixels that meet
            // no panel keep depth and amplitude 0.
            if (Hit(panels, Point3{}, Point3{x, y, 1.0}, &point, &panel)) {
                depth->At(u, v) = static_cast<uint16_t>(std::lround(point.z * std::sqrt(x * x + y * y + 1.0)));
                amplitude->At(u, v) = panel->amplitude;
            }
        }
    }
}

void RenderPanelColours(const ColourRig& rig, const std::vector<Panel>& panels, Image8* colour) {
    const TestCamera& camera = rig.camera;
    *colour = Image8(camera.width, camera.height, 3);
    const Point3 origin = rig.ToTof(Point3{});
    for (int v = 0; v < camera.height; ++v) {
        for (int u = 0; u < camera.width; ++u) {
            double x = 0.0;
            double y = 0.0;
            camera.Ray(u, v, &x, &y);
            // Subtracting the camera's centre from the moved point removes the translation and
            // leaves the ray's direction, rotated.
            const Point3 far = rig.ToTof(Point3{x, y, 1.0});
            const Point3 direction{far.x - origin.x, far.y - origin.y, far.z - origin.z};
            Point3 point;
            const Panel* panel = nullptr;
            if (Hit(panels, origin, direction, &point, &panel)) {
                uint8_t rgb[3];
                PanelColour(*panel, point, rgb);
                for (int c = 0; c < 3; ++c) {
                    colour->At(u, v, c) = rgb[c];
                }
            }
        }
    }
}

}  // namespace zqdptest
