// The processing library's functions as the GigE interface calls them: each
// looked up by its exported name through the one loader (cached there), with
// the type of the declaration in the library's header, so a name and its
// signature cannot drift apart.  An empty function means the library or the
// name is missing; callers answer 25 or skip an optional step.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>

#include "api/common/lib_manager.h"
#include "api/common/logging.h"
#include "api/manager/zq_camera_api_names.h"

namespace FQAPI {

// A processing function as it is looked up: `FnPtr` is the type of a
// pointer to the library header's declaration.
template <typename FnPtr>
using DpFunction = std::function<std::remove_pointer_t<FnPtr>>;

template <typename FnPtr>
DpFunction<FnPtr> ProcessingFunction(const char* name) {
    const std::shared_ptr<LibManager> loader = g_libManager;
    if (loader == nullptr) {
        return {};
    }
    return loader->GetFunction<FnPtr>(name);
}

// A failed library step: "{state} function" at Error while `ok` is set
// (once per run of failures, for the flag's owner to set again), then -23.
inline ZQ_STATE StepFailure(std::atomic<bool>& ok, const char* function) {
    if (ok.exchange(false)) {
        LOG(ERROR) << "{" << StateName(ZQ_E_PROCESS_IMAGE_FAILED) << "} " << function;
    }
    return ZQ_E_PROCESS_IMAGE_FAILED;
}

}  // namespace FQAPI

// ZQ_DP_FUNCTION(InitTofIntri): the library's "InitTofIntri", typed as declared.
#define ZQ_DP_FUNCTION(name) ::FQAPI::ProcessingFunction<decltype(&::name)>(#name)
