/*
 * libZqDataProcess: the depth post-processing library that libZqCameraApi
 * loads at run time (never links) and looks up by these exact names.  Every
 * function has C linkage.  Functions returning ZQ_STATE return the processing
 * library's own state; `handle` is the processing handle made by GetHandle.
 */
#ifndef ZQ_DATA_PROCESS_H
#define ZQ_DATA_PROCESS_H

#include "zq_camera_api.h"

#if defined(ZQ_DATA_PROCESS_BUILD)
#define ZQ_DP_API __attribute__((visibility("default")))
#else
#define ZQ_DP_API
#endif

/* One image handed to or returned by the library; a ZqMat the library fills
 * points at the library's memory. */
typedef struct ZqMat {
    int32_t rows;
    int32_t cols;
    int32_t type; /* 0 8-bit, 2 16-bit unsigned */
    int32_t channels;
    void* data;
    int32_t reserved; /* always 0 */
} ZqMat;

typedef ZQ_ENUM(IMAGE_SELECT){
    IMAGE_SELECT_3D = 0, /* the ToF image */
    IMAGE_SELECT_2D = 1  /* the colour image */
} IMAGE_SELECT;

/* Records passed by value; their fields belong to the frame pipeline. */
typedef struct TofSpeckleReconParam TofSpeckleReconParam;
typedef struct REALTIME_W9ALGO_PARAMS REALTIME_W9ALGO_PARAMS;
typedef struct INIT_W9ALGO_PARAMS INIT_W9ALGO_PARAMS;
typedef struct R6InitParams R6InitParams;

/* The log callback: level 0 Info, 1 Warning, 2 Error. */
typedef void (*ZqDataProcessLogCallback)(const char* text, int level, void* user);

ZQ_EXTERN_C_BEGIN

/* Set-up and switches */
ZQ_DP_API const char* GetLibVersion(void);
ZQ_DP_API void SetLogPath(const char* folder, int level, bool console);
ZQ_DP_API ZQ_STATE SetLogCallback(ZqDataProcessLogCallback callback, void* user);
ZQ_DP_API void SetEnableGpu(bool enable);
ZQ_DP_API bool GetGpuEnable(void);

/* Image processing (with the frame pipeline) */
ZQ_DP_API ZQ_STATE GetHandle(void** handle);
ZQ_DP_API ZQ_STATE InitW9Params_JsonString(void** handle, const char* sensor2, const char* sensor1,
                                           INIT_W9ALGO_PARAMS params);
ZQ_DP_API ZQ_STATE InitRgbIntri(void** handle, double* k, double* d, double* r, double* t, int width, int height);
ZQ_DP_API ZQ_STATE InitTofIntri(void** handle, double* k, double* d, int width, int height);
ZQ_DP_API ZQ_STATE R6InitHandle(void** handle, double* k, double* d, R6InitParams params);
ZQ_DP_API ZQ_STATE InitRoiAndBinning(void** handle, IMAGE_SELECT image, float scale, float binning, int x0, int y0,
                                     int x1, int y1);
ZQ_DP_API ZQ_STATE GetImageSize(void* handle, IMAGE_SELECT image, int* width, int* height, int steps);
ZQ_DP_API ZQ_STATE GetIntrinsicParams(void* handle, IMAGE_SELECT image, double* k, double* d, int steps);
ZQ_DP_API ZQ_STATE GetExtrinsicParams(void* handle, double* r, double* t);
ZQ_DP_API ZQ_STATE SetSrcImage(void* handle, ZqMat depth, ZqMat amplitude, ZqMat colour);
ZQ_DP_API ZQ_STATE ApplyRoiAndBinning(void* handle, IMAGE_SELECT image);
ZQ_DP_API ZQ_STATE ApplyUndistort(void* handle, IMAGE_SELECT image);
ZQ_DP_API ZQ_STATE ApplyRgbD(void* handle);
ZQ_DP_API ZQ_STATE ApplyRgbtoD(void* handle);
ZQ_DP_API ZQ_STATE ApplyDepthToZ(void* handle, int offset, int min_depth, int max_depth);
ZQ_DP_API ZQ_STATE ApplyFilter(void* handle, const char* filter, bool option);
ZQ_DP_API ZQ_STATE R6Recon(void* handle, TofSpeckleReconParam params, ZqMat* amplitude, ZqMat* depth);
ZQ_DP_API ZQ_STATE GetDstImage(void* handle, ZqMat* depth, ZqMat* amplitude, ZqMat* colour);
ZQ_DP_API ZQ_STATE W9DepthtoZ(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params);
ZQ_DP_API ZQ_STATE W9GetPointCloud(void* handle, ZqMat source, ZqMat* result, REALTIME_W9ALGO_PARAMS params);

ZQ_EXTERN_C_END

#endif /* ZQ_DATA_PROCESS_H */
