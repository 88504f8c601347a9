// How a device's stream sockets are read: through a packet ring when the
// process may open one, or by the sockets' own receive threads.  Chosen at
// each stream start from ZQ_GVSP_RECEIVE (auto, ring or socket; unset or
// unknown: auto) unless a device was given one.
#pragma once

namespace FQAPI {

enum class GvspReceivePath {
    kAuto,    // the ring when it opens, else the sockets
    kRing,    // the ring or no stream
    kSocket,  // the sockets
};

// The path a ZQ_GVSP_RECEIVE text names; `known` false (and kAuto) for
// null and for any other text.
GvspReceivePath ParseGvspReceivePath(const char* text, bool* known);
// The variable's path, read now.
GvspReceivePath GvspReceivePathFromEnvironment();
const char* GvspReceivePathName(GvspReceivePath path);

}  // namespace FQAPI
