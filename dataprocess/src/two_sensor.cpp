// The two-sensor camera: its two calibrations ("InitW9Params_JsonString"),
// each half of its stacked depth image to Z ("W9DepthtoZ") and the point
// cloud of both halves in the first sensor's frame ("W9GetPointCloud").
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <string>

#include "dataprocess/src/handles.h"
#include "dataprocess/src/sensor_calibration.h"

namespace zqdp {

namespace {

// The counter is one for the whole process, so refusals on different handles count together
// towards LogLimited's limit.
void LogRefused(const std::string& text) {
    static std::atomic<unsigned> refused{0};
    LogLimited(refused, kLogWarning, "ZqDataProcess InitW9Params_JsonString: " + text);
}

// What both frame calls check: the set-up, the answer's place and the image
// the host passes (both halves, 16-bit depth).
int CheckCall(const TwoSensorState& state, const ZqMat& source, const ZqMat* result) {
    // The result pointer is tested before the set-up, and the image's format before its size. The
    // image must hold both halves: with a half height of 240 it has 480 rows.
    if (result == nullptr) {
        return ZQ_DP_E_ARGUMENT;
    }
    if (!state.ready) {
        return ZQ_DP_E_ORDER;
    }
    if (source.data == nullptr || source.type != ZQ_MAT_TYPE_16U || source.channels != 1 || !SamplesAligned(source)) {
        return ZQ_DP_E_ARGUMENT;
    }
    if (source.cols != state.width || source.rows != 2 * state.half_height) {
        return ZQ_DP_E_SIZE;
    }
    return ZQ_DP_OK;
}

// Runs `body(sensor, v_in_half, row_in_image)` for every row, each half
// with its own sensor.
template <typename Body>
void ForRowsOfHalves(const TwoSensorState& state, Body&& body) {
    // Rows run on several threads at once, so a body may write only to its own row. With a half
    // height of 240, row 300 becomes sensor 1, row 60 of its half.
    cv::parallel_for_(cv::Range(0, 2 * state.half_height), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            const int sensor = v < state.half_height ? 0 : 1;
            body(sensor, v - sensor * state.half_height, v);
        }
    });
}

// The answer points into the handle's own depth image, so the host must use or copy it before the
// next call on this handle that writes or resets that image.
int DepthToZ(Handle& h, const ZqMat& source, ZqMat* result, const REALTIME_W9ALGO_PARAMS& params) {
    TwoSensorState& state = h.two_sensor;
    const int checked = CheckCall(state, source, result);
    if (checked != ZQ_DP_OK) {
        return checked;
    }
    // Here the answer is the host's own image header: no pixel is copied, and the result lives as
    // long as the host's buffer.
    if (params.enable == 0 || params.depth_to_z == 0) {
        *result = source;  // the camera keeps its depth along the rays
        return ZQ_DP_OK;
    }
    for (int i = 0; i < 2; ++i) {
        // Built at the first frame that needs them, and before the parallel loop, whose threads
        // only read them. A new set-up empties them again.
        if (state.factors[i].empty()) {
            BuildDepthToZFactors(state.sensors[i].camera, &state.factors[i]);
        }
    }
    state.depth.create(source.rows, source.cols, CV_16UC1);
    const cv::Mat in(source.rows, source.cols, CV_16UC1, source.data);
    ForRowsOfHalves(state, [&](int sensor, int v, int row) {
        const uint16_t* d = in.ptr<uint16_t>(row);
        const float* factor = state.factors[sensor].ptr<float>(v);
        uint16_t* z = state.depth.ptr<uint16_t>(row);
        for (int u = 0; u < state.width; ++u) {
            // Adding 0.5 before the cast rounds to nearest: 1000 times 0.75 gives 750.5 and so
            // 750. The minimum comes before the cast because a float beyond 65535 has no defined
            // conversion to 16 bits. A depth of 0 stays 0.
            z[u] = static_cast<uint16_t>(std::min(static_cast<float>(d[u]) * factor[u] + 0.5f, 65535.0f));
        }
    });
    *result = ZqMat{state.depth.rows, state.depth.cols, ZQ_MAT_TYPE_16U, 1, state.depth.data, 0};
    return ZQ_DP_OK;
}

