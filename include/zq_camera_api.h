/**
 * @file zq_camera_api.h
 * @brief ZqCameraApi: the one header an application includes to find, open
 * and use the 3D time-of-flight cameras.
 *
 * It compiles as C and as C++; the overload of FqGetDeviceList that takes a
 * device series, FqUpLoadFiles (it takes a list of std::string paths) and
 * ZqTime exist only under C++.  Link libZqCameraApi.so (CMake:
 * find_package(ZqCameraApi) and the target ZqCameraApi::ZqCameraApi;
 * pkg-config: ZqCameraApi).
 *
 * The usual order of calls: FqSetInfoOutput (optional), FqGetDeviceList,
 * FqOpenDevice, features and callbacks, FqStartStream, frames, FqStopStream,
 * FqCloseDevice.
 *
 * Threads and callbacks.  Every Fq function may be called from any thread,
 * also from inside the library's callbacks: a callback may call any function
 * for its own device (FqStopStream, FqCloseDevice, FqStartStream after a
 * stop, every read and write) and gets its answer in bounded time.  No lock
 * of the library is held while a callback runs.
 * - The frame callback of a GigE camera with synchronised frames off
 *   (ZQ_BOOL_ENABLE_SYNC_FRAME) gets each image part on the thread that
 *   received it, one per stream socket (parts of different kinds may be
 *   delivered at the same time on different threads, each with a record of
 *   its own), a decoded H.264, HEVC or MJPEG colour part on the
 *   colour-decoding thread.  With synchronised frames on it gets each frame
 *   set on the device's frame thread, and also inside every
 *   FqGetPtrValue(ZQ_PTR_FRAME_DATA) made outside the frame callback, on the
 *   thread that calls it.  A second-family camera's frames come on its data
 *   thread.
 * - The status callback runs on the thread that made the change (the
 *   application's open, close, start, stop or registration; the GigE
 *   reconnect thread for 3 and 4; the second family's heartbeat for 4) or,
 *   when a report of the same device is being made at that moment, on that
 *   report's thread right after it: reports keep their order and no report
 *   waits for another.
 * - A call made from inside a callback never waits for another thread to
 *   finish a close or a stop of the device (that thread may be waiting for
 *   the callback to return).  A library thread whose callback closes or
 *   stops its device is not waited for by that call: it ends when the
 *   callback returns, and the library waits for it before the device's
 *   memory goes (also at the process's exit, however the device was
 *   closed).  Called from outside the device's callbacks, ::FqCloseDevice
 *   returns once every callback the library's threads run for the device has
 *   returned, and none is called after it.
 * - A callback must not wait for another thread that is itself opening,
 *   closing, starting or stopping the same device or changing its status
 *   callback: that thread may be waiting for the callback.
 * - At the process's exit (or the library's unload) the library closes
 *   every camera.  A function called after that, from an atexit handler or
 *   a static destructor of the application that runs later, does nothing:
 *   no device is found (ZQ_E_DEVICE_NOT_FOUND), opens fail, lists are
 *   empty, nothing is logged, and ::FqCloseDevice answers ZQ_SUCCESS.
 * - In a child process made by fork() the parent's cameras are not open:
 *   nothing is sent to them from the child (their handles are not found
 *   there), and the child's exit leaves them to the parent.
 *
 * Every function returns a ::ZQ_STATE (0 success, negative an error, 25 a
 * warning) except the four that return texts.  Records are plain structures
 * at their natural alignment (no packing); their sizes and offsets are part
 * of the interface.  Memory handed out by the library (the device list,
 * frame records, text and data pointers) stays the library's: never free
 * it; it is overwritten by later calls (each function says by which), so
 * copy what you keep.
 */
#ifndef ZQ_CAMERA_API_H
#define ZQ_CAMERA_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/** Marks the library's exports (visible when the library itself is built). */
#if defined(ZQ_CAMERA_API_BUILD)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif

#ifdef __cplusplus
#include <string>
#include <vector>
/** C linkage of one declaration under C++. */
#define ZQ_EXTERN_C extern "C"
/** Opens the block of C-linkage declarations. */
#define ZQ_EXTERN_C_BEGIN extern "C" {
/** Closes it. */
#define ZQ_EXTERN_C_END }
#else
#define ZQ_EXTERN_C
#define ZQ_EXTERN_C_BEGIN
#define ZQ_EXTERN_C_END
#endif

/** An enumeration of the interface.  Under C++ every enumeration is fixed to
 *  int, so any int value (a device type the table does not name, a state
 *  outside the table) is a valid value of it, as it is in C. */
#ifdef __cplusplus
#define ZQ_ENUM(name) enum name : int
#else
#define ZQ_ENUM(name) enum name
#endif

/* ------------------------------------------------------------------------ */
/* Results                                                                  */
/* ------------------------------------------------------------------------ */

/** Every result: X(enumerator, value, human text); every text begins with a
 *  blank.  0 is success, negative values are errors, 25 is a warning (the
 *  call did its work without the processing library). */
#define ZQ_STATE_LIST(X)                                                                           \
    X(ZQ_SUCCESS, 0, " Success")                                                                   \
    X(ZQ_ERROR, -1, " Unknow Error")                                                               \
    X(ZQ_E_NOT_SUPPORT, -2, " Not Support")                                                        \
    X(ZQ_E_NETWORK_ERROR, -3, " NetWork Error")                                                    \
    X(ZQ_E_INPUT_ILLEGAL, -4, " Input Param Illegal")                                              \
    X(ZQ_E_RECONNECTING, -5, " Device Reconnecting")                                               \
    X(ZQ_E_DEVICE_ERROR, -6, " Device Response Error")                                             \
    X(ZQ_E_DEVICE_NEED_UPDATE, -7, " Device Firmware Need Update")                                 \
    X(ZQ_E_API_NEED_UPDATE, -8, " Api Need Update")                                                \
    X(ZQ_E_CTRL_PERMISS_ERROR, -9, " Contral Device Permission Failed")                            \
    X(ZQ_E_GET_DEVICEINFO_ERROR, -10, " Get Device Info Error")                                    \
    X(ZQ_E_IMAGE_SIZE_ERROR, -11, " Image Size Mismatching Real Stream")                           \
    X(ZQ_E_IMAGE_PARTITION_ERROR, -12, " Image Partition Error")                                   \
    X(ZQ_E_DEVICE_NOT_CONNECTED, -13, " Device not connected")                                     \
    X(ZQ_E_DEVICE_INIT_FAILED, -14, " Device init failed")                                         \
    X(ZQ_E_DEVICE_NOT_FOUND, -15, " Device not found")                                             \
    X(ZQ_E_FILE_INVALID, -16, " File invalid or open file error")                                  \
    X(ZQ_E_CRC_CHECK_FAILED, -17, " Check Crc or Md5 Failed")                                      \
    X(ZQ_E_TIME_OUT, -18, " Time out")                                                             \
    X(ZQ_E_FRAME_LOSS, -19, " Frame lost")                                                         \
    X(ZQ_E_ENABLE_ANYSTREAM_FAILED, -20, " Enable any stream failed")                              \
    X(ZQ_E_NOT_RECEIVE_STREAM, -21, " Not receive any stream")                                     \
    X(ZQ_E_PARSE_STREAM_FAILED, -22, " Parse stream failed")                                       \
    X(ZQ_E_PROCESS_IMAGE_FAILED, -23, " Process image failed")                                     \
    X(ZQ_E_SETTING_NOT_ALLOWED, -24, " Setting not allowed when open always work mode")            \
    X(ZQ_E_FUNCTION_CALL_LOGIC_ERROR, -26, " Function call logic error")                           \
    X(ZQ_E_IPAPPDR_UNREACHABLE_ERROR, -27, " IP Address unreachable or network environment error") \
    X(ZQ_E_FRAME_ID_NOT_MATCH, -28, " FrameId not match")                                          \
    X(ZQ_E_FRAME_MULTI_MACHINE, -29, " Found Multi machine signal")                                \
    X(ZQ_W_LOAD_DATAPROCESSLIB_ERROR, 25, " Load DataProcess lib error")

/** Makes one enumerator of a list entry. */
#define ZQ_X_ENUMERATOR_(name, value, ...) name = value,
/** The result of every Fq function; ::FqGetErrorString names it. */
typedef ZQ_ENUM(ZQ_STATE){ZQ_STATE_LIST(ZQ_X_ENUMERATOR_)} ZQ_STATE;

/* ------------------------------------------------------------------------ */
/* Camera models, open modes, device series, upload types                   */
/* ------------------------------------------------------------------------ */

/** Camera models: X(enumerator, code, model name).  5001 is the second
 *  family; the open refuses 1002, 3002 and 4001. */
#define ZQ_DEVICE_TYPE_LIST(X)                \
    X(ZQ_DEVICE_K5, 1001, "K5")               \
    X(ZQ_DEVICE_K6, 1002, "K6")               \
    X(ZQ_DEVICE_D7Oze, 1003, "D7Oze")         \
    X(ZQ_DEVICE_R7Irer, 1004, "R7Irer")       \
    X(ZQ_DEVICE_K7, 1005, "K7")               \
    X(ZQ_DEVICE_K7V1_1, 1006, "K7V1_1")       \
    X(ZQ_DEVICE_D7OzeV1_1, 1007, "D7OzeV1_1") \
    X(ZQ_DEVICE_R4, 2001, "R4")               \
    X(ZQ_DEVICE_R5, 2002, "R5")               \
    X(ZQ_DEVICE_D5UduRUVO, 2003, "D5UduRUVO") \
    X(ZQ_DEVICE_V5Avu570, 2004, "V5Avu570")   \
    X(ZQ_DEVICE_R5MaxV1_1, 2005, "R5MaxV1_1") \
    X(ZQ_DEVICE_R6, 2101, "R6")               \
    X(ZQ_DEVICE_P3, 3001, "P3")               \
    X(ZQ_DEVICE_P4, 3002, "P4")               \
    X(ZQ_DEVICE_W8, 4001, "W8")               \
    X(ZQ_DEVICE_W9, 4002, "W9")               \
    X(ZQ_DEVICE_TR, 5001, "TR")               \
    X(ZQ_DEVICE_Q3Pro, 6001, "Q3Pro")

