/*
 * Computes MD5 digests of texts and regular files, with the UTF-8 conversions that texts need
 * first. The string constructor sends its text through LocalToUtf8, whereas Update takes bytes as
 * they are and the file methods feed it piece by piece. Update gathers the bytes into 64-byte
 * blocks, and Transform folds each block into state_. ToString finishes a copy of the object and
 * keeps the digest until the next Update. The running hash lives in state_, bit_count_ and
 * buffer_, which no lock here guards.
 */
#include "api/common/md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

#include "api/common/file_fd.h"

namespace FQAPI {

namespace {

// setlocale changes process-wide state: the library's own calls, and the
// conversions that depend on it, run one at a time.
std::mutex g_localeMutex;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing beyond
// U+10FFFF, no sequence cut short.
bool IsUtf8(const unsigned char* text, size_t size) {
    for (size_t i = 0; i < size;) {
        const unsigned char lead = text[i];
        size_t extra = 0;
        uint32_t low = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Leads 0xC0 and 0xC1 are left out because they could only spell codes below 0x80,
            // which need one byte. A stray continuation byte (0x80 to 0xBF) falls through to the
            // refusal as well.
            extra = 1;
            low = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            low = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            low = 0x10000;
        } else {
            return false;
        }
        // size - i counts the lead byte too, so a three-byte sequence (extra is 2) needs at least
        // 3 bytes here. This also keeps the reads of text[i + k] below inside the text.
        if (size - i <= extra) {
            return false;
        }
        // The mask leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 further bytes.
        // E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
        uint32_t code = lead & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (text[i + k] & 0x3F);
        }
        // The lead alone does not rule these out: E0 80 80 decodes to 0, below its minimum of
        // 0x800, and F4 90 80 80 to 0x110000.
        if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

// Encodes each wide character as one code point; surrogates are refused, not joined in pairs. The
// text is built aside, so *out stays untouched when false is returned.
bool WideToUtf8(const std::wstring& wide, std::string* out) {
    std::string utf8;
    utf8.reserve(wide.size());
    for (wchar_t character : wide) {
        // wchar_t may be signed: a negative value becomes a huge code here and is refused by the
        // last branch.
        const uint32_t code = static_cast<uint32_t>(character);
        if (code < 0x80) {
            utf8.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            // The high bits go into the lead and six bits into each following byte: U+00E9 gives
            // C3 A9.
            utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            if (code >= 0xD800 && code <= 0xDFFF) {
                return false;
            }
            utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code <= 0x10FFFF) {
            utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            return false;
        }
    }
    *out = std::move(utf8);
    return true;
}

// Tries the locale's encoding first, then the text as UTF-8. It works on the C string, so anything
// after the first zero byte is dropped.
std::string LocalToUtf8(const std::string& text) {
    std::wstring wide;
    bool converted = false;
    {
        std::lock_guard<std::mutex> lock(g_localeMutex);
        std::setlocale(LC_CTYPE, "");
        // With no destination this only counts the characters; (size_t)-1 means that the bytes are
        // not valid in the locale. The second call must run under the same lock, as another locale
        // could change the count.
        const size_t count = std::mbstowcs(nullptr, text.c_str(), 0);
        if (count != static_cast<size_t>(-1)) {
            wide.resize(count);
            converted = std::mbstowcs(&wide[0], text.c_str(), count) == count;
            if (!converted) {
                wide.clear();
            }
        }
    }
    if (!converted) {
        // Texts on Linux are UTF-8 whatever the locale says (services often
        // run under the plain C locale, which knows only ASCII): such a text
        // is taken as it is, so its digest is that of the bytes sent.
        const size_t size = std::strlen(text.c_str());
        if (IsUtf8(reinterpret_cast<const unsigned char*>(text.c_str()), size)) {
            return std::string(text.c_str(), size);
        }
    }
    std::string utf8;
    // A text that is neither valid in the locale nor UTF-8 arrives here with `wide` empty, and so
    // gives the empty string without the error line.
    if (!WideToUtf8(wide, &utf8)) {
        std::cerr << "LocalToUtf8: wide character outside Unicode" << std::endl;
        return std::string();
    }
    return utf8;
}

}  // namespace FQAPI

namespace {

constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr size_t kFilePiece = 256 * 1024;  // UpdateFile's reads
constexpr unsigned char kZipSignature[4] = {0x50, 0x4B, 0x03, 0x04};

// `bits` must be 1 to 31: at 0 the right shift would be by 32, which is undefined. The steps below
// use 4 to 23.
inline uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

inline uint32_t LoadLittleEndian(const unsigned char* bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Copied with memcpy because Update passes pointers into the caller's data, which need not be
    // aligned for a uint32_t.
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
#else
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
#endif
}

inline void StoreLittleEndian(uint32_t value, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
}

// Bit by bit this picks y where x is 1 (z ^ y ^ z) and z where x is 0, with no need for a
// complement.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// (x & z) | (y & ~z): the two halves never share a bit, so they may be added
// separately, which shortens the round's dependency chain.
#define MD5_STEP_G(a, b, c, d, x, t, s)  \
    do {                                 \
        (a) += (x) + (t) + ((c) & ~(d)); \
        (a) += (b) & (d);                \
        (a) = RotateLeft((a), (s));      \
        (a) += (b);                      \
    } while (0)
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

}  // namespace

// One step: `a` takes in the message word, the constant and the mix of the other three, is
// rotated, and has `b` added, all modulo 2^32. Callers shift the registers by one place each time
// (a b c d, then d a b c), so every step builds on the one before. The arguments are expanded more
// than once and must be free of side effects.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    do {                                 \
        (a) += (x) + (t);                \
        (a) += f((b), (c), (d));         \
        (a) = RotateLeft((a), (s));      \
        (a) += (b);                      \
    } while (0)

