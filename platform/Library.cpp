/*
 * Turns a library name into a "lib<name>.so" file and opens it with dlopen, first through the
 * linker's own search, then in the added directories, then beside the module holding this code.
 * The directory list is shared state, guarded by a mutex and kept free of duplicates. Each opened
 * handle passes through Accept before it is returned.
 */
#include "platform/Library.h"

#include <dlfcn.h>

#include <cctype>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex g_dirs_mutex;
std::vector<std::string>& Dirs() {
    // The list is never deleted, so no destructor runs at exit and late callers still find it.
    static std::vector<std::string>* dirs = new std::vector<std::string>;
    return *dirs;
}

std::string OwnDirectory() {
    Dl_info info{};
    // Asking about this module's own function address gives the file holding this code; on failure
    // the empty result is skipped.
    if (dladdr(reinterpret_cast<void*>(&LibraryFileName), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    // For example "/opt/app/libx.so" gives "/opt/app"; a path without a slash gives an empty
    // string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* Accept(void* handle) {
    if (!handle) return nullptr;
    using AbsentFn = int (*)();
    auto absent = reinterpret_cast<AbsentFn>(dlsym(handle, "KeldaStandInAbsent"));
    // A library without this hook is kept; a non-zero answer closes the handle and reports the
    // library as absent.
    if (absent && absent() != 0) {
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace

std::string LibraryFileName(const std::string& name) {
    std::string file = "lib";
    for (char c : name)
        file += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return file + ".so";
}

void AddLibrarySearchDir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_dirs_mutex);
    for (const std::string& d : Dirs())
        if (d == dir) return;
    Dirs().push_back(dir);
}

void* LoadLibraryByName(const std::string& name) {
    std::string file = LibraryFileName(name);
    if (void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return Accept(h);
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::mutex> guard(g_dirs_mutex);
        // The list is copied under the lock so that dlopen runs without holding the mutex.
        dirs = Dirs();
    }
    std::string own = OwnDirectory();
    if (!own.empty()) dirs.push_back(own);
    for (const std::string& dir : dirs) {
        std::string path = dir + "/" + file;
        // The first directory that opens wins; if Accept rejects it, null is returned without
        // trying later directories.
        if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return Accept(h);
    }
    return nullptr;
}

void* GetLibrarySymbol(void* library, const char* symbol) {
    if (!library || !symbol) return nullptr;
    return dlsym(library, symbol);
}

void FreeLibraryHandle(void* library) {
    if (library) dlclose(library);
}

}  // namespace platform
