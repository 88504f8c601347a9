#include "api/network/download_digest.h"

#include <system_error>

#include "api/common/logging.h"

namespace FQAPI {

DownloadDigest::DownloadDigest(uint64_t file_length)
    : capacity_(static_cast<size_t>(std::min<uint64_t>(file_length, kFileChunk))),
      count_(static_cast<size_t>(std::min<uint64_t>((file_length - 1) / capacity_ + 1, kDownloadBuffers))),
      ring_(new uint8_t[count_ * capacity_]),
      filling_(ring_.get()) {
    // Everything the thread reads is in place before it starts, and nothing
    // after it can throw.
    if (count_ > 1) {
        try {
            worker_ = std::thread(&DownloadDigest::Run, this);
        } catch (const std::system_error& error) {
            LOG(WARNING) << "no digest thread (" << error.what() << "), hashing on the receiving thread";
        }
    }
}

DownloadDigest::~DownloadDigest() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void DownloadDigest::Received(size_t size) {
    filled_ += size;
    received_ += size;
    if (filled_ == capacity_ || received_ - given_ >= kDownloadSlice) {
        Hand();
    }
}

void DownloadDigest::Written() {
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

std::string DownloadDigest::Finish() {
    if (received_ > given_) {
        Hand();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return hashed_ == handed_; });
    return md5_.ToString();
}

void DownloadDigest::Hand() {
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

void DownloadDigest::Run() {
    const uint64_t ring = count_ * capacity_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stop_ || hashed_ < handed_; });
        if (stop_) {
            return;  // a failed download wants no digest of what is left
        }
        // A slice of what was handed, within one buffer: a buffer is free as
        // soon as its last slice is hashed, while the next ones still wait,
        // so neither side waits for the other.
        const size_t at = static_cast<size_t>(hashed_ % ring);
        const size_t size =
            static_cast<size_t>(std::min<uint64_t>({handed_ - hashed_, capacity_ - at % capacity_, kDownloadSlice}));
        lock.unlock();
        md5_.Update(ring_.get() + at, size);
        lock.lock();
        hashed_ += size;
        if (hashed_ % capacity_ == 0 || hashed_ == handed_) {
            free_.notify_one();  // a buffer is free, or all is hashed
        }
    }
}

}  // namespace FQAPI
