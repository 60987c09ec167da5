#pragma once
// ASCII letters and hexadecimal digits, byte by byte, the same whatever the
// C library's locale: only 'A'..'Z' fold to 'a'..'z', and only 0-9, a-f and
// A-F are hexadecimal digits, so a byte from 0x80 up never folds and is
// never a digit. Protocol text (field names, host names, service names, DNS
// labels) is compared this way. Everything here is constexpr, allocates
// nothing and is thread-safe.

#include <array>
#include <cstdint>
#include <string_view>

namespace serving::base {

// c with 'A'..'Z' made lower case; every other byte as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are equal once both are lower-cased by ascii_lower.
constexpr bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// equal_fold for a `lower` that is already lower case (a literal): only s
// is folded, which is all a comparison on the request path needs.
constexpr bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

namespace ascii_detail {

constexpr std::array<std::int8_t, 256> make_hex_values() {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(v);
  }
  return t;
}

// One lookup per digit: chunk sizes and percent-escapes are read on the
// request path.
inline constexpr std::array<std::int8_t, 256> kHexValues = make_hex_values();

}  // namespace ascii_detail

// The value (0..15) of the hexadecimal digit c, or -1 when c is none.
constexpr int hex_value(char c) { return ascii_detail::kHexValues[static_cast<unsigned char>(c)]; }

}  // namespace serving::base