/** The @c dev_type of a ::ZqDeviceInfo; a code the table does not name is
 *  kept as it is. */
typedef ZQ_ENUM(ZQ_DEVICE_TYPE){ZQ_DEVICE_UNKNOWN = 0, ZQ_DEVICE_TYPE_LIST(ZQ_X_ENUMERATOR_)} ZQ_DEVICE_TYPE;

/** How the parameter of ::FqOpenDevice picks a camera of the device list. */
typedef ZQ_ENUM(ZQ_OPEN_MODE){
    OPEN_BY_INDEX = 0, /**< the parameter is a decimal list index */
    OPEN_BY_IP = 1,    /**< the camera's IP text, optionally ":" and a port */
    OPEN_BY_SN = 2,    /**< the serial number */
    OPEN_BY_ID = 3     /**< the camera id */
} ZQ_OPEN_MODE;

/** The series argument of the C++ overload of ::FqGetDeviceList. */
typedef ZQ_ENUM(ZQ_DEVICE_SERIALS){
    ZQ_SERIALS_ALL = 4,       /**< what the plain FqGetDeviceList passes */
    ZQ_SERIALS_LOCAL_LOOP = 5 /**< the local-loop camera: no search, empty list */
} ZQ_DEVICE_SERIALS;

/** Upload types of FqUpLoadFiles; also the file type of the TCP file channel. */
typedef ZQ_ENUM(ZQ_UPLOAD_FILE_TYPE){
    ZQ_UPLOAD_HIGH_ZIP = 0,      ZQ_UPLOAD_LOW_ZIP = 1,        ZQ_UPLOAD_PARAM_FILE = 2,
    ZQ_UPLOAD_CALIB_SENSOR0 = 3, ZQ_UPLOAD_OBSTACLE_ZIP = 4,   ZQ_UPLOAD_FIRMWARE = 5,
    ZQ_UPLOAD_MAP_FILES = 11,    ZQ_UPLOAD_IMPORT_PARAMS = 14, ZQ_UPLOAD_CALIB_SENSOR1 = 35} ZQ_UPLOAD_FILE_TYPE;

/* ------------------------------------------------------------------------ */
/* Feature ids: one list per band, the single source of ids and names.     */
/* Bands: int 1000-1999, float 2000-2999, bool 3000-3999, string           */
/* 4000-4999, command 5000-5999, pointer 6000-6999 (inclusive).  The ids    */
/* 100-108 are named but lie in no band.                                   */
/* ------------------------------------------------------------------------ */

/** Ids 100-108 (no band): X(name, id). */
#define ZQ_FEATURE_TOF_LIST(X)    \
    X(TOF_Roi_brx, 100)           \
    X(TOF_Roi_bry, 101)           \
    X(TOF_E_MedianFilter, 102)    \
    X(TOF_E_AmpFilter, 103)       \
    X(TOF_E_RmFlyFilter, 104)     \
    X(TOF_MedianFilterRadus, 105) \
    X(TOF_RmFlyFilterRadus, 106)  \
    X(TOF_RmFlyFilterK1, 107)     \
    X(TOF_RmFlyFilterK0, 108)

/** Int features, 1000-1999: X(name, id).
 *
 *  ZQ_INT_TRIGGER_MODE (1069): 0 free-running.  A second-family camera
 *  (ZQ_DEVICE_TR) is asked for frames by the library itself only while the
 *  mode is 0, and the library's copy of it is 1 after the open until the
 *  application writes it or reads it from the camera: write 0 for the frame
 *  callback to receive frames after ::FqStartStream (in any other mode it
 *  gets the frames asked for with ZQ_CMD_GET_NEW_FRAME). */
#define ZQ_FEATURE_INT_LIST(X)                     \
    X(ZQ_INT_FIRST_EXPOSURE, 1001)                 \
    X(ZQ_INT_SECOND_EXPOSURE, 1002)                \
    X(ZQ_INT_THIRD_EXPOSURE, 1003)                 \
    X(ZQ_INT_FOURTH_EXPOSURE, 1004)                \
    X(ZQ_INT_GAIN, 1005)                           \
    X(ZQ_INT_MIN_DEPTH, 1011)                      \
    X(ZQ_INT_MAX_DEPTH, 1012)                      \
    X(ZQ_INT_MIN_AMPLITUDE, 1013)                  \
    X(ZQ_INT_MAX_AMPLITUDE, 1014)                  \
    X(ZQ_INT_CODE_MODE, 1016)                      \
    X(ZQ_INT_BIT_DEPTH, 1017)                      \
    X(ZQ_INT_WORK_MODE, 1018)                      \
    X(ZQ_INT_LINK_SPEED, 1019)                     \
    X(ZQ_INT_3D_IMAGE_WIDTH, 1021)                 \
    X(ZQ_INT_3D_IMAGE_HEIGHT, 1022)                \
    X(ZQ_INT_3D_IMAGE_OFFSET_X, 1023)              \
    X(ZQ_INT_3D_IMAGE_OFFSET_Y, 1024)              \
    X(ZQ_INT_3D_BINNING_MODE, 1025)                \
    X(ZQ_INT_3D_DEPTH_DATA_TYPE, 1026)             \
    X(ZQ_INT_3D_FREQ_MODE, 1027)                   \
    X(ZQ_INT_3D_AMPLITUDE_CHANNEL, 1031)           \
    X(ZQ_INT_3D_AMPLITUDE_GET_TYPE, 1032)          \
    X(ZQ_INT_3D_AMPLITUDE_EXPOSURE, 1033)          \
    X(ZQ_INT_3D_AMPLITUDE_INTENSITY, 1034)         \
    X(ZQ_INT_3D_AMPLITUDE_DATA_TYPE, 1035)         \
    X(ZQ_INT_3D_AUTO_EXPOSURE_LEVEL, 1036)         \
    X(ZQ_INT_3D_AUTO_EXPOSURE_MAX, 1037)           \
    X(ZQ_INT_3D_AUTO_EXPOSURE_MIN, 1038)           \
    X(ZQ_INT_2D_IMAGE_WIDTH, 1041)                 \
    X(ZQ_INT_2D_IMAGE_HEIGHT, 1042)                \
    X(ZQ_INT_2D_IMAGE_OFFSET_X, 1043)              \
    X(ZQ_INT_2D_IMAGE_OFFSET_Y, 1044)              \
    X(ZQ_INT_2D_BINNING_MODE, 1045)                \
    X(ZQ_INT_2D_IMAGE_CHANNEL, 1046)               \
    X(ZQ_INT_2D_IMAGE_DATA_TYPE, 1047)             \
    X(ZQ_INT_2D_MANUAL_EXPOSURE, 1051)             \
    X(ZQ_INT_2D_MANUAL_GAIN, 1052)                 \
    X(ZQ_INT_2D_ENCODE_TYPE, 1053)                 \
    X(ZQ_INT_2D_AUTO_EXPOSURE_LEVEL, 1054)         \
    X(ZQ_INT_TOF_GLOBAL_OFFSET, 1061)              \
    X(ZQ_INT_3D_UNDISTORT_SCALE, 1062)             \
    X(ZQ_INT_STROBE_EXPOSURE, 1063)                \
    X(ZQ_INT_STROBE_MODE, 1064)                    \
    X(ZQ_INT_ALGORITHM_MODE, 1065)                 \
    X(ZQ_INT_MODBUS_ADDR, 1066)                    \
    X(ZQ_INT_HEART_TIME, 1067)                     \
    X(ZQ_INT_GVSP_PACKET_SIZE, 1068)               \
    X(ZQ_INT_TRIGGER_MODE, 1069)                   \
    X(ZQ_INT_CALCULATE_UP, 1070)                   \
    X(ZQ_INT_CAN_BAUD_RATE, 1072)                  \
    X(ZQ_INT_CAN_NODE_ID, 1073)                    \
    X(ZQ_INT_CAN_PROTOCOL_TYPE, 1074)              \
    X(ZQ_INT_SAVE_PARAMS_GROUP, 1075)              \
    X(ZQ_INT_LOAD_PARAMS_GROUP, 1076)              \
    X(ZQ_INT_RGBD_ALIGN_MODE, 1077)                \
    X(ZQ_INT_DTOF_IMAGE_WIDTH, 1080)               \
    X(ZQ_INT_DTOF_IMAGE_HEIGHT, 1081)              \
    X(ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME, 1085)   \
    X(ZQ_INT_TRIGGER_MIN_PERIOD_TIME, 1086)        \
    X(ZQ_INT_TRIGGER_DELAY_TIME, 1087)             \
    X(ZQ_INT_TRIGGER_FRAME_COUNT, 1088)            \
    X(ZQ_INT_FILTER_MODE, 1090)                    \
    X(ZQ_INT_FILTER_SMOOTH_LEVEL, 1091)            \
    X(ZQ_INT_FILTER_NOISE_LEVEL, 1092)             \
    X(ZQ_INT_FILTER_TIME_LEVEL, 1093)              \
    X(ZQ_INT_FILTER_DETECT_LOW_SIGNAL, 1094)       \
    X(ZQ_INT_FIRST_FREQ, 1501)                     \
    X(ZQ_INT_SECOND_FREQ, 1502)                    \
    X(ZQ_INT_TOF_FREQMODE, 1503)                   \
    X(ZQ_INT_TOF_FUSION_AMP, 1505)                 \
    X(ZQ_INT_TOF_PLUSEH, 1508)                     \
    X(ZQ_INT_TOF_PLUSEL, 1509)                     \
    X(ZQ_INT_TOF_FPS, 1510)                        \
    X(ZQ_INT_RGB_FPS, 1511)                        \
    X(ZQ_INT_RAW_WIDTH, 1512)                      \
    X(ZQ_INT_RAW_HEIGHT, 1513)                     \
    X(ZQ_INT_RAW_DATA_TYPE, 1514)                  \
    X(ZQ_INT_TDATA_TYPE, 1515)                     \
    X(ZQ_INT_RGB_DEPTH_WIDTH, 1516)                \
    X(ZQ_INT_RGB_DEPTH_HEIGHT, 1517)               \
    X(ZQ_INT_LINETOF_WIDTH, 1518)                  \
    X(ZQ_INT_LINETOF_HEIGHT, 1519)                 \
    X(ZQ_INT_2D_UNDISTORT_SCALE, 1520)             \
    X(ZQ_INI_RELOC_DEBUG_MODE, 1522)               \
    X(ZQ_INT_IO_WORK_MODE, 1530)                   \
    X(ZQ_INT_IO_OUTPUT_STATE, 1531)                \
    X(ZQ_INT_PATTERN_INDEX, 1603)                  \
    X(ZQ_INT_THIRD_FREQ, 1701)                     \
    X(ZQ_INT_ROI_MODE, 1702)                       \
    X(ZQ_INT_DEPTH_MODE, 1703)                     \
    X(ZQ_INT_TOF_DATA_MODE, 1704)                  \
    X(ZQ_INT_SECOND_FREQ_HIGH_EXPOSURE, 1705)      \
    X(ZQ_INT_SECOND_FREQ_LOW_EXPOSURE, 1706)       \
    X(ZQ_INT_SECOND_FREQ_MID_EXPOSURE, 1707)       \
    X(ZQ_INT_THIRD_FREQ_HIGH_EXPOSURE, 1708)       \
    X(ZQ_INT_THIRD_FREQ_LOW_EXPOSURE, 1709)        \
    X(ZQ_INT_THIRD_FREQ_MID_EXPOSURE, 1710)        \
    X(ZQ_INT_TOF2_FIRST_FREQ, 1711)                \
    X(ZQ_INT_TOF2_SECOND_FREQ, 1712)               \
    X(ZQ_INT_TOF2_THIRD_FREQ, 1713)                \
    X(ZQ_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE, 1720)  \
    X(ZQ_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE, 1721)   \
    X(ZQ_INT_TOF2_FIRST_FREQ_MID_EXPOSURE, 1722)   \
    X(ZQ_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE, 1723) \
    X(ZQ_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE, 1724)  \
    X(ZQ_INT_TOF2_SECOND_FREQ_MID_EXPOSURE, 1725)  \
    X(ZQ_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE, 1726)  \
    X(ZQ_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE, 1727)   \
    X(ZQ_INT_TOF2_THIRD_FREQ_MID_EXPOSURE, 1728)   \
    X(ZQ_INT_TOF_ROI_INDEX, 1729)                  \
    X(ZQ_INT_TOF1_REAL_FREQ1, 1730)                \
    X(ZQ_INT_TOF1_REAL_FREQ2, 1731)                \
    X(ZQ_INT_TOF1_REAL_FREQ3, 1732)                \
    X(ZQ_INT_TOF2_REAL_FREQ1, 1733)                \
    X(ZQ_INT_TOF2_REAL_FREQ2, 1734)                \
    X(ZQ_INT_TOF2_REAL_FREQ3, 1735)                \
    X(ZQ_INT_TOF_CALIB_MODE, 1736)                 \
    X(ZQ_INT_LVDS_DELAY_TIME, 1750)

