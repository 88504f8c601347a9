// The per-call cost of the manager's paths: an export routed by handle to its
// interface, and a cached processing-library lookup (done for every frame).
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "api/common/lib_manager.h"
#include "api/manager/device_manager.h"
#include "include/zq_camera_api.h"

namespace {

class QuietInterface : public FQAPI::InterfaceBase {
public:
    ZQ_STATE GetIntValue(int, ZqIntValueInfo* value, bool) override {
        value->cur_value = 1;
        return ZQ_SUCCESS;
    }
};

constexpr uint64_t kHandle = 0xA0B0C0D0E0F0ULL;

void RegisterOnce() {
    static const bool registered = [] {
        for (uint64_t handle = 1; handle <= 16; ++handle) {  // a few other cameras open
            std::unique_ptr<FQAPI::InterfaceBase> other = std::make_unique<QuietInterface>();
            FQAPI::DeviceManager::GetInstance().RegisterDevice(handle, other);
        }
        std::unique_ptr<FQAPI::InterfaceBase> device = std::make_unique<QuietInterface>();
        return FQAPI::DeviceManager::GetInstance().RegisterDevice(kHandle, device);
    }();
    (void)registered;
}

void BM_GetIntValueRouted(benchmark::State& state) {
    RegisterOnce();
    ZqIntValueInfo info{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(FqGetIntValue(kHandle, ZQ_INT_GAIN, &info));
    }
}
BENCHMARK(BM_GetIntValueRouted)->Threads(1)->Threads(4);

void BM_HandleNotOpen(benchmark::State& state) {
    RegisterOnce();
    ZqIntValueInfo info{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(FqGetIntValue(12345, ZQ_INT_GAIN, &info));
    }
}
BENCHMARK(BM_HandleNotOpen);

void BM_CachedLibraryLookup(benchmark::State& state) {
    if (!FQAPI::DataProcessLoaded()) {
        state.SkipWithError("processing library not found");
        return;
    }
    for (auto _ : state) {
        auto function = FQAPI::g_libManager->GetFunction<decltype(&::GetGpuEnable)>("GetGpuEnable");
        benchmark::DoNotOptimize(function);
    }
}
BENCHMARK(BM_CachedLibraryLookup)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
