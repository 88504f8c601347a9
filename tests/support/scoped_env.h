// An environment variable changed for one scope (a test's body): the value
// the process had, or its absence, comes back when the scope ends, so the
// tests that follow in the same process see the process's own.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace zqtest {

class ScopedEnv {
public:
    // Sets `name` to `value` (removes it for a null value).
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* before = std::getenv(name_.c_str())) {
            before_ = before;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(before_ ? before_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Another value within the scope; false when it cannot be set.
    bool Set(const char* value) {
        return value != nullptr ? ::setenv(name_.c_str(), value, 1) == 0 : ::unsetenv(name_.c_str()) == 0;
    }

private:
    std::string name_;
    std::optional<std::string> before_;
};

}  // namespace zqtest
