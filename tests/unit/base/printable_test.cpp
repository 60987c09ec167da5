#include "serving/base/printable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace serving::base {
namespace {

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
}  // namespace serving::base
