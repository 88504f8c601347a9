// The real shared library: loads, answers through its exports, unloads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "emulator/camera_description.h"
#include "emulator/emulator.h"
#include "include/zq_camera_api.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/read_file.h"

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

std::atomic<int> g_unloadFrames{0};
void CountFrame(FrameInfo*, void*) { g_unloadFrames.fetch_add(1); }

// An application that unloads the library while its camera streams into a
// callback it registered from this thread: the unload closes the camera and
// takes the library's code away, and the library loads and opens again.
// (The open starts the time-sync master, which multicasts: in a namespace.)
TEST(SharedLibrary, UnloadWithACameraStreamingClosesItAndUnloads) {
    zqtest::RunInNetLab([](zqtest::NetLab&) {
        zqemu::Emulator emulator;
        zqemu::AddDescribedCameras(emulator, zqemu::ParseCameraDescription("gvcp:127.0.0.1"));
        emulator.Start();
        for (int round = 0; round < 2; ++round) {
            void* library = dlopen(ZQ_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(library, nullptr) << dlerror();
            auto set_info =
                reinterpret_cast<ZQ_STATE (*)(int, bool, const char*, int)>(dlsym(library, "FqSetInfoOutput"));
            auto open = reinterpret_cast<ZQ_STATE (*)(ZQ_OPEN_MODE, const char*, uint64_t*, ZqDeviceInfo*)>(
                dlsym(library, "FqOpenDevice"));
            auto on_frame = reinterpret_cast<ZQ_STATE (*)(uint64_t, ZqFrameCallback, void*)>(
                dlsym(library, "FqRegisterFrameCallback"));
            auto start = reinterpret_cast<ZQ_STATE (*)(uint64_t)>(dlsym(library, "FqStartStream"));
            ASSERT_TRUE(set_info != nullptr && open != nullptr && on_frame != nullptr && start != nullptr);
            set_info(3, false, "log", 0);
            uint64_t handle = 0;
            ZqDeviceInfo info{};
            const ZQ_STATE opened = open(OPEN_BY_IP, "127.0.0.1", &handle, &info);
            ASSERT_TRUE(opened == ZQ_SUCCESS || opened == ZQ_W_LOAD_DATAPROCESSLIB_ERROR) << opened;
            ASSERT_EQ(on_frame(handle, &CountFrame, nullptr), ZQ_SUCCESS);
            const int before = g_unloadFrames.load();
            ASSERT_EQ(start(handle), ZQ_SUCCESS);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (g_unloadFrames.load() == before && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_GT(g_unloadFrames.load(), before) << "the camera streams";

            EXPECT_EQ(dlclose(library), 0);
            void* still = dlopen(ZQ_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
            ASSERT_EQ(still, nullptr) << "really unloaded, round " << round;
        }
        emulator.Stop();
    });
}

// An application whose atexit handler, registered before it loaded the
// library, calls exports once the library's statics are gone: nothing is
// done, nothing crashes, and the answers say there is nothing to act on.
TEST(SharedLibrary, ExportsCalledAfterItsEndAtTheExitDoNothing) {
    const zqtest::ChildResult result =
        zqtest::RunChild({ZQ_TEST_CHILD_PATH, "after-end", ZQ_TEST_LIBRARY_PATH}, {}, "child.out", 60000);
    const std::string printed = zqtest::ReadFile("child.out");
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out) << printed;
    EXPECT_TRUE(result.exited) << printed;
    EXPECT_EQ(result.exit_code, 0) << printed;
    EXPECT_NE(printed.find("loaded"), std::string::npos) << printed;
    EXPECT_NE(printed.find("after-end log:0 set_info:0 stop:-15 close:0 special:0 open:-4 set_gpu:0 get_gpu:0 gpu:0 "
                           "last:0 text:the library has ended, no call does any work"),
              std::string::npos)
        << printed;
}

}  // namespace
