// The home folder behind the default log: HOME first, then the password
// database.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "api/platform/user_folder.h"
#include "tests/support/scoped_env.h"

namespace {

std::string PasswordHome() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserHomeFolder, HomeVariableFirstThenThePasswordDatabase) {
    zqtest::ScopedEnv home("HOME", std::getenv("HOME"));  // the process's HOME comes back
    ASSERT_TRUE(home.Set("/some/where/else"));
    EXPECT_EQ(FQAPI::platform::UserHomeFolder(), "/some/where/else");
    ASSERT_TRUE(home.Set(""));
    EXPECT_EQ(FQAPI::platform::UserHomeFolder(), PasswordHome());
    ASSERT_TRUE(home.Set(nullptr));
    EXPECT_EQ(FQAPI::platform::UserHomeFolder(), PasswordHome());
}

}  // namespace
