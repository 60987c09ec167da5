/*
 * Checks how next_resolver_field cuts a line into fields: each call returns one field and shortens
 * the view it was given, until an empty field reports the end.
 */
#include "serving/dns/resolver_files.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace serving::dns {
namespace {

TEST(ResolverFields, SplitOnEverySeparatorAndNothingElse) {
  struct Row {
    std::string_view line;
    std::vector<std::string_view> fields;
  };
  // The NUL row gives its length explicitly, since a view made from a plain literal would stop at
  // that byte.
  const Row rows[] = {
      {"", {}},
      {" \t\r\f\v", {}},
      {"127.0.0.1 localhost", {"127.0.0.1", "localhost"}},
      {"\tnameserver\v::1\r", {"nameserver", "::1"}},
      {"a\fb  c", {"a", "b", "c"}},
      // Only those five bytes separate: a NUL or a non-ASCII byte is part of
      // a field.
      {std::string_view("x\0y z", 5), {std::string_view("x\0y", 3), "z"}},
      {"h\xc3\xa9te \xa0", {"h\xc3\xa9te", "\xa0"}},
  };
  for (const Row& row : rows) {
    std::string_view rest = row.line;
    std::vector<std::string_view> got;
    for (std::string_view f = next_resolver_field(rest); !f.empty();
         f = next_resolver_field(rest)) {
      got.push_back(f);
    }
    EXPECT_EQ(got, row.fields) << row.line;
    // Separators after the last field must be used up too.
    EXPECT_TRUE(rest.empty()) << row.line;
  }
}

}  // namespace
}  // namespace serving::dns
