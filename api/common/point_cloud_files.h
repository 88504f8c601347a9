// The point-cloud files both device families save: ".txt" (bare "x y z"
// lines), ".ply" (PLY, ASCII 1.0) and ".pcd" (PCD, ASCII), written from an XYZ
// buffer of width x height points of three floats each.  Pure in the sense
// that matters here: no device, no lock, no log; the interfaces' `SaveXYZ`
// decide the order of their checks and map these results to their states.
//
// Numbers are written as "%g" writes them in the "C" locale, whatever locale
// the application has set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FQAPI {

// Which family's filters and ".pcd" header a file follows.
enum class PointCloudFamily {
    kGige,    // ".txt", ".ply" and ".pcd": points with Z >= 0.0001; PCD v0.7
    kTovrik,  // ".txt": every point; ".ply" and ".pcd": Z >= 1.0; PCD v.5 with a packed colour
};

enum class PointCloudFileType { kTxt, kPly, kPcd };

enum class PointCloudFileStatus {
    kOk = 0,
    kNoDot,            // the path holds no '.'
    kUnsupportedType,  // the text from the last '.' is none of ".txt", ".ply", ".pcd"
    kBadCloud,         // negative size, or the buffer holds fewer than width x height points
    kOpenFailed,       // the file could not be created or truncated, or is no regular file
    kWriteFailed,      // a write or the close failed (a full disk, a file-size limit)
};

// The file type of `path` from the text after its last '.', without regard to
// case.  Looks at the text only: nothing is created or touched, so callers
// decide the type before they open anything.
PointCloudFileStatus PointCloudFileTypeOf(const std::string& path, PointCloudFileType* type);

struct PointCloudWriteResult {
    PointCloudFileStatus status = PointCloudFileStatus::kOk;
    size_t points = 0;     // point lines of the file (on failure: those composed before it)
    int error_number = 0;  // errno of a failed open, write or close
};

// Writes the cloud of `width` x `height` points (`xyz`: X, Y, Z per point,
// row-major, at least 3 x width x height of its `float_count` floats) to
// `path` as a file of `type` for `family`, creating or truncating it; only
// a regular file is written (a FIFO, a device or a socket there fails the
// open at once, ENXIO or EINVAL, and is left as it was).  The cloud is checked
// before the file is opened; a failed write or close is reported (the file
// then holds what was written before it).
PointCloudWriteResult WritePointCloudFile(const std::string& path, PointCloudFileType type, PointCloudFamily family,
                                          const float* xyz, size_t float_count, int width, int height);

// The points a file of `type` and `family` keeps, by their Z.
bool PointCloudKeepsPoint(PointCloudFamily family, PointCloudFileType type, float z);

// The longest text FormatGeneral writes ("-1.17549e-38"), with room to spare.
constexpr size_t kGeneralNumberMaxChars = 16;

// `value` as "%g" writes it in the "C" locale (six significant digits,
// trailing zeros dropped, exponent form below 0.0001 and from 1e+06 up), with
// no terminating zero.  `out` has room for kGeneralNumberMaxChars characters;
// returns the end of the text.
char* FormatGeneral(float value, char* out);

}  // namespace FQAPI
