#include "api/manager/zq_camera_api_log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "api/common/lib_manager.h"
#include "api/common/logging.h"
#include "api/manager/zq_camera_api_names.h"
#include "api/manager/zq_globals.h"
#include "api/platform/crash_handler.h"
#include "api/platform/user_folder.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {
// Construct-on-first-use: the load-time initialisers of another translation
// unit set it before this one's statics would be built.
std::string& DefaultLogFolderStorage() {
    static std::string folder;
    return folder;
}

// The logging library's own dispatch, with a failure kept inside it.
class GuardedDispatchCallback : public el::base::DefaultLogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        RunGuardedDispatch([this, data] { el::base::DefaultLogDispatchCallback::handle(data); });
    }
};

constexpr const char* kDefaultDispatchId = "DefaultLogDispatchCallback";
constexpr const char* kGuardedDispatchId = "ZqGuardedDispatch";

// What the logging library is given instead of a log file it must not open.
constexpr const char* kNoLogFile = "/dev/null";

// Runs under the logging library's lock; atomic all the same.
std::atomic<int> g_backupCounter{0};

// Every level, not the global one.
void SetForEveryLevel(el::Configurations& conf, el::ConfigurationType type, const std::string& value) {
    el::base::type::EnumType index = el::LevelHelper::kMinValid;
    el::LevelHelper::forEachLevel(&index, [&]() -> bool {
        conf.set(el::LevelHelper::castFromInt(index), type, value);
        return false;
    });
}
// The logging library's configure resets a logger's unflushed-line counts
// before it takes the logger's lock, while a line written on another thread
// counts itself under that lock: each logger is configured with its lock
// held (the order a line takes too: the logger's lock first).
void ReconfigureEveryLogger(const el::Configurations& conf) {
    std::vector<std::string> ids;
    el::Loggers::populateAllLoggerIds(&ids);
    for (const std::string& id : ids) {
        el::Logger* logger = el::Loggers::getLogger(id, false);
        if (logger == nullptr) {
            continue;
        }
        el::base::threading::ScopedLock held(logger->lock());
        el::Loggers::reconfigureLogger(logger, conf);
    }
}
}  // namespace

bool LogFileUsable(const std::string& path) {
    // The logging library opens its file for writing and waits there: a pipe
    // without a reader would hold that open, and with it the logger's lock
    // that every line takes, for ever.  Such a file is left alone (the
    // logging library opens every file name it is given, written to or not,
    // so kNoLogFile takes its place).
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode);
}

std::string ResolveDefaultLogFolder() {
    std::string folder;
    const std::string home = platform::UserHomeFolder();
    if (platform::FolderExists(home)) {
        folder = home + "/VOLQA/";
        platform::MakeFolder(folder);
    } else {
        folder = "./";
    }
    folder += "log/";
    platform::MakeFolder(folder);
    return folder;
}

void InstallDefaultLogConfiguration(const std::string& folder) {
    DefaultLogFolderStorage() = folder;
    el::Configurations conf;
    // Level::Global sets the entry for every level, the global one included.
    conf.set(el::Level::Global, el::ConfigurationType::Enabled, "true");
    const std::string log_file = folder + kLogFileName;
    const bool usable = LogFileUsable(log_file);
    conf.set(el::Level::Global, el::ConfigurationType::Filename, usable ? log_file : kNoLogFile);
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, usable ? "true" : "false");
    conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "true");
    conf.set(el::Level::Global, el::ConfigurationType::SubsecondPrecision, "3");
    conf.set(el::Level::Global, el::ConfigurationType::PerformanceTracking, "true");
    conf.set(el::Level::Global, el::ConfigurationType::MaxLogFileSize, "524288000");
    conf.set(el::Level::Global, el::ConfigurationType::LogFlushThreshold, "1");
    conf.set(el::Level::Global, el::ConfigurationType::Format, "%datetime %level [%logger] %msg");
    conf.set(el::Level::Info, el::ConfigurationType::Enabled, "false");
    conf.set(el::Level::Warning, el::ConfigurationType::Enabled, "true");
    conf.set(el::Level::Error, el::ConfigurationType::Enabled, "true");
    el::Loggers::setDefaultConfigurations(conf, true);

    el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>(kDefaultDispatchId);
    el::Helpers::installLogDispatchCallback<GuardedDispatchCallback>(kGuardedDispatchId);

    // The logging library's flags and roll-out callback are plain fields its
    // dispatch reads without a lock: set them here, at load, before any
    // thread can log, never later while another thread is writing a line.
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
    el::Helpers::installPreRollOutCallback(BackupLogFile);
}

const std::string& DefaultLogFolder() { return DefaultLogFolderStorage(); }

std::string ResolveLogFolder(const char* folder) {
    std::string resolved = (folder != nullptr && folder[0] != '\0') ? folder : "./log/";
    if (resolved.back() == '\\') {
        resolved.back() = '/';
    }
    if (resolved.back() != '/') {
        resolved += '/';
    }
    if (!platform::FolderExists(resolved)) {
        platform::MakeFolder(resolved);
    }
    return resolved;
}

