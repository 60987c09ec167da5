#include "serving/http/path_clean.h"

namespace serving::http {
namespace {

bool is_dot_segment(std::string_view seg) { return seg == "." || seg == ".."; }

}  // namespace

bool is_clean_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Walk the segments after the leading "/": an empty segment (a "//" run)
  // anywhere but a final trailing "/" is unclean, as is any dot segment.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (is_dot_segment(seg)) return false;
    if (seg.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

std::string clean_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") {
      // nothing to add
    } else if (seg == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the "/" that follows every kept segment
        out.erase(out.rfind('/') + 1);
      }
    } else {
      out.append(seg);
      out.push_back('/');
    }
    start = end + 1;
  }
  // Every kept segment left a "/" behind it; keep it only where the
  // received path itself ended in "/".
  if (out.size() > 1 && !(path.size() > 0 && path.back() == '/')) out.pop_back();
  return out;
}

}  // namespace serving::http
