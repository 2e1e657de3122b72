/*
 * Reads the archive's "[KELDA]" section of the host configuration and turns its key and value
 * pairs into settings, at the start and again whenever the configuration file's age changes.
 * ReadMainSection loads the pairs from the host (LoadSection), matches them to file lines for
 * error locations (LoadPairLines), handles the log file keys first and then looks up each
 * normalised key in the kRows table, whose action parses the value. The parsers read characters
 * through a small lexer: NextFileChar strips comments, quotes, tabs and joined lines, GetChar and
 * UngetChar add a one-character pushback, and ReadSet, ReadLongToken, ReadTime and ReadFloat build
 * tokens on top of them. A reload runs ResetDiagnostics, then only the diagnostic rows, then
 * ApplyDiagnostics, which publishes the sets and periods built during the pass. The file also
 * decides whether the link section asks for the link, and resolves data paths against the working
 * and current directories.
 */
#include "engine/Ini.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>

#include "engine/Pol.h"
#include "engine/Settings.h"
#include "platform/CodePage.h"
#include "platform/NumConv.h"
#include "storage/Deb.h"
#include "storage/ArcFile.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "storage/Stringex.h"
#include "storage/Xdos.h"
#include "variables/VarInput.h"

namespace kelda {

namespace {

// Shorthand for the process-wide settings that every keyword handler writes.
KeldaSettings& S() {
    return Settings();
}

// Blanks and control characters at both ends (bytes up to and including ' ').
std::string TrimCtl(std::string_view s) {
    // Bytes of 0x80 and above are compared as unsigned, so they are never trimmed; only bytes 1 to
    // 32 (and 0) are taken off the ends.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return std::string(s.substr(b, e - b));
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return platform::CompareNoCase(a, b) == 0;
}

// The longest token a parser collects, and the longest number.
constexpr size_t kTokenMax = 10239;
constexpr size_t kNumberMax = 127;

// The upper bound, in seconds, for the network periods and server timeouts below.
constexpr uint32_t kU16Max = 65535;

// Seconds to milliseconds, computed in 64 bits and saturated: 90 s gives 90000, while 3,000,000 s
// (3e9 ms) gives 2147483647 instead of wrapping.
int32_t ClampMs(int64_t seconds) {
    const int64_t ms = seconds * 1000;
    if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ms);
}

// The setting keeps the signed value; the archive file layer gets it as unsigned, with a negative
// delay stored as 0.
void SetCloseDelay(int32_t ms) {
    S().close_delay_ms.Set(ms);
    g_arc_close_delay_ms.store(ms < 0 ? 0u : static_cast<uint32_t>(ms));
}

// The input pass flushes partly filled buffers after the save period: it is
// told of every change, as the setting's only reader below the engine.
void SetSavePeriod(int32_t seconds) {
    S().save_period.Set(seconds);
    InputPass().savePeriod.store(seconds);
}

// An empty string becomes "/", so a resolved empty path still ends in a separator.
std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
}

// Backslashes become forward slashes so that later searches for '/' work on paths written either
// way.
std::string Slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

// On any error from the filesystem the path is returned unchanged rather than failing.
std::string FullPath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

}  // namespace

// ---- construction and errors ----------------------------------------------------

Ini::Ini() {
    // The section buffer always exists with its guard after the capacity.
    section_buffer_.reset(new char[4]);
    std::memcpy(section_buffer_.get(), "SECT", 4);
}

Ini::~Ini() = default;

// Appends " [key = value]" of the current pair when asked, then the location text of where_ (empty
// when the line is not known), counts the error and posts it at error level.
void Ini::Report(std::u16string text, bool with_pair) {
    if (with_pair) text += platform::FormatW(u" [%s = %s]", key_, value_);
    text += platform::Utf8ToUtf16(where_);
    ++error_count_;
    PostMessage(kLevelError1, platform::Utf16ToUtf8(text));
}

namespace {

// The host's configuration file (empty when it names none).
std::string HostConfigFile() {
    const BRCALL_SERVICE* host = HostService();
    // A missing host service or a host without the file-name function yields an empty name, which
    // callers treat as "no file known".
    if (host == nullptr || host->ConfigFileName == nullptr) return std::string();
    const char* name = host->ConfigFileName();
    return name != nullptr ? std::string(name) : std::string();
}

}  // namespace

// Gives " (file, line N)" only when both a file name and a positive line are known, so Report adds
// nothing otherwise.
std::string Ini::Where(const std::string& file, int32_t line) {
    if (file.empty() || line <= 0) return std::string();
    return platform::FormatA(" (%s, line %d)", file, line);
}

