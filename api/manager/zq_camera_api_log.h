// Log set-up: the default configuration in force from load.
#pragma once

#include <string>

namespace FQAPI {

constexpr const char* kLogFileName = "zq_camera.log";

// The default log folder, worked out once at load: the user's home folder +
// "/VOLQA/" + "log/" when the home folder exists, else "./log/".  Creates the
// folders it names (failures ignored).  Ends with '/'.
std::string ResolveDefaultLogFolder();

// Installs the default configuration on every logger and as the default of
// loggers registered later.  Runs once, from the load-time initialisers.
void InstallDefaultLogConfiguration(const std::string& folder);

// The folder chosen at load.
const std::string& DefaultLogFolder();

}  // namespace FQAPI
