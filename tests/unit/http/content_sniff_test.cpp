#include "serving/http/content_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace serving::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

TEST(SniffContentType, Signatures) {
  struct Row {
    std::string_view body;
    std::string_view type;
  };
  const Row rows[] = {
      // Markup: after leading whitespace, any case, ended by a space or '>'.
      {"<!DOCTYPE HTML>", kHtml},
      {"<!doctype html ", kHtml},
      {"<html>", kHtml},
      {" \t\n\f\r<HeAd>", kHtml},
      {"<script ", kHtml},
      {"<iframe>", kHtml},
      {"<h1>", kHtml},
      {"<div>", kHtml},
      {"<font>", kHtml},
      {"<table>", kHtml},
      {"<a href=x>", kHtml},
      {"<style>", kHtml},
      {"<title>", kHtml},
      {"<b>", kHtml},
      {"<body>", kHtml},
      {"<br>", kHtml},
      {"<p>", kHtml},
      {"<!-->", kHtml},
      {"<htmlx>", kText},  // the name must end
      {"<html", kText},    // nothing after it
      {"<abbr>", kText},
      {"\v<html>", kBinary},  // a vertical tab is no leading whitespace
      {"<?xml version", "text/xml; charset=utf-8"},
      {"  <?xml", "text/xml; charset=utf-8"},
      // Exact prefixes: at the very start only.
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", kText},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", kText},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\x89PNG\r\n\x1A", kBinary},  // one byte short
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BMx", "image/bmp"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"OggS\x00"sv, "application/ogg"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WEBPVP"sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WEBPV"sv, kBinary},  // too short for the signature
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, kBinary},
      // Neither: text unless a byte that never occurs in text is there.
      {"", kText},
      {"{\"message\":\"hello\"}", kText},
      {"plain\tline\r\nnext\fpage\x1B[0m\x7F\xC3\xA9\xFF", kText},
      {"text\x00"sv, kBinary},
      {"text\x08", kBinary},
      {"text\x0B", kBinary},
      {"text\x0E", kBinary},
      {"text\x1A", kBinary},
      {"text\x1C", kBinary},
      {"text\x1F", kBinary},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sniff_content_type(row.body), row.type) << ::testing::PrintToString(row.body);
  }
}

// Every byte value as the only unusual byte of a long text body, at offsets
// across several 16-byte blocks, on both sides of the 512-byte window.
TEST(SniffContentType, EachByteAtEachPlace) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool binary =
        b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    for (std::size_t at : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                           std::size_t{47}, std::size_t{200}, std::size_t{510}, std::size_t{511},
                           std::size_t{512}, std::size_t{600}}) {
      std::string body(700, 'a');
      body[at] = c;
      const std::string_view want = binary && at < 512 ? kBinary : kText;
      EXPECT_EQ(sniff_content_type(body), want) << "byte " << b << " at " << at;
      // The same byte as the last one of a body that ends there.
      EXPECT_EQ(sniff_content_type(std::string_view(body).substr(0, at + 1)), want)
          << "byte " << b << " ending a body at " << at;
    }
  }
}

}  // namespace
}  // namespace serving::http
