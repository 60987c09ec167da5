#pragma once
// The wait after an accept failure that is worth retrying (out of
// descriptors): short at first so that service resumes quickly once
// descriptors are free, doubling so that a lasting shortage does not spin
// or flood the log. Pure functions.

#include <string>
#include <string_view>

namespace serving::net {

inline constexpr int kFirstAcceptBackoffMs = 5;
inline constexpr int kMaxAcceptBackoffMs = 1000;

// The wait after a retried failure, given the previous wait (0 when the
// last accept succeeded): 5, 10, 20, ... 640, then 1000 for good.
int next_accept_backoff_ms(int previous_ms);

// A wait as the log shows it: "5ms", "640ms", "1s" ("1.5s" for waits this
// policy never makes).
std::string backoff_text(int ms);

// The log message, before the date prefix: "http: Accept error: " + failure
// text + "; retrying in " + backoff_text(wait).
std::string accept_retry_message(std::string_view failure_text, int wait_ms);

}  // namespace serving::net
