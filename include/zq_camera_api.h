/*
 * ZqCameraApi: the one header an application includes to find, open and use
 * the 3D time-of-flight cameras.  It compiles as C and as C++; the overload of
 * FqGetDeviceList that takes a device series, FqUpLoadFiles (it takes a list
 * of std::string paths) and ZqTime exist only under C++.
 *
 * Records are plain structures at their natural alignment (no packing); their
 * sizes and offsets are part of the interface.  Memory handed out by the
 * library (the device list, frame records, text and data pointers) stays the
 * library's and is overwritten by later calls.
 */
#ifndef ZQ_CAMERA_API_H
#define ZQ_CAMERA_API_H

#include <stdint.h>
#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(ZQ_CAMERA_API_BUILD)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif

#ifdef __cplusplus
#include <string>
#include <vector>
#define ZQ_EXTERN_C extern "C"
#define ZQ_EXTERN_C_BEGIN extern "C" {
#define ZQ_EXTERN_C_END }
#else
#define ZQ_EXTERN_C
#define ZQ_EXTERN_C_BEGIN
#define ZQ_EXTERN_C_END
#endif

/* Under C++ every enumeration is fixed to int, so any int value (a device
 * type the table does not name, a state outside the table) is a valid value
 * of it, as it is in C. */
#ifdef __cplusplus
#define ZQ_ENUM(name) enum name : int
#else
#define ZQ_ENUM(name) enum name
#endif

/* ------------------------------------------------------------------------ */
/* Results                                                                  */
/* ------------------------------------------------------------------------ */

/* X(enumerator, value, human text); every text begins with a blank. */
#define ZQ_STATE_LIST(X)                                                                   \
    X(ZQ_SUCCESS, 0, " Success")                                                          \
    X(ZQ_ERROR, -1, " Unknow Error")                                                      \
    X(ZQ_E_NOT_SUPPORT, -2, " Not Support")                                               \
    X(ZQ_E_NETWORK_ERROR, -3, " NetWork Error")                                           \
    X(ZQ_E_INPUT_ILLEGAL, -4, " Input Param Illegal")                                     \
    X(ZQ_E_RECONNECTING, -5, " Device Reconnecting")                                      \
    X(ZQ_E_DEVICE_ERROR, -6, " Device Response Error")                                    \
    X(ZQ_E_DEVICE_NEED_UPDATE, -7, " Device Firmware Need Update")                        \
    X(ZQ_E_API_NEED_UPDATE, -8, " Api Need Update")                                       \
    X(ZQ_E_CTRL_PERMISS_ERROR, -9, " Contral Device Permission Failed")                   \
    X(ZQ_E_GET_DEVICEINFO_ERROR, -10, " Get Device Info Error")                           \
    X(ZQ_E_IMAGE_SIZE_ERROR, -11, " Image Size Mismatching Real Stream")                  \
    X(ZQ_E_IMAGE_PARTITION_ERROR, -12, " Image Partition Error")                          \
    X(ZQ_E_DEVICE_NOT_CONNECTED, -13, " Device not connected")                            \
    X(ZQ_E_DEVICE_INIT_FAILED, -14, " Device init failed")                                \
    X(ZQ_E_DEVICE_NOT_FOUND, -15, " Device not found")                                    \
    X(ZQ_E_FILE_INVALID, -16, " File invalid or open file error")                         \
    X(ZQ_E_CRC_CHECK_FAILED, -17, " Check Crc or Md5 Failed")                             \
    X(ZQ_E_TIME_OUT, -18, " Time out")                                                    \
    X(ZQ_E_FRAME_LOSS, -19, " Frame lost")                                                \
    X(ZQ_E_ENABLE_ANYSTREAM_FAILED, -20, " Enable any stream failed")                     \
    X(ZQ_E_NOT_RECEIVE_STREAM, -21, " Not receive any stream")                            \
    X(ZQ_E_PARSE_STREAM_FAILED, -22, " Parse stream failed")                              \
    X(ZQ_E_PROCESS_IMAGE_FAILED, -23, " Process image failed")                            \
    X(ZQ_E_SETTING_NOT_ALLOWED, -24, " Setting not allowed when open always work mode")   \
    X(ZQ_E_FUNCTION_CALL_LOGIC_ERROR, -26, " Function call logic error")                  \
    X(ZQ_E_IPAPPDR_UNREACHABLE_ERROR, -27,                                                 \
      " IP Address unreachable or network environment error")                             \
    X(ZQ_E_FRAME_ID_NOT_MATCH, -28, " FrameId not match")                                 \
    X(ZQ_E_FRAME_MULTI_MACHINE, -29, " Found Multi machine signal")                       \
    X(ZQ_W_LOAD_DATAPROCESSLIB_ERROR, 25, " Load DataProcess lib error")