MD5::MD5() {
    std::memcpy(state_, kInitialState, sizeof(state_));
    std::memset(buffer_, 0, sizeof(buffer_));
    std::memset(digest_, 0, sizeof(digest_));
}

MD5::MD5(const std::string& text) : MD5() {
    const std::string utf8 = FQAPI::LocalToUtf8(text);
    Update(utf8.data(), utf8.size());
}

// Unlike the std::string constructor, this one takes the name of a file: MD5("abc") with a literal
// hashes the file abc, not the three letters.
MD5::MD5(const char* path) : MD5() { UpdateFile(path); }

void MD5::Update(const unsigned char* data, size_t length) {
    // Drops the kept digest, so that ToString computes a new one.
    finalized_ = false;
    if (length == 0) {
        return;
    }
    // The bytes already waiting in buffer_, which must be worked out before bit_count_ grows:
    // after 70 bytes the count is 560 bits, and 70 modulo 64 leaves 6.
    size_t used = static_cast<size_t>((bit_count_ >> 3) & 0x3F);
    bit_count_ += static_cast<uint64_t>(length) << 3;
    // Waiting bytes come first in the stream, so their block is filled up before any new data is
    // hashed in place. With 10 bytes waiting and 150 arriving, 54 complete the block, 64 are
    // hashed directly and 32 are kept.
    if (used > 0) {
        const size_t take = std::min(length, 64 - used);
        std::memcpy(buffer_ + used, data, take);
        used += take;
        data += take;
        length -= take;
        if (used < 64) {
            return;
        }
        Transform(buffer_);
    }
    for (; length >= 64; data += 64, length -= 64) {
        Transform(data);
    }
    std::memcpy(buffer_, data, length);
}

void MD5::Update(const char* data, size_t length) { Update(reinterpret_cast<const unsigned char*>(data), length); }

// A null path or a file that cannot be opened adds nothing and still gives true, so true alone
// does not show that a file was read.
bool MD5::UpdateFile(const char* path) {
    if (path == nullptr) {
        return true;
    }
    const FQAPI::Fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        return true;
    }
    return UpdateFd(file.get());
}

// Hashes from the descriptor's current position to the end and leaves the descriptor open.
// read_failed is not cleared here, so an earlier failure also makes this call return false. Pieces
// read before a failure stay in the hash and in file_size.
bool MD5::UpdateFd(int fd) {
    if (!FQAPI::IsRegularFile(fd)) {
        read_failed = true;
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Large reads straight into the piece hashed: one copy of each byte.
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kFilePiece]);
    bool first = true;
    for (;;) {
        const ssize_t got = ::read(fd, piece.get(), kFilePiece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            read_failed = true;  // not the end: the rest of the file was never read
            break;
        }
        if (got == 0) {
            break;
        }
        if (first) {
            first = false;
            // Only the first piece can hold the signature at the start of the data; the length
            // test keeps the comparison within the bytes actually read.
            if (got >= static_cast<ssize_t>(sizeof(kZipSignature)) &&
                std::memcmp(piece.get(), kZipSignature, sizeof(kZipSignature)) == 0) {
                is_zip = true;
            }
        }
        file_size += static_cast<uint64_t>(got);
        Update(piece.get(), static_cast<size_t>(got));
    }
    return !read_failed;
}

std::string MD5::ToString() {
    if (!finalized_) {
        // Pad a copy, so the object can go on taking data.
        MD5 final_state(*this);
        unsigned char length_bytes[8];
        // The message length in bits, low word first. It comes from this object, because padding
        // the copy raises the copy's own count.
        StoreLittleEndian(static_cast<uint32_t>(bit_count_), length_bytes);
        StoreLittleEndian(static_cast<uint32_t>(bit_count_ >> 32), length_bytes + 4);
        static const unsigned char kPadding[64] = {0x80};
        const size_t used = static_cast<size_t>((bit_count_ >> 3) & 0x3F);
        // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. At least the 0x80 byte
        // is always added: 55 used bytes take 1 byte of padding, while 56 take 64, the whole of
        // kPadding, and spill into a further block.
        final_state.Update(kPadding, used < 56 ? 56 - used : 120 - used);
        // This fills the last block exactly, so Update runs Transform on it and state_ of the copy
        // is final.
        final_state.Update(length_bytes, sizeof(length_bytes));
        for (int word = 0; word < 4; ++word) {
            StoreLittleEndian(final_state.state_[word], digest_ + 4 * word);
        }
        finalized_ = true;
    }
    return ToHexString(digest_, sizeof(digest_));
}

std::string MD5::ToHexString(const unsigned char* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    // Two lower-case digits for each byte, leading zero included: 0x0A gives 0a.
    std::string text(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return text;
}

// Runs 64 steps, four rounds of 16, on working copies of the state. Each round uses every word of
// the block once, in an order of its own.
void MD5::Transform(const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = LoadLittleEndian(block + 4 * i);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

    MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    // From here the word index starts at 1 and grows by 5 modulo 16: 1, 6, 11, 0.
    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The index now starts at 5 and grows by 3 modulo 16: 5, 8, 11, 14, 1.
    MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The index now starts at 0 and grows by 7 modulo 16: 0, 7, 14, 5.
    MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Added to the old state, not stored over it: this chains the blocks, and without it the steps
    // could be run backwards from the result.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

#undef MD5_STEP
#undef MD5_STEP_G
