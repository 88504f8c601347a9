// The file transfers of SocketTcp: lock-step uploads and downloads over the
// camera's file channel, each on the calling thread and its own connection
// (a download hashes on a second thread of its own while it receives, and
// its file takes its name only once whole).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "api/common/byte_order.h"
#include "api/common/file_fd.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/common/md5.h"
#include "api/common/staged_file.h"
#include "api/network/download_digest.h"
#include "api/network/file_msg.h"
#include "api/network/socket_tcp.h"

namespace {

constexpr unsigned int kDefaultTimeoutMs = 3000;

bool UploadTypeAccepted(int type) {
    static constexpr int kAccepted[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 14};
    return std::find(std::begin(kAccepted), std::end(kAccepted), type) != std::end(kAccepted);
}

unsigned int SendFileTimeout(int type) { return type == 5 ? 30000 : type == 11 ? 18000000 : kDefaultTimeoutMs; }

unsigned int SendStringTimeout(int type) { return type == 20 || type == 21 ? 30000 : kDefaultTimeoutMs; }

unsigned int RecvFileTimeout(int type) { return type == 7 || type == 12 || type == 13 ? 18000000 : kDefaultTimeoutMs; }

bool NeedsZip(int type) { return type == 0 || type == 1 || type == 4; }

}  // namespace

int SocketTcp::FileExchange(const uint8_t* message, size_t size, unsigned int timeout_ms, std::string& reply) {
    const int rc = FileSend(message, size);
    return rc != 0 ? rc : FileReply(timeout_ms, reply);
}

int SocketTcp::FileSend(const uint8_t* message, size_t size) {
    const int length = static_cast<int>(size);
    if (!Send(reinterpret_cast<const char*>(message), length)) {
        LOG(ERROR) << "sent failed, errno=" << SocketErrorText(errno) << " , dlen=" << length << " when DoRequest";
        return -2;
    }
    return 0;
}

int SocketTcp::FileReply(unsigned int timeout_ms, std::string& reply) {
    // TCP keeps no message boundaries: the answer may come in pieces, and
    // nothing after it may be taken with it.
    char answer[kFileMsgRspSize];
    const int rc = RecvBuff(answer, sizeof answer, timeout_ms, true);
    if (rc == 0) {
        reply.assign(answer, sizeof answer);
    }
    return rc;
}

int SocketTcp::UploadBegin(const uint8_t* begin, uint32_t reqid, unsigned int timeout_ms) {
    std::string reply;
    const int rc = FileExchange(begin, kFileMsgBeginSize, timeout_ms, reply);
    if (rc != 0) {
        LOG(ERROR) << "send file_msg_begin error";
        return rc;
    }
    if (CheckFileMsgRsp(reqid, kFileMsgBegin, reply) != 0) {
        LOG(ERROR) << "check file_msg_begin rsp error";
        return -4;
    }
    return 0;
}

int SocketTcp::UploadData(uint8_t* message, uint32_t reqid, uint32_t index, size_t size, unsigned int timeout_ms,
                          const char* size_name) {
    const int rc = UploadDataSend(message, reqid, index, size, size_name);
    return rc != 0 ? rc : UploadDataReply(reqid, index, size, timeout_ms, size_name);
}

int SocketTcp::UploadDataSend(uint8_t* message, uint32_t reqid, uint32_t index, size_t size, const char* size_name) {
    BuildFileMsgDataHeader(message, reqid, index, static_cast<uint32_t>(size));
    const int rc = FileSend(message, kFileMsgDataHeaderSize + size);
    if (rc != 0) {
        LOG(ERROR) << "send file_msg_data error, index:" << index << size_name << size;
    }
    return rc;
}