#define ZQ_X_ENUMERATOR_(name, value, ...) name = value,
typedef ZQ_ENUM(ZQ_STATE) { ZQ_STATE_LIST(ZQ_X_ENUMERATOR_) } ZQ_STATE;

/* ------------------------------------------------------------------------ */
/* Camera models, open modes, device series, upload types                   */
/* ------------------------------------------------------------------------ */

/* X(enumerator, code, model name) */
#define ZQ_DEVICE_TYPE_LIST(X)               \
    X(ZQ_DEVICE_K5, 1001, "K5")              \
    X(ZQ_DEVICE_K6, 1002, "K6")              \
    X(ZQ_DEVICE_D7Oze, 1003, "D7Oze")        \
    X(ZQ_DEVICE_R7Irer, 1004, "R7Irer")      \
    X(ZQ_DEVICE_K7, 1005, "K7")              \
    X(ZQ_DEVICE_K7V1_1, 1006, "K7V1_1")      \
    X(ZQ_DEVICE_D7OzeV1_1, 1007, "D7OzeV1_1") \
    X(ZQ_DEVICE_R4, 2001, "R4")              \
    X(ZQ_DEVICE_R5, 2002, "R5")              \
    X(ZQ_DEVICE_D5UduRUVO, 2003, "D5UduRUVO") \
    X(ZQ_DEVICE_V5Avu570, 2004, "V5Avu570")  \
    X(ZQ_DEVICE_R5MaxV1_1, 2005, "R5MaxV1_1") \
    X(ZQ_DEVICE_R6, 2101, "R6")              \
    X(ZQ_DEVICE_P3, 3001, "P3")              \
    X(ZQ_DEVICE_P4, 3002, "P4")              \
    X(ZQ_DEVICE_W8, 4001, "W8")              \
    X(ZQ_DEVICE_W9, 4002, "W9")              \
    X(ZQ_DEVICE_TR, 5001, "TR")              \
    X(ZQ_DEVICE_Q3Pro, 6001, "Q3Pro")

typedef ZQ_ENUM(ZQ_DEVICE_TYPE) { ZQ_DEVICE_UNKNOWN = 0, ZQ_DEVICE_TYPE_LIST(ZQ_X_ENUMERATOR_) } ZQ_DEVICE_TYPE;

typedef ZQ_ENUM(ZQ_OPEN_MODE) {
    OPEN_BY_INDEX = 0, /* the parameter is a decimal list index */
    OPEN_BY_IP = 1,    /* the camera's IP text, optionally ":" and a port */
    OPEN_BY_SN = 2,    /* the serial number */
    OPEN_BY_ID = 3     /* the camera id */
} ZQ_OPEN_MODE;

typedef ZQ_ENUM(ZQ_DEVICE_SERIALS) {
    ZQ_SERIALS_ALL = 4,        /* what the plain FqGetDeviceList passes */
    ZQ_SERIALS_LOCAL_LOOP = 5  /* the local-loop camera: no search, empty list */
} ZQ_DEVICE_SERIALS;

/* Upload types of FqUpLoadFiles; also the file type of the TCP file channel. */
typedef ZQ_ENUM(ZQ_UPLOAD_FILE_TYPE) {
    ZQ_UPLOAD_HIGH_ZIP = 0,
    ZQ_UPLOAD_LOW_ZIP = 1,
    ZQ_UPLOAD_PARAM_FILE = 2,
    ZQ_UPLOAD_CALIB_SENSOR0 = 3,
    ZQ_UPLOAD_OBSTACLE_ZIP = 4,
    ZQ_UPLOAD_FIRMWARE = 5,
    ZQ_UPLOAD_MAP_FILES = 11,
    ZQ_UPLOAD_IMPORT_PARAMS = 14,
    ZQ_UPLOAD_CALIB_SENSOR1 = 35
} ZQ_UPLOAD_FILE_TYPE;

/* ------------------------------------------------------------------------ */
/* Feature ids: one list per band, the single source of ids and names.     */
/* Bands: int 1000-1999, float 2000-2999, bool 3000-3999, string           */
/* 4000-4999, command 5000-5999, pointer 6000-6999 (inclusive).  The ids    */
/* 100-108 are named but lie in no band.                                   */
/* ------------------------------------------------------------------------ */

#define ZQ_FEATURE_TOF_LIST(X)          \
    X(TOF_Roi_brx, 100)                 \
    X(TOF_Roi_bry, 101)                 \
    X(TOF_E_MedianFilter, 102)          \
    X(TOF_E_AmpFilter, 103)             \
    X(TOF_E_RmFlyFilter, 104)           \
    X(TOF_MedianFilterRadus, 105)       \
    X(TOF_RmFlyFilterRadus, 106)        \
    X(TOF_RmFlyFilterK1, 107)           \
    X(TOF_RmFlyFilterK0, 108)

