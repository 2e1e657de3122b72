/*
 * Formats printf-style templates in a Windows-like dialect against typed FormatArg values,
 * producing UTF-8 or UTF-16 text, and never writes through an argument. Run walks the format once:
 * it copies literal units, parses each '%' spec into a Spec (flags, width, precision, size prefix,
 * verb), takes the next argument in order and lets a per-verb routine build the converted piece,
 * which PutPadded pads to the width. An argument that does not suit its conversion, a missing
 * argument, a bad '*' or an unknown verb yields a "%!verb(...)" marker in the output instead of a
 * failure. Characters travel as code points, so width and string precision count characters, not
 * code units.
 */
#include "platform/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/CodePage.h"

namespace platform {

namespace {

// Width and precision above this are clamped: a hostile format must not make
// us allocate gigabytes.
constexpr int kMaxWidth = 4096;

// The overloads pick the output encoding by string type, so the templates below write one code
// point as UTF-8 into std::string and as UTF-16 into std::u16string.
void Put(std::string& s, char32_t cp) {
    AppendUtf8(s, cp);
}
void Put(std::u16string& s, char32_t cp) {
    AppendUtf16(s, cp);
}

// Widens each byte to the string's unit; every caller passes ASCII text (names, digits, markers),
// for which this equals the encoded form.
template <class Str>
void PutAscii(Str& s, std::string_view a) {
    for (char c : a)
        s.push_back(static_cast<typename Str::value_type>(c));
}

// Appends a string argument (either width), at most max_chars characters.
// Returns the number of characters appended.
template <class Str>
size_t PutText(Str& s, const FormatArg& a, size_t max_chars) {
    // n counts code points, not units: with max_chars 2, "héllo" in UTF-8 appends "hé" (three
    // bytes) and returns 2. Each step removes the units that DecodeUtf8 or DecodeUtf16 reports for
    // the decoded code point.
    size_t n = 0;
    if (a.kind() == FormatArg::Kind::Str8) {
        std::string_view t = a.str8();
        while (!t.empty() && n < max_chars) {
            char32_t cp;
            t.remove_prefix(DecodeUtf8(t, &cp));
            Put(s, cp);
            ++n;
        }
    } else {
        std::u16string_view t = a.str16();
        while (!t.empty() && n < max_chars) {
            char32_t cp;
            t.remove_prefix(DecodeUtf16(t, &cp));
            Put(s, cp);
            ++n;
        }
    }
    return n;
}

// One parsed conversion spec; Run fills it from left to right and the Format routines only read
// it.
struct Spec {
    bool left = false;   // '-'
    bool zero = false;   // '0'
    bool plus = false;   // '+'
    bool space = false;  // ' '
    bool alt = false;    // '#'
    int width = 0;
    int precision = -1;  // -1: not given
    int int_bits = 32;   // size of an integer conversion: 8, 16, 32 or 64
    char verb = 0;
};

// Names the argument's kind for markers, sized by its bit count: a 16-bit signed argument gives
// "int16", a 64-bit unsigned one "uint64".
const char* TypeName(const FormatArg& a) {
    switch (a.kind()) {
        case FormatArg::Kind::Signed:
            return a.bits() <= 8    ? "int8"
                   : a.bits() <= 16 ? "int16"
                   : a.bits() <= 32 ? "int32"
                                    : "int64";
        case FormatArg::Kind::Unsigned:
            return a.bits() <= 8    ? "uint8"
                   : a.bits() <= 16 ? "uint16"
                   : a.bits() <= 32 ? "uint32"
                                    : "uint64";
        case FormatArg::Kind::Double:
            return "double";
        case FormatArg::Kind::Char:
            return a.bits() == 8 ? "char" : a.bits() == 16 ? "char16" : "char32";
        case FormatArg::Kind::Str8:
            return "string";
        case FormatArg::Kind::Str16:
            return "u16string";
        case FormatArg::Kind::Pointer:
            return "pointer";
    }
    return "?";
}

// std::to_chars writes lowercase hex, so 'a' to 'f' are lowered by 32 for the upper form: 255
// gives "ff", upper "FF". The sixteen digits of a 64-bit value fit the buffer.
std::string HexDigits(uint64_t v, bool upper) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    std::string s(buf, r.ptr);
    if (upper)
        std::transform(s.begin(), s.end(), s.begin(), [](char c) {
            return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;
        });
    return s;
}

// Pads to two digits per pointer byte, without "0x": on a 64-bit build 0x1A gives
// "000000000000001A".
std::string PointerDigits(uint64_t v) {
    std::string s = HexDigits(v, true);
    const size_t digits = sizeof(void*) * 2;
    if (s.size() < digits) s.insert(0, digits - s.size(), '0');
    return s;
}

// %g-style text of a double for markers.
std::string ShortDouble(double d) {
    // Without a format argument std::to_chars writes the shortest text that reads back as the same
    // double, so 0.1 gives "0.1".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

template <class Str>
void PutMarker(Str& out, char verb, const char* what, const FormatArg* a) {
    // Builds "%!", the verb, then the detail in parentheses: with a null argument the detail is
    // what, e.g. "%!d(MISSING)"; otherwise type and value, so a string "ab" given to %d gives
    // "%!d(string=ab)". A verb of 0 is left out, giving "%!(BADWIDTH)".
    PutAscii(out, "%!");
    if (verb != 0) out.push_back(static_cast<typename Str::value_type>(verb));
    PutAscii(out, "(");
    if (a == nullptr) {
        PutAscii(out, what);
    } else {
        PutAscii(out, TypeName(*a));
        PutAscii(out, "=");
        switch (a->kind()) {
            case FormatArg::Kind::Signed:
                PutAscii(out, std::to_string(a->signed_value()));
                break;
            case FormatArg::Kind::Unsigned:
                PutAscii(out, std::to_string(a->unsigned_value()));
                break;
            case FormatArg::Kind::Double:
                PutAscii(out, ShortDouble(a->double_value()));
                break;
            case FormatArg::Kind::Char:
                Put(out, static_cast<char32_t>(a->unsigned_value()));
                break;
            case FormatArg::Kind::Str8:
            case FormatArg::Kind::Str16:
                if (a->is_null()) {
                    PutAscii(out, "(null)");
                } else {
                    PutText(out, *a, SIZE_MAX);
                }
                break;
            case FormatArg::Kind::Pointer:
                PutAscii(out, PointerDigits(a->unsigned_value()));
                break;
        }
    }
    PutAscii(out, ")");
}

// Pads a finished piece of `chars` characters to the width. For zero padding
// the zeros go after the first `prefix_units` units (sign, "0x").
template <class Str>
void PutPadded(Str& out, const Str& piece, size_t chars, const Spec& sp, bool zero_ok,
               size_t prefix_units) {
    // fill is zero when the piece already reaches the width. Zeros go between prefix and digits:
    // "-42" at width 6 gives "-00042" with '0' and "   -42" without; '-' wins over '0'. chars, not
    // piece.size(), counts against the width, so a multi-unit character counts once.
    const size_t width = static_cast<size_t>(sp.width);
    const size_t fill = width > chars ? width - chars : 0;
    using C = typename Str::value_type;
    if (sp.left) {
        out += piece;
        out.append(fill, C(' '));
    } else if (sp.zero && zero_ok) {
        out.append(piece, 0, prefix_units);
        out.append(fill, C('0'));
        out.append(piece, prefix_units, Str::npos);
    } else {
        out.append(fill, C(' '));
        out += piece;
    }
}

// Integer value of an argument for an integer conversion. Returns false when
// the argument is no integer or does not fit the conversion's size.
bool IntegerBits(const FormatArg& a, int bits, uint64_t* out) {
    uint64_t v;
    switch (a.kind()) {
        case FormatArg::Kind::Signed:
            // A 32-bit conversion takes a signed value that fits either int32 or uint32, so -1 and
            // 4294967295 pass while 2^32 is refused; 8- and 16-bit conversions take any value and
            // the mask below truncates it, e.g. %hhu of 300 keeps 300 & 0xFF = 44.
            if (bits < 64 && bits >= 32 &&
                (a.signed_value() < INT32_MIN || a.signed_value() > int64_t{UINT32_MAX}))
                return false;
            v = static_cast<uint64_t>(a.signed_value());
            break;
        case FormatArg::Kind::Unsigned:
            if (bits < 64 && bits >= 32 && a.unsigned_value() > UINT32_MAX) return false;
            v = a.unsigned_value();
            break;
        // Character arguments get no range check; their value is used as stored.
        case FormatArg::Kind::Char:
            v = a.unsigned_value();
            break;
        default:
            return false;
    }
    // A short conversion (%hd, %hhu) converts the value as C does.
    if (bits < 64) v &= (uint64_t{1} << bits) - 1;
    *out = v;
    return true;
}

template <class Str>
void FormatInteger(Str& out, const Spec& sp, const FormatArg& a) {
    uint64_t bits_value;
    if (!IntegerBits(a, sp.int_bits, &bits_value)) {
        PutMarker(out, sp.verb, nullptr, &a);
        return;
    }
    bool negative = false;
    uint64_t magnitude = bits_value;
    const bool is_signed = (sp.verb == 'd' || sp.verb == 'i');
    // For %d and %i the top bit of the conversion size is the sign: 32-bit 0xFFFFFFFF has bit 31
    // set, so magnitude = 2^32 - 0xFFFFFFFF = 1 and it prints "-1". %u, %x and %o print the same
    // bits unsigned, so -1 under %u gives 4294967295.
    if (is_signed && sp.int_bits < 64 && (bits_value >> (sp.int_bits - 1)) & 1) {
        negative = true;
        magnitude = (uint64_t{1} << sp.int_bits) - bits_value;
    } else if (is_signed && sp.int_bits == 64 && static_cast<int64_t>(bits_value) < 0) {
        negative = true;
        magnitude = ~bits_value + 1;
    }
    std::string digits;
    // As in C, precision 0 with value 0 prints no digits at all, so "%.0d" of 0 yields only
    // padding.
    if (!(sp.precision == 0 && magnitude == 0)) {
        char buf[32];
        int base = 10;
        if (sp.verb == 'x' || sp.verb == 'X') base = 16;
        if (sp.verb == 'o') base = 8;
        auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
        digits.assign(buf, r.ptr);
        if (sp.verb == 'X') digits = HexDigits(magnitude, true);
    }
    // Precision is the minimum digit count: %.4x of 0x1F gives "001f".
    if (sp.precision > 0 && digits.size() < static_cast<size_t>(sp.precision))
        digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
    std::string prefix;
    if (is_signed) {
        if (negative) {
            prefix = "-";
        } else if (sp.plus) {
            prefix = "+";
        } else if (sp.space) {
            prefix = " ";
        }
    } else if (sp.alt && magnitude != 0) {
        if (sp.verb == 'x') prefix = "0x";
        if (sp.verb == 'X') prefix = "0X";
        if (sp.verb == 'o' && (digits.empty() || digits[0] != '0')) prefix = "0";
    }
    Str piece;
    PutAscii(piece, prefix);
    PutAscii(piece, digits);
    // Every unit here is ASCII, so piece.size() is the character count; the '0' flag is ignored
    // once a precision is given, as in C, and zeros go after the sign or "0x".
    PutPadded(out, piece, piece.size(), sp, sp.precision < 0, prefix.size());
}

template <class Str>
void FormatFloat(Str& out, const Spec& sp, const FormatArg& a) {
    // Integer arguments are converted to double; any other kind becomes a marker.
    double d;
    if (a.kind() == FormatArg::Kind::Double) {
        d = a.double_value();
    } else if (a.kind() == FormatArg::Kind::Signed) {
        d = static_cast<double>(a.signed_value());
    } else if (a.kind() == FormatArg::Kind::Unsigned) {
        d = static_cast<double>(a.unsigned_value());
    } else {
        PutMarker(out, sp.verb, nullptr, &a);
        return;
    }
    // Setting bit 0x20 lowercases an ASCII letter, so 'E' maps to 'e', and upper records that the
    // verb was a capital.
    const char lower = static_cast<char>(sp.verb | 0x20);
    const bool upper = sp.verb != lower;
    std::chars_format fmt = std::chars_format::fixed;
    if (lower == 'e') fmt = std::chars_format::scientific;
    if (lower == 'g') fmt = std::chars_format::general;
    if (lower == 'a') fmt = std::chars_format::hex;
    // Default precision is 6, except that 'a' without a precision uses the shortest exact hex form
    // below.
    int precision = sp.precision < 0 ? 6 : std::min(sp.precision, kMaxWidth);
    // The sign comes from signbit and only the magnitude is formatted, so -0.0 prints "-0.000000"
    // and a negative NaN "-nan".
    const bool negative = std::signbit(d);
    const double magnitude = std::fabs(d);
    const bool finite = std::isfinite(d);
    std::string body;
    if (!finite) {
        body = std::isnan(d) ? "nan" : "inf";
    } else {
        // Enough for the 309 integer digits of the largest double plus the
        // fraction.
        std::string buf(static_cast<size_t>(precision) + 400, '\0');
        std::to_chars_result r;
        if (lower == 'a' && sp.precision < 0) {
            r = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, fmt);
        } else {
            r = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, fmt, precision);
        }
        body.assign(buf.data(), r.ptr);
        // std::to_chars writes hex floats without "0x"; it is added here, so "%a" of 1.0 gives
        // "0x1p+0".
        if (lower == 'a') body.insert(0, "0x");
        // '#' forces a decimal point, placed before any 'e' or 'p' exponent: "%#.0e" of 5 gives
        // "5.e+00". 'g' text is left as to_chars wrote it.
        if (sp.alt && body.find('.') == std::string::npos && lower != 'g') {
            const size_t exp = body.find_first_of("ep");
            body.insert(exp == std::string::npos ? body.size() : exp, ".");
        }
    }
    // Uppercasing reaches digits, exponent letters, "0x" and "inf" or "nan" alike, e.g. "0X1P+0"
    // and "INF".
    if (upper)
        std::transform(body.begin(), body.end(), body.begin(), [](char c) {
            return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        });
    std::string prefix;
    if (negative) {
        prefix = "-";
    } else if (sp.plus) {
        prefix = "+";
    } else if (sp.space) {
        prefix = " ";
    }
    Str piece;
    PutAscii(piece, prefix);
    PutAscii(piece, body);
    // Non-finite values are never zero-padded: "%05f" of infinity gives "  inf".
    PutPadded(out, piece, piece.size(), sp, finite, prefix.size());
}

