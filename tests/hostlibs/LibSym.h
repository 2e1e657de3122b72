// A stand-in library's exported symbol, typed as its header declares it.
#pragma once

#include "platform/Library.h"

template <typename Fn>
Fn Sym(void* lib, const char* name) {
    return reinterpret_cast<Fn>(platform::GetLibrarySymbol(lib, name));
}
// The symbol of the library with the type its header declares.
#define SYM(lib, name) Sym<decltype(&name)>(lib, #name)
