// Files kept on the camera, for FQAPI::DeviceGige: uploads over the TCP
// file channel (archived on the host for the three archive types), downloads
// by string feature, the plain fetch by file type, the firmware upgrade and
// the two-sensor camera's legacy block transfer on UDP 8889 (the documents of
// the memory windows are in device_gige_documents.cpp).
//
// Everything runs on the caller's thread with a socket of its own; only the
// uploads of one archive type take a process-wide lock (they share one file
// in "./data/").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "api/common/config.h"
#include "api/common/file_fd.h"
#include "api/common/logging.h"
#include "api/common/zip_archive.h"
#include "api/gige/device_gige.h"
#include "api/gige/file_transfer_results.h"
#include "api/manager/device_types.h"
#include "api/network/socket_tcp.h"

namespace FQAPI {

namespace {

constexpr int kFileChannelPort = 9900;
constexpr int kConnectMs = 3000;
constexpr int kRequestMs = 2000;
constexpr uint32_t kAvoidSetRetReg = 0x10000060;  // AVOID_SET_RET
constexpr const char* kArchiveFolder = "./data/";

// One lock per archive type: uploads of a type share its file in "./data/".
std::mutex& ArchiveMutex(int type) {
    static std::mutex locks[3];
    return locks[type == 0 ? 0 : type == 1 ? 1 : 2];
}

const char* ArchiveName(int type) { return type == 0 ? "high.zip" : type == 1 ? "low.zip" : "obstracle.zip"; }

struct DownloadKind {
    int request;
    int file_type;
    const char* extension;
};
constexpr DownloadKind kDownloads[] = {
    {ZQ_STRING_DEVICE_LOG_NAME, 7, ".zip"},
    {ZQ_STRING_APP_ALGOR_LOG_NAME, 8, ".zip"},
    {ZQ_STRING_BUILD_MAP_FILE, 13, ".zip"},
    {ZQ_STRING_LOCATION_MAP_FILE, 12, ".bin"},
    {ZQ_STRING_APD_CALIB_NAME, 6, ".csv"},
    {ZQ_STRING_RAW_IMAGE, 9, ".bin"},
    {15, 15, ".bin"},
};

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The folder a downloaded location map is unpacked into: before the last
// '/', else before the last '\', else "./".
std::string FolderOf(const std::string& name) {
    size_t cut = name.rfind('/');
    if (cut == std::string::npos) {
        cut = name.rfind('\\');
    }
    if (cut == std::string::npos) {
        return "./";
    }
    return cut == 0 ? name.substr(0, 1) : name.substr(0, cut);
}

// Reads a whole file.  kUnreadable when it is no regular file (a folder, a
// device or a pipe that never ends) or cannot be read to its end;
// kTooLarge, before a byte is read or held, when it is longer than `limit`.
// `size` is the file's length once it is known.
// Opened without blocking: a pipe nobody writes must not hold the open
// before the check can tell.
enum class WholeFile { kRead, kUnreadable, kTooLarge };
WholeFile ReadWholeFile(const char* path, size_t limit, std::vector<uint8_t>& bytes, uint64_t& size) {
    const Fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        return WholeFile::kUnreadable;
    }
    const int fd = file.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return WholeFile::kUnreadable;
    }
    size = static_cast<uint64_t>(info.st_size);
    if (size > limit) {
        return WholeFile::kTooLarge;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    return ReadAllFrom(fd, bytes.data(), bytes.size()) == bytes.size() ? WholeFile::kRead : WholeFile::kUnreadable;
}

// One legacy transfer per camera at a time.  Every transfer to a camera
// goes from host port 8889 to its port 8889, and the camera's replies carry
// nothing that tells two transfers apart: with two at once a reply (an end
// reply among them) would reach whichever socket the system picks.
class LegacyTransferClaim {
public:
    explicit LegacyTransferClaim(std::string camera_ip) : camera_ip_(std::move(camera_ip)) {
        std::lock_guard<std::mutex> lock(Mutex());
        held_ = Running().insert(camera_ip_).second;
    }
    ~LegacyTransferClaim() {
        if (held_) {
            std::lock_guard<std::mutex> lock(Mutex());
            Running().erase(camera_ip_);
        }
    }
    LegacyTransferClaim(const LegacyTransferClaim&) = delete;
    LegacyTransferClaim& operator=(const LegacyTransferClaim&) = delete;
    bool held() const { return held_; }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<std::string>& Running() {
        static std::set<std::string> running;
        return running;
    }
    const std::string camera_ip_;
    bool held_ = false;
};

}  // namespace

// ---- the TCP file channel ----------------------------------------------------

bool DeviceGige::connect_file_channel(SocketTcp& socket) const {
    int local_port = 0;
    int remote_port = kFileChannelPort;
    return socket.InitWithBindConn(device_info()->local_ip, device_info()->ip, local_port, remote_port, kConnectMs);
}

