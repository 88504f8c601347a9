// A file that appears under its name only whole.  It is written first as a
// file without a name in the destination's folder (O_TMPFILE), or, where the
// file system has none, under a hidden name of its own there; Commit then
// gives it its name in one rename, replacing what was there.  Until then an
// older file of that name stays as it was, and a file given up (a failure,
// or the object destroyed uncommitted) leaves nothing: not even a killed
// process leaves a partial file under the name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace FQAPI {

class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile() { Discard(); }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;

    // Starts the file `leaf` of the folder `folder_fd`, which must stay open
    // until Commit.  Never follows a link.  False with errno set.
    bool Open(int folder_fd, const std::string& leaf, mode_t mode = 0666);
    // The descriptor the bytes are written to (-1 once sealed).
    int fd() const { return fd_; }
    // All bytes are written: the file is closed and kept under its hidden
    // name, so that many can wait for their commit without a descriptor
    // each.  False (with errno) when it cannot be closed or kept; then
    // nothing is left.
    bool Seal();
    // Seals when needed and renames the file to its name.  False (with
    // errno) when that fails; then nothing is left and an older file of the
    // name is unchanged.
    bool Commit();
    // Gives the file up; nothing is left.
    void Discard();

private:
    int folder_ = -1;  // not owned
    std::string leaf_;
    std::string hidden_;  // the name it waits under, once it has one
    int fd_ = -1;
};

// True for a name that begins as the hidden names of staged files do
// (".zq-staged-"): a file of such a name, made beside staged files, could
// meet one of theirs.
bool IsStagedName(const std::string& leaf);

// The folder of `path` ("." for a bare name, "/" for one at the root) and
// its last component, as StagedFile::Open takes them.
void SplitPath(const std::string& path, std::string& folder, std::string& leaf);

// Writes all `size` bytes to `fd` (interrupted writes are resumed); the
// count written before a failure in `written`.
bool WriteAllTo(int fd, const void* data, size_t size, size_t* written = nullptr);

}  // namespace FQAPI
