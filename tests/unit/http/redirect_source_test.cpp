#include "serving/http/redirect_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "serving/http/redirect_text.h"
#include "serving/http/request_head.h"
#include "serving/http/router.h"

namespace serving::http {
namespace {

constexpr std::string_view kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

struct Reply {
  std::string bytes;
  bool close_after = false;
};

// The router's redirect, written whole or, from `piecewise_from` on, with
// its rest taken in pieces of `piece` bytes.
Reply redirect(const FramingRequest& framing, std::string_view method, const std::string& location,
               std::size_t piecewise_from, std::size_t piece = 0) {
  RequestHead request;
  request.method = method;
  Reply reply;
  ReplyStream stream(framing, reply.bytes, kDate);
  reply_redirect(stream, request, location, 307, piecewise_from);
  ReplyStream::Finished finished = stream.finish();
  reply.close_after = finished.close_after;
  if (finished.rest != nullptr) {
    EXPECT_LT(piecewise_from, SIZE_MAX) << "a rest from a redirect written whole";
    for (std::size_t before = reply.bytes.size(); finished.rest->write(reply.bytes, piece);
         before = reply.bytes.size()) {
      // A piece is about the size asked for: one expanded byte at most over.
      EXPECT_LE(reply.bytes.size() - before, piece + kHrefWidest - 1);
    }
  }
  return reply;
}

// Every framing the router's redirect can get, every kind of target byte,
// bodies on both sides of the reply buffer's size, and pieces from one byte
// up: the same bytes and the same decision to close as the whole redirect.
TEST(RedirectSource, WritesTheBytesOfTheWholeRedirect) {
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
      {"1.1", {.http11 = true}},
      {"1.1 closing", {.http11 = true, .must_close = true}},
      {"1.0", {.http11 = false}},
      {"1.0 keep-alive", {.http11 = false, .keep_alive_10 = true}},
      {"1.0 keep-alive closing", {.http11 = false, .keep_alive_10 = true, .must_close = true}},
  };
  for (const auto& t : targets) {
    for (const auto& f : framings) {
      for (std::string_view method : {"GET", "HEAD", "POST"}) {
        SCOPED_TRACE(std::string(t.what) + ", " + f.what + ", " + std::string(method));
        FramingRequest framing = f.framing;
        framing.head = method == "HEAD";
        const Reply whole = redirect(framing, method, t.location, SIZE_MAX);
        for (std::size_t piece : {1, 7, 4096, 65536}) {
          const Reply pieces = redirect(framing, method, t.location, 0, piece);
          EXPECT_EQ(pieces.close_after, whole.close_after);
          ASSERT_EQ(pieces.bytes.size(), whole.bytes.size()) << "pieces of " << piece;
          ASSERT_EQ(pieces.bytes, whole.bytes) << "pieces of " << piece;
        }
      }
    }
  }
}

TEST(RedirectSource, SizesAreWhatTheSourcesWrite) {
  for (const std::string target : {"/", "/a?b", "/\x80\"<&'?\x80\"<&'", "/x?"}) {
    SCOPED_TRACE(target);
    RedirectSources sources = redirect_sources(target, 307, true);
    ASSERT_NE(sources.body, nullptr);
    for (BodySource* source : {sources.location.get(), sources.body.get()}) {
      std::string out;
      while (source->write(out, 3)) {
      }
      EXPECT_EQ(out.size(), source->size()) << out;
    }
    EXPECT_EQ(redirect_sources(target, 307, false).body, nullptr);
  }
}

}  // namespace
}  // namespace serving::http
