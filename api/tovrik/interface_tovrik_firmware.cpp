// The firmware upgrade of the second family (the image goes over the command
// channel; the camera then restarts and the heartbeat reconnects) and its
// address change (one "TRSET" broadcast).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "api/common/common_net.h"
#include "api/common/file_fd.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/tovrik/interface_tovrik.h"
#include "api/tovrik/tovrik_ip_change.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

// The image is read in pieces of this size; the camera reads a byte stream,
// so only the number of send calls depends on it.
constexpr size_t kFirmwarePiece = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

ZQ_STATE InterfaceTovrik::FirmwareUpgrade(const char* path_text) {
    const std::string path = path_text != nullptr ? path_text : "";
    if (path.empty()) {
        SetLastErrorText("Input File Name Error when TrUpdateDevVersion");
        LOG(ERROR) << DeviceName() << "Input File Name Error when TrUpdateDevVersion";
        return ZQ_E_INPUT_ILLEGAL;
    }
    // The command lock is kept for the whole transfer: no probe falls into it.
    std::unique_lock<std::mutex> lease;
    ZQ_STATE result = Admit(0, lease);
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    if (!TovrikFirmwareExtension(path)) {
        SetLastErrorText("File Format Error");
        LOG(ERROR) << DeviceName() << "File Format Error";
        return ZQ_E_FILE_INVALID;
    }
    const std::string display = TovrikDisplayPath(path);
    // Only a regular file: a pipe would hold the open (and everything that
    // waits for the API lock) until some writer came, and a pipe or a
    // device need not end where its announced length says.
    Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::unique_ptr<std::FILE, FileCloser> file;
    if (opened.valid() && IsRegularFile(opened.get())) {
        file.reset(::fdopen(opened.get(), "rb"));
        if (file) {
            (void)opened.release();
        }
    }
    long long length = -1;
    if (file && std::fseek(file.get(), 0, SEEK_END) == 0) {
        length = ftello(file.get());
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
            length = -1;
        }
    }
    // The length goes as 32 bits: a larger file cannot be announced.
    if (!file || length < 0 || length > 0xFFFFFFFFLL) {
        const std::string text = "Open File " + display + " Error";
        SetLastErrorText(text);
        LOG(ERROR) << DeviceName() << text;
        return ZQ_E_FILE_INVALID;
    }
    LOG(WARNING) << DeviceName() << "Load Update File " << display;

    result = SendCmd(ZQ_STRING_FIRMWARE_NAME);
    if (result == ZQ_SUCCESS) {
        result = RevCmd();
    }
    if (result == ZQ_SUCCESS) {
        const auto size_bytes = EncodeTovrikInt(static_cast<int32_t>(static_cast<uint32_t>(length)));
        result = SendData(size_bytes.data(), static_cast<long>(size_bytes.size()));
    }
    if (result == ZQ_SUCCESS) {
        result = RevCmd();
    }
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }

    // The data: exactly the length announced, whatever the file does
    // meanwhile (the camera reads any byte more as a command); retried while
    // the camera reads on, but a camera that stops reading ends the transfer
    // after the data limit without progress, and one that reads on too
    // slowly once the whole transfer's time has passed.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kDataLimitMs) +
                                  std::chrono::milliseconds(length * 1000 / kFirmwareFloorBytesPerS);
    std::vector<char> piece(kFirmwarePiece);
    uint64_t left = static_cast<uint64_t>(length);
    while (left > 0) {
        const size_t got =
            std::fread(piece.data(), 1, static_cast<size_t>(std::min<uint64_t>(piece.size(), left)), file.get());
        if (got == 0) {
            // Shorter than announced: the camera still waits for the rest,
            // and would take any byte sent on this connection (even CLOSE)
            // as part of the image.  Dropped without a word, the image is
            // cut short; the heartbeat reconnects.
            const std::string text = "Read File " + display + " Error";
            SetLastErrorText(text);
            LOG(ERROR) << DeviceName() << text << ", " << left << " bytes short";
            in_flight_.store(true);
            MarkLost();
            DropSocket();
            return ZQ_E_FILE_INVALID;
        }
        left -= got;
        size_t done = 0;
        Clock::time_point progress = Clock::now();
        while (done < got) {
            int error = ETIMEDOUT;
            bool gone = false;
            const int fd = socket_.load();
            const int64_t time_left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            const long sent = time_left > 0 ? SendSome(fd, piece.data() + done, got - done, error, gone,
                                                       static_cast<int>(std::min<int64_t>(time_left, kSocketTimeoutMs)))
                                            : -1;
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                progress = Clock::now();
                StampTraffic();
                continue;
            }
            const std::string text = TovrikErrnoText("Send File: ", sent == 0 ? 0 : error);
            SetLastErrorText(text);
            const bool retried = error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
            if (gone) {
                LoseConnection(fd);
            } else if (sent < 0 && retried && GetElapsedMs(progress) < kDataLimitMs && time_left > 0) {
                if (ZQ_LOG_EVERY_N(100)) {
                    LOG(INFO) << DeviceName() << "[100] " << text;
                }
                continue;
            } else {
                out_of_step_.store(true);  // the camera still waits for the rest of the image
            }
            LOG(ERROR) << DeviceName() << text << ", " << (static_cast<uint64_t>(length) - left - got + done) << " of "
                       << length << " bytes sent";
            return ZQ_E_NETWORK_ERROR;
        }
    }
    file.reset();
    result = RevCmd();
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    LOG(WARNING) << DeviceName() << "File Transfer Finished! Wait Reconnect...";
    // The camera restarts: the connection is dropped without CLOSE, and
    // admission answers "Device Disconnected" (and a status callback
    // registered meanwhile is told 3) until the heartbeat's reconnect is done.
    in_flight_.store(true);
    MarkLost();
    DropSocket();
    lease.unlock();
    LOG(WARNING) << DeviceName() << "Update Done";
    return ZQ_SUCCESS;
}

ZQ_STATE InterfaceTovrik::SetCameraInfo(std::string ip, std::string, std::string, std::string, std::string,
                                        std::string camera_id) {
    TovrikApiLock api(api_mutex_);
    TovrikIpChange change;
    change.device_name = DeviceName().empty() ? DeviceName() : DeviceName().substr(0, DeviceName().size() - 1);
    if (!IsOpened()) {
        record_.camera_id = camera_id;
    }
    // From the address through which the camera was found or is reached: the
    // record's, else the command connection's own, else the first of the host.
    if (record_.local_ip.empty()) {
        sockaddr_in own{};
        socklen_t size = sizeof(own);
        char text[INET_ADDRSTRLEN] = {};
        const int fd = socket_.load();
        if (fd != kInvalidSocket && getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
            inet_ntop(AF_INET, &own.sin_addr, text, sizeof(text)) != nullptr) {
            record_.local_ip = text;
        } else {
            std::vector<std::string> locals;
            getLocalIpList(locals);
            if (!locals.empty()) {
                record_.local_ip = locals.front();
            }
        }
    }
    change.local_ip = record_.local_ip;
    change.camera_id = record_.camera_id;
    change.current_ip = record_.ip;
    change.new_ip = ip;
    if (CheckIpFormat(ip.c_str()) && ip != record_.ip) {
        StampTraffic();  // the heartbeat stays quiet through the window
    }
    std::string error_text;
    const ZQ_STATE result = TovrikSetCameraInfo(change, IsOpened(), error_text);
    if (result != ZQ_SUCCESS) {
        SetLastErrorText(error_text);
    }
    return result;
}

}  // namespace FQAPI
