/*
 * Checks how a DeviceInfo record is turned into the fixed-width ZqDeviceInfo struct, and the text
 * helpers around it. Most tests fill a record, convert it with ToZqDeviceInfo and read the 32-byte
 * fields back through Field. The rest compare camera tags and byte formatting with literal
 * strings. Each test builds its own records, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/manager/device_info.h"

namespace {

using FQAPI::DeviceInfo;

std::string Field(const char (&field)[32]) { return FQAPI::ReadTextField(field); }

bool AllZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(DeviceInfo, DefaultRecord) {
    DeviceInfo info;
    EXPECT_FALSE(info.open_flag);
    EXPECT_EQ(info.device_type, 0);
    EXPECT_EQ(info.control_port, 3956);
    EXPECT_EQ(info.handle, 0u);
    EXPECT_TRUE(info.mac.empty());
    EXPECT_TRUE(info.ext_list_a.empty());
}

TEST(DeviceInfo, CameraIdRules) {
    // Type 1005 needs 16 characters and keeps the first 8 and last 4, so 15 give an empty id. Type
    // 5001 passes the id whole up to 31 characters; 32 give an empty id, not a cut one.
    const struct {
        int type;
        std::string id;
        std::string expected;
    } cases[] = {
        {1005, "0123456789ABCDEF", "01234567CDEF"},
        {5001, "0123456789ABCDEF", "0123456789ABCDEF"},
        {1005, "0123456789ABCDE", ""},
        {5001, "TR123456789", "TR123456789"},
        {5001, std::string(31, 'x'), std::string(31, 'x')},
        {5001, std::string(32, 'x'), ""},
        {1005, "", ""},
    };
    for (const auto& c : cases) {
        DeviceInfo info;
        info.device_type = c.type;
        info.camera_id = c.id;
        ZqDeviceInfo out;
        info.ToZqDeviceInfo(&out);
        EXPECT_EQ(Field(out.cameraid), c.expected) << c.type << " " << c.id;
    }
}

TEST(DeviceInfo, FieldsAreCutAt32WithoutTerminator) {
    DeviceInfo info;
    info.handle = 0x0102030405ULL;
    info.device_type = 1005;
    info.ip = "192.168.1.20";
    info.control_port = 3956;
    info.serial_number = std::string(40, 'S');
    info.mac = "aa:bb:cc:dd:ee:ff";
    info.firmware_version = std::string(32, 'F');
    info.algorithm_version = "alg";
    info.netmask = "255.255.255.0";
    info.gateway = "192.168.1.1";

    ZqDeviceInfo out;
    // The non-zero fill makes the terminator and reserve checks count: zeros found there must have
    // been written by the conversion.
    std::memset(&out, 0xAB, sizeof(out));
    info.ToZqDeviceInfo(&out);
    EXPECT_EQ(out.handle, 0x0102030405ULL);
    EXPECT_EQ(out.dev_type, 1005);
    EXPECT_EQ(Field(out.ip), "192.168.1.20:3956");
    // The address takes 12 characters, the colon 1 and the port 4, so the terminator lands at
    // index 17.
    EXPECT_EQ(out.ip[17], 0);
    EXPECT_EQ(Field(out.serial_number), std::string(32, 'S'));
    EXPECT_EQ(Field(out.mac), "aa:bb:cc:dd:ee:ff");  // intact behind the full field
    // All 32 bytes are text with no terminator, so the length must be given.
    EXPECT_EQ(std::string(out.firmware_ver, 32), std::string(32, 'F'));
    EXPECT_EQ(Field(out.algor_ver), "alg");
    EXPECT_EQ(Field(out.netmask), "255.255.255.0");
    EXPECT_EQ(Field(out.gateway), "192.168.1.1");
    EXPECT_TRUE(AllZero(out.reserve, sizeof(out.reserve)));

    info.control_port = 31900;
    // Reuses the filled struct: the longer port overwrites the old terminator at index 17.
    info.ToZqDeviceInfo(&out);
    EXPECT_EQ(Field(out.ip), "192.168.1.20:31900");
}

TEST(DeviceInfo, CameraTags) {
    std::string tag;
    int port = 3956;
    FQAPI::MakeCameraTag("10.0.0.5", port, 1005, tag);
    EXPECT_EQ(tag, "camera_K7_10.0.0.5_3956");
    FQAPI::MakeCameraTag("10.0.0.5", port, 7777, tag);
    EXPECT_EQ(tag, "camera_7777_10.0.0.5_3956");

    DeviceInfo info;
    info.device_type = 5001;
    info.ip = "10.0.0.9";
    info.control_port = 8088;
    info.handle = 42;
    info.camera_id = "TR123456789";
    EXPECT_EQ(info.GetCameraTag(true), "camera_TR_10.0.0.9_8088_42_TR123456789");
    // The handle and id suffix of the call before must not stick to the short form.
    EXPECT_EQ(info.GetCameraTag(false), "camera_TR_10.0.0.9_8088");
    info.ip = "changed";  // the tag is kept once built
    EXPECT_EQ(info.GetCameraTag(false), "camera_TR_10.0.0.9_8088");

    DeviceInfo fresh;
    fresh.device_type = 4002;
    fresh.ip = "10.1.1.1";
    ZqDeviceInfo out;
    // No tag was asked for yet, so the conversion itself has to build and keep it.
    fresh.ToZqDeviceInfo(&out);
    EXPECT_EQ(fresh.camera_tag, "camera_W9_10.1.1.1_3956");
    EXPECT_EQ(Field(out.info), "camera_W9_10.1.1.1_3956");
}

TEST(BytesToString, DecimalAndHex) {
    const uint8_t bytes[] = {192, 168, 1, 20};
    EXPECT_EQ(FQAPI::BytesToString(bytes, 0, 4, false, '.'), "192.168.1.20");
    EXPECT_EQ(FQAPI::BytesToString(bytes, 0, 4, true, 0), "c0a80114");
    // The third argument is an end index, not a count: from 2 to 2 is empty.
    EXPECT_EQ(FQAPI::BytesToString(bytes, 2, 2, true, ':'), "");
    const uint8_t mac[] = {0, 0x1b, 0xff};
    EXPECT_EQ(FQAPI::BytesToString(mac, 0, 3, true, ':'), "00:1b:ff");
}

}  // namespace
