#include "serving/base/assert.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SERVING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SERVING_SANITIZED 1
#endif
#endif
#ifdef SERVING_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace serving::base {

void assertion_failed(const char* file, int line, const char* what,
                      const char* condition) noexcept {
  // Composed on the stack and written once: the process may be out of
  // memory, and another thread may be writing its own line.
  char text[1024];
  std::size_t n = 0;
  const auto put = [&](const char* s) {
    const std::size_t len = std::strlen(s);
    const std::size_t take = len < sizeof text - 1 - n ? len : sizeof text - 1 - n;
    std::memcpy(text + n, s, take);
    n += take;
  };
  char digits[16];
  int d = sizeof digits;
  digits[--d] = '\0';
  unsigned value = line > 0 ? static_cast<unsigned>(line) : 0;
  do {
    digits[--d] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && d > 0);
  put(file);
  put(":");
  put(digits + d);
  put(": assertion failed: ");
  put(what);
  put(" (");
  put(condition);
  put(")");
  text[n++] = '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, n);
#ifdef SERVING_SANITIZED
  __sanitizer_print_stack_trace();
#endif
  // A broken invariant ends the process as a crash does (a core where the
  // system keeps one), not as the operator's SIGABRT, whose handler dumps
  // the tasks and exits 2.
  struct sigaction crash = {};
  crash.sa_handler = SIG_DFL;
  sigemptyset(&crash.sa_mask);
  sigaction(SIGABRT, &crash, nullptr);
  std::abort();
}

}  // namespace serving::base
