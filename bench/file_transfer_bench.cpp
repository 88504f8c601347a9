// Upload and download of a 64 MiB file over the file channel of the camera
// emulator on loopback (SocketTcp::SendFile and SocketTcp::RecvFile),
// against a plain TCP copy of the same bytes between the same addresses in
// the same run: the file read and sent in 2 MiB pieces to a peer that keeps
// them in memory as the emulator keeps an upload, and the bytes received
// from a peer in 2 MiB pieces and written to a file.  Every way runs once per
// round, in turn, so all see the same page cache.
//   file_transfer_bench [folder] [rounds]      (defaults: /tmp, 9)
// Prints median (and best) times and the ratio copy time / transfer time.
// The protocol hashes every byte on the host, which a copy does not, and one
// MD5 pass takes longer than the copy itself, so that ratio is printed but
// cannot be a goal.  The goals are the floors the protocol allows: an
// upload's digest goes out before its first data, so the upload against one
// MD5 pass over the bytes in memory plus the plain copy up (goal: at most
// 1.1); the download hashes beside its receive, so it is set against the
// slower of one MD5 pass and the plain copy down (goal: at most 1.1).  Each
// is also set against a copy that does its MD5 pass in line.
// ZQ_BENCH_VERBOSE=1 prints every round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/common/logging.h"
#include "api/common/md5.h"
#include "api/network/socket_tcp.h"
#include "bench/bench_goal.h"
#include "emulator/emulator.h"

