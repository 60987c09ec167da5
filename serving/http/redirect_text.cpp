/*
 * Expands a redirect target into its Location and href forms, and builds the HTML body around the
 * href form. The append and size functions run the same template over the target, differing only
 * in the sink they pass. The one thing carried from byte to byte is whether a "?" has been met, so
 * a caller that cuts the target into slices must supply it for each slice.
 */
#include "serving/http/redirect_text.h"

#include "serving/http/http_chars.h"
#include "serving/http/status_text.h"

namespace serving::http {
namespace {

constexpr bool escaped(char c, bool in_query) {
  return in_class(c, in_query ? kEscapedInQuery : kEscapedInPath);
}

// Each form is written by one function, given a sink that either appends
// its bytes or only counts them, so that a form's size and its bytes
// cannot part.
struct Append {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view text) { out.append(text); }
};
struct Count {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(std::string_view text) { size += text.size(); }
};

template <class Sink>
void put_percent(Sink& sink, char c) {
  // Where char is signed, a byte such as 0xC3 is negative and would index outside the digits;
  // unsigned, it gives "%C3".
  const auto b = static_cast<unsigned char>(c);
  sink.put('%');
  sink.put("0123456789ABCDEF"[b >> 4]);
  sink.put("0123456789ABCDEF"[b & 0xF]);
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
      // Numeric because "&quot;" is six bytes, more than kHrefWidest allows.
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

template <class Sink>
void put_location(Sink& sink, std::string_view target, bool in_query) {
  for (char c : target) {
    // Set before the test, so the "?" itself already follows the query's rules, and a slice
    // starting at it may pass false.
    in_query = in_query || c == '?';
    if (escaped(c, in_query)) {
      put_percent(sink, c);
    } else {
      sink.put(c);
    }
  }
}

template <class Sink>
void put_location_href(Sink& sink, std::string_view target, bool in_query) {
  for (char c : target) {
    in_query = in_query || c == '?';
    // Percent-escaping goes first, so entities serve only what it leaves: "/a<b?c<d" becomes
    // "/a%3Cb?c&lt;d".
    if (escaped(c, in_query)) {
      put_percent(sink, c);  // "%XX" holds nothing HTML would escape
    } else if (const std::string_view e = entity(c); !e.empty()) {
      sink.put(e);
    } else {
      sink.put(c);
    }
  }
}

}  // namespace

void append_location(std::string& out, std::string_view target, bool in_query) {
  Append sink{out};
  put_location(sink, target, in_query);
}

std::size_t location_size(std::string_view target) {
  Count sink;
  put_location(sink, target, false);
  return sink.size;
}

void append_location_href(std::string& out, std::string_view target, bool in_query) {
  Append sink{out};
  put_location_href(sink, target, in_query);
}

std::size_t location_href_size(std::string_view target) {
  Count sink;
  put_location_href(sink, target, false);
  return sink.size;
}

std::array<std::string_view, 5> redirect_body(int code) {
  // The empty second element holds the target's place and must stay at kRedirectBodyTarget.
  return {"<a href=\"", {}, "\">", status_text(code), "</a>.\n\n"};
}

void append_redirect_body(std::string& out, std::string_view target, int code) {
  const std::array<std::string_view, 5> parts = redirect_body(code);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == kRedirectBodyTarget) {
      append_location_href(out, target);
    } else {
      out.append(parts[i]);
    }
  }
}

}  // namespace serving::http
