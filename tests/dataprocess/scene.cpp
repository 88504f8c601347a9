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

void TestCamera::Ray(double u, double v, double* x, double* y) const {
    const double tx = (u - cx) / fx;
    const double ty = (v - cy) / fy;
    double px = tx;
    double py = ty;
    for (int i = 0; i < 30; ++i) {
        const double r2 = px * px + py * py;
        const double c = 1.0 + d[0] * r2 + d[1] * r2 * r2 + d[4] * r2 * r2 * r2;
        const double dc = d[0] + 2.0 * d[1] * r2 + 3.0 * d[4] * r2 * r2;
        const double xd = c * px + 2.0 * d[2] * px * py + d[3] * (r2 + 2.0 * px * px);
        const double yd = c * py + d[2] * (r2 + 2.0 * py * py) + 2.0 * d[3] * px * py;
        const double a = c + 2.0 * px * px * dc + 2.0 * d[2] * py + 6.0 * d[3] * px;
        const double b = 2.0 * px * py * dc + 2.0 * d[2] * px + 2.0 * d[3] * py;
        const double e = 2.0 * px * py * dc + 2.0 * d[2] * px + 2.0 * d[3] * py;
        const double f = c + 2.0 * py * py * dc + 6.0 * d[2] * py + 2.0 * d[3] * px;
        const double ex = xd - tx;
        const double ey = yd - ty;
        const double det = a * f - b * e;
        px -= (f * ex - b * ey) / det;
        py -= (a * ey - e * ex) / det;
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
            depth->At(u, v) = static_cast<uint16_t>(std::lround(wall.z * std::sqrt(x * x + y * y + 1.0)));
            double sum = 0.0;
            for (int j = 0; j < kSub; ++j) {
                for (int i = 0; i < kSub; ++i) {
                    camera.Ray(u - 0.5 + (i + 0.5) / kSub, v - 0.5 + (j + 0.5) / kSub, &x, &y);
                    const double wx = x * wall.z;
                    const double wy = y * wall.z;
                    const bool in = wx >= wall.x0 && wx <= wall.x1 && wy >= wall.y0 && wy <= wall.y1;
                    sum += in ? wall.inside : wall.outside;
                }
            }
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
        if ((a - mid) * (b - mid) <= 0.0 && a != b) {
            const double at = u + (mid - a) / (b - a);
            if (best < 0.0 || std::fabs(at - near) < std::fabs(best - near)) {
                best = at;
            }
        }
    }
    return best;
}

}  // namespace zqdptest
