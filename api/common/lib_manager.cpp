/*
 * Opens a shared library, holds its handle for the object's life and finds its exported functions
 * by name. The constructor resolves the path and opens the module; for the processing library it
 * then asks the version through the same cached lookup that callers use, and closes the module
 * again if the answer does not fit. Handle and cache are dropped together under one mutex.
 */
#include "api/common/lib_manager.h"

#include <atomic>
#include <cstring>

#include "api/common/api_version.h"
#include "api/common/logging.h"
#include "api/platform/dynamic_library.h"

namespace FQAPI {

namespace {
// The first loader of the process writes the banner.
std::atomic<bool> g_firstLoad{true};

// A bare file name is taken from the API library's own folder, never
// searched: LD_LIBRARY_PATH (even ":", the current folder) must not choose
// the code the library runs.
std::string LibraryPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const std::string folder = platform::OwnBinaryFolder();
    if (folder.empty()) {
        return std::string();
    }
    return folder == "/" ? folder + name : folder + "/" + name;
}
}  // namespace

LibManager::LibManager(std::string name) {
    // exchange returns the old value, so exactly one constructor sees true even when several run
    // at once.
    if (g_firstLoad.exchange(false)) {
        LOG(WARNING) << "=========" << kApiVersionMarker << " on linux x86 cpu platform";
    }
    const std::string path = LibraryPath(name);
    module_ = path.empty() ? nullptr : platform::OpenLibrary(path);
    if (name != kDataProcessLibName) {
        return;
    }
    std::string message = "LibManager Load Library:" + name;
    if (module_ == nullptr) {
        message += " Failed.";
    } else {
        message += " Success.";
        auto get_version = GetFunction<decltype(&::GetLibVersion)>("GetLibVersion");
        if (!get_version) {
            message += " load function GetLibVersion failed ";
            Release();
        } else {
            const char* version = get_version();
            // The text is copied into the message before Release can close the module it may point
            // into.
            message += " DataProcess version: ";
            message += version != nullptr ? version : "";
            if (version == nullptr || std::strstr(version, kDataProcessVersionMark) == nullptr) {
                message += " not match 1.2";
                Release();
            }
        }
    }
    LOG(WARNING) << message;
}

LibManager::~LibManager() { Release(); }

void LibManager::Release() {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    platform::CloseLibrary(module_);
    module_ = nullptr;
    // Cached addresses point into the module just closed; a later lookup must not find them.
    cache_.clear();
}

void* LibManager::Lookup(const std::string& name) {
    // The cache key is thus the same name FindSymbol gets: names that differ only after a zero
    // share one entry.
    const std::string key(name.c_str());  // up to the first zero
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto found = cache_.find(key);
    if (found != cache_.end()) {
        return found->second;
    }
    void* address = platform::FindSymbol(module_, key.c_str());
    if (address != nullptr) {
        cache_.emplace(key, address);
    }
    return address;
}

std::size_t LibManager::CachedCount() {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    return cache_.size();
}

// The order matters: g_libManager is not touched once the library has ended, nor dereferenced
// while null.
bool DataProcessLoaded() { return !LibraryEnded() && g_libManager != nullptr && g_libManager->IsLoaded(); }

}  // namespace FQAPI
