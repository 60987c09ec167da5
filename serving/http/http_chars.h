#pragma once
// Used only inside the http layer.
//
// The byte classes of HTTP/1.x message text and of the URIs it carries, in
// one table indexed by byte value, and the small tests built on them: the
// head parser, the chunked decoder, the header set, the router and the
// redirect text all read bytes through it. A class test is one lookup and
// one mask, since the parsers classify every byte of a request head with
// it; everything here is constexpr (inlined where it is used), allocates
// nothing and is thread-safe.

#include <array>
#include <cstdint>
#include <string_view>

#include "serving/base/ascii.h"

namespace serving::http {

// One bit per class; a mask of several asks whether a byte is in any.
enum HttpCharClass : std::uint16_t {
  kTchar = 1 << 0,           // RFC 9110 5.6.2 tchar: a byte of a token (method, field name)
  kFieldByte = 1 << 1,       // a field value byte: VCHAR, SP, HTAB, obs-text (RFC 9110 5.5)
  kQdtext = 1 << 2,          // RFC 9110 5.6.4 qdtext: a field value byte but '"' and '\'
  kHexDigit = 1 << 3,        // HEXDIG
  kHostByte = 1 << 4,        // a byte allowed in a Host value
  kUnreserved = 1 << 5,      // RFC 3986 unreserved: ALPHA DIGIT - . _ ~
  kSubDelim = 1 << 6,        // RFC 3986 sub-delims: ! $ & ' ( ) * + , ; =
  kScheme = 1 << 7,          // RFC 3986 scheme after its first letter: ALPHA DIGIT + - .
  kEscapedInPath = 1 << 8,   // not a URI path byte as itself: a redirect escapes it
  kEscapedInQuery = 1 << 9,  // not ASCII: a redirect escapes it in the query too
};

namespace http_chars_detail {

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  auto add = [&t](std::string_view bytes, std::uint16_t cls) {
    for (char c : bytes) t[static_cast<unsigned char>(c)] |= cls;
  };
  for (int c = 0; c < 256; ++c) {
    const bool alpha = base::ascii_lower(static_cast<char>(c)) >= 'a' &&
                       base::ascii_lower(static_cast<char>(c)) <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (alpha || digit) t[c] |= kTchar | kHostByte | kUnreserved | kScheme;
    if (base::hex_value(static_cast<char>(c)) >= 0) t[c] |= kHexDigit;
    if ((c >= 0x21 && c <= 0x7E) || c >= 0x80 || c == ' ' || c == '\t') {
      t[c] |= kFieldByte;
      if (c != '"' && c != '\\') t[c] |= kQdtext;
    }
    if (c <= 0x20 || c >= 0x7F) t[c] |= kEscapedInPath;
    if (c >= 0x80) t[c] |= kEscapedInQuery;
  }
  add("!#$%&'*+-.^_`|~", kTchar);
  add("!$%&'()*+,-.:;=[]_~", kHostByte);
  add("-._~", kUnreserved);
  add("!$&'()*+,;=", kSubDelim);
  add("+-.", kScheme);
  add("\"<>\\^`{|}", kEscapedInPath);
  return t;
}

inline constexpr std::array<std::uint16_t, 256> kClasses = make_classes();

}  // namespace http_chars_detail

// Whether c is in any of the classes in the mask `classes`.
constexpr bool in_class(char c, std::uint16_t classes) {
  return (http_chars_detail::kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// s without optional whitespace (SP, HTAB) at either end (RFC 9110 5.6.3 OWS).
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list (RFC 9110 5.6.1) holds lower_token, which
// is lower case, as one of its elements: elements are trimmed of OWS and
// compared without regard to ASCII case.
constexpr bool has_token(std::string_view list, std::string_view lower_token) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (base::equals_lower(trim_ows(list.substr(0, comma)), lower_token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Whether every '%' in s starts a "%" HEXDIG HEXDIG escape (RFC 3986
// pct-encoded).
constexpr bool valid_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!in_class(s[i + 1], kHexDigit) || !in_class(s[i + 2], kHexDigit)) return false;
    i += 2;
  }
  return true;
}

}  // namespace serving::http
