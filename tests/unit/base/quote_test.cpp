#include "serving/base/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "serving/base/printable.h"

namespace serving {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  const char* name;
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
    EXPECT_EQ(quoted(c.input), want) << c.name;
  }
}

TEST(Quote, AppendsAfterExistingText) {
  std::string out = "{\"version\":";
  append_quoted(out, "0.1.0");
  out += '}';
  EXPECT_EQ(out, "{\"version\":\"0.1.0\"}");
}

struct Edge {
  char32_t c;
  bool printable;
};

// Edges of runs, chosen where a category or an allocation boundary falls.
constexpr Edge kEdges[] = {
    {0x00, false},     {0x1F, false},       {0x20, true},        {0x7E, true},
    {0x7F, false},     {0x80, false},       {0x9F, false},       {0xA0, false},
    {0xA1, true},      {0xAC, true},        {0xAD, false},       {0xAE, true},
    {0x0377, true},    {0x0378, false},     {0x3400, true},      {0x4DBF, true},
    {0x9FFF, true},    {0xAC00, true},      {0xD7A3, true},      {0xD7A4, false},
    {0xD800, false},   {0xDFFF, false},     {0xE000, false},     {0xF8FF, false},
    {0xF900, true},    {0xFFFD, true},      {0xFFFE, false},     {0xFFFF, false},
    {0x10000, true},   {0x1F6DC, true},     {0x2EBE0, true},     {0x2EBE1, false},
    {0x2EBF0, false},  {0x323AF, true},     {0x323B0, false},    {0xE0001, false},
    {0xE0100, true},   {0xE01EF, true},     {0xE01F0, false},    {0x10FFFF, false},
    {0x110000, false}, {0x7FFFFFFF, false}, {0xFFFFFFFF, false},
};

TEST(Printable, Edges) {
  for (const Edge& e : kEdges) {
    EXPECT_EQ(is_printable(e.c), e.printable) << std::hex << static_cast<unsigned long>(e.c);
  }
}

// Every row of the table, probed just outside and at both ends, so that the
// search is checked at each boundary and not only where the list above looks.
TEST(Printable, EveryRowBoundary) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kRows[] = {
#include "serving/base/printable_ranges.inc"
  };
  for (const Range& r : kRows) {
    EXPECT_FALSE(is_printable(r.first - 1)) << std::hex << static_cast<unsigned long>(r.first);
    EXPECT_TRUE(is_printable(r.first)) << std::hex << static_cast<unsigned long>(r.first);
    EXPECT_TRUE(is_printable(r.last)) << std::hex << static_cast<unsigned long>(r.last);
    EXPECT_FALSE(is_printable(r.last + 1)) << std::hex << static_cast<unsigned long>(r.last);
  }
}

// The committed table must be what the generator makes from the installed
// data; this catches a hand edit or a generator change without regeneration.
TEST(Printable, TableMatchesGenerator) {
  const std::string data = "/usr/share/unicode/UnicodeData.txt";
  if (!std::ifstream(data)) GTEST_SKIP() << data << " is not installed";
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";

  const std::string source = PELLOWHARN_SOURCE_DIR;
  const std::string command =
      "python3 '" + source + "/tools/gen_printable_table.py' '" + data + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) generated.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << command;

  std::ifstream committed_file(source + "/serving/base/printable_ranges.inc", std::ios::binary);
  ASSERT_TRUE(committed_file);
  const std::string committed{std::istreambuf_iterator<char>(committed_file),
                              std::istreambuf_iterator<char>()};
  EXPECT_TRUE(generated == committed) << "serving/base/printable_ranges.inc is stale: regenerate "
                                         "it with tools/gen_printable_table.py";
}

}  // namespace
}  // namespace serving
