// The stream receive path under the camera emulator's GVSP streams: stream
// sockets (SocketUdp and its receive thread, connected to the camera, as the
// device binds them: amplitude on channel 0, depth on channel 1), each
// feeding one GvspAssembly, frames delivered per part to a callback that
// reads them.  The emulator runs in a child process of its own, so its CPU
// is not counted; the figures are the receive threads' own CPU clocks.
//
//   build/default/bench/gvsp_receive_bench [seconds per window, default 4]
//
// Phases, each beside its baseline in the same run:
//   1. one camera, 640 x 480 depth + amplitude at 30 fps;
//   2. one camera at 105 fps (123 MiB/s of 1472-byte datagrams), against the
//      same stream read by receive threads whose callback only counts;
//   3. four cameras on four addresses at 30 fps each, against phase 1;
//   4. the sender alone, unpaced: what one sender thread puts out.
// Reported: CPU time per datagram of the receive threads, frames lost (sent
// by the emulator but not delivered complete), allocations per datagram.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/common/logging.h"
#include "api/gige/gvsp_assembly.h"
#include "api/network/socket_udp.h"
#include "bench/receive_figures.h"
#include "emulator/front_gvsp.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqemu::GvspKind;

// One stream socket: its receive thread, its assembly, its counters.
struct alignas(64) Stream {
    std::unique_ptr<SocketUdp> socket;
    std::unique_ptr<FQAPI::GvspAssembly> assembly;
    std::atomic<uint64_t> datagrams{0};
    std::atomic<bool> have_thread{false};
    pthread_t thread{};
};

// The host side of one camera.
class Host {
public:
    Host(uint32_t camera_ip, bool assemble) : camera_ip_(camera_ip), assemble_(assemble) {
        shared_.camera_tag = "camera_bench";
        shared_.callback_owner.store(this);
        shared_.callback.store(&Host::OnPart);
        shared_.frame_push.store(true);
    }
    ~Host() {
        for (auto& stream : streams_) {
            stream->socket->CloseSock();
        }
        streams_.clear();
    }

    // Binds the socket of `channel`; the emulator is told its port.
    bool Bind(zqemu::GvspStreamConfig& config, int channel) {
        auto stream = std::make_unique<Stream>();
        stream->socket = std::make_unique<SocketUdp>();
        int local_port = 0;
        int camera_port = zqemu::kGvspPort;
        if (!stream->socket->InitWithBindConn("127.0.0.1", zqemu::FormatIpv4(camera_ip_), local_port, camera_port,
                                              1000)) {
            return false;
        }
        config.channels[static_cast<size_t>(channel)] = {0x7F000001u, static_cast<uint16_t>(local_port), 1500};
        stream->assembly = std::make_unique<FQAPI::GvspAssembly>(shared_);
        streams_.push_back(std::move(stream));
        return true;
    }

    void StartReceiving() {
        for (auto& owned : streams_) {
            Stream* stream = owned.get();
            const bool assemble = assemble_;
            stream->socket->StartSyncRecvCharMsg(
                [stream, assemble](const char*, const char* data, int& len, SocketUdp*, void*) {
                    if (!stream->have_thread.load(std::memory_order_relaxed)) {
                        stream->thread = pthread_self();
                        stream->have_thread.store(true);
                    }
                    if (data == nullptr) {
                        return false;
                    }
                    if (assemble) {
                        stream->assembly->deal_gvsp_data(reinterpret_cast<const uint8_t*>(data), len);
                    }
                    stream->datagrams.store(stream->datagrams.load(std::memory_order_relaxed) + 1,
                                            std::memory_order_relaxed);
                    return false;
                },
                nullptr, 50);
        }
    }

    uint64_t Datagrams() const {
        uint64_t n = 0;
        for (const auto& stream : streams_) {
            n += stream->datagrams.load();
        }
        return n;
    }
    double CpuSeconds() const {
        double s = 0;
        for (const auto& stream : streams_) {
            if (stream->have_thread.load()) {
                s += zqbench::ThreadCpuSeconds(stream->thread);
            }
        }
        return s;
    }
    bool Threads() const {
        return std::all_of(streams_.begin(), streams_.end(), [](const auto& s) { return s->have_thread.load(); });
    }
    uint64_t Complete() const { return parts_.complete.load(); }
    uint64_t Lost() const { return parts_.lost.load(); }
    uint64_t Sink() const { return parts_.sink.load(); }

private:
    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        static_cast<Host*>(owner)->parts_.Take(code, info);
    }

    uint32_t camera_ip_;
    bool assemble_;
    FQAPI::GvspStreamShared shared_;
    std::vector<std::unique_ptr<Stream>> streams_;
    zqbench::PartTally parts_;
};