#define ZQ_FEATURE_INT_LIST(X)                        \
    X(ZQ_INT_FIRST_EXPOSURE, 1001)                    \
    X(ZQ_INT_SECOND_EXPOSURE, 1002)                   \
    X(ZQ_INT_THIRD_EXPOSURE, 1003)                    \
    X(ZQ_INT_FOURTH_EXPOSURE, 1004)                   \
    X(ZQ_INT_GAIN, 1005)                              \
    X(ZQ_INT_MIN_DEPTH, 1011)                         \
    X(ZQ_INT_MAX_DEPTH, 1012)                         \
    X(ZQ_INT_MIN_AMPLITUDE, 1013)                     \
    X(ZQ_INT_MAX_AMPLITUDE, 1014)                     \
    X(ZQ_INT_CODE_MODE, 1016)                         \
    X(ZQ_INT_BIT_DEPTH, 1017)                         \
    X(ZQ_INT_WORK_MODE, 1018)                         \
    X(ZQ_INT_LINK_SPEED, 1019)                        \
    X(ZQ_INT_3D_IMAGE_WIDTH, 1021)                    \
    X(ZQ_INT_3D_IMAGE_HEIGHT, 1022)                   \
    X(ZQ_INT_3D_IMAGE_OFFSET_X, 1023)                 \
    X(ZQ_INT_3D_IMAGE_OFFSET_Y, 1024)                 \
    X(ZQ_INT_3D_BINNING_MODE, 1025)                   \
    X(ZQ_INT_3D_DEPTH_DATA_TYPE, 1026)                \
    X(ZQ_INT_3D_FREQ_MODE, 1027)                      \
    X(ZQ_INT_3D_AMPLITUDE_CHANNEL, 1031)              \
    X(ZQ_INT_3D_AMPLITUDE_GET_TYPE, 1032)             \
    X(ZQ_INT_3D_AMPLITUDE_EXPOSURE, 1033)             \
    X(ZQ_INT_3D_AMPLITUDE_INTENSITY, 1034)            \
    X(ZQ_INT_3D_AMPLITUDE_DATA_TYPE, 1035)            \
    X(ZQ_INT_3D_AUTO_EXPOSURE_LEVEL, 1036)            \
    X(ZQ_INT_3D_AUTO_EXPOSURE_MAX, 1037)              \
    X(ZQ_INT_3D_AUTO_EXPOSURE_MIN, 1038)              \
    X(ZQ_INT_2D_IMAGE_WIDTH, 1041)                    \
    X(ZQ_INT_2D_IMAGE_HEIGHT, 1042)                   \
    X(ZQ_INT_2D_IMAGE_OFFSET_X, 1043)                 \
    X(ZQ_INT_2D_IMAGE_OFFSET_Y, 1044)                 \
    X(ZQ_INT_2D_BINNING_MODE, 1045)                   \
    X(ZQ_INT_2D_IMAGE_CHANNEL, 1046)                  \
    X(ZQ_INT_2D_IMAGE_DATA_TYPE, 1047)                \
    X(ZQ_INT_2D_MANUAL_EXPOSURE, 1051)                \
    X(ZQ_INT_2D_MANUAL_GAIN, 1052)                    \
    X(ZQ_INT_2D_ENCODE_TYPE, 1053)                    \
    X(ZQ_INT_2D_AUTO_EXPOSURE_LEVEL, 1054)            \
    X(ZQ_INT_TOF_GLOBAL_OFFSET, 1061)                 \
    X(ZQ_INT_3D_UNDISTORT_SCALE, 1062)                \
    X(ZQ_INT_STROBE_EXPOSURE, 1063)                   \
    X(ZQ_INT_STROBE_MODE, 1064)                       \
    X(ZQ_INT_ALGORITHM_MODE, 1065)                    \
    X(ZQ_INT_MODBUS_ADDR, 1066)                       \
    X(ZQ_INT_HEART_TIME, 1067)                        \
    X(ZQ_INT_GVSP_PACKET_SIZE, 1068)                  \
    X(ZQ_INT_TRIGGER_MODE, 1069)                      \
    X(ZQ_INT_CALCULATE_UP, 1070)                      \
    X(ZQ_INT_CAN_BAUD_RATE, 1072)                     \
    X(ZQ_INT_CAN_NODE_ID, 1073)                       \
    X(ZQ_INT_CAN_PROTOCOL_TYPE, 1074)                 \
    X(ZQ_INT_SAVE_PARAMS_GROUP, 1075)                 \
    X(ZQ_INT_LOAD_PARAMS_GROUP, 1076)                 \
    X(ZQ_INT_RGBD_ALIGN_MODE, 1077)                   \
    X(ZQ_INT_DTOF_IMAGE_WIDTH, 1080)                  \
    X(ZQ_INT_DTOF_IMAGE_HEIGHT, 1081)                 \
    X(ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME, 1085)      \
    X(ZQ_INT_TRIGGER_MIN_PERIOD_TIME, 1086)           \
    X(ZQ_INT_TRIGGER_DELAY_TIME, 1087)                \
    X(ZQ_INT_TRIGGER_FRAME_COUNT, 1088)               \
    X(ZQ_INT_FILTER_MODE, 1090)                       \
    X(ZQ_INT_FILTER_SMOOTH_LEVEL, 1091)               \
    X(ZQ_INT_FILTER_NOISE_LEVEL, 1092)                \
    X(ZQ_INT_FILTER_TIME_LEVEL, 1093)                 \
    X(ZQ_INT_FILTER_DETECT_LOW_SIGNAL, 1094)          \
    X(ZQ_INT_FIRST_FREQ, 1501)                        \
    X(ZQ_INT_SECOND_FREQ, 1502)                       \
    X(ZQ_INT_TOF_FREQMODE, 1503)                      \
    X(ZQ_INT_TOF_FUSION_AMP, 1505)                    \
    X(ZQ_INT_TOF_PLUSEH, 1508)                        \
    X(ZQ_INT_TOF_PLUSEL, 1509)                        \
    X(ZQ_INT_TOF_FPS, 1510)                           \
    X(ZQ_INT_RGB_FPS, 1511)                           \
    X(ZQ_INT_RAW_WIDTH, 1512)                         \
    X(ZQ_INT_RAW_HEIGHT, 1513)                        \
    X(ZQ_INT_RAW_DATA_TYPE, 1514)                     \
    X(ZQ_INT_TDATA_TYPE, 1515)                        \
    X(ZQ_INT_RGB_DEPTH_WIDTH, 1516)                   \
    X(ZQ_INT_RGB_DEPTH_HEIGHT, 1517)                  \
    X(ZQ_INT_LINETOF_WIDTH, 1518)                     \
    X(ZQ_INT_LINETOF_HEIGHT, 1519)                    \
    X(ZQ_INT_2D_UNDISTORT_SCALE, 1520)                \
    X(ZQ_INI_RELOC_DEBUG_MODE, 1522)                  \
    X(ZQ_INT_IO_WORK_MODE, 1530)                      \
    X(ZQ_INT_IO_OUTPUT_STATE, 1531)                   \
    X(ZQ_INT_PATTERN_INDEX, 1603)                     \
    X(ZQ_INT_THIRD_FREQ, 1701)                        \
    X(ZQ_INT_ROI_MODE, 1702)                          \
    X(ZQ_INT_DEPTH_MODE, 1703)                        \
    X(ZQ_INT_TOF_DATA_MODE, 1704)                     \
    X(ZQ_INT_SECOND_FREQ_HIGH_EXPOSURE, 1705)         \
    X(ZQ_INT_SECOND_FREQ_LOW_EXPOSURE, 1706)          \
    X(ZQ_INT_SECOND_FREQ_MID_EXPOSURE, 1707)          \
    X(ZQ_INT_THIRD_FREQ_HIGH_EXPOSURE, 1708)          \
    X(ZQ_INT_THIRD_FREQ_LOW_EXPOSURE, 1709)           \
    X(ZQ_INT_THIRD_FREQ_MID_EXPOSURE, 1710)           \
    X(ZQ_INT_TOF2_FIRST_FREQ, 1711)                   \
    X(ZQ_INT_TOF2_SECOND_FREQ, 1712)                  \
    X(ZQ_INT_TOF2_THIRD_FREQ, 1713)                   \
    X(ZQ_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE, 1720)     \
    X(ZQ_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE, 1721)      \
    X(ZQ_INT_TOF2_FIRST_FREQ_MID_EXPOSURE, 1722)      \
    X(ZQ_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE, 1723)    \
    X(ZQ_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE, 1724)     \
    X(ZQ_INT_TOF2_SECOND_FREQ_MID_EXPOSURE, 1725)     \
    X(ZQ_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE, 1726)     \
    X(ZQ_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE, 1727)      \
    X(ZQ_INT_TOF2_THIRD_FREQ_MID_EXPOSURE, 1728)      \
    X(ZQ_INT_TOF_ROI_INDEX, 1729)                     \
    X(ZQ_INT_TOF1_REAL_FREQ1, 1730)                   \
    X(ZQ_INT_TOF1_REAL_FREQ2, 1731)                   \
    X(ZQ_INT_TOF1_REAL_FREQ3, 1732)                   \
    X(ZQ_INT_TOF2_REAL_FREQ1, 1733)                   \
    X(ZQ_INT_TOF2_REAL_FREQ2, 1734)                   \
    X(ZQ_INT_TOF2_REAL_FREQ3, 1735)                   \
    X(ZQ_INT_TOF_CALIB_MODE, 1736)                    \
    X(ZQ_INT_LVDS_DELAY_TIME, 1750)

