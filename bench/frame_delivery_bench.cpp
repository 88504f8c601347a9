// Frame delivery end to end: one emulated camera (640 x 480 depth +
// amplitude at 30 fps, the emulator in a child process) through
// FQAPI::InterfaceGige to the application's frame callback, beside the
// receive path alone (FQAPI::DeviceGige with its per-part callback, the
// streams' figure) in the same run; then the same with 640 x 480
// uncompressed colour besides, on a second camera:
//   receive   the device object, parts to a tally (the baseline);
//   push      the interface, one frame callback per part (synchronised
//             frames off), the callback reading each image;
//   pull      the interface's frame thread, one callback per matched set.
// Reported: the library's CPU per frame set (the receive threads and, for
// pull, the frame thread, from their own CPU clocks), frame sets sent and
// delivered whole, and the ratio to the receive path of the same camera
// (goal: at most 1.25, 0 frames lost).
//
//   build/default/bench/frame_delivery_bench [seconds per window, default 4] [rounds, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/common/logging.h"
#include "api/gige/interface_gige.h"
#include "bench/bench_goal.h"
#include "bench/receive_figures.h"
#include "bench/stream_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqbench::EmulatorProcess;

enum class Mode { kReceive, kPush, kPull };

// The cameras of the emulator: depth and amplitude; and the same with colour.
struct Scene {
    int camera = 0;
    int parts = 2;  // per frame set
    const char* name = "";
};
const Scene kScenes[] = {{0, 2, "640x480 depth + amplitude at 30 fps"},
                         {1, 3, "640x480 depth + amplitude + uncompressed colour at 30 fps"}};

// What the application's frame callback saw: frame sets whose parts all
// arrived in one callback (by frame number).
struct Application {
    int parts = 2;
    std::atomic<uint64_t> images[3] = {};  // depth, amplitude, colour
    std::atomic<uint64_t> sets{0};
    std::atomic<uint64_t> sink{0};

