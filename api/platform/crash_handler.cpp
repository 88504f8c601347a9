#include "api/platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace FQAPI {
namespace platform {

namespace {

static_assert(SIGSEGV == 11 && SIGBUS == 7 && SIGILL == 4 && SIGFPE == 8 && SIGABRT == 6, "Linux signal numbers");

constexpr std::size_t kSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// Written under g_installMutex before the handlers go in; read by the
// handlers.  g_installed tells whether g_previous is valid.
std::mutex g_installMutex;
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_installed{false};
std::atomic<const char*> g_fileName{nullptr};

const char* SignalName(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// --- async-signal-safe output: no allocation, no stdio -----------------------

class SafeWriter {
public:
    explicit SafeWriter(int fd) : fd_(fd) {}
    ~SafeWriter() { Flush(); }

    SafeWriter& Text(const char* text) {
        while (text != nullptr && *text != '\0') {
            Put(*text++);
        }
        return *this;
    }
    SafeWriter& Decimal(long long value) {
        char digits[24];
        int count = 0;
        unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            Put('-');
        }
        while (count > 0) {
            Put(digits[--count]);
        }
        return *this;
    }
    SafeWriter& Hex(uint64_t value) {
        Text("0x");
        for (int shift = 60; shift >= 0; shift -= 4) {
            Put("0123456789abcdef"[(value >> shift) & 0xF]);
        }
        return *this;
    }
    void Flush() {
        std::size_t done = 0;
        while (done < used_) {
            ssize_t written = write(fd_, buffer_ + done, used_ - done);
            if (written <= 0) {
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            done += static_cast<std::size_t>(written);
        }
        used_ = 0;
    }

private:
    void Put(char c) {
        if (used_ == sizeof(buffer_)) {
            Flush();
        }
        buffer_[used_++] = c;
    }

    int fd_;
    char buffer_[512];
    std::size_t used_ = 0;
};

void WriteRegisters(SafeWriter& out, const void* context) {
#if defined(__x86_64__)
    if (context == nullptr) {
        return;
    }
    const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
    static const struct {
        const char* name;
        int index;
    } kRegisters[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP},   {"rax", REG_RAX}, {"rbx", REG_RBX},
                      {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},   {"rdi", REG_RDI}, {"r8", REG_R8},
                      {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},   {"r12", REG_R12}, {"r13", REG_R13},
                      {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
    out.Text("registers:\n");
    for (const auto& reg : kRegisters) {
        out.Text("  ").Text(reg.name).Text(" ").Hex(static_cast<uint64_t>(machine.gregs[reg.index])).Text("\n");
    }
#else
    (void)out;
    (void)context;
#endif
}

void WriteReport(int signal_number, const siginfo_t* info, const void* context) {
    const char* file_name = g_fileName.load();
    if (file_name == nullptr) {
        return;
    }
    // A link in the report's place is not followed: the crash of one
    // process must not truncate whatever file the link names.  Nor may a
    // pipe there keep the process from ending: opened without waiting for
    // a reader, and written only when it is a regular file.
    int fd = open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return;
    }
    struct stat made {};
    if (fstat(fd, &made) != 0 || !S_ISREG(made.st_mode)) {
        close(fd);
        return;
    }
    {
        SafeWriter out(fd);
        out.Text("crash report\n");
        out.Text("signal: ").Decimal(signal_number).Text(" ").Text(SignalName(signal_number)).Text("\n");
        out.Text("code: ").Decimal(info != nullptr ? info->si_code : 0).Text("\n");
        out.Text("fault address: ").Hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0).Text("\n");
        out.Text("process: ").Decimal(getpid()).Text("\n");
        WriteRegisters(out, context);
        out.Text("backtrace:\n");
    }
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

void OnCrash(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    WriteReport(signal_number, info, context);
    // Put back what was there before and raise again: the signal is blocked
    // while this handler runs, so it arrives with the old action once we
    // return (a faulting instruction also faults again).
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kCrashSignals[i] == signal_number) {
            sigaction(signal_number, &g_previous[i], nullptr);
        }
    }
    errno = saved_errno;
    raise(signal_number);
}

}  // namespace

void InstallCrashHandler(const char* file_name) {
    std::lock_guard<std::mutex> lock(g_installMutex);
    g_fileName.store(file_name);
    // backtrace() loads its unwinder on first use, which allocates: do that
    // now, not inside a handler.
    void* frame[1];
    (void)backtrace(frame, 1);

    struct sigaction action {};
    action.sa_sigaction = OnCrash;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    const bool first = !g_installed.load();
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        // Only the first install records the previous actions: later ones
        // would find our own handler.
        sigaction(kCrashSignals[i], &action, first ? &g_previous[i] : nullptr);
    }
    g_installed.store(true);
}

void RestoreCrashHandler() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (!g_installed.load()) {
        return;
    }
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        // Only where ours is still in place: a handler the application (or
        // another library) put there since stays.
        struct sigaction current {};
        if (sigaction(kCrashSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == OnCrash) {
            sigaction(kCrashSignals[i], &g_previous[i], nullptr);
        }
    }
    g_installed.store(false);
}

}  // namespace platform
}  // namespace FQAPI