void DataProcessLogCallback(const char* text, int level, void* /*user*/) {
    if (text == nullptr) {
        return;
    }
    switch (level) {
        case 0:
            LOG(INFO) << text;
            break;
        case 1:
            LOG(WARNING) << text;
            break;
        case 2:
            LOG(ERROR) << text;
            break;
        default:
            break;
    }
}

void BackupLogFile(const char* path, std::size_t /*size*/) {
    if (g_backupCounter.load() >= kLogBackupCount) {
        g_backupCounter.store(0);
    }
    if (path == nullptr) {
        return;
    }
    const std::string log_path(path);
    const std::size_t suffix = log_path.rfind(".log");
    if (suffix == std::string::npos) {
        return;
    }
    const int number = g_backupCounter.fetch_add(1) + 1;
    const std::string backup = log_path.substr(0, suffix) + std::to_string(number) + ".log";
    std::error_code error;
    const bool copied =
        std::filesystem::copy_file(log_path, backup, std::filesystem::copy_options::overwrite_existing, error);
    if (!copied || error) {
        std::printf(" backup log content to log file:%s failed \n", backup.c_str());
        std::fflush(stdout);
    }
}

void RunGuardedDispatch(const std::function<void()>& dispatch) {
    try {
        dispatch();
    } catch (const std::exception& exception) {
        std::printf("occured  std::exception, what:%s", exception.what());
        std::fflush(stdout);
    } catch (...) {
        // Nothing may leave a log call; the message is dropped.
    }
}

}  // namespace FQAPI

ZQ_STATE FqSetInfoOutput(int level, bool console, const char* folder, int /*reserved*/) {
    if (FQAPI::LibraryEnded()) {
        return ZQ_SUCCESS;  // the logging storage may be gone
    }
    FQAPI::MarkLogSetupDone();
    level = level < 0 ? 0 : (level > 3 ? 3 : level);

    el::Configurations conf;
    FQAPI::SetForEveryLevel(conf, el::ConfigurationType::Enabled, "true");
    const std::string log_file = FQAPI::ResolveLogFolder(folder) + FQAPI::kLogFileName;
    const bool usable = FQAPI::LogFileUsable(log_file);
    FQAPI::SetForEveryLevel(conf, el::ConfigurationType::Filename, usable ? log_file : FQAPI::kNoLogFile);
    FQAPI::SetForEveryLevel(conf, el::ConfigurationType::MaxLogFileSize, "52428800");
    FQAPI::SetForEveryLevel(conf, el::ConfigurationType::ToFile, usable ? "true" : "false");
    FQAPI::SetForEveryLevel(conf, el::ConfigurationType::ToStandardOutput, console ? "true" : "false");
    FQAPI::SetForEveryLevel(conf, el::ConfigurationType::Format, "[%levshort%datetime %thread] %fbase %line %msg");
    FQAPI::SetForEveryLevel(conf, el::ConfigurationType::LogFlushThreshold, "5");
    const bool info = level == 0;
    const bool warning = level <= 1;
    const bool error = level <= 2;
    conf.set(el::Level::Info, el::ConfigurationType::Enabled, info ? "true" : "false");
    conf.set(el::Level::Warning, el::ConfigurationType::Enabled, warning ? "true" : "false");
    conf.set(el::Level::Error, el::ConfigurationType::Enabled, error ? "true" : "false");
    if (level <= 1) {
        conf.set(el::Level::Debug, el::ConfigurationType::Enabled, info ? "true" : "false");
    }
    FQAPI::ReconfigureEveryLogger(conf);

    LOG(WARNING) << "api version:" << FQAPI::kApiVersion;
    LOG(WARNING) << "api begin "
                 << "FqSetInfoOutput"
                 << " log_path:" << log_file << " log_level:" << level;

    if (FQAPI::DataProcessLoaded()) {
        FQAPI::LibManager& library = *FQAPI::g_libManager;
        auto set_log_path = library.GetFunction<decltype(&::SetLogPath)>("SetLogPath");
        if (set_log_path) {
            set_log_path(folder, level, console);
        }
        auto set_log_callback = library.GetFunction<decltype(&::SetLogCallback)>("SetLogCallback");
        if (set_log_callback) {
            (void)set_log_callback(FQAPI::DataProcessLogCallback, nullptr);
        }
        auto get_version = library.GetFunction<decltype(&::GetLibVersion)>("GetLibVersion");
        if (get_version) {
            const char* version = get_version();
            LOG(WARNING) << "DataProcess version:" << (version != nullptr ? version : "");
        }
    }

    FQAPI::platform::InstallCrashHandler(FQAPI::kCrashDumpFileName);
    return ZQ_SUCCESS;
}

ZQ_STATE FqLog(const char* text) {
    if (text != nullptr) {
        LOG(WARNING) << "USERLOG:" << text;
    }
    return ZQ_SUCCESS;
}

ZQ_STATE FqLogEx(const char* text, int level) {
    if (text == nullptr || level < 0) {
        return ZQ_SUCCESS;
    }
    if (level == 0) {
        LOG(INFO) << "USERLOG:" << text;
    } else if (level == 1) {
        LOG(WARNING) << "USERLOG:" << text;
    } else {
        LOG(ERROR) << "USERLOG:" << text;
    }
    return ZQ_SUCCESS;
}
