/*
 * Turns epoch seconds into calendar fields with integer arithmetic and writes them as fixed-width
 * text. format_http_date splits the seconds into a day number and a second of the day;
 * civil_from_days yields the date, and the weekday comes straight from the day number. DateCache
 * takes good clock readings through set(), which reformats only when the second differs.
 */
#include "serving/http/http_date.h"

#include <time.h>

namespace serving::http {
namespace {

// A 32-bit time_t ends on 2038-01-19; every build asks for 64 bits.
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64 on 32-bit targets)");

// Days since 1970-01-01 to a proleptic Gregorian civil date; exact for the
// whole range used here, with no table and no locale.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so a leap day comes last in its year. Day 0 becomes 719468: era 4, doe
  // 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted to round down, keeping doe in
  // 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

void two_digits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace

void format_http_date(std::int64_t seconds, char* out) {
  if (seconds < kMinSeconds) seconds = kMinSeconds;
  // The upper bound keeps the year to four digits, as two_digits needs values below 100.
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // One second before the epoch gives rem -1, which becomes second 86399 of day -1.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  const auto weekday = static_cast<unsigned>(((days % 7) + 7) % 7);
  const auto secs = static_cast<unsigned>(rem);

  char* p = out;
  for (int i = 0; i < 3; ++i) *p++ = kDays[weekday * 3 + i];
  *p++ = ',';
  *p++ = ' ';
  two_digits(p, day);
  p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = kMonths[(month - 1) * 3 + i];
  *p++ = ' ';
  const auto y = static_cast<unsigned>(year);
  two_digits(p, y / 100);
  two_digits(p + 2, y % 100);
  p += 4;
  *p++ = ' ';
  two_digits(p, secs / 3600);
  p[2] = ':';
  two_digits(p + 3, secs / 60 % 60);
  p[5] = ':';
  two_digits(p + 6, secs % 60);
  p += 8;
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p++ = 'T';
}

void DateCache::refresh() {
  timespec now = {};
  refresh(clock_gettime(CLOCK_REALTIME_COARSE, &now), now);
}

void DateCache::refresh(int clock_result, const timespec& now) {
  if (clock_result != 0) return;
  set(static_cast<std::int64_t>(now.tv_sec));
}

void DateCache::set(std::int64_t seconds) {
  // The constructor has already formatted second 0, so returning early for it is correct even on
  // the first call.
  if (seconds == seconds_) return;
  seconds_ = seconds;
  format_http_date(seconds, text_);
}

}  // namespace serving::http
