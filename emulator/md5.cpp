/*
 * Computes an MD5 digest incrementally. Update gathers input into 64-byte blocks, Transform folds
 * each full block into the four words of state_, and HexDigest pads the tail through Update itself
 * before printing the words. Between calls buffer_ holds the bytes that do not yet fill a block,
 * buffered_ counts them and stays below 64, and length_ counts everything fed. Blocks must go
 * through in input order, since each one starts from the state the last one left.
 */
#include "emulator/md5.h"

#include <algorithm>
#include <cstring>

namespace zqemu {

namespace {

// `count` must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; the shifts
// used below run from 4 to 23.
inline uint32_t RotateLeft(uint32_t value, int count) { return (value << count) | (value >> (32 - count)); }

// One step of each round, RFC 1321 section 3.4; written out step by step
// below, as the loop form costs about twice the time.
template <typename Mix>
inline void Step(Mix mix, uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, int shift, uint32_t sine) {
    // The sums rely on unsigned wrap-around modulo 2^32. Only `a` is written, so the calls below
    // rotate the argument order to feed each result into the next step.
    a = b + RotateLeft(a + mix(b, c, d) + word + sine, shift);
}

// Picks bits without a branch: y where x has a 1, z where it has a 0.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same selection steered by z: x where z has a 1, y where it has a 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

void Md5::Transform(const uint8_t* block) {
    uint32_t x[16];
    // Assembling words from single bytes gives little-endian values on any host and at any
    // alignment: 01 02 03 04 becomes 0x04030201. The casts come before the shifts because a
    // promoted byte of 0x80 or more would overflow a signed int at << 24.
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = state_[0];
    uint32_t b = state_[1];
    uint32_t c = state_[2];
    uint32_t d = state_[3];

    Step(F, a, b, c, d, x[0], 7, 0xd76aa478);
    Step(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    Step(F, c, d, a, b, x[2], 17, 0x242070db);
    Step(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    Step(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    Step(F, d, a, b, c, x[5], 12, 0x4787c62a);
    Step(F, c, d, a, b, x[6], 17, 0xa8304613);
    Step(F, b, c, d, a, x[7], 22, 0xfd469501);
    Step(F, a, b, c, d, x[8], 7, 0x698098d8);
    Step(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    Step(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    Step(F, b, c, d, a, x[11], 22, 0x895cd7be);
    Step(F, a, b, c, d, x[12], 7, 0x6b901122);
    Step(F, d, a, b, c, x[13], 12, 0xfd987193);
    Step(F, c, d, a, b, x[14], 17, 0xa679438e);
    Step(F, b, c, d, a, x[15], 22, 0x49b40821);

    // From here the words are taken out of order: index 1 + 5i modulo 16 in this round, 5 + 3i in
    // the next, 7i in the last.
    Step(G, a, b, c, d, x[1], 5, 0xf61e2562);
    Step(G, d, a, b, c, x[6], 9, 0xc040b340);
    Step(G, c, d, a, b, x[11], 14, 0x265e5a51);
    Step(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    Step(G, a, b, c, d, x[5], 5, 0xd62f105d);
    Step(G, d, a, b, c, x[10], 9, 0x02441453);
    Step(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    Step(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    Step(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    Step(G, d, a, b, c, x[14], 9, 0xc33707d6);
    Step(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    Step(G, b, c, d, a, x[8], 20, 0x455a14ed);
    Step(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    Step(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    Step(G, c, d, a, b, x[7], 14, 0x676f02d9);
    Step(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    Step(H, a, b, c, d, x[5], 4, 0xfffa3942);
    Step(H, d, a, b, c, x[8], 11, 0x8771f681);
    Step(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    Step(H, b, c, d, a, x[14], 23, 0xfde5380c);
    Step(H, a, b, c, d, x[1], 4, 0xa4beea44);
    Step(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    Step(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    Step(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    Step(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    Step(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    Step(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    Step(H, b, c, d, a, x[6], 23, 0x04881d05);
    Step(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    Step(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    Step(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    Step(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    Step(I, a, b, c, d, x[0], 6, 0xf4292244);
    Step(I, d, a, b, c, x[7], 10, 0x432aff97);
    Step(I, c, d, a, b, x[14], 15, 0xab9423a7);
    Step(I, b, c, d, a, x[5], 21, 0xfc93a039);
    Step(I, a, b, c, d, x[12], 6, 0x655b59c3);
    Step(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    Step(I, c, d, a, b, x[10], 15, 0xffeff47d);
    Step(I, b, c, d, a, x[1], 21, 0x85845dd1);
    Step(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    Step(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    Step(I, c, d, a, b, x[6], 15, 0xa3014314);
    Step(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    Step(I, a, b, c, d, x[4], 6, 0xf7537e82);
    Step(I, d, a, b, c, x[11], 10, 0xbd3af235);
    Step(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    Step(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding to the old state, not replacing it, chains this block to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::Update(const void* data, size_t size) {
    if (size == 0) {
        return;  // `data` may be null then
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    length_ += size;
    if (buffered_ > 0) {
        size_t take = std::min(size, sizeof(buffer_) - buffered_);
        std::memcpy(buffer_ + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        size -= take;
        // Still short of a block, so the bytes wait for the next call.
        if (buffered_ < sizeof(buffer_)) {
            return;
        }
        Transform(buffer_);
        buffered_ = 0;
    }
    // Whole blocks are hashed straight from the caller's memory, without a copy.
    for (; size >= 64; bytes += 64, size -= 64) {
        Transform(bytes);
    }
    // buffer_ is empty whenever this is reached, so the tail of 0 to 63 bytes can go to its start.
    std::memcpy(buffer_, bytes, size);
    buffered_ = size;
}

std::string Md5::HexDigest() {
    // Taken before the padding is fed, because Update adds the padding to length_ as well.
    uint64_t bits = length_ * 8;
    uint8_t padding[72] = {0x80};
    // Leaves exactly 8 bytes of a block for the length. With 3 bytes buffered, pad is 53 and 3 +
    // 53 + 8 = 64; with 60 buffered the length no longer fits, so pad is 60 and the total 128. The
    // largest case, 56 buffered, needs 64 + 8 = 72 bytes, the size of the array.
    size_t pad = (buffered_ < 56) ? 56 - buffered_ : 120 - buffered_;
    for (int i = 0; i < 8; ++i) {
        padding[pad + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    }
    Update(padding, pad + 8);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t word : state_) {
        for (int i = 0; i < 4; ++i) {
            // Low byte first, so a word 0x67452301 prints as "01234567".
            uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0x0F];
        }
    }
    return text;
}

std::string Md5Hex(const void* data, size_t size) {
    Md5 digest;
    digest.Update(data, size);
    return digest.HexDigest();
}

}  // namespace zqemu
