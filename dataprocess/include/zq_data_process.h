/*
 * libZqDataProcess: the depth post-processing library that libZqCameraApi
 * loads at run time (never links) and looks up by these exact names.  This is
 * the one header both sides include: the records passed by value, the
 * library's result codes and step masks, and every exported function, all
 * with C linkage.  Records are at their natural alignment; their sizes and
 * offsets are checked below.
 *
 * Handles: a function that takes `void** handle` creates the handle when
 * `*handle` is null and writes it back; the library keeps every handle it made
 * and frees them all when it is unloaded (there is no call to release one).
 * Since the host forgets its handles at every open, a handle not called for
 * a minute gives up its frame and the images it answered when another handle
 * is made (its set-up stays): every image the library answers is valid until
 * the next call on its handle, and for at least a minute.
 * A null or unknown handle answers ZQ_DP_E_ARGUMENT.  Each handle has its own
 * lock, so set-up and processing may run on different threads; calls on one
 * handle run one at a time.
 *
 * Images: SetSrcImage hands the library the frame by pointer (nothing is
 * copied); each step works on the images it concerns and leaves the others
 * alone; GetDstImage answers the processed images, in the library's memory,
 * valid until the next call on that handle.  An image no step touched comes
 * back exactly as it was given, at whatever size.  Depth and amplitude are
 * 16-bit, one channel; 0 depth means "no depth".
 *
 * Geometry: every camera is the pinhole with five-coefficient Brown-Conrady
 * distortion, D = k1, k2, p1, p2, k3 on normalised coordinates (x, y):
 *   r2 = x^2 + y^2, c = 1 + k1 r2 + k2 r2^2 + k3 r2^3,
 *   xd = c x + 2 p1 x y + p2 (r2 + 2 x^2), yd = c y + p1 (r2 + 2 y^2) + 2 p2 x y,
 *   u = fx xd + cx, v = fy yd + cy   (pixel centres at whole numbers).
 * K is nine doubles fx, 0, cx, 0, fy, cy, 0, 0, 1.
 */
#ifndef ZQ_DATA_PROCESS_H
#define ZQ_DATA_PROCESS_H

#include "zq_camera_api.h"

#if defined(ZQ_DATA_PROCESS_BUILD)
#define ZQ_DP_API __attribute__((visibility("default")))
#else
#define ZQ_DP_API
#endif

/* One image handed to or returned by the library: rows x cols samples of
 * `channels` elements each, rows packed without padding, 16-bit elements at
 * an even address (an image handed in at an odd one answers
 * ZQ_DP_E_ARGUMENT).  A ZqMat the library fills points at the library's
 * memory.  The empty image is {0, 0, 0, 1, NULL, 0}. */
typedef struct ZqMat {
    int32_t rows;
    int32_t cols;
    int32_t type; /* element type: 0 8-bit, 2 16-bit unsigned, 5 32-bit float */
    int32_t channels;
    void* data;
    int32_t reserved; /* always 0 */
} ZqMat;

#define ZQ_MAT_TYPE_8U 0
#define ZQ_MAT_TYPE_16U 2
#define ZQ_MAT_TYPE_32F 5 /* the two-sensor camera's point cloud */

typedef ZQ_ENUM(IMAGE_SELECT){
    IMAGE_SELECT_3D = 0, /* the ToF images: depth and amplitude */
    IMAGE_SELECT_2D = 1  /* the colour image */
} IMAGE_SELECT;

/* Results of the library's functions (its own codes, 0 success). */
#define ZQ_DP_OK 0
#define ZQ_DP_E_FAILED (-1)        /* an internal failure, e.g. out of memory */
#define ZQ_DP_E_NOT_SUPPORTED (-2) /* a step this build does not do yet */
#define ZQ_DP_E_SIZE (-3)          /* an image or region does not fit the set-up */
#define ZQ_DP_E_ARGUMENT (-4)      /* null or unknown handle, null pointer, bad value or image */
#define ZQ_DP_E_ORDER (-26)        /* the call needs a set-up or an image not given yet */

/* Step masks of GetImageSize and GetIntrinsicParams: the output geometry after
 * these steps, in the order the SDK runs them (region and binning, then
 * undistortion, then alignment). */
#define ZQ_DP_STEP_ROI_BINNING 0x1 /* both images */
#define ZQ_DP_STEP_UNDISTORT 0x2   /* both images */
#define ZQ_DP_STEP_RGBD 0x4        /* 3D only: depth moved into the colour camera (ApplyRgbD) */
#define ZQ_DP_STEP_RGB_TO_D 0x8    /* 2D only: colour moved into the depth camera (ApplyRgbtoD) */

