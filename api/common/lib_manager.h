// The loader of the processing library libZqDataProcess.so: loaded once at
// load time from the API library's own folder, kept only when its version
// text contains "1.2", its functions looked up by name on first use and
// cached.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "dataprocess/include/zq_data_process.h"

namespace FQAPI {

constexpr const char* kDataProcessLibName = "libZqDataProcess.so";
constexpr const char* kDataProcessVersionMark = "1.2";

class LibManager {
public:
    // Loads `name`: a bare file name from the folder of the API library (of
    // the program when it holds the library's objects), a path as it stands.
    // Only the exact name kDataProcessLibName gets the version check and the
    // load message; a missing or rejected library leaves the object without
    // a module.
    explicit LibManager(std::string name);
    ~LibManager();
    LibManager(const LibManager&) = delete;
    LibManager& operator=(const LibManager&) = delete;

    bool IsLoaded() const { return module_ != nullptr; }

    // The function `name` (up to its first zero) as `FnPtr`, a pointer to a
    // function type such as decltype(&GetLibVersion); empty when the library
    // is not loaded or does not export it.  Found addresses are cached; a
    // missing name is asked for again next time.  Thread-safe.
    template <typename FnPtr>
    std::function<std::remove_pointer_t<FnPtr>> GetFunction(std::string name) {
        static_assert(std::is_function<std::remove_pointer_t<FnPtr>>::value, "a pointer to a function type");
        void* address = Lookup(name);
        if (address == nullptr) {
            return {};
        }
        return reinterpret_cast<FnPtr>(address);
    }

    // Number of cached names (for tests).
    std::size_t CachedCount();

private:
    void* Lookup(const std::string& name);
    void Release();

    void* module_ = nullptr;
    std::mutex cache_mutex_;  // lookups come from application and frame threads
    std::map<std::string, void*> cache_;
};

// The one loader, made at load and released at unload.  Read it through this
// pointer; never keep a copy.
extern std::shared_ptr<LibManager> g_libManager;

// True when g_libManager holds a loaded processing library; false once the
// library has ended (LibraryEnded), when the loader may be gone.
bool DataProcessLoaded();

}  // namespace FQAPI
