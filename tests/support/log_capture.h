// Records what the library logs while an object of this class lives, so
// tests can check the exact texts and levels.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/common/logging.h"

namespace zqtest {

struct LogLine {
    el::Level level;
    std::string text;
};

// Installs the one dispatch callback all captures share, before any thread
// logs: the logging library's callback list takes no lock against a line
// being written, so it never changes while tests run.
void InstallLogCapture();

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Number of lines at `level` whose text contains `fragment`.
    int Count(el::Level level, const std::string& fragment) const;
    bool Contains(el::Level level, const std::string& fragment) const { return Count(level, fragment) > 0; }
    // Any level.
    bool ContainsText(const std::string& fragment) const;
    void Clear();
    std::string Dump() const;
};

}  // namespace zqtest