#define ZQ_FEATURE_FLOAT_LIST(X)             \
    X(ZQ_FLOAT_FILTER_LEVEL, 2001)           \
    X(ZQ_FLOAT_EST_OUT_EXPOSURE, 2002)       \
    X(ZQ_FLOAT_LIGHT_INTENSITY, 2003)        \
    X(ZQ_FLOAT_3D_DEPTH_FPS, 2004)           \
    X(ZQ_FLOAT_3D_AMPLITUDE_FPS, 2005)       \
    X(ZQ_FLOAT_2D_IMAGE_FPS, 2006)           \
    X(ZQ_FLOAT_DEVICE_TEMPERATURE, 2007)     \
    X(ZQ_FLOAT_RAW_FPS, 2101)                \
    X(ZQ_FLOAT_SENSOR_TEMPERATURE, 2102)     \
    X(ZQ_FLOAT_APD_TEMPERATURE, 2103)        \
    X(ZQ_FLOAT_APD_VOLTAGE, 2104)            \
    X(ZQ_FLOAT_TOF2_TEMPERATURE, 2105)       \
    X(ZQ_FLOAT_DTOF_FPS, 2106)

#define ZQ_FEATURE_BOOL_LIST(X)                   \
    X(ZQ_BOOL_CONNECT_STATE, 3001)                \
    X(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, 3002)       \
    X(ZQ_BOOL_ENABLE_3D_AMP_STREAM, 3003)         \
    X(ZQ_BOOL_ENABLE_3D_HFLIP, 3004)              \
    X(ZQ_BOOL_ENABLE_3D_VFLIP, 3005)              \
    X(ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, 3006)      \
    X(ZQ_BOOL_ENABLE_3D_UNDISTORT, 3007)          \
    X(ZQ_BOOL_ENABLE_ANTI_FLICKER, 3008)          \
    X(ZQ_BOOL_ENABLE_HDR, 3009)                   \
    X(ZQ_BOOL_ENABLE_2D_STREAM, 3011)             \
    X(ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE, 3012)      \
    X(ZQ_BOOL_ENABLE_2D_HFLIP, 3013)              \
    X(ZQ_BOOL_ENABLE_2D_VFLIP, 3014)              \
    X(ZQ_BOOL_ENABLE_2D_UNDISTORT, 3015)          \
    X(ZQ_BOOL_ENABLE_2D_TO_DEPTH, 3016)           \
    X(ZQ_BOOL_ENABLE_BACKGROUND_AMP, 3017)        \
    X(ZQ_BOOL_ENABLE_MULTI_MACHINE, 3018)         \
    X(ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR, 3019)    \
    X(ZQ_BOOL_ENABLE_SYNC_FRAME, 3020)            \
    X(ZQ_BOOL_ENABLE_TOF_WIGGLING, 3101)          \
    X(ZQ_BOOL_ENABLE_TOF_TEMP, 3102)              \
    X(ZQ_BOOL_ENABLE_TOF_FPPN, 3103)              \
    X(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 3104)       \
    X(ZQ_BOOL_ENABLE_GRAY_DATA, 3105)             \
    X(ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 3106)      \
    X(ZQ_BOOL_ENABLE_RESEND, 3108)                \
    X(ZQ_BOOL_ENABLE_DCS, 3109)                   \
    X(ZQ_BOOL_ENABLE_LASER_BRIGHT, 3110)          \
    X(ZQ_BOOL_ENABLE_2D_SUPPORT, 3111)            \
    X(ZQ_BOOL_ENABLE_APD_CALIB, 3112)             \
    X(ZQ_BOOL_ENABLE_BUILD_MAP, 3113)             \
    X(ZQ_BOOL_ENABLE_LOCATION, 3114)              \
    X(ZQ_BOOL_ENABLE_DTOF_STREAM, 3120)           \
    X(ZQ_BOOL_ENABLE_AUTO_RECONNECT, 3122)

