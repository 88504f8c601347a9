/*
 * Serves the camera's TCP file channel: an event loop accepts connections, and each accepted one
 * runs a FileSession through sessions_. A session reads a begin message and then either takes an
 * upload chunk by chunk or sends a file, with each step answered before the next. The knobs can
 * bend a step into a refusal, a wrong header, a close or silence. Each transfer fills one record,
 * which is handed to the camera model once, before a final answer or a deliberate close so that
 * the host cannot see the failure first.
 */
#include "emulator/front_file.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "emulator/md5.h"
#include "emulator/wire_file.h"

namespace zqemu {

namespace {

// Bounds the message list of one record; a longer transfer goes on, but its later messages are not
// listed.
constexpr size_t kMaxMessagesRecorded = 4096;
// The announced length is only the host's claim, so at most 64 MiB is reserved up front and a
// larger file grows as its data arrives.
constexpr size_t kUploadReserveLimit = 64u << 20;

// TCP may deliver a message in parts, so ten bytes can take two rounds of 4 and 6. False means the
// host closed or the socket failed, even halfway through a message; an interrupted call is
// repeated.
bool ReadExact(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t got = recv(fd, data, size, 0);
        if (got > 0) {
            data += got;
            size -= static_cast<size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// In one-byte mode each byte is a send of its own, so the host may see a message broken at any
// point.
bool WriteAll(int fd, const uint8_t* data, size_t size, bool one_byte_pieces) {
    if (!one_byte_pieces) {
        return SendAll(fd, data, size);
    }
    for (size_t i = 0; i < size; ++i) {
        if (!SendAll(fd, data + i, 1)) {
            return false;
        }
    }
    return true;
}

// Reads and drops whatever the host still sends, until it goes: the camera
// has given up on this transfer but lets the host read its last answer.
void DrainUntilClosed(int fd) {
    // Closing a socket with unread data can make TCP reset the connection and lose an answer the
    // host has not read yet; reading to the end avoids that.
    uint8_t sink[4096];
    for (;;) {
        ssize_t got = recv(fd, sink, sizeof(sink), 0);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

// One connection of the file channel, as the camera serves it.
class FileSession {
public:
    // The session borrows the descriptor, the camera and the log sink: they must outlive it, and
    // it does not close the descriptor.
    FileSession(CameraModel& camera, int fd, std::string where, const LogSink& log)
        : camera_(camera), fd_(fd), where_(std::move(where)), log_(log) {}

    void Run() {
        uint8_t begin_bytes[kFileBeginSize];
        // One transfer per connection is what the host does; more are served in turn.
        while (ReadExact(fd_, begin_bytes, kFileHeaderSize)) {
            // The header is judged before the rest of a begin is read, so an unexpected message
            // type ends the session without waiting for bytes that may never come.
            FileHeader header = ParseFileHeader(begin_bytes);
            if (header.type != kFileMsgBegin && header.type != kFileMsgDownload) {
                Log("file " + where_ + ": message type " + std::to_string(header.type) + " before a begin, closing");
                return;
            }
            if (!ReadExact(fd_, begin_bytes + kFileHeaderSize, kFileBeginSize - kFileHeaderSize)) {
                return;
            }
            FileBegin begin = ParseFileBegin(begin_bytes);
            // A snapshot for the whole transfer: knobs changed meanwhile take effect at the next
            // begin.
            knobs_ = camera_.GetKnobs();
            record_ = TransferRecord{};
            record_.upload = header.type == kFileMsgBegin;
            record_.reqid = header.reqid;
            record_.msg_index = header.index;
            record_.file_type = static_cast<int>(begin.file_type);
            record_.announced_length = begin.file_length;
            record_.announced_md5 = begin.md5;
            Note(FileMessage{header.reqid, header.type, header.index, 0, 0});
            committed_ = false;
            bool go_on = record_.upload ? Upload(begin) : Download(begin);
            Commit();
            if (!go_on) {
                return;
            }
        }
    }

    // Hands over the record if an exception leaves a transfer early; after a normal return Commit
    // has nothing left to do.
    ~FileSession() { Commit(); }

private:
    // kAccepted lets the transfer go on. kRefused means a final answer went out and the host has
    // gone; kEnded means no further exchange is possible. Callers stop on either.
    enum class Outcome { kAccepted, kRefused, kEnded };

    void Log(const std::string& line) const {
        if (log_) {
            log_(line);
        }
    }

    void Note(const FileMessage& message) {
        if (record_.messages.size() < kMaxMessagesRecorded) {
            record_.messages.push_back(message);
        }
    }

    void Commit() {
        // The flag limits each transfer to one record, however many paths lead here. Run clears it
        // once the next begin has been noted.
        if (!committed_) {
            committed_ = true;
            camera_.AddTransfer(record_);
        }
    }

    const FileFault* FindFault(FileStage stage, uint32_t index) const {
        // The index counts for data messages only, so a data fault with index 3 hits just the
        // fourth chunk. The first match in the list wins, and the pointer is good until knobs_ is
        // replaced.
        for (const FileFault& fault : knobs_.file_faults) {
            if (fault.stage == stage && (stage != FileStage::kData || fault.index == index)) {
                return &fault;
            }
        }
        return nullptr;
    }

    bool Write(const uint8_t* data, size_t size) { return WriteAll(fd_, data, size, knobs_.one_byte_pieces); }

    // Closing or going silent: the record is final first, so a test that
    // sees the host fail finds the camera's side already written down.
    Outcome CloseOrSilence(FileFaultKind kind, const std::string& what) {
        Commit();
        if (kind == FileFaultKind::kClose) {
            Log("file " + where_ + ": closes instead of " + what);
            // shutdown ends the connection in both directions but leaves the descriptor open for
            // its owner to close.
            shutdown(fd_, SHUT_RDWR);
        } else {
            Log("file " + where_ + ": stays silent instead of " + what);
            // Reading on keeps the host's sends from stalling, so it is the missing answer that
            // the host notices; the session lasts until the host goes.
            DrainUntilClosed(fd_);
        }
        return Outcome::kEnded;
    }

    // Answers the message `answered` with `errcode`, as the knobs for
    // `stage` bend it.  A refusal is final: the record is written before the
    // answer goes out, and the camera then waits for the host to go.
    Outcome Answer(FileStage stage, const FileHeader& answered, uint32_t errcode) {
        // A copy to bend; the original stays for the comparison that decides whether the answer is
        // final.
        FileHeader header = answered;
        std::string what =
            "the answer to type " + std::to_string(answered.type) + " index " + std::to_string(answered.index);
        if (const FileFault* fault = FindFault(stage, answered.index)) {
            switch (fault->kind) {
                case FileFaultKind::kRefuse:
                    // Replaces whatever code the caller passed; a fault value of 0 stands for the
                    // bad-message code, so a refusal is never sent as success.
                    errcode = fault->value != 0 ? fault->value : kFileErrBadMessage;
                    break;
                case FileFaultKind::kWrongId:
                    header.reqid += 1;
                    break;
                case FileFaultKind::kWrongType:
                    header.type += 1;
                    break;
                case FileFaultKind::kClose:
                case FileFaultKind::kSilence:
                    return CloseOrSilence(fault->kind, what);
                case FileFaultKind::kHugeLength:
                    break;  // only a data message has a length
            }
        }
        record_.result = errcode;
        // An answer with a changed id or type ends the transfer even when its code is 0: request 7
        // answered as 8 leaves the host nothing it can match.
        bool final_answer = errcode != 0 || header.reqid != answered.reqid || header.type != answered.type;
        if (final_answer) {
            Commit();
        }
        auto rsp = BuildFileRsp(header.reqid, header.type, header.index, errcode);
        if (!Write(rsp.data(), rsp.size())) {
            return Outcome::kEnded;
        }
        if (final_answer) {
            Log("file " + where_ + ": " + what + " is code " + std::to_string(errcode) + " id " +
                std::to_string(header.reqid) + " type " + std::to_string(header.type));
            DrainUntilClosed(fd_);
            return Outcome::kRefused;
        }
        return Outcome::kAccepted;
    }

    bool Upload(const FileBegin& begin) {
        // A file of exactly the maximum size is still accepted. The announced length may be 0,
        // which leaves the size unchecked at the end.
        uint32_t code = begin.file_length > knobs_.max_file_size ? kFileErrTooLarge : 0;
        if (Answer(FileStage::kBegin, begin.header, code) != Outcome::kAccepted) {
            return false;
        }
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        bytes->reserve(static_cast<size_t>(std::min<uint64_t>(begin.file_length, kUploadReserveLimit)));
        Md5 digest;
        uint32_t next_index = 0;
        for (;;) {
            // The common header is read first because an end message stops there, while a data
            // message adds four bytes of length.
            uint8_t head[kFileDataHeaderSize];
            if (!ReadExact(fd_, head, kFileHeaderSize)) {
                return false;
            }
            FileHeader header = ParseFileHeader(head);
            if (header.type == kFileMsgData) {
                if (!ReadExact(fd_, head + kFileHeaderSize, 4)) {
                    return false;
                }
                uint32_t length = GetLe32(head + kFileHeaderSize);
                Note(FileMessage{header.reqid, header.type, header.index, length, 0});
                // The length is checked before anything is read or allocated for it.
                if (length > knobs_.max_data_len) {
                    // The upload ends whatever Answer returns: the payload is still unread, so the
                    // next bytes would not be a header.
                    Answer(FileStage::kData, header, kFileErrBadMessage);
                    return false;
                }
                // Checked against the bytes really received, not the announced length: with a
                // limit of 100, 90 held and 20 coming are refused.
                if (bytes->size() + length > knobs_.max_file_size) {
                    Answer(FileStage::kData, header, kFileErrTooLarge);
                    return false;
                }
                size_t start = bytes->size();
                bytes->resize(start + length);
                if (!ReadExact(fd_, bytes->data() + start, length)) {
                    return false;
                }
                // The payload has been read even if the header is wrong, so the answer falls on a
                // message boundary. Chunks must count 0, 1, 2 and so on under the begin's id; a
                // repeated or skipped index is refused.
                code = (header.reqid != begin.header.reqid || header.index != next_index) ? kFileErrBadMessage : 0;
                if (Answer(FileStage::kData, header, code) != Outcome::kAccepted) {
                    return false;
                }
                // Hashed after answering, while the host reads its next chunk.
                if (knobs_.verify_upload_md5) {
                    digest.Update(bytes->data() + start, length);
                }
                ++next_index;
            } else if (header.type == kFileMsgEnd) {
                Note(FileMessage{header.reqid, header.type, header.index, 0, 0});
                std::string md5 = knobs_.verify_upload_md5 ? digest.HexDigest() : std::string();
                code = 0;
                // A wrong id is reported ahead of a content mismatch. A digest or size that
                // differs from the begin's gives the digest code, and the digest counts only when
                // verification is on.
                if (header.reqid != begin.header.reqid) {
                    code = kFileErrBadMessage;
                } else if ((knobs_.verify_upload_md5 && md5 != begin.md5) ||
                           (begin.file_length != 0 && bytes->size() != begin.file_length)) {
                    code = kFileErrDigest;
                }
                // Looked up here, ahead of Answer, because the file is stored before the answer
                // goes out.
                const FileFault* fault = FindFault(FileStage::kEnd, 0);
                // A camera that refuses, closes or goes silent at the end has not taken the file.
                bool takes = fault == nullptr || fault->kind == FileFaultKind::kWrongId ||
                             fault->kind == FileFaultKind::kWrongType;
                // Stored and recorded first, so a host that reads success already finds the file
                // in the model. With a wrong id or type in the answer the camera keeps the file
                // although the host cannot match the reply.
                if (code == 0 && takes) {
                    StoredFile file;
                    file.file_type = static_cast<int>(begin.file_type);
                    file.msg_index = begin.header.index;
                    file.name = FileTypeName(file.file_type);
                    file.md5 = md5;
                    file.bytes = bytes;
                    camera_.StoreUpload(std::move(file));
                    record_.completed = true;
                    Commit();
                }
                Outcome outcome = Answer(FileStage::kEnd, header, code);
                if (outcome == Outcome::kAccepted) {
                    Log("file " + where_ + ": upload of type " + std::to_string(begin.file_type) + ", " +
                        std::to_string(bytes->size()) + " bytes, md5 " + md5);
                }
                // True sends Run back to wait for another begin on the same connection.
                return outcome == Outcome::kAccepted;
            } else {
                Note(FileMessage{header.reqid, header.type, header.index, 0, 0});
                Log("file " + where_ + ": message type " + std::to_string(header.type) + " inside an upload, closing");
                return false;
            }
        }
    }

    // Reads the host's answer to a message of ours and checks it.
    bool HostAccepted(uint32_t reqid, uint32_t type, uint32_t index) {
        uint8_t bytes[kFileRspSize];
        if (!ReadExact(fd_, bytes, sizeof(bytes))) {
            return false;
        }
        FileRsp rsp = ParseFileRsp(bytes);
        // Noted before it is judged, so the record also shows the answer that stopped a transfer.
        Note(FileMessage{rsp.header.reqid, rsp.header.type, rsp.header.index, 0, rsp.errcode});
        // The host must echo id, type and index and give code 0.
        if (rsp.header.reqid != reqid || rsp.header.type != type || rsp.header.index != index || rsp.errcode != 0) {
            Log("file " + where_ + ": the host answered type " + std::to_string(rsp.header.type) + " index " +
                std::to_string(rsp.header.index) + " with code " + std::to_string(rsp.errcode) + ", stopping");
            return false;
        }
        return true;
    }

    bool Download(const FileBegin& begin) {
        auto file = camera_.ServedFile(static_cast<int>(begin.file_type));
        if (Answer(FileStage::kBegin, begin.header, file ? 0 : kFileErrNoSuchFile) != Outcome::kAccepted) {
            return false;
        }
        // The host reads the begin's answer with one receive of its own; a
        // head sent at once could share that receive.
        std::this_thread::sleep_for(knobs_.head_delay);
        // A missing file was answered with a non-zero code, which Answer never reports as
        // accepted, so file is not null here.
        const std::vector<uint8_t>& data = *file->bytes;
        uint32_t reqid = begin.header.reqid;
        auto head =
            BuildFileHead(reqid, begin.header.index, begin.file_type, data.size(), knobs_.head_md5.value_or(file->md5));
        // A refusal or a huge length has no effect on the head, which goes out unchanged.
        if (const FileFault* fault = FindFault(FileStage::kHead, 0)) {
            if (fault->kind == FileFaultKind::kClose || fault->kind == FileFaultKind::kSilence) {
                CloseOrSilence(fault->kind, "the head");
                return false;
            }
            if (fault->kind == FileFaultKind::kWrongId) {
                head = BuildFileHead(reqid + 1, begin.header.index, begin.file_type, data.size(),
                                     knobs_.head_md5.value_or(file->md5));
            } else if (fault->kind == FileFaultKind::kWrongType) {
                // Offset 4 is where the header keeps its type.
                head[4] = static_cast<uint8_t>(kFileMsgData);
            }
        }
        // The answer is checked against the true id even when the head carried a wrong one, so a
        // host that echoes the wrong id ends the transfer.
        if (!Write(head.data(), head.size()) || !HostAccepted(reqid, kFileMsgBegin, begin.header.index)) {
            return false;
        }
        // At least 1, since a chunk of 0 would never advance the loop.
        uint32_t chunk = std::max<uint32_t>(1, knobs_.data_chunk);
        uint32_t index = 0;
        // 2500 bytes in chunks of 1000 go out as 1000, 1000 and 500 with indexes 0 to 2. An empty
        // file sends no data message and is complete after the head.
        for (size_t offset = 0; offset < data.size(); offset += chunk, ++index) {
            uint32_t length = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - offset));
            auto header = BuildFileDataHeader(reqid, index, length);
            if (const FileFault* fault = FindFault(FileStage::kData, index)) {
                switch (fault->kind) {
                    case FileFaultKind::kClose:
                    case FileFaultKind::kSilence:
                        CloseOrSilence(fault->kind, "data message " + std::to_string(index));
                        return false;
                    case FileFaultKind::kWrongId:
                        header = BuildFileDataHeader(reqid + 1, index, length);
                        break;
                    case FileFaultKind::kWrongType:
                        header[4] = static_cast<uint8_t>(kFileMsgEnd);
                        break;
                    case FileFaultKind::kHugeLength: {
                        // Only the header lies: the chunk's real bytes still follow it, so a host
                        // that believes the length waits for data that does not come.
                        uint32_t huge = fault->value != 0 ? fault->value : 0xFFFFFFFFu;
                        header = BuildFileDataHeader(reqid, index, huge);
                        break;
                    }
                    case FileFaultKind::kRefuse:
                        break;  // the camera's data carries no code
                }
            }
            if (!Write(header.data(), header.size()) || !Write(data.data() + offset, length) ||
                !HostAccepted(reqid, kFileMsgData, index)) {
                return false;
            }
        }
        // Reached only after the host accepted each chunk; no end message is sent in this
        // direction.
        record_.completed = true;
        Log("file " + where_ + ": download of type " + std::to_string(begin.file_type) + ", " +
            std::to_string(data.size()) + " bytes");
        return true;
    }

    CameraModel& camera_;
    int fd_;
    std::string where_;
    const LogSink& log_;
    Knobs knobs_;
    TransferRecord record_;
    // True until the first begin, so a connection that never starts a transfer leaves no record.
    bool committed_ = true;
};

}  // namespace

FrontFile::FrontFile(std::vector<CameraModel*> cameras, LogSink log)
    : cameras_(std::move(cameras)), log_(std::move(log)) {}

FrontFile::~FrontFile() { Stop(); }

void FrontFile::Log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

void FrontFile::Start() {
    sessions_.Open();
    listeners_.clear();
    // One slot per camera, so a camera's index also finds its listener. A camera without the file
    // channel keeps an empty slot, which Rebind passes over.
    listeners_.resize(cameras_.size());
    for (size_t i = 0; i < cameras_.size(); ++i) {
        if (!cameras_[i]->GetKnobs().file_channel) {
            continue;
        }
        listeners_[i].ip = cameras_[i]->Ip();
        listeners_[i].fd = ListenTcp(listeners_[i].ip, kFilePort);
        loop_.Watch(listeners_[i].fd.Get(), [this, i] { Accept(i); });
    }
    loop_.Start();
}

void FrontFile::Stop() {
    // The loop goes first: once its thread is joined, no Accept can use the listeners or start a
    // session, and Unwatch may be called from here. The sessions are stopped last.
    loop_.Stop();
    for (Listener& listener : listeners_) {
        loop_.Unwatch(listener.fd.Get());
    }
    listeners_.clear();
    sessions_.Stop();
}

void FrontFile::OnAddressChanged(CameraModel& camera, uint32_t, uint32_t new_ip) {
    for (size_t i = 0; i < cameras_.size(); ++i) {
        if (cameras_[i] == &camera) {
            // Listeners and watches belong to the loop's thread, so the change is carried out
            // there.
            loop_.Post([this, i, new_ip] { Rebind(i, new_ip); });
        }
    }
}

void FrontFile::Rebind(size_t camera, uint32_t new_ip) {
    if (camera >= listeners_.size() || !listeners_[camera].fd.Valid() || listeners_[camera].ip == new_ip) {
        return;
    }
    // The new socket is opened before the old one is touched, so a failed bind leaves the camera
    // served at its old address.
    Listener listener;
    try {
        listener.fd = ListenTcp(new_ip, kFilePort);
    } catch (const std::exception& error) {
        Log("file " + FormatIpv4(listeners_[camera].ip) + ":9900 keeps its socket: " + error.what());
        return;
    }
    listener.ip = new_ip;
    // Unwatched while the old descriptor is still open; once it is closed, its number may be given
    // to another socket. Connections already accepted have descriptors of their own and go on.
    loop_.Unwatch(listeners_[camera].fd.Get());
    loop_.Watch(listener.fd.Get(), [this, camera] { Accept(camera); });
    listeners_[camera] = std::move(listener);
}

void FrontFile::Accept(size_t camera) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    UniqueFd fd(accept4(listeners_[camera].fd.Get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
    // The host may have gone before it was accepted; the loop simply waits for the next
    // connection.
    if (!fd.Valid()) {
        return;
    }
    int one = 1;
    // Answers are small, and without this one could be held back until the host acknowledges
    // earlier data.
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    CameraModel& model = *cameras_[camera];
    model.Count([](Counters& c) { ++c.file_connections; });
    // The session gets its own copy of this text, because Rebind may change the listener while the
    // session runs.
    std::string where = FormatIpv4(listeners_[camera].ip) + ":9900";
    Log("file " + where + ": connection from " + FormatEndpoint(from));
    if (!sessions_.Start(std::move(fd), [this, &model, where](int session_fd, const TcpSessions::End&) {
            FileSession(model, session_fd, where, log_).Run();
        })) {
        Log("file " + where + ": connection from " + FormatEndpoint(from) + " refused, too many at once");
    }
}

}  // namespace zqemu
