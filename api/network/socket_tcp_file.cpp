// The file transfers of SocketTcp: lock-step uploads and downloads over the
// camera's file channel, each on the calling thread and its own connection
// (a download hashes on a second thread of its own while it receives).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/common/byte_order.h"
#include "api/common/logging.h"
#include "api/common/md5.h"
#include "api/network/file_msg.h"
#include "api/network/socket_tcp.h"

namespace {

constexpr unsigned int kDefaultTimeoutMs = 3000;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool UploadTypeAccepted(int type) {
    static constexpr int kAccepted[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 14};
    return std::find(std::begin(kAccepted), std::end(kAccepted), type) != std::end(kAccepted);
}

unsigned int SendFileTimeout(int type) { return type == 5 ? 30000 : type == 11 ? 18000000 : kDefaultTimeoutMs; }

unsigned int SendStringTimeout(int type) { return type == 20 || type == 21 ? 30000 : kDefaultTimeoutMs; }

unsigned int RecvFileTimeout(int type) { return type == 7 || type == 12 || type == 13 ? 18000000 : kDefaultTimeoutMs; }

bool NeedsZip(int type) { return type == 0 || type == 1 || type == 4; }

// A download's buffers: one being hashed, one waiting, one being filled.
// Bytes are received, and handed to the digest, a slice at a time, so the
// digest starts early and keeps pace with the receive.
constexpr size_t kDownloadBuffers = 3;
constexpr size_t kDigestSlice = 256 * 1024;

}  // namespace

// The download's buffers and its digest.  The calling thread receives into
// the buffer being filled and hands what it received to a thread of its own,
// which hashes it in order while the receive and the writes to the file go
// on, so the digest, the slowest step, overlaps both.  The buffers form one
// ring; a buffer is filled again once all of it is written and hashed.  At
// most kDownloadBuffers buffers of at most 2 MiB, whatever the camera
// announces, allocated once per download.  A download that fits one buffer
// has nothing to overlap and is hashed on the calling thread, as is every
// download when no thread can be started.  The destructor stops and joins
// the thread on every way out.
class SocketTcp::DownloadDigest {
public:
    explicit DownloadDigest(uint64_t file_length)
        : capacity_(static_cast<size_t>(std::min<uint64_t>(file_length, kFileChunk))),
          count_(static_cast<size_t>(std::min<uint64_t>((file_length - 1) / capacity_ + 1, kDownloadBuffers))),
          ring_(new uint8_t[count_ * capacity_]),
          filling_(ring_.get()) {
        // Everything the thread reads is in place before it starts, and
        // nothing after it can throw.
        if (count_ > 1) {
            try {
                worker_ = std::thread(&DownloadDigest::Run, this);
            } catch (const std::system_error& error) {
                LOG(WARNING) << "no digest thread (" << error.what() << "), hashing on the receiving thread";
            }
        }
    }
    ~DownloadDigest() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_.notify_one();
        if (worker_.joinable()) {
            worker_.join();
        }
    }
    DownloadDigest(const DownloadDigest&) = delete;
    DownloadDigest& operator=(const DownloadDigest&) = delete;

    // Where the next received bytes go, and how many fit there (0: the
    // buffer is full and waits to be written).
    uint8_t* Space() const { return filling_ + filled_; }
    size_t SpaceLeft() const { return capacity_ - filled_; }
    // `size` bytes at Space() were received: each completed slice, and a
    // full buffer's rest, goes to the digest.
    void Received(size_t size) {
        filled_ += size;
        received_ += size;
        if (filled_ == capacity_ || received_ - given_ >= kDigestSlice) {
            Hand();
        }
    }
    // The received bytes not yet written to the file.
    const uint8_t* Unwritten() const { return filling_ + written_; }
    size_t UnwrittenSize() const { return filled_ - written_; }
    // They are written; a full buffer is left for the next one, once that
    // one is free.
    void Written() {
        written_ = filled_;
        if (filled_ < capacity_) {
            return;
        }
        if (worker_.joinable()) {
            // The next buffer was handed over one ring ago.
            const uint64_t ring = count_ * capacity_;
            std::unique_lock<std::mutex> lock(mutex_);
            free_.wait(lock, [this, ring] { return received_ + capacity_ - hashed_ <= ring; });
        }
        filling_ = ring_.get() + static_cast<size_t>(received_ % (count_ * capacity_));
        filled_ = 0;
        written_ = 0;
    }
    // Everything is received: the digest text of all of it.
    std::string Finish() {
        if (received_ > given_) {
            Hand();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [this] { return hashed_ == handed_; });
        return md5_.ToString();
    }