// Returns whether the section header was seen; it also returns true when no file is named or it
// cannot be opened, so the caller's "no section" warning is only given when the file was read.
bool Ini::LoadPairLines(const std::string& section) {
    // The host hands every non-empty line of the section on as one pair, in
    // file order: the pairs' lines are found by reading the file the same way.
    pair_lines_.clear();
    const std::string name = HostConfigFile();
    if (name.empty()) return true;
    std::ifstream in(name, std::ios::binary);
    if (!in) return true;  // nothing known of it
    std::string line;
    int32_t number = 0;
    bool inside = false, found = false;
    std::vector<int32_t> lines;
    while (std::getline(in, line)) {
        ++number;
        // The three bytes compared here are dropped from the first line only, so that a header on
        // that line still starts with '['.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (line.find('\0') != std::string::npos) continue;  // the host leaves it out
        const std::string t = TrimCtl(line);
        if (t.empty()) continue;
        if (t.front() == '[') {
            // Any header after the wanted section ends the scan, so only the first occurrence of
            // the section is counted.
            if (found) break;
            const size_t close = t.find(']');
            const std::string head =
                TrimCtl(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // Header names are matched in upper case, so "[kelda]" and "[KELDA]" are the same
            // section.
            inside = platform::UpperCaseUtf8(head) == platform::UpperCaseUtf8(section);
            found = inside;
            continue;
        }
        if (inside) lines.push_back(number);
    }
    // Line numbers are kept only when there is one non-empty line per pair the host gave;
    // otherwise pair_lines_ stays empty and no error gets a location.
    if (lines.size() == keys_.size()) pair_lines_ = std::move(lines);
    return found;
}

void Ini::IniErrLNText(std::string_view text) {
    Report(platform::Utf8ToUtf16(text), true);
}

// Forwards without the " [key = value]" suffix, unlike IniErrLN below.
void Ini::IniErr(int message, std::u16string_view argument) {
    IniErrF(message, argument);
}

// Formats the message text with its argument and reports it with the current pair and location
// attached.
void Ini::IniErrLN(int message, std::u16string_view argument) {
    Report(platform::FormatW(texts::MsgW(message), argument), true);
}

// ---- current pair, character source and lexer -----------------------------------

void Ini::SetCurrent(std::string key, std::string value) {
    key_ = std::move(key);
    value_ = std::move(value);
    value_index_ = 0;
    pushed_ = 0;
    // Every value is read from its first character with a fresh lexer: what
    // an earlier value left (a held character, an open quote, the end) must
    // not leak into this one.
    held_ = 0;
    held_plain_ = false;
    quote_ = false;
    ended_ = false;
    end_newline_ = false;
    end_value_ = 0;
    reset_ = false;
    // Moving line_ off 0 keeps NextFileChar from inserting the empty first line that a file gets
    // before a value's characters.
    if (line_ == 0) line_ = 1;
}

std::string Ini::OpenSource(const std::string& name) {
    // Three sources: in database mode the name is kept as given; outside any keyword value the
    // name is expanded and line_ is set to 0 so that reading begins with a fresh lexer and an
    // empty line; inside a keyword value there is no file, and the lexer is reset to read the
    // value.
    if (database_mode_ != 0) {
        source_name_ = name;
        reset_ = true;
        line_ = 1;
    } else if (keyword_depth_ < 1) {
        source_name_ = XExpandUNCFileName(name);
        line_ = 0;
    } else {
        source_name_.clear();
        reset_ = true;
        line_ = 1;
    }
    pushed_ = 0;
    return source_name_;
}

// In keyword or database mode characters come from value_, and its end and any zero byte read as
// an endless run of '\n', so only a file reader (or a Ctrl-Z byte) can make NextFileChar reach its
// end.
int32_t Ini::ReadSourceChar() {
    if (keyword_depth_ > 0 || database_mode_ != 0) {
        // The end of a value (an empty one included) reads as an endless run
        // of line ends.
        if (value_index_ >= value_.size()) return '\n';
        const unsigned char c = static_cast<unsigned char>(value_[value_index_]);
        if (c == 0) return '\n';
        ++value_index_;
        return c;
    }
    // Without a file reader the source gives 0, which NextFileChar takes as the end of input.
    if (!file_reader_) return 0;
    return file_reader_();
}

// Lexer between the character source and GetChar: a comment from '#' or ';' runs to the line end
// and yields just '\n'; '"' toggles a quoted run whose characters (comment signs, tabs, CRs
// included) pass unchanged; outside quotes tabs become blanks, CRs are dropped, and a '\' directly
// before a line end joins the lines. held_ is a one-character lookahead used for comment signs and
// '\'; held_plain_ marks a held character that must be returned as it is.
int32_t Ini::NextFileChar() {
    if (reset_ || line_ == 0) {
        reset_ = false;
        pushed_ = 0;
        held_ = 0;
        held_plain_ = false;
        ended_ = false;
        end_newline_ = false;
        end_value_ = 0;
        quote_ = false;
    }
    if (line_ == 0) {
        line_ = 1;
        return '\n';  // every file starts with an empty line
    }
    // After the end, one '\n' is given (if not already given) and then the end value on every
    // later call, so parsers always see a line end before the end.
    if (ended_) {
        if (!end_newline_) {
            end_newline_ = true;
            return '\n';
        }
        return end_value_;
    }
    auto comment_start = [](int32_t c) { return c == '#' || c == ';'; };
    // A held ordinary character is released first; a held comment sign or '\' is not, because the
    // next source character decides what it means.
    if (held_ != 0 && (held_plain_ || (!comment_start(held_) && held_ != '\\'))) {
        const int32_t c = held_;
        held_ = 0;
        held_plain_ = false;
        return c;
    }
    for (;;) {
        int32_t c = ReadSourceChar();
        if (c == 26) c = 0;  // Ctrl-Z ends a text file
        // At the end a pending held ordinary character is still returned, with the closing '\n'
        // given on the next call; a held '\', comment sign or nothing turns directly into the
        // closing '\n'.
        if (c < 1) {
            ended_ = true;
            end_value_ = c;
            const int32_t h = held_;
            held_ = 0;
            held_plain_ = false;
            if (h == 0 || h == '\\' || comment_start(h)) {
                end_newline_ = true;
                return '\n';
            }
            return h;  // the line end follows on the next call
        }
        if (c == '\n') ++line_;
        if (comment_start(held_) && !held_plain_) {
            // A comment runs to the line end, which ends it.
            if (c != '\n') continue;
            held_ = 0;
            quote_ = false;
            return '\n';
        }
        // The quote itself is never passed on; a '\n' closes an open quote in the line below, so a
        // quote never spans lines.
        if (c == '"') {
            quote_ = !quote_;
            continue;
        }
        if (c == '\n') quote_ = false;
        // Inside quotes a held character is released and the new one is held as plain, keeping the
        // order of characters.
        if (quote_) {
            if (held_ != 0) {
                const int32_t h = held_;
                held_ = c;
                held_plain_ = true;
                return h;
            }
            return c;
        }
        // The tab becomes a blank before the hold logic, and CR is removed, so CR LF line ends
        // read as '\n'.
        if (c == '\t') c = ' ';
        if (c == 13) continue;
        if (c == '\n' && held_ == '\\') {
            held_ = 0;  // a '\' before the line end joins the lines
            continue;
        }
        // A character arriving while another is held swaps with it; the new one is plain unless it
        // is itself a comment sign or '\', so "\\#x" gives '\' and then starts a comment.
        if (held_ != 0) {
            const int32_t h = held_;
            held_ = c;
            held_plain_ = !(comment_start(c) || c == '\\');
            return h;
        }
        // A comment sign or '\' is held back until the following character shows whether it starts
        // a comment or joins lines.
        if (comment_start(c) || c == '\\') {
            held_ = c;
            held_plain_ = false;
            continue;
        }
        return c;
    }
}

// ---- value parsers ---------------------------------------------------------------

int32_t Ini::GetChar() {
    // One character of pushback: a pushed 0 counts as nothing pushed, which is harmless since the
    // lexer repeats its end value.
    if (pushed_ != 0) {
        const int32_t c = pushed_;
        pushed_ = 0;
        return c;
    }
    return NextFileChar();
}

// Only one level: a second UngetChar before a GetChar replaces the first character, which is
// returned to the caller.
int32_t Ini::UngetChar(int32_t c) {
    const int32_t previous = pushed_;
    pushed_ = c;
    return previous;
}

// Collects up to n characters into token_ while they are on the current line: a null set accepts
// any, a set accepts its listed characters, and a leading '^' accepts all but the listed ones. The
// first refused character is pushed back, so the next read starts on it.
size_t Ini::ReadSet(const char* set, size_t n) {
    token_.clear();
    const bool negate = set != nullptr && set[0] == '^';
    const char* chars = negate ? set + 1 : set;
    while (token_.size() < n) {
        const int32_t c = GetChar();
        bool accept = c >= 1 && c != '\n';
        if (accept && set != nullptr) {
            // Only byte values can be looked up with strchr; anything from 256 up counts as not
            // listed.
            const bool listed = c < 256 && std::strchr(chars, c) != nullptr;
            accept = negate ? !listed : listed;
        }
        if (!accept) {
            UngetChar(c);
            break;
        }
        token_.push_back(static_cast<char>(c));
    }
    return token_.size();
}

// Reads an optional sign and up to kNumberMax digits; returns -1 without a digit, with token_
// holding the sign alone if one was read. On success token_ holds the sign and digits as written,
// for error messages.
int32_t Ini::ReadLongToken(int64_t* value, bool* overflow) {
    *value = 0;
    *overflow = false;
    const int32_t c = GetChar();
    bool negative = false;
    std::string sign;
    if (c == '+' || c == '-') {
        negative = c == '-';
        sign.assign(1, static_cast<char>(c));
        if (ReadSet("0123456789", kNumberMax) == 0) {
            UngetChar(c);
            token_ = sign;
            return -1;
        }
    } else {
        UngetChar(c);
        if (ReadSet("0123456789", kNumberMax) == 0) return -1;
    }
    int64_t v = 0;
    for (char d : token_) {
        v = v * 10 + (d - '0');
        // Checking after every digit keeps v below 2^40 * 10 + 9, far inside 64 bits, even for 127
        // digits; the capped value is still outside 32 bits for the callers' range checks.
        if (v > (int64_t{1} << 40)) {
            // Far beyond 32 bits; stop before 64 bits overflow.
            *overflow = true;
            v = int64_t{1} << 40;
            break;
        }
    }
    token_ = sign + token_;
    *value = negative ? -v : v;
    return 0;
}

// Returns -1 only when no number is there; any size is accepted and saturated to 32 bits, leaving
// the 16-bit range to the caller.
int32_t Ini::ReadShort(int32_t* value) {
    int64_t v = 0;
    bool overflow = false;
    if (ReadLongToken(&v, &overflow) != 0) {
        *value = 0;
        return -1;
    }
    // Handed on in full; clamped so that GetInt sees it outside 16 bits.
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    *value = static_cast<int32_t>(v);
    return 0;
}

// Unlike ReadShort, a number outside 32 bits (or beyond the 2^40 cap) is refused with -1 and a
// value of 0.
int32_t Ini::ReadLong(int32_t* value) {
    int64_t v = 0;
    bool overflow = false;
    if (ReadLongToken(&v, &overflow) != 0 || overflow || v > std::numeric_limits<int32_t>::max() ||
        v < std::numeric_limits<int32_t>::min()) {
        *value = 0;
        return -1;
    }
    *value = static_cast<int32_t>(v);
    return 0;
}

namespace {

// Optional sign, digits with an optional point (a digit on at least one
// side), an optional exponent 'E' or 'D' with an optional sign and digits.
bool IsFloatText(std::string_view t) {
    // "1.", ".5", "-1.5D-2" and "2E3" pass; ".", "E3", "1E" and "1.5x" fail, since the whole text
    // must match.
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t mantissa = digits();
    if (i < t.size() && t[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E' || t[i] == 'd' || t[i] == 'D')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == t.size();
}

}  // namespace

// Reads up to a comma or the line end and accepts it only if the whole token is float text;
// returns -1 with 0.0 otherwise.
int32_t Ini::ReadFloat(float* value) {
    *value = 0.0f;
    ReadSet("^,", kNumberMax);
    if (!IsFloatText(token_)) return -1;
    // A 'D' exponent is a power of ten as an 'E' one; no locale is consulted.
    std::string text = token_;
    for (char& c : text) {
        if (c == 'd' || c == 'D') c = 'e';
    }
    const char* first = text.c_str();
    if (*first == '+') ++first;  // from_chars takes no plus sign
    double d = 0.0;
    // from_chars parses in the C locale whatever the process locale, so '.' is always the decimal
    // point; the whole text must be consumed.
    const auto r = std::from_chars(first, text.c_str() + text.size(), d);
    if (r.ec != std::errc() || r.ptr != text.c_str() + text.size()) return -1;
    *value = platform::DoubleToFloat(d);
    return 0;
}

// Sums numbers that each have an optional unit letter (d, h or g, m, s, any case; none means
// seconds): "1h30m" gives 3600 + 1800 = 5400 and "90" gives 90. A character that is neither a
// digit nor a sign ends the list, so "1h 30m" gives 3600 and leaves " 30m" unread. Returns -1 when
// not even one number was read, or when a number or the running sum leaves 32 bits.
int32_t Ini::ReadTime(int32_t* seconds) {
    int64_t sum = 0;
    int32_t result = -1;
    for (;;) {
        int64_t v = 0;
        bool overflow = false;
        if (ReadLongToken(&v, &overflow) != 0) break;
        if (overflow || v > std::numeric_limits<int32_t>::max() ||
            v < std::numeric_limits<int32_t>::min()) {
            *seconds = 0;
            return -1;
        }
        result = 0;
        const int32_t c = GetChar();
        const int32_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        int64_t unit = 1;
        switch (lower) {
            case 'd': unit = 86400; break;
            case 'g':
            case 'h': unit = 3600; break;
            case 'm': unit = 60; break;
            case 's': unit = 1; break;
            // The character after the number is not a unit: it is pushed back so the caller or the
            // next number sees it.
            default: UngetChar(c); break;
        }
        sum += v * unit;
        if (sum > std::numeric_limits<int32_t>::max() || sum < std::numeric_limits<int32_t>::min()) {
            // A duration beyond 32 bits is not a duration.
            *seconds = 0;
            return -1;
        }
    }
    *seconds = static_cast<int32_t>(sum);
    return result;
}

// Checks that a whole text is one duration, without disturbing the value being parsed: every lexer
// field is saved, the text is lent as the value, and everything is restored afterwards. "2m30"
// gives 150; "2 m" fails because the blank is left after the duration.
bool Ini::DurationOf(const std::string& text, int32_t* seconds) {
    // The value parsers read the current value: lend them this text.
    std::string saved_value = std::move(value_);
    const size_t saved_index = value_index_;
    const int32_t saved_pushed = pushed_;
    const std::string saved_token = token_;
    const int32_t saved_held = held_;
    const bool saved_plain = held_plain_, saved_quote = quote_, saved_ended = ended_,
               saved_end_newline = end_newline_, saved_reset = reset_;
    const int32_t saved_end_value = end_value_;
    value_ = TrimCtl(text);
    value_index_ = 0;
    pushed_ = 0;
    held_ = 0;
    held_plain_ = quote_ = ended_ = end_newline_ = reset_ = false;
    end_value_ = 0;
    // Raising keyword_depth_ makes ReadSourceChar read the lent value_ instead of a file.
    ++keyword_depth_;
    int32_t s = 0;
    bool ok = !value_.empty() && ReadTime(&s) == 0;
    if (ok) {
        // Anything left but the end or a line end makes the text more than a duration.
        const int32_t c = GetChar();
        ok = c < 1 || c == '\n';
    }
    --keyword_depth_;
    value_ = std::move(saved_value);
    value_index_ = saved_index;
    pushed_ = saved_pushed;
    token_ = saved_token;
    held_ = saved_held;
    held_plain_ = saved_plain;
    quote_ = saved_quote;
    ended_ = saved_ended;
    end_newline_ = saved_end_newline;
    reset_ = saved_reset;
    end_value_ = saved_end_value;
    // On failure *seconds is left untouched.
    if (ok) *seconds = s;
    return ok;
}

// Keyword values arrive without '=', so only a file-read line must have it; a missing '=' is
// reported with the current token and the character is pushed back.
bool Ini::ExpectEqual() {
    if (keyword_depth_ > 0) return true;  // keyword values come without '='
    const int32_t c = GetChar();
    if (c == '=') return true;
    UngetChar(c);
    IniErrLN(19, token_);
    return false;
}

// Consumes a comma if the next character is one; otherwise pushes the character back and returns
// false.
bool Ini::SkipComma() {
    const int32_t c = GetChar();
    if (c == ',') return true;
    UngetChar(c);
    return false;
}

// The whole rest of the line must equal one of the three yes or three no words, ignoring case; any
// other word is reported and kept is returned, which callers pass as -1 to detect a refusal.
int32_t Ini::GetYesNo(int32_t kept) {
    if (!ExpectEqual()) return kept;
    ReadSet(nullptr, kTokenMax);
    for (const char* yes : {"Tak", "Yes", "1"}) {
        if (EqualNoCase(token_, yes)) return 1;
    }
    for (const char* no : {"Nie", "No", "0"}) {
        if (EqualNoCase(token_, no)) return 0;
    }
    IniErrLN(21, token_);
    return kept;
}

// Both a missing number and one outside min..max are reported and leave kept; the range error
// names the bounds.
int16_t Ini::GetInt(int16_t kept, int16_t min, int16_t max) {
    if (!ExpectEqual()) return kept;
    int32_t v = 0;
    if (ReadShort(&v) != 0) {
        IniErrLN(22);
        return kept;
    }
    if (v < min || v > max) {
        IniErrLN(23, static_cast<int32_t>(min), static_cast<int32_t>(max));
        return kept;
    }
    return static_cast<int16_t>(v);
}

// The duration in seconds, or kept when '=' or the duration is missing.
int32_t Ini::GetTime(int32_t kept) {
    int32_t seconds = 0;
    return TimeValue(&seconds) ? seconds : kept;
}

bool Ini::TimeValue(int32_t* seconds) {
    if (!ExpectEqual()) return false;
    int32_t read = 0;
    if (ReadTime(&read) != 0) {
        IniErrLN(25);
        return false;
    }
    *seconds = read;
    return true;
}

// Takes the rest of the line, trims it, and consumes the line end so the next read starts on the
// next line.
std::string Ini::GetLine() {
    ReadSet(nullptr, kTokenMax);
    std::string line = TrimCtl(token_);
    GetChar();  // the line end
    return line;
}

void Ini::GetVersion() {
    if (!ExpectEqual()) return;
    float v = 0.0f;
    if (ReadFloat(&v) != 0 || !(v >= 1.0f && v <= 127.0f)) {
        IniErrLN(2);
        return;
    }
    // Adding 0.005 absorbs float error: 6.12 gives major 6 and a fraction of about 11.9999,
    // floored to 12 after the nudge, so the stored version is (6 << 8) | 12 = 0x060C.
    const int major = static_cast<int>(std::floor(v + 0.005f));
    const float fraction = (v - static_cast<float>(major)) * 100.0f;
    const int minor = static_cast<int>(std::floor(fraction + 0.005f)) & 0xFF;
    S().config_version.Set(static_cast<uint16_t>((major << 8) | minor));
}

// Takes the text before the first separator, trimmed, and removes it with the separator from *s;
// the last field takes the rest and empties *s, and an empty *s gives an empty field.
std::string Ini::NextField(std::string* s, std::string_view separator) {
    if (s->empty()) return std::string();
    const size_t p = s->find(separator);
    if (p == std::string::npos) {
        std::string field = TrimCtl(*s);
        s->clear();
        return field;
    }
    std::string field = TrimCtl(std::string_view(*s).substr(0, p));
    s->erase(0, p + separator.size());
    return field;
}

// Unlike TrimCtl, only the ASCII blank and the characters from tab to carriage return are trimmed,
// leaving other control bytes in place.
std::string_view Ini::TrimBlanks(std::string_view text) {
    auto white = [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u >= 1 && u < 128 && (u == ' ' || (u >= '\t' && u <= '\r'));
    };
    size_t b = 0, e = text.size();
    while (b < e && white(text[b]))
        ++b;
    while (e > b && white(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// Drops every '_' and blank anywhere in the key, so "Save_Period" and "Save Period" both become
// "SavePeriod"; case is left for IsKeyword to ignore.
std::string Ini::NormalizeKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c != '_' && c != ' ') out.push_back(c);
    }
    return out;
}

bool Ini::IsKeyword(std::string_view normalised_key, std::string_view keyword) {
    return EqualNoCase(normalised_key, keyword);
}

// ---- sections -------------------------------------------------------------------

void Ini::LoadSection(const std::string& name) {
    // Uses the host's whole-section call when it has one and otherwise enumerates entries one by
    // one; without either, or without a host, keys_ and values_ keep what they held.
    const BRCALL_SERVICE* host = HostService();
    if (host == nullptr) return;
    if (host->GetSection == nullptr) {
        if (host->EnumSection == nullptr) return;
        // Entry by entry.
        keys_.clear();
        values_.clear();
        // The enumeration is told to start over on the first call only; a zero result ends it and
        // entries with a null key or value are skipped.
        int32_t first = 1;
        for (;;) {
            const char* value = nullptr;
            const char* key = nullptr;
            const int32_t more = host->EnumSection(first, &value, &key, name.c_str());
            first = 0;
            if (more == 0) break;
            if (key == nullptr || value == nullptr) continue;
            keys_.push_back(platform::Utf8ToUtf16(TrimCtl(key)));
            values_.push_back(platform::Utf8ToUtf16(TrimCtl(value)));
        }
        return;
    }

    // The whole section at once, with a capacity negotiation.
    const int32_t c0 = section_capacity_;
    int32_t capacity = c0;
    int32_t ok = host->GetSection(&capacity, section_buffer_.get(), name.c_str());
    if (ok == 0) {
        if (capacity > c0) {
            std::unique_ptr<char[]> bigger(new (std::nothrow) char[static_cast<size_t>(capacity) + 4]);
            if (!bigger) return;
            std::memcpy(bigger.get() + capacity, "SECT", 4);
            section_buffer_ = std::move(bigger);
            section_capacity_ = capacity;
        }
        capacity = section_capacity_;
        ok = host->GetSection(&capacity, section_buffer_.get(), name.c_str());
    }
    // A host that claims more than the buffer holds did not write into it as
    // asked: nothing it wrote is trusted.
    if (ok == 0 || capacity > section_capacity_) return;
    char* buffer = section_buffer_.get();
    const int32_t cap = section_capacity_;
    // A guard overwritten by the host means it wrote past the capacity: this is logged, the guard
    // is restored and the section is not used, so the earlier keys_ and values_ remain.
    if (std::memcmp(buffer + cap, "SECT", 4) != 0) {
        WriteLog(kLevelStack,
                 platform::FormatA("! Load %s section size = %d. Buffer too short!", name, cap));
        std::memcpy(buffer + cap, "SECT", 4);
        return;
    }
    WriteLog(kLevelStack, platform::FormatA("=== Load %s section size = %d", name, cap));

    keys_.clear();
    values_.clear();
    // Pairs of key and value (possibly empty), ended by an empty key; never
    // beyond the capacity, whatever the host wrote.
    size_t pos = 0;
    const size_t end = static_cast<size_t>(cap);
    auto take = [&](std::string* out) {
        const void* nul = std::memchr(buffer + pos, 0, end - pos);
        if (nul == nullptr) return false;
        const size_t len = static_cast<size_t>(static_cast<const char*>(nul) - (buffer + pos));
        out->assign(buffer + pos, len);
        pos += len + 1;
        return true;
    };
    // For example "A\0" "1\0" "B\0" "\0" gives the pairs A = 1 and B = "", and the empty key after
    // them ends the walk.
    while (pos < end && buffer[pos] != 0) {
        std::string key, value;
        if (!take(&key)) break;
        // A key that ends exactly at the capacity gets an empty value rather than ending the walk.
        if (pos < end && !take(&value)) break;
        keys_.push_back(platform::Utf8ToUtf16(TrimCtl(key)));
        values_.push_back(platform::Utf8ToUtf16(TrimCtl(value)));
    }
}

// Puts every diagnostic setting back to its default before a pass, so a line removed from the file
// loses its effect at the next reload.
void Ini::ResetDiagnostics() {
    input_trace_building_.Clear();
    debug_building_.Clear();
    KeldaSettings& s = S();
    for (Setting<uint8_t>* f :
         {&s.call0, &s.bad_ret, &s.bad_sp, &s.ret_breakpoint_exception, &s.stack_overflow,
          &s.do_math_error, &s.do_exception, &s.do_access_violation, &s.do_terminate,
          &s.call_br_terminate_exception, &s.do_deza_exception, &s.do_watchdog, &s.do_deadlock,
          &s.do_endless_loop, &s.tarnok, &s.rw_err, &s.online_test, &s.net_diag, &s.net_debug,
          &s.utc_diag, &s.api_diag, &s.api_debug, &s.chan_diag, &s.delayed_api_diag, &s.merge_diag,
          &s.hist_diag, &s.ext_hist_diag, &s.debug_srv_send_data_speed,
          &s.debug_cli_send_data_speed, &s.debug_srv_read_performance, &s.memory_log,
          &s.performance, &s.disk_performance, &s.loop_test, &s.deza_diag, &s.net_deza_diag,
          &s.net_deza_perf}) {
        f->Set(0);
    }
    s.call_addr.Set(0);
    s.alloc_error_simulation.Set(0);
    s.deza_diag_level.Set(0);
    // 60000 ms, a close delay of one minute.
    SetCloseDelay(60000);
    s.write_backlog_mb.Set(kWriteBacklogMbDefault);
    SetSavePeriod(60);
    // Marked as not given, so that ReadMainSection can derive them from the save period after the
    // pass.
    s.raw_flush_period_ms.Set(kPeriodNotGiven);
    s.deza_flush_period_ms.Set(kPeriodNotGiven);
    s.find_server_repeat_period.Set(10);
    s.server_profile_wait.Set(2);
    s.server_profile_max.Set(10);
    s.server_profile_repeat.Set(1);
    s.server_answer_timeout.Set(0);
    flush_mode_ = kFlushStandard;
    SetFlushMode(kFlushStandard);
}

void Ini::ApplyDiagnostics() {
    // The sets were built aside during the pass; readers see them change in
    // one step.
    InputTraceNames().Replace(input_trace_building_);
    DebugNames().Replace(debug_building_);
    // The test switches are handed on as two flags: set when their settings are non-zero.
    SetTestSwitches(S().tarnok.Get() != 0, S().rw_err.Get() != 0);
    // The file flush periods reach the file layer (the save period reaches
    // the input path through SetSavePeriod, whenever it is set).
    SetFileFlushPeriods(S().raw_flush_period_ms.Get(), S().deza_flush_period_ms.Get());
    if (sink_ != nullptr) {
        sink_->ApplyDiagnostics(S().debug_srv_send_data_speed.Get() != 0,
                                S().debug_cli_send_data_speed.Get() != 0);
    }
}

namespace {

// The configuration file's age, or 0.0 when the host names no file.
double ConfigFileAge() {
    const BRCALL_SERVICE* host = HostService();
    if (host == nullptr || host->ConfigFileName == nullptr) return 0.0;
    const char* name = host->ConfigFileName();
    if (name == nullptr || *name == 0) return 0.0;
    return XFileAge(name);
}

}  // namespace

// A reload happens only when the age differs from the one recorded by the last ReadMainSection; it
// reads the diagnostic rows alone (start 0) and publishes them afterwards.
void Ini::CheckReload() {
    const double age = ConfigFileAge();
    if (age == config_time_) return;
    ResetDiagnostics();
    ReadMainSection(0);
    ApplyDiagnostics();
}

// Reads the section in two passes over the same pairs: first the log file keys, then every key
// through HandleMainKey. Returns 1 without reading when the host version is 0, otherwise 0;
// config_time_ is recorded first, so CheckReload compares against this read.
int16_t Ini::ReadMainSection(int start) {
    config_time_ = ConfigFileAge();
    if (HostVersion() == 0) return 1;
    IniErrScope errors(this);
    RaiseKeywordMode();
    SetWorkingDirectory();
    LoadSection("KELDA");

    const std::string file = HostConfigFile();
    if (!LoadPairLines("KELDA") && start != 0 && keys_.empty()) {
        // The start goes on as ever; this says why nothing will be archived.
        PostMessage(kLevelWarning,
                    platform::FormatA("No [KELDA] archive section found in %s", file));
    }
    // Pair index i matches pair_lines_[i] only because LoadPairLines keeps the lines when their
    // count equals the number of keys.
    auto where = [&](size_t i) {
        return i < pair_lines_.size() ? Where(file, pair_lines_[i]) : std::string();
    };

    // The log file first, so that everything after it is logged there.
    for (size_t i = 0; i < keys_.size(); ++i) {
        std::string key = platform::Utf16ToUtf8(keys_[i]);
        const std::string normalised = NormalizeKey(FoldPolish(key));
        if (IsKeyword(normalised, "LogFile") || IsKeyword(normalised, "PlikLogu")) {
            SetCurrent(std::move(key), platform::Utf16ToUtf8(values_[i]));
            where_ = where(i);
            LogFile();
        }
    }

    for (size_t i = 0; i < keys_.size(); ++i) {
        SetCurrent(platform::Utf16ToUtf8(keys_[i]), platform::Utf16ToUtf8(values_[i]));
        const std::string normalised = NormalizeKey(FoldPolish(key_));
        // Keys whose normalised form is empty or starts with '#' or ';' are commented-out lines
        // that the host handed on as pairs; they are skipped silently.
        if (normalised.empty() || normalised[0] == '#' || normalised[0] == ';') continue;
        where_ = where(i);
        HandleMainKey(normalised, start);
    }
    where_.clear();
    LowerKeywordMode();

    KeldaSettings& s = S();
    // Defaults after the pass: the raw flush period follows the save period (SavePeriod = 2m gives
    // 120000 ms), and the other flush period becomes 0.
    if (s.raw_flush_period_ms.Get() == kPeriodNotGiven) {
        s.raw_flush_period_ms.Set(ClampMs(s.save_period.Get()));
    }
    if (s.deza_flush_period_ms.Get() == kPeriodNotGiven) s.deza_flush_period_ms.Set(0);
    return 0;
}

// ---- the keyword table -------------------------------------------------------------

namespace {

using Action = void (*)(Ini&);

// One keyword: up to four names (unused ones null), whether it belongs to the reload set, the
// handler, and the version and host limits checked before the handler runs.
struct Row {
    std::array<const char*, 4> names;
    bool diagnostic;  // read at every reload as well
    Action action;
    uint16_t obsolete = 0;    // obsolete since this version (0: current)
    bool check_only = false;  // an obsolete row without action
    uint16_t min_host = 0;    // the row exists only from this host version on
};

// Packs a version as major in the high byte and minor in the low one: V(6, 12) is 0x060C, the same
// encoding as the stored configuration version.
constexpr uint16_t V(int major, int minor) {
    return static_cast<uint16_t>((major << 8) | minor);
}

// A yes/no switch; the lambda is made once per switch. A refused value
// leaves the switch as it was, as every refused line of the section does.
#define KELDA_YESNO(field) \
    [](Ini& ini) { S().field.Set(static_cast<uint8_t>(ini.GetYesNo(S().field.Get()))); }
#define KELDA_YESNO16(field) \
    [](Ini& ini) { S().field.Set(static_cast<uint16_t>(ini.GetYesNo(S().field.Get()))); }

// A per-thread-kind priority in -2..2; a refused value leaves the level as it was.
void Priority(Ini& ini, int level) {
    auto& setting = S().priority_levels[static_cast<size_t>(level)];
    setting.Set(ini.GetInt(setting.Get(), -2, 2));
}

// A number 0..3 sets that bit in the word (2 sets 4), adding to bits set by earlier lines; a
// refused value (kept as -1) changes nothing.
void Breakpoint(Ini& ini, Setting<uint8_t>& words, const char* what) {
    const int16_t n = ini.GetInt(-1, 0, 3);
    if (n < 0) return;
    words.Set(static_cast<uint8_t>(words.Get() | (1u << n)));
    // Hardware breakpoints are a Windows facility: the word is only marked.
    LogMessage(kLevelNote, "%s %d: debug word marked; no hardware breakpoint on this platform",
               what, static_cast<int32_t>(n));
}

// All rows with diagnostic = true must come before the others: FindRow stops at the first
// start-only row during a reload, so a diagnostic row placed later would be ignored at reloads.
const Row kRows[] = {
    // Diagnostic part: read at the start and at every reload.
    {{"Version", "Wersja"}, true, [](Ini& ini) { ini.GetVersion(); }},
    {{"Debug"}, true, [](Ini& ini) { ini.TraceName(false); }},
    {{"InputTrace"}, true, [](Ini& ini) { ini.TraceName(true); }},
    {{"RefreshDelay"}, true,
     [](Ini& ini) { S().refresh_delay_ms.Set(ini.GetInt(S().refresh_delay_ms.Get(), 0, 999)); }},
    {{"ClientDataRefreshRate", "CyklAktualizacjiDanychKlienta"}, true,
     [](Ini& ini) { ini.ClientDataRefreshRate(); }},
    {{"HistPeriod", "HistOkres"}, true, [](Ini& ini) { ini.HistPeriod(); }},
    {{"FindServerRepeatPeriod", "PowtarzanieSzukaniaSerwerow"}, true,
     [](Ini& ini) { ini.FindServerRepeatPeriod(); }},
    {{"ServerProfileTimeOut", "CzasNaServerProfile"}, true,
     [](Ini& ini) { ini.ServerProfileTimeOut(); }},
    {{"ServerAnswerTimeOut", "CzasNaOdpowiedzSerwera"}, true,
     [](Ini& ini) { ini.ServerAnswerTimeOut(); }},
    {{"SavePeriod", "OkresZrzutu", "DataSavePeriod", "OkresZrzutuBuforow"}, true,
     [](Ini& ini) { ini.SavePeriod(0); }},
    {{"RawFlushPeriod"}, true, [](Ini& ini) { ini.SavePeriod(1); }},
    {{"DezaFlushPeriod"}, true, [](Ini& ini) { ini.SavePeriod(2); }},
    {{"Flush"}, true, [](Ini& ini) { ini.FlushMode(); }},
    {{"CloseDelay"}, true,
     [](Ini& ini) {
         int32_t seconds = 0;
         // A duration in seconds, stored in milliseconds: 90 s becomes a 90000 ms delay.
         if (ini.TimeValue(&seconds)) SetCloseDelay(ClampMs(seconds));
     }},
    {{"WriteBacklogMB"}, true,
     [](Ini& ini) { S().write_backlog_mb.Set(ini.GetInt(S().write_backlog_mb.Get(), 0, 32767)); }},
    {{"DezaDiag"}, true, KELDA_YESNO(deza_diag)},
    {{"DezaDiagLevel"}, true,
     [](Ini& ini) { S().deza_diag_level.Set(ini.GetInt(S().deza_diag_level.Get(), 0, 32767)); }},
    {{"NetDezaDiag"}, true, KELDA_YESNO(net_deza_diag)},
    {{"NetDezaPerf"}, true, KELDA_YESNO(net_deza_perf)},
    {{"NetDiag", "DiagnostykaSieci"}, true, KELDA_YESNO(net_diag)},
    {{"NetDebug"}, true, KELDA_YESNO(net_debug)},
    {{"UTCDiag", "DiagnostykaUTC"}, true, KELDA_YESNO(utc_diag)},
    {{"APIDiag", "DiagnostykaAPI"}, true, KELDA_YESNO(api_diag)},
    {{"APIDebug"}, true, KELDA_YESNO(api_debug)},
    {{"ChanDiag"}, true, KELDA_YESNO(chan_diag)},
    {{"DelayedAPIDiag"}, true, KELDA_YESNO(delayed_api_diag)},
    {{"MergeDiag", "UpdDiag"}, true, KELDA_YESNO(merge_diag)},
    {{"HistDiag"}, true, KELDA_YESNO(hist_diag)},
    {{"ExtHistDiag"}, true,
     [](Ini& ini) {
         // Yes also turns on the plain history diagnostics; no turns off only this switch.
         const int32_t on = ini.GetYesNo(-1);
         if (on < 0) return;
         S().ext_hist_diag.Set(static_cast<uint8_t>(on));
         if (on) S().hist_diag.Set(1);
     }},
    {{"DebugSrvSendDataSpeed"}, true, KELDA_YESNO(debug_srv_send_data_speed)},
    {{"DebugCliSendDataSpeed"}, true, KELDA_YESNO(debug_cli_send_data_speed)},
    {{"DebugSrvReadPerformance"}, true, KELDA_YESNO(debug_srv_read_performance)},
    {{"MemoryLog", "LogPamieci"}, true, KELDA_YESNO(memory_log)},
    {{"Performance", "TestWydajnosci"}, true, KELDA_YESNO(performance)},
    {{"DiskPerformance"}, true, KELDA_YESNO(disk_performance)},
    {{"LoopTest", "TestPetli"}, true,
     [](Ini& ini) {
         // One switch sets both the loop test and the performance setting to the same value.
         const int32_t on = ini.GetYesNo(-1);
         if (on < 0) return;
         S().loop_test.Set(static_cast<uint8_t>(on));
         S().performance.Set(static_cast<uint8_t>(on));
     }},
    {{"ExeTimeLimit"}, true, nullptr, V(8, 2), true},
    // Fault-injection switches: stored; the faults are not made.
    {{"Call0"}, true, KELDA_YESNO(call0)},
    {{"CallAddrMB"}, true,
     [](Ini& ini) {
         // Megabytes turned into bytes by the shift: 3 gives 3 << 20 = 3145728; a refused value
         // stores nothing.
         const int16_t mb = ini.GetInt(-1, 0, 2047);
         if (mb >= 0) S().call_addr.Set(static_cast<uint32_t>(mb) << 20);
     }},
    {{"BadRet"}, true, KELDA_YESNO(bad_ret)},
    {{"RetBreakpointException"}, true, KELDA_YESNO(ret_breakpoint_exception)},
    {{"BadSP"}, true, KELDA_YESNO(bad_sp)},
    {{"StackOverflow"}, true, KELDA_YESNO(stack_overflow)},
    {{"DoMathError"}, true, KELDA_YESNO(do_math_error)},
    {{"DoException"}, true, KELDA_YESNO(do_exception)},
    {{"DoAccessViolation"}, true, KELDA_YESNO(do_access_violation)},
    {{"DoTerminate"}, true, KELDA_YESNO(do_terminate)},
    {{"CallBRTerminateException"}, true, KELDA_YESNO(call_br_terminate_exception)},
    {{"DoDezaException"}, true, KELDA_YESNO(do_deza_exception)},
    {{"DoWatchdog"}, true, KELDA_YESNO(do_watchdog)},
    {{"DoDeadlock"}, true, KELDA_YESNO(do_deadlock)},
    {{"DoEndlessLoop"}, true, KELDA_YESNO(do_endless_loop)},
    {{"OnLineTest"}, true, KELDA_YESNO(online_test)},
    {{"Tarnok"}, true, KELDA_YESNO(tarnok)},
    {{"RWErr"}, true, KELDA_YESNO(rw_err)},
    {{"AllocErrorSimulation"}, true,
     [](Ini& ini) {
         S().alloc_error_simulation.Set(ini.GetInt(S().alloc_error_simulation.Get(), 0, 32767));
     }},

    // Read at the start only.
    {{"Variables", "Zmienne"}, false,
     [](Ini& ini) { ini.VariablesSection(S().config_version.Get() < V(6, 0) ? 'W' : 0); }},
    {{"WriteVariables", "ZmienneDoZapisu"}, false, [](Ini& ini) { ini.VariablesSection('W'); },
     V(6, 12)},
    {{"ReadVariables", "ZmienneDoOdczytu"}, false, [](Ini& ini) { ini.VariablesSection('R'); },
     V(6, 12)},
    {{"NetVariables", "ZmienneSieciowe"}, false, [](Ini& ini) { ini.VariablesSection('N'); },
     V(6, 12)},
    {{"DataPath", "SciezkaDoDanych"}, false, [](Ini& ini) { ini.Declare(IniDecl::kDataPath, 0); },
     V(6, 0)},
    {{"Conditions", "Warunki"}, false, [](Ini& ini) { ini.ConditionsFile(); }},
    {{"TypeAlias", "SynonimTypu"}, false, [](Ini& ini) { ini.Declare(IniDecl::kTypeAlias, 0); }},
    {{"Backup", "Kopie", "Kopia"}, false, [](Ini& ini) { ini.Declare(IniDecl::kBackup, 1); }},
    {{"Synchro", "Synchronizacja", "Synchronize"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kBackup, 2); }},
    {{"BackupPath", "SciezkaDoKopii"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kBackupPath, 0); }, V(6, 0)},
    {{"BackupPeriod", "OkresKopiowania"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kBackupPeriod, 0); }, V(6, 0)},
    {{"BackupTimeSlice", "PodzialCzasuKopiowania"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kBackupTimeSlice, 0); }, V(6, 0)},
    {{"HArchivesNumber", "LiczbaZmiennychH"}, false, [](Ini& ini) { ini.ArchivesNumber(); },
     V(6, 0)},
    {{"MArchivesNumber", "LiczbaZmiennychM"}, false, [](Ini& ini) { ini.ArchivesNumber(); },
     V(6, 0)},
    {{"LinkToServerBuffers", "BuforyDlaLinkToServer"}, false, nullptr, V(7, 12), true},
    {{"RemoteReadAccess", "ZezwolenieOdczytu", "ZakazOdczytu"}, false,
     [](Ini& ini) { ini.RemoteReadAccess(); }},
    {{"BArchives", "ArchiwumB", "Use", "Uzyj"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kDatabaseArchives, 0); }, V(6, 0)},
    {{"Archives", "Archiwum"}, false, [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 0); }},
    {{"WriteArchives", "ArchiwumDoZapisu"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 'W'); }},
    {{"SlaveArchives", "ArchiwumPomocnicze"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 'S'); }},
    {{"ReplicatedArchives", "ArchiwumReplikowane"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 'C'); }, 0, false, 0x600},
    {{"ReadArchives", "ArchiwumDoOdczytu"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 'R'); }},
    {{"Merging", "Uzupelnianie"}, false, [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 'M'); }},
    {{"NoMerging", "BezUzupelniania"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 'L'); }},
    {{"MinMergeDays"}, false, [](Ini& ini) { ini.Declare(IniDecl::kMinMergeDays, 0); }},
    {{"DefaultMinMergeDays"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kDefaultMinMergeDays, 0); }},
    {{"NetArchives", "ArchiwumSieciowe"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kArchiveList, 'N'); }},
    {{"DeZUR"}, false, [](Ini& ini) { ini.Declare(IniDecl::kDeZUR, 0); }},
    {{"AggregateThreads"}, false,
     [](Ini& ini) { S().aggregate_threads.Set(ini.GetInt(S().aggregate_threads.Get(), 0, 32767)); }},
    {{"AggregateOnProc0"}, false, KELDA_YESNO(aggregate_on_proc0)},
    {{"Aggregates", "Agregaty"}, false, [](Ini& ini) { ini.Declare(IniDecl::kAggregates, 0); }},
    {{"QualityLimits", "LimityJakosci"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kQualityLimits, 0); }},
    {{"DezaArcType"}, false, [](Ini& ini) { ini.Declare(IniDecl::kDezaArcType, 0); }},
    {{"PassiveSelfContinue"}, false, [](Ini& ini) {
         // The input pass gets the value as well, as for the save period.
         S().passive_self_continue.Set(
             static_cast<uint8_t>(ini.GetYesNo(S().passive_self_continue.Get())));
         InputPass().passiveSelfContinue.store(S().passive_self_continue.Get() != 0);
     }},
    {{"DefaultPackVersion"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kDefaultPackVersion, 0); }, 0, false, 0x700},
    {{"PackVersion"}, false, [](Ini& ini) { ini.Declare(IniDecl::kPackVersion, 0); }, 0, false,
     0x700},
    {{"CzasUTC", "UTCTime"}, false, [](Ini& ini) { ini.Declare(IniDecl::kTimeConvention, 8); }},
    {{"CzasLokalny", "LocalTime"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kTimeConvention, 4); }},
    {{"ZapisujDobre", "StoreGood"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kStoreQuality, 0xC0); }},
    {{"ZapisujNiepewne", "StoreUncertain"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kStoreQuality, 0x40); }},
    {{"ZapisujZle", "StoreBad"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kStoreQuality, 0x00); }},
    {{"ZapisujWszystkie", "StoreAll"}, false,
     [](Ini& ini) { ini.Declare(IniDecl::kStoreQuality, 0xFF); }},
    {{"Master"}, false, [](Ini& ini) { ini.Declare(IniDecl::kMaster, 0); }},
    {{"FileNaming", "NazwyPlikow"}, false,
     [](Ini& ini) {
         // Allowed from 0 up to the library's own major version.
         S().file_naming.Set(ini.GetInt(S().file_naming.Get(), 0, KELDA_VERSION_MAJOR));
     },
     V(6, 0)},
    {{"Commit"}, false,
     [](Ini& ini) {
         // No raises the background block once and yes lowers it only if this setting raised it,
         // so repeated lines never stack raises or lowers.
         const int32_t on = ini.GetYesNo(-1);
         if (on < 0) return;
         if (on == 0) {
             if (S().commit_raised.Get() == 0) {
                 RaiseBackgroundBlock();
                 S().commit_raised.Set(1);
             }
         } else if (S().commit_raised.Get() != 0) {
             LowerBackgroundBlock();
             S().commit_raised.Set(0);
         }
     }},
    {{"NoCommitWhileStart", "BezCommitNaStarcie"}, false, nullptr, V(6, 0), true},
    {{"FlushPeriod", "OkresCommit"}, false, nullptr, V(6, 0), true},
    {{"HistStart"}, false, [](Ini& ini) { S().hist_start.Set(ini.GetTime(S().hist_start.Get())); }},
    {{"HistSimul", "HistSymul"}, false, KELDA_YESNO(hist_simul)},
    {{"StatusNotReady"}, false, KELDA_YESNO16(status_not_ready)},
    {{"Logo"}, false, [](Ini& ini) { ini.Logo(); }},
    {{"Simulation", "Symulacja"}, false, KELDA_YESNO(simulation)},
    {{"SimulationWithBRMEN", "SymulacjaZBRMENem"}, false, KELDA_YESNO16(simulation_with_brmen)},
    {{"SimulationType", "TypSymulacji"}, false, [](Ini& ini) { ini.SimulationType(); }},
    {{"BezBRMENa"}, false,
     [](Ini& ini) {
         // The key is always refused with this fixed text and nothing is set.
         ini.IniErrLNText("Opcja BezBRMENa jest już nielegalna - użyj Symulacja");
     }},
    {{"DiagConsole", "KonsolaDiag"}, false, KELDA_YESNO(diag_console), V(6, 44)},
    {{"AutoTest"}, false, KELDA_YESNO16(auto_test)},
    {{"DiagDLL"}, false, KELDA_YESNO(diag_dll)},
    {{"LoadDiagDll"}, false,
     [](Ini& ini) {
         if (ini.GetYesNo(0) != 0) CompanionLibrary("Diag");  // its result is not used
     }},
    {{"LogFile", "PlikLogu"}, false, [](Ini&) {}},  // done before the pass
    {{"ReadTest"}, false, [](Ini& ini) { ini.ReadTest(); }},
    {{"PriorityClass", "KlasaPriorytetu"}, false,
     [](Ini& ini) { S().priority_class.Set(ini.GetInt(S().priority_class.Get(), 0, 1)); }},
    {{"Priority", "Priorytet"}, false,
     [](Ini& ini) { S().priority.Set(ini.GetInt(S().priority.Get(), 0, 2)); }},
    {{"PriData", "PriDanych"}, false, [](Ini& ini) { Priority(ini, kPriData); }},
    {{"PriFile", "PriPlikow"}, false, [](Ini& ini) { Priority(ini, kPriFile); }},
    {{"PriDisk", "PriDysku"}, false, [](Ini& ini) { Priority(ini, kPriDisk); }},
    {{"PriClient", "PriKlienta"}, false, [](Ini& ini) { Priority(ini, kPriClient); }},
    {{"PriServer", "PriSerwera"}, false, [](Ini& ini) { Priority(ini, kPriServer); }},
    {{"PriBackup", "PriKopii"}, false, [](Ini& ini) { Priority(ini, kPriBackup); }},
    {{"PriDataBase", "PriBazyDanych"}, false, [](Ini& ini) { Priority(ini, kPriDataBase); }},
    {{"PriFill", "PriWypelniania"}, false, [](Ini& ini) { Priority(ini, kPriFill); }},
    {{"DebugBreakpoint"}, false,
     [](Ini& ini) { Breakpoint(ini, S().debug_breakpoints, "DebugBreakpoint"); }},
    {{"DebugThreadBreakpoint"}, false,
     [](Ini& ini) { Breakpoint(ini, S().debug_thread_breakpoints, "DebugThreadBreakpoint"); }},
};

