#pragma once
// Lexical cleaning of a request path in its escaped form: "." and ".."
// segments resolved, runs of "/" collapsed, a leading "/" ensured, a
// trailing "/" kept only where the input had one. Percent escapes are left
// alone, so "%2E%2E" is an ordinary segment and never climbs.

#include <string>
#include <string_view>

namespace serving::http {

// True when clean_path(path) would return path unchanged; allocation-free,
// so the common already-clean request costs one scan.
bool is_clean_path(std::string_view path);

// The cleaned form of path ("" becomes "/"; ".." never climbs above "/").
std::string clean_path(std::string_view path);

}  // namespace serving::http
