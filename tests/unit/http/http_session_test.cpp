/*
 * Plays a client against one session and checks both the bytes written and the step the session
 * asks for next. Input goes in through send, which keeps whatever was not consumed, and replies
 * collect in one output string until take empties it. After kRead the session wants more bytes.
 * After kFlush the output must be taken, and a redirect's remaining pieces drawn with more, before
 * an empty send resumes with the input still held. kClose and kLinger mean the connection will
 * serve no further request.
 */
#include "serving/http/http_session.h"

#include <gtest/gtest.h>

#include <regex>

#include "serving/http/body_discard.h"

namespace serving::http {
namespace {

using Next = HttpSession::Next;

// Drives a session the way the worker does: bytes arrive in pieces, and
// whatever the session leaves unconsumed comes back in front of the next.
class Conversation {
 public:
  // "/hello" is short enough to be framed by its length, while the 3000 bytes of "/big" make the
  // reply chunked.
  Conversation() {
    router_.handle("/hello", [](ReplyStream& r, const RequestHead&) { r.write("hi"); });
    router_.handle("/big",
                   [](ReplyStream& r, const RequestHead&) { r.write(std::string(3000, 'x')); });
  }

  // The session sees all the kept bytes again on each call, and only the consumed front is erased
  // afterwards. An empty piece is therefore useful: it resumes work on requests that are already
  // waiting.
  Next send(std::string_view bytes) {
    kept_.append(bytes);
    std::size_t consumed = 0;
    const Next next = session_.on_input({router_, "DATE"}, kept_, consumed, out_);
    kept_.erase(0, consumed);
    return next;
  }
  // Tells the session that the client will send nothing more.
  Next end() { return session_.on_end({router_, "DATE"}, out_); }
  bool more(std::size_t max) { return session_.write_more(out_, max); }
  // Leaves the output empty, so each call returns just what was written since the last one.
  std::string take() { return std::exchange(out_, {}); }
  std::size_t kept() const { return kept_.size(); }