int SocketTcp::UploadDataReply(uint32_t reqid, uint32_t index, size_t size, unsigned int timeout_ms,
                               const char* size_name) {
    std::string reply;
    const int rc = FileReply(timeout_ms, reply);
    if (rc != 0) {
        LOG(ERROR) << "send file_msg_data error, index:" << index << size_name << size;
        return rc;
    }
    if (CheckFileMsgRsp(reqid, kFileMsgData, reply) != 0) {
        LOG(ERROR) << "check file_msg_data rsp error, index:" << index << size_name << size;
        return -4;
    }
    return 0;
}

int SocketTcp::UploadEnd(uint32_t reqid, unsigned int timeout_ms) {
    uint8_t end[kFileMsgEndSize];
    BuildFileMsgEnd(end, reqid);
    std::string reply;
    const int rc = FileExchange(end, sizeof end, timeout_ms, reply);
    if (rc != 0) {
        LOG(ERROR) << "send file_msg_end error";
        return rc;
    }
    if (CheckFileMsgRsp(reqid, kFileMsgEnd, reply) != 0) {
        LOG(ERROR) << "check file_msg_end rsp error";
        return -4;
    }
    return 0;
}

int SocketTcp::SendFile(const char* local_file, int send_file_type, int msg_index) {
    if (handle_ < 0 || !connected_) {
        LOG(ERROR) << "socket have not create or connect before sendfile";
        return -6;
    }
    if (local_file == nullptr) {
        LOG(ERROR) << "local_file is NULL";
        return -1;
    }
    if (!UploadTypeAccepted(send_file_type)) {
        LOG(ERROR) << "send_file_type is illegal, send_file_type:" << send_file_type;
        return -1;
    }
    const unsigned int timeout_ms = SendFileTimeout(send_file_type);
    SetSock(static_cast<int>(timeout_ms));

    // One open for the digest and for the bytes sent: a file replaced or
    // rewritten between two opens would go with another file's digest, and
    // the camera would refuse it.  Opened without blocking, so a pipe put
    // there does not hold the call (it is no regular file and is refused).
    const FQAPI::Fd file(::open(local_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    MD5 md5;
    if (file.valid()) {
        md5.UpdateFd(file.get());
    }
    if (md5.read_failed) {
        // Its digest would be of the part read: the camera would take that
        // part for the file.
        LOG(ERROR) << "can't read local file:" << local_file;
        return -7;
    }
    const std::string digest = md5.ToString();
    if (digest.empty() || digest.size() > kFileMsgMd5Field) {
        LOG(ERROR) << "md5sum error, local file:" << local_file << " local_file_md5 val:" << digest;
        return -5;
    }
    if (NeedsZip(send_file_type) && !md5.is_zip) {
        LOG(ERROR) << "file not zip, local file:" << local_file << " send_file_type:" << send_file_type;
        return -7;
    }

    const uint32_t reqid = NextFileMsgReqId();
    uint8_t begin[kFileMsgBeginSize];
    BuildFileMsgBegin(begin, reqid, kFileMsgBegin, static_cast<uint32_t>(msg_index),
                      static_cast<uint32_t>(send_file_type), md5.file_size, digest);
    LOG(WARNING) << "send file, begin send local_file:" << local_file << " send_file_type:" << send_file_type
                 << " msg_index:" << msg_index << " md5val:" << digest;
    int rc = UploadBegin(begin, reqid, timeout_ms);
    if (rc != 0) {
        return rc;
    }

    if (!file.valid()) {
        LOG(ERROR) << "can't open local file:" << local_file;
        return -7;
    }
    // The bytes hashed, and no more: what grew on meanwhile was not announced.
    uint64_t left = md5.file_size;
    bool read_ok = ::lseek(file.get(), 0, SEEK_SET) == 0;
    // Chunks are read straight into the message, behind its header; Send
    // has handed every byte to the kernel when it returns, so the next chunk
    // is read into the same message while the camera takes the last.
    std::unique_ptr<uint8_t[]> message(new uint8_t[kFileMsgDataHeaderSize + kFileChunk]);
    auto read_chunk = [&]() -> size_t {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kFileChunk));
        if (!read_ok || FQAPI::ReadAllFrom(file.get(), message.get() + kFileMsgDataHeaderSize, want) != want) {
            read_ok = false;  // a short chunk is not sent: the file is not what was hashed
            return 0;
        }
        left -= want;
        return want;
    };
    size_t got = read_chunk();
    for (uint32_t index = 0; got > 0; ++index) {
        rc = UploadDataSend(message.get(), reqid, index, got, " nread:");
        if (rc != 0) {
            return rc;
        }
        const size_t next = read_chunk();
        rc = UploadDataReply(reqid, index, got, timeout_ms, " nread:");
        if (rc != 0) {
            return rc;
        }
        got = next;
    }
    if (!read_ok) {
        // Shorter than when it was hashed, or a read failed.
        LOG(ERROR) << "can't read local file:" << local_file;
        return -7;  // no end message: the camera keeps no part of the file
    }

    rc = UploadEnd(reqid, timeout_ms);
    if (rc != 0) {
        return rc;
    }
    LOG(WARNING) << " send file success...,file_name:" << local_file << " file_type:" << send_file_type
                 << " md5value:" << digest;
    return 0;
}

