/*
 * Expands a redirect target byte by byte onto the end of a caller's string, for the header or for
 * the HTML body. The size function makes the same choice per byte as the href writer without
 * building text, so the two must change together.
 */
#include "serving/redirect_text.h"

namespace serving {
namespace {

bool outside_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// The unsigned copy keeps the shift and both table indexes non-negative where char is signed: 0xC3
// gives "%C3".
void append_percent(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back("0123456789ABCDEF"[b >> 4]);
  out.push_back("0123456789ABCDEF"[b & 0xF]);
}

// The entity for a character special to HTML, or empty.
std::string_view entity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

}  // namespace

void append_location(std::string& out, std::string_view target) {
  for (char c : target) {
    if (outside_ascii(c)) {
      append_percent(out, c);
    } else {
      out.push_back(c);
    }
  }
}

void append_location_href(std::string& out, std::string_view target) {
  for (char c : target) {
    if (outside_ascii(c)) {
      append_percent(out, c);  // "%XX" holds nothing HTML would escape
    } else if (const std::string_view e = entity(c); !e.empty()) {
      out.append(e);
    } else {
      out.push_back(c);
    }
  }
}

std::size_t location_href_size(std::string_view target) {
  std::size_t size = 0;
  // For the bytes 'a', '&' and 0xC3 the sum is 1 + 5 + 3 = 9.
  for (char c : target) size += outside_ascii(c) ? 3 : entity(c).empty() ? 1 : entity(c).size();
  return size;
}

}  // namespace serving
