// Loading of companion libraries by name, the stand-in for LoadLibrary and
// GetProcAddress. A name such as "DiZuDoz" is looked for as "libdizudoz.so",
// first through the dynamic linker's own search, then in the directories
// added with AddLibrarySearchDir, then beside the module holding this code.
//
// A stand-in library may export "KeldaStandInAbsent" (int (void)); while it
// answers non-zero the library counts as absent and loading it fails, so a
// test can show the behaviour without the library.
//
// Thread safety: all calls may be made from any thread.
#pragma once

#include <string>

namespace platform {

// File name of a library loaded by name: "lib" + lower-case name + ".so".
std::string LibraryFileName(const std::string& name);

// Adds a directory to look in after the dynamic linker's own search.
void AddLibrarySearchDir(const std::string& dir);

// Loads the library; null when it is absent (nothing is reported here).
void* LoadLibraryByName(const std::string& name);

// Resolves an exported symbol; null when missing or the handle is null.
void* GetLibrarySymbol(void* library, const char* symbol);

// Drops one load of the library; a null handle is ignored.
void FreeLibraryHandle(void* library);

}  // namespace platform
