// A file's whole content as text, for the tests that check what was written.
#pragma once

#include <string>

namespace zqtest {

// Whole file as text; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace zqtest
