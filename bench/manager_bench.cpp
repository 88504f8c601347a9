// The per-call cost of the manager's paths, on one thread and on four at
// once, each beside the least the same work needs in the same run:
//   - an export routed by handle to its interface (FqGetIntValue), against a
//     shared lock, a lookup in a map of the same 17 open cameras and the
//     virtual call;
//   - a cached processing-library lookup (done for every frame), against a
//     lock and a lookup of the name in a map of the same names.
// Goal: each at most 1.5x its baseline.  Plain program: prints nanoseconds
// per call (best of several rounds, each taking turns between a figure and
// its baseline) and the goal lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/lib_manager.h"
#include "api/manager/device_manager.h"
#include "bench/bench_goal.h"
#include "include/zq_camera_api.h"

namespace {

constexpr double kGoal = 1.5;
constexpr uint64_t kHandle = 0xA0B0C0D0E0F0ULL;
constexpr int kStretches = 20;  // per round and side
constexpr int kCallsPerStretch = 10000;
constexpr int kRounds = 7;

std::atomic<int64_t> g_sink{0};

class QuietInterface : public FQAPI::InterfaceBase {
public:
    ZQ_STATE GetIntValue(int, ZqIntValueInfo* value, bool) override {
        value->cur_value = 1;
        return ZQ_SUCCESS;
    }
};

void RegisterCameras() {
    for (uint64_t handle = 1; handle <= 16; ++handle) {  // a few other cameras open
        std::unique_ptr<FQAPI::InterfaceBase> other = std::make_unique<QuietInterface>();
        FQAPI::DeviceManager::GetInstance().RegisterDevice(handle, other);
    }
    std::unique_ptr<FQAPI::InterfaceBase> device = std::make_unique<QuietInterface>();
    FQAPI::DeviceManager::GetInstance().RegisterDevice(kHandle, device);
}

// Waits until every one of a fixed number of threads has come, spinning
// (the wait is not timed).
class SpinBarrier {
public:
    explicit SpinBarrier(int threads) : threads_(threads) {}
    void Wait() {
        const int generation = generation_.load();
        if (arrived_.fetch_add(1) + 1 == threads_) {
            arrived_.store(0);
            generation_.fetch_add(1);
            return;
        }
        while (generation_.load() == generation) {
        }
    }

private:
    const int threads_;
    std::atomic<int> arrived_{0};
    std::atomic<int> generation_{0};
};

// Nanoseconds per call of `body` and of `baseline` on each of `threads`
// threads at once: the best round of the slowest thread.  In a round every
// thread takes turns between the two in short stretches, all threads on the
// same one at a time, so that both meet the same core and the same other
// load on the machine.
struct Beside {
    double figure = 1e30;
    double baseline = 1e30;
};
template <typename Body, typename Baseline>
Beside NsPerCallBeside(int threads, Body&& body, Baseline&& baseline) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCalls = kStretches * kCallsPerStretch;
    Beside best;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Beside> ns(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        SpinBarrier barrier(threads);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                Clock::duration spent_figure{};
                Clock::duration spent_baseline{};
                int64_t sum = 0;
                for (int stretch = 0; stretch < kStretches; ++stretch) {
                    barrier.Wait();
                    auto start = Clock::now();
                    for (int i = 0; i < kCallsPerStretch; ++i) {
                        sum += body();
                    }
                    spent_figure += Clock::now() - start;
                    barrier.Wait();
                    start = Clock::now();
                    for (int i = 0; i < kCallsPerStretch; ++i) {
                        sum += baseline();
                    }
                    spent_baseline += Clock::now() - start;
                }
                g_sink.fetch_add(sum);
                const auto per_call = [](Clock::duration spent) {
                    return std::chrono::duration<double, std::nano>(spent).count() / kCalls;
                };
                ns[static_cast<size_t>(t)] = Beside{per_call(spent_figure), per_call(spent_baseline)};
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        double figure = 0;
        double base = 0;
        for (const Beside& thread : ns) {
            figure = std::max(figure, thread.figure);
            base = std::max(base, thread.baseline);
        }
        best.figure = std::min(best.figure, figure);
        best.baseline = std::min(best.baseline, base);
    }
    return best;
}

}  // namespace

int main() {
    RegisterCameras();
    // The least a routed call needs: the same map under a shared lock.
    std::shared_mutex bare_lock;
    std::map<uint64_t, std::unique_ptr<FQAPI::InterfaceBase>> bare_devices;
    for (uint64_t handle = 1; handle <= 16; ++handle) {
        bare_devices[handle] = std::make_unique<QuietInterface>();
    }
    bare_devices[kHandle] = std::make_unique<QuietInterface>();
    // The least a cached lookup needs: a name found in a map under a lock.
    std::mutex bare_cache_lock;
    std::map<std::string, void*> bare_cache{
        {"GetGpuEnable", &g_sink}, {"SetSrcImage", nullptr}, {"GetDstImage", nullptr}};
    const bool library = FQAPI::DataProcessLoaded();

    bool met = true;
    for (const int threads : {1, 4}) {
        const std::string on = threads == 1 ? ", one thread" : ", four threads";
        const Beside routing = NsPerCallBeside(
            threads,
            [] {
                ZqIntValueInfo info{};
                return static_cast<int64_t>(FqGetIntValue(kHandle, ZQ_INT_GAIN, &info)) + info.cur_value;
            },
            [&] {
                ZqIntValueInfo info{};
                std::shared_lock<std::shared_mutex> lock(bare_lock);
                const auto found = bare_devices.find(kHandle);
                return found == bare_devices.end()
                           ? int64_t{-1}
                           : static_cast<int64_t>(found->second->GetIntValue(ZQ_INT_GAIN, &info, false)) +
                                 info.cur_value;
            });
        const double routed = routing.figure;
        const double bare = routing.baseline;
        std::printf("FqGetIntValue routed by handle%-14s %8.1f ns, shared lock + map + call %8.1f ns\n", on.c_str(),
                    routed, bare);
        met &= zqbench::ReportGoal("export routed by handle" + on + " / shared lock, map lookup and call",
                                   zqbench::Figures(routed, bare, "ns"), routed / bare, zqbench::Bound::kAtMost, kGoal);
        if (!library) {
            std::printf("processing library not found: no lookup figures\n");
            continue;
        }
        const Beside lookups = NsPerCallBeside(
            threads,
            [] {
                auto function = FQAPI::g_libManager->GetFunction<decltype(&::GetGpuEnable)>("GetGpuEnable");
                return static_cast<int64_t>(static_cast<bool>(function));
            },
            [&] {
                const std::string name = "GetGpuEnable";
                std::lock_guard<std::mutex> lock(bare_cache_lock);
                return static_cast<int64_t>(bare_cache.find(name) != bare_cache.end());
            });
        const double cached = lookups.figure;
        const double bare_lookup = lookups.baseline;
        std::printf("cached library lookup%-23s %8.1f ns, lock + map lookup %8.1f ns\n", on.c_str(), cached,
                    bare_lookup);
        met &= zqbench::ReportGoal("cached processing-library lookup" + on + " / lock and map lookup",
                                   zqbench::Figures(cached, bare_lookup, "ns"), cached / bare_lookup,
                                   zqbench::Bound::kAtMost, kGoal);
    }
    return met ? 0 : 2;
}