#define ZQ_FEATURE_STRING_LIST(X)                \
    X(ZQ_STRING_DEVICE_VERSION, 4001)            \
    X(ZQ_STRING_DEVICE_LOG_NAME, 4002)           \
    X(ZQ_STRING_FIRMWARE_NAME, 4003)             \
    X(ZQ_STRING_FILTER_PARAMS, 4004)             \
    X(ZQ_STRING_ALGORITHM_PARAMS, 4005)          \
    X(ZQ_STRING_ALGORITHM_VERSION, 4006)         \
    X(ZQ_STRING_DEVICE_OS_VERSION, 4007)         \
    X(ZQ_STRING_IMPORT_PARAMS_FROM_FILE, 4008)   \
    X(ZQ_STRING_EXPORT_PARAMS_TO_FILE, 4009)     \
    X(ZQ_STRING_CUSTOM_ID, 4010)                 \
    X(ZQ_STRING_APP_ALGOR_LOG_NAME, 4101)        \
    X(ZQ_STRING_APD_CALIB_NAME, 4102)            \
    X(ZQ_STRING_LOCATION_MAP_FILE, 4103)         \
    X(ZQ_STRING_LOCATION_MAP_NAME, 4104)         \
    X(ZQ_STRING_BUILD_MAP_FILE, 4105)            \
    X(ZQ_STRING_RAW_IMAGE, 4108)                 \
    X(ZQ_STRING_FILTER_PARAMS_INNER, 4109)

