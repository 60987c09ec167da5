/*
 * Works out the listen backlog from the kernel's somaxconn setting and the kernel version. The
 * file and uname are read in listen_backlog(), which passes plain values to two functions that do
 * no I/O, so the rules can be exercised with any input. The result is computed once and kept, so a
 * later change of the setting is not seen by a running process.
 */
#include "serving/net/listen_backlog.h"

#include <sys/utsname.h>

#include <cstdint>
#include <string>

#include "serving/base/system_file.h"

namespace serving::net {
namespace {

constexpr std::uint32_t kFieldLimit = 0xFFFFFF;
constexpr int kSixteenBitLimit = 65535;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::optional<std::string> read_start(const char* path) {
  base::SystemFile file(path);
  if (!file.present()) return std::nullopt;
  // The value is a handful of digits; the first line is all that counts,
  // so reading stops once it is in.
  std::string out;
  char chunk[256];
  // The size is checked before each read, so text without a newline ends the loop at no more than
  // 4095 + 256 bytes.
  while (out.size() < 4096 && out.find('\n') == std::string::npos) {
    const std::size_t n = file.read(chunk, sizeof chunk);
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

}  // namespace

int backlog_from_somaxconn(std::optional<std::string_view> content, int kernel_major,
                           int kernel_minor) {
  if (!content) return kDefaultListenBacklog;
  std::string_view rest = *content;
  const std::string_view line = base::next_line(rest);
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;

  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<std::uint32_t>(line[i] - '0');
    // Checked after every digit, so value stays below 16777215 before the next multiplication and
    // cannot overflow 32 bits.
    if (value >= kFieldLimit) return kDefaultListenBacklog;
  }
  if (digits == 0 || value == 0) return kDefaultListenBacklog;

  const bool sixteen_bit_kernel = kernel_major < 4 || (kernel_major == 4 && kernel_minor < 1);
  if (sixteen_bit_kernel && value > kSixteenBitLimit) return kSixteenBitLimit;
  return static_cast<int>(value);
}

void parse_kernel_release(std::string_view release, int* major, int* minor) {
  int parts[2] = {0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 2; ++part) {
    long value = 0;
    for (; i < release.size() && release[i] >= '0' && release[i] <= '9'; ++i) {
      // Digits past the cap are still consumed but no longer counted, so value stays under
      // 10000000, fits an int, and i still ends at the separator.
      if (value < 1000000) value = value * 10 + (release[i] - '0');
    }
    parts[part] = static_cast<int>(value);
    // May step past the end: for "6", i becomes 2, the next digit loop does not run, and minor
    // stays 0.
    ++i;  // the separator
  }
  *major = parts[0];
  *minor = parts[1];
}

int listen_backlog() {
  static const int backlog = [] {
    int major = 0;
    int minor = 0;
    utsname names = {};
    // If uname fails the version stays 0.0, which counts as older than 4.1, so the backlog is held
    // to 65535.
    if (uname(&names) == 0) parse_kernel_release(names.release, &major, &minor);
    std::optional<std::string> content = read_start("/proc/sys/net/core/somaxconn");
    if (!content) return backlog_from_somaxconn(std::nullopt, major, minor);
    return backlog_from_somaxconn(std::string_view(*content), major, minor);
  }();
  return backlog;
}

}  // namespace serving::net
