#pragma once
// Texts for Linux error numbers as they appear in failure texts: the usual
// description in lower case, without a final full stop ("address already in
// use", "too many open files").
//
// The table is built in, so the text never depends on the C library's
// locale, its message catalogue or its version. Pure functions, thread-safe.

#include <string>
#include <string_view>

namespace serving::base {

// The description of err, or an empty view when the number has none
// (negative, 0, unassigned, or beyond the last Linux number).
std::string_view errno_description(int err);

// The description of err, or "errno N" (N in decimal) when it has none.
// Allocates the returned string.
std::string errno_text(int err);

}  // namespace serving::base
