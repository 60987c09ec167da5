// Test that the header is self-contained.
#include "serving/http/fixed_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace serving {
namespace {

const std::string kHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

TEST(FixedReplyTest, GenericBadRequestIs103Bytes) {
  const std::string want =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  EXPECT_EQ(fixed_reply(HeadError::kBadRequest), want);
  EXPECT_EQ(fixed_reply(HeadError::kBadRequest).size(), 103u);
}

TEST(FixedReplyTest, HeadTooLargeIs143Bytes) {
  const std::string want =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  EXPECT_EQ(head_too_large_reply(), want);
  EXPECT_EQ(head_too_large_reply().size(), 143u);
}

TEST(FixedReplyTest, MissingHost) {
  // Status line and body both carry the text.
  const std::string want = "HTTP/1.1 400 Bad Request: missing required Host header" + kHeaders +
                           "400 Bad Request: missing required Host header";
  EXPECT_EQ(fixed_reply(HeadError::kMissingHost), want);
  EXPECT_EQ(want.size(), 163u);
}

TEST(FixedReplyTest, MalformedHost) {
  EXPECT_EQ(fixed_reply(HeadError::kMalformedHost),
            "HTTP/1.1 400 Bad Request: malformed Host header" + kHeaders +
                "400 Bad Request: malformed Host header");
}

TEST(FixedReplyTest, InvalidHeaderName) {
  EXPECT_EQ(fixed_reply(HeadError::kInvalidHeaderName),
            "HTTP/1.1 400 Bad Request: invalid header name" + kHeaders +
                "400 Bad Request: invalid header name");
}

TEST(FixedReplyTest, UnsupportedVersion) {
  EXPECT_EQ(fixed_reply(HeadError::kUnsupportedVersion),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + kHeaders +
                "505 HTTP Version Not Supported: unsupported protocol version");
}

TEST(FixedReplyTest, UnsupportedTransferEncoding) {
  const std::string want =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\nUnsupported transfer encoding";
  EXPECT_EQ(fixed_reply(HeadError::kUnsupportedTransferEncoding), want);
  EXPECT_EQ(want.size(), 121u);
}

TEST(FixedReplyTest, RepliesAreStaticAndStable) {
  // The same bytes at the same address every time: nothing is built per call.
  EXPECT_EQ(fixed_reply(HeadError::kMissingHost).data(),
            fixed_reply(HeadError::kMissingHost).data());
  EXPECT_EQ(head_too_large_reply().data(), head_too_large_reply().data());
}

}  // namespace
}  // namespace serving
