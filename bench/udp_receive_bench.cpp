// Datagrams per second and receive-thread CPU time per datagram through
// SocketUdp::StartSyncRecvCharMsg on loopback, against a bare recvfrom loop
// on an identical socket, in the same run; and the allocations made while
// datagrams flow.
//
//   build/default/bench/udp_receive_bench [seconds per flood window, default 0.5]
//
// Two measurements for each datagram size:
// - drain: the receive queue is filled first, then read empty; the time from
//   the first datagram to the last, per datagram, is the receive path's own
//   cost (no sender competes for the processor);
// - flood: sender threads flood the receiver with sendmmsg for a window after
//   a warm-up; datagrams per second and the receiving thread's CPU time per
//   datagram.
// Goals: the receive thread at least 0.9x the bare loop's datagrams per
// second in both, and no allocation per datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/common/logging.h"
#include "api/network/socket_udp.h"
#include "bench/bench_goal.h"
#include "bench/receive_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each sender is a thread with its own socket, so the receiver faces three independent sources at
// once.
constexpr int kSenders = 3;
// One round is a window for each receiver. At the default 0.5 s, one size takes at least 8 x 2 x
// (0.3 s warm-up + 0.5 s) = 12.8 s, so raising this lengthens the run quickly.
constexpr int kFloodRounds = 8;
constexpr unsigned kSendBatch = 32;