#define ZQ_FEATURE_CMD_LIST(X)               \
    X(ZQ_CMD_GET_NEW_FRAME, 5001)            \
    X(ZQ_CMD_RETURN_VERSION, 5002)           \
    X(ZQ_CMD_RESTART_DEVICE, 5003)           \
    X(ZQ_CMD_WHITE_BALANCE, 5004)            \
    X(ZQ_CMD_RESET_PARAM, 5007)              \
    X(ZQ_CMD_SOFTWARE_TRIGGER, 5008)         \
    X(ZQ_CMD_SAVE_PARAM, 5101)               \
    X(ZQ_CMD_SAVE_DEFAULT_PARARM, 5102)

#define ZQ_FEATURE_PTR_LIST(X)               \
    X(ZQ_PTR_2D_IMAGE_DATA, 6001)            \
    X(ZQ_PTR_3D_AMP_DATA, 6002)              \
    X(ZQ_PTR_3D_DEPTH_DATA, 6003)            \
    X(ZQ_PTR_XYZ_DATA, 6004)                 \
    X(ZQ_PTR_2D_INTRIC_PARAM, 6005)          \
    X(ZQ_PTR_3D_INTRIC_PARAM, 6006)          \
    X(ZQ_PTR_ALGORITHM_OUTPUT, 6008)         \
    X(ZQ_PTR_FRAME_DATA, 6009)               \
    X(ZQ_PTR_RAW_DATA, 6101)                 \
    X(ZQ_PTR_LINETOF_DEPTH_DATA, 6102)       \
    X(ZQ_PTR_LINETOF_AMP_DATA, 6103)         \
    X(ZQ_PTR_RGB_DEPTH_DATA, 6104)           \
    X(ZQ_PTR_LINETOF_XYZ, 6105)              \
    X(ZQ_PTR_DTOF_DATA, 6106)                \
    X(ZQ_PTR_DEPTH_IMAGE_INFO, 6107)         \
    X(ZQ_PTR_AMP_IMAGE_INFO, 6108)           \
    X(ZQ_PTR_RGB_IMAGE_INFO, 6109)

/* Every named id, band by band. */
#define ZQ_FEATURE_LIST(X)      \
    ZQ_FEATURE_TOF_LIST(X)      \
    ZQ_FEATURE_INT_LIST(X)      \
    ZQ_FEATURE_FLOAT_LIST(X)    \
    ZQ_FEATURE_BOOL_LIST(X)     \
    ZQ_FEATURE_STRING_LIST(X)   \
    ZQ_FEATURE_CMD_LIST(X)      \
    ZQ_FEATURE_PTR_LIST(X)

#define ZQ_X_FEATURE_ENUMERATOR_(name, value) name = value,
typedef ZQ_ENUM(ZQ_TOF_FEATURE) { ZQ_FEATURE_TOF_LIST(ZQ_X_FEATURE_ENUMERATOR_) } ZQ_TOF_FEATURE;
typedef ZQ_ENUM(ZQ_INT_FEATURE) { ZQ_FEATURE_INT_LIST(ZQ_X_FEATURE_ENUMERATOR_) } ZQ_INT_FEATURE;
typedef ZQ_ENUM(ZQ_FLOAT_FEATURE) { ZQ_FEATURE_FLOAT_LIST(ZQ_X_FEATURE_ENUMERATOR_) } ZQ_FLOAT_FEATURE;
typedef ZQ_ENUM(ZQ_BOOL_FEATURE) { ZQ_FEATURE_BOOL_LIST(ZQ_X_FEATURE_ENUMERATOR_) } ZQ_BOOL_FEATURE;
typedef ZQ_ENUM(ZQ_STRING_FEATURE) { ZQ_FEATURE_STRING_LIST(ZQ_X_FEATURE_ENUMERATOR_) } ZQ_STRING_FEATURE;
typedef ZQ_ENUM(ZQ_CMD_FEATURE) { ZQ_FEATURE_CMD_LIST(ZQ_X_FEATURE_ENUMERATOR_) } ZQ_CMD_FEATURE;
typedef ZQ_ENUM(ZQ_PTR_FEATURE) { ZQ_FEATURE_PTR_LIST(ZQ_X_FEATURE_ENUMERATOR_) } ZQ_PTR_FEATURE;

/* ------------------------------------------------------------------------ */
/* Public records                                                           */
/* ------------------------------------------------------------------------ */

/* Text fields hold at most 32 bytes; a text of 32 bytes has no terminating
 * zero, so read every field bounded by 32. */
#define ZQ_TEXT_FIELD_SIZE 32

