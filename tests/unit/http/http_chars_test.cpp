/*
 * Checks the byte classes and the small scanners that work on raw header and target text. Every
 * test is a table of inputs and expected answers walked by one loop, and a failing row prints its
 * input. The rows sit on the boundaries where a scanner would accept one byte too many or too few.
 * No state passes between tests.
 */
#include "serving/http/http_chars.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace serving::http {
namespace {

TEST(HttpChars, ClassesAtTheirEdges) {
  struct Row {
    char c;
    std::uint16_t cls;
    bool in;
  };
  // Delimiters next to token bytes, the ends of the field-value range, the
  // bytes a redirect must escape and those it must leave alone.
  const Row rows[] = {
      {'~', kTchar, true},
      {'(', kTchar, false},
      {' ', kTchar, false},
      {':', kTchar, false},
      {'"', kTchar, false},
      {';', kTchar, false},
      {'=', kTchar, false},
      {'\x80', kTchar, false},
      {'[', kHostByte, true},
      {'/', kHostByte, false},
      {'@', kHostByte, false},
      {'\x80', kHostByte, false},
      {'\t', kFieldByte, true},
      {'\xFF', kFieldByte, true},
      {'\x7F', kFieldByte, false},
      {'\r', kFieldByte, false},
      {'\0', kFieldByte, false},
      {'\t', kQdtext, true},
      {'\x80', kQdtext, true},
      {'"', kQdtext, false},
      {'\\', kQdtext, false},
      {'F', kHexDigit, true},
      {'g', kHexDigit, false},
      {'\xC1', kHexDigit, false},
      {'~', kUnreserved, true},
      {'!', kUnreserved, false},
      {'!', kSubDelim, true},
      {'/', kSubDelim, false},
      {'+', kScheme, true},
      {'_', kScheme, false},
      {'\\', kEscapedInPath, true},
      {' ', kEscapedInPath, true},
      {'\x7F', kEscapedInPath, true},
      {'\x80', kEscapedInPath, true},
      {'`', kEscapedInPath, true},
      {'%', kEscapedInPath, false},
      {'&', kEscapedInPath, false},
      {'\'', kEscapedInPath, false},
      {'?', kEscapedInPath, false},
      {'\\', kEscapedInQuery, false},
      {'<', kEscapedInQuery, false},
      {'\xFF', kEscapedInQuery, true},
  };
  // '\xC1' is 'A' (0x41) with the top bit set, so a lookup that dropped that bit would take it for
  // a hex digit.
  for (const Row& row : rows) {
    // Where char is signed, '\x80' would print as -128; going through unsigned char prints 128.
    EXPECT_EQ(in_class(row.c, row.cls), row.in)
        << "byte " << static_cast<int>(static_cast<unsigned char>(row.c)) << ", class " << row.cls;
  }
}

TEST(HttpChars, TrimOws) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  // Only SP and HTAB are optional whitespace; CR and VT stay.
  const Row rows[] = {
      {"", ""}, {" \t ", ""}, {" \ta b\t ", "a b"}, {"\r x", "\r x"}, {"x\v", "x\v"},
  };
  // Trimming works from both ends only, so the space inside "a b" survives, and a blank input
  // gives an empty view.
  for (const Row& row : rows) EXPECT_EQ(trim_ows(row.in), row.out) << row.in;
}

TEST(HttpChars, HasToken) {
  struct Row {
    std::string_view list;
    bool has_close;
  };
  // Members match whole and without regard to case, and empty members are skipped. Quotes or a
  // parameter make a different member, so "close;q=1" does not count as close.
  const Row rows[] = {
      {"close", true},       {"Keep-Alive, CLOSE", true},
      {"\t close \t", true}, {"upgrade,,close", true},
      {"closed", false},     {"clos", false},
      {"\"close\"", false},  {"close;q=1", false},
      {"cl ose", false},     {"", false},
      {",", false},
  };
  for (const Row& row : rows) EXPECT_EQ(has_token(row.list, "close"), row.has_close) << row.list;
}

TEST(HttpChars, ValidEscapes) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  // Each % needs two hex digits after it. "%%20" fails at its first %, although "%20" alone would
  // pass, and 0xB0 is '0' with the top bit set.
  const Row rows[] = {
      {"", true},     {"/a%20b", true}, {"/%4a%4A%7e", true}, {"%", false},  {"/x%2", false},
      {"%2g", false}, {"%%20", false},  {"%\xB0\xB0", false}, {"/%", false}, {"100%", false},
  };
  for (const Row& row : rows) EXPECT_EQ(valid_escapes(row.text), row.valid) << row.text;
}

}  // namespace
}  // namespace serving::http