/* Speckle reconstruction parameters, passed by value to R6Recon (96 bytes, the
 * last 4 carry nothing).  The named fields steer this library's
 * reconstruction; the fields named by their byte offset carry nothing for
 * it.  ZqSpeckleReconDefaults holds the values the SDK passes. */
typedef struct TofSpeckleReconParam {
    bool b0;
    float min_depth; /* mm: the nearest depth searched and kept (1 or more) */
    float max_depth; /* mm: the farthest (above min_depth, up to 65535) */
    int32_t i12;
    int32_t i16;
    int32_t i20;
    int32_t i24;
    int32_t i28;
    int32_t i32;
    float f36;
    int32_t i40;
    int32_t i44;
    int32_t i48;
    bool b52;
    float f56;
    int32_t median_size;      /* 3 or 5: median of the valid depths over that square; 0 or 1: none */
    int32_t speckle_window;   /* 0 to 2^20: connected regions of fewer pixels, within which ... */
    int32_t speckle_range;    /* ... (0 to 1000) neighbours differ by at most this many pixels of shift, are
                                 dropped as false matches (speckle_window 0: none dropped) */
    int32_t uniqueness_ratio; /* 0 to 100: percent by which the best match must beat every other */
    int32_t i76;
    int32_t i80;
    int32_t i84;
    int32_t i88;
    int32_t reserved;
} TofSpeckleReconParam;

static inline TofSpeckleReconParam ZqSpeckleReconDefaults(void) {
    TofSpeckleReconParam p = {true, 200.0f, 10000.0f, 0, 3,   0, 8,  2, 0, 0.95f, 4000, 250,
                              2,    false,  0.2f,     5, 600, 3, 10, 3, 3, 0,     0,    0};
    return p;
}

/* Two-sensor camera, per frame: {the camera's depth-to-Z setting, 1}. */
typedef struct REALTIME_W9ALGO_PARAMS {
    int32_t depth_to_z; /* non-zero: the camera asks for Z (planar depth) */
    int32_t enable;     /* always 1 */
} REALTIME_W9ALGO_PARAMS;

/* Two-sensor camera, at set-up: the received ToF width and half its height
 * (the image is the two sensors' halves stacked). */
typedef struct INIT_W9ALGO_PARAMS {
    int32_t width;
    int32_t half_height;
} INIT_W9ALGO_PARAMS;

/* Speckle camera, at set-up (40 bytes, the last 4 carry nothing). */
typedef struct R6InitParams {
    int32_t width;              /* the speckle image's size: 800 */
    int32_t height;             /* 672 */
    uint64_t flags;             /* 0 */
    const char* config_path;    /* ".../r6_config.json" */
    const char* reference_path; /* ".../reference.pgm" */
    int32_t reserved;           /* 0 */
} R6InitParams;

#ifdef __cplusplus
#include <cstddef>
#define ZQ_DP_CHECK_(cond, text) static_assert(cond, text)
#else
#define ZQ_DP_CHECK_(cond, text) _Static_assert(cond, text)
#endif
ZQ_DP_CHECK_(sizeof(ZqMat) == 32 && offsetof(ZqMat, channels) == 12 && offsetof(ZqMat, data) == 16 &&
                 offsetof(ZqMat, reserved) == 24,
             "ZqMat layout");
ZQ_DP_CHECK_(sizeof(IMAGE_SELECT) == 4, "IMAGE_SELECT is 32-bit");
ZQ_DP_CHECK_(sizeof(TofSpeckleReconParam) == 96 && offsetof(TofSpeckleReconParam, min_depth) == 4 &&
                 offsetof(TofSpeckleReconParam, f36) == 36 && offsetof(TofSpeckleReconParam, b52) == 52 &&
                 offsetof(TofSpeckleReconParam, f56) == 56 && offsetof(TofSpeckleReconParam, median_size) == 60 &&
                 offsetof(TofSpeckleReconParam, uniqueness_ratio) == 72 && offsetof(TofSpeckleReconParam, i88) == 88,
             "TofSpeckleReconParam layout");
ZQ_DP_CHECK_(sizeof(REALTIME_W9ALGO_PARAMS) == 8 && offsetof(REALTIME_W9ALGO_PARAMS, enable) == 4,
             "REALTIME_W9ALGO_PARAMS layout");
ZQ_DP_CHECK_(sizeof(INIT_W9ALGO_PARAMS) == 8 && offsetof(INIT_W9ALGO_PARAMS, half_height) == 4,
             "INIT_W9ALGO_PARAMS layout");