namespace {

constexpr size_t kFileSize = 64u * 1024 * 1024;
constexpr size_t kPiece = 2097152;
constexpr int kUploadType = 2;
constexpr int kDownloadType = 9;
constexpr double kUploadGoal = 1.1;
constexpr double kDownloadGoal = 1.1;

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Pattern() {
    std::vector<uint8_t> bytes(kFileSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Ipv4Text(uint32_t ip) {
    in_addr address{htonl(ip)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The emulator with one camera on a random 127.x.y.1 (a taken one is given
// up for another).
std::unique_ptr<zqemu::Emulator> StartCamera(uint32_t* ip) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 8; ++attempt) {
        *ip = (127u << 24) | ((64 + random() % 180) << 16) | ((random() % 256) << 8) | 1u;
        auto emulator = std::make_unique<zqemu::Emulator>();
        zqemu::Identity identity;
        identity.ip = *ip;
        identity.mac = zqemu::NumberToMac(0x02AB00000001ull);
        zqemu::Knobs knobs;
        knobs.head_delay = std::chrono::milliseconds(0);
        emulator->AddCamera(identity, knobs);
        try {
            emulator->Start();
            return emulator;
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

bool Connect(SocketTcp& socket, const std::string& ip) {
    int local = 0;
    int remote = 9900;
    return socket.InitWithBindConn("127.0.0.1", ip, local, remote, 3000);
}

// A listening socket on the camera's address for the plain copies.
class CopyPeer {
public:
    explicit CopyPeer(uint32_t ip) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(ip);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(fd_, 4);
        socklen_t size = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size);
    }
    ~CopyPeer() { ::close(fd_); }

    int Connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

bool SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The file read in pieces and sent; the peer keeps what comes in memory
// the way the emulator keeps an upload: a fresh vector, grown by each piece
// before the piece is read into it.
bool CopyUp(const CopyPeer& peer, const std::string& path) {
    auto receiver = std::async(std::launch::async, [&peer] {
        const int fd = peer.Accept();
        std::vector<uint8_t> kept;
        kept.reserve(kFileSize);
        bool ok = true;
        while (ok && kept.size() < kFileSize) {
            const size_t at = kept.size();
            kept.resize(at + std::min(kPiece, kFileSize - at));
            ok = ReceiveAll(fd, kept.data() + at, kept.size() - at);
        }
        ::close(fd);
        return ok;
    });
    const int fd = peer.Connect();
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
    bool ok = fd >= 0 && file >= 0;
    for (ssize_t n; ok && (n = ::read(file, buffer.get(), kPiece)) > 0;) {
        ok = SendAll(fd, buffer.get(), static_cast<size_t>(n));
    }
    ::close(file);
    ::close(fd);
    return receiver.get() && ok;
}

// The bytes sent by the peer from memory, received in 2 MiB pieces and
// written, as the transfer writes them (the size of a write decides how the
// page cache takes its memory).
bool CopyDown(const CopyPeer& peer, const std::vector<uint8_t>& bytes, const std::string& path, MD5* digest) {
    auto sender = std::async(std::launch::async, [&peer, &bytes] {
        const int fd = peer.Accept();
        const bool ok = SendAll(fd, bytes.data(), bytes.size());
        ::close(fd);
        return ok;
    });
    const int fd = peer.Connect();
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
    bool ok = fd >= 0 && file != nullptr;
    if (ok) {
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    for (size_t done = 0; ok && done < kFileSize;) {
        const size_t piece = std::min(kPiece, kFileSize - done);
        ok = ReceiveAll(fd, buffer.get(), piece) && std::fwrite(buffer.get(), 1, piece, file) == piece;
        if (digest != nullptr) {
            digest->Update(buffer.get(), piece);
        }
        done += piece;
    }
    ::close(fd);
    ok = file != nullptr && std::fclose(file) == 0 && ok;
    return sender.get() && ok;
}

// Median and best time of one way of moving the bytes.
struct Runs {
    std::vector<double> ms;
    double Median() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double Best() const { return *std::min_element(ms.begin(), ms.end()); }
};

void Print(const char* what, const Runs& transfer, const Runs& copy, const Runs& floor) {
    std::printf(
        "%-21s %6.1f ms (best %6.1f) %4.0f MB/s | copy %5.1f ms: ratio %.2f (best %.2f) | copy + MD5 %5.1f ms: "
        "ratio %.2f (best %.2f)\n",
        what, transfer.Median(), transfer.Best(), kFileSize / transfer.Median() / 1000.0, copy.Median(),
        copy.Median() / transfer.Median(), copy.Best() / transfer.Best(), floor.Median(),
        floor.Median() / transfer.Median(), floor.Best() / transfer.Best());
}

std::string MD5Of(const std::vector<uint8_t>& bytes) {
    MD5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.ToString();
}

// The upload against the two things it does one after the other.
void PrintSum(const Runs& upload, const Runs& copy, const Runs& md5) {
    const double floor = copy.Median() + md5.Median();
    std::printf(
        "upload against one MD5 pass (%5.1f ms) plus the plain copy up (%5.1f ms): %5.1f ms, ratio %.2f (best %.2f; "
        "goal at most %.1f)\n",
        md5.Median(), copy.Median(), floor, upload.Median() / floor, upload.Best() / (copy.Best() + md5.Best()),
        kUploadGoal);
}

// The download against the slower of the two things it overlaps.
void PrintOverlap(const Runs& download, const Runs& copy, const Runs& md5) {
    const double floor = std::max(copy.Median(), md5.Median());
    const double best_floor = std::max(copy.Best(), md5.Best());
    std::printf(
        "download against the slower of one MD5 pass (%5.1f ms) and the plain copy down (%5.1f ms): %5.1f ms, "
        "ratio %.2f (best %.2f; goal at most %.1f)\n",
        md5.Median(), copy.Median(), floor, download.Median() / floor, download.Best() / best_floor, kDownloadGoal);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");

    const std::vector<uint8_t> bytes = Pattern();
    const std::string up_path = folder + "/zq_transfer_up.bin";
    const std::string down_path = folder + "/zq_transfer_down.bin";
    {
        std::ofstream out(up_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", up_path.c_str());
            return 1;
        }
    }
    uint32_t ip = 0;
    std::unique_ptr<zqemu::Emulator> emulator = StartCamera(&ip);
    if (!emulator) {
        std::fprintf(stderr, "no free loopback address for the emulator\n");
        return 1;
    }
    const std::string camera_ip = Ipv4Text(ip);
    zqemu::CameraModel& camera = emulator->Camera(0);
    camera.PutFile(kDownloadType, bytes);
    const std::string digest = camera.ServedFile(kDownloadType)->md5;
    CopyPeer peer(ip);

    auto upload = [&](bool camera_hashes) {
        // A real camera hashes on its own processor; the emulator's hashing
        // shares this machine's, so it is measured apart.
        camera.EditKnobs([camera_hashes](zqemu::Knobs& k) { k.verify_upload_md5 = camera_hashes; });
        SocketTcp socket;
        return Connect(socket, camera_ip) && socket.SendFile(up_path.c_str(), kUploadType, 0) == 0;
    };
    auto download = [&] {
        SocketTcp socket;
        return Connect(socket, camera_ip) && socket.RecvFile(down_path.c_str(), kDownloadType, 0) == 0;
    };
    struct Way {
        const char* name;
        bool writes;  // writes down_path
        std::function<bool()> run;
        Runs runs;
    };
    Way ways[] = {
        {"upload", false, [&] { return upload(false); }, {}},
        {"upload, camera hashes", false, [&] { return upload(true); }, {}},
        {"plain copy up", false, [&] { return CopyUp(peer, up_path); }, {}},
        // The least an upload must do: hash the file, then send it.
        {"copy up + MD5",
         false,
         [&] { return MD5(up_path.c_str()).ToString() == digest && CopyUp(peer, up_path); },
         {}},
        {"download", true, download, {}},
        {"plain copy down", true, [&] { return CopyDown(peer, bytes, down_path, nullptr); }, {}},
        {"copy down + MD5",
         true,
         [&] {
             MD5 md5;
             return CopyDown(peer, bytes, down_path, &md5) && md5.ToString() == digest;
         },
         {}},
        {"MD5 pass", false, [&] { return MD5Of(bytes) == digest; }, {}},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Way& way : ways) {
            if (way.writes) {
                // Each write starts from no file and no writeback in flight:
                // a file whose pages are still being written out makes its
                // truncation and rewriting wait for the disk.
                std::remove(down_path.c_str());
                ::sync();
            }
            const Clock::time_point start = Clock::now();
            if (!way.run()) {
                std::fprintf(stderr, "%s failed\n", way.name);
                return 1;
            }
            way.runs.ms.push_back(MillisecondsSince(start));
        }
    }
    const auto last_upload = camera.LastUpload(kUploadType);
    const bool same = last_upload && *last_upload->bytes == bytes && MD5(down_path.c_str()).ToString() == digest;
    emulator->Stop();
    std::remove(up_path.c_str());
    std::remove(down_path.c_str());
    if (!same) {
        std::fprintf(stderr, "the transferred bytes differ\n");
        return 1;
    }

    if (std::getenv("ZQ_BENCH_VERBOSE") != nullptr) {
        for (const Way& way : ways) {
            std::printf("%-21s", way.name);
            for (double ms : way.runs.ms) {
                std::printf(" %6.1f", ms);
            }
            std::printf("\n");
        }
    }
    // Copy / transfer is information only: one MD5 pass alone (about 100 ms
    // here) takes longer than the plain copy (35-75 ms), and the protocol
    // hashes every byte on the host.
    std::printf("64 MiB over loopback, median of %d rounds\n", rounds);
    Print(ways[0].name, ways[0].runs, ways[2].runs, ways[3].runs);
    Print(ways[1].name, ways[1].runs, ways[2].runs, ways[3].runs);
    Print(ways[4].name, ways[4].runs, ways[5].runs, ways[6].runs);
    PrintSum(ways[0].runs, ways[2].runs, ways[7].runs);
    PrintOverlap(ways[4].runs, ways[5].runs, ways[7].runs);
    const double up_floor = ways[2].runs.Median() + ways[7].runs.Median();
    bool met = zqbench::ReportGoal("64 MiB upload / one MD5 pass + the plain copy up",
                                   zqbench::Figures(ways[0].runs.Median(), up_floor, "ms"),
                                   ways[0].runs.Median() / up_floor, zqbench::Bound::kAtMost, kUploadGoal);
    const double down_floor = std::max(ways[5].runs.Median(), ways[7].runs.Median());
    met &= zqbench::ReportGoal("64 MiB download / the slower of one MD5 pass and the plain copy down",
                               zqbench::Figures(ways[4].runs.Median(), down_floor, "ms"),
                               ways[4].runs.Median() / down_floor, zqbench::Bound::kAtMost, kDownloadGoal);
    return met ? 0 : 2;
}
