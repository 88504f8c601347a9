// The processing library's messages go to the host through its log callback.
#pragma once

#include <string>

namespace zqdp {

constexpr int kLogInfo = 0;
constexpr int kLogWarning = 1;
constexpr int kLogError = 2;

// Hands `text` to the registered callback when `level` passes the level set
// by SetLogPath.  Thread-safe.
void Log(int level, const std::string& text);

}  // namespace zqdp
