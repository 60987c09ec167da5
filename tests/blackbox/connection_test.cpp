// HTTP/1.x connection handling on the wire: fixed replies for heads that
// cannot be served, persistence, request bodies and the timed half-close.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/blackbox/harness.h"

namespace blackbox {
namespace {

// It starts with the CRLF that ends a status line and finishes with the blank line that ends the
// head, so a caller puts a bare status line before it and the body straight after. There is no
// Content-Length among these fields: the close is what marks the end of the body.
constexpr std::string_view kHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The status text goes in twice, as the rest of the status line and as the whole body. With 400,
// "Bad Request" and "malformed Host header", the line is "HTTP/1.1 400 Bad Request: malformed Host
// header" and the body is "400 Bad Request: malformed Host header".
std::string texted(int code, std::string_view reason, std::string_view text) {
  const std::string status =
      std::to_string(code) + " " + std::string(reason) + ": " + std::string(text);
  return "HTTP/1.1 " + status + std::string(kHeaders) + status;
}

// The form without a detail text. texted() cannot build it, since it puts a colon and a text after
// the reason.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request" + std::string(kHeaders) + "400 Bad Request";

using Connection = SharedServer;

TEST_F(Connection, HeadsThatCannotBeServedGetTheirFixedReplyAndAClose) {
  const struct {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"missing host", "GET /hello HTTP/1.1\r\n\r\n",
       texted(400, "Bad Request", "missing required Host header")},
      {"malformed host", "GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n",
       texted(400, "Bad Request", "malformed Host header")},
      {"header name with a space", "GET /hello HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
       texted(400, "Bad Request", "invalid header name")},
      {"major version 2", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n",
       texted(505, "HTTP Version Not Supported", "unsupported protocol version")},
      {"transfer coding", "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + std::string(kHeaders) + "Unsupported transfer encoding"},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kBadRequest},
      {"conflicting lengths",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       kBadRequest},
      {"bad length", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", kBadRequest},
      {"bad request line", "GET  /hello HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"bad version", "GET /hello HTTP/1.x\r\nHost: x\r\n\r\n", kBadRequest},
      {"bad escape", "GET /hel%zzlo HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"bad header line", "GET /hello HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kBadRequest},
      {"bad method", "G(T /hello HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange ex = round_trip(server(), c.request);
    // The whole reply is compared, so a header added to these fixed replies, or a change in their
    // order, fails here and not only a wrong status.
    EXPECT_EQ(ex.reply, c.reply);
    EXPECT_TRUE(ex.closed);
  }
}

TEST_F(Connection, PersistenceFollowsVersionAndConnectionTokens) {
  // HTTP/1.1 persists unless told otherwise and HTTP/1.0 closes unless told otherwise; the four
  // checks take each version with its default and with the token that reverses it. CLOSE in
  // capitals also pins that the token is matched without regard to case.
  EXPECT_FALSE(round_trip(server(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").closed);
  EXPECT_TRUE(
      round_trip(server(), "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n").closed);
  EXPECT_TRUE(round_trip(server(), "GET /hello HTTP/1.0\r\n\r\n").closed);
  EXPECT_FALSE(
      round_trip(server(), "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").closed);
  // An upgrade to HTTP/2 is not offered: the request is served as HTTP/1.1.
  const Exchange upgrade = round_trip(
      server(), "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
  EXPECT_TRUE(upgrade.reply.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(upgrade.closed);
}

TEST_F(Connection, OptionsAsteriskAndUnmetExpectations) {
  EXPECT_EQ(round_trip(server(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n").reply,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  const Exchange expect =
      round_trip(server(), "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n");
  EXPECT_EQ(expect.reply,
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(expect.closed);
  // With a body announced, 100-continue gets no interim reply, only the
  // final one, which closes.
  const int fd = server().connect();
  // Only the head goes out here. The five announced bytes are held back until the reply has been
  // read, so a server that waited for the body before answering would fail the test.
  send_all(fd,
           "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  const std::string reply = read_reply(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  // These are the five bytes announced by Content-Length, sent after the final reply. The
  // connection must end even though the body did arrive in full.
  send_all(fd, "hello");
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
}

// Encodes total bytes of data as a chunked body in chunks of at most 16,384. A total of 262144
// gives 16 full chunks, and 262145 gives those and one more of a single byte. A total of 0 gives
// just the last chunk.
std::string chunked(std::size_t total) {
  std::string out;
  const std::size_t chunk = 16384;
  for (std::size_t done = 0; done < total; done += chunk) {
    const std::size_t n = std::min(chunk, total - done);
    char size[16];
    // Chunk sizes are hexadecimal on the wire: a full chunk's line is "4000", not "16384".
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'b') + "\r\n";
  }
  // The zero-size chunk and an empty trailer section; without them the body would never end and a
  // request sent after it would be taken for more of the body.
  return out + "0\r\n\r\n";
}

TEST_F(Connection, BodiesUpTo256KiBAreSkippedAndTheNextRequestIsRead) {
  // 256 KiB is 262,144 bytes: this body is one byte short of it, while the chunked one below
  // carries exactly that much data.
  const std::string under_length =
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" +
      std::string(262143, 'a');
  const std::string under_chunked =
      "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262144);
  for (const std::string& request : {under_length, under_chunked}) {
    const int fd = server().connect();
    // The second request follows the body directly, so the server has to skip exactly the body.
    // One byte too few or too many would spoil the request line, and the 404 expected below would
    // not come.
    send_all(fd, request + "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string first = mask_date(read_reply(fd));
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    // An HTTP/1.1 reply without a Connection header promises to persist, which the second reply
    // then confirms.
    EXPECT_EQ(first.find("Connection"), std::string::npos) << first;
    EXPECT_TRUE(read_reply(fd).starts_with("HTTP/1.1 404 Not Found\r\n"));
    close(fd);
  }
}

TEST_F(Connection, BodiesOver256KiBCloseWithAHalfCloseAndAWait) {
  // No body is sent with this head: the announced 300,000 bytes alone must be enough for the
  // server to decide on closing. The chunked request announces no total, so it has to carry its
  // 262,145 bytes.
  const std::string over_length =
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n";
  const std::string over_chunked =
      "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(262145);
  for (const std::string& request : {over_length, over_chunked}) {
    const int fd = server().connect();
    send_all(fd, request);
    const auto sent = std::chrono::steady_clock::now();
    const std::string reply = mask_date(read_reply(fd));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // The match includes the blank line, so these two fields must be the last of the head, in this
    // order.
    EXPECT_TRUE(
        reply.find("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n") !=
        std::string::npos)
        << reply;
    // The sending side is shut at once; the socket stays open for a while.
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    close(fd);
  }
}

// After the server half-closed fd: how long the socket still takes data,
// which it does until the server closes it.
std::chrono::milliseconds open_after_half_close(int fd) {
  const auto half_closed = std::chrono::steady_clock::now();
  // Data sent after the server's half-close must still be accepted, since only the server's
  // sending direction is shut.
  send_all(fd, "more");
  // Starting at the same instant makes the result zero when the very first probe fails.
  auto closed_at = half_closed;
  // 400 probes 10 ms apart take at least 4 seconds, which is above the callers' upper bound of
  // 3,000 ms. A socket that is never closed therefore fails their check instead of hanging the
  // test.
  for (int i = 0; i < 400; ++i) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The first write after the close may still succeed, with the
    // reset it draws failing a later one, so the measured time can run slightly long.
    if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(10ms);
    closed_at = std::chrono::steady_clock::now();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(closed_at - half_closed);
}

TEST_F(Connection, OversizedHeadGets431ThenHalfCloseThenCloseHalfASecondLater) {
  const int fd = server().connect();
  // The header value alone is 1 MiB plus 4,096 bytes, and the head is never finished with a blank
  // line. The reply has to come from the size reached, not from a complete head.
  std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(1052672, 'a');
  send_all(fd, head);
  // Reading to the end returns once the server has shut its sending side, so the wait measured
  // below starts at about that moment.
  const std::string reply = read_to_end(fd);
  EXPECT_EQ(reply,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // During the wait the socket still accepts data; after it, writes fail.
  const auto waited = open_after_half_close(fd);
  // Wide bounds around the half second leave room for a loaded machine. The lower one catches a
  // socket closed at once, the upper one a socket left open.
  EXPECT_GE(waited.count(), 300);
  EXPECT_LT(waited.count(), 3000);
  close(fd);
}

std::string hex(std::size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// A request that a front end framing the body differently would pass on as
// part of the body; answered, it would show up as a 404.
const std::string kHidden = "GET /nothing HTTP/1.1\r\nHost: hidden\r\n\r\n";

TEST_F(Connection, AChunkedBodyLineEndingInABareLfGetsOneReplyThenTheClose) {
  // Each body hides kHidden where a front end that ends the body's lines
  // only at CR LF reads chunk data or a trailer.
  const std::string post = "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // To a reader that accepts the bare LF, this ends the body at its zero chunk and leaves kHidden
  // standing as a next request.
  const std::string inner = "0\r\n\r\n" + kHidden;
  // The filler is as long as inner, 44 bytes or hex 2c, so that both readings of the body are well
  // formed. Ending lines at LF, the chunk is the filler and inner follows it. Ending them only at
  // CR LF, the filler belongs to the size line and inner is the chunk's data.
  const std::string data = std::string(inner.size(), 'd');
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"after an extension", hex(inner.size()) + ";a\n" + data + "\r\n" + inner + "\r\n0\r\n\r\n"},
      {"after the size", hex(inner.size()) + "\n" + data + "\r\n" + inner + "\r\n0\r\n\r\n"},
      {"ending the last-chunk line", "0\n\r\n" + kHidden},
      {"ending a trailer line", "0\r\nT: v\n\n" + kHidden},
      {"as the final line", "0\r\n\n" + kHidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = server().connect();
    send_all(fd, post + c.body);
    const std::string replies = mask_date(read_to_end(fd));
    EXPECT_TRUE(replies.starts_with("HTTP/1.1 200 OK\r\n")) << replies;
    EXPECT_NE(replies.find("\r\nConnection: close\r\n"), std::string::npos) << replies;
    // The search starts at 1 to pass over the first reply's own status line; any later match would
    // be a second reply, the answer to kHidden.
    EXPECT_EQ(replies.find("HTTP/1.", 1), std::string::npos) << replies;
    close(fd);
  }
}

TEST_F(Connection, Http10WithATransferCodingGetsOneReplyThenAHalfCloseAndAWait) {
  const std::string chunked = hex(kHidden.size()) + "\r\n" + kHidden + "\r\n0\r\n\r\n";
  // With the length of 5, a server framing by Content-Length would take "27", CR LF and the "G" of
  // kHidden as the body and read on from there. Without it, one that ignored the coding would see
  // no body at all.
  for (std::string_view length : {"", "Content-Length: 5\r\n"}) {
    SCOPED_TRACE(length);
    const int fd = server().connect();
    send_all(fd,
             "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n" +
                 std::string(length) + "\r\n" + chunked);
    const std::string reply = mask_date(read_reply(fd));
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
    // The client asked for keep-alive, and an HTTP/1.0 reply that does not grant it in a
    // Connection header means the connection closes.
    EXPECT_EQ(reply.find("Connection"), std::string::npos) << reply;
    EXPECT_TRUE(closed_by_peer(fd));  // and no reply to the body
    const auto waited = open_after_half_close(fd);
    EXPECT_GE(waited.count(), 300);
    EXPECT_LT(waited.count(), 3000);
    close(fd);
  }
}

TEST_F(Connection, AChunkedBodyOfLongExtensionsIsOverTheLimitSoonAfterAMegabyte) {
  // One data byte under each 4,096-byte size line: by data alone, a body
  // like this would be read for as long as the client kept sending.
  const int fd = server().connect();
  send_all(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The size line is 2 + 4,094 bytes before its CR LF, and the whole chunk is 4,101 bytes. A
  // mebibyte of these holds only about 256 bytes of data, far below the 256 KiB limit on data.
  const std::string line = "1;" + std::string(4094, 'x') + "\r\na\r\n";
  std::string block;
  for (int i = 0; i < 16; ++i) block += line;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Both bounds are there for a server that never stops reading: the loop ends after 64 MiB or 20
  // seconds, and the checks below then fail.
  while (sent < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN | POLLOUT, 0};
    // Input means the reply has come, so sending stops there. A poll that times out leaves revents
    // at zero and goes round again through the next line.
    if (poll(&p, 1, 100) < 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
    if ((p.revents & POLLOUT) == 0) continue;
    const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  const std::string reply = mask_date(read_reply(fd));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << " after " << sent << " bytes";
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  // Counts what the kernel accepted, not what the server has read. It shows that the reply did not
  // come before a mebibyte had been handed over.
  EXPECT_GT(sent, 1u << 20);
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
}

TEST_F(Connection, AClientThatNeverReadsStallsNoOtherConnection) {
  // Pipeline requests without reading until neither side's buffers take
  // more: the server must stop on that connection alone.
  const int greedy = server().connect();
  const std::string batch = [] {
    std::string b;
    for (int i = 0; i < 64; ++i) b += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    return b;
  }();
  std::size_t sent = 0;
  for (int i = 0; i < 20000; ++i) {
    // MSG_DONTWAIT makes a full socket return an error instead of blocking the test, and that
    // error is the sign that the buffers are full. The loop's own limit, 20,000 batches of 2,048
    // bytes, is about 39 MiB.
    const ssize_t n = send(greedy, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_GT(sent, batch.size());
  // The greedy connection stays open and unread during these requests. Reading from it any earlier
  // would free buffer space and undo the stall they are meant to run beside.
  for (int i = 0; i < 3; ++i) {
    const Exchange ex = round_trip(server(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(ex.reply.starts_with("HTTP/1.1 200 OK\r\n")) << ex.reply;
  }
  // Once it reads, it gets its replies, in order.
  const std::string first = read_reply(greedy);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  close(greedy);
}

}  // namespace
}  // namespace blackbox
