/*
 * Converts text between UTF-8, UTF-16 and three single-byte code pages, and maps case for ASCII,
 * Latin-1, code points up to 0x17F, Greek and Cyrillic. DecodeUtf8Impl and DecodeUtf16 each read
 * one code point and report how many units they used. The whole-string conversions, length counts
 * and comparisons loop over them, so malformed input turns into U+FFFD instead of failing.
 * Single-byte code pages use 128-entry tables for bytes 0x80..0xFF, and lower bytes map to
 * themselves. Utf8Decoder keeps an incomplete trailing sequence between Feed calls until the next
 * piece or Finish settles it.
 */
#include "platform/CodePage.h"

#include <array>

namespace platform {

namespace {

// Decodes one UTF-8 sequence. *truncated is set when the text ended inside a
// sequence that was valid so far (the incremental decoder keeps such a tail).
size_t DecodeUtf8Impl(std::string_view s, char32_t* cp, bool* truncated) {
    *truncated = false;
    // Empty input consumes nothing; the loops that call this check for empty text first.
    if (s.empty()) {
        *cp = 0;
        return 0;
    }
    const auto b0 = static_cast<uint8_t>(s[0]);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t need;
    // Narrowing the second byte's range for leads E0, ED, F0 and F4 rejects overlong forms,
    // surrogates and values above U+10FFFF without checking the decoded value.
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *cp = kReplacementChar;
        // Continuation bytes, the leads C0 and C1, and F5..FF each become one U+FFFD for a single
        // byte.
        return 1;
    }
    for (size_t i = 1; i <= need; ++i) {
        // The text ends inside a sequence that was valid so far. All of it is consumed here, since
        // i equals the size, and that is at most 3 bytes.
        if (i >= s.size()) {
            *truncated = true;
            *cp = kReplacementChar;
            return i;
        }
        const auto b = static_cast<uint8_t>(s[i]);
        const uint8_t l = (i == 1) ? lo : 0x80;
        const uint8_t h = (i == 1) ? hi : 0xBF;
        if (b < l || b > h) {
            *cp = kReplacementChar;
            // Only the bytes before the bad one are consumed, so the bad byte is read again as a
            // lead. Worked: C3 41 gives U+FFFD for 1 byte, then 'A'.
            return i;
        }
        // Each continuation byte adds its low 6 bits. Worked: C3 A9 gives (0x03 << 6) | 0x29 =
        // 0xE9.
        c = (c << 6) | (b & 0x3F);
    }
    *cp = c;
    return need + 1;
}

bool IsSurrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Upper halves (bytes 0x80..0xFF) of the single-byte code pages, from the
// published Windows tables. Undefined bytes hold the C1 control of the same
// value, which is what the platform's converter gives for them.
constexpr std::array<char16_t, 128> kCp1250 = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

constexpr std::array<char16_t, 128> MakeCp1251() {
    std::array<char16_t, 128> t = {
        0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
        0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
        0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
        0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
        0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
        0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
        0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
        0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    };
    // Bytes 0xC0..0xFF map to 64 consecutive code points from 0x0410, so the initializer lists
    // only 0x80..0xBF.
    for (int i = 0x40; i < 0x80; ++i)
        t[i] = static_cast<char16_t>(0x0410 + (i - 0x40));
    return t;
}
constexpr std::array<char16_t, 128> kCp1251 = MakeCp1251();

constexpr std::array<char16_t, 128> MakeCp1252() {
    std::array<char16_t, 128> t = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
    };
    // Bytes 0xA0..0xFF map to the code point of the same value, since index i stands for byte 0x80
    // + i.
    for (int i = 0x20; i < 0x80; ++i)
        t[i] = static_cast<char16_t>(0x80 + i);
    return t;
}
constexpr std::array<char16_t, 128> kCp1252 = MakeCp1252();

// Null for any other code page, UTF-8 included. DecodeCodePage and EncodeCodePage test for UTF-8
// before asking.
const std::array<char16_t, 128>* TableOf(uint32_t code_page) {
    switch (code_page) {
        case kCodePageCentralEurope:
            return &kCp1250;
        case kCodePageCyrillic:
            return &kCp1251;
        case kCodePageWestern:
            return &kCp1252;
        default:
            return nullptr;
    }
}

// Pairs where upper and lower case sit on neighbouring code points.
bool InPairRange(char16_t c, char16_t first, char16_t last) {
    return c >= first && c <= last;
}

