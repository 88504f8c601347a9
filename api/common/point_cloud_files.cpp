#include "api/common/point_cloud_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "api/common/file_fd.h"

namespace FQAPI {

namespace {

// ---- numbers ----------------------------------------------------------------

// Powers of ten 1e-4 ... 1e5: the decades in which "%g" writes six significant
// digits without an exponent.  No float lies between a power below 1 and the
// double nearest it, so comparing a float's double against these is exact.
constexpr double kDecades[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5};
constexpr int kLowestDecade = -4;
constexpr uint64_t kPowersOfFive[] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125};

char* FormatWithLibrary(float value, char* out) {
    // to_chars with a precision is specified as printf in the "C" locale.
    return std::to_chars(out, out + kGeneralNumberMaxChars, static_cast<double>(value), std::chars_format::general, 6)
        .ptr;
}

// The values of a depth camera's clouds (millimetres to metres, 1e-4 up to
// 1e6) take this exact integer path, several times faster than the library's
// general conversion; everything else (zero, signs of zero, sub-normal,
// tiny, huge, not finite) goes to the library.
bool FormatFixedDecade(float value, char*& out) {
    const float magnitude = std::fabs(value);
    const double wide = magnitude;
    if (!(wide >= kDecades[0]) || !(wide < 1e6)) {
        return false;
    }
    int decade = 9;
    while (wide < kDecades[decade]) {
        --decade;
    }
    int exponent10 = decade + kLowestDecade;  // floor(log10(|value|))

    // |value| = m x 2^e exactly; six digits = round(|value| x 10^(5 - E)).
    uint32_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    const uint64_t mantissa = (bits & 0x7FFFFFu) | 0x800000u;  // normal: 1e-4 is far above the sub-normals
    const int binary_exponent = static_cast<int>(bits >> 23) - 150;
    const int scale = 5 - exponent10;                         // 0 ... 9
    const uint64_t scaled = mantissa * kPowersOfFive[scale];  // below 2^45
    const int shift = binary_exponent + scale;
    uint64_t digits = 0;
    if (shift >= 0) {
        digits = scaled << shift;  // below 10^6: |value| < 10^(E + 1)
    } else {
        const int right = -shift;  // at most 30 over this range
        digits = scaled >> right;
        const uint64_t rest = scaled & ((uint64_t{1} << right) - 1);
        const uint64_t half = uint64_t{1} << (right - 1);
        if (rest > half || (rest == half && (digits & 1) != 0)) {  // the exact value, ties to even
            ++digits;
        }
    }
    if (digits == 1000000) {  // rounded up into the next decade
        digits = 100000;
        ++exponent10;
        if (exponent10 > 5) {
            return false;  // 1e+06: exponent form
        }
    }

    char text[6];
    for (int i = 5; i >= 0; --i) {
        text[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    int last = 5;  // drop trailing zeros of the fraction (never a digit of the integer part)
    const int integer_digits = exponent10 >= 0 ? exponent10 + 1 : 0;
    while (last >= integer_digits && text[last] == '0') {
        --last;
    }
    char* p = out;
    if (std::signbit(value)) {
        *p++ = '-';
    }
    if (integer_digits > 0) {
        std::memcpy(p, text, static_cast<size_t>(integer_digits));
        p += integer_digits;
        if (last >= integer_digits) {
            *p++ = '.';
            const size_t fraction = static_cast<size_t>(last - integer_digits + 1);
            std::memcpy(p, text + integer_digits, fraction);
            p += fraction;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int zero = -1; zero > exponent10; --zero) {
            *p++ = '0';
        }
        const size_t significant = static_cast<size_t>(last + 1);
        std::memcpy(p, text, significant);
        p += significant;
    }
    out = p;
    return true;
}

// ---- files ------------------------------------------------------------------

constexpr char kPlyHeaderHead[] =
    "ply\n"
    "format ascii 1.0\n"
    "comment PCL generated\n"
    "element vertex ";
constexpr char kPlyHeaderTail[] =
    "\n"
    "property float x\n"
    "property float y\n"
    "property float z\n"
    "property uchar red\n"
    "property uchar green\n"
    "property uchar blue\n"
    "end_header\n";
constexpr char kPlyPointTail[] = " 255 255 255\n";

constexpr char kGigePcdHeaderHead[] =
    "# .PCD v0.7 - Point Cloud Data file format\n"
    "VERSION 0.7\n"
    "FIELDS x y z\n"
    "SIZE 4 4 4\n"
    "TYPE F F F\n"
    "COUNT 1 1 1\n"
    "WIDTH ";
constexpr char kGigePcdHeaderMiddle[] =
    "\n"
    "HEIGHT 1\n"
    "VIEWPOINT 0 0 0 1 0 0 0\n"
    "POINTS ";
constexpr char kTovrikPcdHeaderHead[] =
    "# .PCD v.5 - Point Cloud Data file format\n"
    "VERSION .5\n"
    "FIELDS x y z rgb\n"
    "SIZE 4 4 4 4\n"
    "TYPE F F F U\n"
    "COUNT 1 1 1 1\n"
    "WIDTH ";
constexpr char kTovrikPcdHeaderMiddle[] =
    "\n"
    "HEIGHT 1\n"
    "POINTS ";
constexpr char kPcdHeaderTail[] = "\nDATA ascii\n";
constexpr char kTovrikPcdPointTail[] = " 33554431\n";  // the packed colour of every point

// A file written through one buffer; the first failing write stops all later
// ones and keeps its errno.
class BufferedFile {
public:
    static constexpr size_t kBufferSize = 256 * 1024;
    static constexpr size_t kLineRoom = 128;  // more than the longest line or header piece

    explicit BufferedFile(int fd) : fd_(fd), buffer_(new char[kBufferSize]), end_(buffer_.get()) {}
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Room for one more line; flushes when the buffer is nearly full.
    char* Line() {
        if (static_cast<size_t>(buffer_.get() + kBufferSize - end_) < kLineRoom) {
            Flush();
        }
        return end_;
    }
    void Commit(char* line_end) { end_ = line_end; }

    template <size_t N>
    void Append(const char (&text)[N]) {
        char* p = Line();
        std::memcpy(p, text, N - 1);
        Commit(p + N - 1);
    }
    void AppendCount(size_t value) {
        char* p = Line();
        Commit(std::to_chars(p, p + kLineRoom, value).ptr);
    }

    void Flush() {
        const char* p = buffer_.get();
        while (error_ == 0 && p < end_) {
            const ssize_t written = ::write(fd_, p, static_cast<size_t>(end_ - p));
            if (written > 0) {
                p += written;
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                error_ = written < 0 ? errno : ENOSPC;
            }
        }
        end_ = buffer_.get();
    }

    // Flushes and closes; the errno of the first failure, or 0.
    int Close() {
        Flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && error_ == 0) {
            error_ = errno;
        }
        return error_;
    }

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    char* end_;
    int error_ = 0;
};

char* AppendXyz(const float* point, char* p) {
    p = FormatGeneral(point[0], p);
    *p++ = ' ';
    p = FormatGeneral(point[1], p);
    *p++ = ' ';
    return FormatGeneral(point[2], p);
}

template <size_t N>
char* AppendText(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// Writes the kept points, one line each, and returns their number.
template <typename Keep, size_t N>
size_t WritePoints(BufferedFile& file, const float* xyz, size_t points, Keep keep, const char (&tail)[N]) {
    size_t written = 0;
    for (size_t i = 0; i < points; ++i) {
        const float* point = xyz + 3 * i;
        if (!keep(point[2])) {
            continue;
        }
        char* p = AppendXyz(point, file.Line());
        file.Commit(AppendText(p, tail));
        ++written;
    }
    return written;
}

bool EqualsNoCase(const std::string& text, size_t from, const char* lower) {
    const size_t length = std::strlen(lower);
    if (text.size() - from != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = text[from + i];
        const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (folded != lower[i]) {
            return false;
        }
    }
    return true;
}

// Creates or truncates a regular file at `path`.  Without blocking and
// only once it is known to be a regular file: a FIFO would hold the open
// (or the writes) until some reader came, and a device is nobody's cloud
// file.  -1 with the errno (EINVAL for a path that names no regular file).
int OpenRegularFileToWrite(const std::string& path, int* error_number) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file.valid()) {
        *error_number = errno;
        return -1;
    }
    if (!IsRegularFile(file.get())) {
        *error_number = EINVAL;
        return -1;
    }
    if (::ftruncate(file.get(), 0) != 0) {
        *error_number = errno;
        return -1;
    }
    return file.release();
}

}  // namespace

