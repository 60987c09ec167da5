#include "serving/base/logger.h"

#include <time.h>

#include <mutex>

#include "serving/base/std_stream.h"

namespace serving::base {
namespace {

// A 32-bit time_t ends on 2038-01-19; every build asks for 64 bits.
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64 on 32-bit targets)");

void append_two_digits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string log_time_prefix(const std::tm& local) {
  std::string out;
  out.reserve(24);
  long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year >= 0 && year <= 9999) {
    out.push_back(static_cast<char>('0' + year / 1000));
    out.push_back(static_cast<char>('0' + year / 100 % 10));
    append_two_digits(out, static_cast<int>(year % 100));
  } else {
    out += std::to_string(year);
  }
  out.push_back('/');
  append_two_digits(out, local.tm_mon + 1);
  out.push_back('/');
  append_two_digits(out, local.tm_mday);
  out.push_back(' ');
  append_two_digits(out, local.tm_hour);
  out.push_back(':');
  append_two_digits(out, local.tm_min);
  out.push_back(':');
  append_two_digits(out, local.tm_sec);
  out.push_back(' ');
  return out;
}

void load_time_zone() { tzset(); }

std::string log_stamp(int clock_result, const timespec& now) {
  const time_t seconds = clock_result == 0 ? now.tv_sec : 0;
  // localtime_r reads the zone only if nothing has read it yet, and never
  // again after that: no file is opened here once load_time_zone() ran.
  std::tm local = {};
  if (localtime_r(&seconds, &local) == nullptr) gmtime_r(&seconds, &local);
  return log_time_prefix(local);
}

void log_line(std::string_view message) {
  std::lock_guard<std::mutex> lock(log_mutex());
  timespec now = {};
  std::string line = log_stamp(clock_gettime(CLOCK_REALTIME, &now), now);
  line.append(message);
  line.push_back('\n');
  write_std_stream(2, line);
}

}  // namespace serving::base
