// The home folder behind the default log: HOME first, then the password
// database.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "api/platform/user_folder.h"

namespace {

// Sets or removes HOME for one test and puts it back.
class HomeVariable {
public:
    HomeVariable() {
        const char* home = std::getenv("HOME");
        if (home != nullptr) {
            saved_ = home;
        }
    }
    ~HomeVariable() {
        if (saved_) {
            setenv("HOME", saved_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> saved_;
};

std::string PasswordHome() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserHomeFolder, HomeVariableFirstThenThePasswordDatabase) {
    HomeVariable keep;
    ASSERT_EQ(setenv("HOME", "/some/where/else", 1), 0);
    EXPECT_EQ(FQAPI::platform::UserHomeFolder(), "/some/where/else");
    ASSERT_EQ(setenv("HOME", "", 1), 0);
    EXPECT_EQ(FQAPI::platform::UserHomeFolder(), PasswordHome());
    ASSERT_EQ(unsetenv("HOME"), 0);
    EXPECT_EQ(FQAPI::platform::UserHomeFolder(), PasswordHome());
}

}  // namespace
