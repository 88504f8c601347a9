// The MD5 digest (RFC 1321) that guards every file and text moved over the
// TCP file channel, and the local-code-page to UTF-8 conversion applied to a
// text before it is hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FQAPI {

// The text (up to its first zero byte) converted from the user's default
// locale to UTF-8.  Sets the process's LC_CTYPE to the user's default locale
// and leaves it so (the camera's digest of a text is the digest of its UTF-8
// form).  A text the locale cannot convert is kept as it is when it is
// well-formed UTF-8, and gives the empty text otherwise.
std::string LocalToUtf8(const std::string& text);

// UTF-32 to UTF-8.  False (and `out` untouched) for a surrogate or a value
// beyond U+10FFFF.
bool WideToUtf8(const std::wstring& wide, std::string* out);

}  // namespace FQAPI

class MD5 {
public:
    // The digest of no data.
    MD5();
    // The digest of the text's UTF-8 form (FQAPI::LocalToUtf8).
    explicit MD5(const std::string& text);
    // The digest of the file at `path`, with file_size, is_zip and
    // read_failed.  A file that cannot be opened gives the digest of no data.
    // Note: a string literal picks this overload, not the text one.
    explicit MD5(const char* path);

    void Update(const unsigned char* data, size_t length);
    void Update(const char* data, size_t length);
    // Feeds the file's bytes; a null path or a file that cannot be opened
    // feeds nothing.  False, with read_failed set, when a read fails (one
    // that a signal interrupted is made again): what was fed is then only
    // the part of the file read before, and its digest is not the file's.
    // What is not a regular file (a folder, a pipe, a device) is not read:
    // false, read_failed set, nothing fed.
    bool UpdateFile(const char* path);
    // The same for a file already open, read from its present offset to its
    // end (the caller may rewind it and send what was hashed).
    bool UpdateFd(int fd);

    // 32 lower-case hexadecimal digits of the digest of everything fed so
    // far.  Computed once per batch of data; more data may follow.
    std::string ToString();

    static std::string ToHexString(const unsigned char* data, size_t length);

    uint64_t file_size = 0;    // bytes read by UpdateFile
    bool is_zip = false;       // the file read by UpdateFile begins with 50 4B 03 04
    bool read_failed = false;  // a read by UpdateFile failed: the digest is of a part of the file

private:
    void Transform(const unsigned char block[64]);

    uint32_t state_[4];
    uint64_t bit_count_ = 0;
    unsigned char buffer_[64];  // the current incomplete block
    unsigned char digest_[16];
    bool finalized_ = false;
};
