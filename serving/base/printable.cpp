#include "serving/base/printable.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace serving::base {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Regenerate with tools/gen_printable_table.py; never edit by hand.
constexpr Range kPrintable[] = {
#include "printable_ranges.inc"
};

// The lookup relies on the rows being ascending, disjoint and never adjacent
// (adjacent rows would still work but mean the generator failed to merge).
constexpr bool well_formed() {
  for (std::size_t i = 0; i < std::size(kPrintable); ++i) {
    if (kPrintable[i].first > kPrintable[i].last || kPrintable[i].last > 0x10FFFF) return false;
    if (i > 0 && kPrintable[i].first <= kPrintable[i - 1].last + 1) return false;
  }
  return true;
}
static_assert(well_formed(), "printable ranges must be ascending, disjoint and merged");
// ASCII takes the fast path below; it must say what the table says.
static_assert(kPrintable[0].first == 0x20 && kPrintable[0].last == 0x7E &&
                  kPrintable[1].first >= 0x80,
              "the ASCII fast path disagrees with the table");

}  // namespace

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  // First row that starts after c; the row before it is the only candidate.
  const Range* after = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                        [](char32_t v, const Range& r) { return v < r.first; });
  return after != std::begin(kPrintable) && c <= (after - 1)->last;
}

}  // namespace serving::base