#undef KELDA_YESNO
#undef KELDA_YESNO16

}  // namespace

namespace {

// The row of a normalised key for this host (null: none); start 0 looks at
// the diagnostic rows only.
const Row* FindRow(const std::string& normalised, int start, uint16_t host) {
    // Rows are tried in table order and the first whose name matches wins; a row whose min_host is
    // above the host version is skipped as if absent.
    for (const Row& row : kRows) {
        if (start == 0 && !row.diagnostic) break;  // the diagnostic rows come first
        if (host < row.min_host) continue;  // the row does not exist for this host
        // Rows name fewer than four keys; the remaining array slots are value-initialised to null
        // and skipped.
        for (const char* name : row.names) {
            if (name != nullptr && Ini::IsKeyword(normalised, name)) return &row;
        }
    }
    return nullptr;
}

}  // namespace

// An unknown key is reported only at the start; during a reload start-only and unknown keys alike
// are passed over silently.
void Ini::HandleMainKey(const std::string& normalised, int start) {
    const Row* row = FindRow(normalised, start, HostVersion());
    if (row == nullptr) {
        if (start != 0) IniErrLN(97);
        return;
    }
    // An obsolete row is reported when the file's declared version is at or past the row's
    // version; the handler still runs afterwards unless the row is check-only.
    if (row->obsolete != 0) ObsoleteSince(row->obsolete >> 8, row->obsolete & 0xFF, key_);
    if (!row->check_only && row->action != nullptr) row->action(*this);
}

