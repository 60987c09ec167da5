/*
 * Runs paths through clean_path and holds is_clean_path to the same table: a path counts as clean
 * exactly when cleaning leaves it unchanged.
 */
#include "serving/http/path_clean.h"

#include <gtest/gtest.h>

#include <string_view>

namespace serving::http {
namespace {

// Escapes are not decoded, so "%2E%2E" is an ordinary segment, and ".." at the root stays there.
TEST(PathClean, CleansTheEscapedForm) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"hello", "/hello"},
      {"//hello", "/hello"},
      {"/./hello", "/hello"},
      {"/x/../hello", "/hello"},
      {"/hello/.", "/hello"},
      {"/hello/", "/hello/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/a//b///", "/a/b/"},
      {"/x/%2E%2E/y", "/x/%2E%2E/y"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"/a/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_path(c.in), c.out);
    EXPECT_EQ(is_clean_path(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace serving::http