template <class Str>
void FormatChar(Str& out, const Spec& sp, const FormatArg& a) {
    char32_t cp;
    if (a.kind() == FormatArg::Kind::Char) {
        cp = static_cast<char32_t>(a.unsigned_value());
        // A lone byte above 0x7F is only part of a UTF-8 character.
        if (a.bits() == 8 && cp >= 0x80) cp = kReplacementChar;
    } else if (a.kind() == FormatArg::Kind::Signed && a.signed_value() >= 0 &&
               a.signed_value() <= 0x10FFFF) {
        cp = static_cast<char32_t>(a.signed_value());
    } else if (a.kind() == FormatArg::Kind::Unsigned && a.unsigned_value() <= 0x10FFFF) {
        cp = static_cast<char32_t>(a.unsigned_value());
    } else {
        PutMarker(out, sp.verb, nullptr, &a);
        return;
    }
    Str piece;
    // Code point 0 appends nothing and counts as zero characters, so %3c of 0 gives three spaces;
    // the '0' flag never applies to characters.
    if (cp != 0) Put(piece, cp);
    PutPadded(out, piece, cp != 0 ? 1 : 0, sp, false, 0);
}

template <class Str>
void FormatString(Str& out, const Spec& sp, const FormatArg& a) {
    if (a.kind() != FormatArg::Kind::Str8 && a.kind() != FormatArg::Kind::Str16) {
        PutMarker(out, sp.verb, nullptr, &a);
        return;
    }
    // Precision limits characters, not units; a null string prints "(null)" cut by the same limit,
    // so "%.3s" of null gives "(nu".
    const size_t max_chars = sp.precision < 0 ? SIZE_MAX : static_cast<size_t>(sp.precision);
    Str piece;
    size_t chars;
    if (a.is_null()) {
        const std::string_view null_text =
            std::string_view("(null)").substr(0, std::min<size_t>(6, max_chars));
        PutAscii(piece, null_text);
        chars = null_text.size();
    } else {
        chars = PutText(piece, a, max_chars);
    }
    PutPadded(out, piece, chars, sp, false, 0);
}

