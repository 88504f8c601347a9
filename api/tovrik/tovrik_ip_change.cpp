/*
 * Changes a camera's IPv4 address with one UDP broadcast and reads silence as consent.
 * TovrikSetCameraInfo screens the new address first, so a refused or unchanged one causes no
 * traffic, and then hands over to SendTovrikIpChange. That function opens a socket for this call
 * alone, sends the text from BuildTrsetDatagram and passes what comes back to ReadTrsetAnswer
 * until the window closes or an objection arrives. Nothing is kept between calls, and the calling
 * thread is blocked throughout.
 */
#include "api/tovrik/tovrik_ip_change.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"

namespace FQAPI {

namespace {

constexpr int kSocketTimeoutMs = 500;
constexpr std::chrono::milliseconds kFailurePause{100};

// The descriptor of the call's socket, closed on every way out.
class CallSocket {
public:
    CallSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~CallSocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // reused elsewhere.
    CallSocket(const CallSocket&) = delete;
    CallSocket& operator=(const CallSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string StepFailure(const char* label, int code) {
    char text[128];
    std::snprintf(text, sizeof(text), "%s errno[%d]", label, code);
    return text;
}

// The device name, and a blank when there is one, to begin a log line.
std::string Prefix(const std::string& device_name) { return device_name.empty() ? device_name : device_name + " "; }

bool SetIntOption(int fd, int option, int value) {
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

bool SetTimeout(int fd, int option) {
    // The split keeps tv_usec below one million: 500 ms becomes 0 s and 500000 us.
    timeval tv{kSocketTimeoutMs / 1000, (kSocketTimeoutMs % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

}  // namespace

std::string BuildTrsetDatagram(const std::string& camera_id, const std::string& new_ip) {
    std::string datagram = "TRSET" + camera_id.substr(0, kTrsetIdLength) + new_ip;
    datagram = datagram.substr(0, datagram.find('\0'));
    return datagram.substr(0, kTrsetBufferSize - 1);
}

TrsetAnswer ReadTrsetAnswer(const TovrikIpChange& change, const std::string& sender, const char* data, size_t size) {
    // The addresses are compared as text, so both must be spelled as inet_ntop writes them,
    // without leading zeros.
    if (sender != change.current_ip && sender != change.new_ip) {
        return TrsetAnswer::kForeign;
    }
    // A text: it ends at its first zero byte, so "0" and a zero is "0".
    return strnlen(data, size) == 1 && data[0] == '0' ? TrsetAnswer::kNoObjection : TrsetAnswer::kObjection;
}

ZQ_STATE SendTovrikIpChange(const TovrikIpChange& change, std::string& error_text) {
    const std::string request = BuildTrsetDatagram(change.camera_id, change.new_ip);
    const std::string name = Prefix(change.device_name);
    CallSocket sock;
    const int fd = sock.fd();
    // The code is passed by value, so errno is read before logging or the pause can change it.
    auto fail = [&](const char* label, int code) {
        error_text = StepFailure(label, code);
        LOG(ERROR) << name << error_text;
        std::this_thread::sleep_for(kFailurePause);
        return ZQ_E_NETWORK_ERROR;
    };
    if (fd < 0) {
        return fail("Socket Descriptor: ", errno);
    }
    // This has to precede bind, which is where address reuse is decided.
    if (!SetIntOption(fd, SO_REUSEADDR, 1)) {
        return fail("Set Reuse: ", errno);
    }
    // Without SO_BROADCAST the kernel refuses the send to the broadcast address. The receive
    // time-out lets the loop below look at its deadline even when nothing arrives.
    if (!SetIntOption(fd, SO_BROADCAST, 1) || !SetTimeout(fd, SO_SNDTIMEO) || !SetTimeout(fd, SO_RCVTIMEO)) {
        return fail("Set Socket: ", errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // An address that is not one never becomes "any address".
    if (inet_pton(AF_INET, change.local_ip.c_str(), &local.sin_addr) != 1) {
        // inet_pton sets no errno for malformed text, so a fixed code is given.
        return fail("Bind ip: ", EADDRNOTAVAIL);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        return fail("Bind ip: ", errno);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kTrsetPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        return fail("Send Broadcast: ", errno);
    }
    LOG(INFO) << name << "send " << EscapeForLog(request) << " from " << fd;

    // The deadline is tested only between receives: with a 2000 ms window, a receive begun at 1900
    // ms may last until about 2400 ms.
    const auto end = std::chrono::steady_clock::now() + change.window;
    char buffer[kTrsetBufferSize];
    while (std::chrono::steady_clock::now() < end) {
        std::memset(buffer, 0, sizeof(buffer));
        sockaddr_in from{};
        socklen_t from_size = sizeof(from);
        const ssize_t got = recvfrom(fd, buffer, sizeof(buffer) - 1, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 1) {
            continue;  // the 500 ms receive time-out, or a failed receive
        }
        char sender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender));
        const TrsetAnswer kind = ReadTrsetAnswer(change, sender, buffer, static_cast<size_t>(got));
        if (kind == TrsetAnswer::kForeign) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
                LOG(WARNING) << "[100] " << name << "ignore answer to TRSET from " << sender
                             << ", camera ip:" << change.current_ip;
            }
            continue;
        }
        const std::string answer(buffer, strnlen(buffer, static_cast<size_t>(got)));
        LOG(INFO) << name << "receive " << EscapeForLog(answer) << " from " << change.local_ip;
        if (kind == TrsetAnswer::kNoObjection) {
            // A "0" does not end the wait, as an objection may still follow within the window.
            continue;
        }
        // The first objection ends the window early.
        error_text = answer;
        LOG(ERROR) << name << "Device SetIp receive response: " << EscapeForLog(answer);
        std::this_thread::sleep_for(kFailurePause);
        return ZQ_E_DEVICE_ERROR;
    }
    LOG(WARNING) << name << "Set IP Success, new ip:" << change.new_ip;
    return ZQ_SUCCESS;
}

ZQ_STATE TovrikSetCameraInfo(const TovrikIpChange& change, bool opened, std::string& error_text) {
    if (!CheckIpFormat(change.new_ip.c_str())) {
        error_text = "Invalid Input IP.";
        LOG(ERROR) << Prefix(change.device_name) << error_text;
        return ZQ_E_INPUT_ILLEGAL;
    }
    // A camera that is not open gets the request even when the address is unchanged.
    if (opened && change.new_ip == change.current_ip) {
        return ZQ_SUCCESS;
    }
    // Nothing objects to an address of this host, and the camera would take
    // it: the one the request leaves from, or any other of the host's.
    uint32_t wanted = 0;
    if (ParseIpv4(change.new_ip, wanted) && HostAddressText(wanted, change.local_ip)) {
        error_text = "Input IP is an address of this host: " + change.new_ip;
        LOG(ERROR) << Prefix(change.device_name) << error_text;
        return ZQ_E_INPUT_ILLEGAL;
    }
    LOG(WARNING) << Prefix(change.device_name) << "will set new ip " << change.new_ip;
    return SendTovrikIpChange(change, error_text);
}

}  // namespace FQAPI
