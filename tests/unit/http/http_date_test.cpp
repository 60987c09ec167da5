#include "serving/http/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string_view>

namespace serving::http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  const struct {
    std::int64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},  // the last second of a 32-bit time_t
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"}, {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    char out[kHttpDateLength];
    format_http_date(c.seconds, out);
    EXPECT_EQ(std::string_view(out, kHttpDateLength), c.text);
  }
  DateCache cache;
  cache.set(784111777);
  EXPECT_EQ(cache.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// A clock reading past 2038 goes through time_t and timespec whole.
TEST(DateCache, ClockReadingAfter2038) {
  DateCache cache;
  timespec now = {};
  now.tv_sec = 2147483648;
  cache.refresh(0, now);
  EXPECT_EQ(cache.text(), "Tue, 19 Jan 2038 03:14:08 GMT");
  now.tv_sec = 4107542400;
  cache.refresh(0, now);
  EXPECT_EQ(cache.text(), "Mon, 01 Mar 2100 00:00:00 GMT");
}

// A failed reading keeps the last good text, even when the time it left
// behind is garbage; before any good reading the text is the epoch.
TEST(DateCache, FailedClockReadingKeepsTheLastGoodText) {
  timespec garbage = {};
  garbage.tv_sec = 951782400;
  DateCache cache;
  cache.refresh(-1, garbage);
  EXPECT_EQ(cache.text(), "Thu, 01 Jan 1970 00:00:00 GMT");

  timespec good = {};
  good.tv_sec = 784111777;
  cache.refresh(0, good);
  cache.refresh(-1, garbage);
  EXPECT_EQ(cache.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(DateCache, RefreshReadsTheRealTimeClock) {
  DateCache cache;
  const std::time_t before = std::time(nullptr);
  cache.refresh();
  const std::time_t after = std::time(nullptr);
  // The coarse clock can lag time() by a tick, so the second before the
  // interval counts too.
  bool within = false;
  for (std::time_t t = before - 1; t <= after; ++t) {
    char expected[kHttpDateLength];
    format_http_date(t, expected);
    within = within || cache.text() == std::string_view(expected, kHttpDateLength);
  }
  EXPECT_TRUE(within) << cache.text();
}

}  // namespace
}  // namespace serving::http