template <class Str>
void FormatPointer(Str& out, const Spec& sp, const FormatArg& a) {
    uint64_t v;
    // Digits are always uppercase and zero-padded to pointer size with no "0x"; of the flags only
    // '-' and the width take effect. A negative signed value gives a marker.
    if (a.kind() == FormatArg::Kind::Pointer || a.kind() == FormatArg::Kind::Unsigned) {
        v = a.unsigned_value();
    } else if (a.kind() == FormatArg::Kind::Signed && a.signed_value() >= 0) {
        // Handles and identifiers stand where pointers stood.
        v = static_cast<uint64_t>(a.signed_value());
    } else {
        PutMarker(out, sp.verb, nullptr, &a);
        return;
    }
    Str piece;
    PutAscii(piece, PointerDigits(v));
    PutPadded(out, piece, piece.size(), sp, false, 0);
}

enum class VerbKind { Integer, Char, String, Pointer, Float, Count, Bad };

// 'C' and 'S' map to the same routines as 'c' and 's': the argument's own kind, not the letter,
// decides narrow or wide text.
VerbKind KindOf(char verb) {
    switch (verb) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            return VerbKind::Integer;
        case 'c':
        case 'C':
            return VerbKind::Char;
        case 's':
        case 'S':
            return VerbKind::String;
        case 'p':
            return VerbKind::Pointer;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return VerbKind::Float;
        case 'n':
            return VerbKind::Count;
        default:
            return VerbKind::Bad;
    }
}

