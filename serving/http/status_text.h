#pragma once
// Standard reason phrases of HTTP status codes.

#include <string_view>

namespace serving {

// The reason phrase for code, or empty for a code without one.
std::string_view status_text(int code);

// Whether a reply with this status may carry a body (not 1xx, 204, 304).
constexpr bool status_allows_body(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

}  // namespace serving