// Floods 127.0.0.1:port with datagrams of `size` bytes until stopped.
class Flood {
public:
    Flood(uint16_t port, size_t size) {
        for (int i = 0; i < kSenders; ++i) {
            threads_.emplace_back([this, port, size] { Run(port, size); });
        }
    }
    ~Flood() {
        // The flag has to be set before the joins, since each sender loops until it sees it. A
        // std::thread destroyed while still joinable would terminate the program.
        stop_.store(true);
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

private:
    void Run(uint16_t port, size_t size) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The socket is connected to the receiver once, so the batched messages need no address of
        // their own.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::vector<char> payload(size, 'd');
        // All 32 messages point at the one payload, which is only read while sending. The headers
        // below keep pointers into this vector, so it must not be resized once they are filled in.
        std::vector<iovec> parts(kSendBatch, iovec{payload.data(), size});
        std::vector<mmsghdr> messages(kSendBatch);
        for (unsigned i = 0; i < kSendBatch; ++i) {
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // The flag is looked at once per batch, so up to 32 more datagrams can go out after a
        // stop. Results of the sends are not counted: the figures come from what the receiver
        // sees.
        while (!stop_.load(std::memory_order_relaxed)) {
            ::sendmmsg(fd, messages.data(), kSendBatch, 0);
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A receiver set up as the streams set theirs up, aimed at 127.0.0.1.
void SetUp(SocketUdp& socket, int& port) {
    int remote = 9;
    // Port 0 asks the system for a free port. The callers send to whatever port holds afterwards,
    // so they depend on BindSock writing the chosen number back.
    port = 0;
    if (!socket.InitSock("127.0.0.1", remote, 1000) || !socket.BindSock("127.0.0.1", port)) {
        std::fprintf(stderr, "cannot set up the receiving socket\n");
        // A failed set-up ends the program with 1, which keeps it apart from the 2 that main
        // returns for a missed goal.
        std::exit(1);
    }
}

struct Figures {
    double per_second = 0;
    double cpu_ns = 0;  // receive thread, per datagram
    uint64_t allocations = 0;
    uint64_t datagrams = 0;
};

// Shared between the receiving thread, which writes it, and the measuring thread, which samples it
// while datagrams keep arriving; hence the atomics. The plain thread field is written before
// have_thread is set and read only after have_thread is seen true, and that order is what makes
// reading it valid.
struct Counter {
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> have_thread{false};
    pthread_t thread{};

    // Needs at least one byte, as data[0] is read.
    void Count(const char* data, int len) {
        // Touch the data as a packet handler would.
        bytes.fetch_add(static_cast<uint64_t>(static_cast<unsigned char>(data[0]) + len), std::memory_order_relaxed);
        // Relaxed order is enough, because the counters are plain tallies and no other data is
        // published through them.
        datagrams.fetch_add(1, std::memory_order_relaxed);
    }
};

// Takes the counters at both ends of a window and works on the differences, so whatever happened
// during start-up and warm-up drops out. The receiving thread must still be running when this
// returns, since its CPU clock is read at the end; both callers stop it only afterwards.
Figures Measure(Counter& counter, double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
    // Without the thread's identity there is no CPU clock to read, so the window cannot open
    // before the receiver has announced itself.
    while (!counter.have_thread.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint64_t count0 = counter.datagrams.load();
    const uint64_t alloc0 = zqbench::Allocations();
    const double cpu0 = zqbench::ThreadCpuSeconds(counter.thread);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t count1 = counter.datagrams.load();
    const uint64_t alloc1 = zqbench::Allocations();
    const double cpu1 = zqbench::ThreadCpuSeconds(counter.thread);
    // Divides by the time that really passed, because sleep_for may sleep longer than asked.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Figures figures;
    figures.datagrams = count1 - count0;
    figures.per_second = static_cast<double>(figures.datagrams) / wall;
    // For example, 0.25 s of CPU time over 500000 datagrams is 500 ns each. A window without
    // datagrams reports 0 instead of dividing by zero.
    figures.cpu_ns = figures.datagrams == 0 ? 0 : (cpu1 - cpu0) * 1e9 / static_cast<double>(figures.datagrams);
    figures.allocations = alloc1 - alloc0;
    return figures;
}

Figures ThroughReceiveThread(size_t size, double seconds) {
    SocketUdp socket;
    int port = 0;
    SetUp(socket, port);
    Counter counter;
    socket.StartSyncRecvCharMsg(
        [&counter](const char*, const char* data, int& len, SocketUdp*, void*) {
            if (data != nullptr) {
                counter.Count(data, len);
            }
            // Only the receiving thread can name itself, so it does so from inside the callback,
            // once. An idle call with null data serves as well as a datagram. The relaxed check
            // suffices because this same thread is the only writer.
            if (!counter.have_thread.load(std::memory_order_relaxed)) {
                counter.thread = pthread_self();
                counter.have_thread.store(true);
            }
            return false;
        },
        nullptr, 50);
    Figures figures;
    {
        // The inner scope ends the flood, with its senders joined, before the socket is closed
        // below.
        Flood flood(static_cast<uint16_t>(port), size);
        figures = Measure(counter, seconds);
    }
    socket.CloseSock();
    return figures;
}

Figures ThroughBareLoop(size_t size, double seconds) {
    SocketUdp socket;  // the identical socket; read by a plain blocking loop
    int port = 0;
    SetUp(socket, port);
    // The socket comes non-blocking from its set-up. Clearing that one flag and keeping the others
    // lets the reader sleep in recvfrom instead of spinning, which would inflate its CPU time per
    // datagram.
    const int fd = socket.handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Counter counter;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        counter.thread = pthread_self();
        counter.have_thread.store(true);
        // Larger than the biggest datagram measured (8972 bytes), so none is cut short; allocated
        // once, outside the loop.
        std::vector<char> buffer(9000);
        while (!stop.load(std::memory_order_relaxed)) {
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n > 0) {
                counter.Count(buffer.data(), static_cast<int>(n));
            }
        }
    });
    Figures figures;
    {
        Flood flood(static_cast<uint16_t>(port), size);
        figures = Measure(counter, seconds);
        // Set while the senders are still running, so that a datagram normally wakes the reader
        // soon and it sees the flag.
        stop.store(true);
    }
    reader.join();  // the receive time-out (1 s) bounds the last recvfrom
    return figures;
}

// --- drain ------------------------------------------------------------------

constexpr int kDrainRounds = 60;

// Sends `count` datagrams of `size` bytes to 127.0.0.1:port; the receive
// queue keeps what fits.
void Fill(uint16_t port, size_t size, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<char> payload(size, 'd');
    // Nothing reads the socket meanwhile, so datagrams beyond the queue's room are lost. The drain
    // figures therefore use the number received, not this count.
    for (int i = 0; i < count; ++i) {
        ::sendto(fd, payload.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

// Fewer of the large ones: 1500 x 8972 is about 13.5 MB of payload and 6000 x 1472 about 8.8 MB.
int FillCount(size_t size) { return size > 2000 ? 1500 : 6000; }

// One queue read empty: nanoseconds per datagram from the first to the last.
struct DrainRound {
    double ns_per_datagram = 0;
    uint64_t datagrams = 0;
    uint64_t allocations = 0;
};

// Every datagram is timed and its first byte read, by both receivers alike.
struct DrainClock {
    uint64_t count = 0;
    unsigned sink = 0;
    Clock::time_point first, last;

    void Tick(const char* data) {
        last = Clock::now();
        // The first datagram only starts the clock, which leaves the receiver's start-up out of
        // the time.
        if (count++ == 0) {
            first = last;
        }
        sink += static_cast<unsigned char>(data[0]);
    }
    DrainRound Result(uint64_t allocations) const {
        DrainRound round;
        round.datagrams = count;
        round.allocations = allocations;
        // The span between first and last holds one interval fewer than there are datagrams: 6000
        // datagrams make 5999 intervals. With none or one there is no interval and the time stays
        // 0.
        if (count > 1) {
            round.ns_per_datagram =
                std::chrono::duration<double, std::nano>(last - first).count() / static_cast<double>(count - 1);
        }
        return round;
    }
};

// The queue is filled before the receive thread starts, so the thread finds its work waiting. The
// allocation count begins before that start and so includes what starting the thread allocates.
DrainRound DrainThread(size_t size) {
    SocketUdp socket;
    int port = 0;
    SetUp(socket, port);
    Fill(static_cast<uint16_t>(port), size, FillCount(size));
    DrainClock clock;
    std::promise<void> drained;
    // Idle calls can repeat, and a second set_value on the same promise would throw.
    bool done = false;
    const uint64_t alloc0 = zqbench::Allocations();
    socket.StartSyncRecvCharMsg(
        [&](const char*, const char* data, int&, SocketUdp*, void*) {
            if (data != nullptr) {
                clock.Tick(data);
            } else if (clock.count > 0 && !done) {
                done = true;  // the first idle call: the queue is empty
                drained.set_value();
            }
            return false;
        },
        nullptr, 20);
    // Waiting on the promise also makes the receive thread's writes to the clock visible here.
    drained.get_future().wait();
    const uint64_t allocations = zqbench::Allocations() - alloc0;
    socket.CloseSock();
    return clock.Result(allocations);
}

DrainRound DrainBare(size_t size) {
    SocketUdp socket;
    int port = 0;
    SetUp(socket, port);
    Fill(static_cast<uint16_t>(port), size, FillCount(size));
    DrainClock clock;
    uint64_t allocations = 0;
    std::thread reader([&] {
        std::vector<char> buffer(9000);
        // Taken after the buffer exists, so only the receive loop itself is counted.
        const uint64_t alloc0 = zqbench::Allocations();
        for (;;) {
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const ssize_t n = ::recvfrom(socket.handle(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n <= 0) {
                break;  // the identical socket is non-blocking: the queue is empty
            }
            clock.Tick(buffer.data());
        }
        allocations = zqbench::Allocations() - alloc0;
    });
    reader.join();
    return clock.Result(allocations);
}

// Takes a copy because it sorts. For an even number of values it answers the upper of the middle
// two: of 60 rounds, the 31st smallest.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

constexpr double kGoal = 0.9;

int main(int argc, char** argv) {
    // Sets the flood windows only; a drain round ends when its queue is empty.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    bool met = true;
    // Logging is switched off so that writing log lines does not weigh on the timings.
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    std::printf("drain: a full receive queue read empty, median of %d rounds\n", kDrainRounds);
    std::printf("%-6s %-16s %14s %14s\n", "bytes", "receiver", "ns/datagram", "datagrams/s");
    for (const size_t size : {size_t{1472}, size_t{8972}}) {
        // Alternate the two receivers so that changes in the machine's load hit both alike.
        std::vector<double> thread_ns, bare_ns, ratios;
        uint64_t datagrams = 0, allocations = 0;
        for (int round = 0; round < kDrainRounds; ++round) {
            const DrainRound thread = DrainThread(size);
            const DrainRound bare = DrainBare(size);
            thread_ns.push_back(thread.ns_per_datagram);
            bare_ns.push_back(bare.ns_per_datagram);
            // Time per datagram is the inverse of the rate, so bare over thread gives the ratio of
            // rates: 950 ns bare against 1000 ns through the thread is 0.95, above the 0.9 goal.
            // The floor of 1 ns avoids dividing by zero when a round timed nothing.
            ratios.push_back(bare.ns_per_datagram / std::max(thread.ns_per_datagram, 1.0));
            datagrams += thread.datagrams;
            allocations += thread.allocations;
        }
        std::printf("%-6zu %-16s %14.0f %14.0f   (%llu datagrams, %.1f allocations per run)\n", size, "receive thread",
                    Median(thread_ns), 1e9 / Median(thread_ns), static_cast<unsigned long long>(datagrams),
                    static_cast<double>(allocations) / kDrainRounds);
        std::printf("%-6zu %-16s %14.0f %14.0f\n", size, "bare recvfrom", Median(bare_ns), 1e9 / Median(bare_ns));
        std::printf("%-6zu ratio receive thread / bare (datagrams per second): median of rounds %.2f\n", size,
                    Median(ratios));
        // The goal is judged on the median of the per-round ratios, each from two neighbouring
        // runs, not on the ratio of the two medians printed beside it. A miss is remembered in met
        // and the remaining measurements still run.
        met &= zqbench::ReportGoal(std::to_string(size) + "-byte datagrams, drain: receive thread / bare recvfrom",
                                   zqbench::Figures(1e9 / Median(thread_ns), 1e9 / Median(bare_ns), "dgram/s"),
                                   Median(ratios), zqbench::Bound::kAtLeast, kGoal);
    }
    std::printf("\nflood: %d sender threads, %d alternating pairs of %.1f s windows, medians\n", kSenders, kFloodRounds,
                seconds);
    std::printf("%-6s %-16s %14s %14s %12s\n", "bytes", "receiver", "datagrams/s", "cpu ns/dgram", "allocations");
    for (const size_t size : {size_t{1472}, size_t{8972}}) {
        std::vector<double> thread_rate, bare_rate, thread_cpu, bare_cpu, rate_ratios, cpu_ratios;
        uint64_t thread_allocations = 0, bare_allocations = 0, thread_datagrams = 0;
        for (int round = 0; round < kFloodRounds; ++round) {
            const Figures thread = ThroughReceiveThread(size, seconds);
            const Figures bare = ThroughBareLoop(size, seconds);
            thread_rate.push_back(thread.per_second);
            bare_rate.push_back(bare.per_second);
            thread_cpu.push_back(thread.cpu_ns);
            bare_cpu.push_back(bare.cpu_ns);
            rate_ratios.push_back(thread.per_second / std::max(bare.per_second, 1.0));
            // Turned round against the rate ratio above, so that in both a value over 1 favours
            // the receive thread.
            cpu_ratios.push_back(bare.cpu_ns / std::max(thread.cpu_ns, 1.0));
            thread_allocations += thread.allocations;
            thread_datagrams += thread.datagrams;
            bare_allocations += bare.allocations;
        }
        std::printf("%-6zu %-16s %14.0f %14.0f %12llu\n", size, "receive thread", Median(thread_rate),
                    Median(thread_cpu), static_cast<unsigned long long>(thread_allocations));
        std::printf("%-6zu %-16s %14.0f %14.0f %12llu\n", size, "bare recvfrom", Median(bare_rate), Median(bare_cpu),
                    static_cast<unsigned long long>(bare_allocations));
        std::printf("%-6zu ratio receive thread / bare: datagrams/s %.2f, cpu per datagram %.2f (bare / thread)\n",
                    size, Median(rate_ratios), Median(cpu_ratios));
        met &= zqbench::ReportGoal(std::to_string(size) + "-byte datagrams, flood: receive thread / bare recvfrom",
                                   zqbench::Figures(Median(thread_rate), Median(bare_rate), "dgram/s"),
                                   Median(rate_ratios), zqbench::Bound::kAtLeast, kGoal);
        // Totals over all rounds with a limit of 0, so a single allocation inside any window is
        // already above it.
        met &= zqbench::ReportGoal(
            std::to_string(size) + "-byte datagrams, flood: allocations per datagram",
            std::to_string(thread_allocations) + " in " + std::to_string(thread_datagrams),
            static_cast<double>(thread_allocations) / static_cast<double>(std::max<uint64_t>(thread_datagrams, 1)),
            zqbench::Bound::kAtMost, 0.0);
    }
    return met ? 0 : 2;
}
