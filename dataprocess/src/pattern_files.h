// The speckle camera's two files, "r6_config.json" and "reference.pgm", read
// and checked.  Pure functions except ReadWholeFile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zqdp {

struct SpeckleConfig {
    int width = 0;
    int height = 0;
    double focal_length = 0.0;  // 0: not given (the camera's K is used)
    double baseline = 0.0;
    double reference_distance = 0.0;
    int block_size = 11;
    int texture_threshold = 10;
};

// The configuration document; ZQ_DP_E_ARGUMENT (with `error`) when it is not
// JSON or a member is missing, of the wrong type or out of range.
int ParseSpeckleConfig(const std::string& text, SpeckleConfig* config, std::string* error);

// A binary PGM ("P5"): 8-bit samples for a maxval up to 255, else 16-bit
// big-endian.  `image` becomes CV_8UC1 or CV_16UC1.
int ParsePgm(const std::vector<uint8_t>& bytes, cv::Mat* image, std::string* error);

// The whole regular file at `path`, of at most `limit` bytes (a pipe, a
// device or a folder there is refused, never waited for).
int ReadWholeFile(const char* path, size_t limit, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace zqdp