// Calls fn with every code point of a text, malformed parts as U+FFFD.
template <class View, class Decode, class Fn>
void ForEachCodePoint(View text, Decode decode, Fn fn) {
    // Each decode of non-empty text consumes at least one unit, so the loop always ends.
    while (!text.empty()) {
        char32_t cp;
        text.remove_prefix(decode(text, &cp));
        fn(cp);
    }
}

}  // namespace

size_t DecodeUtf8(std::string_view text, char32_t* cp) {
    bool truncated;
    return DecodeUtf8Impl(text, cp, &truncated);
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF cannot be encoded and become U+FFFD.
    if (IsSurrogate(cp) || cp > 0x10FFFF) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Worked: U+00E9 gives 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (IsSurrogate(cp) || cp > 0x10FFFF) cp = kReplacementChar;
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Worked: U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
        // = 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

size_t DecodeUtf16(std::u16string_view text, char32_t* cp) {
    if (text.empty()) {
        *cp = 0;
        return 0;
    }
    const char16_t u = text[0];
    // Only a high surrogate followed by a low one forms a pair. A lone or reversed surrogate is
    // one unit read as U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
        *cp = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (text[1] - 0xDC00));
        return 2;
    }
    *cp = IsSurrogate(u) ? kReplacementChar : u;
    return 1;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    ForEachCodePoint(text, DecodeUtf8, [&](char32_t cp) { AppendUtf16(out, cp); });
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // A capacity guess only; the string grows as needed.
    out.reserve(text.size() * 3 / 2);
    ForEachCodePoint(text, DecodeUtf16, [&](char32_t cp) { AppendUtf8(out, cp); });
    return out;
}

// Counts code points, and each U+FFFD produced from malformed bytes counts as one.
size_t Utf8Length(std::string_view text) {
    size_t count = 0;
    ForEachCodePoint(text, DecodeUtf8, [&](char32_t) { ++count; });
    return count;
}

// A valid surrogate pair counts once, and so does a lone surrogate.
size_t Utf16Length(std::u16string_view text) {
    size_t count = 0;
    ForEachCodePoint(text, DecodeUtf16, [&](char32_t) { ++count; });
    return count;
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
    size_t used = 0;
    while (used < text.size()) {
        char32_t cp;
        const size_t n = DecodeUtf8(text.substr(used), &cp);
        // Stops before a character that would pass max_bytes, so a multibyte sequence is never
        // cut. Worked: 61 C3 A9 with max_bytes 2 keeps only the first byte.
        if (used + n > max_bytes) break;
        used += n;
    }
    return text.substr(0, used);
}

void Utf8Decoder::Feed(std::string_view piece, std::u16string& out) {
    std::string joined;
    std::string_view rest = piece;
    // The kept tail goes in front of the new piece, so a sequence split across pieces decodes as
    // one character.
    if (pending_len_ > 0) {
        joined.assign(pending_, pending_len_);
        joined.append(piece);
        rest = joined;
        pending_len_ = 0;
    }
    while (!rest.empty()) {
        char32_t cp;
        bool truncated;
        const size_t n = DecodeUtf8Impl(rest, &cp, &truncated);
        // When truncated, rest is exactly the unfinished sequence of at most 3 bytes, so copying
        // all of it holds back nothing else.
        if (truncated) {
            // A character that the next piece completes: keep its bytes.
            for (size_t i = 0; i < rest.size(); ++i)
                pending_[i] = rest[i];
            pending_len_ = rest.size();
            return;
        }
        AppendUtf16(out, cp);
        rest.remove_prefix(n);
    }
}

void Utf8Decoder::Finish(std::u16string& out) {
    // A tail that never completed becomes one U+FFFD. pending_len_ is reset so the next Feed
    // starts fresh.
    if (pending_len_ > 0) AppendUtf16(out, kReplacementChar);
    pending_len_ = 0;
}

bool IsCodePageSupported(uint32_t code_page) {
    return code_page == kCodePageUtf8 || TableOf(code_page) != nullptr;
}

char16_t CodePageByteToChar(uint32_t code_page, uint8_t byte) {
    const auto* table = TableOf(code_page);
    // Code pages without a table, UTF-8 among them, give 0 for every byte.
    if (table == nullptr) return 0;
    return byte < 0x80 ? byte : (*table)[byte - 0x80];
}

