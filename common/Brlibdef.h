// Module version, character mapping of the 8-bit code page and the number
// format services that the parameter parsers use.
//
// The version numbers come from the build (KeldaVersion.h): major and minor
// are fixed by the product line, release and build are set by CMake. They are
// stamped into archive file headers and reported to hosts.
//
// Thread safety: everything here may be called from any thread. The decimal
// separator is one process-wide setting; changing it while another thread
// formats numbers gives that thread either the old or the new separator.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace common {

// The module's fixed version record, laid out as the platform's version
// resource gives it (13 words).
struct FixedFileInfo {
    uint32_t signature;  // 0xFEEF04BD
    uint32_t struc_version;
    uint32_t file_version_ms;  // major << 16 | minor
    uint32_t file_version_ls;  // release << 16 | build
    uint32_t product_version_ms;
    uint32_t product_version_ls;
    uint32_t flags_mask;
    uint32_t flags;
    uint32_t os;
    uint32_t type;
    uint32_t subtype;
    uint32_t date_ms;
    uint32_t date_ls;
};
static_assert(sizeof(FixedFileInfo) == 52);

// The version of this library, loaded once on first use.
class ModuleVersion {
public:
    static const FixedFileInfo& Info();
    static uint16_t Major() { return static_cast<uint16_t>(Info().file_version_ms >> 16); }
    static uint16_t Minor() { return static_cast<uint16_t>(Info().file_version_ms & 0xFFFF); }
    static uint16_t Release() { return static_cast<uint16_t>(Info().file_version_ls >> 16); }
    static uint16_t Build() { return static_cast<uint16_t>(Info().file_version_ls & 0xFFFF); }
    // The version word of the start call: (major << 8) | minor.
    static uint32_t VersionWord() { return (uint32_t{Major()} << 8) | Minor(); }
    // Path of the file this code was loaded from (the shared library, or the
    // program in a static test build); empty when it cannot be found.
    static const std::string& ModulePath();
    // The module file's modification time as a date value (days since
    // 1899-12-30, the time of day as the fraction, UTC); 0.0 when unknown.
    static double FileDate();
};

// ---- characters of the 8-bit code page ------------------------------------
//
// The 8-bit code page of this port is UTF-8, where only bytes below 0x80 are
// characters on their own.

// The UTF-16 character of one 8-bit character; 0 for a byte that is no
// character by itself (0x80 to 0xFF).
char16_t AnsiToWideChar(char c);
// The 8-bit form of a UTF-16 character; '?' when it needs more than one byte.
char WideToAnsiChar(char16_t c);

// ---- number format ----------------------------------------------------------

// General number format with 15 significant digits: fixed notation without
// trailing zeros, or scientific ("1.5E20", "1E-6") when the number has more
// than 15 integer digits or is below 0.00001; "NAN", "INF" and "-INF" for the
// special values. Uses the process decimal separator. This function can't fail.
std::string FloatToText(double value);

// The process decimal separator ('.' at start).
char16_t GetDecimalSeparator();
char GetDecimalSeparatorA();
void SetDecimalSeparatorW(char16_t c);
// Sets the separator from an 8-bit character; a byte that is no character by
// itself (0x80 and above) or a zero leaves the separator unchanged.
void SetDecimalSeparator(char c);

}  // namespace common