// Folds and normalises the key as the pass does and searches every row (start 1) for the given
// host version.
bool Ini::KnowsMainKey(std::string_view key, uint16_t host_version) {
    return FindRow(NormalizeKey(FoldPolish(key)), 1, host_version) != nullptr;
}

// The declaration itself is handled by the sink, when one is installed; the backup-path flag is
// set even without a sink.
void Ini::Declare(IniDecl decl, int32_t arg) {
    if (sink_ != nullptr) sink_->Declare(*this, decl, arg);
    // The start makes the implicit backup job of an old-style backup path.
    if (decl == IniDecl::kBackupPath) backup_path_flag_ = 1;
}

// ---- simple keyword handlers -----------------------------------------------------------

void Ini::VariablesSection(char mode) {
    // The file name runs to the first comma; its upper-case base name, with Polish letters folded,
    // names the group.
    ReadSet("^,", kTokenMax);
    VarSection section;
    section.file_name = TrimCtl(token_);
    char base[16];
    // Polish letters of the file name fold to their base letters first.
    storage::UpperBaseName(base, sizeof base, FoldPolish(section.file_name));
    section.group_name = base;
    section.group_key = base;
    section.mode = mode;
    // An optional second field after a comma names the database, stored in upper case.
    if (SkipComma()) {
        ReadSet("^,", kTokenMax);
        section.database = platform::UpperCaseUtf8(TrimCtl(token_));
    }
    try {
        var_sections_.push_back(std::move(section));
    } catch (const std::bad_alloc&) {
        IniErrF(43, section.file_name);
    }
}