private:
    void Hand() {
        if (!worker_.joinable()) {
            md5_.Update(filling_ + filled_ - (received_ - given_), static_cast<size_t>(received_ - given_));
            given_ = received_;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handed_ = given_ = received_;
        }
        ready_.notify_one();
    }

    void Run() {
        const uint64_t ring = count_ * capacity_;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stop_ || hashed_ < handed_; });
            if (stop_) {
                return;  // a failed download wants no digest of what is left
            }
            // A slice of what was handed, within one buffer: a buffer is
            // free as soon as its last slice is hashed, while the next
            // ones still wait, so neither side waits for the other.
            const size_t at = static_cast<size_t>(hashed_ % ring);
            const size_t size = static_cast<size_t>(
                std::min<uint64_t>({handed_ - hashed_, capacity_ - at % capacity_, kDigestSlice}));
            lock.unlock();
            md5_.Update(ring_.get() + at, size);
            lock.lock();
            hashed_ += size;
            if (hashed_ % capacity_ == 0 || hashed_ == handed_) {
                free_.notify_one();  // a buffer is free, or all is hashed
            }
        }
    }

    const size_t capacity_;
    const size_t count_;  // 1 for a download that fits one buffer (file_length > 0)
    const std::unique_ptr<uint8_t[]> ring_;
    // The receiving side's own: the buffer being filled, its bytes received
    // and written, the bytes received in all and how many of them went to
    // the digest.
    uint8_t* filling_;
    size_t filled_ = 0;
    size_t written_ = 0;
    uint64_t received_ = 0;
    uint64_t given_ = 0;
    // The thread hashes between taking bytes and counting them hashed; the
    // receiving side reads the digest only when all are hashed.
    MD5 md5_;
    std::mutex mutex_;
    std::condition_variable ready_;  // bytes were handed over, or stop
    std::condition_variable free_;   // bytes were hashed
    // Guarded by mutex_: bytes handed over and hashed, counted from the
    // start of the download.
    uint64_t handed_ = 0;
    uint64_t hashed_ = 0;
    bool stop_ = false;
    std::thread worker_;  // started once the rest is built
};

