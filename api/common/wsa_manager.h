// The socket-layer guard.  Windows needs WSAStartup/WSACleanup once per
// process; POSIX sockets need nothing, so on Linux the class keeps its place
// in the load and unload order and does nothing.
#pragma once

#include <memory>

namespace FQAPI {

class WSAmanager {
public:
    WSAmanager() = default;
    ~WSAmanager() = default;
    WSAmanager(const WSAmanager&) = delete;
    WSAmanager& operator=(const WSAmanager&) = delete;
};

// Empty at load; the device manager's constructor fills it once.  Released
// after the device manager at unload.
extern std::shared_ptr<WSAmanager> g_wsaManager;

}  // namespace FQAPI