// One conditions file per line, up to a comma or the line end, trimmed.
void Ini::ConditionsFile() {
    ReadSet("^,", kTokenMax);
    std::string name = TrimCtl(token_);
    try {
        conditions_files_.push_back(name);
    } catch (const std::bad_alloc&) {
        IniErrF(43, name);
    }
}

// Selector 0 is the save period in seconds (also published to the input pass), 1 the raw flush
// period and 2 the other flush period, both in milliseconds.
void Ini::SavePeriod(int selector) {
    if (!ExpectEqual()) return;
    int32_t seconds = 0;
    if (ReadTime(&seconds) != 0) {
        IniErrLN(67);
        return;
    }
    switch (selector) {
        case 0: SetSavePeriod(seconds); break;
        case 1: S().raw_flush_period_ms.Set(ClampMs(seconds)); break;
        default: S().deza_flush_period_ms.Set(ClampMs(seconds)); break;
    }
}

// The rest of the line must match one word exactly, upper case included; NTFS is another name for
// the standard mode.
void Ini::FlushMode() {
    const std::string word = GetLine();
    static const struct {
        const char* word;
        int32_t mode;
    } kModes[] = {{"NONE", kFlushNone},         {"STANDARD", kFlushStandard},
                  {"NTFS", kFlushStandard},     {"FAT", kFlushFat},
                  {"PARALLEL", kFlushParallel}, {"FATPARALLEL", kFlushFatParallel}};
    for (const auto& m : kModes) {
        if (word == m.word) {  // the words are compared exactly
            flush_mode_ = m.mode;
            SetFlushMode(m.mode);
            return;
        }
    }
    IniErrLN(68, word);
}