/** Float features, 2000-2999: X(name, id). */
#define ZQ_FEATURE_FLOAT_LIST(X)         \
    X(ZQ_FLOAT_FILTER_LEVEL, 2001)       \
    X(ZQ_FLOAT_EST_OUT_EXPOSURE, 2002)   \
    X(ZQ_FLOAT_LIGHT_INTENSITY, 2003)    \
    X(ZQ_FLOAT_3D_DEPTH_FPS, 2004)       \
    X(ZQ_FLOAT_3D_AMPLITUDE_FPS, 2005)   \
    X(ZQ_FLOAT_2D_IMAGE_FPS, 2006)       \
    X(ZQ_FLOAT_DEVICE_TEMPERATURE, 2007) \
    X(ZQ_FLOAT_RAW_FPS, 2101)            \
    X(ZQ_FLOAT_SENSOR_TEMPERATURE, 2102) \
    X(ZQ_FLOAT_APD_TEMPERATURE, 2103)    \
    X(ZQ_FLOAT_APD_VOLTAGE, 2104)        \
    X(ZQ_FLOAT_TOF2_TEMPERATURE, 2105)   \
    X(ZQ_FLOAT_DTOF_FPS, 2106)

/** Bool features, 3000-3999: X(name, id). */
#define ZQ_FEATURE_BOOL_LIST(X)                \
    X(ZQ_BOOL_CONNECT_STATE, 3001)             \
    X(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, 3002)    \
    X(ZQ_BOOL_ENABLE_3D_AMP_STREAM, 3003)      \
    X(ZQ_BOOL_ENABLE_3D_HFLIP, 3004)           \
    X(ZQ_BOOL_ENABLE_3D_VFLIP, 3005)           \
    X(ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE, 3006)   \
    X(ZQ_BOOL_ENABLE_3D_UNDISTORT, 3007)       \
    X(ZQ_BOOL_ENABLE_ANTI_FLICKER, 3008)       \
    X(ZQ_BOOL_ENABLE_HDR, 3009)                \
    X(ZQ_BOOL_ENABLE_2D_STREAM, 3011)          \
    X(ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE, 3012)   \
    X(ZQ_BOOL_ENABLE_2D_HFLIP, 3013)           \
    X(ZQ_BOOL_ENABLE_2D_VFLIP, 3014)           \
    X(ZQ_BOOL_ENABLE_2D_UNDISTORT, 3015)       \
    X(ZQ_BOOL_ENABLE_2D_TO_DEPTH, 3016)        \
    X(ZQ_BOOL_ENABLE_BACKGROUND_AMP, 3017)     \
    X(ZQ_BOOL_ENABLE_MULTI_MACHINE, 3018)      \
    X(ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR, 3019) \
    X(ZQ_BOOL_ENABLE_SYNC_FRAME, 3020)         \
    X(ZQ_BOOL_ENABLE_TOF_WIGGLING, 3101)       \
    X(ZQ_BOOL_ENABLE_TOF_TEMP, 3102)           \
    X(ZQ_BOOL_ENABLE_TOF_FPPN, 3103)           \
    X(ZQ_BOOL_ENABLE_TOF_DISTANCETOZ, 3104)    \
    X(ZQ_BOOL_ENABLE_GRAY_DATA, 3105)          \
    X(ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 3106)   \
    X(ZQ_BOOL_ENABLE_RESEND, 3108)             \
    X(ZQ_BOOL_ENABLE_DCS, 3109)                \
    X(ZQ_BOOL_ENABLE_LASER_BRIGHT, 3110)       \
    X(ZQ_BOOL_ENABLE_2D_SUPPORT, 3111)         \
    X(ZQ_BOOL_ENABLE_APD_CALIB, 3112)          \
    X(ZQ_BOOL_ENABLE_BUILD_MAP, 3113)          \
    X(ZQ_BOOL_ENABLE_LOCATION, 3114)           \
    X(ZQ_BOOL_ENABLE_DTOF_STREAM, 3120)        \
    X(ZQ_BOOL_ENABLE_AUTO_RECONNECT, 3122)

/** String features, 4000-4999: X(name, id). */
#define ZQ_FEATURE_STRING_LIST(X)              \
    X(ZQ_STRING_DEVICE_VERSION, 4001)          \
    X(ZQ_STRING_DEVICE_LOG_NAME, 4002)         \
    X(ZQ_STRING_FIRMWARE_NAME, 4003)           \
    X(ZQ_STRING_FILTER_PARAMS, 4004)           \
    X(ZQ_STRING_ALGORITHM_PARAMS, 4005)        \
    X(ZQ_STRING_ALGORITHM_VERSION, 4006)       \
    X(ZQ_STRING_DEVICE_OS_VERSION, 4007)       \
    X(ZQ_STRING_IMPORT_PARAMS_FROM_FILE, 4008) \
    X(ZQ_STRING_EXPORT_PARAMS_TO_FILE, 4009)   \
    X(ZQ_STRING_CUSTOM_ID, 4010)               \
    X(ZQ_STRING_APP_ALGOR_LOG_NAME, 4101)      \
    X(ZQ_STRING_APD_CALIB_NAME, 4102)          \
    X(ZQ_STRING_LOCATION_MAP_FILE, 4103)       \
    X(ZQ_STRING_LOCATION_MAP_NAME, 4104)       \
    X(ZQ_STRING_BUILD_MAP_FILE, 4105)          \
    X(ZQ_STRING_RAW_IMAGE, 4108)               \
    X(ZQ_STRING_FILTER_PARAMS_INNER, 4109)

/** Commands, 5000-5999: X(name, id). */
#define ZQ_FEATURE_CMD_LIST(X)       \
    X(ZQ_CMD_GET_NEW_FRAME, 5001)    \
    X(ZQ_CMD_RETURN_VERSION, 5002)   \
    X(ZQ_CMD_RESTART_DEVICE, 5003)   \
    X(ZQ_CMD_WHITE_BALANCE, 5004)    \
    X(ZQ_CMD_RESET_PARAM, 5007)      \
    X(ZQ_CMD_SOFTWARE_TRIGGER, 5008) \
    X(ZQ_CMD_SAVE_PARAM, 5101)       \
    X(ZQ_CMD_SAVE_DEFAULT_PARARM, 5102)

/** Pointer features, 6000-6999: X(name, id). */
#define ZQ_FEATURE_PTR_LIST(X)         \
    X(ZQ_PTR_2D_IMAGE_DATA, 6001)      \
    X(ZQ_PTR_3D_AMP_DATA, 6002)        \
    X(ZQ_PTR_3D_DEPTH_DATA, 6003)      \
    X(ZQ_PTR_XYZ_DATA, 6004)           \
    X(ZQ_PTR_2D_INTRIC_PARAM, 6005)    \
    X(ZQ_PTR_3D_INTRIC_PARAM, 6006)    \
    X(ZQ_PTR_ALGORITHM_OUTPUT, 6008)   \
    X(ZQ_PTR_FRAME_DATA, 6009)         \
    X(ZQ_PTR_RAW_DATA, 6101)           \
    X(ZQ_PTR_LINETOF_DEPTH_DATA, 6102) \
    X(ZQ_PTR_LINETOF_AMP_DATA, 6103)   \
    X(ZQ_PTR_RGB_DEPTH_DATA, 6104)     \
    X(ZQ_PTR_LINETOF_XYZ, 6105)        \
    X(ZQ_PTR_DTOF_DATA, 6106)          \
    X(ZQ_PTR_DEPTH_IMAGE_INFO, 6107)   \
    X(ZQ_PTR_AMP_IMAGE_INFO, 6108)     \
    X(ZQ_PTR_RGB_IMAGE_INFO, 6109)

