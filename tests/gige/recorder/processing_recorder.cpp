// A recording stand-in of libZqDataProcess.so for the GigE interface's
// processing set-up and frame processing: each call the interface makes is written as one line of
// text with its exact arguments, and the results are scripted.  The test
// reaches the record and the script through the ZqRecorder* functions.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dataprocess/include/zq_data_process.h"

namespace {

std::mutex g_mutex;
std::string g_calls;
std::string g_calls_copy;
std::map<std::string, int> g_results;
int g_handle_storage = 0;
int g_w9_storage = 0;

struct Geometry {
    int width = 0;
    int height = 0;
    double k[9] = {};
    double d[5] = {};
    float binning = 1.0f;
    bool sized = false;  // a scripted size replaces the set-up's
    int sized_width = 0;
    int sized_height = 0;
};
Geometry g_images[2];
double g_r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
double g_t[3] = {};
std::vector<float> g_cloud;

// The frame calls' images: what SetSrcImage was given, the library's own
// results (GetDstImage, R6Recon, W9DepthtoZ), and scripted result shapes.
struct Shape {
    bool scripted = false;
    int rows = 0;
    int cols = 0;
    int type = 0;
    int channels = 1;
    bool null_data = false;
};
ZqMat g_sources[3] = {};
std::vector<uint8_t> g_results_images[3];
Shape g_result_shapes[3];
uint8_t g_result_fill = 0xD0;  // GetDstImage's first byte value
std::vector<uint8_t> g_speckle_image;
Shape g_speckle_shape;
std::vector<uint8_t> g_w9_image;

size_t ElementBytes(int type) { return type == ZQ_MAT_TYPE_16U ? 2 : type == ZQ_MAT_TYPE_32F ? 4 : 1; }

bool Inside(const void* data, const std::vector<uint8_t>& buffer) {
    const auto* p = static_cast<const uint8_t*>(data);
    return !buffer.empty() && p >= buffer.data() && p < buffer.data() + buffer.size();
}

// Where an image's data lies: "null", "host" (the caller's memory) or the
// library result it is ("dst0".."dst2", "r6", "w9").
std::string Origin(const void* data) {
    if (data == nullptr) {
        return "null";
    }
    for (int i = 0; i < 3; ++i) {
        if (Inside(data, g_results_images[i])) {
            return "dst" + std::to_string(i);
        }
    }
    if (Inside(data, g_speckle_image)) {
        return "r6";
    }
    if (Inside(data, g_w9_image)) {
        return "w9";
    }
    return "host";
}

std::string Describe(const ZqMat& mat) {
    return std::to_string(mat.rows) + "x" + std::to_string(mat.cols) + "/" + std::to_string(mat.type) + "/" +
           std::to_string(mat.channels) + "@" + Origin(mat.data);
}

// A library image of a shape, every byte `fill`.
ZqMat LibraryImage(std::vector<uint8_t>& buffer, int rows, int cols, int type, int channels, uint8_t fill,
                   bool null_data = false) {
    const size_t bytes =
        rows > 0 && cols > 0 && channels > 0 ? size_t(rows) * size_t(cols) * size_t(channels) * ElementBytes(type) : 0;
    buffer.assign(bytes, fill);
    return ZqMat{rows, cols, type, channels, null_data || bytes == 0 ? nullptr : buffer.data(), 0};
}

std::string Numbers(const double* values, int count) {
    std::string text;
    char number[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(number, sizeof number, "%s%.9g", i == 0 ? "" : ",", values[i]);
        text += number;
    }
    return text;
}

void Record(const std::string& line) { g_calls += line + "\n"; }

ZQ_STATE Result(const char* name) {
    const auto found = g_results.find(name);
    return static_cast<ZQ_STATE>(found == g_results.end() ? 0 : found->second);
}

void MakeHandle(void** handle, int& storage) {
    if (handle != nullptr && *handle == nullptr) {
        *handle = &storage;
    }
}

}  // namespace

extern "C" {

ZQ_DP_API const char* GetLibVersion(void) { return "1.2.99-recorder"; }

// The variant built with ZQ_RECORDER_PARTIAL lacks "GetHandle" and
// "R6InitHandle"; ZQ_RECORDER_NO_FILTER lacks "ApplyFilter" (required by
// both frame pipelines); ZQ_RECORDER_NO_OPTIONAL lacks the optional frame
// steps "R6Recon", "ApplyRgbD" and "ApplyRgbtoD".
#ifndef ZQ_RECORDER_PARTIAL
ZQ_DP_API ZQ_STATE GetHandle(void** handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("GetHandle");
    MakeHandle(handle, g_handle_storage);
    return Result("GetHandle");
}
#endif

ZQ_DP_API ZQ_STATE InitTofIntri(void** handle, double* k, double* d, int width, int height) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("InitTofIntri K=" + Numbers(k, 9) + " D=" + Numbers(d, 5) + " " + std::to_string(width) + "x" +
           std::to_string(height));
    MakeHandle(handle, g_handle_storage);
    Geometry& g = g_images[0];
    g.width = width;
    g.height = height;
    std::copy(k, k + 9, g.k);
    std::copy(d, d + 5, g.d);
    return Result("InitTofIntri");
}

