// Text that a peer supplies (a station, program or resource name of a link
// request, a variable name of a question) made fit for a log or panel line:
// a name must never start a line of its own, forge one of the archive's
// lines or send a terminal escape sequence to whoever reads the log. Only
// the line gets the escaped form: archive files and the wire keep the name
// as it came.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace kelda {

// The text with every byte that is no printable character written as
// "\xNN" (two lower-case hex digits): the control bytes 0x00-0x1F and 0x7F,
// the two-byte forms of the C1 controls U+0080-U+009F (terminals read some of
// them as escapes), and every byte that is not part of a valid UTF-8
// sequence (overlong forms and surrogates included). Valid UTF-8 text
// otherwise stays as it is. This function can't fail.
std::string Printable(std::string_view text);

}  // namespace kelda
