#include "api/platform/dynamic_library.h"

#include <dlfcn.h>

namespace FQAPI {
namespace platform {

void* OpenLibrary(const std::string& name) {
    // dlmopen into the base namespace is dlopen, except that no sanitizer
    // runtime wraps it: with a wrapped dlopen the dynamic linker would search
    // the wrapper's RUNPATH instead of ours.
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

}  // namespace platform
}  // namespace FQAPI
