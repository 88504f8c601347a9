/*
 * Collects the library's log lines in one process-wide list that the live LogCapture objects
 * share. InstallLogCapture registers the dispatch callback, which must happen before a capture can
 * see anything; after that the callback stores lines while at least one capture is alive. Nested
 * captures therefore see each other's lines, and g_mutex guards the list and the count between
 * logging threads and tests.
 */
#include "tests/support/log_capture.h"

#include <sstream>

namespace zqtest {

namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;
int g_captures = 0;

// easylogging++ dispatches only the levels the configuration enables, so a
// capture sees exactly what reaches the log.
class CaptureDispatch : public el::LogDispatchCallback {
protected:
    // Runs as part of writing a log line and takes g_mutex, so code that holds g_mutex must not
    // log.
    void handle(const el::LogDispatchData* data) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_captures > 0 && data != nullptr && data->logMessage() != nullptr) {
            g_lines.push_back({data->logMessage()->level(), data->logMessage()->message()});
        }
    }
};

constexpr const char* kCallbackId = "zqtest-capture";

}  // namespace

void InstallLogCapture() { el::Helpers::installLogDispatchCallback<CaptureDispatch>(kCallbackId); }

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Just the first live capture starts with an empty list; a nested one keeps the lines recorded
    // so far.
    if (g_captures++ == 0) {
        g_lines.clear();
    }
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The list is emptied when the last capture goes, so an inner one ending does not take lines
    // from the outer.
    if (--g_captures == 0) {
        g_lines.clear();
    }
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

int LogCapture::Count(el::Level level, const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    int count = 0;
    for (const LogLine& line : g_lines) {
        // An empty fragment is found in any text, so it counts all lines at that level.
        if (line.level == level && line.text.find(fragment) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

bool LogCapture::ContainsText(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const LogLine& line : g_lines) {
        if (line.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Clears the shared list, so other live captures lose their lines too.
    g_lines.clear();
}

std::string LogCapture::Dump() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::ostringstream out;
    for (const LogLine& line : g_lines) {
        out << el::LevelHelper::convertToString(line.level) << ": " << line.text << "\n";
    }
    return out.str();
}

}  // namespace zqtest
