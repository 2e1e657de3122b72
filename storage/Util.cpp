#include "storage/Util.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

#include "common/Trace.h"

namespace kelda {

namespace {

// The readable name of a type; the mangled one when demangling fails.
std::string TypeName(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return name;
}

}  // namespace

void TraceBadRefCount(const char* what, const std::type_info& type, int32_t count) {
    std::string line = what;
    line += '(';
    line += TypeName(type);
    line += ") = ";
    line += std::to_string(count);
    ReportCallStack(line);
}

}  // namespace kelda
