// The whole stream receive path of FQAPI::DeviceGige under the camera
// emulator: cameras opened and started through the device object (channel
// registers, stream sockets connected to the camera, receive threads,
// assembly, per-part delivery to a callback that reads each part), the
// emulator in a child process of its own so its CPU is not counted.  The
// figures are the receive threads' own CPU clocks.
//
//   build/default/bench/device_stream_bench [seconds per window, default 4]
//
// Each phase runs twice in the same run: with the receive threads waking for
// every datagram (the baseline, gather 0) and with them gathering a busy
// socket for 500 us between reads (the device's default):
//   1. one camera, 640 x 480 depth + amplitude at 30 fps;
//   2. one camera at 105 fps (123 MiB/s of 1472-byte datagrams);
//   3. four cameras on four addresses at 30 fps each, against phase 1.
// Reported: CPU time per datagram of the receive threads over the window,
// frames lost over the whole stream (sent by the emulator but not delivered
// complete) and those the device counted lost in the window, allocations per
// datagram.  Optional arguments: the gathering nap in microseconds (500) and
// one phase to run alone (0-2), for profiling.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "bench/bench_goal.h"
#include "bench/receive_figures.h"
#include "bench/stream_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqbench::EmulatorProcess;
using zqbench::SenderCounters;
using zqbench::ThreadIds;
using zqbench::TidCpuSeconds;
constexpr int kCameras = zqbench::kStreamCameras;
constexpr double kBudgetNs = 1500;  // receive CPU per 1472-byte datagram

// What the new-frame callback of one camera saw.
struct Delivered : zqbench::PartTally {
    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        static_cast<Delivered*>(owner)->Take(code, info);
    }
};

struct Figures {
    double cpu_ns_per_datagram = 0;
    double datagrams_per_second = 0;
    double mib_per_second = 0;
    uint64_t frames_sent = 0;
    uint64_t frames_complete = 0;
    uint64_t frames_counted_lost = 0;
    double allocations_per_datagram = 0;
    uint64_t allocations = 0;
    uint64_t datagrams = 0;
};