// A period, then optionally a phase in 0..period-1 and a horizon: "1h,2h,5h" stores the period of
// 3600, refuses the phase 7200, and still stores the horizon of 18000. The period is stored even
// when the phase is refused.
void Ini::HistPeriod() {
    int32_t period = 0;
    if (ReadTime(&period) != 0) {
        IniErrLN(70);
        return;
    }
    S().hist_period.Set(period);
    if (!SkipComma()) return;
    int32_t phase = 0;
    if (ReadTime(&phase) != 0) {
        IniErrLN(72);
    } else if (phase < 0 || phase >= period) {
        IniErrLN(71);
    } else {
        S().hist_phase.Set(phase);
    }
    int32_t horizon = 0;
    if (SkipComma() && ReadTime(&horizon) == 0) S().hist_horizon.Set(horizon);
}

namespace {

// A duration in 1..65535 seconds for one network setting.
void NetworkPeriod(Ini& ini, Setting<int32_t>& setting, int missing, int range) {
    // Reports message missing when no duration is given and message range when it falls outside
    // 1..65535 s; the setting changes only on success.
    int32_t seconds = 0;
    if (ini.ReadTime(&seconds) != 0) {
        ini.IniErrLN(missing);
        return;
    }
    if (seconds < 1 || seconds > static_cast<int32_t>(kU16Max)) {
        ini.IniErrLN(range, kU16Max);
        return;
    }
    setting.Set(seconds);
}

}  // namespace

