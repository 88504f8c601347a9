// The processing library under test, reached as libZqCameraApi reaches it:
// loaded by path with dlopen and every function looked up by its name.
#pragma once

#include <string>

#include "dataprocess/include/zq_data_process.h"

namespace zqdptest {

// clang-format off
#define ZQ_DP_FUNCTION_LIST(X) \
    X(GetLibVersion) \
    X(SetLogPath) \
    X(SetLogCallback) \
    X(SetEnableGpu) \
    X(GetGpuEnable) \
    X(GetHandle) \
    X(InitTofIntri) \
    X(InitRgbIntri) \
    X(InitW9Params_JsonString) \
    X(R6InitHandle) \
    X(InitRoiAndBinning) \
    X(GetImageSize) \
    X(GetIntrinsicParams) \
    X(GetExtrinsicParams) \
    X(SetSrcImage) \
    X(GetDstImage) \
    X(ApplyRoiAndBinning) \
    X(ApplyUndistort) \
    X(ApplyRgbD) \
    X(ApplyRgbtoD) \
    X(ApplyDepthToZ) \
    X(ApplyFilter) \
    X(R6Recon) \
    X(W9DepthtoZ) \
    X(W9GetPointCloud)
// clang-format on

struct Functions {
#define ZQ_DP_MEMBER_(name) decltype(&::name) name = nullptr;
    ZQ_DP_FUNCTION_LIST(ZQ_DP_MEMBER_)
#undef ZQ_DP_MEMBER_
};

// Looks every function up in `module` (a dlopen handle); the names not
// found are listed in `missing`.
bool Resolve(void* module, Functions* functions, std::string* missing);

// The library of this build, loaded once per process and kept.
const Functions& Dp();

inline const char* LibraryPath() { return ZQ_TEST_DATAPROCESS_PATH; }

}  // namespace zqdptest