/** Every named feature id, band by band: X(name, id).  Bands: int
 *  1000-1999, float 2000-2999, bool 3000-3999, string 4000-4999, command
 *  5000-5999, pointer 6000-6999; the ids 100-108 lie in no band.
 *  ::GetFeatureString names an id. */
#define ZQ_FEATURE_LIST(X)    \
    ZQ_FEATURE_TOF_LIST(X)    \
    ZQ_FEATURE_INT_LIST(X)    \
    ZQ_FEATURE_FLOAT_LIST(X)  \
    ZQ_FEATURE_BOOL_LIST(X)   \
    ZQ_FEATURE_STRING_LIST(X) \
    ZQ_FEATURE_CMD_LIST(X)    \
    ZQ_FEATURE_PTR_LIST(X)

/** Makes one enumerator of a feature-list entry. */
#define ZQ_X_FEATURE_ENUMERATOR_(name, value) name = value,
/** Ids 100-108: named, in no band. */
typedef ZQ_ENUM(ZQ_TOF_FEATURE){ZQ_FEATURE_TOF_LIST(ZQ_X_FEATURE_ENUMERATOR_)} ZQ_TOF_FEATURE;
/** Int features: ::FqSetIntValue, ::FqGetIntValue. */
typedef ZQ_ENUM(ZQ_INT_FEATURE){ZQ_FEATURE_INT_LIST(ZQ_X_FEATURE_ENUMERATOR_)} ZQ_INT_FEATURE;
/** Float features: ::FqSetFloatValue, ::FqGetFloatValue. */
typedef ZQ_ENUM(ZQ_FLOAT_FEATURE){ZQ_FEATURE_FLOAT_LIST(ZQ_X_FEATURE_ENUMERATOR_)} ZQ_FLOAT_FEATURE;
/** Bool features: ::FqSetBoolValue, ::FqGetBoolValue. */
typedef ZQ_ENUM(ZQ_BOOL_FEATURE){ZQ_FEATURE_BOOL_LIST(ZQ_X_FEATURE_ENUMERATOR_)} ZQ_BOOL_FEATURE;
/** String features: ::FqSetStringValue, ::FqGetStringValue. */
typedef ZQ_ENUM(ZQ_STRING_FEATURE){ZQ_FEATURE_STRING_LIST(ZQ_X_FEATURE_ENUMERATOR_)} ZQ_STRING_FEATURE;
/** Commands: ::FqSetCmd. */
typedef ZQ_ENUM(ZQ_CMD_FEATURE){ZQ_FEATURE_CMD_LIST(ZQ_X_FEATURE_ENUMERATOR_)} ZQ_CMD_FEATURE;
/** Pointer features: ::FqGetPtrValue. */
typedef ZQ_ENUM(ZQ_PTR_FEATURE){ZQ_FEATURE_PTR_LIST(ZQ_X_FEATURE_ENUMERATOR_)} ZQ_PTR_FEATURE;

/* ------------------------------------------------------------------------ */
/* Public records                                                           */
/* ------------------------------------------------------------------------ */

/** Text fields hold at most 32 bytes; a text of 32 bytes has no terminating
 *  zero, so read every field bounded by 32. */
#define ZQ_TEXT_FIELD_SIZE 32

/** One camera of the device list, and the record an open hands back
 *  (496 bytes; the numbers are byte offsets). */
typedef struct ZqDeviceInfo {
    uint64_t handle;                        /**< 0   device handle (a GVCP camera's: its MAC as a number) */
    int32_t dev_type;                       /**< 8   ::ZQ_DEVICE_TYPE */
    char cameraid[ZQ_TEXT_FIELD_SIZE];      /**< 12  camera id (of a 16-character id, characters 0-7 and 12-15) */
    char ip[ZQ_TEXT_FIELD_SIZE];            /**< 44  IP, ':' and control port */
    char serial_number[ZQ_TEXT_FIELD_SIZE]; /**< 76  serial number */
    char mac[ZQ_TEXT_FIELD_SIZE];           /**< 108 MAC address text */
    char firmware_ver[ZQ_TEXT_FIELD_SIZE];  /**< 140 firmware version */
    char algor_ver[ZQ_TEXT_FIELD_SIZE];     /**< 172 algorithm version */
    char info[ZQ_TEXT_FIELD_SIZE];          /**< 204 camera tag: "camera_", model, "_", IP, "_", port */
    char netmask[ZQ_TEXT_FIELD_SIZE];       /**< 236 netmask */
    char gateway[ZQ_TEXT_FIELD_SIZE];       /**< 268 gateway */
    uint8_t reserve[196];                   /**< 300 zero */
} ZqDeviceInfo;

/** An int feature as ::FqGetIntValue reads it (32 bytes). */
typedef struct ZqIntValueInfo {
    bool is_enable;      /**< the camera has the feature */
    int32_t cur_value;   /**< current value */
    int32_t max_value;   /**< maximum */
    int32_t min_value;   /**< minimum */
    int32_t ext_value;   /**< a fifth value; nothing reads it */
    uint8_t reserve[12]; /**< zero */
} ZqIntValueInfo;

/** A float feature as ::FqGetFloatValue reads it (32 bytes). */
typedef struct ZqFloatValueInfo {
    bool is_enable;      /**< the camera has the feature */
    float cur_value;     /**< current value */
    float max_value;     /**< maximum */
    float min_value;     /**< minimum */
    float ext_value;     /**< a fifth value; nothing reads it */
    uint8_t reserve[12]; /**< zero */
} ZqFloatValueInfo;

/** One image block of a frame (40 bytes); the data is the device's. */
typedef struct FrameDataInfo {
    int32_t frame_data_type;   /**< 0 8-bit, 2 16-bit unsigned, 5 32-bit float (second family); 0x10-0x13 app_data */
    int32_t frame_width;       /**< width in pixels */
    int32_t frame_height;      /**< height in pixels */
    int32_t frame_channel;     /**< channels per pixel */
    void* frame_data;          /**< null when the part is absent */
    uint64_t sensor_timestamp; /**< camera time, microseconds */
    uint64_t recv_timestamp;   /**< host receive time, microseconds since 1970 */
} FrameDataInfo;

/** The extension record of a frame (40 bytes). */
typedef struct FrameExtInfo {
    int32_t depth_leader_word; /**< word at byte 24 of the depth part's stream leader */
    int32_t amp_leader_word;   /**< the same for the amplitude part */
    int32_t rgb_leader_word;   /**< the same for the colour part */
    int32_t app_leader_word;   /**< the same for the algorithm part */
    FrameDataInfo* dtof_data;  /**< the dToF image block, or null */
    uint8_t reserve[16];       /**< zero */
} FrameExtInfo;

/** A frame (184 bytes): handed to the frame callback and by
 *  ::FqGetPtrValue with ZQ_PTR_FRAME_DATA.  It and everything it points to
 *  belong to the device: the record a frame callback gets (a GigE part's,
 *  or a copy of the device's record for a GigE frame set or a second-family
 *  frame) is valid until that callback returns; the device's record
 *  (ZQ_PTR_FRAME_DATA) until the next read or frame refills it.  A lost part (frame_state -19, ZQ_E_FRAME_LOSS)
 *  carries no image: the block of its kind takes the lost frame's times and
 *  the extension record its frame number (0 when its leader was lost too);
 *  when the kind is not known no block changes.  On a GigE camera whose
 *  colour is H.264 or HEVC, the colour frames after a lost one are lost too
 *  until the next key frame: their pictures would be made of one never
 *  received. */
typedef struct FrameInfo {
    int32_t frame_state;      /**< ::ZQ_STATE of the frame: 0 for a good one */
    uint64_t handle;          /**< device handle */
    FrameDataInfo depth_data; /**< depth image */
    FrameDataInfo amp_data;   /**< amplitude image */
    FrameDataInfo rgb_data;   /**< colour image */
    FrameDataInfo app_data;   /**< algorithm output */
    FrameExtInfo* ext_info;   /**< extension record */
} FrameInfo;

/** The algorithm output of algorithm mode 1 (48 bytes), handed in the
 *  algorithm block of ::FrameInfo (frame_data_type 0x10).  The fields'
 *  meaning is the camera's; the lists belong to the device and are replaced
 *  by its next algorithm part. */
typedef struct ZqAvoidanceOutput {
    uint32_t result;       /**< the camera's first word; when not 0 nothing else is set */
    uint8_t header[16];    /**< the camera's header bytes */
    uint32_t first_count;  /**< entries of first_list */
    uint8_t* first_list;   /**< first_count entries of 16 bytes, or null */
    uint32_t second_count; /**< entries of second_list */
    uint8_t reserve[4];    /**< zero */
    uint8_t* second_list;  /**< second_count entries of 120 bytes, or null */
} ZqAvoidanceOutput;

/** The algorithm output of algorithm mode 4 (4144 bytes; frame_data_type
 *  0x13): the record of mode 1 with entries of 1688 bytes in second_list,
 *  then the camera's 4096 trailer bytes. */
typedef struct ZqAvoidanceOutputN {
    uint32_t result;       /**< the camera's first word; when not 0 nothing else is set */
    uint8_t header[16];    /**< the camera's header bytes */
    uint32_t first_count;  /**< entries of first_list */
    uint8_t* first_list;   /**< first_count entries of 16 bytes, or null */
    uint32_t second_count; /**< entries of second_list */
    uint8_t reserve[4];    /**< zero */
    uint8_t* second_list;  /**< second_count entries of 1688 bytes, or null */
    uint8_t trailer[4096]; /**< the camera's trailer bytes */
} ZqAvoidanceOutputN;

