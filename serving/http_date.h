#pragma once
// The Date header text: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// always 29 bytes, in UTC.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace serving {

inline constexpr std::size_t kHttpDateLength = 29;

// Writes the date for `seconds` since the epoch into out[0..29).
// Works for years 0 to 9999; other years are clamped to those bounds.
void format_http_date(std::int64_t seconds, char* out);

// One thread's cached Date text. refresh() is called once per loop turn;
// the text is reformatted only when the second has changed, so replies
// never touch the clock or the formatter themselves.
class DateCache {
 public:
  // Reads the real-time clock (coarse: second resolution is all we need).
  void refresh();
  // Sets the time directly (tests, and callers that already read the clock).
  void set(std::int64_t seconds);
  std::string_view text() const { return {text_, kHttpDateLength}; }

 private:
  std::int64_t seconds_ = -1;
  char text_[kHttpDateLength] = {};
};

}  // namespace serving
