// FQAPI::DeviceGige's two stream receive paths, the stream sockets' own
// receive threads and the packet ring, side by side in one run under the
// camera emulator (in a child process of its own, so its CPU is not
// counted).  The figure is the CPU of this process (every thread: receive,
// heartbeat, callbacks) per 1472-byte datagram the cameras sent in the
// window, with the frames lost over the whole stream.
//
//   build/default/bench/stream_scale_bench [seconds per window, default 4] [anchor fps, default 105] [anchor]
//
// With "anchor" only phase 3 runs; a fourth argument, "socket" or "ring",
// runs only that path (for a profile of one).
// Per path, in the same run:
//   1. one camera, 640 x 480 depth + amplitude at 30 fps (the baseline);
//   2. eight cameras on eight addresses at 30 fps each: goal at most 1.25x
//      phase 1 per datagram, 0 frames lost;
//   3. one camera at the anchor rate (105 fps: 123 MiB/s), the figure
//      bench/aravis_anchor.sh sets beside an open GigE Vision host's; on
//      the socket path also with every payload copied from the receive
//      buffer instead of read straight into its frame.
// Lines "anchor <path> <ns per datagram> <MiB/s> <lost>" are for that script.
// The ring path needs CAP_NET_RAW; without it its phases are skipped.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
using FQAPI::GvspReceivePath;
using zqbench::EmulatorProcess;
using zqbench::SenderCounters;
constexpr int kCameras = 8;
constexpr double kScaleGoal = 1.25;

struct Delivered : zqbench::PartTally {
    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        static_cast<Delivered*>(owner)->Take(code, info);
    }
};

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    bool ran = false;
    double ns_per_datagram = 0;
    double mib_per_second = 0;
    uint64_t frames_sent = 0;
    uint64_t frames_missing = 0;  // sent, not delivered whole
    double allocations_per_datagram = 0;
};

