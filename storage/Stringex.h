// Small text and byte functions shared by the parameter and condition
// parsers, the configuration reader and the codecs: splitting with quotes and
// parentheses, numbers and durations off the front of a text, comments,
// blanks, Polish letters, module base names and byte-order swaps.
//
// Texts come in both widths: UTF-16 (std::u16string) and 8-bit UTF-8
// (std::string). "Trimming" removes characters up to and including the blank
// (control characters and ' ') at both ends.
// Thread safety: pure functions over constant tables; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// ---- Polish letters ---------------------------------------------------------
//
// The rows of the Polish-letter table map the bytes 128..255 of an 8-bit text;
// bytes below 128 never change.
enum PolishRow : int {
    kPlainLetters = 0,  // code page 1250 letters without their diacritic marks
    kCp1250To852 = 1,   // the 18 Polish letters from code page 1250 to 852
    kCp852To1250 = 2,   // and back
    kUpperPolish = 3,   // the 9 lower-case Polish letters of 1250 to upper case
};

// The row's entry for a byte; a row outside 0..3 changes nothing.
uint8_t TranslateChar(int row, uint8_t c);
// Passes every byte of a code-page text through a row.
std::string TranslateBytes(int row, std::string_view bytes);

// Replaces the 18 Polish letters by their plain letters, keeping the case
// ("Żółć" -> "Zolc"); every other character is kept.
std::u16string TranslatePolishLetters(std::u16string_view text);
std::string TranslatePolishLetters(std::string_view text);

// The form in which configuration words are compared: Polish letters made
// plain, trimmed, "_", blanks and tabs removed, upper-cased by the fixed table.
std::u16string KeywordForm(std::u16string_view text);
std::string KeywordForm(std::string_view text);
// True when two configuration words match in that form ("Każdy" == "KAZDY").
bool SameKeyword(std::u16string_view a, std::u16string_view b);
bool SameKeyword(std::string_view a, std::string_view b);

// ---- trimming, splitting and stripping ----------------------------------------

std::u16string Trim(std::u16string_view text);
std::string Trim(std::string_view text);
std::u16string TrimLeft(std::u16string_view text);
std::string TrimLeft(std::string_view text);

// Splits at the separator, outside double quotes and parentheses, into
// trimmed items (the list is cleared first). A trailing separator adds no
// empty item, a leading one adds an empty first item. Returns true when the
// quotes are closed and the parentheses balance (the depth never goes below 0
// and ends at 0); the items are given in any case.
bool SplitToList(std::u16string_view text, char16_t separator, std::vector<std::u16string>* list);
bool SplitToList(std::string_view text, char separator, std::vector<std::string>* list);

// Returns the trimmed part before the first separator (empty when the
// separator is the first character); the text keeps what follows the
// separator, left-trimmed. Without a separator the whole trimmed text is
// returned and the text becomes empty.
std::u16string SplitAt(std::u16string* text, char16_t separator);
std::string SplitAtA(std::string* text, char separator);

// The trimmed text without any "_", blank or tab.
std::u16string RemoveBlanks(std::u16string_view text);
std::string RemoveBlanks(std::string_view text);

// The trimmed part before the first "#" or ";"; empty when the line begins
// with one of them.
std::u16string StripComment(std::u16string_view text);
std::string StripComment(std::string_view text);

// ---- numbers and durations ----------------------------------------------------

// Skips leading blanks, takes an optional sign and the decimal digits after
// it. Returns the characters used and sets *value; no digits (or an empty
// text) gives 0 characters and value 0. A number beyond the 32-bit range is
// clamped to it.
size_t ParseLeadingInt(std::u16string_view text, int32_t* value);
size_t ParseLeadingInt(std::string_view text, int32_t* value);

// Removes the number at the front of the text, with the blanks after it, and
// returns it; returns the default, leaving the text alone, when there is none.
int32_t TakeInt(std::u16string* text, int32_t default_value);
int32_t TakeInt(std::string* text, int32_t default_value);

// Reads a duration: numbers each followed by a unit letter, d (86400), g or
// h (3600), m (60), s (1), summed; a number without a unit letter counts as
// seconds and ends the duration. Returns the characters used and sets
// *seconds (clamped to the 32-bit range).
size_t ParseDuration(std::u16string_view text, int32_t* seconds);
size_t ParseDuration(std::string_view text, int32_t* seconds);

// Removes a duration from the front of the text (the rest left-trimmed) and
// returns it in seconds; the default when the text is empty or holds none.
int32_t TakeDuration(std::u16string* text, int32_t default_value);
int32_t TakeDuration(std::string* text, int32_t default_value);

// ---- module names ---------------------------------------------------------------

// The part of the path after its last ":", "\" or "/", up to its first ".",
// cut to size - 1 characters, each cut to 7 bits and upper-cased, then a
// terminating zero. Nothing is written when size is 0.
void UpperBaseName(char* buffer, size_t size, std::string_view path);

// ---- byte order -----------------------------------------------------------------

constexpr uint32_t SwapHalves32(uint32_t x) {
    return (x << 16) | (x >> 16);
}
constexpr uint32_t Swap32(uint32_t x) {
    return ((x & 0xFFu) << 24) | ((x & 0xFF00u) << 8) | ((x >> 8) & 0xFF00u) | (x >> 24);
}
constexpr uint16_t Swap16(uint16_t x) {
    return static_cast<uint16_t>((x << 8) | (x >> 8));
}

}  // namespace storage
