/*
 * Gives fixed answers about the firewall; only the uid check and the program's name, cut from its
 * path, ask the system.
 */
#include "api/platform/win_firewall.h"

#include <unistd.h>

#include <climits>

namespace FQAPI {

bool WinFirewall::IsFirewallOn(bool& enabled) {
    enabled = false;
    return true;
}

bool WinFirewall::IsUserAdmin() { return geteuid() == 0; }

std::string WinFirewall::GetExeName(std::string& name) {
    char path[PATH_MAX + 1] = {};
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    // readlink writes no terminator, so its length bounds the text; a failure gives an empty name.
    name = GetFileNameFromPath(length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string());
    return name;
}

std::string WinFirewall::GetFileNameFromPath(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    // "/opt/run" cuts at 4 and gives "run"; a trailing separator gives an empty name.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool WinFirewall::AddApplication(const std::string&, const std::string&) { return true; }

}  // namespace FQAPI