    static void OnFrame(FrameInfo* frame, void* user) {
        auto* self = static_cast<Application*>(user);
        const FrameDataInfo* blocks[3] = {&frame->depth_data, &frame->amp_data, &frame->rgb_data};
        int images = 0;
        for (int i = 0; i < self->parts; ++i) {
            if (blocks[i]->frame_data == nullptr) {
                continue;
            }
            // The first and the last byte of each image (colour: of its first plane).
            const auto* bytes = static_cast<const uint8_t*>(blocks[i]->frame_data);
            const size_t n = size_t(blocks[i]->frame_width) * size_t(blocks[i]->frame_height) * (i < 2 ? 2 : 1);
            self->sink.fetch_add(bytes[0] + bytes[n - 1], std::memory_order_relaxed);
            self->images[i].fetch_add(1, std::memory_order_relaxed);
            ++images;
        }
        if (images == self->parts) {
            self->sets.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Push: one callback per part; sets by the smallest count.
    uint64_t PushSets() const {
        uint64_t sets = images[0].load();
        for (int i = 1; i < parts; ++i) {
            sets = std::min(sets, images[i].load());
        }
        return sets;
    }
};

struct DeviceTally : zqbench::PartTally {
    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        static_cast<DeviceTally*>(owner)->Take(code, info);
    }
};

struct Figures {
    double cpu_us_per_set = 0;
    double frame_thread_us_per_set = 0;  // of cpu_us_per_set
    uint64_t sets_sent = 0;
    uint64_t sets_delivered = 0;
};

// The library's threads that run a delivery: those the start made, and the
// frame thread.
double Cpu(const std::vector<int>& threads) {
    double total = 0;
    for (int tid : threads) {
        total += zqbench::TidCpuSeconds(tid);
    }
    return total;
}

Figures Run(EmulatorProcess& emulator, const Scene& scene, Mode mode, double seconds) {
    std::unique_ptr<FQAPI::DeviceGige> device;
    std::unique_ptr<FQAPI::InterfaceGige> gige;
    DeviceTally tally;
    Application application;
    application.parts = scene.parts;
    FQAPI::DeviceGige* stream = nullptr;
    std::vector<int> threads;
    std::vector<int> frame_thread;
    std::set<int> before = zqbench::ThreadIds();
    if (mode == Mode::kReceive) {
        device = std::make_unique<FQAPI::DeviceGige>(ZQ_DEVICE_K5);
        int port = -1;
        if (device->open(emulator.CameraIp(scene.camera), port, emulator.HostIp()) != ZQ_SUCCESS) {
            std::fprintf(stderr, "cannot open the camera\n");
            std::exit(1);
        }
        device->enabled_capability(ZQ_BOOL_ENABLE_SYNC_FRAME, 0u);  // a pull round before may have left it on
        device->set_new_frame_callback(&DeviceTally::OnPart, &tally);
        stream = device.get();
    } else {
        gige = std::make_unique<FQAPI::InterfaceGige>();
        std::string ip = emulator.CameraIp(scene.camera);
        std::string local = emulator.HostIp();
        int port = -1;
        ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5;
        if (gige->OpenDevice(ip, port, type, local, false, 0) != ZQ_SUCCESS ||
            gige->SetCapability(ZQ_BOOL_ENABLE_SYNC_FRAME, mode == Mode::kPull ? 1 : 0) != ZQ_SUCCESS) {
            std::fprintf(stderr, "cannot open the camera through the interface\n");
            std::exit(1);
        }
        for (int tid : zqbench::ThreadIds()) {
            if (before.count(tid) == 0 && zqbench::ThreadName(tid) == "zq_frame") {
                threads.push_back(tid);
                frame_thread.push_back(tid);
            }
        }
        gige->RegistCallback(&Application::OnFrame, &application);
        stream = gige->device();
    }
    stream->enabled_capability(ZQ_INT_TOF_FPS, 30u);
    if (scene.parts == 3) {
        stream->enabled_capability(ZQ_INT_RGB_FPS, 30u);
    }
    before = zqbench::ThreadIds();
    const ZQ_STATE started = gige ? gige->Start() : stream->start_stream();
    if (started != ZQ_SUCCESS) {
        std::fprintf(stderr, "cannot start the stream: %d\n", started);
        std::exit(1);
    }
    for (int tid : zqbench::ThreadIds()) {
        if (before.count(tid) == 0) {
            threads.push_back(tid);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // warm-up: stores and buffers sized

    auto delivered = [&]() -> uint64_t {
        return mode == Mode::kReceive ? tally.complete.load() / static_cast<uint64_t>(scene.parts)
               : mode == Mode::kPush  ? application.PushSets()
                                      : application.sets.load();
    };
    auto sent = [&]() { return emulator.Counters()[static_cast<size_t>(scene.camera)].frame_sets; };
    const uint64_t sent0 = sent();
    const uint64_t d0 = delivered();
    const double c0 = Cpu(threads);
    const double f0 = Cpu(frame_thread);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = Cpu(threads);
    const double f1 = Cpu(frame_thread);
    const uint64_t sent1 = sent();
    // Every frame set sent in the window must reach the callback: the camera
    // stops sending, what was in flight arrives.
    stream->set_reg(0x10000000, 0, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t sent2 = sent();
    const uint64_t d2 = delivered();
    Figures figures;
    figures.cpu_us_per_set = sent1 > sent0 ? (c1 - c0) * 1e6 / static_cast<double>(sent1 - sent0) : 0;
    figures.frame_thread_us_per_set = sent1 > sent0 ? (f1 - f0) * 1e6 / static_cast<double>(sent1 - sent0) : 0;
    figures.sets_sent = sent2 - sent0;
    figures.sets_delivered = d2 - d0;
    if (gige) {
        gige->Stop();
        gige->Close();
    } else {
        device->stop_stream();
        device->close();
    }
    return figures;
}

void Print(const char* name, const Figures& f, const Figures& baseline) {
    const long long lost =
        std::max(0LL, static_cast<long long>(f.sets_sent) - static_cast<long long>(f.sets_delivered));
    std::printf("%-34s %8.1f us CPU per frame set  ratio %.2f  sets sent %5llu delivered %5llu (lost %lld)", name,
                f.cpu_us_per_set, baseline.cpu_us_per_set > 0 ? f.cpu_us_per_set / baseline.cpu_us_per_set : 0,
                static_cast<unsigned long long>(f.sets_sent), static_cast<unsigned long long>(f.sets_delivered), lost);
    if (f.frame_thread_us_per_set > 0) {
        std::printf("  frame thread %.1f us", f.frame_thread_us_per_set);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    EmulatorProcess emulator(2, 1);  // before any thread of the library
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    // The modes of a scene take turns, round after round, so a change of the
    // machine's load meets them alike; each mode's least CPU per set is kept,
    // frame sets sent and delivered are added up over all rounds.
    const Mode modes[] = {Mode::kReceive, Mode::kPush, Mode::kPull};
    bool met = true;
    for (const Scene& scene : kScenes) {
        Figures best[3];
        for (int round = 0; round < rounds; ++round) {
            for (int m = 0; m < 3; ++m) {
                const Figures f = Run(emulator, scene, modes[m], seconds);
                if (round == 0 || f.cpu_us_per_set < best[m].cpu_us_per_set) {
                    best[m].cpu_us_per_set = f.cpu_us_per_set;
                    best[m].frame_thread_us_per_set = f.frame_thread_us_per_set;
                }
                best[m].sets_sent += f.sets_sent;
                best[m].sets_delivered += f.sets_delivered;
            }
        }
        std::printf("%s, %d rounds of %.0f s, least CPU per frame set of each mode:\n", scene.name, rounds, seconds);
        Print("receive path alone (baseline)", best[0], best[0]);
        Print("push: frame callback per part", best[1], best[0]);
        Print("pull: frame thread per frame set", best[2], best[0]);
        for (int m = 1; m < 3; ++m) {
            const std::string mode = m == 1 ? "push" : "pull";
            met &= zqbench::ReportGoal(
                std::string(scene.name) + ", " + mode + " delivery / the receive path, CPU per frame set",
                zqbench::Figures(best[m].cpu_us_per_set, best[0].cpu_us_per_set, "us"),
                best[m].cpu_us_per_set / std::max(best[0].cpu_us_per_set, 1e-9), zqbench::Bound::kAtMost, 1.25);
            const double lost =
                std::max(0.0, static_cast<double>(best[m].sets_sent) - static_cast<double>(best[m].sets_delivered));
            met &= zqbench::ReportGoal(
                std::string(scene.name) + ", " + mode + " delivery: frame sets lost / sent",
                std::to_string(static_cast<long long>(lost)) + " of " + std::to_string(best[m].sets_sent),
                lost / std::max(1.0, static_cast<double>(best[m].sets_sent)), zqbench::Bound::kAtMost, 0.0);
        }
    }
    return met ? 0 : 2;
}
