// The files a camera of the main family serves on its file channel for the
// downloads by string feature: the APD calibration table (type 6, csv), the
// device and algorithm log archives (7, 8), the raw image (9), the location
// map (12, a ZIP archive of its files), the build-map archive (13); the
// exported parameters (15) come from the registers (camera_model.h).
#pragma once

#include <string>
#include <vector>

#include "emulator/archive.h"
#include "emulator/camera_model.h"

namespace zqemu {

enum class LocationMapForm {
    kPlain,     // "map.yaml" and "map.pgm"
    kEscaping,  // also an entry "../escaped.txt" that climbs out of the folder
};

// The entries of the location map archive of that form.
std::vector<ArchiveEntry> LocationMapEntries(LocationMapForm form);
// Puts every file above into the camera.
void ApplyCameraFiles(CameraModel& camera, LocationMapForm form);

}  // namespace zqemu
