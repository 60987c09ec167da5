#include "serving/base/quote.h"

#include <cstddef>
#include <cstdint>

#include "serving/base/printable.h"

namespace serving::base {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, storing its
// code point in `cp`; 0 when the first byte starts none. The bounds on the
// second byte are what rule out overlong forms (E0, F0), surrogates (ED) and
// values above U+10FFFF (F4); lead bytes C0, C1 and F5..FF never start one.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(i);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

void append_hex(std::string& out, char escape, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '\\';
  out += escape;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t c;
    const std::size_t len = decode_utf8(text, c);
    if (len == 0) {
      append_hex(out, 'x', static_cast<std::uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_printable(c)) {
      out.append(text.substr(0, len));
    } else if (c >= 0x07 && c <= 0x0D) {
      out += '\\';
      out += "abtnvfr"[c - 0x07];
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, 'u', c, 4);
    } else {
      append_hex(out, 'U', c, 8);
    }
    text.remove_prefix(len);
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace serving::base
