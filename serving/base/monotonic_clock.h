#pragma once
// Milliseconds on CLOCK_MONOTONIC, for deadlines that must not move with
// the wall clock (a lingering close, how long a kept block has lain idle).

#include <time.h>

#include <cstdint>

namespace serving::base {

inline std::int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace serving::base
