// The processing-library loader: lookups and their cache, the library beside
// the API, the GPU switch.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "api/common/lib_manager.h"
#include "api/manager/zq_globals.h"
#include "include/zq_camera_api.h"
#include "tests/support/test_process.h"

namespace {

using FQAPI::LibManager;

const std::string kKeptDouble = std::string(ZQ_TEST_DOUBLES_DIR) + "/dp_kept/libZqDataProcess.so";

TEST(LibManager, CachesOnlyFoundNames) {
    // Any other name than the library's own is only loaded, without the check.
    LibManager loader(kKeptDouble);
    ASSERT_TRUE(loader.IsLoaded());
    EXPECT_EQ(loader.CachedCount(), 0u);
    auto version = loader.GetFunction<decltype(&::GetLibVersion)>("GetLibVersion");
    ASSERT_TRUE(version);
    EXPECT_STREQ(version(), "1.2.11");
    EXPECT_TRUE(loader.GetFunction<decltype(&::GetLibVersion)>("GetLibVersion"));
    EXPECT_EQ(loader.CachedCount(), 1u);
    // A missing name is asked for each time and never cached.
    EXPECT_FALSE(loader.GetFunction<decltype(&::ApplyFilter)>("ApplyFilter"));
    EXPECT_FALSE(loader.GetFunction<decltype(&::ApplyFilter)>("ApplyFilter"));
    EXPECT_EQ(loader.CachedCount(), 1u);
    // The key ends at the first zero.
    EXPECT_TRUE(loader.GetFunction<decltype(&::GetGpuEnable)>(std::string("GetGpuEnable\0tail", 17)));
    EXPECT_EQ(loader.CachedCount(), 2u);
}

TEST(LibManager, MissingLibraryGivesEmptyFunctions) {
    LibManager loader("libZqNoSuchLibrary.so");
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_FALSE(loader.GetFunction<decltype(&::GetLibVersion)>("GetLibVersion"));
    EXPECT_EQ(loader.CachedCount(), 0u);
}

TEST(LibManager, ConcurrentLookupsShareOneCache) {
    LibManager loader(kKeptDouble);
    const std::vector<std::string> names = {"GetLibVersion", "SetLogPath", "SetEnableGpu", "GetGpuEnable", "Nope"};
    std::vector<std::future<int>> workers;
    for (int t = 0; t < 6; ++t) {
        workers.push_back(std::async(std::launch::async, [&loader, &names] {
            int found = 0;
            for (int round = 0; round < 200; ++round) {
                for (const std::string& name : names) {
                    found += loader.GetFunction<decltype(&::GetGpuEnable)>(name) ? 1 : 0;
                }
            }
            return found;
        }));
    }
    for (auto& worker : workers) {
        ASSERT_EQ(worker.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(worker.get(), 200 * 4);
    }
    EXPECT_EQ(loader.CachedCount(), 4u);
}

// The test program finds the real library beside the API library.
TEST(LibManager, GpuSwitchWithTheRealLibrary) {
    ZQ_TEST_IN_FRESH_PROCESS();  // before the process's first GPU set-up
    ASSERT_TRUE(FQAPI::DataProcessLoaded());
    EXPECT_FALSE(FQAPI::GpuSetupDone());
    bool gpu = true;
    EXPECT_EQ(FqGetGpuEnable(&gpu), ZQ_SUCCESS);
    EXPECT_FALSE(gpu);
    EXPECT_EQ(FqSetGpuEnable(true), ZQ_SUCCESS);
    EXPECT_TRUE(FQAPI::GpuSetupDone());
    gpu = true;
    EXPECT_EQ(FqGetGpuEnable(&gpu), ZQ_SUCCESS);
    EXPECT_FALSE(gpu) << "no GPU here: the library says none is in use";
    EXPECT_EQ(FqGetGpuEnable(nullptr), ZQ_SUCCESS);
}

}  // namespace
