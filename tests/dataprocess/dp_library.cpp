/*
 * Opens the library under test and fills a table of function pointers by symbol name. The first
 * call of Dp loads the module and has Resolve fill the table; later calls return the same one. If
 * either step fails the process aborts, so callers need no null checks.
 */
#include "tests/dataprocess/dp_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace zqdptest {

bool Resolve(void* module, Functions* functions, std::string* missing) {
    missing->clear();
#define ZQ_DP_RESOLVE_(name)                                                     \
    functions->name = reinterpret_cast<decltype(&::name)>(dlsym(module, #name)); \
    if (functions->name == nullptr) {                                            \
        *missing += std::string(missing->empty() ? "" : " ") + #name;            \
    }
    ZQ_DP_FUNCTION_LIST(ZQ_DP_RESOLVE_)
#undef ZQ_DP_RESOLVE_
    return missing->empty();
}

const Functions& Dp() {
    // The module is not closed after loading, because the pointers in the table lead into it.
    static const Functions functions = [] {
        Functions loaded;
        void* module = dlopen(LibraryPath(), RTLD_NOW | RTLD_LOCAL);
        std::string missing;
        if (module == nullptr || !Resolve(module, &loaded, &missing)) {
            std::fprintf(stderr, "cannot load %s: %s%s\n", LibraryPath(), module == nullptr ? dlerror() : "missing ",
                         missing.c_str());
            std::abort();
        }
        return loaded;
    }();
    return functions;
}

}  // namespace zqdptest
