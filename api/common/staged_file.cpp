/*
 * Builds a file out of sight and gives it its final name only once it is complete. Open makes an
 * unnamed file in the target folder, or one with a hidden name where that fails; Seal makes sure
 * it has a hidden name and closes it; Commit renames it to the leaf. Discard closes and unlinks
 * whatever is still staged, and the failure paths after Open go through it. The folder descriptor
 * is borrowed: it is never closed here, so it must stay open until Commit or Discard.
 */
#include "api/common/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace FQAPI {

namespace {

// Hidden names of this process, never twice: ".zq-staged-<pid>-<n>".
constexpr char kHiddenPrefix[] = ".zq-staged-";
std::atomic<uint64_t> g_staged_count{0};

// The longest result is 11 + 20 + 1 + 20 characters, so 64 bytes hold it without truncation.
std::string NextHiddenName() {
    char name[64];
    std::snprintf(name, sizeof name, "%s%ld-%llu", kHiddenPrefix, static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(g_staged_count.fetch_add(1)));
    return name;
}

constexpr int kNameTries = 16;

}  // namespace

// The source is left with no descriptor, folder or hidden name, so a Discard on it cannot close or
// unlink the file that moved here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(other.folder_),
      leaf_(std::move(other.leaf_)),
      hidden_(std::move(other.hidden_)),
      fd_(std::exchange(other.fd_, -1)) {
    other.folder_ = -1;
    other.hidden_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        folder_ = std::exchange(other.folder_, -1);
        leaf_ = std::move(other.leaf_);
        hidden_ = std::move(other.hidden_);
        other.hidden_.clear();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool StagedFile::Open(int folder_fd, const std::string& leaf, mode_t mode) {
    Discard();
    if (folder_fd < 0 || leaf.empty() || leaf.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    folder_ = folder_fd;
    leaf_ = leaf;
    fd_ = ::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ >= 0) {
        return true;
    }
    // No unnamed files here: a hidden name of its own.
    for (int i = 0; i < kNameTries && fd_ < 0; ++i) {
        hidden_ = NextHiddenName();
        fd_ = ::openat(folder_fd, hidden_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another try; another error would come back with the
        // next name too.
        if (fd_ < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        const int error = errno;
        hidden_.clear();
        folder_ = -1;
        errno = error;
        return false;
    }
    return true;
}

bool StagedFile::Seal() {
    // Already closed: with a hidden name the file is sealed, so Commit may follow an explicit
    // Seal.
    if (fd_ < 0) {
        if (hidden_.empty()) {
            errno = EBADF;
            return false;
        }
        return true;
    }
    if (hidden_.empty()) {
        // The unnamed file gets its hidden name through its /proc entry.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        int error = 0;
        for (int i = 0; i < kNameTries; ++i) {
            hidden_ = NextHiddenName();
            // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the link itself would
            // be the source, not the open file.
            if (::linkat(AT_FDCWD, self.c_str(), folder_, hidden_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                error = 0;
                break;
            }
            error = errno;
            hidden_.clear();
            if (error != EEXIST) {
                break;
            }
        }
        if (error != 0) {
            Discard();
            errno = error;
            return false;
        }
    }
    // A file that cannot be closed may not hold what was written.
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0) {
        const int error = errno;
        Discard();
        errno = error;
        return false;
    }
    return true;
}

bool StagedFile::Commit() {
    if (!Seal()) {
        return false;
    }
    // Both names are in one folder, so the rename replaces an existing leaf in one step.
    if (::renameat(folder_, hidden_.c_str(), folder_, leaf_.c_str()) != 0) {
        const int error = errno;
        Discard();
        errno = error;
        return false;
    }
    // The hidden name is gone now; forgetting it keeps a later Discard from unlinking anything.
    hidden_.clear();
    folder_ = -1;
    return true;
}

void StagedFile::Discard() {
    // Keeps the caller's errno across the close and unlink.
    const int error = errno;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!hidden_.empty() && folder_ >= 0) {
        ::unlinkat(folder_, hidden_.c_str(), 0);
    }
    hidden_.clear();
    folder_ = -1;
    errno = error;
}

bool IsStagedName(const std::string& leaf) { return leaf.compare(0, sizeof kHiddenPrefix - 1, kHiddenPrefix) == 0; }

// "a/b.ply" gives "a" and "b.ply", "/b.ply" gives "/", and "b.ply" gives "."; "a/" gives an empty
// leaf, which Open refuses.
void SplitPath(const std::string& path, std::string& folder, std::string& leaf) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Short writes continue from where they stopped; `written` receives the count on failure too.
bool WriteAllTo(int fd, const void* data, size_t size, size_t* written) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::write(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (written != nullptr) {
        *written = done;
    }
    return done == size;
}

}  // namespace FQAPI
