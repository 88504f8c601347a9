// What the stream benchmarks share: the camera emulator in a child process
// of its own (so its CPU is not counted), forked before the library starts a
// thread, and the CPU clocks of the library's threads.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/gige/device_gige.h"
#include "bench/receive_figures.h"
#include "emulator/camera_profiles.h"
#include "emulator/emulator.h"
#include "emulator/front_gvsp.h"

namespace zqbench {

constexpr int kStreamCameras = 4;
constexpr uint64_t kStreamMac = 0x025A51B00000ull;

// The process's thread ids.
inline std::set<int> ThreadIds() {
    std::set<int> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::atoi(entry->d_name));
            }
        }
        closedir(tasks);
    }
    return ids;
}

// CPU seconds of a thread of this process by its id (the kernel's
// per-thread CPU clock, as pthread_getcpuclockid makes it).
inline double TidCpuSeconds(int tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Pins this process to the CPUs of `list` ("4", "4,6", "4-5"); a null or
// empty list leaves it where it is.  A benchmark script sets
// ZQ_BENCH_SENDER_CPUS so the emulator's sender (and the kernel's receive
// work it carries on loopback) stays off the cores it gave the receiver.
inline void PinToCpus(const char* list) {
    if (list == nullptr || *list == '\0') {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const char* at = list;
    while (*at != '\0') {
        char* end = nullptr;
        const long first = std::strtol(at, &end, 10);
        long last = first;
        if (end == at) {
            break;
        }
        if (*end == '-') {
            at = end + 1;
            last = std::strtol(at, &end, 10);
        }
        for (long cpu = first; cpu <= last && cpu >= 0 && cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(static_cast<int>(cpu), &set);
        }
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at != '\0') {
            break;
        }
    }
    if (CPU_COUNT(&set) == 0 || sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "cannot pin the emulator to CPUs %s\n", list);
    }
}

struct SenderCounters {
    uint64_t frame_sets = 0;
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
};

// The first `cameras` cameras' counters added up.
inline SenderCounters SumSenderCounters(const std::vector<SenderCounters>& counters, int cameras) {
    SenderCounters total;
    for (int i = 0; i < cameras; ++i) {
        total.frame_sets += counters[static_cast<size_t>(i)].frame_sets;
        total.datagrams += counters[static_cast<size_t>(i)].datagrams;
        total.bytes += counters[static_cast<size_t>(i)].bytes;
    }
    return total;
}

// The emulator in a child process, forked before the library starts any
// thread: `cameras` (default four) cameras of the generic profile with two stream channels,
// 640 x 480 depth and amplitude, no colour, each frame sent at about
// gigabit line rate; the last `colour_cameras` of them send 640 x 480
// uncompressed colour (YUV 4:2:2) besides, on a third channel.  On "c" it
// writes every camera's sender counters; it ends at "q" or when its pipe
// closes.
class EmulatorProcess {
public:
    explicit EmulatorProcess(int cameras = kStreamCameras, int colour_cameras = 0) : cameras_(cameras) {
        std::random_device seed;
        std::mt19937 random(seed());
        base_ = (127u << 24) | (std::uniform_int_distribution<uint32_t>(64, 250)(random) << 16) |
                (std::uniform_int_distribution<uint32_t>(0, 255)(random) << 8);
        const uint32_t base = base_;
        const zqbench::ChildPipes pipes = zqbench::ForkChild([base, cameras, colour_cameras](int in, int out) {
            PinToCpus(std::getenv("ZQ_BENCH_SENDER_CPUS"));
            return RunChild(base, cameras, cameras - colour_cameras, in, out);
        });
        pid_ = pipes.pid;
        to_ = pipes.to;
        from_ = pipes.from;
        char ready = 0;
        if (read(from_, &ready, 1) != 1 || ready != 'r') {
            std::fprintf(stderr, "the emulator did not start\n");
            std::exit(1);
        }
    }
    ~EmulatorProcess() {
        const char quit = 'q';
        if (write(to_, &quit, 1) != 1) {
            kill(pid_, SIGTERM);
        }
        waitpid(pid_, nullptr, 0);
        close(to_);
        close(from_);
    }

