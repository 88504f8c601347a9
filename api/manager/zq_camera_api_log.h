// Log set-up: the default configuration in force from load, the exported
// set-up FqSetInfoOutput with its backups and crash report, and the bridge
// for the processing library's messages.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace FQAPI {

constexpr const char* kLogFileName = "zq_camera.log";
constexpr const char* kCrashDumpFileName = "VarivuRadOdud.dmp";
constexpr int kLogBackupCount = 5;

// The default log folder, worked out once at load: the user's home folder +
// "/VOLQA/" + "log/" when the home folder exists, else "./log/".  Creates the
// folders it names (failures ignored).  Ends with '/'.
std::string ResolveDefaultLogFolder();

// Installs the default configuration on every logger and as the default of
// loggers registered later, and the guarded dispatch.  Runs once, from the
// load-time initialisers.
void InstallDefaultLogConfiguration(const std::string& folder);

// The folder chosen at load.
const std::string& DefaultLogFolder();

// The folder FqSetInfoOutput logs to: the text, or "./log/" for null or
// empty, with a trailing backslash turned into '/' and a '/' appended when
// missing.  Creates it (one level) when it does not exist.
std::string ResolveLogFolder(const char* folder);

// False when the log file at `path` is a pipe (FIFO, also through a link):
// it is not opened then, and lines go only where the console setting says.
bool LogFileUsable(const std::string& path);

// The processing library's log callback: level 0 Info, 1 Warning, 2 Error,
// anything else (and a null text) nothing.
void DataProcessLogCallback(const char* text, int level, void* user);

// The pre-roll-out callback: copies the full log file to the next of the
// backups 1..5 (zq_camera1.log ...) before the logging library empties it.
void BackupLogFile(const char* path, std::size_t size);

// Runs one log dispatch; a standard exception from it drops the message and
// prints "occured  std::exception, what:" + its text to standard output.
void RunGuardedDispatch(const std::function<void()>& dispatch);

}  // namespace FQAPI
