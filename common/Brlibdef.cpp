/*
 * Builds this library's version record from the build's version numbers and finds its file through
 * the dynamic loader, caching each in a function-local static on first use. FileDate stats that
 * path and turns its modification time into a day number. A process-wide atomic holds the decimal
 * separator, which FloatToText reads on every call. FloatToText renders the value once in
 * scientific form with 15 significant digits, then picks fixed or E notation from that rounded
 * exponent.
 */
#include "common/Brlibdef.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cmath>

#include "KeldaVersion.h"
#include "platform/CodePage.h"

namespace common {

namespace {

FixedFileInfo MakeInfo() {
    // Major goes in the high half-word and minor in the low one, so version 3.2 gives 0x00030002.
    constexpr uint32_t ms = (uint32_t{KELDA_VERSION_MAJOR_NUM} << 16) | KELDA_VERSION_MINOR_NUM;
    constexpr uint32_t ls = (uint32_t{KELDA_VERSION_RELEASE_NUM} << 16) | KELDA_VERSION_BUILD_NUM;
    FixedFileInfo info{};
    info.signature = 0xFEEF04BDu;
    info.struc_version = 0x00010000u;
    info.file_version_ms = ms;
    info.file_version_ls = ls;
    info.product_version_ms = ms;
    info.product_version_ls = ls;
    info.flags_mask = 0x3Fu;
    info.os = 0x00040004u;  // 32-bit Windows NT, as the original module said
    info.type = 2u;         // a library
    return info;
}

std::string FindModulePath() {
    // dladdr on the address of a function defined here reports the file holding this code, not the
    // calling program's file.
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(&FindModulePath), &dl) == 0 || dl.dli_fname == nullptr)
        return {};
    return dl.dli_fname;
}

std::atomic<char16_t> g_decimal_separator{u'.'};

}  // namespace

const FixedFileInfo& ModuleVersion::Info() {
    // Static-local initialisation runs once even when threads race, so every caller shares the
    // same record.
    static const FixedFileInfo info = MakeInfo();
    return info;
}

const std::string& ModuleVersion::ModulePath() {
    static const std::string path = FindModulePath();
    return path;
}

double ModuleVersion::FileDate() {
    struct stat st {};
    const std::string& path = ModulePath();
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0.0;
    // 1970-01-01 is day 25569 of the date value.
    const double seconds = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // A modification time of 86400 seconds after 1970 gives 25570.0.
    return seconds / 86400.0 + 25569.0;
}

char16_t AnsiToWideChar(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 ? static_cast<char16_t>(b) : char16_t{0};
}

char WideToAnsiChar(char16_t c) {
    return c < 0x80 ? static_cast<char>(c) : '?';
}

char16_t GetDecimalSeparator() {
    return g_decimal_separator.load(std::memory_order_relaxed);
}

char GetDecimalSeparatorA() {
    return WideToAnsiChar(GetDecimalSeparator());
}

void SetDecimalSeparatorW(char16_t c) {
    // A zero is ignored, so the separator always stays one real character.
    if (c != 0) g_decimal_separator.store(c, std::memory_order_relaxed);
}

void SetDecimalSeparator(char c) {
    SetDecimalSeparatorW(AnsiToWideChar(c));
}

std::string FloatToText(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    // Round to 15 significant digits first; the notation follows the rounded
    // value.
    char buf[64];
    // A precision of 14 digits after the point yields 15 significant digits: 123.456 becomes
    // "1.23456000000000e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    std::string sci(buf, r.ptr);  // [-]d.ddddddddddddddde[+-]xx
    const size_t e = sci.find('e');
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    const bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    // For 123.456 the trimmed digits are "123456"; with exponent 2 the fixed branch splits them
    // into "123" and "456".
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = negative ? "-" : "";
    std::string separator;
    platform::AppendUtf8(separator, GetDecimalSeparator());
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) out += separator + digits.substr(1);
        out += "E" + std::to_string(exponent);
    } else if (exponent < 0) {
        // For 0.0015 the exponent is -3, so two zeros follow the separator: "0.0015".
        out += "0" + separator + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        const size_t int_digits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= int_digits) {
            // 1500 has digits "15" and four integer places, so two zeros are padded.
            out += digits + std::string(int_digits - digits.size(), '0');
        } else {
            out += digits.substr(0, int_digits) + separator + digits.substr(int_digits);
        }
    }
    return out;
}

}  // namespace common
