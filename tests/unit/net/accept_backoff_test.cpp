/*
 * Checks the wait between failed accepts, from the sequence of waits to the text that goes in the
 * log. The caller passes in the previous wait, with 0 meaning none so far.
 */
#include "serving/net/accept_backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serving::net {
namespace {

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<std::string> seen;
  int wait = 0;
  // Eleven steps run past the cap: 640 doubled would be 1280, so the ninth wait is held at 1000,
  // and two more show that it stays there.
  for (int i = 0; i < 11; ++i) {
    wait = next_accept_backoff_ms(wait);
    seen.push_back(backoff_text(wait));
  }
  const std::vector<std::string> expected = {"5ms",   "10ms",  "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s",   "1s",   "1s"};
  EXPECT_EQ(seen, expected);
}

TEST(AcceptBackoff, SuccessResetsToTheFirstWait) {
  EXPECT_EQ(next_accept_backoff_ms(0), 5);
  EXPECT_EQ(next_accept_backoff_ms(1000), 1000);
}

TEST(AcceptBackoff, DurationTexts) {
  EXPECT_EQ(backoff_text(1), "1ms");
  EXPECT_EQ(backoff_text(999), "999ms");
  EXPECT_EQ(backoff_text(1000), "1s");
  EXPECT_EQ(backoff_text(1500), "1.5s");
  EXPECT_EQ(backoff_text(2005), "2.005s");
}

TEST(AcceptBackoff, RetryMessage) {
  EXPECT_EQ(accept_retry_message("accept tcp [::]:8080: accept4: too many open files", 5),
            "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying "
            "in 5ms");
}

}  // namespace
}  // namespace serving::net