/** A camera's state, handed to the status callback (16 bytes); valid until
 *  the callback returns. */
typedef struct CameraStatus {
    int32_t camera_state; /**< 0 closed, 1 opened or stopped, 2 streaming, 3 reconnecting, 4 reconnected */
    int64_t timestamp;    /**< time of the change, milliseconds since 1970-01-01 UTC */
} CameraStatus;

/** The record of the IoT-data callback.  No IoT data is delivered; the
 *  record carries no fixed fields. */
typedef struct ZqIotData {
    uint32_t size; /**< not set */
    void* data;    /**< not set */
} ZqIotData;

/** The frame callback: the device's frame and the registered user pointer. */
typedef void (*ZqFrameCallback)(FrameInfo* frame, void* user);
/** The status callback: the device's status and the registered user pointer. */
typedef void (*ZqCameraStatusCallback)(CameraStatus* status, void* user);
/** The IoT-data callback; never called. */
typedef void (*ZqIotDataCallback)(ZqIotData* data, void* user);

#ifdef __cplusplus
/** An 8-byte value whose one operation is its byte-wise copy. */
class ZQ_API ZqTime {
public:
    /** @brief Copies all 8 bytes. @param other The value to copy. @return This object. */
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

/**
 * @name Version and names
 * Constant texts: they belong to the library, stay valid while it is loaded
 * and may be read from any thread at any time.  Never free them.
 * @{
 */

/**
 * @brief The library's version text.
 * @return "2.4.25,20240710": the version number, a comma and the build date
 *         (YYYYMMDD); never null.
 */
ZQ_API const char* FqGetApiVersion(void);

/**
 * @brief The human text of a result.
 * @param state Any value, also one the table does not hold.
 * @return The text of @p state from ::ZQ_STATE_LIST, beginning with a blank
 *         (" Time out" for ZQ_E_TIME_OUT); " Unknow Error" for a value the
 *         table does not hold.  Never null; logs nothing.
 */
ZQ_API const char* FqGetErrorString(ZQ_STATE state);

/**
 * @brief The enumerator name of a result.
 * @param state Any value.
 * @return The name with a leading blank (" ZQ_E_TIME_OUT"); " Unknow Error"
 *         for a value the table does not hold.  Never null.
 */
ZQ_API const char* FqGetErrorStateString(ZQ_STATE state);

/**
 * @brief The name of a feature id, for log lines and menus.
 * @param id A feature id (::ZQ_FEATURE_LIST), or 0 to 44, the command codes
 *           of the second camera family ("NULL", "GET_SIZE" ... and the empty
 *           text for 44).  An id above 10000 is named like id - 10000 (the
 *           second family reads a feature as 10000 + id).
 * @return The name ("ZQ_PTR_FRAME_DATA" for 6009), or "Unknow cmd" for an id
 *         without a name, which also writes the Warning line
 *         "Not found this cmd:" and the id to the log.
 */
ZQ_API const char* GetFeatureString(int id);

/** @} */

/**
 * @name Logging and global switches
 * @{
 */

/**
 * @brief Sets up the library's log file and installs the crash report.
 *
 * Until it is called the library logs warnings and errors to
 * ~/VOLQA/log/zq_camera.log (./log/ without a home folder) and to standard
 * output; the first ::FqOpenDevice calls FqSetInfoOutput(1, false, "", 0)
 * when the application has not called it.  Each call replaces the earlier
 * set-up; any thread may call it at any time.
 *
 * The log file is @p folder followed by "zq_camera.log"; at 50 MiB it is
 * copied to zq_camera1.log ... zq_camera5.log in turn (the oldest copy is
 * overwritten) and emptied.  A log file that is a pipe (FIFO), also
 * through a link, is left alone: it is not opened, so no call waits for a
 * reader, and the lines go only to standard output, when asked.  The same
 * settings go to the processing library.
 * A fatal signal in the process (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
 * afterwards writes the text report "VarivuRadOdud.dmp" in the current
 * folder before the process ends by that signal (a link or a pipe in its
 * place is left as it is, without a report).
 *
 * @param level    0 everything, 1 warnings and errors, 2 errors, 3 nothing;
 *                 values below 0 count as 0, above 3 as 3.
 * @param console  true: every log line is also copied to standard output.
 * @param folder   The log folder; null or empty gives "./log/".  A missing
 *                 folder is created (one level); a trailing backslash is
 *                 read as a slash.
 * @param reserved Not used.
 * @return ZQ_SUCCESS, always.
 */
ZQ_API ZQ_STATE FqSetInfoOutput(int level, bool console, const char* folder, int reserved);

/**
 * @brief Writes a line of the application's own to the library's log.
 * @param text The text; the line is "USERLOG:" followed by it, at Warning
 *             level.  Null writes nothing.
 * @return ZQ_SUCCESS, always.
 */
ZQ_API ZQ_STATE FqLog(const char* text);

/**
 * @brief Writes a line of the application's own at a chosen level.
 * @param text  The text; the line is "USERLOG:" followed by it.  Null
 *              writes nothing.
 * @param level 0 Info, 1 Warning, 2 and above Error; a negative level
 *              writes nothing.
 * @return ZQ_SUCCESS, always.
 */
ZQ_API ZQ_STATE FqLogEx(const char* text, int level);

/**
 * @brief Asks the processing library to use the GPU, or not.
 *
 * The first ::FqOpenDevice calls FqSetGpuEnable(false) when the application
 * has not called it.  This build has no GPU path.
 * @param enable true: the processing library may use the GPU.
 * @return ZQ_SUCCESS, always, also without the processing library.
 */
ZQ_API ZQ_STATE FqSetGpuEnable(bool enable);

/**
 * @brief Whether the processing library uses the GPU.
 * @param[out] enable Receives the processing library's answer; false when it
 *                    is not loaded (and always in this build).  Null writes
 *                    nothing.
 * @return ZQ_SUCCESS, always.
 */
ZQ_API ZQ_STATE FqGetGpuEnable(bool* enable);

/** @} */

/**
 * @name Discovery, open and close
 * @{
 */

/**
 * @brief Finds the cameras of both families on every local IPv4 network.
 *
 * From UDP port 9800 of every local address except 127.0.0.1 it broadcasts
 * the GVCP discovery request to port 3956 and "TRGET" to port 8088, and
 * takes the answers of the next 500 ms, so the call takes about half a
 * second.  Searches take turns: a call made while another FqGetDeviceList
 * searches takes that search's result (so it returns sooner); one made
 * while an open searches a single address waits for that search first.  It
 * also resets the process-wide last-error text to "success, no error.".
 *
 * @param[out] list  Receives a pointer to the library's array of @p count
 *                   records; left as it is when nothing was found.  The
 *                   array belongs to the library (never free it): every
 *                   later FqGetDeviceList and open rewrites it, and it is
 *                   replaced (so an earlier pointer becomes invalid) once a
 *                   list first holds more than 50 devices.  Copy the records
 *                   you keep.
 * @param[out] count Receives the number of devices, at most 100 (the first
 *                   100 by handle are listed, with an Error line in the log).
 * @return ZQ_SUCCESS, also when nothing was found (@p count 0);
 *         ZQ_E_INPUT_ILLEGAL when @p list or @p count is null (nothing is
 *         searched).
 */
ZQ_API ZQ_STATE FqGetDeviceList(ZqDeviceInfo** list, int* count);

/**
 * @brief Picks a camera of the device list and opens it.
 *
 * When the list is empty, mode ::OPEN_BY_IP first searches the address of
 * @p param alone (about 500 ms, after a search under way ends); the other
 * modes fail.  A @p param that
 * contains "127.0.0.1" opens the local-loop camera as type ZQ_DEVICE_K7
 * without a search.  The first open of the process applies
 * FqSetGpuEnable(false) and FqSetInfoOutput(1, false, "", 0) when the
 * application has not called them.  The process-wide last-error text
 * (::FqGetLastError with handle 0) tells more about most failures.  No
 * camera holds the open for more than 15 s (see ::FqOpenDevice_).
 *
 * @param mode  How @p param picks the entry (::ZQ_OPEN_MODE): its position
 *              in the list in decimal, the IP (optionally ":" and a port;
 *              only the IP is compared), the serial number, or the camera
 *              id as the list's @c cameraid field shows it.  Texts compare
 *              exactly, case included.
 * @param param The text that picks the entry.
 * @param[out] handle Receives the device handle, the key of every
 *              per-device function.
 * @param[out] info   Receives the opened camera's 496-byte record, a copy
 *              of the record as the device has it now (a reconnect reads
 *              the camera's record again into the device, not into this
 *              copy).
 * @return ZQ_SUCCESS: open (also when it was open before); @p handle and
 *         @p info are written only then.\n
 *         ZQ_W_LOAD_DATAPROCESSLIB_ERROR (25): open and registered, but
 *         without the processing library; neither @p handle nor @p info is
 *         written (the handle is the @c handle field of the list entry, and
 *         ::FqCloseDevice takes it).\n
 *         ZQ_E_INPUT_ILLEGAL: a null argument, or no entry matches
 *         ("Not Found Matched Device " and @p param).\n
 *         ZQ_E_DEVICE_NOT_FOUND: the device list is empty.\n
 *         ZQ_E_IPAPPDR_UNREACHABLE_ERROR also when another camera of the
 *         list answers at the picked entry's address (cameras that share
 *         an address on different links: the host reaches it over one of
 *         them); the last-error text names both handles and nothing is
 *         left open.\n
 *         Otherwise the results of ::FqOpenDevice_.
 */
ZQ_API ZQ_STATE FqOpenDevice(ZQ_OPEN_MODE mode, const char* param, uint64_t* handle, ZqDeviceInfo* info);

/**
 * @brief Opens the camera at an address, as the device list's @c ip field
 *        holds it.
 *
 * The address is matched with the records of the last search; this
 * function does not search.  The local address that reaches the camera is
 * the one on its subnet, else the one an ICMP echo reaches it from.  A
 * successful open without a privilege value (::FqSpecialControl,
 * "ZqSetPrivilege") starts the PTP clock master of that local address.
 *
 * A camera that stops answering part-way through the open, or that
 * trickles its bytes, ends it within 15 s: three requests in a row without
 * any answer end the waiting (a second-family camera's open also stops
 * waiting 10 s after it began).  When what is left may fail without failing
 * the open, the open succeeds with the camera known to be lost: a status
 * callback registered then is told 3 (reconnecting) at once, and the
 * reconnect begins with the first heartbeat.
 *
 * @param address "IP" or "IP:port" (9800 when no port is given); the
 *                @c ip field of a device-list entry may be passed as it is.
 * @param type    The device type; 0 takes it from the found record.  The
 *                types ZQ_DEVICE_K6 (1002), ZQ_DEVICE_P4 (3002) and
 *                ZQ_DEVICE_W8 (4001) are refused; ZQ_DEVICE_TR (5001) is
 *                the second family; every other type is a GigE camera.
 * @param[out] handle Receives the device handle.
 * @param[out] info   Receives the opened camera's record.
 * @return ZQ_SUCCESS or ZQ_W_LOAD_DATAPROCESSLIB_ERROR as for
 *         ::FqOpenDevice;\n
 *         ZQ_ERROR: a null argument ("input param illegal"), or a refused
 *         device type (nothing is created; the last-error text stays
 *         "success, no error.");\n
 *         ZQ_E_INPUT_ILLEGAL: the device list is empty and @p type is 0, or
 *         the port is not a number;\n
 *         ZQ_E_IPAPPDR_UNREACHABLE_ERROR: no local address reaches the
 *         camera;\n
 *         ZQ_E_GET_DEVICEINFO_ERROR: the camera's record could not be read
 *         after the open;\n
 *         ZQ_E_FUNCTION_CALL_LOGIC_ERROR: another open camera holds the
 *         handle this camera would take (second-family cameras opened
 *         without a search all take handle 0, so only one of them can be
 *         open: list the cameras first); the last-error text names both;\n
 *         otherwise the camera family's result, with its text as the
 *         last-error text (ZQ_E_NOT_SUPPORT, "no device interface for
 *         type N", while a family is not built in).
 */
ZQ_API ZQ_STATE FqOpenDevice_(const char* address, ZQ_DEVICE_TYPE type, uint64_t* handle, ZqDeviceInfo* info);

/**
 * @brief Closes a camera.
 *
 * Stops its streams and its connection, and stops the PTP clock master of
 * its local address (also when other cameras opened through that address
 * stay open; their next open starts a new one).  The handle can be opened
 * again at once.  Called from outside the device's callbacks it returns
 * once every callback the library's threads run for the device has returned
 * (the status callback is told 0 before); from inside a callback it returns
 * without waiting for another close, and the calling thread, a library
 * thread, ends when its callback returns (see the file comment).
 * @param handle The device handle.
 * @return ZQ_SUCCESS, always; a handle that is not open only writes a
 *         Warning line.
 */
ZQ_API ZQ_STATE FqCloseDevice(uint64_t handle);

/** @} */

/**
 * @name Camera network settings
 * @{
 */

/**
 * @brief Gives a camera a new IP address, netmask and gateway.
 *
 * A camera that is not open is reached through its record of the last
 * search: a GigE camera by a GVCP FORCEIP broadcast from every local address
 * in turn (waiting up to 1 s on each for its acknowledgement), a
 * second-family camera by its "TRSET" broadcast.  An open camera gets them
 * through its family (a GigE camera writes them to its persistent
 * registers).  The next ::FqGetDeviceList finds the camera at its new
 * address.
 *
 * A second-family camera may object within 2 s of its "TRSET": the answer
 * is read as text ("0", also with zero bytes after it, is no objection; any
 * other text fails the call with ZQ_E_DEVICE_ERROR and becomes the
 * last-error text), and only a datagram from the camera's current or its
 * new address counts; anyone else on the segment sees the broadcast, and
 * their answers are ignored.
 *
 * @param handle  The device handle (of the device list or of an open).
 * @param ip      The new IP, at most 15 characters.
 * @param netmask The new netmask, at most 15 characters; null or empty
 *                gives "255.255.0.0".
 * @param gateway The new gateway, at most 15 characters; null or empty gives
 *                the IP's first three parts and ".1".
 * @return ZQ_SUCCESS;\n
 *         ZQ_E_INPUT_ILLEGAL: a null IP, a text longer than 15 characters
 *         or not an address (a dotted address as written: the empty text,
 *         a short form such as "10.1.2" and a name are none), an invalid
 *         netmask, or a new IP that is one of this host's (an open GigE
 *         camera refuses that one itself, with ZQ_ERROR; nothing is
 *         written);\n
 *         ZQ_E_NETWORK_ERROR: no local network got an acknowledgement;\n
 *         ZQ_ERROR: an open camera of type 1001, 1002, 3001, 3002 or 4001;\n
 *         otherwise the camera family's result.
 */
ZQ_API ZQ_STATE FqSetCameraIp(uint64_t handle, const char* ip, const char* netmask, const char* gateway);

/**
 * @brief Changes a camera's network settings and, when it is open, its MAC
 *        address, serial number and camera id.
 *
 * As ::FqSetCameraIp, with the values taken from a record.
 * @param handle The device handle.
 * @param values The new values: @c ip (the part before any ":"),
 *               @c netmask and @c gateway (empty ones get the defaults of
 *               ::FqSetCameraIp), and for an open camera also @c mac (":" and
 *               "-" are dropped), @c serial_number and @c cameraid (empty or
 *               exactly 16 characters).  A camera that is not open needs the
 *               IP; an open one writes its network settings when the IP is
 *               given, and its MAC address, serial number and camera id when
 *               any of them is.  @c handle and @c dev_type are not read.
 * @param text   Not used (may be null).
 * @param flag   Not used.
 * @return As ::FqSetCameraIp; ZQ_E_INPUT_ILLEGAL also for a null
 *         @p values or a camera id of another length.
 */
ZQ_API ZQ_STATE FqSetCameraProp(uint64_t handle, ZqDeviceInfo* values, const char* text, bool flag);

/** @} */

/**
 * @name Typed features
 * Every feature id belongs to one band (see ::ZQ_FEATURE_LIST), and each
 * function takes only the ids of its band.  The checks come first: an id
 * outside the band (or a null output where stated) gives
 * ZQ_E_INPUT_ILLEGAL and an Error line, even for a handle that is not
 * open; then a handle that is not open gives ZQ_E_DEVICE_NOT_FOUND.
 * Otherwise the camera family's answer is returned unchanged (for one,
 * ZQ_E_RECONNECTING while the camera is being reconnected).
 *
 * A second-family camera's reply has 4500 ms for each of its data blocks
 * however slowly its bytes come; a reply that comes after that is never
 * taken for the answer of a later call.  Its image buffers together take at
 * most 512 MiB: a size the camera reports beyond that leaves that image
 * without a buffer, its data reads give ZQ_E_IMAGE_SIZE_ERROR, and a write
 * that changes the sizes (or an open) that meets such a size names it in
 * the last-error text ("Image Buffers Over 512 MiB, refused: ..."); the
 * write then returns ZQ_E_IMAGE_SIZE_ERROR, the open still succeeds.  Its
 * firmware upgrade (ZQ_STRING_FIRMWARE_NAME) gives ZQ_E_NETWORK_ERROR once
 * the camera has not taken the whole image within 4.5 s and a second per
 * 512 KiB of it.
 * @{
 */

/**
 * @brief Writes an int feature.
 * @param handle The device handle.
 * @param id     An int feature id, 1000 to 1999 (ZQ_INT_...).
 * @param value  The new value; the Warning line "Set feature" with the name
 *               and the value is logged.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqSetIntValue(uint64_t handle, int id, int value);

/**
 * @brief Reads an int feature with its range.
 * @param handle The device handle.
 * @param id     An int feature id, 1000 to 1999.
 * @param[out] value Receives whether the camera has the feature, its current
 *               value, maximum and minimum.  Null is refused with
 *               ZQ_E_INPUT_ILLEGAL once the handle is found.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqGetIntValue(uint64_t handle, int id, ZqIntValueInfo* value);

/**
 * @brief Writes a float feature.
 * @param handle The device handle.
 * @param id     A float feature id, 2000 to 2999 (ZQ_FLOAT_...).
 * @param value  The new value.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqSetFloatValue(uint64_t handle, int id, float value);

/**
 * @brief Reads a float feature with its range.
 * @param handle The device handle.
 * @param id     A float feature id, 2000 to 2999.
 * @param[out] value Receives whether the camera has the feature, its current
 *               value, maximum and minimum.  Null is refused with
 *               ZQ_E_INPUT_ILLEGAL once the handle is found.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqGetFloatValue(uint64_t handle, int id, ZqFloatValueInfo* value);

/**
 * @brief Writes a bool feature (a stream, a mode or a filter switched on or
 *        off).
 * @param handle The device handle.
 * @param id     A bool feature id, 3000 to 3999 (ZQ_BOOL_...).
 * @param value  The new value.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqSetBoolValue(uint64_t handle, int id, bool value);

/**
 * @brief Reads a bool feature.
 * @param handle The device handle.
 * @param id     A bool feature id, 3000 to 3999.
 * @param[out] value Receives the value.  Null gives ZQ_E_INPUT_ILLEGAL.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqGetBoolValue(uint64_t handle, int id, bool* value);

/**
 * @brief Writes a text feature (filter and algorithm documents, files to
 *        import or export parameters to, the custom id ...).
 * @param handle The device handle.
 * @param id     A string feature id, 4000 to 4999 (ZQ_STRING_...).
 * @param value  The zero-terminated text; the library does not keep the
 *               pointer.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqSetStringValue(uint64_t handle, int id, const char* value);

/**
 * @brief Reads a text feature.
 * @param handle The device handle.
 * @param id     A string feature id, 4000 to 4999.
 * @param[out] value Receives a pointer to a zero-terminated text that the
 *               device keeps: never free it, and copy it before the device
 *               is closed or the feature changes.  Until then it stays
 *               valid, also when another thread reads the feature again or
 *               a reconnect reads the camera's record again (the firmware
 *               version of ZQ_STRING_DEVICE_VERSION).  Null gives
 *               ZQ_E_INPUT_ILLEGAL.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqGetStringValue(uint64_t handle, int id, char** value);

/**
 * @brief Runs a command.
 * @param handle The device handle.
 * @param id     A command id, 5000 to 5999 (ZQ_CMD_...).
 *               ZQ_CMD_GET_NEW_FRAME waits up to 1000 ms for the next
 *               frame (a second-family camera, which takes the request
 *               as a command, up to about 4.5 s for its answer), which
 *               ::FqGetPtrValue then hands out.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqSetCmd(uint64_t handle, int id);

/**
 * @brief Hands out the address of data the device keeps: images, point
 *        cloud, calibration, algorithm output or the frame record.
 *
 * ZQ_PTR_FRAME_DATA gives the device's ::FrameInfo of the current frame
 * (fetch one with ZQ_CMD_GET_NEW_FRAME first); with synchronised frames on
 * it also hands that frame to the frame callback, on this thread, before it
 * returns.  Inside the frame callback it gives the record the callback was
 * handed, untouched, and calls no callback.  ZQ_PTR_XYZ_DATA gives the
 * point cloud of the current frame's depth image; on a GigE camera it is
 * made only of a depth image of the processed depth size
 * (ZQ_INT_3D_IMAGE_WIDTH x ZQ_INT_3D_IMAGE_HEIGHT), else ZQ_ERROR; on a
 * second-family camera only of a depth image that came whole, else the
 * result of the depth's fetch (also when asked again in that frame).  The
 * data belongs to the device: images and the point cloud stay valid until
 * the next frame (a fetch, or a part of the same kind delivered to the frame
 * callback) replaces them, the algorithm output until the next algorithm
 * part, the calibration until the device is opened again; never free them,
 * and copy what you keep.  On a second-family camera a write after which
 * the image sizes are read again (an image width, height, offset, binning
 * or alignment) leaves them valid until the next frame too, but of five
 * such writes with no frame between, the fifth frees the images and point
 * cloud handed out before the first.  On a GigE camera a write that changes
 * the depth geometry (the processed depth size, or the rays the point cloud
 * is made with) leaves the point cloud handed out valid until the next frame
 * too, but of five such changes with no frame between and the cloud read
 * after each, the fifth frees the cloud handed out before the first; a write
 * after which the geometry is as it was leaves the cloud untouched.  A second-family camera hands each
 * image of a frame out once: a second read of ZQ_PTR_3D_DEPTH_DATA,
 * ZQ_PTR_3D_AMP_DATA or ZQ_PTR_2D_IMAGE_DATA in the same frame succeeds
 * with a null address, and a ZQ_PTR_FRAME_DATA read after the application
 * read a part itself has that part null (ZQ_E_FRAME_LOSS when it read them
 * all).
 *
 * ZQ_PTR_DEPTH_IMAGE_INFO, ZQ_PTR_AMP_IMAGE_INFO and ZQ_PTR_RGB_IMAGE_INFO
 * hand out nothing: on a second-family camera @p *value must hold the
 * address of a buffer of the caller's of 48 bytes, which receives the
 * camera's image information of that part (a null @p *value gives
 * ZQ_E_INPUT_ILLEGAL; any other address is written to, so never leave it
 * unset); a GigE camera answers ZQ_E_NOT_SUPPORT.
 * @param handle The device handle.
 * @param id     A pointer feature id, 6000 to 6999 (ZQ_PTR_...).
 * @param[in,out] value Receives the address (for the image information:
 *               holds the caller's buffer).  Null gives ZQ_E_INPUT_ILLEGAL.
 * @return See the group text.
 */
ZQ_API ZQ_STATE FqGetPtrValue(uint64_t handle, int id, void** value);

/** @} */

/**
 * @name Streams and callbacks
 * Each returns ZQ_E_DEVICE_NOT_FOUND for a handle that is not open.
 * @{
 */

/**
 * @brief Starts the camera's enabled streams (ZQ_BOOL_ENABLE_..._STREAM).
 *
 * A second-family camera (ZQ_DEVICE_TR) sends no stream: the library asks
 * it for every frame, and does so on its own only while ZQ_INT_TRIGGER_MODE
 * is 0.  The library's copy of that mode is 1 after the open until the
 * application writes the mode or reads it from the camera, so write 0 first
 * for frames to reach the frame callback; in any other mode the callback
 * gets only the frames asked for with ZQ_CMD_GET_NEW_FRAME.
 * @param handle The device handle.
 * @return The camera's answer, ZQ_SUCCESS once it streams; ZQ_SUCCESS only
 *         for a device still open when the call returns: a close made on
 *         another thread during the start gives ZQ_E_DEVICE_NOT_CONNECTED
 *         (GigE) or ZQ_E_DEVICE_NOT_FOUND (second family).
 */
ZQ_API ZQ_STATE FqStartStream(uint64_t handle);

/**
 * @brief Stops the camera's streams.
 * @param handle The device handle.
 * @return ZQ_SUCCESS once the handle is found.
 */
ZQ_API ZQ_STATE FqStopStream(uint64_t handle);

/**
 * @brief Registers the frame callback, which replaces any earlier one.
 *
 * The library calls it with a ::FrameInfo and @p user for every image part
 * (GigE, synchronised frames off: a record of that part's own) or every
 * frame set (GigE, synchronised frames on, and the second family: a copy of
 * the device's record as that fetch filled it, with its extension record);
 * each is valid until the callback returns, and ZQ_PTR_FRAME_DATA read from
 * inside the callback gives that same record.  The images the second
 * family's record points to are the device's, refilled by its next frame.
 * The callback runs on the threads the file comment names.  It
 * may call any function for its own device.  Copy what you keep and return
 * soon: a slow callback holds up the frames of its thread.  A second-family
 * camera delivers frames on its own only while ZQ_INT_TRIGGER_MODE is 0,
 * which the application writes (see ::FqStartStream); until then the
 * callback gets nothing but the frames asked for with ZQ_CMD_GET_NEW_FRAME.
 * @param handle   The device handle.
 * @param callback The function to call.
 * @param user     Handed back unchanged as the callback's second argument.
 * @return ZQ_SUCCESS once the handle is found.
 */
ZQ_API ZQ_STATE FqRegisterFrameCallback(uint64_t handle, ZqFrameCallback callback, void* user);

/**
 * @brief Removes the frame callback.
 *
 * A call already running on another thread may still be finishing;
 * ::FqCloseDevice waits for those.
 * @param handle The device handle.
 * @return ZQ_SUCCESS once the handle is found.
 */
ZQ_API ZQ_STATE FqUnregisterFrameCallback(uint64_t handle);

/**
 * @brief Registers the status callback, which replaces any earlier one.
 *
 * It is called at once, on the registering thread, with the camera's state
 * (see ::CameraStatus), and then on every change, on the thread that saw it
 * (or right after a report running at that moment, on its thread; see the
 * file comment).  The state it is told at once is never older than the last
 * report: a change reported meanwhile is reported to it as well.  It may
 * call any function for its own device, also register or remove a status
 * callback.
 *
 * A second-family camera that closes or resets its connection, or vanishes
 * without either, is known lost within 10 s: the state is 3 (reconnecting;
 * no call is made while the camera is unreachable, a callback registered
 * then is told 3), and the callback is called with 4 once the camera
 * answers again, within about 2 s of its return.
 *
 * A GigE camera that stops answering its heartbeat is 3 until it answers
 * again at the address it was opened at, then 4.  Another camera answering
 * at that address meanwhile (another MAC address or serial number) is not
 * taken for it: the state stays 3 and that camera is left as it is.
 * @param handle   The device handle.
 * @param callback The function to call with the device's ::CameraStatus.
 * @param user     Handed back unchanged as the callback's second argument.
 * @return ZQ_SUCCESS once the handle is found.
 */
ZQ_API ZQ_STATE FqRegisterCameraStatusCallback(uint64_t handle, ZqCameraStatusCallback callback, void* user);

/**
 * @brief Removes the status callback.
 *
 * Called outside the device's callbacks it returns once every call already
 * made or due to the removed callback has returned; from inside a callback
 * it returns at once.
 * @param handle The device handle.
 * @return ZQ_SUCCESS once the handle is found.
 */
ZQ_API ZQ_STATE FqUnregisterCameraStatusCallback(uint64_t handle);

/**
 * @brief Registers an IoT-data callback.  It is kept but never called: no
 *        IoT data is delivered.
 * @param handle   The device handle.
 * @param callback The function.
 * @param user     Its user pointer.
 * @return ZQ_SUCCESS once the handle is found.
 */
ZQ_API ZQ_STATE FqRegisterIotDataCallback(uint64_t handle, ZqIotDataCallback callback, void* user);

/**
 * @brief Removes the IoT-data callback.
 * @param handle The device handle.
 * @return ZQ_SUCCESS once the handle is found.
 */
ZQ_API ZQ_STATE FqUnregisterIotDataCallback(uint64_t handle);

/** @} */

/**
 * @name Registers and device memory
 * Each returns ZQ_E_DEVICE_NOT_FOUND for a handle that is not open and
 * ZQ_E_INPUT_ILLEGAL for a null pointer argument it reads or writes
 * through (the bytes a write sends excepted: the camera family refuses a
 * null @p data of ::FqWriteUserData, or @p *data of a write of
 * ::FqOperCustomMem, with ZQ_ERROR).  A second-family camera has none of
 * them: past those checks each answers ZQ_ERROR.
 * @{
 */

/**
 * @brief Reads or writes one register of a camera sensor.
 * @param handle        The device handle.
 * @param rgb_or_tof    Which sensor: 0 or 1.
 * @param write_or_read 1 writes, 0 reads.
 * @param[in] addr      The sensor register's address.
 * @param[in,out] value The value to write, or receives the value read (an
 *                      answer that carries no value leaves it as it was).
 * @return The camera's answer.
 */
ZQ_API ZQ_STATE FqOperCustomReg(uint64_t handle, int rgb_or_tof, int write_or_read, unsigned int* addr,
                                unsigned int* value);

/**
 * @brief Reads or writes the camera's custom memory area.
 * @param handle        The device handle.
 * @param write_or_read 0 reads, 1 writes.
 * @param start_addr    Offset into the area (the GigE cameras' area ends at
 *                      0x20000).
 * @param[in,out] data  A write sends @p *data_size bytes from @p *data.  A
 *                      read sets @p *data to a buffer of the device's that
 *                      holds the bytes read: never free it.  It stays valid
 *                      until the next successful read of the area through
 *                      this function, from any thread, replaces it, and at
 *                      most until the device is closed; a reconnect leaves
 *                      it.  Of two reads at once, the one that ends later
 *                      replaces the other's buffer: copy the bytes before
 *                      another thread reads, or use ::FqReadUserData.
 * @param[in] data_size The number of bytes.
 * @return The camera's answer.
 */
ZQ_API ZQ_STATE FqOperCustomMem(uint64_t handle, int write_or_read, unsigned int start_addr, unsigned char** data,
                                unsigned int* data_size);

/**
 * @brief Reads the camera's user-data area into a buffer of the caller's.
 * @param handle     The device handle.
 * @param start_addr Offset into the area.
 * @param[out] data  Receives the bytes read; holds at least @p *data_size
 *                   bytes.  They are copied into it before the call
 *                   returns, also while other threads read the area.
 * @param[in] data_size The number of bytes; not changed.
 * @return The camera's answer; @p data is written only on ZQ_SUCCESS.
 */
ZQ_API ZQ_STATE FqReadUserData(uint64_t handle, unsigned int start_addr, unsigned char* data, unsigned int* data_size);

/**
 * @brief Writes bytes to the camera's user-data area.
 * @param handle     The device handle.
 * @param start_addr Offset into the area.
 * @param data       The bytes; the library does not keep the pointer.
 * @param data_size  Their number.
 * @return The camera's answer; ZQ_E_DEVICE_NOT_FOUND for a handle that is
 *         not open.
 */
ZQ_API ZQ_STATE FqWriteUserData(uint64_t handle, unsigned int start_addr, unsigned char* data, unsigned int data_size);

/** @} */

/**
 * @name Files, parameters and special controls
 * Each returns ZQ_E_DEVICE_NOT_FOUND for a handle that is not open.
 * @{
 */

/**
 * @brief Sets the folder of the camera's parameter files; on a GigE camera
 *        also saves the camera's calibration documents there.
 *
 * A GigE camera's calibration documents of both sensors are read from the
 * camera and written to @p folder followed directly by "tof1.json" and
 * "tof2.json" (no separator is added: end the folder with one; the empty
 * text writes them to the current folder).  A second-family camera only
 * keeps the folder.
 * @param handle The device handle.
 * @param folder The folder.  Null gives ZQ_E_INPUT_ILLEGAL.
 * @return ZQ_SUCCESS; on a GigE camera ZQ_E_GET_DEVICEINFO_ERROR when a
 *         document could not be read (nothing is written) and
 *         ZQ_E_FILE_INVALID when a file could not be written.
 */
ZQ_API ZQ_STATE FqSetParamPath(uint64_t handle, const char* folder);

/**
 * @brief Saves the device's JSON configuration to its configuration file.
 * @param handle The device handle.
 * @return ZQ_SUCCESS once the handle is found, whether or not a file was
 *         written.
 */
ZQ_API ZQ_STATE FqSaveJsonConf(uint64_t handle);

/**
 * @brief Writes the current frame's point cloud to an ASCII file.
 * @param handle The device handle.
 * @param path   The file; its extension picks the kind: ".txt" ("x y z"
 *               lines), ".ply" or ".pcd".
 * @return The camera family's answer (ZQ_E_FUNCTION_CALL_LOGIC_ERROR on a
 *         GigE camera before a frame was fetched; ZQ_ERROR, and no file
 *         written, when the frame's depth image is not of the processed
 *         depth size, as after a failed processing step); ZQ_E_INPUT_ILLEGAL
 *         for a null @p path, with the process-wide last-error text set.
 */
ZQ_API ZQ_STATE FqSaveXYZ(uint64_t handle, const char* path);

/**
 * @brief A camera function named by a text key, with a value whose meaning
 *        depends on the key (obstacle avoidance, vision location and maps,
 *        trigger timing ...).
 *
 * The key "ZqSetPrivilege" is the library's own: @p value points to an int
 * that the next open of @p handle passes to the camera as its control
 * privilege (no PTP clock master is started for such an open); the camera
 * need not be open, and the call returns ZQ_SUCCESS.
 * @param handle  The device handle.
 * @param command The key.
 * @param value   The key's value.
 * @return The camera family's answer; ZQ_E_INPUT_ILLEGAL when
 *         @p command or @p value is null.
 */
ZQ_API ZQ_STATE FqSpecialControl(uint64_t handle, const char* command, void* value);

/**
 * @brief Sets the region of interest of the depth image.
 * @param handle   The device handle.
 * @param offset_x Left edge, in pixels of the binned depth image.
 * @param offset_y Top edge.
 * @param width    Width.
 * @param height   Height.
 * @param fifth    Must be 0: a GigE camera answers ZQ_E_NOT_SUPPORT
 *                 otherwise; the second family ignores it.
 * @return The camera family's answer.
 */
ZQ_API ZQ_STATE FqSetROI(uint64_t handle, int offset_x, int offset_y, int width, int height, int fifth);

/** @} */

/**
 * @name Errors
 * @{
 */

/**
 * @brief Copies a last-error text into a buffer of the caller's.
 * @param[out] err   The buffer; receives at most @p max_size - 1 characters
 *                   and a terminating zero (the text may be cut).
 * @param max_size   The size of @p err in bytes, at least 1.
 * @param handle     0: the process-wide text that open, discovery and
 *                   ::FqSaveXYZ write ("success, no error." when nothing
 *                   failed); otherwise the device's own text, or
 *                   "not found device, please check, uniqueid:" and the
 *                   handle for a handle that is not open.
 * @return ZQ_SUCCESS; ZQ_E_INPUT_ILLEGAL for a null @p err or a
 *         @p max_size below 1 (which also becomes the process-wide text).
 */
ZQ_API ZQ_STATE FqGetLastError(char* err, int max_size, uint64_t handle);

/**
 * @brief The device's last error code.
 * @param handle    The device handle.
 * @param[out] code Receives the code.
 * @return ZQ_SUCCESS; ZQ_E_INPUT_ILLEGAL for a null @p code;
 *         ZQ_E_DEVICE_NOT_FOUND for a handle that is not open.
 */
ZQ_API ZQ_STATE FqGetLastErrorCode(uint64_t handle, int* code);

/** @} */

/**
 * @name Reserved
 * Each returns ZQ_ERROR whatever its arguments and reads none of them.
 * @{
 */

/** @brief Reserved. @param handle Not read. @param data Not read. @return ZQ_ERROR. */
ZQ_API ZQ_STATE FqGetRays(uint64_t handle, void* data);
/** @brief Reserved. @param handle Not read. @param data Not read. @return ZQ_ERROR. */
ZQ_API ZQ_STATE FqGetFrequency(uint64_t handle, void* data);
/** @brief Reserved. @param handle Not read. @param data Not read. @return ZQ_ERROR. */
ZQ_API ZQ_STATE FqGetMDepthAmp(uint64_t handle, void* data);
/** @brief Reserved. @param handle Not read. @param data Not read. @return ZQ_ERROR. */
ZQ_API ZQ_STATE FqSetRegister(uint64_t handle, void* data);

/** @} */

ZQ_EXTERN_C_END

#ifdef __cplusplus
/**
 * @brief The device list of one series (C++ only).
 * @param[out] list  As for the plain ::FqGetDeviceList.
 * @param[out] count As for the plain ::FqGetDeviceList.
 * @param series ::ZQ_SERIALS_LOCAL_LOOP searches nothing: @p count becomes 0
 *               and @p list null (where they are not null), with a Warning
 *               line.  Every other value searches like the plain
 *               ::FqGetDeviceList.
 * @return ZQ_SUCCESS; ZQ_E_INPUT_ILLEGAL for a null pointer when a search
 *         is asked for.
 */
ZQ_API ZQ_STATE FqGetDeviceList(ZqDeviceInfo** list, int* count, ZQ_DEVICE_SERIALS series);

/**
 * @brief Uploads files to the camera over its TCP file channel (port 9900),
 *        each checked by its MD5 (C++ only; exported under this plain name).
 *
 * The vector crosses the library's boundary, so the application must use
 * the same C++ standard library as the library (GCC's libstdc++, C++11
 * string ABI).
 * @param handle The device handle.
 * @param files  The paths of the files to upload.
 * @param type   What they are (::ZQ_UPLOAD_FILE_TYPE): firmware, parameter,
 *               calibration or map files.
 *
 * Each message of a GigE camera's file transfer waits at most 3 s for the
 * camera's answer; a firmware image (ZQ_UPLOAD_FIRMWARE) 30 s, and map files
 * (ZQ_UPLOAD_MAP_FILES) up to five hours (18,000,000 ms), the time a camera
 * may take over them.  The downloads through ::FqSetStringValue of the
 * camera's log (ZQ_STRING_DEVICE_LOG_NAME) and of its maps
 * (ZQ_STRING_BUILD_MAP_FILE, ZQ_STRING_LOCATION_MAP_FILE) wait as long for
 * each message, the other downloads 3 s.  A camera silent for that long
 * fails the transfer.
 * @return The camera family's answer; ZQ_E_DEVICE_NOT_FOUND for a handle
 *         that is not open.
 */
ZQ_EXTERN_C ZQ_API ZQ_STATE FqUpLoadFiles(uint64_t handle, const std::vector<std::string>& files,
                                          ZQ_UPLOAD_FILE_TYPE type);
#endif

#endif /* ZQ_CAMERA_API_H */
