/*
 * Runs small handlers against a ReplyStream and compares the complete output, byte for byte, with
 * the reply wanted. A handler sets status and headers first and then writes; finish() then
 * completes the output and reports whether to close and whether a rest is still to be pulled from
 * sources. Replies without sources go through frame, those with a rest through frame_in_pieces,
 * and the large comparison test demands the same bytes from both. The last tests cover handlers
 * that break the order of calls, which debug and release builds treat differently.
 */
#include "serving/http/reply_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serving::http {
namespace {

// What one reply leaves behind: the bytes for the client and the decision to close the connection
// after them.
struct Framed {
  std::string bytes;
  bool close;
};

// The stream appends to f.bytes while the handler runs, so f is declared before the stream and
// outlives it. The output is complete only after finish(), since a small body waits in the buffer
// until its length is known. The fixed "DATE" keeps whole replies comparable.
template <class Handler>
Framed frame(FramingRequest framing, Handler&& handler) {
  Framed f;
  ReplyStream reply(framing, f.bytes, "DATE");
  handler(reply);
  ReplyStream::Finished finished = reply.finish();
  // A rest would mean bytes still owed, and this helper does not fetch them.
  EXPECT_EQ(finished.rest, nullptr) << "a reply without sources is written whole";
  f.close = finished.close_after;
  return f;
}

constexpr FramingRequest kHttp11{.http11 = true};
constexpr FramingRequest kHttp10{.http11 = false};
constexpr FramingRequest kHttp10KeepAlive{.http11 = false, .keep_alive_10 = true};

// The handler names no type, so it is derived from the body, and JSON text comes out as plain
// text. The length 7 counts the bytes of {"a":1}.
TEST(ReplyStream, SmallBodyGetsLengthAndSniffedType) {
  const Framed f = frame(kHttp11, [](ReplyStream& r) { r.write("{\"a\":1}"); });
  EXPECT_EQ(f.bytes,
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 7\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n{\"a\":1}");
  EXPECT_FALSE(f.close);
}

// Sorting is by name only: the two X-B values keep the order they were added in, 2 before 3,
// although A-Z came between them. With no body there is a length of 0 and no Content-Type.
TEST(ReplyStream, HandlerHeadersComeSortedBeforeDateOneLinePerValue) {
  const Framed f = frame(kHttp11, [](ReplyStream& r) {
    r.add_header("X-B", "2");
    r.add_header("A-Z", "1");
    r.add_header("X-B", "3");
    r.set_status(404);
  });
  EXPECT_EQ(f.bytes,
            "HTTP/1.1 404 Not Found\r\nA-Z: 1\r\nX-B: 2\r\nX-B: 3\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
}

// The boundary case: 2048 bytes fill the buffer without passing it, so the head can still wait for
// the handler to return and carry a length. One byte more would force the head out early.
TEST(ReplyStream, ExactlyTheBufferStillGetsALength) {
  const std::string body(ReplyStream::kBufferSize, 'a');
  const Framed f = frame(kHttp11, [&](ReplyStream& r) { r.write(body); });
  EXPECT_NE(f.bytes.find("Content-Length: 2048\r\n"), std::string::npos);
  EXPECT_TRUE(f.bytes.ends_with("\r\n\r\n" + body));
}

TEST(ReplyStream, LargerOutputIsChunkedOnHttp11) {
  // Together 2100 bytes. The first chunk holds 2000 a's and 48 b's, 2048 bytes or hex 800; the
  // other 52 b's make a chunk of hex 34. Chunk sizes are hexadecimal, without leading zeros.
  const std::string first(2000, 'a');
  const std::string second(100, 'b');
  const Framed f = frame(kHttp11, [&](ReplyStream& r) {
    r.write(first);
    r.write(second);
  });
  // The buffer fills at 2048 bytes and goes out as the first chunk; the
  // rest follows when the handler returns.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nDate: DATE\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "800\r\n" +
      first + std::string(48, 'b') +
      "\r\n"
      "34\r\n" +
      std::string(52, 'b') + "\r\n0\r\n\r\n";
  EXPECT_EQ(f.bytes, expected);
  EXPECT_FALSE(f.close);
}

// A write larger than the buffer, with nothing buffered before it, is not cut into buffer-sized
// pieces: 5000 is hex 1388, in one chunk.
TEST(ReplyStream, OneLargeWriteIsOneChunk) {
  const std::string big(5000, 'x');
  const Framed f = frame(kHttp11, [&](ReplyStream& r) { r.write(big); });
  EXPECT_TRUE(f.bytes.ends_with("\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n"));
}

TEST(ReplyStream, LargerOutputIsDelimitedByTheCloseOnHttp10) {
  const std::string big(3000, 'x');
  // The 3000 bytes pass the buffer, so the head leaves before the length is known. The wish for
  // keep-alive then has to be dropped, and both requests get the same bytes and a close.
  for (auto framing : {kHttp10, kHttp10KeepAlive}) {
    const Framed f = frame(framing, [&](ReplyStream& r) { r.write(big); });
    EXPECT_EQ(
        f.bytes,
        "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + big);
    EXPECT_TRUE(f.close);
  }
}

TEST(ReplyStream, Http10KeepAliveNeedsAKnownLength) {
  const Framed f = frame(kHttp10KeepAlive, [](ReplyStream& r) { r.write("hi"); });
  EXPECT_EQ(f.bytes,
            "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\nhi");
  EXPECT_FALSE(f.close);
  // The same two bytes with a known length still close when the client did not ask for keep-alive.
  EXPECT_TRUE(frame(kHttp10, [](ReplyStream& r) { r.write("hi"); }).close);
}

// The head follows from what the handler wrote, though no body byte is sent: 5 bytes give a length
// of 5, nothing written gives no length, and more than the buffer gives neither a length nor a
// transfer coding.
TEST(ReplyStream, HeadKeepsTheHeadAndDropsTheBody) {
  const FramingRequest head{.http11 = true, .head = true};
  const Framed written = frame(head, [](ReplyStream& r) { r.write("hello"); });
  EXPECT_EQ(written.bytes,
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  const Framed empty = frame(head, [](ReplyStream&) {});
  EXPECT_EQ(empty.bytes, "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n");
  const Framed big = frame(head, [](ReplyStream& r) { r.write(std::string(3000, 'x')); });
  EXPECT_EQ(big.bytes,
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  // No body follows the head, so the client needs neither a length nor a close to find the end.
  EXPECT_FALSE(big.close);
}

TEST(ReplyStream, ServerCloseComesAfterTheOtherHeadersAndOnlyOnce) {
  const FramingRequest closing{.http11 = true, .must_close = true};
  const Framed f = frame(closing, [](ReplyStream& r) { r.write("hi"); });
  EXPECT_EQ(f.bytes,
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nhi");
  EXPECT_TRUE(f.close);
  // The handler's own header stands among the sorted ones, ahead of Date, and stops the server
  // from adding a second one at the end.
  const Framed own = frame(closing, [](ReplyStream& r) { r.set_header("Connection", "close"); });
  EXPECT_EQ(own.bytes,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
}

TEST(ReplyStream, StatusesWithoutBodyTakeNoBytes) {
  const Framed f = frame(kHttp11, [](ReplyStream& r) {
    r.set_status(204);
    // The result is 0 and not 7, so a handler can tell that its bytes were not taken.
    EXPECT_EQ(r.write("ignored"), 0u);
  });
  EXPECT_EQ(f.bytes, "HTTP/1.1 204 No Content\r\nDate: DATE\r\n\r\n");
}

// A header set by the handler suppresses the server's own and takes its sorted place, so Date
// moves up behind Content-Type and the body is not sniffed.
TEST(ReplyStream, HandlerDateAndTypeReplaceTheServers) {
  const Framed f = frame(kHttp11, [](ReplyStream& r) {
    r.set_header("Date", "mine");
    r.set_header("Content-Type", "application/json");
    r.write("{}");
  });
  EXPECT_EQ(f.bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: mine\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

TEST(ReplyStream, DecimalsAtEveryWidth) {
  // The values sit on both sides of a change in digit count, such as 9 and 10 or 999 and 1000, and
  // end with the largest 64-bit value, which has 20 digits.
  for (unsigned long long v : {0ull, 7ull, 9ull, 10ull, 42ull, 99ull, 100ull, 101ull, 999ull,
                               1000ull, 65535ull, 1234567890123ull, 18446744073709551615ull}) {
    // The leading "x" shows that the function appends and leaves earlier bytes alone.
    std::string out = "x";
    append_decimal(out, v);
    EXPECT_EQ(out, "x" + std::to_string(v));
  }
}

// A code without a known phrase gets "status code" and its number. The number is not padded or cut
// to three digits, as 7 and 1000 show.
TEST(ReplyStream, StatusLines) {
  struct Row {
    bool http11;
    int code;
    std::string_view line;
  };
  const Row rows[] = {
      {true, 200, "HTTP/1.1 200 OK\r\n"},
      {false, 404, "HTTP/1.0 404 Not Found\r\n"},
      {true, 431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {true, 299, "HTTP/1.1 299 status code 299\r\n"},
      {true, 7, "HTTP/1.1 7 status code 7\r\n"},
      {false, 1000, "HTTP/1.0 1000 status code 1000\r\n"},
  };
  for (const Row& row : rows) {
    std::string out = "x";
    append_status_line(out, row.http11, row.code);
    EXPECT_EQ(out, "x" + std::string(row.line));
  }
  // The same lines head a reply the stream frames.
  const Framed f = frame(kHttp10, [](ReplyStream& r) { r.set_status(299); });
  EXPECT_EQ(f.bytes.substr(0, f.bytes.find('\n') + 1), "HTTP/1.0 299 status code 299\r\n");
}

// A body source over bytes in hand, writing exactly what is asked for.
class Bytes final : public BodySource {
 public:
  explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const override { return bytes_.size(); }
  // The last bytes still return true; the end shows only on the next call, which appends nothing.
  // Five bytes with a max of 2 give 2, 2 and 1, then false. A max of 0 also gives false, so
  // callers must ask for at least one byte.
  bool write(std::string& out, std::size_t max) override {
    const std::size_t n = std::min(max, bytes_.size() - at_);
    out.append(bytes_, at_, n);
    at_ += n;
    return n > 0;
  }

 private:
  std::string bytes_;
  // Stays at or below bytes_.size(), so the subtraction in write cannot wrap.
  std::size_t at_ = 0;
};

// The reply as the stream writes it, then its rest taken in pieces of
// `piece` bytes, none larger.
Framed frame_in_pieces(FramingRequest framing, std::size_t piece,
                       const std::function<void(ReplyStream&)>& handler) {
  Framed f;
  ReplyStream reply(framing, f.bytes, "DATE");
  handler(reply);
  ReplyStream::Finished finished = reply.finish();
  f.close = finished.close_after;
  if (finished.rest != nullptr) {
    // The loop condition does the writing, so the size before each call has to be kept to measure
    // what that call added.
    for (std::size_t before = f.bytes.size(); finished.rest->write(f.bytes, piece);
         before = f.bytes.size()) {
      // True must mean progress, or a caller that loops until false could spin forever.
      EXPECT_GT(f.bytes.size(), before);
      EXPECT_LE(f.bytes.size() - before, piece);
    }
    EXPECT_FALSE(finished.rest->write(f.bytes, piece)) << "more after the end";
  }
  return f;
}

// Bodies and header values from sources come out as the same bytes, with
// the same decision to close, as the handler setting that value and writing
// that body in one write: bodies on both sides of the buffer's size, every
// framing, HEAD, pieces from one byte up.
TEST(ReplyStream, PartsFromSourcesAreTheBytesOfTheWholeReply) {
  const struct {
    const char* what;
    FramingRequest framing;
  } framings[] = {
      {"1.1", kHttp11},
      {"1.1 closing", {.http11 = true, .must_close = true}},
      {"1.1 HEAD", {.http11 = true, .head = true}},
      {"1.0", kHttp10},
      {"1.0 keep-alive", kHttp10KeepAlive},
      {"1.0 keep-alive HEAD", {.http11 = false, .head = true, .keep_alive_10 = true}},
  };
  std::vector<std::string> bodies = {"", "x", std::string(ReplyStream::kBufferSize, 'a'),
                                     std::string(ReplyStream::kBufferSize + 1, 'b')};
  std::string varied;
  // 7 and 256 share no factor, so all 256 byte values pass before the pattern repeats, and a lost
  // or swapped byte shows. 70000 bytes also exceed the largest piece, 65536.
  for (int i = 0; i < 70000; ++i) varied.push_back(static_cast<char>(i * 7 % 256));
  bodies.push_back(varied);
  // 5001 bytes, longer than the buffer and than a piece of 4096, so the value itself is split.
  const std::string value = "/" + std::string(5000, 'v');

  for (const auto& f : framings) {
    for (const std::string& body : bodies) {
      // Which parts come from sources: the body, a header value, or both.
      for (const bool value_later : {false, true}) {
        SCOPED_TRACE(std::string(f.what) + ", body of " + std::to_string(body.size()) +
                     (value_later ? ", value later" : ""));
        // The names sort on both sides of Location, so the late value has finished header lines
        // before it and others that must wait behind it.
        auto headers = [&](ReplyStream& r) {
          r.set_header("A-First", "1");
          r.set_header("Content-Type", "text/html; charset=utf-8");
          r.set_header("Z-Last", "2");
          r.set_status(307);
        };
        const Framed whole = frame(f.framing, [&](ReplyStream& r) {
          r.set_header("Location", value);
          headers(r);
          r.write(body);
        });
        for (std::size_t piece : {1, 7, 4096, 65536}) {
          const Framed later = frame_in_pieces(f.framing, piece, [&](ReplyStream& r) {
            if (value_later) {
              r.set_header_later("Location", std::make_unique<Bytes>(value));
            } else {
              r.set_header("Location", value);
            }
            headers(r);
            r.write_later(std::make_unique<Bytes>(body));
          });
          // Sizes are compared first, so a missing or extra byte is reported as two numbers before
          // the long contents are compared.
          ASSERT_EQ(later.bytes.size(), whole.bytes.size()) << "pieces of " << piece;
          ASSERT_EQ(later.bytes, whole.bytes) << "pieces of " << piece;
          EXPECT_EQ(later.close, whole.close);
        }
      }
    }
  }
}

TEST(ReplyStream, WhatFollowsAHeaderValueWrittenLaterWaitsForIt) {
  // A body written as usual, chunked, and a value that comes later: the
  // body's bytes come after the value, not before.
  const std::string body(3000, 'x');
  const Framed whole = frame(kHttp11, [&](ReplyStream& r) {
    r.set_header("Link", "<v>");
    r.write(body);
  });
  const Framed later = frame_in_pieces(kHttp11, 100, [&](ReplyStream& r) {
    r.set_header_later("Link", std::make_unique<Bytes>("<v>"));
    r.write(body);
  });
  EXPECT_EQ(later.bytes, whole.bytes);
}

// The source is dropped and leaves no rest behind. The handler's Content-Type is kept, and no
// length is added.
TEST(ReplyStream, ABodySourceOfAStatusWithoutBodyIsDropped) {
  std::string out;
  ReplyStream reply(kHttp11, out, "DATE");
  reply.set_header("Content-Type", "text/plain");
  reply.set_status(304);
  reply.write_later(std::make_unique<Bytes>("ignored"));
  const ReplyStream::Finished finished = reply.finish();
  EXPECT_EQ(finished.rest, nullptr);
  EXPECT_EQ(out, "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nDate: DATE\r\n\r\n");
}

// A handler's two mistakes, each beside what the release does instead: a
// status after the first write (which made it 200), and a header after a
// write past the buffer (which wrote the head).
struct Misuse {
  const char* what;
  std::function<void(ReplyStream&)> handler;
  std::function<void(ReplyStream&)> as_if;  // the release's reply
  const char* stop;                         // the debug build's assertion
};
const std::vector<Misuse>& misuses() {
  // Built on the first call and not deleted, so the reference stays valid until the process ends.
  static const auto* const cases = new std::vector<Misuse>{
      {"status after a write",
       [](ReplyStream& r) {
         r.write("x");
         r.set_status(201);
       },
       [](ReplyStream& r) { r.write("x"); }, "the status is set once"},
      {"header after the head",
       [](ReplyStream& r) {
         // 3000 bytes pass the 2048-byte buffer and so write the head; a short write would leave
         // it open to more headers.
         r.write(std::string(3000, 'x'));
         r.set_header("X-Late", "1");
         r.add_header("X-Later", "2");
       },
       [](ReplyStream& r) { r.write(std::string(3000, 'x')); },
       "headers are set before the head is written"},
  };
  return *cases;
}

#ifdef NDEBUG
TEST(ReplyStream, ReleaseIgnoresAHandlersLateStatusAndHeaders) {
  for (const Misuse& m : misuses()) {
    EXPECT_EQ(frame(kHttp11, m.handler).bytes, frame(kHttp11, m.as_if).bytes) << m.what;
  }
}
#else
TEST(ReplyStreamDeathTest, DebugStopsAHandlersLateStatusAndHeaders) {
  for (const Misuse& m : misuses()) {
    // The handler runs in a child process, whose error output must match the assertion text in
    // stop. The test process itself goes on to the next case.
    EXPECT_DEATH(frame(kHttp11, m.handler), m.stop) << m.what;
  }
}
#endif

}  // namespace
}  // namespace serving::http