char* FormatGeneral(float value, char* out) {
    if (FormatFixedDecade(value, out)) {
        return out;
    }
    return FormatWithLibrary(value, out);
}

PointCloudFileStatus PointCloudFileTypeOf(const std::string& path, PointCloudFileType* type) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return PointCloudFileStatus::kNoDot;
    }
    if (EqualsNoCase(path, dot, ".txt")) {
        *type = PointCloudFileType::kTxt;
    } else if (EqualsNoCase(path, dot, ".ply")) {
        *type = PointCloudFileType::kPly;
    } else if (EqualsNoCase(path, dot, ".pcd")) {
        *type = PointCloudFileType::kPcd;
    } else {
        return PointCloudFileStatus::kUnsupportedType;
    }
    return PointCloudFileStatus::kOk;
}

bool PointCloudKeepsPoint(PointCloudFamily family, PointCloudFileType type, float z) {
    if (family == PointCloudFamily::kTovrik) {
        return type == PointCloudFileType::kTxt || z >= 1.0f;
    }
    // The GigE ".txt" compares Z widened to double, its ".ply" and ".pcd" in
    // float: the float nearest 0.0001 (just below it) is kept by the latter only.
    return type == PointCloudFileType::kTxt ? static_cast<double>(z) >= 0.0001 : z >= 0.0001f;
}

