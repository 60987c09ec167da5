#pragma once
// The Date header text: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// always 29 bytes, in UTC.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace serving::http {

inline constexpr std::size_t kHttpDateLength = 29;

// Writes the date for `seconds` since the epoch into out[0..29).
// Works for years 0 to 9999; other years are clamped to those bounds.
void format_http_date(std::int64_t seconds, char* out);

// One thread's cached Date text. refresh() is called once per loop turn;
// the text is reformatted only when the second has changed, so replies
// never touch the clock or the formatter themselves. The text is always a
// well-formed date: the epoch until the first good reading of the clock,
// then the last good reading.
class DateCache {
 public:
  DateCache() { format_http_date(seconds_, text_); }
  // Reads the real-time clock (coarse: second resolution is all we need).
  void refresh();
  // Takes one reading of the clock: `clock_result` is what clock_gettime
  // returned and `now` what it filled in. A failed reading leaves the text
  // of the last good one, whatever `now` holds.
  void refresh(int clock_result, const timespec& now);
  // Sets the time directly (tests, and callers that already read the clock).
  void set(std::int64_t seconds);
  std::string_view text() const { return {text_, kHttpDateLength}; }

 private:
  std::int64_t seconds_ = 0;
  char text_[kHttpDateLength];
};

}  // namespace serving::http
