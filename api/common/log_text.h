// Texts that come from outside (a camera's answer, a greeting) on their way
// into a log line: a peer must not be able to forge lines or hide bytes.
#pragma once

#include <cstddef>
#include <string>

namespace FQAPI {

// Printable ASCII (0x20-0x7E) as it is, a backslash as "\\", every other
// byte as "\xNN" (lower-case hexadecimal).
std::string EscapeForLog(const char* data, std::size_t size);
inline std::string EscapeForLog(const std::string& text) { return EscapeForLog(text.data(), text.size()); }

}  // namespace FQAPI