int SocketTcp::SendString(std::string& send_string, int send_type) {
    if (handle_ < 0 || !connected_) {
        LOG(ERROR) << "socket have not create or connect before sendfile";
        return -6;
    }
    const unsigned int timeout_ms = SendStringTimeout(send_type);
    SetSock(static_cast<int>(timeout_ms));

    const std::string digest = MD5(send_string).ToString();
    if (digest.size() > kFileMsgMd5Field) {
        LOG(ERROR) << "md5sum error, send_string:" << send_string << " local_file_md5 val:" << digest;
        return -5;
    }

    const uint32_t reqid = NextFileMsgReqId();
    uint8_t begin[kFileMsgBeginSize];
    // file_length is 0 for a text: the camera learns its end from the end message.
    BuildFileMsgBegin(begin, reqid, kFileMsgBegin, 0, static_cast<uint32_t>(send_type), 0, digest);
    LOG(WARNING) << "send long string, begin send_type:" << send_type << " msg_index:" << 0 << " md5val:" << digest;
    int rc = UploadBegin(begin, reqid, timeout_ms);
    if (rc != 0) {
        return rc;
    }

    // full + 1 data messages: the last carries the rest, none at all (msg_len
    // 0) when the length is a multiple of the chunk, 0 included.
    const size_t length = send_string.size();
    const size_t full = length / kFileChunk;
    std::unique_ptr<uint8_t[]> message(new uint8_t[kFileMsgDataHeaderSize + std::min(length, kFileChunk)]);
    for (size_t index = 0; index <= full; ++index) {
        const size_t offset = index * kFileChunk;
        const size_t size = index < full ? kFileChunk : length - offset;
        if (size > 0) {
            std::memcpy(message.get() + kFileMsgDataHeaderSize, send_string.data() + offset, size);
        }
        rc = UploadData(message.get(), reqid, static_cast<uint32_t>(index), size, timeout_ms, " size:");
        if (rc != 0) {
            return rc;
        }
    }

    rc = UploadEnd(reqid, timeout_ms);
    if (rc != 0) {
        return rc;
    }
    LOG(WARNING) << " send string success..., file_type:" << send_type << " md5value:" << digest;
    return 0;
}

int SocketTcp::AnswerFileData(const FileMsgHeader& header) {
    uint8_t rsp[kFileMsgRspSize];
    BuildFileMsgRsp(rsp, header.reqid, kFileMsgData, header.index, 0);
    if (!Send(reinterpret_cast<const char*>(rsp), sizeof rsp)) {
        LOG(ERROR) << " send file_msg_data_rsp error, msg_index:" << header.index;
        return -2;
    }
    return 0;
}

