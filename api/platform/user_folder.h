// Stand-in for the Windows user-name lookup behind the default log folder.
#pragma once

#include <string>

namespace FQAPI {
namespace platform {

// The effective user's home folder from the password database; empty when
// the user has no entry.  No environment variable is read.
std::string UserHomeFolder();

// True when `path` names an existing folder.
bool FolderExists(const std::string& path);

// Creates one folder level; failures (already there, no permission) are ignored.
void MakeFolder(const std::string& path);

}  // namespace platform
}  // namespace FQAPI
