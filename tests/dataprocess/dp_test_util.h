// Set-up shortcuts of the processing-library tests.
#pragma once

#include <gtest/gtest.h>

#include "tests/dataprocess/dp_library.h"
#include "tests/dataprocess/scene.h"

namespace zqdptest {

constexpr ZqMat kNoImage{0, 0, 0, 1, nullptr, 0};

// A new handle with `camera` as its ToF camera.
inline void* TofHandle(const TestCamera& camera) {
    void* handle = nullptr;
    auto k = camera.K();
    auto d = camera.d;
    EXPECT_EQ(Dp().InitTofIntri(&handle, k.data(), d.data(), camera.width, camera.height), ZQ_DP_OK);
    return handle;
}

// `camera` as the colour camera of `handle` (created when null), with a small
// offset from the ToF camera.
inline void SetColourCamera(void** handle, const TestCamera& camera) {
    auto k = camera.K();
    auto d = camera.d;
    double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double t[3] = {25.0, 0.0, 0.0};
    EXPECT_EQ(Dp().InitRgbIntri(handle, k.data(), d.data(), r, t, camera.width, camera.height), ZQ_DP_OK);
}

struct Intrinsics {
    double k[4] = {};  // fx fy cx cy
    double d[5] = {};
};

inline Intrinsics OutputIntrinsics(void* handle, IMAGE_SELECT image, int steps) {
    Intrinsics out;
    EXPECT_EQ(Dp().GetIntrinsicParams(handle, image, out.k, out.d, steps), ZQ_DP_OK);
    return out;
}

// The pixel of the scene point (x z, y z, z) in the output image whose
// intrinsics are `in`.
inline void ProjectWith(const Intrinsics& in, double x, double y, double* u, double* v) {
    TestCamera camera;
    camera.fx = in.k[0];
    camera.fy = in.k[1];
    camera.cx = in.k[2];
    camera.cy = in.k[3];
    for (int i = 0; i < 5; ++i) {
        camera.d[static_cast<size_t>(i)] = in.d[i];
    }
    camera.Project(x, y, u, v);
}

}  // namespace zqdptest