int SocketTcp::RecvFileHead(int recv_file_type, int msg_index, unsigned int timeout_ms, uint64_t max_length,
                            FileMsgHead* head) {
    const uint32_t reqid = NextFileMsgReqId();
    uint8_t begin[kFileMsgBeginSize];
    BuildFileMsgBegin(begin, reqid, kFileMsgDownload, static_cast<uint32_t>(msg_index),
                      static_cast<uint32_t>(recv_file_type), 0, std::string());
    LOG(WARNING) << "receive file, begin file_msg_begin msg_type:" << kFileMsgDownload
                 << " file_type:" << recv_file_type << " msg_index:" << msg_index;
    std::string reply;
    int rc = FileExchange(begin, sizeof begin, timeout_ms, reply);
    if (rc != 0) {
        LOG(ERROR) << "send file_msg_begin error, sendrc:" << rc;
        return rc;
    }
    const FileMsgRsp rsp = ParseFileMsgRsp(reinterpret_cast<const uint8_t*>(reply.data()));
    if (!FileMsgRspAccepts(rsp, reqid, kFileMsgDownload)) {
        LOG(ERROR) << " receive rsp_file_msg_head error"
                   << ", msg_reqid:" << rsp.header.reqid << ", msg_type:" << rsp.header.type
                   << ", msg_errcode:" << rsp.errcode;
        return -4;
    }

    uint8_t head_bytes[kFileMsgBeginSize];
    rc = RecvBuff(reinterpret_cast<char*>(head_bytes), sizeof head_bytes, timeout_ms, true);
    if (rc != 0) {
        LOG(ERROR) << " receive file_msg_head error, errcode:" << rc;
        return rc;
    }
    *head = ParseFileMsgHead(head_bytes);
    const FileMsgHeadCheck check = CheckFileMsgHead(*head, static_cast<uint32_t>(recv_file_type));
    if (check == FileMsgHeadCheck::kRefused) {
        LOG(ERROR) << " receive file_msg_head error"
                   << ", msg_type:" << head->header.type << ", file_type:" << head->file_type
                   << ", file_md5:" << FQAPI::EscapeForLog(head->md5);
        return -4;
    }
    if (check == FileMsgHeadCheck::kEmpty) {
        LOG(ERROR) << " receive file_msg_head error, file_length:" << head->file_length;
        return -4;
    }
    if (head->file_length > max_length) {
        LOG(ERROR) << " receive file_msg_head error, file_length:" << head->file_length << " over " << max_length;
        return -4;
    }
    uint8_t head_rsp[kFileMsgRspSize];
    BuildFileMsgRsp(head_rsp, head->header.reqid, kFileMsgBegin, head->header.index, 0);
    if (!Send(reinterpret_cast<const char*>(head_rsp), sizeof head_rsp)) {
        LOG(ERROR) << " send file_msg_head_rsp error";
        return -2;
    }
    return 0;
}