ZQ_DP_API ZQ_STATE InitRgbIntri(void** handle, double* k, double* d, double* r, double* t, int width, int height) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("InitRgbIntri K=" + Numbers(k, 9) + " D=" + Numbers(d, 5) + " R=" + Numbers(r, 9) + " T=" + Numbers(t, 3) +
           " " + std::to_string(width) + "x" + std::to_string(height));
    MakeHandle(handle, g_handle_storage);
    Geometry& g = g_images[1];
    g.width = width;
    g.height = height;
    std::copy(k, k + 9, g.k);
    std::copy(d, d + 5, g.d);
    std::copy(r, r + 9, g_r);
    std::copy(t, t + 3, g_t);
    return Result("InitRgbIntri");
}

ZQ_DP_API ZQ_STATE InitRoiAndBinning(void** handle, IMAGE_SELECT image, float scale, float binning, int x0, int y0,
                                     int x1, int y1) {
    std::lock_guard<std::mutex> lock(g_mutex);
    char line[256];
    std::snprintf(line, sizeof line, "InitRoiAndBinning image=%d scale=%.9g binning=%.9g roi=%d,%d,%d,%d",
                  static_cast<int>(image), static_cast<double>(scale), static_cast<double>(binning), x0, y0, x1, y1);
    Record(line);
    MakeHandle(handle, g_handle_storage);
    if (image == IMAGE_SELECT_3D || image == IMAGE_SELECT_2D) {
        g_images[image].binning = binning;
    }
    return Result("InitRoiAndBinning");
}

ZQ_DP_API ZQ_STATE GetImageSize(void* /*handle*/, IMAGE_SELECT image, int* width, int* height, int steps) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("GetImageSize image=" + std::to_string(static_cast<int>(image)) + " steps=" + std::to_string(steps));
    const ZQ_STATE r = Result(image == IMAGE_SELECT_3D ? "GetImageSize3D" : "GetImageSize2D");
    if (r != 0) {
        return r;
    }
    const Geometry& g = g_images[image == IMAGE_SELECT_2D ? 1 : 0];
    const bool binned = (steps & ZQ_DP_STEP_ROI_BINNING) != 0;
    *width = g.sized ? g.sized_width : binned ? static_cast<int>(g.width * g.binning) : g.width;
    *height = g.sized ? g.sized_height : binned ? static_cast<int>(g.height * g.binning) : g.height;
    return ZQ_SUCCESS;
}

ZQ_DP_API ZQ_STATE GetIntrinsicParams(void* /*handle*/, IMAGE_SELECT image, double* k, double* d, int steps) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("GetIntrinsicParams image=" + std::to_string(static_cast<int>(image)) + " steps=" + std::to_string(steps));
    const Geometry& g = g_images[image == IMAGE_SELECT_2D ? 1 : 0];
    // fx, fy, cx, cy; undistortion leaves no distortion.
    k[0] = g.k[0];
    k[1] = g.k[4];
    k[2] = g.k[2];
    k[3] = g.k[5];
    for (int i = 0; i < 5; ++i) {
        d[i] = (steps & ZQ_DP_STEP_UNDISTORT) != 0 ? 0.0 : g.d[i];
    }
    return Result("GetIntrinsicParams");
}

ZQ_DP_API ZQ_STATE GetExtrinsicParams(void* /*handle*/, double* r, double* t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("GetExtrinsicParams");
    std::copy(g_r, g_r + 9, r);
    std::copy(g_t, g_t + 3, t);
    return Result("GetExtrinsicParams");
}

#ifndef ZQ_RECORDER_PARTIAL
ZQ_DP_API ZQ_STATE R6InitHandle(void** handle, double* k, double* d, R6InitParams params) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("R6InitHandle K=" + Numbers(k, 9) + " D=" + Numbers(d, 5) + " " + std::to_string(params.width) + "x" +
           std::to_string(params.height) + " flags=" + std::to_string(params.flags) +
           " config=" + (params.config_path ? params.config_path : "(null)") + " reference=" +
           (params.reference_path ? params.reference_path : "(null)") + " reserved=" + std::to_string(params.reserved));
    MakeHandle(handle, g_handle_storage);
    return Result("R6InitHandle");
}
#endif

