// The firewall stand-in: it answers, names the program and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/platform/win_firewall.h"

namespace {

using FQAPI::WinFirewall;

// Both slash kinds separate, and the last one of either kind decides: "mixed/path\\name" gives
// "name". Without a separator the whole input comes back; a trailing one leaves an empty name.
TEST(WinFirewall, FileNameFromPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"D:\\Tools\\viewer.exe", "viewer.exe"},
                                                                    {"/usr/bin/viewer", "viewer"},
                                                                    {"viewer", "viewer"},
                                                                    {"mixed/path\\name", "name"},
                                                                    {"ends/", ""},
                                                                    {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(WinFirewall::GetFileNameFromPath(c.first), c.second) << c.first;
    }
}

TEST(WinFirewall, AnswersWithoutTouchingTheHost) {
    WinFirewall firewall;
    // Starts as true so that the false below must have been written by the call.
    bool enabled = true;
    EXPECT_TRUE(firewall.IsFirewallOn(enabled));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(firewall.IsUserAdmin(), geteuid() == 0);
    std::string name;
    // The name comes back both as the result and through the argument. It is this test binary's
    // own, so renaming the binary breaks both checks.
    EXPECT_EQ(firewall.GetExeName(name), "manager_tests");
    EXPECT_EQ(name, "manager_tests");
    EXPECT_TRUE(firewall.AddApplication(name, name));
}

}  // namespace