 private:
  Router router_;
  HttpSession session_;
  std::string kept_;
  std::string out_;
};

// The date is the literal text passed in with the router, so whole replies can be compared without
// a clock.
constexpr std::string_view kHi =
    "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nhi";
constexpr std::string_view kHiClose =
    "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nhi";
constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";

// Each header passed in must bring its own CRLF; the blank line that ends the head is added here.
std::string post(std::string_view headers, std::string_view body) {
  return "POST /hello HTTP/1.1\r\nHost: h\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// The total counts data only, not the extensions and trailer that come with it. The last chunk
// takes the remainder: 262144 bytes in chunks of 5000 give 52 full ones and one of 2144, written
// as 860 in hex.
std::string chunked_body(std::size_t total, std::size_t chunk) {
  std::string out;
  char size[32];
  for (std::size_t done = 0; done < total; done += chunk) {
    const std::size_t n = std::min(chunk, total - done);
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", n);
    out += size + std::string(n, 'b') + "\r\n";
  }
  return out + "0\r\nTrailer: t\r\n\r\n";
}

TEST(HttpSession, PipelinedRequestsInOneInputAreAnsweredInOrder) {
  Conversation c;
  EXPECT_EQ(
      c.send(std::string(kGet) + "HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)),
      Next::kRead);
  // A HEAD reply still announces Content-Length: 2 but leaves out the two bytes of "hi".
  const std::string head_only(kHi.substr(0, kHi.size() - 2));
  EXPECT_EQ(c.take(), std::string(kHi) + head_only + std::string(kHi));
}

TEST(HttpSession, ARedirectToALongTargetIsWrittenInPiecesBeforeTheNextReply) {
  Conversation c;
  // The doubled slash is what makes the router redirect. '&' stays one byte in Location but
  // becomes the five bytes of "&amp;" in the body, hence the factor of six below.
  const std::string target = "//" + std::string(kLongRedirect, '&');
  EXPECT_EQ(c.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)),
            Next::kFlush);
  // Framed up to the target; the rest is written as it is asked for.
  std::string redirect = c.take();
  EXPECT_EQ(redirect,
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: ");
  EXPECT_EQ(c.kept(), kGet.size());  // the next request waits its turn
  // False means nothing is left, not that the last piece was just written; otherwise the ending
  // checked below would be missing.
  while (c.more(1000)) {
    const std::string piece = c.take();
    // An '&' expanded at the last byte of the allowance adds five bytes instead of one, four over.
    EXPECT_LE(piece.size(), 1000u + 4);
    redirect += piece;
  }
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 307 Temporary Redirect\r\n"));
  EXPECT_TRUE(redirect.ends_with("\">Temporary Redirect</a>.\n\n\r\n0\r\n\r\n"));
  // The target once in Location, once escaped in the body.
  EXPECT_GT(redirect.size(), 6 * kLongRedirect);
  // No new bytes are needed, since the second request was already held back.
  EXPECT_EQ(c.send(""), Next::kRead);
  EXPECT_EQ(c.take(), kHi);
}

TEST(HttpSession, HeadArrivingByteByByteIsAnsweredOnce) {
  Conversation c;
  const std::string twice = std::string(kGet) + std::string(kGet);
  // This splits the head at every position, including inside the CRLF pairs that end it.
  for (char byte : twice) EXPECT_EQ(c.send(std::string_view(&byte, 1)), Next::kRead);
  EXPECT_EQ(c.take(), std::string(kHi) + std::string(kHi));
  EXPECT_EQ(c.kept(), 0u);
}

// The two framings differ at the edge: an announced length must stay below 262144, while a chunked
// body of exactly 262144 data bytes still passes.
TEST(HttpSession, BodiesWithinTheBudgetAreSkippedAndTheConnectionKept) {
  const std::string length_body = post("Content-Length: 1000\r\n", std::string(1000, 'a'));
  const std::string just_under = post("Content-Length: 262143\r\n", std::string(262143, 'a'));
  const std::string chunked = post("Transfer-Encoding: chunked\r\n", chunked_body(262144, 5000));
  for (const std::string& request : {length_body, just_under, chunked}) {
    Conversation c;
    // The body arrives in pieces after the head; the reply waits for it.
    const std::size_t head = request.find("\r\n\r\n") + 4;
    EXPECT_EQ(c.send(request.substr(0, head)), Next::kRead);
    for (std::size_t at = head; at < request.size(); at += 7000) {
      EXPECT_EQ(c.take(), "");
      EXPECT_EQ(c.send(request.substr(at, 7000)), Next::kRead);
    }
    // A following request shows that the body was skipped to its exact end; a byte too many or too
    // few would spoil this head.
    EXPECT_EQ(c.send(kGet), Next::kRead);
    EXPECT_EQ(c.take(), std::string(kHi) + std::string(kHi));
  }
}

TEST(HttpSession, BodiesOverTheBudgetCloseAfterTheReplyWithALinger) {
  {
    Conversation c;  // announced length alone decides
    EXPECT_EQ(c.send(post("Content-Length: 262144\r\n", "")), Next::kLinger);
    EXPECT_EQ(c.take(), kHiClose);
  }
  {
    Conversation c;  // a chunked body proves itself too long as it arrives
    EXPECT_EQ(c.send(post("Transfer-Encoding: chunked\r\n", "")), Next::kRead);
    EXPECT_EQ(c.send(chunked_body(262145, 4096)), Next::kLinger);
    EXPECT_EQ(c.take(), kHiClose);
  }
  {
    Conversation c;  // so does one whose framing outgrows its data
    EXPECT_EQ(c.send(post("Transfer-Encoding: chunked\r\n", "")), Next::kRead);
    // Each line is 4101 bytes long and carries one byte of data, so the data count alone would
    // stay tiny.
    const std::string line = "1;" + std::string(4094, 'x') + "\r\na\r\n";
    Next next = Next::kRead;
    std::size_t sent = 0;
    // The factor of two ends the loop even if the session never gives up.
    for (; next == Next::kRead && sent < BodyDiscard::kFramingPerBudget * kBodyDiscardLimit * 2;
         sent += line.size()) {
      next = c.send(line);
    }
    EXPECT_EQ(next, Next::kLinger);
    // The session is asked only after a whole line, so it may notice up to one line late.
    EXPECT_LE(sent, BodyDiscard::kFramingPerBudget * kBodyDiscardLimit + line.size());
    EXPECT_EQ(c.take(), kHiClose);
  }
}

TEST(HttpSession, BrokenBodiesStillGetTheirReplyThenClose) {
  {
    Conversation c;
    // Seven announced bytes are still due, so the reply waits until the input ends.
    EXPECT_EQ(c.send(post("Content-Length: 10\r\n", "abc")), Next::kRead);
    EXPECT_EQ(c.end(), Next::kClose);
    EXPECT_EQ(c.take(), kHiClose);
  }
  {
    Conversation c;
    EXPECT_EQ(c.send(post("Transfer-Encoding: chunked\r\n", "zz\r\n")), Next::kClose);
    EXPECT_EQ(c.take(), kHiClose);
  }
}

TEST(HttpSession, LengthAndChunkedTogetherAreFramedByTheCodingAndClose) {
  Conversation c;
  // Read by length, the body would be just "3\r\n". The coding wins, and the request behind it
  // gets no reply because the connection closes.
  const Next next =
      c.send(post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") +
             std::string(kGet));
  EXPECT_EQ(next, Next::kClose);
  EXPECT_EQ(c.take(), kHiClose);
}

TEST(HttpSession, Http10WithATransferCodingIsAnsweredThenLingersWhateverItAsked) {
  // A front end that frames the body by the coding sees one request; the
  // bytes after the head must not be read as another.
  const std::string hidden = "GET /hello HTTP/1.1\r\nHost: hidden\r\n\r\n";
  const std::string chunked = "25\r\n" + hidden + "\r\n0\r\n\r\n";
  ASSERT_EQ(hidden.size(), 0x25u);
  const std::string kHi10 =
      "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nhi";
  // Content-Length: 4 covers exactly the "25\r\n" size line, so framing by length would leave the
  // hidden request next in line.
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"keep-alive, no length",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked},
      {"keep-alive, with a length",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 4\r\n\r\n" +
           chunked},
      {"no keep-alive", "POST /hello HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Conversation c;
    EXPECT_EQ(c.send(t.request), Next::kLinger);
    EXPECT_EQ(c.take(), kHi10);  // and no Connection header
  }
}

TEST(HttpSession, ExpectContinueAnswersAtOnceThenDrainsAndCloses) {
  Conversation c;
  // The final reply goes out in place of an interim 100, before any of the body has come.
  EXPECT_EQ(c.send(post("Expect: 100-continue\r\nContent-Length: 10\r\n", "")), Next::kRead);
  EXPECT_EQ(c.take(), kHiClose);
  // The tenth byte completes the body, so the session can close without a linger.
  EXPECT_EQ(c.send("0123456789"), Next::kClose);
  EXPECT_EQ(c.take(), "");
}

TEST(HttpSession, OtherExpectationsGet417) {
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    Conversation c;
    EXPECT_EQ(c.send("GET /hello " + std::string(version) + "\r\nHost: h\r\nExpect: x\r\n\r\n"),
              Next::kClose);
    EXPECT_EQ(c.take(), std::string(version) +
                            " 417 Expectation Failed\r\nConnection: close\r\nDate: DATE\r\n"
                            "Content-Length: 0\r\n\r\n");
  }
}

TEST(HttpSession, OptionsAsteriskIsAnsweredWithoutTheRouter) {
  {
    Conversation c;
    EXPECT_EQ(c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" +
                     std::string(4096, 'a')),
              Next::kRead);
    EXPECT_EQ(c.take(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n");
  }
  {
    Conversation c;
    // With 5000 bytes announced the body is not skipped to its end, so the reply closes; the 4096
    // above were still read through.
    EXPECT_EQ(c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" +
                     std::string(4097, 'a')),
              Next::kLinger);
    EXPECT_EQ(c.take(),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n");
  }
}

TEST(HttpSession, HeadsOverTheLimitGet431AndALinger) {
  Conversation c;
  const std::string start = "GET /hello HTTP/1.1\r\nHost: h\r\nX: ";
  EXPECT_EQ(c.send(start), Next::kRead);
  // The filler has no line break, so the head can never end and only its size can stop it.
  std::string filler(64 * 1024, 'a');
  Next next = Next::kRead;
  for (std::size_t sent = start.size(); next == Next::kRead && sent <= kHeadLimit + 1;
       sent += filler.size()) {
    next = c.send(filler);
  }
  EXPECT_EQ(next, Next::kLinger);
  const std::string reply = c.take();
  // Nine bytes of version and space, the 35-byte status twice, and 64 bytes of headers.
  EXPECT_EQ(reply.size(), 143u);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST(HttpSession, ALargeHeadWithinTheLimitIsServed) {
  Conversation c;
  const std::string head = "GET /hello HTTP/1.1\r\nHost: h\r\nX: ";
  const std::string tail = "\r\n\r\n";
  // Makes the head exactly kHeadLimit bytes long, so the limit itself is still allowed.
  const std::string filler(kHeadLimit - head.size() - tail.size(), 'a');
  EXPECT_EQ(c.send(head + filler + tail), Next::kRead);
  EXPECT_EQ(c.take(), kHi);
}

TEST(HttpSession, MalformedHeadsGetTheirFixedReplyAndClose) {
  Conversation c;
  EXPECT_EQ(c.send("GET /hello HTTP/1.1\r\n\r\n" + std::string(kGet)), Next::kClose);
  EXPECT_EQ(
      c.take(),
      "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
}

TEST(HttpSession, LargeOutputIsChunkedAndTheConnectionKept) {
  Conversation c;
  EXPECT_EQ(c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"), Next::kRead);
  EXPECT_TRUE(c.take().ends_with("\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                                 std::string(3000, 'x') + "\r\n0\r\n\r\n"));
  // HTTP/1.0 has no chunked coding, so closing must mark the end of the body despite the
  // keep-alive. The chunk size above, bb8, is 3000 in hex.
  EXPECT_EQ(c.send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"), Next::kClose);
}

TEST(HttpSession, APipelinedBatchStopsAtTheReplyLimitAndResumesWhereItStopped) {
  // Small requests with larger replies: without the limit, one read of them
  // would queue several times its size in output for a client that never
  // reads.
  Conversation c;
  // At 32 bytes a request and 93 a reply, 96000 bytes of input produce 279000 of output.
  const int requests = 3000;
  std::string batch;
  for (int i = 0; i < requests; ++i) batch += kGet;
  const std::string_view partial = "GET /hello HTTP/1.1\r\nHo";
  batch += partial;  // and the start of one more

  std::string replies;
  int flushes = 0;
  Next next = c.send(batch);
  while (next == Next::kFlush) {
    const std::string out = c.take();
    EXPECT_GE(out.size(), kReplyBatchLimit);
    // The limit is tested between replies, so the one that crosses it is finished and the excess
    // is less than one reply.
    EXPECT_LT(out.size(), kReplyBatchLimit + kHi.size());
    // Whole requests leave no remainder, so what is over must be the 23 bytes of the partial one.
    EXPECT_EQ(c.kept() % kGet.size(), partial.size()) << "stopped inside a request";
    replies += out;
    ++flushes;
    next = c.send("");
  }
  EXPECT_EQ(next, Next::kRead);
  replies += c.take();
  EXPECT_GE(flushes, 3);
  std::string expected;
  for (int i = 0; i < requests; ++i) expected += kHi;
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(c.kept(), partial.size());
  // Completes the "Ho" left from the batch, showing that the partial head survived every flush.
  EXPECT_EQ(c.send("st: h\r\n\r\n"), Next::kRead);
  EXPECT_EQ(c.take(), kHi);
}

}  // namespace
}  // namespace serving::http
