// The second family's frames at 640 x 480: a new frame and its depth image
// fetched through InterfaceTovrik from the emulated camera on loopback,
// beside a bare client that sends the same commands and reads the same
// bytes on its own socket from the same camera in the same run; and the
// per-frame XYZ product beside a memcpy of the XYZ buffer.  Plain program:
// prints microseconds (best of many) and the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "api/tovrik/tovrik_frames.h"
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

// The camera's side read by hand: one command, then exactly `size` bytes.
class BareClient {
public:
    explicit BareClient(uint32_t ip) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8088);
        to.sin_addr.s_addr = htonl(ip);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            throw std::runtime_error("connect");
        }
        Receive(1);  // the greeting
    }
    ~BareClient() { close(fd_); }
    void Send(int code) {
        const auto bytes = zqemu::EncodeSecondCommand(code);
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("send");
        }
    }
    void Receive(size_t size) {
        buffer_.resize(size);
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
    int fd_;
    std::vector<uint8_t> buffer_;
};

}  // namespace

int main() {
    // The interface logs every exchange; only errors reach the console here.
    el::Loggers::addFlag(el::LoggingFlag::HierarchicalLogging);
    el::Loggers::setLoggingLevel(el::Level::Error);
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;
    constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;
    uint32_t ip = 0;
    auto emulator = StartCamera(ip);
    char text[INET_ADDRSTRLEN] = {};
    const in_addr raw{htonl(ip)};
    inet_ntop(AF_INET, &raw, text, sizeof(text));

    FQAPI::InterfaceTovrik device;
    std::string address = text;
    std::string local;
    int port = 8088;
    ZQ_DEVICE_TYPE type = ZQ_DEVICE_TR;
    if (device.OpenDevice(address, port, type, local, false, 0) != ZQ_SUCCESS) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    const double interface_us = zqbench::BestMicroseconds(60, [&] {
        void* depth = nullptr;
        if (device.SetCmd(ZQ_CMD_GET_NEW_FRAME) != ZQ_SUCCESS ||
            device.GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, &depth) != ZQ_SUCCESS || depth == nullptr) {
            throw std::runtime_error("fetch");
        }
        g_sink = static_cast<float*>(depth)[kPixels / 2];
    });
    float* xyz_out = nullptr;
    const double cloud_us = zqbench::BestMicroseconds(60, [&] {
        device.SetCmd(ZQ_CMD_GET_NEW_FRAME);
        void* xyz = nullptr;
        device.GetPtrValue(ZQ_PTR_XYZ_DATA, &xyz);
        xyz_out = static_cast<float*>(xyz);
    });
    device.Close();

    // The camera holds one connection at a time: the bare client's turn.
    BareClient bare(ip);
    const double bare_us = zqbench::BestMicroseconds(60, [&] {
        bare.Send(ZQ_CMD_GET_NEW_FRAME);
        bare.Receive(1);
        bare.Send(ZQ_PTR_3D_DEPTH_DATA);
        bare.Receive(1);
        bare.Send(zqemu::kSecondNull);
        bare.Receive(kPixels * 4);
    });

    std::vector<float> depth(kPixels);
    std::vector<float> rays(2 * kPixels);
    std::vector<float> xyz(3 * kPixels);
    std::vector<float> copy(3 * kPixels);
    for (size_t i = 0; i < kPixels; ++i) {
        depth[i] = i % 7 == 0 ? 0.0f : 500.0f + static_cast<float>(i % 3000);
    }
    const float intrinsics[] = {420.5f, 421.0f, 321.3f, 238.7f};
    const double table_us = zqbench::BestMicroseconds(20, [&] {
        FQAPI::BuildTovrikRayTable(rays.data(), rays.size(), kWidth, kHeight, intrinsics);
        g_sink = rays[kPixels];
    });
    const double copy_us = zqbench::BestMicroseconds(400, [&] {
        std::memcpy(copy.data(), xyz.data(), xyz.size() * sizeof(float));
        g_sink = copy[kPixels];
    });
    const double product_us = zqbench::BestMicroseconds(400, [&] {
        FQAPI::TovrikDepthToXyz(depth.data(), rays.data(), kPixels, xyz.data());
        g_sink = xyz[kPixels];
    });

    std::printf("%d x %d, emulated camera on %s\n", kWidth, kHeight, text);
    std::printf("bare client: new frame + depth (1.2 MB):     %10.1f us\n", bare_us);
    std::printf("InterfaceTovrik: new frame + depth:          %10.1f us, ratio to bare %.2f\n", interface_us,
                interface_us / bare_us);
    std::printf("InterfaceTovrik: new frame + depth + XYZ:    %10.1f us (%s)\n", cloud_us,
                xyz_out != nullptr ? "cloud made" : "no cloud");
    std::printf("BuildTovrikRayTable (once per size change):  %10.1f us\n", table_us);
    std::printf("memcpy of the XYZ buffer (3.7 MB):           %10.1f us\n", copy_us);
    std::printf("TovrikDepthToXyz (per frame):                %10.1f us, ratio to memcpy %.2f\n", product_us,
                product_us / copy_us);
    return 0;
}
