// A download's buffers and its digest, apart from the socket that fills
// them: the file channel's receive loop and the fuzzer of the camera's data
// messages go through the same steps.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/common/md5.h"
#include "api/network/file_msg.h"

namespace FQAPI {

// Bytes are received, and handed to the digest, a slice at a time, so the
// digest starts early and keeps pace with the receive.
constexpr size_t kDownloadBuffers = 3;
constexpr size_t kDownloadSlice = 256 * 1024;

// The calling thread receives into the buffer being filled and hands what it
// received to a thread of its own, which hashes it in order while the
// receive and the writes to the file go on, so the digest, the slowest step,
// overlaps both.  The buffers form one ring; a buffer is filled again once
// all of it is written and hashed.  At most kDownloadBuffers buffers of at
// most kFileChunk bytes, whatever the camera announces, allocated
// once per download.  A download that fits one buffer has nothing to overlap
// and is hashed on the calling thread, as is every download when no thread
// can be started.  The destructor stops and joins the thread on every way
// out.
class DownloadDigest {
public:
    // `file_length` as the head announced it, at least 1.
    explicit DownloadDigest(uint64_t file_length);
    ~DownloadDigest();
    DownloadDigest(const DownloadDigest&) = delete;
    DownloadDigest& operator=(const DownloadDigest&) = delete;

    // Where the next received bytes go, and how many fit there (0: the
    // buffer is full and waits to be written).
    uint8_t* Space() const { return filling_ + filled_; }
    size_t SpaceLeft() const { return capacity_ - filled_; }
    // `size` bytes at Space() were received: each completed slice, and a
    // full buffer's rest, goes to the digest.
    void Received(size_t size);
    // The received bytes not yet written to the file.
    const uint8_t* Unwritten() const { return filling_ + written_; }
    size_t UnwrittenSize() const { return filled_ - written_; }
    // They are written; a full buffer is left for the next one, once that
    // one is free.
    void Written();
    // Everything is received: the digest text of all of it.
    std::string Finish();

private:
    void Hand();
    void Run();

    const size_t capacity_;
    const size_t count_;  // 1 for a download that fits one buffer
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

// Writes the received bytes not yet written: `store(bytes, size)` gives 0
// or the failure's code, which is returned.
template <typename Store>
int StoreDownloadData(DownloadDigest& digest, Store&& store) {
    const int rc = store(digest.Unwritten(), digest.UnwrittenSize());
    if (rc == 0) {
        digest.Written();
    }
    return rc;
}

// One data message's `length` bytes into the digest's buffers, through the
// transfer's buffers, so what the camera announces never decides how much
// is allocated.  `receive(into, size)` brings exactly `size` bytes (0) or
// fails (its code is returned); a buffer that fills is written with `store`
// first.  The bytes after the last full buffer wait to be written.
template <typename Receive, typename Store>
int ReceiveDownloadData(DownloadDigest& digest, size_t length, Receive&& receive, Store&& store) {
    for (size_t left = length; left > 0;) {
        if (digest.SpaceLeft() == 0) {
            const int rc = StoreDownloadData(digest, store);
            if (rc != 0) {
                return rc;
            }
        }
        const size_t piece = std::min({left, digest.SpaceLeft(), kDownloadSlice});
        const int rc = receive(digest.Space(), piece);
        if (rc != 0) {
            return rc;
        }
        digest.Received(piece);
        left -= piece;
    }
    return 0;
}

}  // namespace FQAPI