ZQ_DP_CHECK_(sizeof(R6InitParams) == 40 && offsetof(R6InitParams, flags) == 8 &&
                 offsetof(R6InitParams, config_path) == 16 && offsetof(R6InitParams, reference_path) == 24 &&
                 offsetof(R6InitParams, reserved) == 32,
             "R6InitParams layout");
#undef ZQ_DP_CHECK_

/* The log callback: level 0 Info, 1 Warning, 2 Error.  It runs on the
 * thread of the call that logs, one call at a time, never inside a handle's
 * lock, and may call the library (SetLogCallback included); once
 * SetLogCallback returns, the callback it replaced is no longer called.
 * What the callback's own calls log reaches the callback too, up to eight
 * callbacks deep on one thread; deeper messages are dropped, so a callback
 * whose every call logs again comes to an end. */
typedef void (*ZqDataProcessLogCallback)(const char* text, int level, void* user);

ZQ_EXTERN_C_BEGIN

/* Set-up and switches */
ZQ_DP_API const char* GetLibVersion(void);
ZQ_DP_API void SetLogPath(const char* folder, int level, bool console);
ZQ_DP_API ZQ_STATE SetLogCallback(ZqDataProcessLogCallback callback, void* user);
ZQ_DP_API void SetEnableGpu(bool enable);
ZQ_DP_API bool GetGpuEnable(void);

/* Handles and camera set-up */
ZQ_DP_API ZQ_STATE GetHandle(void** handle);
/* The ToF camera: K, D at its image size (width x height). */
ZQ_DP_API ZQ_STATE InitTofIntri(void** handle, double* k, double* d, int width, int height);
/* The colour camera: K, D at its image size, and the extrinsics R (nine,
 * row-major) and T (three) from the ToF camera to the colour camera: a point
 * X in the ToF camera's frame is R X + T in the colour camera's frame.  A size
 * of 0 x 0 (a camera without colour) is accepted; colour steps then fail. */
ZQ_DP_API ZQ_STATE InitRgbIntri(void** handle, double* k, double* d, double* r, double* t, int width, int height);
/* Region, binning and undistortion scale of one image.  The region is
 * [x0, x1) x [y0, y1) in the camera's pixels; x0 = y0 = x1 = y1 = 0 is the
 * whole image.  binning is 1/n for n x n binning (0.5 is 2x2, 0.25 is 4x4);
 * a trailing part of the region narrower than n is dropped.  Undistortion
 * divides the focal lengths by `scale` (above 1 widens the field of view;
 * 0 or less means 1) and keeps the principal point and the image size. */
ZQ_DP_API ZQ_STATE InitRoiAndBinning(void** handle, IMAGE_SELECT image, float scale, float binning, int x0, int y0,
                                     int x1, int y1);
/* Size and intrinsics (fx fy cx cy; k1 k2 p1 p2 k3, all 0 after
 * undistortion) of the output image after the masked steps. */
ZQ_DP_API ZQ_STATE GetImageSize(void* handle, IMAGE_SELECT image, int* width, int* height, int steps);
ZQ_DP_API ZQ_STATE GetIntrinsicParams(void* handle, IMAGE_SELECT image, double* k, double* d, int steps);
ZQ_DP_API ZQ_STATE GetExtrinsicParams(void* handle, double* r, double* t);

/* Single-sensor frame processing */
ZQ_DP_API ZQ_STATE SetSrcImage(void* handle, ZqMat depth, ZqMat amplitude, ZqMat colour);
/* Crop the region and bin; depth bins average only valid (non-zero) samples. */
ZQ_DP_API ZQ_STATE ApplyRoiAndBinning(void* handle, IMAGE_SELECT image);
/* Depth by nearest neighbour, amplitude and colour bilinear; outside 0. */
ZQ_DP_API ZQ_STATE ApplyUndistort(void* handle, IMAGE_SELECT image);
/* Radial depth to planar Z on the depth image's current geometry:
 * Z = (d + offset) / sqrt(x^2 + y^2 + 1); d = 0 stays 0, a Z outside
 * [min_depth, max_depth] becomes 0 (max_depth 0 or less: no upper limit),
 * saturated to 16 bits. */
