#pragma once
// Giving the allocator's free memory back to the system after a burst, at a
// cost no client can raise.
//
// The connections a burst held at once leave the allocator's arenas large
// and full of holes, which it gives back only when asked. Asking walks
// every free chunk of every arena and gives back each free page, with a
// system call and a flush of the other threads' address translations for
// each run of them, whether or not they were given back before: with a
// heap full of holes a call costs tens of milliseconds, and a client whose
// requests each end a burst could have it made many times a second. So the
// process asks at most once per kTrimGapMs, whichever worker asks: memory
// still comes back within that time after a burst, and the cost stays a
// few percent of one core at most.

#include <cstdint>

namespace serving::memory {

inline constexpr std::int64_t kTrimGapMs = 1000;

// Gives the arenas' free memory back if no trim was made in the kTrimGapMs
// before `now_ms` (CLOCK_MONOTONIC), by any thread. Returns 0 once it did,
// else the milliseconds until it may.
std::int64_t trim_arenas(std::int64_t now_ms);

}  // namespace serving::memory