    std::string CameraIp(int i) const { return zqemu::FormatIpv4(base_ + 1 + static_cast<uint32_t>(i)); }
    std::string HostIp() const { return zqemu::FormatIpv4(base_ + 100); }

    std::vector<SenderCounters> Counters() {
        const char ask = 'c';
        std::vector<SenderCounters> counters(static_cast<size_t>(cameras_));
        if (write(to_, &ask, 1) != 1) {
            return counters;
        }
        zqbench::ReadFull(from_, counters.data(), counters.size() * sizeof(SenderCounters));
        return counters;
    }

private:
    static int RunChild(uint32_t base, int cameras, int first_colour, int in, int out) {
        zqemu::Emulator emulator;
        for (int i = 0; i < cameras; ++i) {
            zqemu::Identity id;
            id.family = zqemu::Family::kGvcp;
            id.ip = base + 1 + static_cast<uint32_t>(i);
            id.mac = zqemu::NumberToMac(kStreamMac + static_cast<uint64_t>(i));
            id.serial_number = "SNBENCH" + std::to_string(i);
            zqemu::ApplyProfileIdentity(zqemu::Profile::kGeneric, id);
            // Each frame goes out at about gigabit line rate, as a camera
            // sends it, whatever the frame rate.
            zqemu::Knobs knobs;
            knobs.stream.shape.rate_bytes_per_second = 135e6;
            zqemu::CameraModel& camera = emulator.AddCamera(id, knobs);
            zqemu::ApplyProfile(zqemu::Profile::kGeneric, camera);
            camera.WriteRegister(0x0904, 2);        // amplitude on channel 0, depth on 1
            camera.WriteRegister(0x10000028, 0);    // no colour
            camera.WriteRegister(0x10002004, 640);  // 3D size
            camera.WriteRegister(0x10002008, 480);
            if (i >= first_colour) {
                camera.WriteRegister(0x0904, 3);        // colour on channel 2
                camera.WriteRegister(0x10000028, 1);    // colour
                camera.WriteRegister(0x10000058, 0);    // uncompressed
                camera.WriteRegister(0x10001004, 640);  // 2D size
                camera.WriteRegister(0x10001008, 480);
            }
        }
        try {
            emulator.Start();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "emulator: %s\n", error.what());
            return 1;
        }
        const char ready = 'r';
        if (write(out, &ready, 1) != 1) {
            return 1;
        }
        char command = 0;
        while (read(in, &command, 1) == 1 && command != 'q') {
            std::vector<SenderCounters> counters(static_cast<size_t>(cameras));
            for (int i = 0; i < cameras; ++i) {
                if (zqemu::FrontGvsp* sender = emulator.StreamSender(static_cast<size_t>(i))) {
                    const zqemu::GvspCounters c = sender->Counters();
                    counters[static_cast<size_t>(i)] = {c.frame_sets, c.datagrams, c.bytes};
                }
            }
            const size_t want = counters.size() * sizeof(SenderCounters);
            if (write(out, counters.data(), want) != static_cast<ssize_t>(want)) {
                return 1;
            }
        }
        emulator.Stop();
        return 0;
    }

    int cameras_ = kStreamCameras;
    uint32_t base_ = 0;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// The name a thread of this process gave itself.
inline std::string ThreadName(int tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Camera `index` of the emulator opened by a DeviceGige at `fps`, each part
// to `callback`; the program ends when it cannot be opened.
inline std::unique_ptr<FQAPI::DeviceGige> OpenStreamCamera(EmulatorProcess& emulator, int index, unsigned fps,
                                                           FQAPI::NewFrameFunc callback, void* owner) {
    auto device = std::make_unique<FQAPI::DeviceGige>(ZQ_DEVICE_K5);
    int port = -1;
    if (device->open(emulator.CameraIp(index), port, emulator.HostIp()) != ZQ_SUCCESS) {
        std::fprintf(stderr, "cannot open camera %d\n", index);
        std::exit(1);
    }
    device->enabled_capability(ZQ_INT_TOF_FPS, fps);
    device->set_new_frame_callback(callback, owner);
    return device;
}

}  // namespace zqbench