// Reads a decimal number of a width or precision, clamped.
template <class C>
int ReadNumber(std::basic_string_view<C> f, size_t* i) {
    // Clamping at every digit keeps v within int: "99999" reads as 4096, while the index still
    // moves past every digit.
    int v = 0;
    while (*i < f.size() && f[*i] >= C('0') && f[*i] <= C('9')) {
        v = std::min(kMaxWidth, v * 10 + static_cast<int>(f[*i] - C('0')));
        ++*i;
    }
    return v;
}

// Takes the value of a '*'; false when the argument is missing or no integer.
bool StarValue(FormatArgs args, size_t* next, int* value) {
    // A present argument is consumed even when refused, so later conversions keep their positions;
    // signed values are clamped to ±4096 and an unsigned one above INT32_MAX is refused.
    if (*next >= args.size()) return false;
    const FormatArg& a = args[(*next)++];
    int64_t v;
    if (a.kind() == FormatArg::Kind::Signed) {
        v = a.signed_value();
    } else if (a.kind() == FormatArg::Kind::Unsigned && a.unsigned_value() <= INT32_MAX) {
        v = static_cast<int64_t>(a.unsigned_value());
    } else {
        return false;
    }
    *value = static_cast<int>(std::clamp<int64_t>(v, -kMaxWidth, kMaxWidth));
    return true;
}