Figures Run(EmulatorProcess& emulator, GvspReceivePath path, int cameras, unsigned fps, double seconds,
            bool scatter = true) {
    std::vector<std::unique_ptr<FQAPI::DeviceGige>> devices;
    std::vector<std::unique_ptr<Delivered>> delivered;
    for (int i = 0; i < cameras; ++i) {
        delivered.push_back(std::make_unique<Delivered>());
        auto device = zqbench::OpenStreamCamera(emulator, i, fps, &Delivered::OnPart, delivered.back().get());
        device->set_stream_receive_path(path);
        device->set_stream_scatter(scatter);
        if (device->start_stream() != ZQ_SUCCESS) {
            std::fprintf(stderr, "cannot start camera %d on the %s path\n", i, FQAPI::GvspReceivePathName(path));
            std::exit(1);
        }
        devices.push_back(std::move(device));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // stores made, buffers sized

    const SenderCounters s0 = SumSenderCounters(emulator.Counters(), cameras);
    const double c0 = ProcessCpuSeconds();
    const uint64_t a0 = zqbench::Allocations();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t a1 = zqbench::Allocations();
    const double c1 = ProcessCpuSeconds();
    const SenderCounters s1 = SumSenderCounters(emulator.Counters(), cameras);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // Every frame set sent since the start must arrive whole (both parts):
    // the cameras stop, then the tally once every part of the sets sent
    // whole has been delivered or reported lost (or a deadline passed).
    for (auto& device : devices) {
        device->set_reg(0x10000000, 0, 1000);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    SenderCounters whole;
    uint64_t complete = 0;
    for (;;) {
        whole = SumSenderCounters(emulator.Counters(), cameras);
        complete = 0;
        uint64_t reported_lost = 0;
        for (auto& d : delivered) {
            complete += d->complete.load();
            reported_lost += d->lost.load();
        }
        if (complete + reported_lost >= 2 * whole.frame_sets || Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& device : devices) {
        device->stop_stream();
        device->close();
    }
    Figures figures;
    figures.ran = true;
    const uint64_t datagrams = s1.datagrams - s0.datagrams;
    figures.ns_per_datagram = datagrams > 0 ? (c1 - c0) * 1e9 / static_cast<double>(datagrams) : 0;
    figures.mib_per_second = static_cast<double>(s1.bytes - s0.bytes) / elapsed / (1 << 20);
    figures.frames_sent = 2 * whole.frame_sets;
    // A frame set the stop cut short may have one part whole: never below 0.
    figures.frames_missing = figures.frames_sent > complete ? figures.frames_sent - complete : 0;
    figures.allocations_per_datagram =
        datagrams > 0 ? static_cast<double>(a1 - a0) / static_cast<double>(datagrams) : 0;
    return figures;
}

void Print(const std::string& name, const Figures& f) {
    std::printf("%-40s %7.0f ns/datagram  %6.1f MiB/s  frames sent %6llu lost %llu  allocations/datagram %.4f\n",
                name.c_str(), f.ns_per_datagram, f.mib_per_second, static_cast<unsigned long long>(f.frames_sent),
                static_cast<unsigned long long>(f.frames_missing), f.allocations_per_datagram);
}

bool Goal(const std::string& what, double figure, double baseline, double goal) {
    const double ratio = baseline > 0 ? figure / baseline : 0;
    return zqbench::ReportGoal(what, zqbench::Figures(figure, baseline, "ns"), ratio, zqbench::Bound::kAtMost, goal) &&
           baseline > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const unsigned anchor_fps = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 105;
    const bool anchor_only = argc > 3 && std::string(argv[3]) == "anchor";
    const std::string only_path = argc > 4 ? argv[4] : "";
    EmulatorProcess emulator(kCameras);  // before any thread of the library
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");

    bool met = true;
    for (GvspReceivePath path : {GvspReceivePath::kSocket, GvspReceivePath::kRing}) {
        const std::string name = FQAPI::GvspReceivePathName(path);
        if (!only_path.empty() && only_path != name) {
            continue;
        }
        if (path == GvspReceivePath::kRing && !FQAPI::PacketRing::CanOpen()) {
            std::printf("%s: skipped, no packet socket for this process (CAP_NET_RAW)\n", name.c_str());
            continue;
        }
        const Figures anchor = Run(emulator, path, 1, anchor_fps, seconds);
        Print(name + ", 1 camera, " + std::to_string(anchor_fps) + " fps", anchor);
        if (path == GvspReceivePath::kSocket) {
            // The socket path copying every payload from its buffer, beside
            // it reading each expected one straight into its frame.
            const Figures copied = Run(emulator, path, 1, anchor_fps, seconds, false);
            Print(name + " copying, 1 camera, " + std::to_string(anchor_fps) + " fps", copied);
            std::printf("socket path, into the frame / copying: %.2fx\n",
                        copied.ns_per_datagram > 0 ? anchor.ns_per_datagram / copied.ns_per_datagram : 0);
        }
        std::printf("anchor %s %.1f %.1f %llu\n", name.c_str(), anchor.ns_per_datagram, anchor.mib_per_second,
                    static_cast<unsigned long long>(anchor.frames_missing));
        if (anchor_only) {
            met &= anchor.frames_missing == 0;
            continue;
        }
        const Figures one = Run(emulator, path, 1, 30, seconds);
        Print(name + ", 1 camera, 30 fps", one);
        const Figures eight = Run(emulator, path, kCameras, 30, seconds);
        Print(name + ", 8 cameras, 30 fps each", eight);
        met &= Goal(name + ": 8 cameras / 1 camera at 30 fps, CPU per datagram", eight.ns_per_datagram,
                    one.ns_per_datagram, kScaleGoal);
        const uint64_t lost = one.frames_missing + eight.frames_missing + anchor.frames_missing;
        char counts[96];
        std::snprintf(counts, sizeof counts, "%llu + %llu + %llu frames lost",
                      static_cast<unsigned long long>(one.frames_missing),
                      static_cast<unsigned long long>(eight.frames_missing),
                      static_cast<unsigned long long>(anchor.frames_missing));
        const bool lossless =
            zqbench::ReportGoal(name + ": frames lost at 1 and 8 cameras, 30 fps, and at the anchor rate", counts,
                                static_cast<double>(lost), zqbench::Bound::kAtMost, 0);
        met &= lossless;
    }
    return met ? 0 : 2;
}