ZQ_DP_API ZQ_STATE ApplyDepthToZ(void* handle, int offset, int min_depth, int max_depth);
/* Alignment, with the extrinsics of InitRgbIntri (ToF to colour,
 * X_rgb = R X_tof + T).  Both work on the depth image as the frame's steps
 * left it, through its current intrinsics (distorted or not).  A depth that
 * went through ApplyDepthToZ in this frame is Z; any other is taken as the
 * distance along the ray, as the camera measures it.
 *
 * ApplyRgbD: depth (and amplitude, which follows it) into the colour
 * camera.  Every depth pixel becomes a point in the colour camera's frame,
 * projected into the colour image as region, binning and undistortion leave
 * it (ApplyUndistort(2D) runs on the colour image in this mode); it fills the
 * colour pixels its footprint covers, and the nearest point wins each.  The
 * output has the processed colour size and holds Z in the colour camera's
 * frame (the distance from it for a depth along the rays); 0 where no depth
 * landed.  After it the 3D geometry (ZQ_DP_STEP_RGBD) is the colour
 * camera's.  Needs the depth and the colour camera's set-up, not the colour
 * image.
 *
 * ApplyRgbtoD: colour into the depth camera.  Every depth pixel's point is
 * projected into the colour image as it is (through the colour camera's
 * distortion, or as its own steps left it) and the colour sampled there
 * (bilinear); pixels without depth, or whose point the colour camera does
 * not see, are black.  The output has the depth image's size and geometry;
 * GetImageSize and GetIntrinsicParams of 2D with ZQ_DP_STEP_RGB_TO_D answer
 * the depth camera after its region, binning and undistortion.  A point
 * hidden from the colour camera by a nearer one takes the nearer one's
 * colour. */
ZQ_DP_API ZQ_STATE ApplyRgbD(void* handle);
ZQ_DP_API ZQ_STATE ApplyRgbtoD(void* handle);
/* The filters of the filter document, a JSON object whose "filter_func"
 * list holds entries {"func_name": name, "func_param": {...},
 * "is_enable": true}.  Each enabled entry of a known name runs on the
 * frame's depth, in the list's order; entries not enabled (is_enable not
 * true), of another name or not objects are skipped.  A document without a
 * list ("{}") answers 0 and changes nothing; a text that is not JSON
 * answers ZQ_DP_E_ARGUMENT, as does an enabled entry whose parameter is not
 * a number or out of its range (nothing is changed then).  A parameter left
 * out takes its default.  No filter gives depth to a pixel that has none
 * (0), and none counts such a pixel as a distance.
 *   "median" {"r" 0..4, 2}: median of the valid depths over the
 *     (2r+1)^2 square.
 *   "floodfill" {"distance_k" 0..1, 0.02; "distance_b" 0..65535 mm, 10;
 *     "threshold" 0..2^24 pixels, 20}: 4-neighbours whose depths differ by
 *     at most distance_k * the nearer depth + distance_b belong together;
 *     connected regions of fewer than threshold pixels lose their depth.
 *   "rmFlyPix" {"k0" 0..65535 mm, 20; "k1" 0..10, 0.04; "r" 0..16, 2}: a
 *     pixel whose depth lies between the depths r pixels to either side of
 *     it (along the row, the column or a diagonal), more than k0 + k1 *
 *     its depth from each, hangs between two surfaces and loses its depth.
 *   "bilateral" {"sigma_a" 0..10 pixels, 1; "sigma_d" 0..50 percent of the
 *     depth, 1}: bilateral smoothing (0 for either: none).
 *   "kalman" {"rest_diff" 0..1, 0.01}: a Kalman filter per pixel over the
 *     frames of this handle (process noise a twentieth of the measurement
 *     noise); a pixel starts again from its measurement when it had no
 *     estimate or the measurement differs from it by more than rest_diff
 *     times the estimate; a pixel without depth forgets.  `option` true, or
 *     a new image size, starts every pixel again.
 *   "overexposurefilter" {"overexposure_r" 0..64 pixels, 10;
 *     "overexposure_thr" 1..65535, 1800}: no depth within overexposure_r
 *     pixels (a square) of an amplitude of overexposure_thr or more; skipped
 *     when the frame has no amplitude image.
 *   "L1Smooth" (no parameters): edge-preserving smoothing, total variation
 *     with an L1 data term; removes specks of up to about two pixels.
 * Depth is 16-bit, one channel, at most 8192 on a side and 4096 x 4096
 * pixels (ZQ_DP_E_SIZE beyond); the amplitude, where used, of its size. */
ZQ_DP_API ZQ_STATE ApplyFilter(void* handle, const char* filter, bool option);
ZQ_DP_API ZQ_STATE GetDstImage(void* handle, ZqMat* depth, ZqMat* amplitude, ZqMat* colour);