bool DecodeCodePage(uint32_t code_page, std::string_view bytes, std::u16string* out) {
    // out is cleared first, so it is empty when the code page is unsupported.
    out->clear();
    if (code_page == kCodePageUtf8) {
        *out = Utf8ToUtf16(bytes);
        return true;
    }
    const auto* table = TableOf(code_page);
    if (table == nullptr) return false;
    out->reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<uint8_t>(ch);
        out->push_back(b < 0x80 ? b : (*table)[b - 0x80]);
    }
    return true;
}

bool EncodeCodePage(uint32_t code_page, std::u16string_view text, std::string* out,
                    char default_char, bool* used_default) {
    out->clear();
    if (used_default != nullptr) *used_default = false;
    if (code_page == kCodePageUtf8) {
        *out = Utf16ToUtf8(text);
        return true;
    }
    const auto* table = TableOf(code_page);
    if (table == nullptr) return false;
    out->reserve(text.size());
    while (!text.empty()) {
        char32_t cp;
        text.remove_prefix(DecodeUtf16(text, &cp));
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
            continue;
        }
        // Searches all 128 entries in order, and the first equal entry gives byte 0x80 + index.
        // Undefined bytes hold their own C1 control, so those controls map back to the same byte.
        int found = -1;
        for (int i = 0; i < 128; ++i) {
            if ((*table)[i] == cp) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            out->push_back(static_cast<char>(0x80 + found));
        } else {
            // Code points the table lacks become default_char and set *used_default; the call
            // still returns true. This includes those above U+FFFF and the U+FFFD that a lone
            // surrogate decodes to.
            out->push_back(default_char);
            if (used_default != nullptr) *used_default = true;
        }
    }
    return true;
}

char16_t UpperChar(char16_t c) {
    // Maps one code unit to one code unit, so results keep their length. Characters outside the
    // handled ranges come back unchanged.
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c < 0x100) {
        if (c == 0xB5) return 0x039C;  // micro sign -> Greek capital mu
        if (c == 0xFF) return 0x0178;
        // 0xE0..0xFE, except 0xF7, sit 0x20 above their capitals. 0xDF is below that range and
        // stays.
        if (c >= 0xE0 && c != 0xF7) return static_cast<char16_t>(c - 0x20);
        return c;
    }
    if (c < 0x180) {
        if (c == 0x0131) return u'I';  // dotless i
        if (c == 0x017F) return u'S';  // long s
        // In these ranges capitals are even and small letters odd, so an odd code point goes down
        // by one. Worked: 0x0101 gives 0x0100.
        if ((InPairRange(c, 0x0100, 0x0137) || InPairRange(c, 0x014A, 0x0177)) && (c & 1))
            return static_cast<char16_t>(c - 1);
        // Here the parity is reversed and small letters are even. Worked: 0x013A gives 0x0139.
        if ((InPairRange(c, 0x0139, 0x0148) || InPairRange(c, 0x0179, 0x017E)) && !(c & 1))
            return static_cast<char16_t>(c - 1);
        return c;
    }
    if (c >= 0x0370 && c < 0x0400) {
        if (c == 0x03AC) return 0x0386;
        // Worked: 0x03AD less 0x25 gives 0x0388.
        if (InPairRange(c, 0x03AD, 0x03AF)) return static_cast<char16_t>(c - 0x25);
        if (c == 0x03C2) return 0x03A3;  // final sigma
        // Final sigma is mapped before this range; otherwise 0x03C2 - 0x20 would land on 0x03A2,
        // which LowerChar's ranges skip.
        if (InPairRange(c, 0x03B1, 0x03CB)) return static_cast<char16_t>(c - 0x20);
        if (c == 0x03CC) return 0x038C;
        if (InPairRange(c, 0x03CD, 0x03CE)) return static_cast<char16_t>(c - 0x3F);
        return c;
    }
    if (c >= 0x0400 && c < 0x0530) {
        if (InPairRange(c, 0x0430, 0x044F)) return static_cast<char16_t>(c - 0x20);
        // Worked: 0x0450 less 0x50 gives 0x0400, the block that LowerChar raises by 0x50.
        if (InPairRange(c, 0x0450, 0x045F)) return static_cast<char16_t>(c - 0x50);
        if ((InPairRange(c, 0x0460, 0x0481) || InPairRange(c, 0x048A, 0x04BF) ||
             InPairRange(c, 0x04D0, 0x052F)) &&
            (c & 1))
            return static_cast<char16_t>(c - 1);
        // In 0x04C1..0x04CE small letters are even, unlike the ranges above.
        if (InPairRange(c, 0x04C1, 0x04CE) && !(c & 1)) return static_cast<char16_t>(c - 1);
        if (c == 0x04CF) return 0x04C0;
        return c;
    }
    return c;
}