template <class C>
std::basic_string<C> Run(std::basic_string_view<C> f, FormatArgs args) {
    using Str = std::basic_string<C>;
    Str out;
    out.reserve(f.size() + 16 * args.size());
    size_t next = 0;
    size_t i = 0;
    while (i < f.size()) {
        const C c = f[i];
        if (c != C('%')) {
            out.push_back(c);
            ++i;
            continue;
        }
        ++i;
        // "%%" gives one '%' and takes no argument.
        if (i < f.size() && f[i] == C('%')) {
            out.push_back(C('%'));
            ++i;
            continue;
        }
        Spec sp;
        // Flags may come in any order and repeat; the first other unit ends them.
        for (; i < f.size(); ++i) {
            if (f[i] == C('-')) {
                sp.left = true;
            } else if (f[i] == C('0')) {
                sp.zero = true;
            } else if (f[i] == C('+')) {
                sp.plus = true;
            } else if (f[i] == C(' ')) {
                sp.space = true;
            } else if (f[i] == C('#')) {
                sp.alt = true;
            } else {
                break;
            }
        }
        bool bad_star = false;
        if (i < f.size() && f[i] == C('*')) {
            ++i;
            if (!StarValue(args, &next, &sp.width)) bad_star = true;
            // A negative '*' width means left-justify with its absolute value, as in C: -5 becomes
            // '-' with width 5.
            if (sp.width < 0) {
                sp.left = true;
                sp.width = -sp.width;
            }
        } else {
            sp.width = ReadNumber(f, &i);
        }
        if (i < f.size() && f[i] == C('.')) {
            ++i;
            if (i < f.size() && f[i] == C('*')) {
                ++i;
                if (!StarValue(args, &next, &sp.precision)) bad_star = true;
                // A negative '*' precision counts as none given.
                if (sp.precision < 0) sp.precision = -1;
            } else {
                sp.precision = ReadNumber(f, &i);
            }
        }
        // Size prefixes. In this dialect l is 32-bit; L, ll, I64, q and j are
        // 64-bit; h is short, w and l on characters and strings mean wide.
        auto at = [&](size_t k) -> C { return k < f.size() ? f[k] : C(0); };
        // "hh" gives 8 bits and "h" 16; a lone 'l' keeps the default 32 and "ll" gives 64.
        if (at(i) == C('h')) {
            ++i;
            sp.int_bits = 16;
            if (at(i) == C('h')) {
                ++i;
                sp.int_bits = 8;
            }
        } else if (at(i) == C('l')) {
            ++i;
            if (at(i) == C('l')) {
                ++i;
                sp.int_bits = 64;
            }
        } else if (at(i) == C('L') || at(i) == C('q') || at(i) == C('j') || at(i) == C('z') ||
                   at(i) == C('t')) {
            ++i;
            sp.int_bits = 64;
        } else if (at(i) == C('w')) {
            ++i;
        } else if (at(i) == C('I')) {
            ++i;
            if (at(i) == C('6') && at(i + 1) == C('4')) {
                i += 2;
                sp.int_bits = 64;
            } else if (at(i) == C('3') && at(i + 1) == C('2')) {
                i += 2;
            } else {
                // 'I' followed by neither "64" nor "32" counts as 64 bits and consumes only the
                // 'I'.
                sp.int_bits = 64;  // pointer-sized
            }
        }
        // A spec cut off by the end of the format ends the output with this marker; arguments not
        // yet used are ignored.
        if (i >= f.size()) {
            PutAscii(out, "%!(NOVERB)");
            break;
        }
        const auto v = static_cast<std::make_unsigned_t<C>>(f[i++]);
        // A unit at or above 0x80 is never a verb; in UTF-8 only the first byte of such a
        // character is consumed here, and the loop copies its remaining bytes as text.
        sp.verb = (v < 0x80) ? static_cast<char>(v) : '?';
        // The marker precedes the converted value: "%*d" with a string width and then 7 gives
        // "%!(BADWIDTH)7".
        if (bad_star) {
            // The conversion still takes its own argument, unpadded.
            PutMarker(out, 0, "BADWIDTH", nullptr);
            sp.width = 0;
            sp.precision = -1;
        }
        const VerbKind kind = KindOf(sp.verb);
        // An unknown verb takes no argument, so the next conversion receives the one this spec
        // would have used.
        if (kind == VerbKind::Bad) {
            if (v < 0x80) {
                PutMarker(out, sp.verb, "BADVERB", nullptr);
            } else {
                PutAscii(out, "%!(BADVERB)");
            }
            continue;
        }
        if (next >= args.size()) {
            PutMarker(out, sp.verb, "MISSING", nullptr);
            continue;
        }
        const FormatArg& a = args[next++];
        switch (kind) {
            case VerbKind::Integer:
                FormatInteger(out, sp, a);
                break;
            case VerbKind::Char:
                FormatChar(out, sp, a);
                break;
            case VerbKind::String:
                FormatString(out, sp, a);
                break;
            case VerbKind::Pointer:
                FormatPointer(out, sp, a);
                break;
            case VerbKind::Float:
                FormatFloat(out, sp, a);
                break;
            // 'n' has already consumed its argument above before its marker is written.
            case VerbKind::Count:
            case VerbKind::Bad:
                // Writing through an argument is never done.
                PutMarker(out, sp.verb, "UNSUPPORTED", nullptr);
                break;
        }
    }
    // Arguments left after the last conversion add nothing to the output.
    return out;
}

}  // namespace

// A null C string counts as length 0.
size_t FormatArg::CStringLength(const char* s) {
    return s == nullptr ? 0 : std::strlen(s);
}

size_t FormatArg::CStringLength(const char16_t* s) {
    return s == nullptr ? 0 : std::char_traits<char16_t>::length(s);
}

std::string VFormatA(std::string_view format, FormatArgs args) {
    return Run(format, args);
}

std::u16string VFormatW(std::u16string_view format, FormatArgs args) {
    return Run(format, args);
}

// The cross-width forms format in the format's own width and convert the finished text once, with
// Utf16ToUtf8 or Utf8ToUtf16.
std::string VFormatA(std::u16string_view format, FormatArgs args) {
    return Utf16ToUtf8(Run(format, args));
}

std::u16string VFormatW(std::string_view format, FormatArgs args) {
    return Utf8ToUtf16(Run(format, args));
}

}  // namespace platform