/* Speckle camera.  A projector beside the camera, `baseline` mm along +x
 * with parallel axes, throws a fixed dot pattern; the camera keeps the image
 * of a plane at `reference_distance`.  A block of the speckle image at
 * column u that shows the reference's pattern from column u - s lies at
 *   Z = f b Z0 / (f b + s Z0)   (f focal length, b baseline, Z0 reference).
 *
 * R6InitHandle reads the two files at the paths of `params` (it opens those
 * paths and no other, and reads only regular files: anything else there
 * answers ZQ_DP_E_ARGUMENT at once): the configuration and the reference
 * image, both of params.width x params.height.  "r6_config.json" is a JSON
 * object:
 *   "width", "height"   whole numbers, the images' size (required);
 *   "baseline"          mm, above 0 up to 10000 (required);
 *   "reference_distance" mm, 1 to 100000 (required);
 *   "focal_length"      pixels, above 0 up to 100000 (K's fx when left out);
 *   "block_size"        odd, 5 to 51 and below width and height, the
 *                       matched block's side (11);
 *   "texture_threshold" 0 to 10000, blocks of less texture are not matched (10);
 * other members are ignored.  "reference.pgm" is a binary PGM ("P5", width,
 * height, maxval, "#" comments allowed in the header): 8-bit samples for a
 * maxval up to 255, else 16-bit big-endian.  D is not used (the reference was
 * taken through the same lens).  A failed set-up keeps the one before;
 * setting up again with the same files gives the same set-up.
 *
 * R6Recon: `amplitude` carries the speckle image (16- or 8-bit, the set-up's
 * size; only read), null fails; `depth` receives the rebuilt depth (16-bit,
 * the same size, in the library's memory until the next R6Recon on the
 * handle), null computes nothing and answers 0.  Every image is matched with
 * its mean brought to a fixed level, so a scene's brightness does not
 * matter.  Blocks are matched along the rows for the shifts of depths from
 * min_depth to max_depth (at most 256 shifts, the nearest depths dropped
 * beyond that) with sub-pixel refinement; invalid matches, the border where
 * a block's candidates leave the reference, and depths outside the range
 * are 0. */
ZQ_DP_API ZQ_STATE R6InitHandle(void** handle, double* k, double* d, R6InitParams params);
ZQ_DP_API ZQ_STATE R6Recon(void* handle, TofSpeckleReconParam params, ZqMat* amplitude, ZqMat* depth);

/* Two-sensor camera.  Its ToF image stacks the two sensors' halves of
 * {width, half_height} each: rows 0 .. half_height - 1 are the first
 * sensor's, the rows below the second's.  Each sensor's calibration text is
 * a JSON object:
 *   "Intr_TOF"        nine numbers, K of the sensor at its half's size
 *                     (fx 0 cx 0 fy cy 0 0 1; no skew) (required);
 *   "distCoeffs_TOF"  k1 k2 p1 p2 and optionally k3 (required);
 *   "RDtoVirtualTOF"  nine numbers, the rotation R (row-major), and
 *   "TDtoVirtualTOF"  three, T in mm, from the sensor into the camera's
 *                     common frame, X_common = R X_sensor + T (identity and
 *                     zero when left out);
 * other members are ignored.  InitW9Params_JsonString takes the second
 * sensor's text first, then the first's, then the size; it fails, and
 * changes nothing, on a text that does not parse or a value out of range.
 *
 * W9DepthtoZ(source, result, {depth_to_z, enable}): source is the whole
 * 16-bit depth image (the distance along each ray).  With depth_to_z set
 * each half becomes Z through its own sensor's rays (result: the library's
 * image, 16-bit, the same size); with it clear, or enable 0, result is the
 * source itself.
 * W9GetPointCloud(source, result, {depth_to_z, enable}): source is the
 * depth as W9DepthtoZ left it, so depth_to_z set means it is already Z and
 * clear that it is still along the rays (it is never converted twice).
 * result: the library's image of width x 2 half_height points, three 32-bit
 * floats each (X, Y, Z in mm; type ZQ_MAT_TYPE_32F, 3 channels), in the
 * first sensor's frame (the second sensor's points moved into it); (0, 0, 0)
 * where there is no depth.  enable 0 computes nothing.  Both results stay
 * valid until the next call on the handle. */
ZQ_DP_API ZQ_STATE InitW9Params_JsonString(void** handle, const char* sensor2, const char* sensor1,
                                           INIT_W9ALGO_PARAMS params);
ZQ_DP_API ZQ_STATE W9DepthtoZ(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params);
ZQ_DP_API ZQ_STATE W9GetPointCloud(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params);

ZQ_EXTERN_C_END

#endif /* ZQ_DATA_PROCESS_H */
