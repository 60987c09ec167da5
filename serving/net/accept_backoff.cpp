/*
 * Computes the next wait from the previous one alone and builds the log text for it; the caller
 * keeps the wait between failures.
 */
#include "serving/net/accept_backoff.h"

namespace serving::net {

int next_accept_backoff_ms(int previous_ms) {
  if (previous_ms <= 0) return kFirstAcceptBackoffMs;
  // Comparing with half the maximum caps the wait before doubling: 320 gives 640, but 640 is past
  // 500 and gives 1000.
  if (previous_ms >= kMaxAcceptBackoffMs / 2) return kMaxAcceptBackoffMs;
  return previous_ms * 2;
}

std::string backoff_text(int ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (int fraction = ms % 1000; fraction != 0) {
    // Adding 1000 keeps leading zeros: 1050 has fraction 50, so "1050" becomes "050", then "05",
    // and the result is "1.05s".
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 's';
  return out;
}

std::string accept_retry_message(std::string_view failure_text, int wait_ms) {
  std::string out = "http: Accept error: ";
  out.append(failure_text);
  out += "; retrying in ";
  out += backoff_text(wait_ms);
  return out;
}

}  // namespace serving::net
