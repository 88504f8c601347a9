// Stand-in for the Windows-firewall rule of the host program.  Linux has no
// per-application allow-list, so the library never touches the host's
// firewall: the firewall counts as off ("close") and adding the program
// changes nothing.
#pragma once

#include <string>

namespace FQAPI {

class WinFirewall {
public:
    WinFirewall() = default;
    ~WinFirewall() = default;
    WinFirewall(const WinFirewall&) = delete;
    WinFirewall& operator=(const WinFirewall&) = delete;

    // Answers false (no per-application firewall); returns true: the
    // question could be answered.
    bool IsFirewallOn(bool& enabled);
    // Effective uid 0.
    bool IsUserAdmin();
    // The host program's file name (from /proc/self/exe), also returned.
    std::string GetExeName(std::string& name);
    // The part after the last '/' or '\\', or the whole text.
    static std::string GetFileNameFromPath(const std::string& path);
    // Changes nothing on the host; true.
    bool AddApplication(const std::string& image_name, const std::string& display_name);
};

}  // namespace FQAPI
