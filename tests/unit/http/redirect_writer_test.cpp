#include "serving/http/redirect_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "serving/http/request_head.h"
#include "serving/http/router.h"

namespace serving {
namespace {

constexpr std::string_view kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// The redirect as the router writes it, whole, through the reply stream.
std::string whole(const FramingRequest& framing, std::string_view method,
                  const std::string& location, bool& close_after) {
  RequestHead request;
  request.method = method;
  std::string out;
  ReplyStream reply(framing, out, kDate);
  reply_redirect(reply, request, location, 307);
  close_after = reply.finish();
  return out;
}

std::string in_pieces(RedirectWriter& writer, std::size_t piece) {
  std::string out;
  for (std::size_t before = 0; writer.write(out, piece); before = out.size()) {
    // A piece is about the size asked for: one expanded byte at most over.
    EXPECT_LE(out.size() - before, piece + 4);
  }
  return out;
}

// Every framing the router's redirect can get, every kind of target byte,
// bodies on both sides of the reply buffer's size, and pieces from one byte
// up: the same bytes and the same decision to close as the reply stream.
TEST(RedirectWriter, WritesTheBytesTheReplyStreamWrites) {
  const std::string mixed = "/a&b<c>d\"e'f\x80g\xff h%41?q=1&r=<s>";
  const struct {
    const char* what;
    std::string location;
  } targets[] = {
      {"short", "/x"},
      {"body just fits the buffer", "/" + std::string(2048 - 37, 'a')},
      {"body one byte over the buffer", "/" + std::string(2048 - 36, 'a')},
      {"long and mixed",
       [&] {
         std::string s;
         while (s.size() < 70000) s += mixed;
         return s;
       }()},
      {"long path and long query, each with every kind of byte",
       [&] {
         const std::string_view kinds = "/a&b<c>d\"e'f\x80g\xff h%41\\^`{|}\x7F";
         std::string s;
         while (s.size() < 40000) s += kinds;
         s += '?';
         while (s.size() < 80000) s += kinds;
         return s;
       }()},
  };
  const struct {
    const char* what;
    FramingRequest framing;
  } framings[] = {
      {"1.1", {true, false, false, false}},
      {"1.1 closing", {true, false, false, true}},
      {"1.0", {false, false, false, false}},
      {"1.0 keep-alive", {false, false, true, false}},
      {"1.0 keep-alive closing", {false, false, true, true}},
  };
  for (const auto& t : targets) {
    for (const auto& f : framings) {
      for (std::string_view method : {"GET", "HEAD", "POST"}) {
        SCOPED_TRACE(std::string(t.what) + ", " + f.what + ", " + std::string(method));
        FramingRequest framing = f.framing;
        framing.head = method == "HEAD";
        bool close_after = false;
        const std::string expected = whole(framing, method, t.location, close_after);
        for (std::size_t piece : {1, 7, 4096, 65536}) {
          RedirectWriter writer(framing, method, kDate, t.location, 307);
          EXPECT_EQ(writer.close_after(), close_after);
          const std::string got = in_pieces(writer, piece);
          ASSERT_EQ(got.size(), expected.size()) << "pieces of " << piece;
          ASSERT_EQ(got, expected) << "pieces of " << piece;
        }
      }
    }
  }
}

}  // namespace
}  // namespace serving
