// Depth-colour alignment: "ApplyRgbD" moves depth into the colour camera,
// "ApplyRgbtoD" colour into the depth camera, with the extrinsics from the
// ToF camera to the colour camera.
#pragma once

#include "dataprocess/src/camera_model.h"
#include "dataprocess/src/handles.h"

namespace zqdp {

// The geometry of `image` after its alignment step, given its geometry
// `before` it (after region, binning and undistortion).
int AlignedGeometry(const Handle& handle, IMAGE_SELECT image, const CameraModel& before, CameraModel* out);

}  // namespace zqdp
