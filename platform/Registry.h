// Registry values, read from a read-only INI file in place of the Windows
// registry. One section per key, named by the key path with or without the
// root ("HKEY_LOCAL_MACHINE\Software\Trevo\Brem", "Software/Trevo/Brem"); one
// "name=value" line per value. Key paths and value names compare without
// regard to ASCII case, '\' and '/' alike; lines starting with ';' or '#' are
// comments; a value may be quoted with double quotes.
//
// The file is $KELDA_REGISTRY when set, else /etc/kelda/registry.ini. It is
// read on every query (the values are read a few times at start-up only).
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

constexpr int kRegistryOk = 0;
constexpr int kRegistryNoFile = -2;    // the INI file cannot be read
constexpr int kRegistryNotFound = -3;  // no such key or value

// Path of the INI file that stands in for the registry.
std::string RegistryFilePath();

// Reads a string value of a key below HKEY_LOCAL_MACHINE. On success stores
// the value and returns kRegistryOk; on failure returns a negative status and
// leaves value alone.
int RegistryReadString(std::string_view key, std::string_view name, std::string* value);

// The same on an explicit INI file.
int RegistryReadStringFrom(const std::string& file, std::string_view key, std::string_view name,
                           std::string* value);

}  // namespace platform