void Ini::ClientDataRefreshRate() {
    NetworkPeriod(*this, S().client_data_refresh_rate, 79, 78);
}

void Ini::FindServerRepeatPeriod() {
    NetworkPeriod(*this, S().find_server_repeat_period, 81, 80);
}

// The wait sets both the wait and the maximum; an optional maximum must lie in wait..65535, and an
// optional repeat in 1..the maximum now stored. "5,3,2" keeps the maximum of 5 (3 is below the
// wait) and accepts the repeat of 2.
void Ini::ServerProfileTimeOut() {
    KeldaSettings& s = S();
    int32_t wait = 0;
    if (ReadTime(&wait) != 0) {
        IniErrLN(83);
        return;
    }
    if (wait < 1 || wait > static_cast<int32_t>(kU16Max)) {
        IniErrLN(82, kU16Max);
        return;
    }
    s.server_profile_wait.Set(wait);
    s.server_profile_max.Set(wait);
    if (!SkipComma()) return;
    int32_t max = 0;
    if (ReadTime(&max) != 0) {
        IniErrLN(85);
    } else if (max < wait || max > static_cast<int32_t>(kU16Max)) {
        IniErrLN(84, static_cast<uint32_t>(wait), kU16Max);
    } else {
        s.server_profile_max.Set(max);
    }
    int32_t repeat = 0;
    if (SkipComma() && ReadTime(&repeat) == 0) {
        // The limit is the maximum as stored, so a refused maximum leaves the wait itself as the
        // bound.
        const int32_t limit = s.server_profile_max.Get();
        if (repeat < 1 || repeat > limit) {
            IniErrLN(86, 1u, static_cast<uint32_t>(limit));
        } else {
            s.server_profile_repeat.Set(repeat);
        }
    }
}

void Ini::ServerAnswerTimeOut() {
    int32_t seconds = 0;
    if (ReadTime(&seconds) != 0) {
        IniErrLN(89);
        return;
    }
    S().server_answer_timeout.Set(seconds);
}

