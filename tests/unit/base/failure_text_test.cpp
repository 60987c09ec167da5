/*
 * Checks how each kind of failure is worded: the operation and its subject come first, then the
 * reason, with colons between them.
 */
#include "serving/base/failure_text.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace serving::base {
namespace {

TEST(FailureText, Wordings) {
  struct Row {
    Failure failure;
    const char* text;
  };
  // Error 41 has no phrase, so its number ends the text. The socket rows gain "tcp" without
  // passing it. An empty middle argument to lookup_failure leaves out the " on " part, as in
  // "lookup db: i/o timeout".
  const Row rows[] = {
      {call_failure("epoll_create1", EMFILE), "epoll_create1: too many open files"},
      {call_failure("epoll_create1", 41), "epoll_create1: errno 41"},
      {socket_failure("listen", ":8080", "bind", EADDRINUSE),
       "listen tcp :8080: bind: address already in use"},
      {socket_failure("accept", "[::]:8080", "accept4", EMFILE),
       "accept tcp [::]:8080: accept4: too many open files"},
      {lookup_failure("tcp/nosuch", "unknown port"), "lookup tcp/nosuch: unknown port"},
      {lookup_failure("db", "", "i/o timeout"), "lookup db: i/o timeout"},
      {lookup_failure("db", "[::1]:53", kNoSuchHost), "lookup db on [::1]:53: no such host"},
      {address_failure("8080", "missing port in address"), "address 8080: missing port in address"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.failure.text(), row.text);
}

}  // namespace
}  // namespace serving::base
