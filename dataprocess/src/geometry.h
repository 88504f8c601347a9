// The output geometry of each image kind after a set of steps, shared by the
// size and intrinsics queries and by the steps themselves, so what the host
// is told is what it gets.
#pragma once

#include <vector>

#include "dataprocess/src/camera_model.h"
#include "dataprocess/src/handles.h"

namespace zqdp {

inline bool ValidImageSelect(IMAGE_SELECT image) { return image == IMAGE_SELECT_3D || image == IMAGE_SELECT_2D; }

// The cut `setup` asks for on an image of geometry `input`: ZQ_DP_E_SIZE
// when its region does not fit the image.
int CutFor(const ImageSetup& setup, const CameraModel& input, Cut* cut);

// The one geometry that `images` of kind `image` share, checked against
// their sizes and element types (depth and amplitude are 16-bit, one
// channel): ZQ_DP_E_ORDER without a camera or an image, ZQ_DP_E_SIZE or
// ZQ_DP_E_ARGUMENT when one does not fit.
int CommonGeometry(const ImageSetup& setup, IMAGE_SELECT image, const std::vector<WorkImage*>& images,
                   CameraModel* geometry);

// The geometry of `image` after the `steps` (ZQ_DP_STEP_* bits) run on the
// images the camera sends.
int OutputGeometry(const Handle& handle, IMAGE_SELECT image, int steps, CameraModel* out);

}  // namespace zqdp
