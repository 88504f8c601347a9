/*
 * Checks that C++ code and the separately C-compiled function see the same record sizes and
 * offsets, and that assigning a ZqTime carries over its whole object representation.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "include/zq_camera_api.h"

extern "C" size_t zq_c_record_sizes(size_t* sizes, size_t count);

TEST(PublicHeader, CAndCxxAgreeOnTheRecords) {
    size_t from_c[9] = {};
    // The C side returns 0 instead of its count when FqGetApiVersion gives NULL, so 9 also proves
    // that call.
    ASSERT_EQ(zq_c_record_sizes(from_c, 9), 9u);
    // Keep the order of the C function's own array, since entries are compared by index alone.
    const size_t from_cxx[9] = {sizeof(ZqDeviceInfo), sizeof(ZqIntValueInfo),       sizeof(ZqFloatValueInfo),
                                sizeof(FrameInfo),    sizeof(FrameDataInfo),        sizeof(FrameExtInfo),
                                sizeof(CameraStatus), offsetof(ZqDeviceInfo, info), offsetof(FrameInfo, app_data)};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(from_c[i], from_cxx[i]) << i;
    }
    EXPECT_EQ(sizeof(ZqTime), 8u);
}

TEST(PublicHeader, ZqTimeCopiesAllEightBytes) {
    unsigned char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ZqTime source;
    static_assert(sizeof(source) == sizeof(raw), "8 bytes");
    std::memcpy(static_cast<void*>(&source), raw, sizeof(raw));
    ZqTime target;
    ZqTime& result = (target = source);
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(std::memcmp(&target, raw, sizeof(raw)), 0);
}
