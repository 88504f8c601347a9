// The real shared library: loads, answers through its exports, unloads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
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

// The processing library comes from the API library's own folder, here
// one the test made and opened by a relative path.
TEST(SharedLibrary, LoadsTheProcessingLibraryBesideItself) {
    std::filesystem::create_directories("api");
    std::filesystem::copy_file(ZQ_TEST_LIBRARY_PATH, "api/libZqCameraApi.so");
    std::filesystem::copy_file(std::string(ZQ_TEST_DOUBLES_DIR) + "/dp_wrong/libZqDataProcess.so",
                               "api/libZqDataProcess.so");
    testing::internal::CaptureStdout();
    void* library = dlopen("api/libZqCameraApi.so", RTLD_NOW | RTLD_LOCAL);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(printed.find("LibManager Load Library:libZqDataProcess.so Success. DataProcess version: 2.0.0 not "
                           "match 1.2"),
              std::string::npos)
        << printed;
    EXPECT_EQ(dlclose(library), 0);
}

void OwnHandler(int) {}

// At unload the manager's sweep stops at once and the signal actions the crash report replaced come back.
TEST(SharedLibrary, UnloadStopsTheManagerAndPutsThingsBack) {
    struct sigaction own {};
    own.sa_handler = OwnHandler;
    sigemptyset(&own.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGFPE, &own, &saved), 0);

    void* library = dlopen(ZQ_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto set_info = reinterpret_cast<ZQ_STATE (*)(int, bool, const char*, int)>(dlsym(library, "FqSetInfoOutput"));
    auto special = reinterpret_cast<ZQ_STATE (*)(uint64_t, const char*, void*)>(dlsym(library, "FqSpecialControl"));
    auto last_error = reinterpret_cast<ZQ_STATE (*)(char*, int, uint64_t)>(dlsym(library, "FqGetLastError"));
    ASSERT_NE(set_info, nullptr);
    ASSERT_NE(special, nullptr);
    ASSERT_NE(last_error, nullptr);
    EXPECT_EQ(set_info(3, false, "", 0), ZQ_SUCCESS);
    struct sigaction now {};
    sigaction(SIGFPE, nullptr, &now);
    EXPECT_NE(now.sa_handler, &OwnHandler);
    int privilege = 2;
    EXPECT_EQ(special(5, "ZqSetPrivilege", &privilege), ZQ_SUCCESS);  // makes the manager and its sweep
    char text[64];
    EXPECT_EQ(last_error(text, sizeof(text), 5), ZQ_SUCCESS);
    EXPECT_STREQ(text, "not found device, please check, uniqueid:5");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dlclose(library), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));  // far below the sweep's 120 s period
    EXPECT_EQ(dlopen(ZQ_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "really unloaded";
    sigaction(SIGFPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &OwnHandler);
    sigaction(SIGFPE, &saved, nullptr);
}

}  // namespace
