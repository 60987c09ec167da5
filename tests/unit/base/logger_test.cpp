#include "serving/base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace serving::base {
namespace {

std::tm broken_down(int year, int month, int day, int hour, int minute, int second) {
  std::tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(Logger, TimePrefix) {
  EXPECT_EQ(log_time_prefix(broken_down(2025, 3, 1, 9, 30, 0)), "2025/03/01 09:30:00 ");
  EXPECT_EQ(log_time_prefix(broken_down(1999, 12, 31, 23, 59, 59)), "1999/12/31 23:59:59 ");
  EXPECT_EQ(log_time_prefix(broken_down(7, 1, 2, 3, 4, 5)), "0007/01/02 03:04:05 ");
  EXPECT_EQ(log_time_prefix(broken_down(2038, 1, 19, 3, 14, 60)), "2038/01/19 03:14:60 ");
  EXPECT_EQ(log_time_prefix(broken_down(12345, 1, 1, 0, 0, 0)), "12345/01/01 00:00:00 ");
}

// Times past the end of a 32-bit time_t, broken down by the C library.
TEST(Logger, TimePrefixAfter2038) {
  const struct {
    std::time_t seconds;
    std::string_view utc;
  } cases[] = {
      {2147483647, "2038/01/19 03:14:07 "},
      {2147483648, "2038/01/19 03:14:08 "},
      {4102444800, "2100/01/01 00:00:00 "},
  };
  for (const auto& c : cases) {
    std::tm utc = {};
    ASSERT_NE(gmtime_r(&c.seconds, &utc), nullptr) << c.seconds;
    EXPECT_EQ(log_time_prefix(utc), c.utc);
  }
}

// The stamp of a clock reading is the local time of its second; a failed
// reading stamps the epoch, whatever the reading left behind.
TEST(Logger, StampOfAClockReading) {
  const auto local_prefix = [](std::time_t seconds) {
    std::tm local = {};
    localtime_r(&seconds, &local);
    return log_time_prefix(local);
  };
  timespec after_2038 = {};
  after_2038.tv_sec = 4102444800;
  after_2038.tv_nsec = 999999999;
  EXPECT_EQ(log_stamp(0, after_2038), local_prefix(4102444800));
  EXPECT_TRUE(log_stamp(0, after_2038).starts_with("2099/12/31 ") ||
              log_stamp(0, after_2038).starts_with("2100/01/01 "))
      << log_stamp(0, after_2038);
  EXPECT_EQ(log_stamp(-1, after_2038), local_prefix(0));
}

// Runs log_line with descriptor 2 sent into a pipe, and gives what came out.
std::string captured_log_line(std::string_view message) {
  int ends[2];
  if (pipe(ends) != 0) return "<no pipe>";
  const int saved = dup(2);
  dup2(ends[1], 2);
  log_line(message);
  dup2(saved, 2);
  close(saved);
  close(ends[1]);
  std::string out;
  char chunk[512];
  for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  close(ends[0]);
  return out;
}

// "YYYY/MM/DD HH:MM:SS " with digits where the pattern has '9'.
bool has_stamp_shape(std::string_view text) {
  static constexpr std::string_view kShape = "9999/99/99 99:99:99 ";
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '9' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

TEST(Logger, OneLineWithTheDateAndTime) {
  const std::string line = captured_log_line("http: Accept error: something; retrying in 5ms");
  EXPECT_TRUE(has_stamp_shape(line)) << line;
  EXPECT_EQ(line.substr(20), "http: Accept error: something; retrying in 5ms\n");
}

// In a fresh process, so that the zone is read for the first time with TZ
// set: fourteen hours east of UTC is no machine's own zone.
void log_with_fixed_zone() {
  setenv("TZ", "XST-14", 1);
  const std::time_t before = std::time(nullptr) + 14 * 3600;
  const std::string line = captured_log_line("zoned");
  const std::time_t after = std::time(nullptr) + 14 * 3600;
  std::tm b = {};
  std::tm a = {};
  gmtime_r(&before, &b);
  gmtime_r(&after, &a);
  const bool ok = line == log_time_prefix(b) + "zoned\n" || line == log_time_prefix(a) + "zoned\n";
  std::fprintf(stderr, "%s", ok ? "[zone honoured]" : line.c_str());
  _exit(0);
}

TEST(LoggerDeathTest, HonoursTz) {
  EXPECT_EXIT(log_with_fixed_zone(), testing::ExitedWithCode(0), "\\[zone honoured\\]");
}

void log_into_broken_pipe() {
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (pipe(ends) != 0) _exit(3);
  close(ends[0]);
  dup2(ends[1], 2);
  log_line("nobody reads this");
  _exit(0);
}

TEST(LoggerDeathTest, BrokenPipeEndsTheProcessBySigpipe) {
  EXPECT_EXIT(log_into_broken_pipe(), testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace serving::base