Figures Run(EmulatorProcess& emulator, int cameras, unsigned fps, unsigned gather_us, double seconds) {
    std::vector<std::unique_ptr<FQAPI::DeviceGige>> devices;
    std::vector<std::unique_ptr<Delivered>> delivered;
    std::vector<int> receive_threads;
    for (int i = 0; i < cameras; ++i) {
        delivered.push_back(std::make_unique<Delivered>());
        auto device = zqbench::OpenStreamCamera(emulator, i, fps, &Delivered::OnPart, delivered.back().get());
        device->set_stream_gather_us(gather_us);
        const std::set<int> before = ThreadIds();
        if (device->start_stream() != ZQ_SUCCESS) {
            std::fprintf(stderr, "cannot start camera %d\n", i);
            std::exit(1);
        }
        for (int tid : ThreadIds()) {
            if (before.count(tid) == 0) {
                receive_threads.push_back(tid);
            }
        }
        devices.push_back(std::move(device));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // warm-up: stores made, buffers sized

    auto cpu = [&] {
        double total = 0;
        for (int tid : receive_threads) {
            total += TidCpuSeconds(tid);
        }
        return total;
    };
    auto complete = [&] {
        uint64_t n = 0;
        for (auto& d : delivered) {
            n += d->complete.load();
        }
        return n;
    };
    auto counted_lost = [&] {
        uint64_t n = 0;
        for (auto& device : devices) {
            n += device->lost_frames(1) + device->lost_frames(2);
        }
        return n;
    };

    const SenderCounters s0 = SumSenderCounters(emulator.Counters(), cameras);
    const uint64_t l0 = counted_lost();
    const double c0 = cpu();
    const uint64_t a0 = zqbench::Allocations();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // First, before this thread's own reading of the counters allocates.
    const uint64_t a1 = zqbench::Allocations();
    const SenderCounters s1 = SumSenderCounters(emulator.Counters(), cameras);
    const double c1 = cpu();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // Frames lost over the whole stream: the cameras stop sending, what was
    // in flight arrives, and every frame set sent since the start must have
    // been delivered whole (both parts).
    for (auto& device : devices) {
        device->set_reg(0x10000000, 0, 1000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const SenderCounters whole = SumSenderCounters(emulator.Counters(), cameras);
    const uint64_t f1 = complete();
    const uint64_t l1 = counted_lost();
    Figures figures;
    const uint64_t datagrams = s1.datagrams - s0.datagrams;
    figures.cpu_ns_per_datagram = datagrams > 0 ? (c1 - c0) * 1e9 / static_cast<double>(datagrams) : 0;
    figures.datagrams_per_second = static_cast<double>(datagrams) / elapsed;
    figures.mib_per_second = static_cast<double>(s1.bytes - s0.bytes) / elapsed / (1 << 20);
    figures.frames_sent = 2 * whole.frame_sets;
    figures.frames_complete = f1;
    figures.frames_counted_lost = l1 - l0;
    figures.allocations_per_datagram =
        datagrams > 0 ? static_cast<double>(a1 - a0) / static_cast<double>(datagrams) : 0;
    figures.allocations = a1 - a0;
    figures.datagrams = datagrams;
    for (auto& device : devices) {
        device->stop_stream();
        device->close();
    }
    return figures;
}

void Print(const char* name, const Figures& f) {
    // A frame set the stop cut short is not counted as sent, though its
    // first part may have arrived whole: never below 0.
    const long long missing =
        std::max(0LL, static_cast<long long>(f.frames_sent) - static_cast<long long>(f.frames_complete));
    std::printf(
        "%-44s %8.0f ns/datagram  %8.0f datagrams/s  %6.1f MiB/s  frames sent %6llu complete %6llu "
        "(lost %lld, counted lost %llu)  allocations/datagram %.4f\n",
        name, f.cpu_ns_per_datagram, f.datagrams_per_second, f.mib_per_second,
        static_cast<unsigned long long>(f.frames_sent), static_cast<unsigned long long>(f.frames_complete), missing,
        static_cast<unsigned long long>(f.frames_counted_lost), f.allocations_per_datagram);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const unsigned gather_us = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 500;
    const int only_phase = argc > 3 ? std::atoi(argv[3]) : -1;  // for profiling one phase
    EmulatorProcess emulator;                                   // before any thread of the library
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");

    struct Phase {
        const char* name;
        int cameras;
        unsigned fps;
    };
    const Phase phases[] = {
        {"1 camera, 30 fps", 1, 30},
        {"1 camera, 105 fps (123 MiB/s)", 1, 105},
        {"4 cameras, 30 fps each", 4, 30},
    };
    Figures results[3][2];
    for (int p = 0; p < 3; ++p) {
        if (only_phase >= 0 && p != only_phase) {
            continue;
        }
        for (int mode = 0; mode < 2; ++mode) {
            const unsigned gather = mode == 0 ? 0 : gather_us;
            results[p][mode] = Run(emulator, phases[p].cameras, phases[p].fps, gather, seconds);
            const std::string name =
                std::string(phases[p].name) +
                (mode == 0 ? ", waking per datagram" : ", gathering " + std::to_string(gather_us) + " us");
            Print(name.c_str(), results[p][mode]);
        }
        std::printf("%-44s ratio gathering / waking: %.2f\n", phases[p].name,
                    results[p][1].cpu_ns_per_datagram / results[p][0].cpu_ns_per_datagram);
    }
    for (int mode = 0; mode < 2; ++mode) {
        std::printf("4 cameras / 1 camera at 30 fps, %s: %.2f\n", mode == 0 ? "waking per datagram" : "gathering",
                    results[2][mode].cpu_ns_per_datagram / results[0][mode].cpu_ns_per_datagram);
    }
    // The goals, for the device as it runs (gathering).
    bool met = true;
    for (int p = 0; p < 3; ++p) {
        if (only_phase >= 0 && p != only_phase) {
            continue;
        }
        const Figures& f = results[p][1];
        const std::string phase = phases[p].name;
        met &= zqbench::ReportGoal(phase + ": receive CPU per 1472-byte datagram / the 1500 ns budget",
                                   zqbench::Figures(f.cpu_ns_per_datagram, kBudgetNs, "ns"),
                                   f.cpu_ns_per_datagram / kBudgetNs, zqbench::Bound::kAtMost, 1.0);
        const double missing =
            std::max(0.0, static_cast<double>(f.frames_sent) - static_cast<double>(f.frames_complete));
        met &= zqbench::ReportGoal(
            phase + ": frames lost / sent",
            std::to_string(static_cast<long long>(missing)) + " of " + std::to_string(f.frames_sent),
            missing / std::max(1.0, static_cast<double>(f.frames_sent)), zqbench::Bound::kAtMost, 0.0);
        met &= zqbench::ReportGoal(phase + ": allocations per datagram",
                                   std::to_string(f.allocations) + " in " + std::to_string(f.datagrams),
                                   f.allocations_per_datagram, zqbench::Bound::kAtMost, 0.0);
    }
    if (only_phase < 0) {
        met &= zqbench::ReportGoal(
            "4 cameras / 1 camera at 30 fps, receive CPU per datagram",
            zqbench::Figures(results[2][1].cpu_ns_per_datagram, results[0][1].cpu_ns_per_datagram, "ns"),
            results[2][1].cpu_ns_per_datagram / results[0][1].cpu_ns_per_datagram, zqbench::Bound::kAtMost, 1.25);
    }
    return met ? 0 : 2;
}