typedef struct ZqDeviceInfo {
    uint64_t handle;                         /* 0   device handle */
    int32_t dev_type;                        /* 8   ZQ_DEVICE_TYPE */
    char cameraid[ZQ_TEXT_FIELD_SIZE];       /* 12  */
    char ip[ZQ_TEXT_FIELD_SIZE];             /* 44  IP, ':' and control port */
    char serial_number[ZQ_TEXT_FIELD_SIZE];  /* 76  */
    char mac[ZQ_TEXT_FIELD_SIZE];            /* 108 */
    char firmware_ver[ZQ_TEXT_FIELD_SIZE];   /* 140 */
    char algor_ver[ZQ_TEXT_FIELD_SIZE];      /* 172 */
    char info[ZQ_TEXT_FIELD_SIZE];           /* 204 camera tag */
    char netmask[ZQ_TEXT_FIELD_SIZE];        /* 236 */
    char gateway[ZQ_TEXT_FIELD_SIZE];        /* 268 */
    uint8_t reserve[196];                    /* 300 zero */
} ZqDeviceInfo;

typedef struct ZqIntValueInfo {
    bool is_enable;
    int32_t cur_value;
    int32_t max_value;
    int32_t min_value;
    int32_t ext_value;
    uint8_t reserve[12];
} ZqIntValueInfo;

typedef struct ZqFloatValueInfo {
    bool is_enable;
    float cur_value;
    float max_value;
    float min_value;
    float ext_value;
    uint8_t reserve[12];
} ZqFloatValueInfo;

/* One image block. */
typedef struct FrameDataInfo {
    int32_t frame_data_type;   /* 0 8-bit, 2 16-bit unsigned; 0x10-0x13 in app_data */
    int32_t frame_width;
    int32_t frame_height;
    int32_t frame_channel;
    void* frame_data;          /* null when the part is absent */
    uint64_t sensor_timestamp; /* camera time, microseconds */
    uint64_t recv_timestamp;   /* host receive time, microseconds since 1970 */
} FrameDataInfo;

typedef struct FrameExtInfo {
    int32_t depth_leader_word;
    int32_t amp_leader_word;
    int32_t rgb_leader_word;
    int32_t app_leader_word;
    FrameDataInfo* dtof_data;
    uint8_t reserve[16];
} FrameExtInfo;

typedef struct FrameInfo {
    int32_t frame_state; /* ZQ_STATE of the frame */
    uint64_t handle;
    FrameDataInfo depth_data;
    FrameDataInfo amp_data;
    FrameDataInfo rgb_data;
    FrameDataInfo app_data;
    FrameExtInfo* ext_info;
} FrameInfo;

typedef struct CameraStatus {
    int32_t camera_state; /* 0 closed, 1 opened or stopped, 2 streaming, 3 reconnecting, 4 reconnected */
    int64_t timestamp;    /* milliseconds since 1970-01-01 UTC */
} CameraStatus;

/* No IoT data is delivered; the record carries no fixed fields. */
typedef struct ZqIotData {
    uint32_t size;
    void* data;
} ZqIotData;

typedef void (*ZqFrameCallback)(FrameInfo* frame, void* user);
typedef void (*ZqCameraStatusCallback)(CameraStatus* status, void* user);
typedef void (*ZqIotDataCallback)(ZqIotData* data, void* user);

#ifdef __cplusplus
/* An 8-byte value whose one operation is its byte-wise copy. */
class ZQ_API ZqTime {
public:
    ZqTime& operator=(const ZqTime& other);

private:
    uint32_t low_ = 0;
    uint32_t high_ = 0;
};
#endif

/* ------------------------------------------------------------------------ */
/* Exported functions                                                       */
/* ------------------------------------------------------------------------ */

ZQ_EXTERN_C_BEGIN

/* Version and names */
ZQ_API const char* FqGetApiVersion(void);
ZQ_API const char* FqGetErrorString(ZQ_STATE state);
ZQ_API const char* FqGetErrorStateString(ZQ_STATE state);
ZQ_API const char* GetFeatureString(int id);

/* Logging and global switches */
ZQ_API ZQ_STATE FqSetInfoOutput(int level, bool console, const char* folder, int reserved);
ZQ_API ZQ_STATE FqLog(const char* text);
ZQ_API ZQ_STATE FqLogEx(const char* text, int level);
ZQ_API ZQ_STATE FqSetGpuEnable(bool enable);
ZQ_API ZQ_STATE FqGetGpuEnable(bool* enable);

/* Discovery, open and close */
ZQ_API ZQ_STATE FqGetDeviceList(ZqDeviceInfo** list, int* count);
ZQ_API ZQ_STATE FqOpenDevice(ZQ_OPEN_MODE mode, const char* param, uint64_t* handle, ZqDeviceInfo* info);
ZQ_API ZQ_STATE FqOpenDevice_(const char* address, ZQ_DEVICE_TYPE type, uint64_t* handle, ZqDeviceInfo* info);
ZQ_API ZQ_STATE FqCloseDevice(uint64_t handle);