int SocketTcp::RecvFileData(int fd, const FileMsgHead& head, unsigned int timeout_ms) {
    FQAPI::DownloadDigest digest(head.file_length);
    auto receive = [this, timeout_ms](uint8_t* into, size_t size) {
        const int rc = RecvBuff(reinterpret_cast<char*>(into), static_cast<int>(size), timeout_ms, true);
        if (rc != 0) {
            LOG(ERROR) << " receive file_msg_data error, errcode:" << rc;
        }
        return rc;
    };
    // Written as it comes, so a failed write is seen at once.
    auto store = [fd](const uint8_t* bytes, size_t size) {
        size_t written = 0;
        if (!FQAPI::WriteAllTo(fd, bytes, size, &written)) {
            LOG(ERROR) << " fwrite error, errcode:" << written;
            return -7;
        }
        return 0;
    };
    uint64_t total = 0;
    for (;;) {
        uint8_t header_bytes[kFileMsgHeaderSize] = {};
        int rc = RecvBuff(reinterpret_cast<char*>(header_bytes), sizeof header_bytes, timeout_ms, true);
        if (rc != 0) {
            LOG(ERROR) << " receive file_msg_data_head error, errcode:" << rc;
            return rc;
        }
        uint8_t length_bytes[4] = {};
        rc = RecvBuff(reinterpret_cast<char*>(length_bytes), sizeof length_bytes, timeout_ms, true);
        if (rc != 0) {
            LOG(ERROR) << " receive file_msg_data_len error, errcode:" << rc;
            return rc;
        }
        const FileMsgHeader header = ParseFileMsgHeader(header_bytes);
        const uint32_t length = FQAPI::ReadLe32(length_bytes);
        const uint64_t left = head.file_length - total;
        if (!FileMsgDataAccepted(header, length, head.header.reqid, left)) {
            rc = -4;
            LOG(ERROR) << " receive file_msg_data_head error, errcode:" << rc << " msg_reqid:" << header.reqid
                       << " tmp_msg_type:" << header.type << " tmp_msg_len:" << length << " left:" << left;
            return rc;
        }
        if ((rc = FQAPI::ReceiveDownloadData(digest, length, receive, store)) != 0) {
            return rc;
        }
        total += length;
        const bool last = total == head.file_length;
        // A message before the last is answered before its bytes are
        // written, so the camera sends the next one meanwhile.
        if (!last && (rc = AnswerFileData(header)) != 0) {
            return rc;
        }
        if ((rc = FQAPI::StoreDownloadData(digest, store)) != 0) {
            return rc;
        }
        if (last) {
            const std::string local = digest.Finish();
            if (local != head.md5) {
                LOG(ERROR) << "md5sum error, local sum md5 val:" << local
                           << "  recv md5 val:" << FQAPI::EscapeForLog(head.md5);
                return -5;
            }
            if ((rc = AnswerFileData(header)) == 0) {
                LOG(WARNING) << " receive all file data success, total_receive_len:" << total;
            }
            return rc;
        }
    }
}

int SocketTcp::RecvFile(const char* local_file_name, int recv_file_type, int msg_index, uint64_t max_length) {
    if (handle_ < 0 || !connected_) {
        LOG(ERROR) << "socket have not create or connect before recvfile";
        return -6;
    }
    if (local_file_name == nullptr) {
        LOG(ERROR) << "local_file_name is NULL";
        return -1;
    }
    if (recv_file_type < 0 || recv_file_type > 25) {
        LOG(ERROR) << "recv_file_type is illegal, recv_file_type:" << recv_file_type;
        return -1;
    }
    const unsigned int timeout_ms = RecvFileTimeout(recv_file_type);
    SetSock(static_cast<int>(timeout_ms));

    FileMsgHead head;
    int rc = RecvFileHead(recv_file_type, msg_index, timeout_ms, max_length, &head);
    if (rc != 0) {
        return rc;
    }
    // The bytes go to a file of their own in the destination's folder, which
    // takes the name only once the digest matches: until then an older file
    // of the name stays, and a failure (or the end of the process) leaves
    // no partial one.
    std::string folder_name;
    std::string leaf;
    FQAPI::SplitPath(local_file_name, folder_name, leaf);
    const int folder = ::open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FQAPI::StagedFile file;
    if (folder < 0 || !file.Open(folder, leaf)) {
        LOG(ERROR) << "can't open local file:" << local_file_name << ", " << SocketErrorText(errno);
        if (folder >= 0) {
            ::close(folder);
        }
        return -7;
    }
    try {
        rc = RecvFileData(file.fd(), head, timeout_ms);
    } catch (...) {
        // No memory for the buffers or a log line: nothing is left either.
        file.Discard();
        ::close(folder);
        throw;
    }
    if (rc == 0 && !file.Commit()) {
        LOG(ERROR) << "can't close local file:" << local_file_name << ", " << SocketErrorText(errno);
        rc = -7;
    }
    file.Discard();
    ::close(folder);
    return rc;
}
