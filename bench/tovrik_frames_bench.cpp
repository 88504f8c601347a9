// The second family's frames at 640 x 480: a new frame and its depth image
// fetched through InterfaceTovrik from the emulated camera on loopback,
// beside a bare client that sends the same commands and reads the same
// bytes on its own socket (with the channel's receive buffer) from the same
// camera, the two taking turns in the same run (goal: at most 1.1x); and the
// per-frame XYZ product beside a memcpy of the XYZ buffer (goal: at most
// 1.5x).  Plain program: prints microseconds (best of many), the ratios and
// their goals; exits 2 when a goal is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "api/tovrik/tovrik_frames.h"
#include "bench/bench_goal.h"
#include "bench/best_time.h"
#include "emulator/emulator.h"
#include "emulator/wire_second_tcp.h"

namespace {

volatile float g_sink;

// One second-family camera on a free 127.x.y.1.
std::unique_ptr<zqemu::Emulator> StartCamera(uint32_t& ip) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 8; ++attempt) {
        ip = (127u << 24) | ((64 + random() % 180) << 16) | ((random() % 256) << 8) | 1u;
        auto emulator = std::make_unique<zqemu::Emulator>();
        zqemu::Identity id;
        id.family = zqemu::Family::kSecond;
        id.ip = ip;
        id.mac = zqemu::NumberToMac(0x025a51000099);
        id.gateway = (ip & 0xFFFFFF00u) | 1;
        id.camera_id = "TR000000099";
        emulator->AddCamera(id);
        try {
            emulator->Start();
            return emulator;
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error("no free loopback range");
}

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

// The camera's side read by hand: one command, then exactly `size` bytes.
class BareClient {
public:
    // Connects until the camera greets with "0" (free): right after a close
    // it may still hold the previous connection and greet "1".
    explicit BareClient(uint32_t ip) : buffer_(kPixels * 4) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(8088);
            to.sin_addr.s_addr = htonl(ip);
            int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // The channel's receive buffer, as the interface sets it: a
            // default one lets the camera's sends and these reads overlap
            // differently, a few per cent either way.
            const int buffer = FQAPI::InterfaceTovrik::kReceiveBuffer;
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
            const timeval patience{5, 0};  // a camera that stops answering ends the run, not hangs it
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
            if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
                throw std::runtime_error("connect");
            }
            Receive(1);
            if (buffer_[0] == '0') {
                return;
            }
            close(fd_);
            usleep(10000);
        }
        throw std::runtime_error("the camera stayed busy");
    }
    ~BareClient() { close(fd_); }
    void Send(int code) {
        const auto bytes = zqemu::EncodeSecondCommand(code);
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("send");
        }
    }
    // Into a buffer sized once, as the interface's own: nothing cleared per read.
    void Receive(size_t size) {
        if (buffer_.size() < size) {
            buffer_.resize(size);
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t got = recv(fd_, buffer_.data() + done, size - done, 0);
            if (got <= 0) {
                throw std::runtime_error("recv");
            }
            done += static_cast<size_t>(got);
        }
    }

private:
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};

// The calling thread's CPU time in microseconds.
double ThreadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// One way's figures: the best time per fetch of the last round, and over
// all rounds the best time and the least CPU per fetch of the fetching thread.
struct Way {
    double round_us = 0;
    double best_us = 1e30;
    double cpu_us = 1e30;
};

constexpr int kRounds = 20;  // the two ways take turns on the camera
constexpr int kFetchesPerRound = 10;
constexpr double kFrameGoal = 1.1;  // new frame + depth through the interface, to the bare client
constexpr double kCloudGoal = 1.5;  // the XYZ product, to a memcpy of the XYZ buffer

// One round through the interface (opened again each round, as the camera
// holds one connection); false if it could not be opened.
bool InterfaceRound(const std::string& text, Way* way, double* cloud_us) {
    FQAPI::InterfaceTovrik device;
    std::string address = text;
    std::string local;
    int port = 8088;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
    bool opened = false;
    for (int attempt = 0; attempt < 200 && !opened; ++attempt) {
        opened = device.OpenDevice(address, port, type, local, false, 0) == ZQ_SUCCESS;
        if (!opened) {
            usleep(10000);  // the camera may still hold the bare client's connection
        }
    }
    if (!opened) {
        return false;
    }
    const double cpu = ThreadCpuUs();
    const double frame_us = zqbench::BestMicroseconds(kFetchesPerRound, [&] {
        void* depth = nullptr;
        if (device.SetCmd(ZQ_CMD_GET_NEW_FRAME) != ZQ_SUCCESS ||
            device.GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, &depth) != ZQ_SUCCESS || depth == nullptr) {
            throw std::runtime_error("fetch");
        }
        g_sink = static_cast<float*>(depth)[kPixels / 2];
    });
    way->cpu_us = std::min(way->cpu_us, (ThreadCpuUs() - cpu) / kFetchesPerRound);
    way->round_us = frame_us;
    way->best_us = std::min(way->best_us, frame_us);
    *cloud_us = std::min(*cloud_us, zqbench::BestMicroseconds(kFetchesPerRound / 4, [&] {
        void* xyz = nullptr;
        if (device.SetCmd(ZQ_CMD_GET_NEW_FRAME) != ZQ_SUCCESS ||
            device.GetPtrValue(ZQ_PTR_XYZ_DATA, &xyz) != ZQ_SUCCESS || xyz == nullptr) {
            throw std::runtime_error("cloud");
        }
        g_sink = static_cast<float*>(xyz)[kPixels];
    }));
    device.Close();
    return true;
}