ZQ_DP_API ZQ_STATE InitW9Params_JsonString(void** handle, const char* sensor2, const char* sensor1,
                                           INIT_W9ALGO_PARAMS params) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record(std::string("InitW9Params_JsonString sensor2=") + (sensor2 ? sensor2 : "(null)") +
           " sensor1=" + (sensor1 ? sensor1 : "(null)") + " " + std::to_string(params.width) + "x" +
           std::to_string(params.half_height));
    MakeHandle(handle, g_w9_storage);
    return Result("InitW9Params_JsonString");
}

// Each point (pixel index, depth, depth-to-Z flag).
ZQ_DP_API ZQ_STATE W9GetPointCloud(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("W9GetPointCloud handle=" + std::string(handle == &g_w9_storage ? "w9" : "other") + " " +
           std::to_string(source.rows) + "x" + std::to_string(source.cols) + " type=" + std::to_string(source.type) +
           " channels=" + std::to_string(source.channels) + " depth_to_z=" + std::to_string(params.depth_to_z) +
           " enable=" + std::to_string(params.enable));
    const ZQ_STATE r = Result("W9GetPointCloud");
    if (r != 0) {
        return r;
    }
    const size_t pixels = static_cast<size_t>(source.rows) * static_cast<size_t>(source.cols);
    g_cloud.assign(pixels * 3, 0.0f);
    const uint16_t* depth = static_cast<const uint16_t*>(source.data);
    for (size_t i = 0; i < pixels; ++i) {
        g_cloud[3 * i] = static_cast<float>(i);
        g_cloud[3 * i + 1] = depth[i];
        g_cloud[3 * i + 2] = static_cast<float>(params.depth_to_z);
    }
    *result = ZqMat{source.rows, source.cols, ZQ_MAT_TYPE_32F, 3, g_cloud.data(), 0};
    if (Result("W9GetPointCloudShort") != 0) {
        result->rows = 1;  // a cloud shorter than the image
    }
    return ZQ_SUCCESS;
}

// --- Frame processing ---------------------------------------------------------

ZQ_DP_API ZQ_STATE SetSrcImage(void* handle, ZqMat depth, ZqMat amplitude, ZqMat colour) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("SetSrcImage handle=" +
           std::string(handle == &g_w9_storage       ? "w9"
                       : handle == &g_handle_storage ? "main"
                                                     : "other") +
           " depth=" + Describe(depth) + " amplitude=" + Describe(amplitude) + " colour=" + Describe(colour));
    g_sources[0] = depth;
    g_sources[1] = amplitude;
    g_sources[2] = colour;
    return Result("SetSrcImage");
}

ZQ_DP_API ZQ_STATE ApplyRoiAndBinning(void* /*handle*/, IMAGE_SELECT image) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("ApplyRoiAndBinning image=" + std::to_string(static_cast<int>(image)));
    return Result(image == IMAGE_SELECT_2D ? "ApplyRoiAndBinning2D" : "ApplyRoiAndBinning3D");
}

ZQ_DP_API ZQ_STATE ApplyUndistort(void* /*handle*/, IMAGE_SELECT image) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("ApplyUndistort image=" + std::to_string(static_cast<int>(image)));
    return Result(image == IMAGE_SELECT_2D ? "ApplyUndistort2D" : "ApplyUndistort3D");
}

ZQ_DP_API ZQ_STATE ApplyDepthToZ(void* /*handle*/, int offset, int min_depth, int max_depth) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("ApplyDepthToZ offset=" + std::to_string(offset) + " min=" + std::to_string(min_depth) +
           " max=" + std::to_string(max_depth));
    return Result("ApplyDepthToZ");
}

#ifndef ZQ_RECORDER_NO_OPTIONAL
ZQ_DP_API ZQ_STATE ApplyRgbD(void* /*handle*/) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("ApplyRgbD");
    return Result("ApplyRgbD");
}

ZQ_DP_API ZQ_STATE ApplyRgbtoD(void* /*handle*/) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("ApplyRgbtoD");
    return Result("ApplyRgbtoD");
}

// The parameters' 96 bytes in hex; the rebuilt depth is the library's image
// of the scripted size (else the speckle image's), every byte 0xE6.
ZQ_DP_API ZQ_STATE R6Recon(void* /*handle*/, TofSpeckleReconParam params, ZqMat* amplitude, ZqMat* depth) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string bytes;
    const auto* p = reinterpret_cast<const uint8_t*>(&params);
    char hex[4];
    for (size_t i = 0; i < sizeof params; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        bytes += hex;
    }
    Record("R6Recon params=" + bytes + " amplitude=" + (amplitude ? Describe(*amplitude) : "none") +
           " depth=" + (depth ? Describe(*depth) : "none"));
    const ZQ_STATE r = Result("R6Recon");
    if (r != 0 || depth == nullptr) {
        return r;
    }
    const ZqMat like = amplitude != nullptr ? *amplitude : *depth;
    const int rows = g_speckle_shape.scripted ? g_speckle_shape.rows : like.rows;
    const int cols = g_speckle_shape.scripted ? g_speckle_shape.cols : like.cols;
    *depth = LibraryImage(g_speckle_image, rows, cols, ZQ_MAT_TYPE_16U, 1, 0xE6);
    return ZQ_SUCCESS;
}
#endif