// The emulator in a child process: it starts its senders when told "g" on
// its pipe, stops them at "s", writes back every sender's counters and ends.
class EmulatorProcess {
public:
    explicit EmulatorProcess(const std::vector<zqemu::GvspStreamConfig>& configs) {
        const zqbench::ChildPipes pipes =
            zqbench::ForkChild([&](int in, int out) { return RunChild(configs, in, out); });
        pid_ = pipes.pid;
        to_ = pipes.to;
        from_ = pipes.from;
    }
    ~EmulatorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(to_);
        close(from_);
    }

    void Go() {
        const char go = 'g';
        if (write(to_, &go, 1) != 1) {
            std::perror("write");
        }
        char ready = 0;
        if (read(from_, &ready, 1) != 1 || ready != 'r') {
            std::fprintf(stderr, "the emulator did not start\n");
            std::exit(1);
        }
    }
    // Stops the senders; their counters, in the order of the configurations.
    std::vector<zqemu::GvspCounters> Stop(size_t count) {
        const char stop = 's';
        if (write(to_, &stop, 1) != 1) {
            std::perror("write");
        }
        std::vector<zqemu::GvspCounters> counters(count);
        zqbench::ReadFull(from_, counters.data(), count * sizeof(zqemu::GvspCounters));
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return counters;
    }

