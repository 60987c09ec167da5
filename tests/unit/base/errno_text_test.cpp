/*
 * Checks the wording of error numbers in failure texts: known numbers give a fixed lower-case
 * phrase, others their decimal value after "errno". The first two tests compare whole strings from
 * errno_text, and the last scans errno_description for the style that the phrases share.
 */
#include "serving/base/errno_text.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cctype>

namespace serving::base {
namespace {

TEST(ErrnoText, NumbersUsedInFailureTexts) {
  struct Row {
    int err;
    const char* text;
  };
  const Row rows[] = {
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {EPROTONOSUPPORT, "protocol not supported"},
      {EAFNOSUPPORT, "address family not supported by protocol"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ENOBUFS, "no buffer space available"},
      // Numbers as written in the table, so a wrong errno.h could not hide
      // a shifted row.
      {11, "resource temporarily unavailable"},
      {24, "too many open files"},
      {98, "address already in use"},
      {105, "no buffer space available"},
      {ENOTSOCK, "socket operation on non-socket"},
      {ECONNABORTED, "software caused connection abort"},
      {ETIMEDOUT, "connection timed out"},
      {EPIPE, "broken pipe"},
      {EHWPOISON, "memory page has hardware error"},
  };
  for (const Row& row : rows) EXPECT_EQ(errno_text(row.err), row.text) << row.err;
}

// Covers gaps inside the assigned range, 134 just past EHWPOISON (133), zero, and both ends of
// int.
TEST(ErrnoText, NumbersWithoutTextAreSpelledOut) {
  EXPECT_EQ(errno_text(0), "errno 0");
  EXPECT_EQ(errno_text(41), "errno 41");  // unassigned on Linux
  EXPECT_EQ(errno_text(58), "errno 58");
  EXPECT_EQ(errno_text(134), "errno 134");
  EXPECT_EQ(errno_text(512), "errno 512");
  EXPECT_EQ(errno_text(-1), "errno -1");
  EXPECT_EQ(errno_text(2147483647), "errno 2147483647");
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int. Its
  // sign cannot be dropped by negating it as an int, which would overflow.
  EXPECT_EQ(errno_text(-2147483647 - 1), "errno -2147483648");
}

TEST(ErrnoText, EveryTextIsLowerCaseWithoutFinalStop) {
  for (int err = 1; err < 200; ++err) {
    std::string_view text = errno_description(err);
    // An empty description marks a number without text, and back() on an empty view is undefined.
    if (text.empty()) continue;
    EXPECT_NE(text.back(), '.') << err;
    // isupper is undefined for negative values other than EOF, which a signed char could pass
    // without the cast.
    for (char c : text) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << err;
  }
}

}  // namespace
}  // namespace serving::base
