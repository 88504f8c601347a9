// How the fuzzers read their input: bytes one at a time, fixed-size pieces,
// and records of a tag byte, a big-endian 16-bit length and that many bytes.
// A read past the input's end gives zeros or what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zqfuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Done() const { return at_ >= size_; }
    size_t Left() const { return size_ - at_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t Be16() { return static_cast<uint16_t>((Byte() << 8) | Byte()); }
    // Exactly `n` bytes into `out`, or false (and nothing taken).
    bool Take(void* out, size_t n) {
        if (n > Left()) {
            return false;
        }
        std::memcpy(out, data_ + at_, n);
        at_ += n;
        return true;
    }
    // A record: its tag and up to its length of bytes, in place.
    bool Record(uint8_t& tag, const uint8_t*& bytes, size_t& size) {
        if (Done()) {
            return false;
        }
        tag = Byte();
        const size_t length = Be16();
        size = length < Left() ? length : Left();
        bytes = data_ + at_;
        at_ += size;
        return true;
    }
    // Everything up to the next `separator` byte (or the end), which is
    // skipped.
    void Piece(uint8_t separator, const uint8_t*& bytes, size_t& size) {
        bytes = data_ + at_;
        const void* end = at_ < size_ ? std::memchr(bytes, separator, size_ - at_) : nullptr;
        size = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - bytes) : Left();
        at_ += size + (end != nullptr ? 1 : 0);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Every byte of a result read once, so the sanitizers see a result that
// points outside what it owns.
inline void TouchBytes(const void* data, size_t size) {
    volatile uint8_t sink = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        sink = sink ^ bytes[i];
    }
}

}  // namespace zqfuzz
