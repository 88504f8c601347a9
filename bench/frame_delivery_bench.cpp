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
// Each window is a fresh open and start of the camera.  Measured: the
// library's CPU per frame set (the receive threads and, through the
// interface, its frame thread, from their own CPU clocks), frame sets sent
// and delivered whole.
// The windows run in rounds, each a push and a pull window between two
// receive windows; a round's ratios are its push and its pull window over
// the mean of its two receive windows.  The goal (at most 1.25, 0 frames
// lost) is checked on the median of the rounds' ratios; every round's
// ratios, their spread and the ratio of each mode's least CPU per set over
// all windows are printed beside it.
//
//   build/default/bench/frame_delivery_bench [seconds per window, default 2] [rounds, default 7]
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
using zqbench::Median;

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

// A mode's windows over all rounds.
struct Windows {
    std::vector<Figures> figures;
    uint64_t sets_sent = 0;
    uint64_t sets_delivered = 0;

    void Add(const Figures& f) {
        figures.push_back(f);
        sets_sent += f.sets_sent;
        sets_delivered += f.sets_delivered;
    }
    long long Lost() const {
        return std::max(0LL, static_cast<long long>(sets_sent) - static_cast<long long>(sets_delivered));
    }
    std::vector<double> Cpu() const {
        std::vector<double> cpu;
        for (const Figures& f : figures) {
            cpu.push_back(f.cpu_us_per_set);
        }
        return cpu;
    }
    double Least() const {
        const std::vector<double> cpu = Cpu();
        return cpu.empty() ? 0 : *std::min_element(cpu.begin(), cpu.end());
    }
    double FrameThreadMedian() const {
        std::vector<double> cpu;
        for (const Figures& f : figures) {
            cpu.push_back(f.frame_thread_us_per_set);
        }
        return Median(cpu);
    }
};

Figures Measure(EmulatorProcess& emulator, const Scene& scene, Mode mode, double seconds) {
    const Figures f = Run(emulator, scene, mode, seconds);
    // A window in which the camera sent nothing has no figure; a ratio of 0
    // would pass the goal.
    if (f.sets_sent == 0) {
        std::fprintf(stderr, "the camera sent no frame set in a window\n");
        std::exit(1);
    }
    return f;
}

