// Checks on what the JSON helpers log: exactly one line, with a known start
// and end around the JSON library's own message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace zqtest {

// Exactly one line was logged; it is at `level`, begins with `head` and
// ends with `tail`.
inline ::testing::AssertionResult OneLine(const LogCapture& capture, el::Level level, const std::string& head,
                                          const std::string& tail = "") {
    const std::vector<LogLine> lines = capture.Lines();
    if (lines.size() != 1) {
        return ::testing::AssertionFailure() << lines.size() << " lines logged:\n" << capture.Dump();
    }
    const std::string& text = lines[0].text;
    const bool shape = text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
                       text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    if (lines[0].level != level || !shape) {
        return ::testing::AssertionFailure() << "logged: " << capture.Dump() << "expected: " << head << "..." << tail;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult NoLine(const LogCapture& capture) {
    if (!capture.Lines().empty()) {
        return ::testing::AssertionFailure() << "logged:\n" << capture.Dump();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zqtest
