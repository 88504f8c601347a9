/*
 * Converts the receive path setting between text and enum: the environment reader hands the
 * variable's text to the parser, and the name function returns the same words the parser accepts.
 */
#include "api/gige/gvsp_receive_path.h"

#include <cstdlib>
#include <cstring>

#include "api/common/logging.h"

namespace FQAPI {

GvspReceivePath ParseGvspReceivePath(const char* text, bool* known) {
    *known = true;
    // The null test must come before strcmp, and matching is exact, so "Ring" is unknown.
    if (text != nullptr && std::strcmp(text, "ring") == 0) {
        return GvspReceivePath::kRing;
    }
    if (text != nullptr && std::strcmp(text, "socket") == 0) {
        return GvspReceivePath::kSocket;
    }
    *known = text != nullptr && std::strcmp(text, "auto") == 0;
    return GvspReceivePath::kAuto;
}

GvspReceivePath GvspReceivePathFromEnvironment() {
    const char* text = std::getenv("ZQ_GVSP_RECEIVE");
    bool known = false;
    const GvspReceivePath path = ParseGvspReceivePath(text, &known);
    // The parser reports null as unknown too, so this test keeps an unset variable from logging a
    // warning.
    if (text != nullptr && !known) {
        LOG(WARNING) << "ZQ_GVSP_RECEIVE is neither auto, ring nor socket: auto";
    }
    return path;
}

const char* GvspReceivePathName(GvspReceivePath path) {
    switch (path) {
        case GvspReceivePath::kRing:
            return "ring";
        case GvspReceivePath::kSocket:
            return "socket";
        case GvspReceivePath::kAuto:
            break;
    }
    return "auto";
}

}  // namespace FQAPI
