// A file descriptor that closes itself, and the check the readers (and the
// point-cloud writer) of files named from outside make before they use one.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace FQAPI {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Only a regular file is read whole: a pipe or a device may never end (or
// never begin).  Open such a file with O_NONBLOCK, so that a pipe does not
// wait for a writer before this can tell.
inline bool IsRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace FQAPI
