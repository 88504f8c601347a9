#include "api/manager/zq_camera_api_log.h"

#include "api/common/logging.h"
#include "api/platform/user_folder.h"

namespace FQAPI {

namespace {
// Construct-on-first-use: the load-time initialisers of another translation
// unit set it before this one's statics would be built.
std::string& DefaultLogFolderStorage() {
    static std::string folder;
    return folder;
}
}  // namespace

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
    conf.set(el::Level::Global, el::ConfigurationType::Filename, folder + kLogFileName);
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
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
}

const std::string& DefaultLogFolder() { return DefaultLogFolderStorage(); }

}  // namespace FQAPI
