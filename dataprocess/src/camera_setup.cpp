// Camera set-up and the geometry queries: "InitTofIntri", "InitRgbIntri",
// "InitRoiAndBinning", "GetImageSize", "GetIntrinsicParams",
// "GetExtrinsicParams".
#include <cmath>

#include "dataprocess/src/alignment.h"
#include "dataprocess/src/geometry.h"
#include "dataprocess/src/handles.h"

namespace zqdp {

namespace {

// A single NaN or infinity among the first count values fails the whole array. The pointer is not
// tested here, so callers check it for null first.
bool AllFinite(const double* values, int count) {
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

// Intrinsics and size as the host gives them.  A size of 0 x 0 stands for a
// sensor that sends no image; it is kept, and only a step on it fails.
int CheckHostCamera(const double* k, const double* d, int width, int height) {
    // The null tests come first so that AllFinite never reads through a null pointer. k is read as
    // nine values and d as five, so the host's arrays must be at least that long.
    if (k == nullptr || d == nullptr || !AllFinite(k, 9) || !AllFinite(d, 5)) {
        return ZQ_DP_E_ARGUMENT;
    }
    if (!SizeFits(width, height)) {
        return ZQ_DP_E_ARGUMENT;
    }
    return ZQ_DP_OK;
}

}  // namespace

// The camera is passed apart from the setup, so a caller can try settings that are not stored yet,
// as InitRoiAndBinning does, or cut a working copy, as OutputGeometry does.
int CutFor(const ImageSetup& setup, const CameraModel& input, Cut* cut) {
    return MakeCut(input, setup.region, setup.bin, cut) ? ZQ_DP_OK : ZQ_DP_E_SIZE;
}

int OutputGeometry(const Handle& handle, IMAGE_SELECT image, int steps, CameraModel* out) {
    if (!ValidImageSelect(image)) {
        return ZQ_DP_E_ARGUMENT;
    }
    // Each image has one alignment step of its own. The other one stays outside the mask below, so
    // asking for it is refused as an argument error instead of being ignored.
    const int alignment = image == IMAGE_SELECT_3D ? ZQ_DP_STEP_RGBD : ZQ_DP_STEP_RGB_TO_D;
    if (steps < 0 || (steps & ~(ZQ_DP_STEP_ROI_BINNING | ZQ_DP_STEP_UNDISTORT | alignment)) != 0) {
        return ZQ_DP_E_ARGUMENT;
    }
    // Every image but the 2D one starts from the ToF camera, the 3D selection included.
    const ImageSetup& setup = image == IMAGE_SELECT_2D ? handle.rgb : handle.tof;
    if (!setup.has_camera) {
        return ZQ_DP_E_ORDER;
    }
    if (!setup.camera.SizeUsable()) {
        return ZQ_DP_E_SIZE;
    }
    // The steps work on a copy, so a query never alters the stored camera. Their order is fixed as
    // cut, undistort, align, and each takes the model the one before it left.
    CameraModel model = setup.camera;
    if ((steps & ZQ_DP_STEP_ROI_BINNING) != 0) {
        Cut cut;
        const int result = CutFor(setup, model, &cut);
        if (result != ZQ_DP_OK) {
            return result;
        }
        model = cut.output;
    }
    if ((steps & ZQ_DP_STEP_UNDISTORT) != 0) {
        // A usable size was enough to get this far, and a query for the size or the cut alone
        // needs no more. Undistortion also needs usable intrinsics, so they are tested only here.
        if (!model.Usable()) {
            return ZQ_DP_E_ARGUMENT;  // no intrinsics to undistort with
        }
        model = UndistortedModel(model, setup.undistort_scale);
    }
    if ((steps & alignment) != 0) {
        // AlignedGeometry gets the model as cut and undistorted so far, fills the output itself
        // and decides the result. The earlier error returns leave the output untouched.
        return AlignedGeometry(handle, image, model, out);
    }
    *out = model;
    return ZQ_DP_OK;
}

}  // namespace zqdp

using zqdp::Handle;

ZQ_STATE InitTofIntri(void** handle, double* k, double* d, int width, int height) {
    // The check runs before the handle is involved, so refused input cannot change a camera that
    // is already set.
    const int check = zqdp::CheckHostCamera(k, d, width, height);
    if (check != ZQ_DP_OK) {
        return zqdp::State(check);
    }
    return zqdp::OnNewOrExistingHandle("InitTofIntri", handle, [&](Handle& h) {
        h.tof.camera = zqdp::CameraModel::FromHost(k, d, width, height);
        h.tof.has_camera = true;
        return ZQ_DP_OK;
    });
}

ZQ_STATE InitRgbIntri(void** handle, double* k, double* d, double* r, double* t, int width, int height) {
    int check = zqdp::CheckHostCamera(k, d, width, height);
    // Intrinsics and extrinsics are accepted or refused together: one bad value in r or t also
    // keeps the new colour camera from being stored.
    if (check == ZQ_DP_OK && (r == nullptr || t == nullptr || !zqdp::AllFinite(r, 9) || !zqdp::AllFinite(t, 3))) {
        check = ZQ_DP_E_ARGUMENT;
    }
    if (check != ZQ_DP_OK) {
        return zqdp::State(check);
    }
    return zqdp::OnNewOrExistingHandle("InitRgbIntri", handle, [&](Handle& h) {
        h.rgb.camera = zqdp::CameraModel::FromHost(k, d, width, height);
        h.rgb.has_camera = true;
        for (int i = 0; i < 9; ++i) {
            h.extrinsics.r[static_cast<size_t>(i)] = r[i];
        }
        for (int i = 0; i < 3; ++i) {
            h.extrinsics.t[static_cast<size_t>(i)] = t[i];
        }
        // GetExtrinsicParams relies on this flag. InitTofIntri does not set it, so the extrinsics
        // become known only through the colour camera's set-up.
        h.has_extrinsics = true;
        return ZQ_DP_OK;
    });
}

ZQ_STATE InitRoiAndBinning(void** handle, IMAGE_SELECT image, float scale, float binning, int x0, int y0, int x1,
                           int y1) {
    const zqdp::Region region{x0, y0, x1, y1};
    const int bin = zqdp::BinningDivisor(binning);
    // A divisor of 0 marks a binning factor that is refused. Unless the region counts as whole,
    // its end must lie beyond its start on both axes: x0 = 10 with x1 = 10 is empty and fails.
    // Negative starts are refused even for a whole region.
    if (!zqdp::ValidImageSelect(image) || bin == 0 || x0 < 0 || y0 < 0 || (!region.Whole() && (x1 <= x0 || y1 <= y0))) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    return zqdp::OnNewOrExistingHandle("InitRoiAndBinning", handle, [&](Handle& h) {
        zqdp::ImageSetup& setup = h.Setup(image);
        // The new settings are tried on a copy and stored only once the cut succeeds, so a region
        // that does not fit leaves the previous region, binning and scale in force.
        zqdp::ImageSetup changed = setup;
        changed.region = region;
        changed.bin = bin;
        changed.undistort_scale = scale;
        // Checked now when the camera is known; a camera set up later is
        // checked by the steps and queries that use the region.
        if (setup.has_camera && setup.camera.SizeUsable()) {
            zqdp::Cut cut;
            const int result = zqdp::CutFor(changed, setup.camera, &cut);
            if (result != ZQ_DP_OK) {
                return result;
            }
        }
        setup = changed;
        return ZQ_DP_OK;
    });
}

// Answers for the image that the given steps would produce, without processing one. Both outputs
// are written only on success, so after an error the host still has its old values.
ZQ_STATE GetImageSize(void* handle, IMAGE_SELECT image, int* width, int* height, int steps) {
    if (width == nullptr || height == nullptr) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    return zqdp::OnHandle("GetImageSize", handle, [&](Handle& h) {
        zqdp::CameraModel model;
        const int result = zqdp::OutputGeometry(h, image, steps, &model);
        if (result == ZQ_DP_OK) {
            *width = model.width;
            *height = model.height;
        }
        return result;
    });
}

// k receives four values in the order fx, fy, cx, cy, not the nine that InitTofIntri and
// InitRgbIntri read, so the result cannot be passed back to them as it is.
ZQ_STATE GetIntrinsicParams(void* handle, IMAGE_SELECT image, double* k, double* d, int steps) {
    if (k == nullptr || d == nullptr) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    return zqdp::OnHandle("GetIntrinsicParams", handle, [&](Handle& h) {
        zqdp::CameraModel model;
        const int result = zqdp::OutputGeometry(h, image, steps, &model);
        if (result == ZQ_DP_OK) {
            k[0] = model.fx;
            k[1] = model.fy;
            k[2] = model.cx;
            k[3] = model.cy;
            for (size_t i = 0; i < model.d.size(); ++i) {
                d[i] = model.d[i];
            }
        }
        return result;
    });
}

ZQ_STATE GetExtrinsicParams(void* handle, double* r, double* t) {
    if (r == nullptr || t == nullptr) {
        return zqdp::State(ZQ_DP_E_ARGUMENT);
    }
    return zqdp::OnHandle("GetExtrinsicParams", handle, [&](Handle& h) {
        // Until InitRgbIntri has succeeded there is nothing to report, and r and t stay as the
        // host left them.
        if (!h.has_extrinsics) {
            return ZQ_DP_E_ORDER;
        }
        for (int i = 0; i < 9; ++i) {
            r[i] = h.extrinsics.r[static_cast<size_t>(i)];
        }
        for (int i = 0; i < 3; ++i) {
            t[i] = h.extrinsics.t[static_cast<size_t>(i)];
        }
        return ZQ_DP_OK;
    });
}
