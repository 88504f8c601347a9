// Stand-in for the Windows user-name lookup behind the default log folder.
#pragma once

#include <string>

namespace FQAPI {
namespace platform {

// The user's home folder: HOME when it is set and not empty, otherwise the
// effective user's entry in the password database; empty when neither gives one.
std::string UserHomeFolder();

// True when `path` names an existing folder.
bool FolderExists(const std::string& path);

// Creates one folder level; failures (already there, no permission) are ignored.
void MakeFolder(const std::string& path);

}  // namespace platform
}  // namespace FQAPI
