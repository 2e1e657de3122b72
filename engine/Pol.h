// Letter folding of configuration keys: the eighteen Polish letters become
// their plain letters (Ś -> S, ż -> z), so that "Ścieżka" and "Sciezka" name
// the same keyword.
//
// Narrow text is UTF-8 in this port. FoldPolish folds the UTF-8 forms of the
// Polish letters; the single-byte table of code page 1250 is used only on
// bytes that are not part of a valid UTF-8 sequence (a key written by an old
// editor in code page 1250). Applying the table byte by byte to UTF-8 would
// corrupt letters: the second byte of 'Ź' (C5 B9) is 'ą' in code page 1250.
//
// Thread safety: pure functions over a constant table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelda {

// The table for the bytes 128..255 of code page 1250: each byte maps to
// itself except the Polish letters, which map to their plain letters.
using FoldTable = std::array<uint8_t, 128>;
const FoldTable& PolishFold();

// The byte itself below 128, else the table's entry for it.
uint8_t FoldChar(const FoldTable& table, uint8_t byte);

// A copy of the text with every Polish letter folded (see above); every other
// character, and every other byte, passes unchanged.
std::string FoldPolish(std::string_view text);

}  // namespace kelda
