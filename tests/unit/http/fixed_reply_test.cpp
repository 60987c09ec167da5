// Test that the header is self-contained.
#include "serving/http/fixed_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace serving::http {
namespace {

// These replies carry no Content-Length, so the close is what ends the body for the client.
// Comparing whole texts also catches a lost CRLF or blank line.
TEST(FixedReplyTest, EveryReplyByteForByte) {
  // Begins with the CRLF that ends the status line and finishes with the blank line, so a status
  // and a body can be joined directly around it.
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // The status after "HTTP/1.1 ", repeated as the body.
  auto twice = [&](const std::string& status) { return "HTTP/1.1 " + status + headers + status; };
  // The 501 row is spelled out because its body is not its status line, which twice would assume.
  const struct {
    std::string_view got;
    std::string want;
  } rows[] = {
      {fixed_reply(HeadError::kBadRequest), twice("400 Bad Request")},
      {fixed_reply(HeadError::kMissingHost),
       twice("400 Bad Request: missing required Host header")},
      {fixed_reply(HeadError::kMalformedHost), twice("400 Bad Request: malformed Host header")},
      {fixed_reply(HeadError::kInvalidHeaderName), twice("400 Bad Request: invalid header name")},
      {fixed_reply(HeadError::kUnsupportedVersion),
       twice("505 HTTP Version Not Supported: unsupported protocol version")},
      {fixed_reply(HeadError::kUnsupportedTransferEncoding),
       "HTTP/1.1 501 Not Implemented" + headers + "Unsupported transfer encoding"},
      {head_too_large_reply(), twice("431 Request Header Fields Too Large")},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

}  // namespace
}  // namespace serving::http