char16_t LowerChar(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    if (c < 0x100) {
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
        return c;
    }
    if (c < 0x180) {
        // This is no mirror of UpperChar: 0x0130 lowers to 'i', while 'i' uppers to 'I', and
        // UpperChar(0x0131) also gives 'I'.
        if (c == 0x0130) return u'i';  // capital I with dot
        if (c == 0x0178) return 0x00FF;
        if ((InPairRange(c, 0x0100, 0x0137) || InPairRange(c, 0x014A, 0x0177)) && !(c & 1))
            return static_cast<char16_t>(c + 1);
        if ((InPairRange(c, 0x0139, 0x0148) || InPairRange(c, 0x0179, 0x017E)) && (c & 1))
            return static_cast<char16_t>(c + 1);
        return c;
    }
    if (c >= 0x0370 && c < 0x0400) {
        if (c == 0x0386) return 0x03AC;
        if (InPairRange(c, 0x0388, 0x038A)) return static_cast<char16_t>(c + 0x25);
        if (c == 0x038C) return 0x03CC;
        if (InPairRange(c, 0x038E, 0x038F)) return static_cast<char16_t>(c + 0x3F);
        // 0x03A2 is skipped, so the two ranges sit on either side of it.
        if (InPairRange(c, 0x0391, 0x03A1) || InPairRange(c, 0x03A3, 0x03AB))
            return static_cast<char16_t>(c + 0x20);
        return c;
    }
    if (c >= 0x0400 && c < 0x0530) {
        if (InPairRange(c, 0x0400, 0x040F)) return static_cast<char16_t>(c + 0x50);
        if (InPairRange(c, 0x0410, 0x042F)) return static_cast<char16_t>(c + 0x20);
        if ((InPairRange(c, 0x0460, 0x0481) || InPairRange(c, 0x048A, 0x04BF) ||
             InPairRange(c, 0x04D0, 0x052F)) &&
            !(c & 1))
            return static_cast<char16_t>(c + 1);
        if (InPairRange(c, 0x04C1, 0x04CE) && (c & 1)) return static_cast<char16_t>(c + 1);
        if (c == 0x04C0) return 0x04CF;
        return c;
    }
    return c;
}

std::u16string UpperCase(std::u16string_view text) {
    std::u16string out(text);
    // Maps per code unit, so surrogate halves pass through and characters above U+FFFF keep their
    // case.
    for (char16_t& c : out)
        c = UpperChar(c);
    return out;
}

std::u16string LowerCase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        c = LowerChar(c);
    return out;
}

std::string_view TrimBlanks(std::string_view text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // An empty text, or one of blanks only, gives an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string UpperCaseUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp;
        const size_t n = DecodeUtf8(text, &cp);
        // U+FFFD from malformed bytes is told apart from an encoded U+FFFD by its three bytes EF
        // BF BD; only malformed bytes are copied raw.
        if (cp == kReplacementChar && !(n == 3 && text.substr(0, 3) == "\xEF\xBF\xBD")) {
            out.append(text.substr(0, n));  // malformed bytes pass through untouched
        } else {
            // Code points above U+FFFF are written back unchanged.
            AppendUtf8(out, cp < 0x10000 ? UpperChar(static_cast<char16_t>(cp)) : cp);
        }
        text.remove_prefix(n);
    }
    return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compares upper-cased code units, so surrogate pairs compare by their unit values.
        const char16_t x = UpperChar(a[i]);
        const char16_t y = UpperChar(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // With equal prefixes, the shorter text sorts first.
    return a.size() < b.size() ? -1 : 1;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        char32_t x, y;
        a.remove_prefix(DecodeUtf8(a, &x));
        b.remove_prefix(DecodeUtf8(b, &y));
        // Compares whole code points. Malformed parts all decode to U+FFFD and compare equal to
        // one another.
        if (x < 0x10000) x = UpperChar(static_cast<char16_t>(x));
        if (y < 0x10000) y = UpperChar(static_cast<char16_t>(y));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.empty() && b.empty()) return 0;
    // The text that still has characters left sorts after the one that ran out.
    return a.empty() ? -1 : 1;
}

}  // namespace platform
