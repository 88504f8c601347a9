/*
 * While a process-wide flag is set, fails socket() with EMFILE, and otherwise passes the call on;
 * a RefuseSockets object sets the flag when made and clears it when destroyed.
 */
#include "tests/network/socket_failure.h"

#include <atomic>
#include <cerrno>

extern "C" int __real_socket(int domain, int type, int protocol);

namespace {
std::atomic<bool> g_refuse{false};
}  // namespace

extern "C" int __wrap_socket(int domain, int type, int protocol) {
    if (g_refuse.load()) {
        errno = EMFILE;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

namespace zqtest {

RefuseSockets::RefuseSockets() { g_refuse.store(true); }
RefuseSockets::~RefuseSockets() { g_refuse.store(false); }

}  // namespace zqtest
