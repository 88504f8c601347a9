// A register read round trip through FQAPI::DeviceGige (get_reg: build the
// READREG request, send, wait, check the acknowledgement, convert) against
// the camera emulator on loopback, beside a bare exchange of the same 12
// bytes on the same control socket (send, poll, receive, compare the id) in
// the same run; both are answered by the same emulated camera, so the ratio
// is what the channel adds.  Rounds alternate which goes first.
//   gvcp_bench [requests per round] [rounds]      (defaults: 250, 81)
// Prints the median time per exchange of each, the ratio channel / bare for
// both resend modes (goal: at most 1.25), and the heap allocations a
// register read makes on its thread (goal: none).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "api/gige/device_gige.h"
#include "bench/bench_goal.h"
#include "emulator/emulator.h"

namespace {

thread_local uint64_t t_allocations = 0;

}  // namespace

// Counts every allocation of the calling thread.
void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRegister = 0x10002038;  // TEMPERATURE_REG
constexpr double kGoal = 1.25;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The emulator with one camera on a random 127.x.y.2 (a taken range is given
// up for another); the library binds .3 of the same range.
std::unique_ptr<zqemu::Emulator> StartCamera(uint32_t* base) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 8; ++attempt) {
        *base = (127u << 24) | ((64 + random() % 180) << 16) | ((random() % 256) << 8) | 1u;
        auto emulator = std::make_unique<zqemu::Emulator>();
        zqemu::Identity identity;
        identity.ip = *base + 1;
        identity.mac = zqemu::NumberToMac(0x02AB00000011ull);
        zqemu::CameraModel& camera = emulator->AddCamera(identity);
        camera.WriteRegister(kRegister, 3200);
        try {
            emulator->Start();
            return emulator;
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

// The same READREG by hand on the control socket: send, then wait for the
// acknowledgement with this id.
bool BareExchange(int fd, uint16_t id) {
    const uint8_t request[12] = {
        0x42, 0x01, 0x00, 0x80, 0x00, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
        0x10, 0x00, 0x20, 0x38};
    if (::send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    uint8_t reply[1472];
    for (;;) {
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, 2000) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (got >= 12 && ((reply[6] << 8) | reply[7]) == id) {
            return true;
        }
    }
}

struct Figures {
    double bare_us;
    double channel_us;
    uint64_t allocations;  // over every measured read
    uint64_t reads;
};

Figures Measure(FQAPI::DeviceGige& device, int requests, int rounds) {
    const int fd = device.control_handle();
    uint16_t id = 0x8000;
    std::vector<double> bare;
    std::vector<double> channel;
    uint64_t allocations = 0;
    uint64_t reads = 0;
    auto run_bare = [&] {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < requests; ++i) {
            if (!BareExchange(fd, ++id == 0 ? ++id : id)) {
                std::fprintf(stderr, "bare exchange failed\n");
                std::exit(1);
            }
        }
        bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests);
    };
    auto run_channel = [&] {
        unsigned int value = 0;
        const uint64_t before = t_allocations;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < requests; ++i) {
            if (!device.get_reg<unsigned int>(kRegister, value, 2000) || value != 3200) {
                std::fprintf(stderr, "get_reg failed\n");
                std::exit(1);
            }
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests;
        allocations += t_allocations - before;  // before the list below grows
        channel.push_back(us);
        reads += static_cast<uint64_t>(requests);
    };
    run_bare();  // warm-up
    run_channel();
    bare.clear();
    channel.clear();
    allocations = 0;
    reads = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            run_bare();
            run_channel();
        } else {
            run_channel();
            run_bare();
        }
    }
    return {Median(bare), Median(channel), allocations, reads};
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 250;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 81;
    uint32_t base = 0;
    std::unique_ptr<zqemu::Emulator> emulator = StartCamera(&base);
    if (!emulator) {
        std::fprintf(stderr, "no free loopback address for the emulator\n");
        return 1;
    }
    const std::string camera = zqemu::FormatIpv4(base + 1);
    const std::string host = zqemu::FormatIpv4(base + 2);
    std::printf("READREG round trips on loopback (%s -> %s), %d per round, median of %d rounds\n", host.c_str(),
                camera.c_str(), requests, rounds);
    std::printf("%-10s %12s %12s %8s %12s %8s\n", "mode", "bare us", "get_reg us", "ratio", "allocations", "reads");
    bool within = true;
    for (bool retry : {false, true}) {
        FQAPI::DeviceGige device(ZQ_DEVICE_K5);
        if (!device.connect_control(camera, host)) {
            std::fprintf(stderr, "cannot connect the control socket\n");
            return 1;
        }
        device.set_request_resend(retry);
        const Figures figures = Measure(device, requests, rounds);
        const double ratio = figures.channel_us / figures.bare_us;
        std::printf("%-10s %12.2f %12.2f %8.3f %12llu %8llu\n", retry ? "retry" : "one-wait", figures.bare_us,
                    figures.channel_us, ratio, static_cast<unsigned long long>(figures.allocations),
                    static_cast<unsigned long long>(figures.reads));
        const std::string mode = retry ? "retry" : "one-wait";
        within &= zqbench::ReportGoal("register read, " + mode + ": DeviceGige / bare exchange",
                                      zqbench::Figures(figures.channel_us, figures.bare_us, "us"), ratio,
                                      zqbench::Bound::kAtMost, kGoal);
        within &= zqbench::ReportGoal("register read, " + mode + ": allocations per read",
                                      std::to_string(figures.allocations) + " in " + std::to_string(figures.reads),
                                      static_cast<double>(figures.allocations) / static_cast<double>(figures.reads),
                                      zqbench::Bound::kAtMost, 0.0);
    }
    emulator->Stop();
    return within ? 0 : 2;
}
