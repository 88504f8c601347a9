// The processing library's functions as the GigE interface calls them: each
// looked up by its exported name through the one loader (cached there), with
// the type of the declaration in the library's header, so a name and its
// signature cannot drift apart.  An empty function means the library or the
// name is missing; callers answer 25 or skip an optional step.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "api/common/lib_manager.h"

namespace FQAPI {

template <typename FnPtr>
std::function<std::remove_pointer_t<FnPtr>> ProcessingFunction(const char* name) {
    const std::shared_ptr<LibManager> loader = g_libManager;
    if (loader == nullptr) {
        return {};
    }
    return loader->GetFunction<FnPtr>(name);
}

}  // namespace FQAPI

// ZQ_DP_FUNCTION(InitTofIntri): the library's "InitTofIntri", typed as declared.
#define ZQ_DP_FUNCTION(name) ::FQAPI::ProcessingFunction<decltype(&::name)>(#name)
