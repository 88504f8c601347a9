// The library's internal record of one camera, its conversion to the public
// ZqDeviceInfo, the camera tag and the text helpers of the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/zq_camera_api.h"

namespace FQAPI {

struct DiscoveryReplyBuffer;

struct DeviceInfo {
    bool open_flag = false;  // no operation sets it; handed to OpenDevice
    int32_t device_type = 0;
    int32_t control_port = 3956;
    uint64_t handle = 0;
    int32_t stream_ports[5] = {};  // local port per stream channel; 0 lets bind choose

    float TOF_Intr[9] = {};
    float RGB_Intr[9] = {};
    float RD_TD_RGB_Extr[12] = {};
    float TOF_Intr2[9] = {};
    float RGB_Intr2[9] = {};
    float RD_TD_RGB_Extr2[12] = {};
    float RD_TD_VirtualTOF_Extr[12] = {};
    float RD_TD_VirtualTOF_Extr2[12] = {};
    float TOF_RGB_DistCoeffs[10] = {};
    float TOF_RGB_DistCoeffs2[10] = {};

    uint16_t mac_high = 0;  // host byte order
    uint32_t mac_low = 0;
    uint32_t rgb_enc_type = 0;

    // Discovery extension; force IP also keeps its pending request id in
    // ext_count_a and its acknowledged flag in ext_count_b.
    int32_t ext_count_a = 0;
    int32_t ext_count_b = 0;
    uint8_t ext_block[16] = {};
    uint64_t ext_value = 0;
    uint8_t space[96] = {};

    // Bits 7 down to 0 of the camera's hardware status word, each 0 or 1.
    int32_t extend_status = 0;
    int32_t imu_status = 0;
    int32_t rtc_status = 0;
    int32_t sensorTemp_status = 0;
    int32_t ldRightTemp_status = 0;
    int32_t ldLeftTemp_status = 0;
    int32_t rgbsensor_status = 0;
    int32_t tofsensor_status = 0;

    std::string mac;  // "aa:bb:cc:dd:ee:ff"
    std::string ip;
    std::string local_ip;
    std::string camera_id;
    std::string serial_number;
    std::string firmware_version;
    std::string model_code;  // characters 4-7 of the id of an 0xFF-prefixed reply
    std::string algorithm_version;
    std::string intrinsics_json;
    std::string intrinsics_json2;
    std::string device_text;  // emptied by the GigE device layer when it opens
    std::string spare_text1;
    std::string spare_text2;
    mutable std::string camera_tag;  // built on first use and kept
    std::string netmask;
    std::string gateway;

    std::vector<uint16_t> ext_list_a;    // three values per ext_count_a
    std::vector<uint32_t> reply_values;  // sixteen values of the 0xFF reply form
    std::vector<uint8_t> ext_list_b;     // three bytes per ext_count_b

    // Fills the whole 496-byte record (zeroed first); builds the tag when empty.
    void ToZqDeviceInfo(ZqDeviceInfo* out) const;

    // Short form: the tag.  Long form: tag + "_" + handle + "_" + camera id.
    std::string GetCameraTag(bool long_form) const;

    // The record of an 0xFF-prefixed discovery reply; transforms the reply's
    // block in place first (discovery_replies.cpp).
    static DeviceInfo FromDiscoveryAck(DiscoveryReplyBuffer& reply);
};

// "camera_" + model name (or the type in decimal) + "_" + ip + "_" + port.
void MakeCameraTag(const std::string& ip, int& port, int device_type, std::string& tag);

// The model name of a device type, or null when the table has none.
const char* DeviceModelName(int device_type);

// Bytes [start, end) as two-digit lower-case hex or decimal, each followed by
// `separator` (0 for none), without the trailing separator.
std::string BytesToString(const uint8_t* bytes, int start, int end, bool hexadecimal, char separator);

// A public 32-byte text field read up to its first zero, at most 32 bytes.
std::string ReadTextField(const char (&field)[ZQ_TEXT_FIELD_SIZE]);

// Copies at most 32 bytes of `text` into the field; shorter texts are
// followed by zeros, a text of 32 bytes or more has no terminating zero.
void WriteTextField(char (&field)[ZQ_TEXT_FIELD_SIZE], const std::string& text);

}  // namespace FQAPI