#ifndef ZQ_RECORDER_NO_FILTER
ZQ_DP_API ZQ_STATE ApplyFilter(void* /*handle*/, const char* filter, bool option) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("ApplyFilter option=" + std::to_string(option ? 1 : 0) +
           " length=" + std::to_string(filter ? std::strlen(filter) : 0));
    return Result("ApplyFilter");
}
#endif

// Each result is the library's image of the source's shape (or the scripted
// one), every byte 0xD0 (or the scripted fill) + its index, written in place
// as the library rewrites its memory; a source without data comes back as
// it was.
ZQ_DP_API ZQ_STATE GetDstImage(void* /*handle*/, ZqMat* depth, ZqMat* amplitude, ZqMat* colour) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("GetDstImage");
    ZqMat* outputs[3] = {depth, amplitude, colour};
    for (int i = 0; i < 3; ++i) {
        if (outputs[i] == nullptr) {
            continue;
        }
        const Shape& shape = g_result_shapes[i];
        const ZqMat& source = g_sources[i];
        if (shape.scripted && shape.rows < 0) {
            *outputs[i] = source;  // handed back unchanged
        } else if (shape.scripted) {
            *outputs[i] = LibraryImage(g_results_images[i], shape.rows, shape.cols, shape.type, shape.channels,
                                       static_cast<uint8_t>(g_result_fill + i), shape.null_data);
        } else if (source.data != nullptr) {
            *outputs[i] = LibraryImage(g_results_images[i], source.rows, source.cols, source.type, source.channels,
                                       static_cast<uint8_t>(g_result_fill + i));
        } else {
            *outputs[i] = source;
        }
    }
    return Result("GetDstImage");
}

// The result is the library's image of the source's shape, every byte 0x99.
ZQ_DP_API ZQ_STATE W9DepthtoZ(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("W9DepthtoZ handle=" + std::string(handle == &g_w9_storage ? "w9" : "other") +
           " source=" + Describe(source) + " depth_to_z=" + std::to_string(params.depth_to_z) +
           " enable=" + std::to_string(params.enable));
    const ZQ_STATE r = Result("W9DepthtoZ");
    if (r != 0) {
        return r;
    }
    *result = LibraryImage(g_w9_image, source.rows, source.cols, ZQ_MAT_TYPE_16U, 1, 0x99);
    return ZQ_SUCCESS;
}

// --- The test's side --------------------------------------------------------

ZQ_DP_API const char* ZqRecorderCalls(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls_copy = g_calls;
    return g_calls_copy.c_str();
}

ZQ_DP_API void ZqRecorderClear(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

// Everything back as at load: no calls, no scripted result or size (the
// library may stay loaded from one test to the next).
ZQ_DP_API void ZqRecorderReset(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_results.clear();
    g_images[0] = Geometry{};
    g_images[1] = Geometry{};
    for (int i = 0; i < 3; ++i) {
        g_sources[i] = ZqMat{0, 0, 0, 1, nullptr, 0};
        g_result_shapes[i] = Shape{};
    }
    g_result_fill = 0xD0;
    g_speckle_shape = Shape{};
}

// The byte value of GetDstImage's depth results from now on (amplitude and
// colour: one and two above it).
ZQ_DP_API void ZqRecorderResultFill(int first) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_result_fill = static_cast<uint8_t>(first);
}

// The shape GetDstImage answers for an image (0 depth, 1 amplitude, 2
// colour) from now on; `null_data` answers no data; rows below 0 hand the
// source back unchanged.
ZQ_DP_API void ZqRecorderResultShape(int image, int rows, int cols, int type, int channels, int null_data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (image >= 0 && image < 3) {
        g_result_shapes[image] = Shape{true, rows, cols, type, channels, null_data != 0};
    }
}

// The size of the depth R6Recon rebuilds.
ZQ_DP_API void ZqRecorderSpeckleSize(int rows, int cols) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_speckle_shape = Shape{true, rows, cols, ZQ_MAT_TYPE_16U, 1, false};
}

// The result `name` answers from now on (the image-size function as
// "GetImageSize3D" and "GetImageSize2D").
ZQ_DP_API void ZqRecorderScript(const char* name, int result) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_results[name] = result;
}

// A processed size "GetImageSize" answers for an image.
ZQ_DP_API void ZqRecorderSize(int image, int width, int height) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Geometry& g = g_images[image == 1 ? 1 : 0];
    g.sized = true;
    g.sized_width = width;
    g.sized_height = height;
}

}  // extern "C"
