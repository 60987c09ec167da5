#pragma once
// The redirect's body, and the two forms in which a redirect repeats its target: as the Location
// value, and as the href of the HTML body, which is that value with the
// characters special to HTML escaped as entities.
//
// The target is a cleaned path, then, when there is one, "?" and a query.
// In the path, every byte a URI path cannot hold as itself is
// percent-escaped: control bytes, space, the quotation mark, "<", ">", "\",
// "^", the backtick, "{", "|", "}" and bytes outside ASCII. Left as it is, a
// "\" after the leading "/" would let a browser read "/\host" as a
// reference to another host. Escapes already in the path stay as received.
// In the query, only bytes outside ASCII are escaped.
//
// Both are byte-by-byte expansions of the target (at most three bytes out
// per byte in for the Location, five for the href), so any slice of a
// target can be expanded on its own, given whether it starts inside the
// query, and the body's size (for its framing) is known without building it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace serving::http {

// The most bytes one target byte becomes in each form.
inline constexpr std::size_t kLocationWidest = 3;
inline constexpr std::size_t kHrefWidest = 5;

// `in_query`: the slice starts after the "?" that ends the path.
void append_location(std::string& out, std::string_view target, bool in_query = false);
std::size_t location_size(std::string_view target);

void append_location_href(std::string& out, std::string_view target, bool in_query = false);
std::size_t location_href_size(std::string_view target);

// The redirect's HTML body, a link to its target whose text is the status's
// reason phrase: these literals, with the target in its href form in place
// of the one at kRedirectBodyTarget. Written whole (append_redirect_body)
// for a short target, piece by piece (redirect_source.h) for a long one.
inline constexpr std::size_t kRedirectBodyTarget = 1;
std::array<std::string_view, 5> redirect_body(int code);
void append_redirect_body(std::string& out, std::string_view target, int code);

}  // namespace serving::http
