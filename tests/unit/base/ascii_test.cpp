#include "serving/base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace serving::base {
namespace {

TEST(Ascii, HexValue) {
  struct Row {
    char c;
    int value;
  };
  // The bytes just outside each digit range, and the digits with the high
  // bit set, which a locale or a masking slip could take for digits.
  const Row rows[] = {
      {'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},    {'F', 15},
      {'/', -1}, {':', -1}, {'`', -1},  {'g', -1},    {'@', -1},    {'G', -1},
      {'x', -1}, {' ', -1}, {'\0', -1}, {'\xB0', -1}, {'\xC1', -1}, {'\xE6', -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hex_value(row.c), row.value) << static_cast<int>(static_cast<unsigned char>(row.c));
  }
}

TEST(Ascii, CaseFolding) {
  struct Row {
    std::string_view a;
    std::string_view lower;  // all lower case, so equals_lower applies too
    bool equal;
  };
  // Only A-Z fold: not the bytes that differ from a letter by 0x20 ('[' and
  // '{', '@' and '`'), nor Latin-1 letters (0xC9 and 0xE9).
  const Row rows[] = {
      {"Content-Length", "content-length", true},
      {"KEEP-ALIVE", "keep-alive", true},
      {"", "", true},
      {"host", "hos", false},
      {"hosT", "host ", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\xC9", "\xE9", false},
      {"Z", "z", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(equal_fold(row.a, row.lower), row.equal) << row.a;
    EXPECT_EQ(equal_fold(row.lower, row.a), row.equal) << row.a;
    EXPECT_EQ(equals_lower(row.a, row.lower), row.equal) << row.a;
  }
}

}  // namespace
}  // namespace serving::base