void BareRound(uint32_t ip, Way* way) {
    BareClient bare(ip);
    const double cpu = ThreadCpuUs();
    const double best_us = zqbench::BestMicroseconds(kFetchesPerRound, [&] {
        bare.Send(ZQ_CMD_GET_NEW_FRAME);
        bare.Receive(1);
        bare.Send(ZQ_PTR_3D_DEPTH_DATA);
        bare.Receive(1);
        bare.Send(zqemu::kSecondNull);
        bare.Receive(kPixels * 4);
    });
    way->cpu_us = std::min(way->cpu_us, (ThreadCpuUs() - cpu) / kFetchesPerRound);
    way->round_us = best_us;
    way->best_us = std::min(way->best_us, best_us);
}

}  // namespace

int main() {
    // The interface logs every exchange at the information and warning
    // levels; as an application that keeps only errors, nothing else is
    // written (with the hierarchical flag, a level of Error would let both
    // through: they rank above it).
    el::Configurations log;
    log.setToDefault();
    log.setGlobally(el::ConfigurationType::ToFile, "false");
    for (const el::Level level : {el::Level::Info, el::Level::Warning, el::Level::Debug, el::Level::Trace}) {
        log.set(level, el::ConfigurationType::Enabled, "false");
    }
    el::Loggers::reconfigureAllLoggers(log);
    uint32_t ip = 0;
    auto emulator = StartCamera(ip);
    char text[INET_ADDRSTRLEN] = {};
    const in_addr raw{htonl(ip)};
    inet_ntop(AF_INET, &raw, text, sizeof(text));

    // The ratio of each pair of neighbouring rounds; their median is the
    // figure, as a burst of load on the shared machine moves single rounds.
    Way through;
    Way bare;
    double cloud_us = 1e30;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        if (!InterfaceRound(text, &through, &cloud_us)) {
            std::fprintf(stderr, "open failed\n");
            return 1;
        }
        BareRound(ip, &bare);
        ratios.push_back(through.round_us / bare.round_us);
    }
    std::sort(ratios.begin(), ratios.end());
    const double frame_ratio = ratios[ratios.size() / 2];
    const double interface_us = through.best_us;
    const double bare_us = bare.best_us;

    std::vector<float> depth(kPixels);
    std::vector<float> rays(2 * kPixels);
    std::vector<float> xyz(3 * kPixels);
    for (size_t i = 0; i < kPixels; ++i) {
        depth[i] = i % 7 == 0 ? 0.0f : 500.0f + static_cast<float>(i % 3000);
    }
    const float intrinsics[] = {420.5f, 421.0f, 321.3f, 238.7f};
    const double table_us = zqbench::BestMicroseconds(20, [&] {
        FQAPI::BuildTovrikRayTable(rays.data(), rays.size(), kWidth, kHeight, intrinsics);
        g_sink = rays[kPixels];
    });
    // The product and its baseline in turns, so both see the same load.
    const auto [copy_us, product_us] = zqbench::XyzProductBesideMemcpy(
        xyz, [&] { FQAPI::TovrikDepthToXyz(depth.data(), rays.data(), kPixels, xyz.data()); });

    std::printf("%d x %d, emulated camera on %s, best of %d rounds of %d\n", kWidth, kHeight, text, kRounds,
                kFetchesPerRound);
    std::printf("bare client: new frame + depth (1.2 MB):     %10.1f us (CPU of its thread %.1f us)\n", bare_us,
                bare.cpu_us);
    std::printf("InterfaceTovrik: new frame + depth:          %10.1f us (CPU of its thread %.1f us)\n", interface_us,
                through.cpu_us);
    std::printf("InterfaceTovrik: new frame + depth + XYZ:    %10.1f us\n", cloud_us);
    std::printf("BuildTovrikRayTable (once per size change):  %10.1f us\n", table_us);
    std::printf("memcpy of the XYZ buffer (3.7 MB):           %10.1f us\n", copy_us);
    std::printf("TovrikDepthToXyz (per frame):                %10.1f us\n", product_us);
    std::printf("median ratio of %d neighbouring rounds: %.2f (best times %.2f, CPU %.2f)\n", kRounds, frame_ratio,
                interface_us / bare_us, through.cpu_us / bare.cpu_us);
    bool met = zqbench::ReportGoal(
        "second family: new frame + depth, interface / bare client",
        "best " + zqbench::Figures(interface_us, bare_us, "us") + ", ratio the median of the rounds'", frame_ratio,
        zqbench::Bound::kAtMost, kFrameGoal);
    met &= zqbench::ReportGoal("second family: depth to XYZ / memcpy of the XYZ buffer",
                               zqbench::Figures(product_us, copy_us, "us"), product_us / copy_us,
                               zqbench::Bound::kAtMost, kCloudGoal);
    return met ? 0 : 2;
}