/* Camera network settings */
ZQ_API ZQ_STATE FqSetCameraIp(uint64_t handle, const char* ip, const char* netmask, const char* gateway);
ZQ_API ZQ_STATE FqSetCameraProp(uint64_t handle, ZqDeviceInfo* values, const char* text, bool flag);

/* Typed features */
ZQ_API ZQ_STATE FqSetIntValue(uint64_t handle, int id, int value);
ZQ_API ZQ_STATE FqGetIntValue(uint64_t handle, int id, ZqIntValueInfo* value);
ZQ_API ZQ_STATE FqSetFloatValue(uint64_t handle, int id, float value);
ZQ_API ZQ_STATE FqGetFloatValue(uint64_t handle, int id, ZqFloatValueInfo* value);
ZQ_API ZQ_STATE FqSetBoolValue(uint64_t handle, int id, bool value);
ZQ_API ZQ_STATE FqGetBoolValue(uint64_t handle, int id, bool* value);
ZQ_API ZQ_STATE FqSetStringValue(uint64_t handle, int id, const char* value);
ZQ_API ZQ_STATE FqGetStringValue(uint64_t handle, int id, char** value);
ZQ_API ZQ_STATE FqSetCmd(uint64_t handle, int id);
ZQ_API ZQ_STATE FqGetPtrValue(uint64_t handle, int id, void** value);

/* Streams and callbacks */
ZQ_API ZQ_STATE FqStartStream(uint64_t handle);
ZQ_API ZQ_STATE FqStopStream(uint64_t handle);
ZQ_API ZQ_STATE FqRegisterFrameCallback(uint64_t handle, ZqFrameCallback callback, void* user);
ZQ_API ZQ_STATE FqUnregisterFrameCallback(uint64_t handle);
ZQ_API ZQ_STATE FqRegisterCameraStatusCallback(uint64_t handle, ZqCameraStatusCallback callback, void* user);
ZQ_API ZQ_STATE FqUnregisterCameraStatusCallback(uint64_t handle);
ZQ_API ZQ_STATE FqRegisterIotDataCallback(uint64_t handle, ZqIotDataCallback callback, void* user);
ZQ_API ZQ_STATE FqUnregisterIotDataCallback(uint64_t handle);

/* Registers and device memory */
ZQ_API ZQ_STATE FqOperCustomReg(uint64_t handle, int rgb_or_tof, int write_or_read, unsigned int* addr,
                                unsigned int* value);
ZQ_API ZQ_STATE FqOperCustomMem(uint64_t handle, int write_or_read, unsigned int start_addr, unsigned char** data,
                                unsigned int* data_size);
ZQ_API ZQ_STATE FqReadUserData(uint64_t handle, unsigned int start_addr, unsigned char* data,
                               unsigned int* data_size);
ZQ_API ZQ_STATE FqWriteUserData(uint64_t handle, unsigned int start_addr, unsigned char* data,
                                unsigned int data_size);

/* Files, parameters and special controls */
ZQ_API ZQ_STATE FqSetParamPath(uint64_t handle, const char* folder);
ZQ_API ZQ_STATE FqSaveJsonConf(uint64_t handle);
ZQ_API ZQ_STATE FqSaveXYZ(uint64_t handle, const char* path);
ZQ_API ZQ_STATE FqSpecialControl(uint64_t handle, const char* command, void* value);
ZQ_API ZQ_STATE FqSetROI(uint64_t handle, int offset_x, int offset_y, int width, int height, int fifth);

/* Errors */
ZQ_API ZQ_STATE FqGetLastError(char* err, int max_size, uint64_t handle);
ZQ_API ZQ_STATE FqGetLastErrorCode(uint64_t handle, int* code);

/* Reserved: each returns ZQ_ERROR whatever its arguments. */
ZQ_API ZQ_STATE FqGetRays(uint64_t handle, void* data);
ZQ_API ZQ_STATE FqGetFrequency(uint64_t handle, void* data);
ZQ_API ZQ_STATE FqGetMDepthAmp(uint64_t handle, void* data);
ZQ_API ZQ_STATE FqSetRegister(uint64_t handle, void* data);

ZQ_EXTERN_C_END

#ifdef __cplusplus
/* The device list of one series; ZQ_SERIALS_LOCAL_LOOP searches nothing. */
ZQ_API ZQ_STATE FqGetDeviceList(ZqDeviceInfo** list, int* count, ZQ_DEVICE_SERIALS series);

/* Uploads the listed files as the given type (plain exported name). */
ZQ_EXTERN_C ZQ_API ZQ_STATE FqUpLoadFiles(uint64_t handle, const std::vector<std::string>& files,
                                          ZQ_UPLOAD_FILE_TYPE type);
#endif

#endif /* ZQ_CAMERA_API_H */