int SocketTcp::FileExchange(const uint8_t* message, size_t size, unsigned int timeout_ms, std::string& reply) {
    const int length = static_cast<int>(size);
    if (!Send(reinterpret_cast<const char*>(message), length)) {
        LOG(ERROR) << "sent failed, errno=" << SocketErrorText(errno) << " , dlen=" << length << " when DoRequest";
        return -2;
    }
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
    BuildFileMsgDataHeader(message, reqid, index, static_cast<uint32_t>(size));
    std::string reply;
    const int rc = FileExchange(message, kFileMsgDataHeaderSize + size, timeout_ms, reply);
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

    MD5 md5(local_file);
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

    FilePtr file(std::fopen(local_file, "rbe"));
    if (!file) {
        LOG(ERROR) << "can't open local file:" << local_file;
        return -7;
    }
    // Chunks are read straight into the message, behind its header.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::unique_ptr<uint8_t[]> message(new uint8_t[kFileMsgDataHeaderSize + kFileChunk]);
    for (uint32_t index = 0;; ++index) {
        const size_t got = std::fread(message.get() + kFileMsgDataHeaderSize, 1, kFileChunk, file.get());
        if (got == 0) {
            break;
        }
        rc = UploadData(message.get(), reqid, index, got, timeout_ms, " nread:");
        if (rc != 0) {
            return rc;
        }
    }
    file.reset();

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

int SocketTcp::StoreFileData(std::FILE* file, DownloadDigest& digest) {
    const size_t size = digest.UnwrittenSize();
    const size_t written = std::fwrite(digest.Unwritten(), 1, size, file);
    if (written < size) {
        LOG(ERROR) << " fwrite error, errcode:" << written;
        return -7;
    }
    digest.Written();
    return 0;
}

int SocketTcp::ReceiveFileData(std::FILE* file, DownloadDigest& digest, uint32_t length, unsigned int timeout_ms) {
    // Through the transfer's buffers, so what the camera announces never
    // decides how much is allocated.
    for (size_t left = length; left > 0;) {
        if (digest.SpaceLeft() == 0) {
            const int rc = StoreFileData(file, digest);
            if (rc != 0) {
                return rc;
            }
        }
        const size_t piece = std::min({left, digest.SpaceLeft(), kDigestSlice});
        const int rc = RecvBuff(reinterpret_cast<char*>(digest.Space()), static_cast<int>(piece), timeout_ms, true);
        if (rc != 0) {
            LOG(ERROR) << " receive file_msg_data error, errcode:" << rc;
            return rc;
        }
        digest.Received(piece);
        left -= piece;
    }
    return 0;
}

int SocketTcp::RecvFileHead(int recv_file_type, int msg_index, unsigned int timeout_ms, FileMsgHead* head) {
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
    if (rsp.header.reqid != reqid || rsp.header.type != kFileMsgDownload || rsp.errcode != 0) {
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
    if (head->header.type != kFileMsgBegin || head->file_type != static_cast<uint32_t>(recv_file_type) ||
        head->md5.empty()) {
        LOG(ERROR) << " receive file_msg_head error"
                   << ", msg_type:" << head->header.type << ", file_type:" << head->file_type
                   << ", file_md5:" << head->md5;
        return -4;
    }
    if (head->file_length == 0) {
        LOG(ERROR) << " receive file_msg_head error, file_length:" << head->file_length;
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

int SocketTcp::RecvFileData(std::FILE* file, const FileMsgHead& head, unsigned int timeout_ms) {
    DownloadDigest digest(head.file_length);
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
        if (header.reqid != head.header.reqid || header.type != kFileMsgData || length == 0 || length > left) {
            rc = -4;
            LOG(ERROR) << " receive file_msg_data_head error, errcode:" << rc << " msg_reqid:" << header.reqid
                       << " tmp_msg_type:" << header.type << " tmp_msg_len:" << length << " left:" << left;
            return rc;
        }
        if ((rc = ReceiveFileData(file, digest, length, timeout_ms)) != 0) {
            return rc;
        }
        total += length;
        const bool last = total == head.file_length;
        // A message before the last is answered before its bytes are
        // written, so the camera sends the next one meanwhile.
        if (!last && (rc = AnswerFileData(header)) != 0) {
            return rc;
        }
        if ((rc = StoreFileData(file, digest)) != 0) {
            return rc;
        }
        if (last) {
            const std::string local = digest.Finish();
            if (local != head.md5) {
                LOG(ERROR) << "md5sum error, local sum md5 val:" << local << "  recv md5 val:" << head.md5;
                return -5;
            }
            if ((rc = AnswerFileData(header)) == 0) {
                LOG(WARNING) << " receive all file data success, total_receive_len:" << total;
            }
            return rc;
        }
    }
}

int SocketTcp::RecvFile(const char* local_file_name, int recv_file_type, int msg_index) {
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
    int rc = RecvFileHead(recv_file_type, msg_index, timeout_ms, &head);
    if (rc != 0) {
        return rc;
    }
    FilePtr file(std::fopen(local_file_name, "wbe"));
    if (!file) {
        LOG(ERROR) << "can't open local file:" << local_file_name;
        return -7;
    }
    // Written as it comes, so a failed write is seen at once.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    try {
        rc = RecvFileData(file.get(), head, timeout_ms);
    } catch (...) {
        // No memory for the buffers or a log line: no file is left either.
        file.reset();
        std::remove(local_file_name);
        throw;
    }
    // A file that cannot be closed may not hold what was written.
    if (std::fclose(file.release()) != 0 && rc == 0) {
        LOG(ERROR) << "can't close local file:" << local_file_name;
        rc = -7;
    }
    if (rc != 0) {
        std::remove(local_file_name);
    }
    return rc;
}
