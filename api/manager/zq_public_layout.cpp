// Compile-time checks of the public records' layout: an application built
// against the header reads these offsets directly.
#include <cstddef>

#include "include/zq_camera_api.h"

// Stringises its arguments into the message, so a failure reads like "ZqDeviceInfo.ip at 44". The
// closing semicolon is left to the place of use.
#define ZQ_CHECK_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " at " #offset)

// From cameraid at 12 to reserve at 300 the fields start 32 bytes apart, and 196 bytes remain from
// reserve to the end. A new field has to come out of reserve, or the size and later offsets change
// for applications already built.
static_assert(sizeof(ZqDeviceInfo) == 496, "ZqDeviceInfo is 496 bytes");
ZQ_CHECK_OFFSET(ZqDeviceInfo, handle, 0);
ZQ_CHECK_OFFSET(ZqDeviceInfo, dev_type, 8);
ZQ_CHECK_OFFSET(ZqDeviceInfo, cameraid, 12);
ZQ_CHECK_OFFSET(ZqDeviceInfo, ip, 44);
ZQ_CHECK_OFFSET(ZqDeviceInfo, serial_number, 76);
ZQ_CHECK_OFFSET(ZqDeviceInfo, mac, 108);
ZQ_CHECK_OFFSET(ZqDeviceInfo, firmware_ver, 140);
ZQ_CHECK_OFFSET(ZqDeviceInfo, algor_ver, 172);
ZQ_CHECK_OFFSET(ZqDeviceInfo, info, 204);
ZQ_CHECK_OFFSET(ZqDeviceInfo, netmask, 236);
ZQ_CHECK_OFFSET(ZqDeviceInfo, gateway, 268);
ZQ_CHECK_OFFSET(ZqDeviceInfo, reserve, 300);

static_assert(sizeof(ZqIntValueInfo) == 32, "ZqIntValueInfo is 32 bytes");
ZQ_CHECK_OFFSET(ZqIntValueInfo, is_enable, 0);
ZQ_CHECK_OFFSET(ZqIntValueInfo, cur_value, 4);
ZQ_CHECK_OFFSET(ZqIntValueInfo, max_value, 8);
ZQ_CHECK_OFFSET(ZqIntValueInfo, min_value, 12);
ZQ_CHECK_OFFSET(ZqIntValueInfo, ext_value, 16);
ZQ_CHECK_OFFSET(ZqIntValueInfo, reserve, 20);
// Shares the integer record's size and its offsets 4, 16 and 20.
static_assert(sizeof(ZqFloatValueInfo) == 32, "ZqFloatValueInfo is 32 bytes");
ZQ_CHECK_OFFSET(ZqFloatValueInfo, cur_value, 4);
ZQ_CHECK_OFFSET(ZqFloatValueInfo, ext_value, 16);
ZQ_CHECK_OFFSET(ZqFloatValueInfo, reserve, 20);

// Four 4-byte steps lead to frame_data at 16, then three 8-byte steps end at 40.
static_assert(sizeof(FrameDataInfo) == 40, "FrameDataInfo is 40 bytes");
ZQ_CHECK_OFFSET(FrameDataInfo, frame_data_type, 0);
ZQ_CHECK_OFFSET(FrameDataInfo, frame_width, 4);
ZQ_CHECK_OFFSET(FrameDataInfo, frame_height, 8);
ZQ_CHECK_OFFSET(FrameDataInfo, frame_channel, 12);
ZQ_CHECK_OFFSET(FrameDataInfo, frame_data, 16);
ZQ_CHECK_OFFSET(FrameDataInfo, sensor_timestamp, 24);
ZQ_CHECK_OFFSET(FrameDataInfo, recv_timestamp, 32);

static_assert(sizeof(FrameExtInfo) == 40, "FrameExtInfo is 40 bytes");
ZQ_CHECK_OFFSET(FrameExtInfo, depth_leader_word, 0);
ZQ_CHECK_OFFSET(FrameExtInfo, amp_leader_word, 4);
ZQ_CHECK_OFFSET(FrameExtInfo, rgb_leader_word, 8);
ZQ_CHECK_OFFSET(FrameExtInfo, app_leader_word, 12);
ZQ_CHECK_OFFSET(FrameExtInfo, dtof_data, 16);
ZQ_CHECK_OFFSET(FrameExtInfo, reserve, 24);

// The four data blocks start 40 bytes apart, the size of FrameDataInfo: 16, 56, 96, 136. ext_info
// has only the 8 bytes from 176 to 184, so it cannot hold a 40-byte FrameExtInfo in place.
static_assert(sizeof(FrameInfo) == 184, "FrameInfo is 184 bytes");
ZQ_CHECK_OFFSET(FrameInfo, frame_state, 0);
ZQ_CHECK_OFFSET(FrameInfo, handle, 8);
ZQ_CHECK_OFFSET(FrameInfo, depth_data, 16);
ZQ_CHECK_OFFSET(FrameInfo, amp_data, 56);
ZQ_CHECK_OFFSET(FrameInfo, rgb_data, 96);
ZQ_CHECK_OFFSET(FrameInfo, app_data, 136);
ZQ_CHECK_OFFSET(FrameInfo, ext_info, 176);

static_assert(sizeof(ZqAvoidanceOutput) == 48, "ZqAvoidanceOutput is 48 bytes");
ZQ_CHECK_OFFSET(ZqAvoidanceOutput, header, 4);
ZQ_CHECK_OFFSET(ZqAvoidanceOutput, first_count, 20);
ZQ_CHECK_OFFSET(ZqAvoidanceOutput, first_list, 24);
ZQ_CHECK_OFFSET(ZqAvoidanceOutput, second_count, 32);
ZQ_CHECK_OFFSET(ZqAvoidanceOutput, second_list, 40);
// Keeps second_list at 40 as in ZqAvoidanceOutput and puts trailer at 48, where that record ends,
// with 4096 bytes from there to the end.
static_assert(sizeof(ZqAvoidanceOutputN) == 4144, "ZqAvoidanceOutputN is 4144 bytes");
ZQ_CHECK_OFFSET(ZqAvoidanceOutputN, second_list, 40);
ZQ_CHECK_OFFSET(ZqAvoidanceOutputN, trailer, 48);

static_assert(sizeof(CameraStatus) == 16, "CameraStatus is 16 bytes");
ZQ_CHECK_OFFSET(CameraStatus, camera_state, 0);
ZQ_CHECK_OFFSET(CameraStatus, timestamp, 8);

static_assert(sizeof(ZqTime) == 8, "ZqTime is 8 bytes");
// Without a fixed underlying type the compiler picks an enumeration's size, and another size would
// shift the fields behind it.
static_assert(sizeof(ZQ_STATE) == 4 && sizeof(ZQ_DEVICE_TYPE) == 4 && sizeof(ZQ_DEVICE_SERIALS) == 4,
              "enumerations are int-sized");
