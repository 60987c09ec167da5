#include "serving/memory/arena_trim.h"

#include <malloc.h>

#include <atomic>

namespace serving::memory {
namespace {

// When the last trim began; written by the thread that claims the next.
std::atomic<std::int64_t> last_trim_ms{INT64_MIN / 2};

}  // namespace

std::int64_t trim_arenas(std::int64_t now_ms) {
  std::int64_t last = last_trim_ms.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t due = last + kTrimGapMs - now_ms;
    if (due > 0) return due;
    if (last_trim_ms.compare_exchange_weak(last, now_ms, std::memory_order_relaxed)) break;
  }
  // A sanitizer's allocator is its own, which this call does not reach.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
  return 0;
}

}  // namespace serving::memory
