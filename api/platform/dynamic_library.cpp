#include "api/platform/dynamic_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <vector>

namespace FQAPI {
namespace platform {

namespace {

// An address inside this binary, whichever it is.
const char kAnchor = 0;

std::string ExecutablePath() {
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return length > 0 ? std::string(path.data(), static_cast<size_t>(length)) : std::string();
}

std::string CurrentFolder() {
    std::vector<char> path(PATH_MAX + 1);
    return ::getcwd(path.data(), path.size()) != nullptr ? std::string(path.data()) : std::string();
}

}  // namespace

void* OpenLibrary(const std::string& name) {
    // dlmopen into the base namespace is dlopen, except that no sanitizer
    // runtime wraps it (a wrapped dlopen searches with the wrapper's RUNPATH).
    return dlmopen(LM_ID_BASE, name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindSymbol(void* library, const char* name) {
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(library, name);
}

void CloseLibrary(void* library) {
    if (library != nullptr) {
        (void)dlclose(library);
    }
}

std::string OwnBinaryFolder() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(&kAnchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        return std::string();
    }
    // The program itself has an empty name in the link map.
    std::string path = map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0' ? std::string(map->l_name)
                                                                                          : ExecutablePath();
    if (!path.empty() && path[0] != '/') {
        // Opened by a relative path: relative to the folder it was opened from,
        // which is still the current one while the library loads.
        const std::string current = CurrentFolder();
        if (current.empty()) {
            return std::string();
        }
        path = current + "/" + path;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace platform
}  // namespace FQAPI
