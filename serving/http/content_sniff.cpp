/*
 * Chooses a content type from a bounded leading slice of the body, with the first match winning.
 * Markup is tried first, on the text after leading whitespace; the exact signatures and the RIFF
 * check follow, on the slice from its very first byte. If nothing matches, one binary control byte
 * decides between octet-stream and plain text. The returned views point at string literals, so
 * they do not depend on the body's lifetime.
 */
#include "serving/http/content_sniff.h"

#include <array>

#include "serving/base/ascii.h"
#include "serving/http/byte_scan.h"

namespace serving::http {
namespace {

constexpr std::size_t kSniffLength = 512;

bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes that never occur in text: their presence marks binary data.
bool is_binary(unsigned char c) {
  // Tab, LF, FF, CR and ESC are the control bytes below 0x20 left out, so text with terminal
  // escape sequences still counts as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool starts_with(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// An HTML tag signature: case-insensitive name, then a space or ">".
bool html_tag(std::string_view data, std::string_view upper) {
  if (data.size() < upper.size() + 1) return false;
  if (!base::equal_fold(data.substr(0, upper.size()), upper)) return false;
  // The terminator keeps short names from matching longer ones: "<B" fails on "<BODY>" because the
  // next byte is "O". A name that ends exactly at the end of the data does not match either.
  const char end = data[upper.size()];
  return end == ' ' || end == '>';
}

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

// Signatures that begin with a zero byte need the explicit length: a view made from the bare
// literal would be empty, and an empty prefix matches every body. No prefix here begins another,
// so the order of rows does not affect the result.
constexpr std::array<Signature, 16> kExact = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
}};

// Whether some exact signature, or the RIFF one, starts with byte b: most
// bodies start with none of them and skip the comparisons.
constexpr std::array<bool, 256> make_signature_starts() {
  // Any signature tested outside kExact must have its first byte marked here too, as RIFF does, or
  // the lookup skips its test.
  std::array<bool, 256> t{};
  for (const Signature& s : kExact) t[static_cast<unsigned char>(s.prefix[0])] = true;
  t['R'] = true;
  return t;
}

constexpr std::array<bool, 256> kSignatureStarts = make_signature_starts();

}  // namespace

std::string_view sniff_content_type(std::string_view body) {
  const std::string_view data = body.substr(0, kSniffLength);

  std::size_t first = 0;
  while (first < data.size() && is_ws(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view text = data.substr(first);
  if (!text.empty() && text[0] == '<') {  // where every markup signature starts
    for (std::string_view tag : kHtmlTags) {
      if (html_tag(text, tag)) return "text/html; charset=utf-8";
    }
    if (starts_with(text, "<?xml")) return "text/xml; charset=utf-8";
  }

  // The emptiness test must precede data[0]; an empty body falls through to plain text. The cast
  // keeps bytes such as 0x89 from indexing negatively where char is signed.
  if (!data.empty() && kSignatureStarts[static_cast<unsigned char>(data[0])]) {
    for (const Signature& s : kExact) {
      if (starts_with(data, s.prefix)) return s.type;
    }
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are not compared; 14 is the 8 bytes
    // before the form name plus the 6 compared.
    if (data.size() >= 14 && starts_with(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
      return "image/webp";
    }
  }

  // Every binary byte is a control byte, and text has few of those: only
  // the control bytes are looked at one by one.
  for (std::size_t i = find_non_field_byte(data, 0); i < data.size();
       i = find_non_field_byte(data, i + 1)) {
    // A line feed also stops the scan but is not binary, so the search resumes one byte later.
    if (is_binary(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace serving::http
