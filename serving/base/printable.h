#pragma once
// Which characters the quoting rule writes as themselves: U+0020 SPACE and
// every code point of general category L, M, N, P or S in Unicode 15.0.
// The set is frozen at that version on purpose, so that a reply does not
// change with the data of whatever machine built the program: characters
// assigned later count as non-printable.
//
// Pure function over a constant table: no allocation, no state, thread-safe.
// Any char32_t is accepted; surrogates and values above U+10FFFF are not
// printable.
//
// Its one user is quote.h, beside it; it is a unit of its own because its
// table is generated (printable_ranges.inc, by tools/gen_printable_table.py).

namespace serving::base {

bool is_printable(char32_t c);

}  // namespace serving::base