int PointCloud(Handle& h, const ZqMat& source, ZqMat* result, const REALTIME_W9ALGO_PARAMS& params) {
    TwoSensorState& state = h.two_sensor;
    const int checked = CheckCall(state, source, result);
    // With the algorithm disabled this answers ZQ_DP_OK and leaves `*result` as the host passed
    // it.
    if (checked != ZQ_DP_OK || params.enable == 0) {
        return checked;
    }
    for (int i = 0; i < 2; ++i) {
        if (state.rays[i].empty()) {
            BuildRays(state.sensors[i].camera, &state.rays[i]);
        }
    }
    // With depth to Z on the image is already Z (W9DepthtoZ made it so);
    // otherwise it is the distance along each ray.
    const bool planar = params.depth_to_z != 0;
    // Only the second sensor needs a motion, as the first sensor's frame is the cloud's frame.
    // Converted to float once here rather than per pixel.
    const cv::Matx33f r(state.sensors[1].r_to_first);
    const cv::Vec3f t(state.sensors[1].t_to_first);
    state.cloud.create(source.rows, source.cols, CV_32FC3);
    const cv::Mat in(source.rows, source.cols, CV_16UC1, source.data);
    ForRowsOfHalves(state, [&](int sensor, int v, int row) {
        const uint16_t* d = in.ptr<uint16_t>(row);
        const cv::Vec2f* ray = state.rays[sensor].ptr<cv::Vec2f>(v);
        cv::Vec3f* out = state.cloud.ptr<cv::Vec3f>(row);
        for (int u = 0; u < state.width; ++u) {
            // Handled apart because the second sensor's motion would turn a zero point into `t`,
            // and a pixel without depth would then look like a measured one.
            if (d[u] == 0) {
                out[u] = cv::Vec3f();
                continue;
            }
            const float x = ray[u][0];
            const float y = ray[u][1];
            // The ray is (x, y, 1), so a distance along it is divided by the ray's length. With x
            // = 0.75 and y = 0 the length is 1.25: a distance of 1000 gives z = 800 and a point at
            // (600, 0, 800).
            const float z = planar ? d[u] : d[u] / std::sqrt(x * x + y * y + 1.0f);
            const cv::Vec3f point(x * z, y * z, z);
            out[u] = sensor == 0 ? point : cv::Vec3f(r * point + t);
        }
    });
    *result = ZqMat{state.cloud.rows, state.cloud.cols, ZQ_MAT_TYPE_32F, 3, state.cloud.data, 0};
    return ZQ_DP_OK;
}

}  // namespace

}  // namespace zqdp

ZQ_STATE InitW9Params_JsonString(void** handle, const char* sensor2, const char* sensor1, INIT_W9ALGO_PARAMS params) {
    using zqdp::State;
    // The half height is bounded before it is doubled for SizeFits. The order matters, since
    // doubling a very large int would overflow.
    if (handle == nullptr || params.width < 1 || params.half_height < 1 || params.half_height > zqdp::kMaxImageSide ||
        !zqdp::SizeFits(params.width, 2 * params.half_height)) {
        return State(ZQ_DP_E_ARGUMENT);
    }
    // Read before the handle is touched: a failure keeps the set-up it had.
    zqdp::SensorCalibration first;
    zqdp::SensorCalibration second;
    try {
        std::string error;
        // `sensor1` is the later of the two text parameters but describes sensors[0], whose frame
        // the cloud is given in. Each sensor is checked against the half's size, not the stacked
        // image's.
        if (zqdp::ParseSensorCalibration(sensor1, params.width, params.half_height, &first, &error) != ZQ_DP_OK) {
            zqdp::LogRefused("first sensor: " + error);
            return State(ZQ_DP_E_ARGUMENT);
        }
        if (zqdp::ParseSensorCalibration(sensor2, params.width, params.half_height, &second, &error) != ZQ_DP_OK) {
            zqdp::LogRefused("second sensor: " + error);
            return State(ZQ_DP_E_ARGUMENT);
        }
    } catch (const std::bad_alloc&) {
        return zqdp::InternalFailure("InitW9Params_JsonString", "out of memory");
    } catch (const std::exception& failure) {
        return zqdp::InternalFailure("InitW9Params_JsonString", failure.what());
    }
    return zqdp::OnNewOrExistingHandle("InitW9Params_JsonString", handle, [&](zqdp::Handle& h) {
        zqdp::TwoSensorState& state = h.two_sensor;
        // Starting from a fresh state drops the tables and images of an earlier set-up, which
        // would not fit the new cameras. sensors[0] keeps the identity motion it starts with.
        state = zqdp::TwoSensorState();
        state.width = params.width;
        state.half_height = params.half_height;
        state.sensors[0].camera = first.camera;
        state.sensors[1].camera = second.camera;
        // X_first = R1^T (X_common - T1) = R1^T R2 X_second + R1^T (T2 - T1)
        state.sensors[1].r_to_first = first.r.t() * second.r;
        // The transpose serves as the inverse because the parser accepted `first.r` as a rotation.
        // With both rotations the identity, T1 = (10, 0, 0) and T2 = (60, 0, 0), the motion is
        // (50, 0, 0).
        state.sensors[1].t_to_first = first.r.t() * (second.t - first.t);
        state.ready = true;
        return ZQ_DP_OK;
    });
}

ZQ_STATE W9DepthtoZ(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params) {
    return zqdp::OnHandle("W9DepthtoZ", handle,
                          [&](zqdp::Handle& h) { return zqdp::DepthToZ(h, source, result, params); });
}

// With depth_to_z on, the source should be what W9DepthtoZ answered. That image may be passed
// straight in, as the cloud is written to a buffer of its own.
ZQ_STATE W9GetPointCloud(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params) {
    return zqdp::OnHandle("W9GetPointCloud", handle,
                          [&](zqdp::Handle& h) { return zqdp::PointCloud(h, source, result, params); });
}