void PrintMode(const char* name, const Windows& w) {
    std::printf("%-34s median %7.1f us CPU per frame set  sets sent %5llu delivered %5llu (lost %lld)", name,
                Median(w.Cpu()), static_cast<unsigned long long>(w.sets_sent),
                static_cast<unsigned long long>(w.sets_delivered), w.Lost());
    if (w.FrameThreadMedian() > 0) {
        std::printf("  frame thread %.1f us", w.FrameThreadMedian());
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: %s [seconds per window > 0] [rounds]\n", argv[0]);
        return 1;
    }
    EmulatorProcess emulator(2, 1);  // before any thread of the library
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    // The receive threads' CPU per set drifts and jumps from window to
    // window on a shared machine, by as much as the goal's margin, so each
    // delivery window is compared with the receive windows next to it, not
    // with the others' best.  A round is receive, push, pull, receive, the
    // closing receive window opening the next round: the mean of a round's
    // two receive windows sits at the middle of its push and pull windows,
    // which cancels a steady drift over the round for the two together, at
    // the cost of one window per round rather than the two of a receive
    // window beside each delivery window.  Push and pull swap places every
    // round, so neither is always the one nearer the earlier load.  The
    // median of the rounds' ratios is kept, as a burst of load moves single
    // rounds; neighbouring rounds share a receive window, so one lucky
    // receive window moves two rounds by half of its luck, not the figure.
    bool met = true;
    for (const Scene& scene : kScenes) {
        Windows receive;
        Windows delivery[2];  // push, pull
        std::vector<double> ratios[2];
        std::vector<double> baselines;
        std::vector<std::string> lines;
        receive.Add(Measure(emulator, scene, Mode::kReceive, seconds));
        for (int round = 0; round < rounds; ++round) {
            const bool push_first = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const int m = (turn == 0) == push_first ? 0 : 1;
                delivery[m].Add(Measure(emulator, scene, m == 0 ? Mode::kPush : Mode::kPull, seconds));
            }
            receive.Add(Measure(emulator, scene, Mode::kReceive, seconds));
            const double before = receive.figures[static_cast<size_t>(round)].cpu_us_per_set;
            const double after = receive.figures[static_cast<size_t>(round) + 1].cpu_us_per_set;
            const double baseline = (before + after) / 2;
            baselines.push_back(baseline);
            char line[256];
            const double push = delivery[0].figures.back().cpu_us_per_set;
            const double pull = delivery[1].figures.back().cpu_us_per_set;
            ratios[0].push_back(push / std::max(baseline, 1e-9));
            ratios[1].push_back(pull / std::max(baseline, 1e-9));
            std::snprintf(line, sizeof line, "%5d  %-9s  %7.1f %7.1f  %7.1f  %7.1f  %5.2f  %7.1f  %5.2f", round + 1,
                          push_first ? "push,pull" : "pull,push", before, after, baseline, push, ratios[0].back(), pull,
                          ratios[1].back());
            lines.push_back(line);
        }
        std::printf("%s, %d rounds of %g s windows (receive, push, pull, receive, pull, push, receive, ...):\n",
                    scene.name, rounds, seconds);
        std::printf(
            "CPU per frame set in us; a round's baseline is the mean of its receive windows before and after\n");
        std::printf("%5s  %-9s  %7s %7s  %7s  %7s  %5s  %7s  %5s\n", "round", "order", "before", "after", "baseline",
                    "push", "ratio", "pull", "ratio");
        for (const std::string& line : lines) {
            std::printf("%s\n", line.c_str());
        }
        const char* names[2] = {"push", "pull"};
        double median[2];
        for (int m = 0; m < 2; ++m) {
            median[m] = Median(ratios[m]);
            const auto [least, most] = std::minmax_element(ratios[m].begin(), ratios[m].end());
            std::printf("%s / receive: median of the rounds' ratios %.2f (spread %.2f-%.2f)\n", names[m], median[m],
                        *least, *most);
        }
        std::printf("pull median - push median: %+.2f\n", median[1] - median[0]);
        std::printf(
            "least CPU per frame set over all windows (information): receive %.1f us, push %.1f us "
            "(ratio %.2f), pull %.1f us (ratio %.2f)\n",
            receive.Least(), delivery[0].Least(), delivery[0].Least() / std::max(receive.Least(), 1e-9),
            delivery[1].Least(), delivery[1].Least() / std::max(receive.Least(), 1e-9));
        PrintMode("receive path alone (baseline)", receive);
        PrintMode("push: frame callback per part", delivery[0]);
        PrintMode("pull: frame thread per frame set", delivery[1]);
        for (int m = 0; m < 2; ++m) {
            const std::string mode = names[m];
            met &= zqbench::ReportGoal(
                std::string(scene.name) + ", " + mode + " delivery / the receive path, CPU per frame set",
                "median " + zqbench::Figures(Median(delivery[m].Cpu()), Median(baselines), "us") +
                    ", ratio the median of the rounds'",
                median[m], zqbench::Bound::kAtMost, 1.25);
            const double lost = static_cast<double>(delivery[m].Lost());
            met &= zqbench::ReportGoal(
                std::string(scene.name) + ", " + mode + " delivery: frame sets lost / sent",
                std::to_string(delivery[m].Lost()) + " of " + std::to_string(delivery[m].sets_sent),
                lost / std::max(1.0, static_cast<double>(delivery[m].sets_sent)), zqbench::Bound::kAtMost, 0.0);
        }
    }
    return met ? 0 : 2;
}
