// The second device family names its command codes by this table; the
// feature-name lookup also names the small ids 0-44 from it.
#pragma once

#include <cstddef>

namespace FQAPI {

// FindFeatureName tests ids against this count before it indexes the table. An extra name without
// a higher count does not compile; a higher count without a name leaves a null entry, which
// FeatureName treats as an unknown id.
constexpr std::size_t kCmdNameCount = 45;

// The position is the code, so g_cmdNames[12] is "GET_VERSION"; a name inserted or removed in the
// middle renames all codes after it. FindFeatureName looks here before the feature list, so for
// ids 0 to 44 these names win.
inline constexpr const char* g_cmdNames[kCmdNameCount] = {
    "NULL",                  // 0
    "GET_SIZE",              // 1
    "GET_RAYS",              // 2
    "SET",                   // 3
    "SCAN",                  // 4
    "GET_COLOR",             // 5
    "GET_DEPTH",             // 6
    "GET_PARAM_CAPABILITY",  // 7
    "GET_FUNC_CAPABILITY",   // 8
    "STOP",                  // 9
    "CLOSE",                 // 10
    "SET_IP",                // 11
    "GET_VERSION",           // 12
    "UPDATEVERSION",         // 13
    "GET_ID",                // 14
    "SET_DEFAULT",           // 15
    "GET_SET",               // 16
    "GET_TRANSPARAMS",       // 17
    "SET_COLORTYPE",         // 18
    "SET_LIGHTINTENSITY",    // 19
    "GET_COLOR_PATTERN",     // 20
    "GET_XYZ",               // 21
    "SET_BITDEPTH",          // 22
    "SET_IMAGE_SIZE",        // 23
    "SET_BALANCE",           // 24
    "RETURNVERSION",         // 25
    "RESTART",               // 26
    "SET_EXTRA_COORDINATE",  // 27
    "SET_EXTRA_SIZE",        // 28
    "GET_EXTRA_SIZE",        // 29
    "GET_EXTRA_IMAGE",       // 30
    "GET_CALIB_DATA",        // 31
    "GET_CALIB_SIZE",        // 32
    "SCAN_PATTERN",          // 33
    "GET_TEMP",              // 34
    "SET_FLICKER",           // 35
    "GET_MEMS_TEMP",         // 36
    "GET_LOG",               // 37
    "SET_DATE",              // 38
    "SET_TEMP_COEFF",        // 39
    "SET_AUTO_EXPOSURE",     // 40
    "AUTO_CORRECT",          // 41
    "ENABLE_FILTER",         // 42
    "GET_EXTRA_IMAGE_JPEG",  // 43
    "",                      // 44
};

}  // namespace FQAPI
