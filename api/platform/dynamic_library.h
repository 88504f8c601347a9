// Stand-in for LoadLibraryA / GetProcAddress / FreeLibrary, and for
// GetModuleFileName of the library itself.
#pragma once

#include <string>

namespace FQAPI {
namespace platform {

// dlopen with immediate binding.  Callers pass an absolute path: a bare file
// name would be searched the dynamic linker's way, where LD_LIBRARY_PATH (and
// an empty entry of it, the current folder) comes first.  Null when the
// library cannot be loaded.
void* OpenLibrary(const std::string& name);

// The address of an exported symbol, or null.
void* FindSymbol(void* library, const char* name);

void CloseLibrary(void* library);

// The absolute folder of the binary this code was linked into:
// libZqCameraApi.so's, or the program's when it holds the library's objects
// itself.  Empty when it cannot be found.
std::string OwnBinaryFolder();

}  // namespace platform
}  // namespace FQAPI
