#pragma once
// The quoted form of a text, as written for the version in the greeting:
// a double-quoted literal in which
//   - a byte that does not start a well-formed UTF-8 sequence (stray
//     continuation byte, overlong form, surrogate, value above U+10FFFF,
//     sequence cut off) is written as \xNN, one byte at a time;
//   - " and \ get a backslash before them;
//   - printable characters (see printable.h) stay as they are, in UTF-8;
//   - U+0007..U+000D become \a \b \t \n \v \f \r;
//   - other characters below U+0020, and U+007F, become \xNN;
//   - other characters become \uNNNN up to U+FFFF and \UNNNNNNNN above.
// Hexadecimal digits are lowercase. This is not JSON escaping: a control byte
// is \x1b, not \u001b.
//
// Never fails: every byte sequence has a quoted form. Thread-safe.
//
// Its one user is the greeting in cmd/pellowharn/main.cpp, a file that holds
// only the program's entry and its endpoint; the quoting lives here instead,
// beside the table it reads (printable.h).

#include <string>
#include <string_view>

namespace serving::base {

// Appends the quoted form of `text` to `out`. Allocates nothing but the growth
// of `out` (reserved once up front for the common case of nothing to escape).
void append_quoted(std::string& out, std::string_view text);

// The quoted form of `text` as a new string.
std::string quoted(std::string_view text);

}  // namespace serving::base
