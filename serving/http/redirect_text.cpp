#include "serving/http/redirect_text.h"

#include "serving/http/http_chars.h"

namespace serving::http {
namespace {

constexpr bool escaped(char c, bool in_query) {
  return in_class(c, in_query ? kEscapedInQuery : kEscapedInPath);
}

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

void append_location(std::string& out, std::string_view target, bool in_query) {
  for (char c : target) {
    in_query = in_query || c == '?';
    if (escaped(c, in_query)) {
      append_percent(out, c);
    } else {
      out.push_back(c);
    }
  }
}

std::size_t location_size(std::string_view target) {
  std::size_t size = 0;
  bool in_query = false;
  for (char c : target) {
    in_query = in_query || c == '?';
    size += escaped(c, in_query) ? 3 : 1;
  }
  return size;
}

void append_location_href(std::string& out, std::string_view target, bool in_query) {
  for (char c : target) {
    in_query = in_query || c == '?';
    if (escaped(c, in_query)) {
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
  bool in_query = false;
  for (char c : target) {
    in_query = in_query || c == '?';
    size += escaped(c, in_query) ? 3 : entity(c).empty() ? 1 : entity(c).size();
  }
  return size;
}

}  // namespace serving::http