// The first field names the grantee; with no comma after it the entry "<NONE>" is added. Each
// later field adds an entry: an empty one adds "<NONE>", one of up to 16 characters adds itself,
// and a longer one is skipped without a message.
void Ini::RemoteReadAccess() {
    ReadSet("^,", kNumberMax);
    const std::string first = TrimCtl(token_);
    if (first.empty()) return;
    auto add = [&](const std::string& second) {
        if (sink_ != nullptr) sink_->AddReadAccess(first, second);
    };
    if (!SkipComma()) {
        add("<NONE>");
        return;
    }
    do {
        ReadSet("^,", kTokenMax);
        const std::string item = TrimCtl(token_);
        const size_t length = platform::Utf8Length(item);
        if (length == 0) {
            add("<NONE>");
        } else if (length <= 16) {
            add(item);
        }
    } while (SkipComma());
}

// The number is parsed only to report a missing one; its value is not kept.
void Ini::ArchivesNumber() {
    int32_t n = 0;
    if (ReadShort(&n) != 0) IniErrLN(90);
}

// Parses value_ directly, by comma fields rather than through the lexer: a name and an optional
// size in MB. An empty name keeps the earlier name, and the limit is reset to 0 unless a valid
// size is given.
void Ini::LogFile() {
    std::string rest = value_;
    const std::string name = NextCommaField(&rest);
    if (!name.empty()) log_file_name_ = name;
    int32_t limit = 0;
    if (!rest.empty()) {
        const std::string size = NextCommaField(&rest);
        int32_t mb = -1;
        const auto r = std::from_chars(size.data(), size.data() + size.size(), mb);
        // Only 0..2047 MB is accepted, so the byte limit stays below 2^31: 10 gives 10485760 and
        // 2047 gives 2146435072; any other size text leaves the limit at 0.
        if (r.ec == std::errc() && r.ptr == size.data() + size.size() && mb >= 0 && mb < 2048) {
            limit = mb * 1048576;
        }
    }
    log_file_limit_ = limit;
    if (log_file_name_.empty()) return;
    // The log's folders are made as the data folders are; a folder that
    // cannot be made shows in the log's own error line.
    const std::filesystem::path folder =
        std::filesystem::path(Slashes(log_file_name_)).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    LogConfigure(log_file_name_, static_cast<uint32_t>(limit));
    // A log that another archive writes would leave this one without any:
    // the start is refused as for a held data folder. The line reaches the
    // panel alone.
    if (const int32_t holder = LogFileHolder(); holder >= 0) {
        log_file_refused_ = true;
        LogMessage(1, "Log file %s is held by another archive (process %d): this archive does "
                      "not start", LogFileName(), holder);
    }
    WriteLog(kLevelStack, std::string(texts::MsgA(0)) + " " + VersionText());
    if (sink_ != nullptr) sink_->LogConfigured();
}

// The whole line is one name, added to the set built aside for the debug names or the input trace
// names, which ApplyDiagnostics publishes.
void Ini::TraceName(bool input) {
    const std::string name = GetLine();
    (input ? input_trace_building_ : debug_building_).Add(std::string_view(name));
}

// The value is only consumed.
void Ini::ReadTest() {
    GetLine();
}

namespace {

// A 16-bit number for a setting: message `missing` when none is given.
bool ReadShortSetting(Ini& ini, int missing, int32_t* value) {
    // ReadShort saturates to 32 bits, so values outside 16 bits reach this check and are refused
    // with the range message.
    if (ini.ReadShort(value) != 0) {
        ini.IniErrLN(missing);
        return false;
    }
    if (*value < -32768 || *value > 32767) {
        ini.IniErrLN(23, -32768, 32767);
        return false;
    }
    return true;
}

}  // namespace

void Ini::Logo() {
    int32_t v = 0;
    if (ReadShortSetting(*this, 91, &v)) S().logo_period.Set(v);
}

void Ini::SimulationType() {
    int32_t v = 0;
    if (ReadShortSetting(*this, 92, &v)) S().simulation_type.Set(static_cast<int16_t>(v));
}

// Reports the key as obsolete and returns true only when the file's declared version is at or past
// the given one; for older files the key is accepted silently.
bool Ini::ObsoleteSince(int major, int minor, const std::string& key) {
    const uint16_t since = static_cast<uint16_t>((major << 8) | minor);
    if (since > S().config_version.Get()) return false;
    IniErrLN(20, key);
    return true;
}

namespace {

// The first entry of a host section exists.
bool HostSectionPresent(const BRCALL_SERVICE* host, const char* section) {
    // Asking for the first entry tells whether the section exists with at least one entry; a host
    // without the enumeration counts as having none.
    const char* value = nullptr;
    const char* key = nullptr;
    return host->EnumSection != nullptr && host->EnumSection(1, &value, &key, section) != 0;
}

// Reads into a buffer of size bytes and cuts at the first zero byte; a host without the call
// yields def.
std::string HostString(const BRCALL_SERVICE* host, uint32_t size, const char* def,
                       const char* key, const char* section) {
    if (host->GetString == nullptr) return def;
    std::string buffer(size, '\0');
    host->GetString(size, buffer.data(), def, key, section);
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// A key of the link's section read as the link library reads the section,
// by the rules of the rest of the file: '_' and blanks in the key ignored,
// case too, and the later line of the key winning; def when it is not
// there. Cut to size - 1 bytes, as a read into a buffer of size.
std::string LinkSectionValue(const BRCALL_SERVICE* host, uint32_t size, std::string_view key,
                             const char* def) {
    // Each matching line overwrites found, so the last one in the section wins; the result is cut
    // to size - 1 bytes, three for the size of 4 used below, which holds the compared words.
    std::string found = def;
    if (host->EnumSection == nullptr) return found.substr(0, size - 1);
    const std::string wanted = Ini::NormalizeKey(key);
    const char* value = nullptr;
    const char* name = nullptr;
    for (int32_t first = 1; host->EnumSection(first, &value, &name, "BRLINK") != 0; first = 0) {
        if (name != nullptr && EqualNoCase(Ini::NormalizeKey(name), wanted))
            found = std::string(Ini::TrimBlanks(value != nullptr ? value : ""));
    }
    return found.substr(0, size - 1);
}

}  // namespace

bool Ini::LinkWanted() {
    return LinkOffReason().empty();
}

// The link is wanted when this returns empty; otherwise it names the first reason found, in this
// order: no host, no or empty [BRLINK] section, then either of the two switches set.
std::string Ini::LinkOffReason() {
    const BRCALL_SERVICE* host = HostService();
    if (HostVersion() == 0 || host == nullptr) return "no host configuration";
    const std::string file = HostConfigFile();
    if (!HostSectionPresent(host, "BRLINK"))
        return "no [BRLINK] section, or an empty one, in " + (file.empty() ? "the configuration" : file);
    if (EqualNoCase(LinkSectionValue(host, 4, "BEZ_BRLINKA", "NIE"), "TAK"))
        return "BEZ_BRLINKA = TAK in the [BRLINK] section of " + file;
    if (EqualNoCase(LinkSectionValue(host, 4, "NO_BRLINK", "NO"), "YES"))
        return "NO_BRLINK = YES in the [BRLINK] section of " + file;
    return {};
}

// Both directories start as the process's current directory with a trailing '/'; a non-empty
// ORVWORKDIR in the host's [START] section then replaces the working directory.
void Ini::SetWorkingDirectory() {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    current_dir_ = WithSlash(cwd);
    working_dir_ = current_dir_;
    const BRCALL_SERVICE* host = HostService();
    if (HostVersion() == 0 || host == nullptr || !HostSectionPresent(host, "START")) return;
    const std::string dir = Slashes(TrimCtl(HostString(host, 1024, "", "ORVWORKDIR", "START")));
    if (dir.empty()) return;
    // The directory part of "<dir>/tmp.txt", made absolute.
    const std::string full = FullPath(WithSlash(dir) + "tmp.txt");
    // The part before the last '/' of the normalised "<dir>/tmp.txt" is the directory itself, made
    // absolute, with "." and ".." resolved.
    working_dir_ = WithSlash(full.substr(0, full.find_last_of('/')));
}

// An absolute path is only normalised. A relative one is taken under the working directory, or
// under the current directory when only that one holds such a folder: with "/w/" and "/c/", "data"
// gives "/c/data/" when only /c/data exists, and "/w/data/" otherwise. The result always ends in
// '/'.
std::string Ini::ResolvePath(const std::string& path) const {
    const std::string p = Slashes(TrimCtl(path));
    if (!p.empty() && p[0] == '/') return WithSlash(FullPath(p));
    std::error_code ec;
    std::string candidate = working_dir_ + p;
    if (!std::filesystem::is_directory(candidate, ec)) {
        const std::string here = current_dir_ + p;
        if (std::filesystem::is_directory(here, ec)) candidate = here;
    }
    return WithSlash(FullPath(candidate));
}

Ini& TheIni() {
    // Never destroyed: the data-acquisition thread may still ask for a reload
    // while the process ends.
    static Ini* ini = new Ini;
    return *ini;
}

}  // namespace kelda
