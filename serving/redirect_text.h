#pragma once
// The two forms in which a redirect repeats its target: as the Location
// value, where bytes outside ASCII are percent-escaped (escapes already in
// the target stay as received), and as the href of the HTML body, which is
// that value with the characters special to HTML escaped as entities.
//
// Both are byte-by-byte expansions of the target (at most three bytes out
// per byte in for the Location, five for the href), so any slice of a
// target can be expanded on its own, and the body's size (for its framing)
// is known without building it.

#include <cstddef>
#include <string>
#include <string_view>

namespace serving {

// The most bytes one target byte becomes in each form.
inline constexpr std::size_t kLocationWidest = 3;
inline constexpr std::size_t kHrefWidest = 5;

void append_location(std::string& out, std::string_view target);

void append_location_href(std::string& out, std::string_view target);
std::size_t location_href_size(std::string_view target);

}  // namespace serving