ZQ_STATE DeviceGige::file_result(int rc, int file_type, bool download) const {
    const FileTransferReport report = FileTransferResult(rc, download);
    if (report.text != nullptr) {
        LOG(ERROR) << Tag() << report.text << file_type;
    }
    return report.state;
}

ZQ_STATE DeviceGige::upload_tcp_file(const char* path, int file_type, int param) {
    SocketTcp socket;
    if (!connect_file_channel(socket)) {
        LOG(ERROR) << Tag() << " init tcp_file_socket error";
        return ZQ_E_NETWORK_ERROR;
    }
    return file_result(socket.SendFile(path, file_type, param), file_type, false);
}

bool DeviceGige::fetch_files(const char* path, int file_type) {
    SocketTcp socket;
    if (!connect_file_channel(socket)) {
        LOG(ERROR) << Tag() << " init tcp_file_socket error";
        return false;
    }
    // The file layer logs its own failures and removes a partial file.
    return socket.RecvFile(path, file_type, 0) == 0;
}

// ---- uploads -----------------------------------------------------------------

ZQ_STATE DeviceGige::upload_archive(const std::vector<std::string>& files, int type) {
    std::lock_guard<std::mutex> serial(ArchiveMutex(type));
    // "./data" is made when missing and must be a real folder: a link there
    // would put the archive somewhere else.
    if (::mkdir(kArchiveFolder, 0755) != 0 && errno != EEXIST) {
        LOG(ERROR) << Tag() << "  zip_create error before upload file";
        return ZQ_ERROR;
    }
    struct stat folder {};
    if (::lstat("./data", &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        LOG(ERROR) << Tag() << "  zip_create error before upload file";
        return ZQ_ERROR;
    }
    const std::string archive = std::string(kArchiveFolder) + ArchiveName(type);
    LOG(INFO) << Tag() << " begin zip_create, type:" << type << " file_num:" << files.size();
    std::vector<const char*> paths;
    paths.reserve(files.size());
    for (const auto& file : files) {
        paths.push_back(file.c_str());
    }
    if (zip_create(archive.c_str(), paths.data(), paths.size()) != 0) {
        LOG(ERROR) << Tag() << "  zip_create error before upload file";
        return ZQ_ERROR;
    }
    // The archive is sent through a descriptor opened without following a
    // link, so what goes to the camera is the file just made, not whatever a
    // link put in its place.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made {};
    if (fd < 0 || ::fstat(fd, &made) != 0 || !S_ISREG(made.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        LOG(ERROR) << Tag() << " tcp file format error or can't open, file_type:" << type;
        return ZQ_E_FILE_INVALID;
    }
    LOG(INFO) << Tag() << " begin upload_tcp_file, type:" << type << " file_num:" << files.size();
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    const ZQ_STATE result = upload_tcp_file(by_descriptor.c_str(), type, 0);
    ::close(fd);
    return result;
}

ZQ_STATE DeviceGige::upload_files(const std::vector<std::string>& files, int type) {
    LOG(INFO) << Tag() << " begin upload_files, type:" << type;
    if (!opened_.load()) {
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NOT_CONNECTED << "} upload_files " << Tag()
                   << " upload_files failed, device not open";
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    if (files.empty()) {
        LOG(ERROR) << "{" << ZQ_E_FILE_INVALID << "} upload_files " << Tag()
                   << " upload_files failed, file list is empty";
        return ZQ_E_FILE_INVALID;
    }
    if (DeviceTypeTraitsOf(device_type_.load()).two_sensors) {
        if (type == 2) {
            for (const auto& file : files) {
                const ZQ_STATE rc = update_w9_param_file(file.c_str(), 1);
                if (rc != ZQ_SUCCESS) {
                    return rc;
                }
            }
            return ZQ_SUCCESS;
        }
        if (type == 3 || type == 35) {
            std::string text;
            std::string path = files.front();
            if (Config::GetInstance()->OperateFileString(text, path, false) != 0) {
                return ZQ_ERROR;
            }
            return operate_camera_intr(text, type == 3 ? 0 : 1, false);
        }
        LOG(ERROR) << Tag() << " not support this operator, type:" << type << " files count:" << files.size();
        return ZQ_E_NOT_SUPPORT;
    }

    if (!flags_.tcp_file_transfer) {
        LOG(ERROR) << Tag() << "  please upgrade device firmware version after 20230608";
        return ZQ_E_DEVICE_NEED_UPDATE;
    }
    if (type == 11 && files.front().find(".bin") == std::string::npos) {
        LOG(ERROR) << Tag() << " only support upload map file that prefex .bin";
        return ZQ_E_INPUT_ILLEGAL;
    }
    ZQ_STATE result = ZQ_SUCCESS;
    if (type == 0 || type == 1 || type == 4) {
        result = upload_archive(files, type);
    } else {
        LOG(INFO) << Tag() << " begin upload_tcp_file, type:" << type;
        for (const auto& file : files) {
            result = upload_tcp_file(file.c_str(), type, 0);
            if (result != ZQ_SUCCESS) {
                break;
            }
        }
    }
    LOG(INFO) << Tag() << " after upload_tcp_file, type:" << type;
    if (type == 4 && result == ZQ_SUCCESS && !set_reg(kAvoidSetRetReg, 1, kRequestMs)) {
        result = ZQ_ERROR;
    }
    return result;
}

// ---- downloads ---------------------------------------------------------------

ZQ_STATE DeviceGige::download_file(const char* name, int request, int param) {
    if (name == nullptr) {
        LOG(ERROR) << Tag() << " file_name is NULL";
        return ZQ_E_INPUT_ILLEGAL;
    }
    const DownloadKind* kind = nullptr;
    for (const auto& entry : kDownloads) {
        if (entry.request == request) {
            kind = &entry;
        }
    }
    if (kind == nullptr) {
        LOG(ERROR) << Tag() << " not support file_type:" << request << " error when download_file";
        return ZQ_E_FILE_INVALID;
    }
    std::string file = name;
    if (!EndsWith(file, kind->extension)) {
        file += kind->extension;
    }
    SocketTcp socket;
    if (!connect_file_channel(socket)) {
        LOG(ERROR) << Tag() << " init tcp_file_socket error, localip:" << device_info()->local_ip
                   << " remoteip:" << device_info()->ip;
        return ZQ_E_NETWORK_ERROR;
    }
    const ZQ_STATE result = file_result(socket.RecvFile(file.c_str(), kind->file_type, param), kind->file_type, true);
    if (result != ZQ_SUCCESS) {
        return result;
    }
    if (kind->file_type == 12) {
        // The archive comes from the camera: zip_extract refuses names that
        // would leave the folder, skips links, caps what it writes and
        // leaves nothing of a map it could not extract whole.  The archive
        // itself stays: it arrived whole.
        const int rc = zip_extract(file.c_str(), FolderOf(file).c_str(), nullptr, nullptr);
        if (rc != 0) {
            LOG(ERROR) << Tag() << " zip_extract error, ret:" << rc;
            return ZQ_E_FILE_INVALID;
        }
    }
    return ZQ_SUCCESS;
}

// ---- firmware ----------------------------------------------------------------

ZQ_STATE DeviceGige::firmwareupgrade(const std::string& path) {
    if (!opened_.load()) {
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NOT_CONNECTED << "} firmwareupgrade " << Tag()
                   << " firmwareupgrade failed, device not open";
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    if (DeviceTypeTraitsOf(device_type_.load()).two_sensors) {
        return update_w9_param_file(path.c_str(), 0);
    }
    if (!flags_.tcp_file_transfer) {
        LOG(ERROR) << Tag() << " please upgrade device firmware version after 20230608 by x64 sdk";
        return ZQ_E_DEVICE_NEED_UPDATE;
    }
    const ZQ_STATE rc = upload_tcp_file(path.c_str(), 5, 0);
    if (rc != ZQ_SUCCESS) {
        return rc;
    }
    if (!enabled_capability(ZQ_STRING_FIRMWARE_NAME, 1u)) {
        LOG(ERROR) << Tag() << " upload file to device success, but set register failed";
        return ZQ_ERROR;
    }
    LOG(WARNING) << Tag() << " firmwareupgrade success, ZQ_STRING_FIRMWARE_NAME:" << path;
    return ZQ_SUCCESS;
}

ZQ_STATE DeviceGige::update_w9_param_file(const char* path, int mode) {
    const std::string file_name = path != nullptr ? path : "";
    if (path == nullptr || !LegacyExtensionAccepted(file_name)) {
        LOG(ERROR) << Tag() << " file format illegal, file_name:" << file_name;
        return ZQ_E_FILE_INVALID;
    }
    const LegacyKind kind = mode == 0 ? LegacyKind::kFirmware : LegacyKind::kParam;
    // A file too long for the block transfer is refused by its size, before
    // it is read into memory.
    std::vector<uint8_t> file;
    uint64_t size = 0;
    const WholeFile read = ReadWholeFile(path, LegacyLargestFile(kind), file, size);
    if (read == WholeFile::kTooLarge) {
        LOG(ERROR) << Tag() << " file too large for the block transfer, file_name:" << file_name << " size:" << size;
        return ZQ_E_FILE_INVALID;
    }
    if (read != WholeFile::kRead) {
        LOG(ERROR) << Tag() << " file open failed, file_name:" << file_name;
        return ZQ_E_FILE_INVALID;
    }
    LegacyFileError error = LegacyFileError::kNone;
    std::optional<LegacyPayload> payload = PrepareLegacyPayload(kind, file, &error);
    if (!payload) {
        if (error == LegacyFileError::kNotParamFile) {
            LOG(ERROR) << Tag() << " not param file, file_name:" << file_name;
        } else {
            LOG(ERROR) << Tag() << " file too large for the block transfer, file_name:" << file_name
                       << " size:" << file.size();
        }
        return ZQ_E_FILE_INVALID;
    }
    if (kind == LegacyKind::kFirmware) {
        LOG(INFO) << "file total size:" << payload->data.size() << " byteBeenRead:" << payload->digits
                  << " effective_num:" << payload->data.size();
    } else {
        LOG(INFO) << Tag() << " file total size:" << file.size() << " buffer[0]:" << static_cast<int>(file[0])
                  << " blockid:" << static_cast<int16_t>(payload->block_id);
    }
    LOG(INFO) << Tag() << " file checksum:" << payload->checksum;

    const auto start = BuildLegacyStart(*payload);
    const size_t middle = LegacyMiddleBlocks(payload->data.size());
    const LegacyTransferClaim claim(device_info()->ip);
    if (!claim.held()) {
        LOG(ERROR) << Tag() << " another legacy transfer to this camera is running, file_name:" << file_name;
        return ZQ_E_NETWORK_ERROR;
    }
    SocketUdp socket;
    int local_port = kLegacyTransferPort;
    int remote_port = kLegacyTransferPort;
    if (!socket.InitWithBindConn(device_info()->local_ip, device_info()->ip, local_port, remote_port,
                                 static_cast<int>(kLegacySocketTimeoutMs))) {
        LOG(ERROR) << Tag() << " InitWithBindConn failed";
        return ZQ_E_NETWORK_ERROR;
    }
    char reply[kLegacyReplyMax];
    auto ask = [&](const uint8_t* data, size_t size, unsigned timeout_ms) {
        const size_t got =
            socket.DoRequestInto(reinterpret_cast<const char*>(data), size, timeout_ms, reply, sizeof(reply));
        return ParseLegacyReply(reinterpret_cast<const uint8_t*>(reply), got);
    };
    // A reply too short to hold its code is a failed step, like a refusal.
    auto failed = [&](const char* silent, const char* refused, const LegacyReply& answer, int64_t detail,
                      bool with_detail) {
        if (answer.status == LegacyReplyStatus::kNoReply) {
            LOG(ERROR) << Tag() << silent << (with_detail ? std::to_string(detail) : std::string());
        } else {
            LOG(ERROR) << Tag() << refused << (with_detail ? std::to_string(detail) : std::string())
                       << (answer.status == LegacyReplyStatus::kTooShort ? " (reply too short)" : "");
        }
        socket.CloseSock();
        return ZQ_E_NETWORK_ERROR;
    };

    LegacyReply answer = ask(start.data(), start.size(), legacy_timing_.start_ms);
    if (answer.status != LegacyReplyStatus::kAccepted) {
        return failed(" recv start response timeout", " recv start response code failed, start_rspcode:", answer,
                      answer.code, answer.status == LegacyReplyStatus::kRefused);
    }
    for (size_t index = 0; index < middle; ++index) {
        const LegacyBlock block = BuildLegacyBlock(payload->data.data(), payload->data.size(), index);
        answer = ask(block.bytes.data(), block.size, legacy_timing_.block_ms);
        if (answer.status != LegacyReplyStatus::kAccepted) {
            return failed(" recv mid failed, pck_index:", " recv mid response failed, pck_index:", answer,
                          static_cast<int64_t>(index), true);
        }
    }
    const LegacyBlock remainder = BuildLegacyBlock(payload->data.data(), payload->data.size(), middle);
    answer = ask(remainder.bytes.data(), remainder.size, legacy_timing_.block_ms);
    if (answer.status != LegacyReplyStatus::kAccepted) {
        return failed(" recv remain response failed", " recv remain response code failed", answer, 0, false);
    }
    const auto end = BuildLegacyEnd(kind);
    answer = ask(end.data(), end.size(), legacy_timing_.end_ms);
    if (answer.status != LegacyReplyStatus::kAccepted) {
        return failed(" recv end response failed", " recv end response code failed, end_response_code:", answer,
                      answer.code, answer.status == LegacyReplyStatus::kRefused);
    }
    socket.CloseSock();
    LOG(INFO) << Tag() << " all data and cmd transmission success.";
    std::this_thread::sleep_for(std::chrono::milliseconds(legacy_timing_.settle_ms));
    LOG(WARNING) << Tag() << (kind == LegacyKind::kParam ? " param file send success" : " upgrade success");
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
