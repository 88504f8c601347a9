#include "api/platform/user_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace FQAPI {
namespace platform {

std::string UserHomeFolder() {
    // HOME first, as Linux programs do; it lets a user (or a test) put the
    // default log elsewhere.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::string(home);
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::string();
    }
    return std::string(found->pw_dir);
}

bool FolderExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void MakeFolder(const std::string& path) {
    if (!path.empty()) {
        (void)mkdir(path.c_str(), 0755);
    }
}

}  // namespace platform
}  // namespace FQAPI
