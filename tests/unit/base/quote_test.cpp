/*
 * Checks how text is put between quotation marks with unsafe or unprintable parts escaped. A table
 * pairs input bytes with the expected body, and one loop adds the marks and compares the result
 * with quoted. A separate test covers append_quoted, which adds to a string that already holds
 * text.
 */
#include "serving/base/quote.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

namespace serving::base {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  const char* name;
  // A view carries its own length, so the nul row can hold a zero byte; built from a plain literal
  // it would stop there and be empty.
  std::string_view input;
  std::string_view want;  // without the surrounding quotation marks
};

// Byte strings are spelled out in hex; adjacent literals keep a hex escape from
// swallowing a following hex-looking letter.
constexpr QuoteCase kQuoteCases[] = {
    {"empty", "", ""},
    {"build version", "0.1.0", "0.1.0"},
    {"space stays", "a b", "a b"},
    {"tab", "0.1\t0", "0.1\\t0"},
    {"all short escapes", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
    {"quotation mark and backslash", "\"\\", "\\\"\\\\"},
    {"nul", "\x00"sv, "\\x00"},
    {"other controls", "\x01\x06\x0e\x1b\x1f", "\\x01\\x06\\x0e\\x1b\\x1f"},
    {"delete", "\x7f", "\\x7f"},
    {"e acute stays", "\xc3\xa9", "\xc3\xa9"},
    {"C1 control", "\xc2\x85", "\\u0085"},
    {"no-break space", "\xc2\xa0", "\\u00a0"},
    {"soft hyphen", "\xc2\xad", "\\u00ad"},
    {"zero width space", "\xe2\x80\x8b", "\\u200b"},
    {"line separator", "\xe2\x80\xa8", "\\u2028"},
    {"byte order mark", "\xef\xbb\xbf", "\\ufeff"},
    {"ideographic space", "\xe3\x80\x80", "\\u3000"},
    {"private use", "\xee\x80\x80", "\\ue000"},
    {"noncharacter", "\xef\xbf\xbf", "\\uffff"},
    {"CJK ideograph stays", "\xe4\xb8\x80", "\xe4\xb8\x80"},
    {"language tag", "\xf3\xa0\x80\x81", "\\U000e0001"},
    {"unassigned plane 1", "\xf0\x90\x80\x8c", "\\U0001000c"},
    {"plane 16 private use", "\xf4\x8f\xbf\xbd", "\\U0010fffd"},
    {"emoji stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    // U+1F6DC was assigned in 15.0 itself, so it is printable.
    {"wireless stays", "\xf0\x9f\x9b\x9c", "\xf0\x9f\x9b\x9c"},
    // Assigned after 15.0: U+2FFC and U+31EF and U+2EBF0 in 15.1, U+0897 and
    // U+1FAE9 in 16.0. Unassigned in the table, so escaped.
    {"new in 15.1, BMP", "\xe2\xbf\xbc\xe3\x87\xaf", "\\u2ffc\\u31ef"},
    {"new in 15.1, plane 2", "\xf0\xae\xaf\xb0", "\\U0002ebf0"},
    {"new in 16.0", "\xe0\xa2\x97\xf0\x9f\xab\xa9", "\\u0897\\U0001fae9"},
    {"stray continuation", "\x80", "\\x80"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"overlong four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"never a lead byte", "\xf5\xff", "\\xf5\\xff"},
    {"cut off at end", "\xe2\x82", "\\xe2\\x82"},
    {"cut off before ASCII",
     "\xe2\x82"
     "A",
     "\\xe2\\x82"
     "A"},
    {"valid after invalid", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
    {"last two-byte before surrogates", "\xed\x9f\xbf", "\\ud7ff"},
};

TEST(Quote, Cases) {
  for (const QuoteCase& c : kQuoteCases) {
    std::string want = "\"";
    want += c.want;
    want += '"';
    // The row name is printed on failure because the input may hold control or invalid bytes.
    EXPECT_EQ(quoted(c.input), want) << c.name;
  }
}

// The text already in the string must stay unescaped, its own quotation marks included; only the
// appended value is quoted.
TEST(Quote, AppendsAfterExistingText) {
  std::string out = "{\"version\":";
  append_quoted(out, "0.1.0");
  out += '}';
  EXPECT_EQ(out, "{\"version\":\"0.1.0\"}");
}

}  // namespace
}  // namespace serving::base
