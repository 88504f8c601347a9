// The real shared library: loads, answers through its exports, unloads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "include/zq_camera_api.h"

namespace {

TEST(SharedLibrary, LoadsAnswersAndUnloads) {
    for (int round = 0; round < 2; ++round) {
        void* library = dlopen(ZQ_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto version = reinterpret_cast<const char* (*)()>(dlsym(library, "FqGetApiVersion"));
        auto text = reinterpret_cast<const char* (*)(ZQ_STATE)>(dlsym(library, "FqGetErrorString"));
        auto feature = reinterpret_cast<const char* (*)(int)>(dlsym(library, "GetFeatureString"));
        ASSERT_NE(version, nullptr);
        ASSERT_NE(text, nullptr);
        ASSERT_NE(feature, nullptr);
        EXPECT_STREQ(version(), "2.4.25,20240710");
        EXPECT_STREQ(text(ZQ_E_DEVICE_NOT_FOUND), " Device not found");
        EXPECT_STREQ(feature(6009), "ZQ_PTR_FRAME_DATA");
        // Internals stay hidden.
        EXPECT_EQ(dlsym(library, "_ZN6FQAPI14MakeGvcpHeaderEtth"), nullptr);
        EXPECT_EQ(dlsym(library, "_ZN2el4base9elStorageE"), nullptr);
        EXPECT_EQ(dlclose(library), 0);
    }
}

}  // namespace
