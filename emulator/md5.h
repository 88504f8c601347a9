// The RFC 1321 message digest, the camera's own copy: it checks what the
// host uploads and signs what the camera serves.  It is a second, separate
// implementation on purpose (the library has its own in api/common/md5.*):
// the emulator shares no code with the library, so a fault in the library's
// digest shows up as a mismatch on the wire instead of agreeing with itself.
// Its tests check it against the RFC's own vectors for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zqemu {

class Md5 {
public:
    Md5();
    void Update(const void* data, size_t size);
    // The digest as 32 lower-case hexadecimal digits.  Ends the digest:
    // feed nothing afterwards.
    std::string HexDigest();

private:
    void Transform(const uint8_t* block);

    uint32_t state_[4];
    uint64_t length_ = 0;  // bytes fed
    uint8_t buffer_[64];
    size_t buffered_ = 0;
};

// The digest of `size` bytes at `data`.
std::string Md5Hex(const void* data, size_t size);
inline std::string Md5Hex(const std::string& text) { return Md5Hex(text.data(), text.size()); }

}  // namespace zqemu
