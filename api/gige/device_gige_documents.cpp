// Documents kept in windows of the camera's memory, for FQAPI::DeviceGige:
// read and written through the control channel when they fit, otherwise
// over the TCP file channel; and the calibration documents of the two
// sensors, whose reads fill the sensors' calibration arrays.
//
// A document fetched over the file channel lands in a private file: a
// folder of its own, made exclusively in the system's temporary folder, so
// no other camera, thread or user can meet it, and both are removed once the
// text is read.  A camera's fetches take turns (the file channel of one
// camera carries one of them at a time); another camera's never wait for
// them, so a camera whose file channel stalls holds up only its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <vector>

#include "api/common/file_fd.h"
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/gige/memory_documents.h"
#include "api/network/socket_tcp.h"

namespace FQAPI {

namespace {

// A folder only this process can reach, made in the system's temporary
// folder; removed again with the file in it when the object goes.
class PrivateDocumentFile {
public:
    PrivateDocumentFile() {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        std::string pattern = (error ? std::filesystem::path("/tmp") : base) / "zq_document_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr) {
            folder_ = name.data();
            path_ = folder_ + "/document.json";
        }
    }
    ~PrivateDocumentFile() {
        if (!folder_.empty()) {
            ::unlink(path_.c_str());
            ::rmdir(folder_.c_str());
        }
    }
    PrivateDocumentFile(const PrivateDocumentFile&) = delete;
    PrivateDocumentFile& operator=(const PrivateDocumentFile&) = delete;

    bool ok() const { return !folder_.empty(); }
    const std::string& path() const { return path_; }

    // The whole file, refused when it holds more than `limit` bytes.
    bool Read(std::string& text, size_t limit) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat info {};
        bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= limit;
        std::string content;
        if (ok) {
            content.resize(static_cast<size_t>(info.st_size));
            ok = ReadAllFrom(fd, &content[0], content.size()) == content.size();
        }
        ::close(fd);
        if (ok) {
            text = std::move(content);
        }
        return ok;
    }

private:
    std::string folder_;
    std::string path_;
};

}  // namespace

bool DeviceGige::operate_file_from_devmem(uint32_t addr, std::string& text, bool read) {
    if (read) {
        std::vector<char> block(kDocumentWindowBytes, '\0');
        uint16_t received = 0;
        if (get_mem(addr, kDocumentWindowBytes, block.data(), received, false) && received <= kDocumentWindowBytes) {
            text = DocumentWindowText(block.data(), block.size());
            return true;
        }
    } else if (text.size() <= kDocumentMemoryWriteMax) {
        if (!set_mem(addr, text.data(), static_cast<uint16_t>(text.size()))) {
            LOG(ERROR) << Tag() << " set_mem failed, filestr:" << text;
            return false;
        }
        return true;
    }

    // A camera that went silent during the open is not asked again.
    if (open_window_.load() && lost_at_open_.load()) {
        return false;
    }
    // Over the file channel, for the windows that have a file type.
    const int file_type = DocumentFileType(addr, read);
    if (file_type == 0) {
        const RegisterName name(addr);
        LOG(ERROR) << Tag() << "  not support this string type:" << 0 << " mem_addr:" << name.text();
        return false;
    }
    SocketTcp socket;
    if (!connect_file_channel(socket)) {
        NoteAnswer(false);  // a camera that takes no connection either counts as silent
        const RegisterName name(addr);
        LOG(ERROR) << Tag() << " init tcp_file_socket error, mem_addr:" << name.text();
        return false;
    }
    int result = 0;
    if (!read) {
        result = socket.SendString(text, file_type);
    } else {
        MutexLock lock(document_fetch_mutex_);
        PrivateDocumentFile file;
        if (!file.ok()) {
            const int error = errno;
            const RegisterName name(addr);
            LOG(ERROR) << Tag() << " no private file for the document, errno:" << error << " mem_addr:" << name.text();
            return false;
        }
        // Longer than any document: refused before it fills the folder.
        result = socket.RecvFile(file.path().c_str(), file_type, 0, kDocumentFileMax);
        if (result == 0 && !file.Read(text, kDocumentFileMax)) {
            LOG(ERROR) << Tag() << " document from the file channel unreadable or larger than " << kDocumentFileMax
                       << " bytes, file_type:" << file_type;
            return false;
        }
    }
    return file_result(result, file_type, read) == ZQ_SUCCESS;
}

namespace {

// The five calibration arrays of sensor 0 or 1.
void CopySensorCalibration(const DeviceInfo& from, int sensor, DeviceInfo& to) {
    auto copy = [](const auto& source, auto& target) { std::copy(std::begin(source), std::end(source), target); };
    if (sensor == 0) {
        copy(from.TOF_Intr, to.TOF_Intr);
        copy(from.RGB_Intr, to.RGB_Intr);
        copy(from.RD_TD_RGB_Extr, to.RD_TD_RGB_Extr);
        copy(from.RD_TD_VirtualTOF_Extr, to.RD_TD_VirtualTOF_Extr);
        copy(from.TOF_RGB_DistCoeffs, to.TOF_RGB_DistCoeffs);
    } else {
        copy(from.TOF_Intr2, to.TOF_Intr2);
        copy(from.RGB_Intr2, to.RGB_Intr2);
        copy(from.RD_TD_RGB_Extr2, to.RD_TD_RGB_Extr2);
        copy(from.RD_TD_VirtualTOF_Extr2, to.RD_TD_VirtualTOF_Extr2);
        copy(from.TOF_RGB_DistCoeffs2, to.TOF_RGB_DistCoeffs2);
    }
}

}  // namespace

ZQ_STATE DeviceGige::operate_camera_intr(std::string& text, int sensor, bool read) {
    if (sensor != 0 && sensor != 1) {
        LOG(ERROR) << Tag() << " operate_camera_intr failed, not support camera_index:" << sensor;
        return ZQ_E_INPUT_ILLEGAL;
    }
    const uint32_t window = sensor == 0 ? kCalibrationDocumentAddr : kCalibrationDocumentAddr2;
    if (!operate_file_from_devmem(window, text, read)) {
        LOG(ERROR) << Tag() << " operate_camera_intr json failed, camera_index:" << sensor << " is_read:" << read;
        return ZQ_E_NETWORK_ERROR;
    }
    if (read) {
        // Filled in a copy (the reader may log), then published whole: the
        // frame pipeline never sees a half-refreshed array.
        DeviceInfo d = *device_info();
        if (sensor == 0) {
            ApplyCalibrationDocument(
                text, {d.TOF_Intr, d.RGB_Intr, d.RD_TD_RGB_Extr, d.RD_TD_VirtualTOF_Extr, d.TOF_RGB_DistCoeffs});
        } else {
            ApplyCalibrationDocument(
                text, {d.TOF_Intr2, d.RGB_Intr2, d.RD_TD_RGB_Extr2, d.RD_TD_VirtualTOF_Extr2, d.TOF_RGB_DistCoeffs2});
        }
        edit_device_info([&](DeviceInfo& record) { CopySensorCalibration(d, sensor, record); });
    }
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
