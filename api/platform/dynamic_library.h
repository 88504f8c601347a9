// Stand-in for LoadLibraryA / GetProcAddress / FreeLibrary.
#pragma once

#include <string>

namespace FQAPI {
namespace platform {

// dlopen with immediate binding.  A bare file name is searched the dynamic
// linker's way (the caller's RUNPATH, then the system folders), never the
// current folder.  Null when the library cannot be loaded.
void* OpenLibrary(const std::string& name);

// The address of an exported symbol, or null.
void* FindSymbol(void* library, const char* name);

void CloseLibrary(void* library);

}  // namespace platform
}  // namespace FQAPI
