// The kernel's own cost of one datagram on loopback, the baseline of the
// benchmarks whose work is per message (discovery replies, time-sync
// messages): a send of it, and a receive of it from a queue filled first.
// Best of several rounds, in nanoseconds per datagram.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zqbench {

class LoopbackPair {
public:
    LoopbackPair() {
        for (int& fd : fds_) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                std::perror("loopback socket");
                std::exit(1);
            }
        }
        socklen_t length = sizeof to_;
        getsockname(fds_[1], reinterpret_cast<sockaddr*>(&to_), &length);
    }
    ~LoopbackPair() {
        close(fds_[0]);
        close(fds_[1]);
    }

    bool Send(const void* bytes, size_t size) {
        return sendto(fds_[0], bytes, size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
               static_cast<ssize_t>(size);
    }
    bool Receive(void* bytes, size_t size) { return recv(fds_[1], bytes, size, MSG_DONTWAIT) > 0; }

private:
    int fds_[2] = {-1, -1};
    sockaddr_in to_{};
};

// Nanoseconds per send of a `size`-byte datagram (its receiver drains
// between rounds, untimed).
inline double LoopbackSendNs(size_t size) {
    constexpr int kRounds = 20;
    constexpr int kBurst = 32;  // fits the receive queue
    LoopbackPair pair;
    std::vector<char> bytes(size, 'x');
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i) {
            pair.Send(bytes.data(), size);
        }
        const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / kBurst);
        while (pair.Receive(bytes.data(), size)) {
        }
    }
    return best;
}

// Nanoseconds per receive of a queued `size`-byte datagram.
inline double LoopbackReceiveNs(size_t size) {
    constexpr int kRounds = 20;
    constexpr int kBurst = 32;
    LoopbackPair pair;
    std::vector<char> bytes(size, 'x');
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        int queued = 0;
        for (int i = 0; i < kBurst; ++i) {
            queued += pair.Send(bytes.data(), size) ? 1 : 0;
        }
        int received = 0;
        const auto start = std::chrono::steady_clock::now();
        while (received < queued && pair.Receive(bytes.data(), size)) {
            ++received;
        }
        const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        if (received > 0) {
            best = std::min(best, spent.count() / received);
        }
    }
    return best;
}

}  // namespace zqbench
