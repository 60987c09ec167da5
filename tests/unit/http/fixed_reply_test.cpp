// Test that the header is self-contained.
#include "serving/http/fixed_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace serving {
namespace {

TEST(FixedReplyTest, EveryReplyByteForByte) {
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const struct {
    const char* what;
    std::string_view got;
    std::string want;
  } rows[] = {
      {"bad request", fixed_reply(HeadError::kBadRequest),
       "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
      {"missing Host", fixed_reply(HeadError::kMissingHost),
       "HTTP/1.1 400 Bad Request: missing required Host header" + headers +
           "400 Bad Request: missing required Host header"},
      {"malformed Host", fixed_reply(HeadError::kMalformedHost),
       "HTTP/1.1 400 Bad Request: malformed Host header" + headers +
           "400 Bad Request: malformed Host header"},
      {"invalid header name", fixed_reply(HeadError::kInvalidHeaderName),
       "HTTP/1.1 400 Bad Request: invalid header name" + headers +
           "400 Bad Request: invalid header name"},
      {"unsupported version", fixed_reply(HeadError::kUnsupportedVersion),
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + headers +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"unsupported transfer encoding", fixed_reply(HeadError::kUnsupportedTransferEncoding),
       "HTTP/1.1 501 Not Implemented" + headers + "Unsupported transfer encoding"},
      {"head too large", head_too_large_reply(),
       "HTTP/1.1 431 Request Header Fields Too Large" + headers +
           "431 Request Header Fields Too Large"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

}  // namespace
}  // namespace serving