PointCloudWriteResult WritePointCloudFile(const std::string& path, PointCloudFileType type, PointCloudFamily family,
                                          const float* xyz, size_t float_count, int width, int height) {
    PointCloudWriteResult result;
    if (width < 0 || height < 0) {
        result.status = PointCloudFileStatus::kBadCloud;
        return result;
    }
    const size_t points = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (points > float_count / 3 || (points > 0 && xyz == nullptr)) {
        result.status = PointCloudFileStatus::kBadCloud;
        return result;
    }

    const int fd = OpenRegularFileToWrite(path, &result.error_number);
    if (fd < 0) {
        result.status = PointCloudFileStatus::kOpenFailed;
        return result;
    }
    BufferedFile file(fd);
    const auto keep = [family, type](float z) { return PointCloudKeepsPoint(family, type, z); };

    size_t kept = 0;
    if (type != PointCloudFileType::kTxt) {
        for (size_t i = 0; i < points; ++i) {
            kept += keep(xyz[3 * i + 2]) ? 1 : 0;
        }
    }
    switch (type) {
        case PointCloudFileType::kTxt:
            result.points = WritePoints(file, xyz, points, keep, "\n");
            break;
        case PointCloudFileType::kPly:
            file.Append(kPlyHeaderHead);
            file.AppendCount(kept);
            file.Append(kPlyHeaderTail);
            result.points = WritePoints(file, xyz, points, keep, kPlyPointTail);
            break;
        case PointCloudFileType::kPcd:
            if (family == PointCloudFamily::kGige) {
                file.Append(kGigePcdHeaderHead);
                file.AppendCount(kept);
                file.Append(kGigePcdHeaderMiddle);
            } else {
                file.Append(kTovrikPcdHeaderHead);
                file.AppendCount(kept);
                file.Append(kTovrikPcdHeaderMiddle);
            }
            file.AppendCount(kept);
            file.Append(kPcdHeaderTail);
            result.points = family == PointCloudFamily::kGige
                                ? WritePoints(file, xyz, points, keep, "\n")
                                : WritePoints(file, xyz, points, keep, kTovrikPcdPointTail);
            break;
    }
    result.error_number = file.Close();
    if (result.error_number != 0) {
        result.status = PointCloudFileStatus::kWriteFailed;
    }
    return result;
}

}  // namespace FQAPI
