// Text conversions of our own: UTF-8 <-> UTF-16, the single-byte code pages
// 1250 (Central European), 1251 (Cyrillic) and 1252 (Western), and the one
// fixed upper-case mapping of the archive.
//
// Nothing here consults the C library's locale: names are upper-cased and
// hashed into archive files, so the result must not depend on the machine.
// Thread safety: every function may be called from any thread; the tables are
// constant data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Code page numbers as the platform numbers them.
constexpr uint32_t kCodePageCentralEurope = 1250;
constexpr uint32_t kCodePageCyrillic = 1251;
constexpr uint32_t kCodePageWestern = 1252;
constexpr uint32_t kCodePageUtf8 = 65001;
// The port's 8-bit ("ANSI") code page, as on a Windows system set to UTF-8.
constexpr uint32_t kAnsiCodePage = kCodePageUtf8;

constexpr char32_t kReplacementChar = 0xFFFD;

// ---- UTF-8 and UTF-16 ---------------------------------------------------

// Decodes one code point from the front of a UTF-8 text. Returns the number
// of bytes used (1 for a malformed byte, which gives U+FFFD); 0 only for an
// empty text. Overlong forms, surrogates and values above U+10FFFF are
// malformed; a malformed sequence is replaced by one U+FFFD per maximal
// invalid subpart, as Unicode recommends.
size_t DecodeUtf8(std::string_view text, char32_t* cp);

// Appends the UTF-8 / UTF-16 form of a code point. Surrogate code points and
// values above U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16(std::u16string& out, char32_t cp);

// Decodes one code point from the front of a UTF-16 text; a lone surrogate
// gives U+FFFD. Returns the units used (0 only for an empty text).
size_t DecodeUtf16(std::u16string_view text, char32_t* cp);

// Whole-text conversions; malformed input becomes U+FFFD, never an error.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Number of code points (characters) in a text; a malformed byte or a lone
// surrogate counts as one character.
size_t Utf8Length(std::string_view text);
size_t Utf16Length(std::u16string_view text);

// The longest prefix of a UTF-8 text that fits in max_bytes bytes without
// cutting a character: for fixed-size 8-bit name fields.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

// Incremental UTF-8 decoder for text that arrives in pieces (files read in
// blocks, network packets): a character split across two pieces is decoded
// whole. Not thread-safe; one decoder per stream.
class Utf8Decoder {
public:
    // Decodes a piece, appending complete characters to out; an incomplete
    // sequence at the end is kept for the next piece.
    void Feed(std::string_view piece, std::u16string& out);
    // Ends the stream: an incomplete sequence still held becomes U+FFFD.
    void Finish(std::u16string& out);
    // Bytes held back from the last piece (0 to 3).
    size_t Pending() const { return pending_len_; }

private:
    char pending_[4] = {};
    size_t pending_len_ = 0;
};

// ---- single-byte code pages ------------------------------------------------

bool IsCodePageSupported(uint32_t code_page);

// Decodes 8-bit text of a code page (1250, 1251, 1252 or 65001) into UTF-16.
// Returns false, leaving out empty, for an unsupported code page. Bytes that
// the code page leaves undefined decode to the C1 control of the same value,
// as the platform's converter does.
bool DecodeCodePage(uint32_t code_page, std::string_view bytes, std::u16string* out);

// Encodes UTF-16 text into a code page (1250, 1251, 1252 or 65001). Characters
// the code page cannot hold become default_char and set *used_default when
// given. Returns false, leaving out empty, for an unsupported code page.
bool EncodeCodePage(uint32_t code_page, std::u16string_view text, std::string* out,
                    char default_char = '?', bool* used_default = nullptr);

// The UTF-16 character of one byte of a single-byte code page (1250, 1251,
// 1252); 0 for an unsupported code page.
char16_t CodePageByteToChar(uint32_t code_page, uint8_t byte);

// ---- the archive's upper-case mapping ------------------------------------------

// Upper case of one UTF-16 unit by the archive's fixed table: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic letters; every other unit is returned
// unchanged. The table is part of the archive file format (hashes of
// upper-cased names are stored): never change an existing entry.
char16_t UpperChar(char16_t c);
// Lower case by the inverse of the same table.
char16_t LowerChar(char16_t c);

std::u16string UpperCase(std::u16string_view text);
std::u16string LowerCase(std::u16string_view text);
// Upper case of UTF-8 text through the same table (code points above U+FFFF
// are kept).
std::string UpperCaseUtf8(std::string_view text);

// The text without leading and trailing blanks, tabs, CRs and LFs (the
// trimming of configuration and registry values).
std::string_view TrimBlanks(std::string_view text);

// Compares two texts without regard to case, by the fixed table; <0, 0, >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace platform