private:
    static int RunChild(const std::vector<zqemu::GvspStreamConfig>& configs, int in, int out) {
        std::vector<std::unique_ptr<zqemu::FrontGvsp>> senders;
        char command = 0;
        if (read(in, &command, 1) != 1) {
            return 1;
        }
        try {
            for (const auto& config : configs) {
                senders.push_back(std::make_unique<zqemu::FrontGvsp>(config));
                senders.back()->Start();
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "emulator: %s\n", error.what());
            return 1;
        }
        const char ready = 'r';
        if (write(out, &ready, 1) != 1) {
            return 1;
        }
        while (read(in, &command, 1) == 1 && command != 's') {
        }
        std::vector<zqemu::GvspCounters> counters;
        for (auto& sender : senders) {
            sender->Stop();
            counters.push_back(sender->Counters());
        }
        const size_t want = counters.size() * sizeof(zqemu::GvspCounters);
        return write(out, counters.data(), want) == static_cast<ssize_t>(want) ? 0 : 1;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

struct Figures {
    double cpu_ns_per_datagram = 0;
    double datagrams_per_second = 0;
    double mib_per_second = 0;  // datagram bytes the receivers read
    uint64_t datagrams = 0;
    uint64_t frames_sent = 0;
    uint64_t frames_complete = 0;
    uint64_t frames_reported_lost = 0;
    double allocations_per_datagram = 0;
    double sender_mib_per_second = 0;
};

uint32_t CameraBase() {
    std::random_device seed;
    std::mt19937 random(seed());
    return (127u << 24) | (std::uniform_int_distribution<uint32_t>(64, 250)(random) << 16) |
           (std::uniform_int_distribution<uint32_t>(0, 255)(random) << 8);
}

zqemu::GvspStreamConfig CameraConfig(uint32_t ip, double fps) {
    zqemu::GvspStreamConfig config;
    config.camera_ip = ip;
    config.kinds = {GvspKind::kDepth, GvspKind::kAmplitude};
    config.width = 640;
    config.height = 480;
    config.fps = fps;
    return config;
}

// `cameras` cameras at `fps`, measured over `seconds` after a warm-up.
Figures Run(int cameras, double fps, double seconds, bool assemble, double rate = 0) {
    const uint32_t base = CameraBase();
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<zqemu::GvspStreamConfig> configs;
    for (int i = 0; i < cameras; ++i) {
        const uint32_t ip = base + 1 + static_cast<uint32_t>(i);
        auto config = CameraConfig(ip, fps);
        config.rate_bytes_per_second = rate;
        hosts.push_back(std::make_unique<Host>(ip, assemble));
        if (!hosts.back()->Bind(config, 0) || !hosts.back()->Bind(config, 1)) {
            std::fprintf(stderr, "cannot bind the stream sockets\n");
            std::exit(1);
        }
        configs.push_back(config);
    }
    // Forked before any receive thread runs.
    EmulatorProcess emulator(configs);
    for (auto& host : hosts) {
        host->StartReceiving();
    }
    emulator.Go();
    const Clock::time_point begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // warm-up: stores made, buffers sized
    while (!std::all_of(hosts.begin(), hosts.end(), [](const auto& h) { return h->Threads(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto totals = [&](uint64_t& datagrams, double& cpu) {
        datagrams = 0;
        cpu = 0;
        for (auto& host : hosts) {
            datagrams += host->Datagrams();
            cpu += host->CpuSeconds();
        }
    };
    uint64_t d0 = 0, d1 = 0;
    double c0 = 0, c1 = 0;
    totals(d0, c0);
    const uint64_t a0 = zqbench::Allocations();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    totals(d1, c1);
    const uint64_t a1 = zqbench::Allocations();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double run = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::vector<zqemu::GvspCounters> sent = emulator.Stop(configs.size());
    // Let the receivers read what is still queued.
    uint64_t last = 0, now = 0;
    double ignored = 0;
    totals(now, ignored);
    do {
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        totals(now, ignored);
    } while (now != last);
    Figures f;
    f.datagrams = d1 - d0;
    f.cpu_ns_per_datagram = f.datagrams == 0 ? 0 : (c1 - c0) * 1e9 / static_cast<double>(f.datagrams);
    f.datagrams_per_second = static_cast<double>(f.datagrams) / wall;
    f.mib_per_second = f.datagrams_per_second * 1472.0 / (1 << 20);
    f.allocations_per_datagram = f.datagrams == 0 ? 0 : static_cast<double>(a1 - a0) / static_cast<double>(f.datagrams);
    uint64_t sender_bytes = 0;
    for (const auto& counters : sent) {
        f.frames_sent += counters.frame_sets * 2;
        sender_bytes += counters.bytes;
    }
    f.sender_mib_per_second = static_cast<double>(sender_bytes) / run / (1 << 20);
    for (auto& host : hosts) {
        f.frames_complete += host->Complete();
        f.frames_reported_lost += host->Lost();
    }
    return f;
}

void Print(const char* name, const Figures& f, bool frames = true) {
    std::printf("%-34s %9.0f ns/dgram %9.0f dgram/s %7.1f MiB/s %8.4f alloc/dgram", name, f.cpu_ns_per_datagram,
                f.datagrams_per_second, f.mib_per_second, f.allocations_per_datagram);
    if (frames) {
        std::printf("  frames sent %llu complete %llu lost %lld (reported %llu)",
                    static_cast<unsigned long long>(f.frames_sent), static_cast<unsigned long long>(f.frames_complete),
                    static_cast<long long>(f.frames_sent) - static_cast<long long>(f.frames_complete),
                    static_cast<unsigned long long>(f.frames_reported_lost));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// The assembly alone, no sockets: the datagrams of `frames` frame sets of
// one camera, built once by the emulator's writers, fed in a loop; against a
// memcpy of each datagram's body into a frame buffer at its place.
void AssemblyAlone(int frames) {
    auto config = CameraConfig(0x7F000001u, 30);
    config.channels[0] = {0x7F000001u, 1, 1500};
    config.channels[1] = {0x7F000001u, 2, 1500};
    std::vector<std::vector<uint8_t>> datagrams;
    for (int n = 1; n <= frames; ++n) {
        for (GvspKind kind : config.kinds) {
            const std::vector<uint8_t> bytes = zqemu::GvspPattern(kind, static_cast<uint32_t>(n), 640 * 480 * 2);
            std::vector<uint8_t> leader(20 + zqemu::kImageLeaderBodySize);
            zqemu::WriteGvspHeader(leader.data(), true, 0, zqemu::kGvspLeaderFormat, static_cast<uint64_t>(n), 0);
            zqemu::ImageLeaderFields fields;
            fields.image_type = zqemu::GvspImageType(kind);
            fields.width = 640;
            fields.height = 480;
            fields.frame_number = static_cast<uint32_t>(n);
            zqemu::WriteImageLeaderBody(leader.data() + 20, fields);
            datagrams.push_back(leader);
            uint32_t id = 1;
            for (size_t at = 0; at < bytes.size(); at += 1452, ++id) {
                const size_t len = std::min<size_t>(1452, bytes.size() - at);
                std::vector<uint8_t> d(20 + len);
                zqemu::WriteGvspHeader(d.data(), true, 0, zqemu::kGvspPayloadFormat, static_cast<uint64_t>(n), id);
                std::copy(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + len),
                          d.begin() + 20);
                datagrams.push_back(d);
            }
            std::vector<uint8_t> trailer(20 + zqemu::kTrailerBodySize);
            zqemu::WriteGvspHeader(trailer.data(), true, 0, zqemu::kGvspTrailerFormat, static_cast<uint64_t>(n), id);
            zqemu::WriteTrailerBody(trailer.data() + 20, 1);
            datagrams.push_back(trailer);
        }
    }
    FQAPI::GvspStreamShared shared;
    shared.camera_tag = "camera_bench";
    FQAPI::GvspAssembly assembly(shared);
    constexpr int kRounds = 20;
    for (const auto& d : datagrams) {  // warm-up: stores made
        assembly.deal_gvsp_data(d.data(), static_cast<int>(d.size()));
    }
    const uint64_t a0 = zqbench::Allocations();
    const Clock::time_point t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& d : datagrams) {
            assembly.deal_gvsp_data(d.data(), static_cast<int>(d.size()));
        }
    }
    const double assembly_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                               (static_cast<double>(datagrams.size()) * kRounds);
    const uint64_t allocations = zqbench::Allocations() - a0;
    // Baseline: the body of each datagram copied to its place in one of five buffers per kind.
    std::vector<std::vector<uint8_t>> buffers(10, std::vector<uint8_t>(640 * 480 * 2));
    const Clock::time_point t1 = Clock::now();
    size_t frame = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& d : datagrams) {
            const uint32_t id = (uint32_t{d[16]} << 24) | (uint32_t{d[17]} << 16) | (uint32_t{d[18]} << 8) | d[19];
            if ((d[4] & 0x0F) == zqemu::kGvspLeaderFormat) {
                frame = (frame + 1) % buffers.size();
            } else if ((d[4] & 0x0F) == zqemu::kGvspPayloadFormat) {
                std::memcpy(buffers[frame].data() + size_t{1452} * (id - 1), d.data() + 20, d.size() - 20);
            }
        }
    }
    const double copy_ns = std::chrono::duration<double, std::nano>(Clock::now() - t1).count() /
                           (static_cast<double>(datagrams.size()) * kRounds);
    std::printf(
        "%-34s %9.0f ns/dgram (plain copy to its place: %.0f ns, ratio %.2f), %llu allocations in %zu datagrams\n",
        "assembly alone, no sockets", assembly_ns, copy_ns, assembly_ns / std::max(copy_ns, 1.0),
        static_cast<unsigned long long>(allocations), datagrams.size() * kRounds);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    // Warnings and errors to standard output, as an application would see them; nothing to files.
    el::Configurations log;
    log.setToDefault();
    log.setGlobally(el::ConfigurationType::ToFile, "false");
    log.set(el::Level::Info, el::ConfigurationType::Enabled, "false");
    log.set(el::Level::Debug, el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(log);

    std::printf("GVSP receive path: 640 x 480 depth + amplitude, 1472-byte datagrams, %.1f s windows\n", seconds);
    AssemblyAlone(10);
    const Figures one = Run(1, 30, seconds, true);
    Print("1 camera 30 fps, assembly", one);

    const Figures fast = Run(1, 105, seconds, true);
    const Figures fast_bare = Run(1, 105, seconds, false);
    Print("1 camera 105 fps, assembly", fast);
    Print("1 camera 105 fps, receive only", fast_bare, false);
    std::printf("  sender: %.1f MiB/s; assembly / receive-only CPU per datagram: %.2f\n", fast.sender_mib_per_second,
                fast.cpu_ns_per_datagram / std::max(fast_bare.cpu_ns_per_datagram, 1.0));

    const Figures four = Run(4, 30, seconds, true);
    Print("4 cameras 30 fps, assembly", four);
    std::printf("  four cameras / one camera, CPU per datagram: %.2f (goal at most 1.25)\n",
                four.cpu_ns_per_datagram / std::max(one.cpu_ns_per_datagram, 1.0));

    // The sender alone: 400 frame sets a second asked, no pacing; the host
    // reads without assembling and may drop.
    const Figures flood = Run(1, 400, seconds, false, 1e12);
    std::printf("sender alone, one thread, unpaced: %.1f MiB/s of 1472-byte datagrams (goal at least 123)\n",
                flood.sender_mib_per_second);
    std::printf("goal: at most 1500 ns CPU per datagram, 0 frames lost, 0 allocations per datagram\n");
    return 0;
}
